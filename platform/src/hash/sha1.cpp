// SHA-1 (FIPS 180-4).
#include "platform/hash.h"

#include "block_hash.h"

namespace tej::hash {
namespace {

void sha1Compress(uint32_t* state, const uint8_t* data, size_t blocks) {
    uint32_t s0 = state[0], s1 = state[1], s2 = state[2], s3 = state[3], s4 = state[4];
    for (; blocks != 0; --blocks, data += 64) {
        // The message schedule is kept as a ring of 16 words; fully unrolled, every
        // index is a constant and the variable rotation becomes register renaming.
        uint32_t w[16];
        uint32_t a = s0, b = s1, c = s2, d = s3, e = s4;
#pragma GCC unroll 80
        for (int i = 0; i < 80; ++i) {
            uint32_t word;
            if (i < 16) {
                word = loadBe32(data + 4 * i);
            } else {
                word = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
            }
            w[i & 15] = word;
            uint32_t f;
            uint32_t k;
            if (i < 20) {
                f = d ^ (b & (c ^ d));
                k = 0x5a827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (i < 60) {
                f = (b & c) | (d & (b | c));
                k = 0x8f1bbcdc;  // not a result code
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            uint32_t t = rotl(a, 5) + f + e + k + word;
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        s0 += a;
        s1 += b;
        s2 += c;
        s3 += d;
        s4 += e;
    }
    state[0] = s0;
    state[1] = s1;
    state[2] = s2;
    state[3] = s3;
    state[4] = s4;
}

struct Sha1 {
    static constexpr size_t kWords = 5;
    static constexpr size_t kDigestSize = TEJ_SHA1_DIGEST_SIZE;
    static constexpr bool kBigEndian = true;
    static constexpr int32_t kNullCode = TEJ_HASH_ERROR_SHA1_INVALID_POINTER;
    static constexpr int32_t kCorruptCode = TEJ_HASH_ERROR_SHA1_CORRUPT_CONTEXT;
    static void initState(uint32_t* s) {
        s[0] = 0x67452301;
        s[1] = 0xefcdab89;
        s[2] = 0x98badcfe;
        s[3] = 0x10325476;
        s[4] = 0xc3d2e1f0;
    }
    static void compress(uint32_t* s, const uint8_t* data, size_t blocks) { sha1Compress(s, data, blocks); }
};

}  // namespace
}  // namespace tej::hash

using tej::hash::Sha1;

int32_t tejSha1Digest(const void* data, size_t length, uint8_t* digest) {
    return tej::hash::oneShot<Sha1, TejSha1Context>(data, length, digest);
}

int32_t tejSha1BlockInit(TejSha1Context* context) { return tej::hash::blockInit<Sha1>(context); }

int32_t tejSha1BlockUpdate(TejSha1Context* context, const void* data, size_t length) {
    return tej::hash::blockUpdate<Sha1>(context, data, length);
}

int32_t tejSha1BlockResult(TejSha1Context* context, uint8_t* digest) {
    return tej::hash::blockResult<Sha1>(context, digest);
}
