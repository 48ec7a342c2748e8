// SHA-1 (FIPS 180-4).
#include "platform/hash.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <utility>

#include "block_hash.h"
#include "sha_instructions.h"

namespace tej::hash {
namespace {

// The round constants of the four groups of 20 rounds.
constexpr uint32_t kRounds0To19 = 0x5a827999;
constexpr uint32_t kRounds20To39 = 0x6ed9eba1;
constexpr uint32_t kRounds40To59 = 0x8f1bbcdc;
constexpr uint32_t kRounds60To79 = 0xca62c1d6;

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
                k = kRounds0To19;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = kRounds20To39;
            } else if (i < 60) {
                f = (b & c) | (d & (b | c));
                k = kRounds40To59;
            } else {
                f = b ^ c ^ d;
                k = kRounds60To79;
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

#if defined(__x86_64__)
// The same compression on the processor's SHA instructions. A, B, C, D travel in one
// register (A in the top lane), E in the top lane of a second one; each group of four
// rounds takes its four schedule words, and the schedule runs three groups ahead: the words
// of group g + 3 start from those of g - 1 and g (sha1msg1), take in g + 1 (xor) and are
// finished with g + 2 (sha1msg2).
#define OXA_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

template <int G>
OXA_SHA_TARGET __attribute__((always_inline)) inline void sha1FourRounds(__m128i& abcd, __m128i& e, __m128i (&m)[4]) {
    // From the second group on, e is A of four rounds before, which sha1nexte turns into
    // this group's E.
    const __m128i ew = G == 0 ? _mm_add_epi32(e, m[0]) : _mm_sha1nexte_epu32(e, m[G & 3]);
    e = abcd;
    if constexpr (G >= 1 && G + 3 < 20) m[(G + 3) & 3] = _mm_sha1msg1_epu32(m[(G + 3) & 3], m[G & 3]);
    if constexpr (G >= 2 && G + 2 < 20) m[(G + 2) & 3] = _mm_xor_si128(m[(G + 2) & 3], m[G & 3]);
    if constexpr (G >= 3 && G + 1 < 20) m[(G + 1) & 3] = _mm_sha1msg2_epu32(m[(G + 1) & 3], m[G & 3]);
    abcd = _mm_sha1rnds4_epu32(abcd, ew, G / 5);
}

template <int... G>
OXA_SHA_TARGET __attribute__((always_inline)) inline void sha1Rounds(__m128i& abcd, __m128i& e, __m128i (&m)[4],
                                                                   std::integer_sequence<int, G...>) {
    (sha1FourRounds<G>(abcd, e, m), ...);
}

OXA_SHA_TARGET void sha1CompressSha(uint32_t* state, const uint8_t* data, size_t blocks) {
    // Reverses the 16 bytes: four big-endian words, the first in the top lane.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; blocks != 0; --blocks, data += 64) {
        const __m128i abcdBefore = abcd;
        const __m128i eBefore = e;
        __m128i m[4];
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
        }
        sha1Rounds(abcd, e, m, std::make_integer_sequence<int, 20>{});
        e = _mm_sha1nexte_epu32(e, eBefore);
        abcd = _mm_add_epi32(abcd, abcdBefore);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
}
#undef OXA_SHA_TARGET
#endif

using Choice = OXA_SHA_COMPRESS_CHOICE(sha1Compress, sha1CompressSha);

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
    static void compress(uint32_t* s, const uint8_t* data, size_t blocks) { Choice::compress(s, data, blocks); }
};

}  // namespace
}  // namespace tej::hash

using tej::hash::Sha1;

bool tejSha1UseInstructions(bool use) { return tej::hash::Choice::use(use); }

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
