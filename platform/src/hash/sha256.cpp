// SHA-256 (FIPS 180-4).
#include "platform/hash.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif


#include "block_hash.h"
#include "sha_instructions.h"

namespace tej::hash {
namespace {

constexpr uint32_t kSha256Constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,  // not a result code
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,  // not a result code
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,  // not a result code
};

void sha256Compress(uint32_t* state, const uint8_t* data, size_t blocks) {
    uint32_t s[8];
    for (int i = 0; i < 8; ++i) {
        s[i] = state[i];
    }
    for (; blocks != 0; --blocks, data += 64) {
        // Ring of 16 schedule words; fully unrolled, indices are constants and the
        // rotation of the working variables becomes register renaming.
        uint32_t w[16];
        uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        // Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)); this round's a ^ b is the next round's b ^ c.
        uint32_t bc = b ^ c;
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            uint32_t word;
            if (i < 16) {
                word = loadBe32(data + 4 * i);
            } else {
                uint32_t w15 = w[(i + 1) & 15];
                uint32_t w2 = w[(i + 14) & 15];
                uint32_t sigma0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
                uint32_t sigma1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
                word = w[i & 15] + sigma0 + w[(i + 9) & 15] + sigma1;
            }
            w[i & 15] = word;
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) +
                          kSha256Constants[i] + word;
            uint32_t ab = a ^ b;
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + (b ^ (ab & bc));
            bc = ab;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        s[0] += a;
        s[1] += b;
        s[2] += c;
        s[3] += d;
        s[4] += e;
        s[5] += f;
        s[6] += g;
        s[7] += h;
    }
    for (int i = 0; i < 8; ++i) {
        state[i] = s[i];
    }
}

#if defined(__x86_64__)
// The same compression on the processor's SHA instructions: the state is kept as the
// (A, B, E, F) and (C, D, G, H) word pairs the instructions work on, and each group of
// four rounds extends the message schedule by four words.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256CompressSha(uint32_t* state, const uint8_t* data,
                                                                   size_t blocks) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));          // D C B A
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));     // H G F E
    t = _mm_shuffle_epi32(t, 0xB1);                                                // C D A B
    s1 = _mm_shuffle_epi32(s1, 0x1B);                                              // E F G H
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);                                        // A B E F
    s1 = _mm_blend_epi16(s1, t, 0xF0);                                             // C D G H
    for (; blocks != 0; --blocks, data += 64) {
        const __m128i abef = s0;
        const __m128i cdgh = s1;
        __m128i m[4];
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
        }
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            __m128i k = _mm_add_epi32(m[g & 3],
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256Constants + 4 * g)));
            s1 = _mm_sha256rnds2_epu32(s1, s0, k);
            s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(k, 0x0E));
            if (g < 12) {
                // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16] for the group g + 4.
                __m128i w = _mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]);
                w = _mm_add_epi32(w, _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
                m[g & 3] = _mm_sha256msg2_epu32(w, m[(g + 3) & 3]);
            }
        }
        s0 = _mm_add_epi32(s0, abef);
        s1 = _mm_add_epi32(s1, cdgh);
    }
    t = _mm_shuffle_epi32(s0, 0x1B);     // F E B A
    s1 = _mm_shuffle_epi32(s1, 0xB1);    // D C H G
    s0 = _mm_blend_epi16(t, s1, 0xF0);   // D C B A
    s1 = _mm_alignr_epi8(s1, t, 8);      // H G F E
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

#endif

using Choice = OXA_SHA_COMPRESS_CHOICE(sha256Compress, sha256CompressSha);

struct Sha256 {
    static constexpr size_t kWords = 8;
    static constexpr size_t kDigestSize = TEJ_SHA256_DIGEST_SIZE;
    static constexpr bool kBigEndian = true;
    static constexpr int32_t kNullCode = TEJ_HASH_ERROR_SHA256_INVALID_POINTER;
    static constexpr int32_t kCorruptCode = TEJ_HASH_ERROR_SHA256_CORRUPT_CONTEXT;
    static void initState(uint32_t* s) {
        s[0] = 0x6a09e667;
        s[1] = 0xbb67ae85;
        s[2] = 0x3c6ef372;
        s[3] = 0xa54ff53a;
        s[4] = 0x510e527f;
        s[5] = 0x9b05688c;
        s[6] = 0x1f83d9ab;
        s[7] = 0x5be0cd19;
    }
    static void compress(uint32_t* s, const uint8_t* data, size_t blocks) { Choice::compress(s, data, blocks); }
};

}  // namespace
}  // namespace tej::hash

using tej::hash::Sha256;

bool tejSha256UseInstructions(bool use) { return tej::hash::Choice::use(use); }

int32_t tejSha256Digest(const void* data, size_t length, uint8_t* digest) {
    return tej::hash::oneShot<Sha256, TejSha256Context>(data, length, digest);
}

int32_t tejSha256BlockInit(TejSha256Context* context) { return tej::hash::blockInit<Sha256>(context); }

int32_t tejSha256BlockUpdate(TejSha256Context* context, const void* data, size_t length) {
    return tej::hash::blockUpdate<Sha256>(context, data, length);
}

int32_t tejSha256BlockResult(TejSha256Context* context, uint8_t* digest) {
    return tej::hash::blockResult<Sha256>(context, digest);
}
