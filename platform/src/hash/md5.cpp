// MD5 (RFC 1321).
#include "platform/hash.h"

#include "block_hash.h"

namespace tej::hash {
namespace {

// Supplies the MD5 round function and its parameters to the generic hashing templates, which the
// public functions at the end instantiate. Those templates receive the starting state and the
// compression function through the Md5 struct, and md5Compress folds whole 64-byte blocks into
// four state words. This table holds the constant added in each of the 64 steps, indexed by step
// number.
constexpr uint32_t kMd5Sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,  // not a result code
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,  // not a result code
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,  // not a result code
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,  // not a result code
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rows are the four rounds and columns repeat every four steps. Step 17 takes row 1, column 1, a
// rotation by 9.
constexpr int kMd5Shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Message word used by step i.
constexpr int md5Word(int i) {
    switch (i / 16) {
        case 0: return i;
        case 1: return (5 * i + 1) % 16;
        case 2: return (3 * i + 5) % 16;
        default: return (7 * i) % 16;
    }
}

inline uint32_t md5Mix(int round, uint32_t b, uint32_t c, uint32_t d) {
    switch (round) {
        // Selects bitwise: c where b has a 1, d where it has a 0. The next case does the same with
        // d choosing between b and c.
        case 0: return d ^ (b & (c ^ d));
        case 1: return c ^ (d & (b ^ c));
        case 2: return b ^ c ^ d;
        default: return c ^ (b | ~d);
    }
}

// The length counts blocks, not bytes, and a count of 0 leaves the state unchanged.
void md5Compress(uint32_t* state, const uint8_t* data, size_t blocks) {
    uint32_t s0 = state[0], s1 = state[1], s2 = state[2], s3 = state[3];
    for (; blocks != 0; --blocks, data += 64) {
        uint32_t x[16];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            x[i] = loadLe32(data + 4 * i);
        }
        uint32_t a = s0, b = s1, c = s2, d = s3;
        // Fully unrolled, the rotation of a, b, c, d below becomes register renaming.
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            uint32_t t = a + md5Mix(i / 16, b, c, d) + x[md5Word(i)] + kMd5Sines[i];
            t = b + rotl(t, kMd5Shifts[i / 16][i % 4]);
            // The order matters: each variable is copied onward before it is overwritten, and t
            // was computed from the old values.
            a = d;
            d = c;
            c = b;
            b = t;
        }
        // Adds the block's outcome to the state it started from, wrapping modulo 2^32.
        s0 += a;
        s1 += b;
        s2 += c;
        s3 += d;
    }
    state[0] = s0;
    state[1] = s1;
    state[2] = s2;
    state[3] = s3;
}

struct Md5 {
    static constexpr size_t kWords = 4;
    static constexpr size_t kDigestSize = TEJ_MD5_DIGEST_SIZE;
    // Matches loadLe32 in the compression; the SHA structs set true and load big-endian words.
    static constexpr bool kBigEndian = false;
    static constexpr int32_t kNullCode = TEJ_HASH_ERROR_MD5_INVALID_POINTER;
    static constexpr int32_t kCorruptCode = TEJ_HASH_ERROR_MD5_CORRUPT_CONTEXT;
    static void initState(uint32_t* s) {
        s[0] = 0x67452301;
        s[1] = 0xefcdab89;
        s[2] = 0x98badcfe;
        s[3] = 0x10325476;
    }
    static void compress(uint32_t* s, const uint8_t* data, size_t blocks) { md5Compress(s, data, blocks); }
};

}  // namespace
}  // namespace tej::hash

using tej::hash::Md5;

int32_t tejMd5Digest(const void* data, size_t length, uint8_t* digest) {
    // The context type is named here because no argument carries it, whereas the calls below
    // deduce it from their pointer.
    return tej::hash::oneShot<Md5, TejMd5Context>(data, length, digest);
}

int32_t tejMd5BlockInit(TejMd5Context* context) { return tej::hash::blockInit<Md5>(context); }

int32_t tejMd5BlockUpdate(TejMd5Context* context, const void* data, size_t length) {
    return tej::hash::blockUpdate<Md5>(context, data, length);
}

int32_t tejMd5BlockResult(TejMd5Context* context, uint8_t* digest) {
    return tej::hash::blockResult<Md5>(context, digest);
}
