// SFMT-19937 (Saito and Matsumoto), parameters 122-18-1-11-1, masks
// dfffffef-ddfecb7f-bffaffff-bffffff6, parity 00000001-00000000-00000000-13c9e684.
#include "platform/sfmt.h"

#include <cstring>

#include "sfmt_block.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tej::sfmt {
namespace {

// Generates pseudo-random numbers in blocks of 624 32-bit words held in the caller's state.
// Seeding fills the state, marks its block as used up and ends with certifyPeriod. Single draws
// read the state at index and call generateBlock once the block is spent, while array fills run
// generateArray straight into the caller's buffer and need index to be exactly 624. Both run one
// recurrence over either PortableOps or VectorOps, so the two step functions must agree bit for
// bit. Nothing here locks, so threads sharing a state must take turns.
constexpr int kShiftLeft1 = 18;   // 32-bit lanes
constexpr int kShiftLeft2 = 1;    // bytes, whole 128-bit word
constexpr int kShiftRight1 = 11;  // 32-bit lanes
constexpr int kShiftRight2 = 1;   // bytes, whole 128-bit word
constexpr uint32_t kMask[4] = {0xdfffffefu, 0xddfecb7fu, 0xbffaffffu, 0xbffffff6u};
constexpr uint32_t kParity[4] = {0x00000001u, 0x00000000u, 0x00000000u, 0x13c9e684u};

// Four 32-bit lanes, lane 0 the least significant of the 128-bit word.
struct PortableOps {
    struct V {
        uint32_t u[4];
    };
    // Copies bytes, since a 64-bit fill hands us an array of 64-bit words.
    static V load(const uint32_t* p) {
        V v;
        std::memcpy(v.u, p, sizeof(v.u));
        return v;
    }
    static void store(uint32_t* p, const V& v) { std::memcpy(p, v.u, sizeof(v.u)); }
    // r = a ^ (a << 8 bits) ^ ((b >> 11) & mask) ^ (c >> 8 bits) ^ (d << 18)
    static V step(const V& a, const V& b, const V& c, const V& d) {
        // The lanes are paired into 64-bit halves because the one-byte shift acts on the whole
        // 128-bit word. With a.u[1] = 0xAB000000 and the other lanes zero, al >> 56 gives xh =
        // 0xAB, so the byte crosses into lane 2.
        uint64_t ah = static_cast<uint64_t>(a.u[3]) << 32 | a.u[2];
        uint64_t al = static_cast<uint64_t>(a.u[1]) << 32 | a.u[0];
        uint64_t xh = ah << (8 * kShiftLeft2) | al >> (64 - 8 * kShiftLeft2);
        uint64_t xl = al << (8 * kShiftLeft2);
        uint64_t ch = static_cast<uint64_t>(c.u[3]) << 32 | c.u[2];
        uint64_t cl = static_cast<uint64_t>(c.u[1]) << 32 | c.u[0];
        uint64_t yh = ch >> (8 * kShiftRight2);
        uint64_t yl = cl >> (8 * kShiftRight2) | ch << (64 - 8 * kShiftRight2);
        uint32_t x[4] = {static_cast<uint32_t>(xl), static_cast<uint32_t>(xl >> 32),
                         static_cast<uint32_t>(xh), static_cast<uint32_t>(xh >> 32)};
        uint32_t y[4] = {static_cast<uint32_t>(yl), static_cast<uint32_t>(yl >> 32),
                         static_cast<uint32_t>(yh), static_cast<uint32_t>(yh >> 32)};
        V r;
        for (int i = 0; i < 4; ++i) {
            // The shifts of b and d stay inside each lane: bits pushed out are lost, not carried
            // into the neighbour as they are for x and y.
            r.u[i] = a.u[i] ^ x[i] ^ ((b.u[i] >> kShiftRight1) & kMask[i]) ^ y[i] ^ (d.u[i] << kShiftLeft1);
        }
        return r;
    }
};

#if defined(__SSE2__)
struct VectorOps {
    using V = __m128i;
    // The unaligned load and store are needed because a uint32_t pointer promises only 4-byte
    // alignment, in the state and in the caller's array alike.
    static V load(const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store(uint32_t* p, const V& v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static V step(const V& a, const V& b, const V& c, const V& d) {
        // _mm_set_epi32 takes the highest lane first, hence the reversed order; kMask[0] must land
        // in lane 0 to match the portable step.
        const __m128i mask = _mm_set_epi32(static_cast<int>(kMask[3]), static_cast<int>(kMask[2]),
                                           static_cast<int>(kMask[1]), static_cast<int>(kMask[0]));
        // The si128 shifts count bytes and the epi32 shifts count bits, so kShiftLeft2 is used
        // here without the factor 8 of the portable step.
        __m128i x = _mm_slli_si128(a, kShiftLeft2);
        __m128i y = _mm_srli_si128(c, kShiftRight2);
        __m128i z = _mm_and_si128(_mm_srli_epi32(b, kShiftRight1), mask);
        __m128i w = _mm_slli_epi32(d, kShiftLeft1);
        return _mm_xor_si128(_mm_xor_si128(_mm_xor_si128(a, x), _mm_xor_si128(z, y)), w);
    }
};
#else
using VectorOps = PortableOps;
#endif

// In place: 34 steps read the second operand from the old block, the other 122 from
// words already renewed.
template <typename Ops>
void generateBlockWith(uint32_t* st) {
    // The last two words of the old block feed the first step, which links each block to the one
    // before it.
    typename Ops::V r1 = Ops::load(st + 4 * (kN - 2));
    typename Ops::V r2 = Ops::load(st + 4 * (kN - 1));
    for (size_t i = 0; i < kN; ++i) {
        // At i = 33 the index j is 155, the last old word; at i = 34 it wraps to 0, which this
        // loop has already rewritten.
        size_t j = i < kN - kPos1 ? i + kPos1 : i + kPos1 - kN;
        typename Ops::V r = Ops::step(Ops::load(st + 4 * i), Ops::load(st + 4 * j), r1, r2);
        Ops::store(st + 4 * i, r);
        r1 = r2;
        r2 = r;
    }
}

// Runs the same recurrence as generateBlockWith but writes to array and leaves st untouched until
// the end. The three loops differ only in where the operands come from. The size must be at least
// kN, and array must not overlap st.
template <typename Ops>
void generateArrayWith(uint32_t* st, uint32_t* array, size_t size) {
    typename Ops::V r1 = Ops::load(st + 4 * (kN - 2));
    typename Ops::V r2 = Ops::load(st + 4 * (kN - 1));
    size_t i = 0;
    for (; i < kN - kPos1; ++i) {
        typename Ops::V r = Ops::step(Ops::load(st + 4 * i), Ops::load(st + 4 * (i + kPos1)), r1, r2);
        Ops::store(array + 4 * i, r);
        r1 = r2;
        r2 = r;
    }
    // From step 34 the second operand lies past the old block, so it comes from the output: step
    // 34 reads array word 0.
    for (; i < kN; ++i) {
        typename Ops::V r =
            Ops::step(Ops::load(st + 4 * i), Ops::load(array + 4 * (i + kPos1 - kN)), r1, r2);
        Ops::store(array + 4 * i, r);
        r1 = r2;
        r2 = r;
    }
    // From step 156 both operands are output words: step 156 reads words 0 and 122. With size
    // equal to kN this loop does not run.
    for (; i < size; ++i) {
        typename Ops::V r =
            Ops::step(Ops::load(array + 4 * (i - kN)), Ops::load(array + 4 * (i + kPos1 - kN)), r1, r2);
        Ops::store(array + 4 * i, r);
        r1 = r2;
        r2 = r;
    }
    // A size below kN would make size - kN wrap around, which is why the fill functions reject
    // short counts first.
    std::memcpy(st, array + 4 * (size - kN), kN32 * sizeof(uint32_t));
}

// Makes sure the state does not lie in the excluded part of the space: the parity of
// the first four words against the parity vector must be odd, else the lowest set bit of
// the parity vector is flipped in its word.
void certifyPeriod(uint32_t* st) {
    uint32_t inner = 0;
    for (int i = 0; i < 4; ++i) {
        inner ^= st[i] & kParity[i];
    }
    // Folding by 16, 8, 4, 2 and 1 leaves the parity of all 32 bits in bit 0.
    for (int shift = 16; shift > 0; shift >>= 1) {
        inner ^= inner >> shift;
    }
    if ((inner & 1) != 0) {
        return;
    }
    for (int i = 0; i < 4; ++i) {
        // A value ANDed with its two's complement keeps only its lowest set bit. For kParity[0] =
        // 1 that is bit 0, so the loop ends at the first word.
        uint32_t bit = kParity[i] & (~kParity[i] + 1);
        if (bit != 0) {
            st[i] ^= bit;
            return;
        }
    }
}

// The xor brings the top five bits down to the bottom, since the multiplication by itself carries
// changes only upwards.
uint32_t mixAdd(uint32_t x) { return (x ^ (x >> 27)) * 1664525u; }
uint32_t mixXor(uint32_t x) { return (x ^ (x >> 27)) * 1566083941u; }

// An index outside the block (a used-up block, or a damaged record) is treated as used
// up, so that no read ever leaves the state.
bool blockUsedUp(const TejSfmt19937State* state) {
    return state->index < 0 || state->index >= static_cast<int32_t>(kN32);
}

}  // namespace

// The answer is fixed when the code is compiled; the processor is not queried at run time.
bool vectorPathAvailable() {
#if defined(__SSE2__)
    return true;
#else
    return false;
#endif
}

Path defaultPath() { return vectorPathAvailable() ? Path::Vector : Path::Portable; }

void generateBlock(uint32_t* state, Path path) {
    if (path == Path::Vector) {
        generateBlockWith<VectorOps>(state);
    } else {
        generateBlockWith<PortableOps>(state);
    }
}

void generateArray(uint32_t* state, uint32_t* array, size_t blocks128, Path path) {
    if (path == Path::Vector) {
        generateArrayWith<VectorOps>(state, array, blocks128);
    } else {
        generateArrayWith<PortableOps>(state, array, blocks128);
    }
}

}  // namespace tej::sfmt

using namespace tej::sfmt;

int32_t tejSfmt19937InitGenRand(TejSfmt19937State* state, uint32_t seed) {
    if (state == nullptr) {
        return TEJ_SFMT_ERROR_INVALID_POINTER;
    }
    uint32_t* st = state->state;
    st[0] = seed;
    // Adding i keeps a zero seed from giving an all-zero state: with seed 0, st[1] is 1.
    for (uint32_t i = 1; i < kN32; ++i) {
        st[i] = 1812433253u * (st[i - 1] ^ (st[i - 1] >> 30)) + i;
    }
    // Index 624 makes the first draw generate a block, and it also lets an array fill follow the
    // seeding directly.
    state->index = static_cast<int32_t>(kN32);
    certifyPeriod(st);
    return 0;
}

int32_t tejSfmt19937InitByArray(TejSfmt19937State* state, const uint32_t* keys, int keyCount) {
    if (state == nullptr || keys == nullptr) {
        return TEJ_SFMT_ERROR_INVALID_POINTER;
    }
    if (keyCount < 0) {
        keyCount = 0;
    }
    constexpr uint32_t size = kN32;
    constexpr uint32_t lag = 11;
    constexpr uint32_t mid = (size - lag) / 2;
    uint32_t* st = state->state;
    std::memset(st, 0x8b, sizeof(state->state));
    // Takes the larger of keyCount + 1 and 624, so that each key is absorbed and each word is
    // visited. Three keys give 624 steps: the one below, three with keys and 620 without.
    uint32_t count = static_cast<uint32_t>(keyCount) + 1 > size ? static_cast<uint32_t>(keyCount) + 1 : size;

    uint32_t r = mixAdd(st[0] ^ st[mid] ^ st[size - 1]);
    st[mid] += r;
    r += static_cast<uint32_t>(keyCount);
    st[mid + lag] += r;
    st[0] = r;
    --count;
    uint32_t i = 1;
    uint32_t j = 0;
    for (; j < count && j < static_cast<uint32_t>(keyCount); ++j) {
        // Adding size - 1 before the modulo reaches the previous word without going below zero at
        // i = 0.
        r = mixAdd(st[i] ^ st[(i + mid) % size] ^ st[(i + size - 1) % size]);
        st[(i + mid) % size] += r;
        r += keys[j] + i;
        st[(i + mid + lag) % size] += r;
        st[i] = r;
        i = (i + 1) % size;
    }
    for (; j < count; ++j) {
        r = mixAdd(st[i] ^ st[(i + mid) % size] ^ st[(i + size - 1) % size]);
        st[(i + mid) % size] += r;
        r += i;
        st[(i + mid + lag) % size] += r;
        st[i] = r;
        i = (i + 1) % size;
    }
    // The last pass swaps the operators, adding inside and xoring outside, and i carries on from
    // where the loops above stopped.
    for (j = 0; j < size; ++j) {
        r = mixXor(st[i] + st[(i + mid) % size] + st[(i + size - 1) % size]);
        st[(i + mid) % size] ^= r;
        r -= i;
        st[(i + mid + lag) % size] ^= r;
        st[i] = r;
        i = (i + 1) % size;
    }
    state->index = static_cast<int32_t>(kN32);
    // This has to follow the mixing, which would otherwise overwrite the corrected bit.
    certifyPeriod(st);
    return 0;
}

uint32_t tejSfmt19937GenRand32(TejSfmt19937State* state) {
    if (state == nullptr) {
        return 0;
    }
    if (blockUsedUp(state)) {
        generateBlock(state->state, defaultPath());
        state->index = 0;
    }
    return state->state[state->index++];
}

uint64_t tejSfmt19937GenRand64(TejSfmt19937State* state) {
    if (state == nullptr) {
        return 0;
    }
    if (blockUsedUp(state)) {
        generateBlock(state->state, defaultPath());
        state->index = 0;
    }
    int32_t at = state->index;
    if ((at & 1) != 0) {
        state->index = at + 1;
        return state->state[at];
    }
    state->index = at + 2;
    // An even index inside the block is at most 622, so at + 1 is still a state word.
    return static_cast<uint64_t>(state->state[at + 1]) << 32 | state->state[at];
}

int32_t tejSfmt19937FillArray32(TejSfmt19937State* state, uint32_t* array, int count) {
    if (state == nullptr || array == nullptr) {
        return TEJ_SFMT_ERROR_INVALID_POINTER;
    }
    // The last 156 generated words become the state, so at least 624 numbers are needed, in whole
    // groups of four. Requiring index 624 keeps a fill from skipping words not yet drawn.
    if (count < static_cast<int>(kN32) || count % 4 != 0 || state->index != static_cast<int32_t>(kN32)) {
        return TEJ_SFMT_ERROR_INVALID_ARRAY;
    }
    // The index stays at 624, because the block copied into the state has already been handed out;
    // the next draw or fill continues after it.
    generateArray(state->state, array, static_cast<size_t>(count) / 4, defaultPath());
    return 0;
}

int32_t tejSfmt19937FillArray64(TejSfmt19937State* state, uint64_t* array, int count) {
    if (state == nullptr || array == nullptr) {
        return TEJ_SFMT_ERROR_INVALID_POINTER;
    }
    // Two numbers make one 128-bit word, so the smallest fill is 312 and an odd count such as 313
    // is refused.
    if (count < static_cast<int>(kN32 / 2) || count % 2 != 0 ||
        state->index != static_cast<int32_t>(kN32)) {
        return TEJ_SFMT_ERROR_INVALID_ARRAY;
    }
    // A 64-bit number is two consecutive 32-bit words, low half first (little-endian).
    generateArray(state->state, reinterpret_cast<uint32_t*>(array), static_cast<size_t>(count) / 2,
                  defaultPath());
    return 0;
}
