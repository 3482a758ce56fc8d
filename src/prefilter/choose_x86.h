// How the x86 copy of the prefilter is chosen, given what the processor has,
// so that the choice can be tried for processors other than this one.
#pragma once

#include <string_view>

#include "prefilter/prefilter.h"

namespace prefilter {

// Whether the processor has an instruction set extension, named as
// __builtin_cpu_supports names it ("sse2", "avx2", "avx512f", "avx512bw").
using has_feature = bool (*)(std::string_view feature);

// The copy chosen() picks on a processor that has what `has` says: the one
// named `pinned` where that processor runs it, else the widest it runs.
finder choose(has_feature has, std::string_view pinned);

}  // namespace prefilter
