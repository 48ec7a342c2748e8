// Result codes of the JSON library (facility 0x84). Zero is success; every failure is
// negative. This is the only place the numeric values are written.
#pragma once

namespace tej::Json {

// The text is not JSON, or it nests arrays and objects deeper than the parser allows.
inline constexpr int kErrorSyntax = static_cast<int>(0x80848101u);
// The allocator ran out of memory during a parse (the target is cleared to null).
inline constexpr int kErrorNoMemory = static_cast<int>(0x80848102u);
// The file parser could not open its file.
inline constexpr int kErrorFileOpen = static_cast<int>(0x80848103u);
// A null-access callback can only be installed on a root value.
inline constexpr int kErrorNotRoot = static_cast<int>(0x80848104u);
// The file parser has no read buffer (the start parameter's file buffer size is 0).
inline constexpr int kErrorNoFileBuffer = static_cast<int>(0x80848105u);
// The start parameter is missing or names no allocator.
inline constexpr int kErrorInvalidParameter = static_cast<int>(0x80848106u);
// The library is not started (or not by this Initializer).
inline constexpr int kErrorNotInitialized = static_cast<int>(0x80848110u);
// The library is already started.
inline constexpr int kErrorAlreadyInitialized = static_cast<int>(0x80848111u);

// The value the out-of-memory exception carries: Malloc throws this int.
inline constexpr int kOutOfMemoryException = -1;

}  // namespace tej::Json
