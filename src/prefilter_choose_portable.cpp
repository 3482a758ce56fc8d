// The prefilter's copies where only the portable one is built (targets other
// than x86, and the MS-DOS build).

#include <cstddef>

#include "prefilter.h"

namespace prefilter {

namespace {

constexpr copy only[] = {{"portable", portable, [] { return true; }}};  // NOLINT(*-avoid-c-arrays)

}  // namespace

const copy* copies(std::size_t& count) {
    count = 1;
    return only;
}

finder chosen() {
    return portable;
}

}  // namespace prefilter
