// Block generation of SFMT-19937, shared by the flat interface and its tests. The
// recurrence is written once over a 128-bit word policy: a portable one on four 32-bit
// words, and an SSE2 one where the compiler targets it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tej::sfmt {

inline constexpr size_t kN = 156;     // 128-bit words in the state
inline constexpr size_t kN32 = 624;   // 32-bit words in the state
inline constexpr size_t kPos1 = 122;

enum class Path { Portable, Vector };

// True when the vector path is built in (otherwise Vector falls back to Portable).
bool vectorPathAvailable();

// Replaces the 624-word state by the next block.
void generateBlock(uint32_t* state, Path path);

// Writes blocks128 128-bit words (at least kN) to array continuing the sequence of
// state; the last kN of them become the new state.
void generateArray(uint32_t* state, uint32_t* array, size_t blocks128, Path path);

// The path the flat interface uses.
Path defaultPath();

}  // namespace tej::sfmt
