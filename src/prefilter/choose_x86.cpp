// The prefilter's copies on x86: AVX-512BW, AVX2 and SSE2, the widest the
// processor has picked when the program starts scanning.

#include <array>
#include <cstddef>
#include <string_view>

#include "config.h"
#include "prefilter/prefilter.h"
#include "prefilter/x86.h"

namespace prefilter {

namespace {

// SSE2 is part of x86-64, but a 32-bit x86 processor may lack it; the
// portable copy is left for that one.
constexpr std::size_t built = 4;

constexpr std::array<copy, built> x86_copies = {{
    {"avx512", avx512,
     [] {
         return static_cast<bool>(__builtin_cpu_supports("avx512f")) &&
                static_cast<bool>(__builtin_cpu_supports("avx512bw"));
     }},
    {"avx2", avx2, [] { return static_cast<bool>(__builtin_cpu_supports("avx2")); }},
    {"sse2", sse2, [] { return static_cast<bool>(__builtin_cpu_supports("sse2")); }},
    {"portable", portable, [] { return true; }},
}};

}  // namespace

const copy* copies(std::size_t& count) {
    __builtin_cpu_init();
    count = built;
    return x86_copies.data();
}

finder chosen() {
    std::size_t count = 0;
    const copy* all = copies(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (all[i].runs_here() && config::simd == all[i].name) {
            return all[i].find;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (all[i].runs_here()) {
            return all[i].find;
        }
    }
    return portable;
}

}  // namespace prefilter
