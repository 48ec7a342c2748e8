/*
 * Turns an environment variable into a yes or no that stays fixed for the process.
 */
#include "host/test_world.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host::testworld {

bool engineWorkers() {
  // Evaluated at the first call only, so the warning appears at most once.
  static const bool on = [] {
    const char* value = std::getenv("OXA_ENGINE_WORKERS");
    if (value == nullptr || value[0] == '\0' || std::strcmp(value, "0") == 0) return false;
    if (std::strcmp(value, "1") == 0) return true;
    std::fprintf(stderr, "[host] OXA_ENGINE_WORKERS=%s is not 1: the engine's workers stay off\n", value);
    return false;
  }();
  return on;
}

}  // namespace host::testworld
