// SFMT-19937, the SIMD-oriented Fast Mersenne Twister (period 2^19937 - 1), over a state
// record owned by the caller. There is no lock and no global state: a state must not be
// used by two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sfmt_errors.h"

inline constexpr int TEJ_SFMT19937_N32 = 624;  // 32-bit words in one block (156 x 128 bits)

struct TejSfmt19937State {
    int32_t index;                       // next unused word; 624 when the block is used up
    uint32_t state[TEJ_SFMT19937_N32];   // generator state, also the current output block
};

// Seeds from one 32-bit value. 0 or TEJ_SFMT_ERROR_INVALID_POINTER.
int32_t tejSfmt19937InitGenRand(TejSfmt19937State* state, uint32_t seed);

// Seeds from an array of keys. 0 or TEJ_SFMT_ERROR_INVALID_POINTER (state or keys null).
int32_t tejSfmt19937InitByArray(TejSfmt19937State* state, const uint32_t* keys, int keyCount);

// The next 32-bit number; a new block is generated when the current one is used up.
// The state must be seeded; a null state gives 0.
uint32_t tejSfmt19937GenRand32(TejSfmt19937State* state);

// The next 64-bit number: two words, low half first. After an odd number of 32-bit
// draws the single remaining word of the pair is returned with a zero high half, which
// realigns the index. A null state gives 0.
uint64_t tejSfmt19937GenRand64(TejSfmt19937State* state);

// Fills count 32-bit numbers in the generator's order. The count must be a multiple of 4
// and at least 624, and the state must have no unused numbers left (index 624); the
// last block produced becomes the new state. 0, TEJ_SFMT_ERROR_INVALID_POINTER or
// TEJ_SFMT_ERROR_INVALID_ARRAY.
int32_t tejSfmt19937FillArray32(TejSfmt19937State* state, uint32_t* array, int count);

// The same for 64-bit numbers: the count must be even and at least 312.
int32_t tejSfmt19937FillArray64(TejSfmt19937State* state, uint64_t* array, int count);
