// The SHA extensions of the processor, and the choice between a hash's portable
// compression function and the one on those instructions: made once from the processor,
// switchable by a test.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tej::hash {

// Whether the processor has the SHA extensions (and the SSE levels their code needs).
inline bool haveShaInstructions() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool sse = (c & bit_SSSE3) != 0 && (c & bit_SSE4_1) != 0;
    if (!sse || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return (b & bit_SHA) != 0;
#else
    return false;
#endif
}

using Compress = void (*)(uint32_t*, const uint8_t*, size_t);

// The compression function in use, read on every update.
template <Compress Portable, Compress Instructions>
class CompressChoice {
 public:
    static void compress(uint32_t* state, const uint8_t* data, size_t blocks) {
        current().load(std::memory_order_relaxed)(state, data, blocks);
    }
    // false: every later computation uses the portable code; true: the instructions where
    // present. Answers whether the instructions are now used.
    static bool use(bool instructions) {
        const Compress f = instructions ? chosen() : Portable;
        current().store(f);
        return f != Portable;
    }

 private:
    static Compress chosen() { return haveShaInstructions() ? Instructions : Portable; }
    static std::atomic<Compress>& current() {
        static std::atomic<Compress> c{chosen()};
        return c;
    }
};

}  // namespace tej::hash

// The choice of a hash with compression functions portable and instructions; where the
// processor family has no SHA extensions, the instructions' function is never named.
#if defined(__x86_64__)
#define OXA_SHA_COMPRESS_CHOICE(portable, instructions) ::tej::hash::CompressChoice<portable, instructions>
#else
#define OXA_SHA_COMPRESS_CHOICE(portable, instructions) ::tej::hash::CompressChoice<portable, portable>
#endif
