// Result codes of the JSON library (facility 0x84). Zero is success; every failure is
// negative. This is the only place the numeric values are written.
#pragma once

#include <cstdint>

#include "host/result_names.h"

namespace tej::Json {

// Rows: X(constant, value, printed name) /* meaning */.
#define TEJ_JSON_RESULTS(X) \
  /* The text is not JSON, or it nests arrays and objects deeper than the parser allows. */ \
  X(kErrorSyntax, 0x80848101, SYNTAX) \
  /* The allocator ran out of memory during a parse (the target is cleared to null). */ \
  X(kErrorNoMemory, 0x80848102, NO_MEMORY) \
  /* The file parser could not open its file. */ \
  X(kErrorFileOpen, 0x80848103, FILE_OPEN) \
  /* A null-access callback can only be installed on a root value. */ \
  X(kErrorNotRoot, 0x80848104, NOT_ROOT) \
  /* The file parser has no read buffer (the start parameter's file buffer size is 0). */ \
  X(kErrorNoFileBuffer, 0x80848105, NO_FILE_BUFFER) \
  /* The start parameter is missing or names no allocator. */ \
  X(kErrorInvalidParameter, 0x80848106, INVALID_PARAMETER) \
  /* The library is not started (or not by this Initializer). */ \
  X(kErrorNotInitialized, 0x80848110, NOT_INITIALIZED) \
  /* The library is already started. */ \
  X(kErrorAlreadyInitialized, 0x80848111, ALREADY_INITIALIZED)

TEJ_JSON_RESULTS(OXA_RESULT_CONSTANT)

// The value the out-of-memory exception carries: Malloc throws this int.
inline constexpr int kOutOfMemoryException = -1;

}  // namespace tej::Json

namespace oxa::results {
// The printed name of a JSON library code ("SYNTAX"), or nullptr when it has none.
const char* json(int32_t code);
}  // namespace oxa::results
