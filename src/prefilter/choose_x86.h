// How the x86 copy of the prefilter is chosen, given what the processor
// answers, so that the choice can be tried for processors other than this
// one.
#pragma once

#include <span>
#include <string_view>

#include "prefilter/prefilter.h"

namespace prefilter {

// A processor's answer to whether it has an instruction set extension,
// named as __builtin_cpu_supports names it ("sse2", "avx2", "avx512f",
// "avx512bw").
struct feature_answer {
    std::string_view feature;
    bool has = false;
};

// This processor's answers, one for each extension that a copy needs.
std::span<const feature_answer> this_processor();

// The copy chosen() picks on a processor that gives `answers` (an extension
// it was not asked about counts as missing): the one named `pinned` where
// that processor runs it, else the widest it runs.
finder choose(std::span<const feature_answer> answers, std::string_view pinned);

}  // namespace prefilter
