// Whether the processor has the SHA extensions (and the SSE levels their code needs):
// SHA-1 and SHA-256 choose their compression function from it once.
#pragma once

#if defined(__x86_64__)
#include <cpuid.h>

namespace tej::hash {

inline bool haveShaInstructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool sse = (c & bit_SSSE3) != 0 && (c & bit_SSE4_1) != 0;
    if (!sse || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return (b & bit_SHA) != 0;
}

}  // namespace tej::hash
#endif
