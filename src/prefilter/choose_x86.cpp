// The prefilter's copies on x86: AVX-512BW, AVX2 and SSE2, the widest the
// processor has picked when the program starts scanning.

#include "prefilter/choose_x86.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "config.h"
#include "prefilter/prefilter.h"
#include "prefilter/x86.h"

namespace prefilter {

namespace {

// This processor's answer. __builtin_cpu_supports takes only a literal.
bool this_processor_has(std::string_view feature) {
    __builtin_cpu_init();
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

// Widest first: the first that the processor runs is the one chosen. SSE2 is
// part of x86-64, but a 32-bit x86 processor may lack it; the portable copy
// is left for that one.
constexpr std::array<copy, 4> x86_copies = {{
    // The byte compares (and the masked byte load) come with AVX-512BW, not
    // with AVX-512F alone: both are asked for.
    {"avx512", avx512, {"avx512f", "avx512bw"}},
    {"avx2", avx2, {"avx2", ""}},
    {"sse2", sse2, {"sse2", ""}},
    {"portable", portable, {"", ""}},
}};

bool runs_on(const copy& c, has_feature has) {
    return std::ranges::all_of(c.needs,
                               [has](std::string_view feature) { return feature.empty() || has(feature); });
}

}  // namespace

std::span<const copy> copies() {
    return x86_copies;
}

bool runs_here(const copy& c) {
    return runs_on(c, this_processor_has);
}

finder choose(has_feature has, std::string_view pinned) {
    const auto runs = [has](const copy& c) { return runs_on(c, has); };
    const auto* pick =
        std::ranges::find_if(x86_copies, [&](const copy& c) { return runs(c) && pinned == c.name; });
    if (pick == x86_copies.end()) {
        pick = std::ranges::find_if(x86_copies, runs);
    }
    return pick != x86_copies.end() ? pick->search : portable;
}

finder chosen() {
    return choose(this_processor_has, config::simd);
}

}  // namespace prefilter
