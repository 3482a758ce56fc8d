// The prefilter's copies on x86: AVX-512BW, AVX2 and SSE2, the widest the
// processor has picked when the program starts scanning.

#include "prefilter/choose_x86.h"

#include <algorithm>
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

// This processor's answer. __builtin_cpu_supports takes only a literal.
bool this_processor_has(std::string_view feature) {
    if (feature == "avx512f") {
        return static_cast<bool>(__builtin_cpu_supports("avx512f"));
    }
    if (feature == "avx512bw") {
        return static_cast<bool>(__builtin_cpu_supports("avx512bw"));
    }
    if (feature == "avx2") {
        return static_cast<bool>(__builtin_cpu_supports("avx2"));
    }
    if (feature == "sse2") {
        return static_cast<bool>(__builtin_cpu_supports("sse2"));
    }
    return false;
}

// What each copy of x86_copies below needs, in the same order. AVX-512F
// alone lacks the byte compares of the AVX-512 copy: they come with
// AVX-512BW.
constexpr std::array<std::array<std::string_view, 2>, built> needs = {{
    {"avx512f", "avx512bw"},
    {"avx2", ""},
    {"sse2", ""},
    {"", ""},
}};

bool runs_on(std::size_t copy, has_feature has) {
    return std::ranges::all_of(needs.at(copy),
                               [has](std::string_view feature) { return feature.empty() || has(feature); });
}

constexpr std::array<copy, built> x86_copies = {{
    {"avx512", avx512, [] { return runs_on(0, this_processor_has); }},
    {"avx2", avx2, [] { return runs_on(1, this_processor_has); }},
    {"sse2", sse2, [] { return runs_on(2, this_processor_has); }},
    {"portable", portable, [] { return runs_on(3, this_processor_has); }},
}};

}  // namespace

const copy* copies(std::size_t& count) {
    __builtin_cpu_init();
    count = built;
    return x86_copies.data();
}

finder choose(has_feature has, std::string_view pinned) {
    std::size_t count = 0;
    const copy* all = copies(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (runs_on(i, has) && pinned == all[i].name) {
            return all[i].find;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (runs_on(i, has)) {
            return all[i].find;
        }
    }
    return portable;
}

finder chosen() {
    return choose(this_processor_has, config::simd);
}

}  // namespace prefilter
