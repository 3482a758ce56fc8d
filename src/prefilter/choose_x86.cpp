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

// Whether a processor that gives `answers` has `feature`.
bool has(std::span<const feature_answer> answers, std::string_view feature) {
    const auto found = std::ranges::find(answers, feature, &feature_answer::feature);
    return found != answers.end() && found->has;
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

bool runs_on(const copy& c, std::span<const feature_answer> answers) {
    return std::ranges::all_of(
        c.needs, [answers](std::string_view feature) { return feature.empty() || has(answers, feature); });
}

}  // namespace

// __builtin_cpu_supports takes only a literal: each answer is asked with
// the very literal that names it, so that the extension asked about and the
// one answered for cannot differ.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): no function can pass on a literal
#define NULPATCH_ASK(feature)                                       \
    feature_answer {                                                \
        feature, static_cast<bool>(__builtin_cpu_supports(feature)) \
    }

std::span<const feature_answer> this_processor() {
    static const std::array<feature_answer, 4> answers = [] {
        __builtin_cpu_init();
        return std::array<feature_answer, 4>{NULPATCH_ASK("sse2"), NULPATCH_ASK("avx2"),
                                             NULPATCH_ASK("avx512f"), NULPATCH_ASK("avx512bw")};
    }();
    return answers;
}

#undef NULPATCH_ASK

std::span<const copy> copies() {
    return x86_copies;
}

bool runs_here(const copy& c) {
    return runs_on(c, this_processor());
}

finder choose(std::span<const feature_answer> answers, std::string_view pinned) {
    const auto runs = [answers](const copy& c) { return runs_on(c, answers); };
    const auto* pick =
        std::ranges::find_if(x86_copies, [&](const copy& c) { return runs(c) && pinned == c.name; });
    if (pick == x86_copies.end()) {
        pick = std::ranges::find_if(x86_copies, runs);
    }
    return pick != x86_copies.end() ? pick->search : portable;
}

finder chosen() {
    return choose(this_processor(), config::simd);
}

}  // namespace prefilter
