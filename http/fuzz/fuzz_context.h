// One HTTP context shared by every run of a fuzz target (its stores are emptied by the
// target as needed).
#pragma once

#include <cstdint>

#include "http/http.h"

namespace oxa::http::fuzz {

inline int32_t sharedContext() {
  static const int32_t ctx = tejHttpInit(0, 0, 4 << 20);
  return ctx;
}

}  // namespace oxa::http::fuzz
