// The prefilter's copies where only the portable one is built (targets other
// than x86).

#include <array>
#include <cstddef>

#include "prefilter/prefilter.h"

namespace prefilter {

namespace {

constexpr std::array<copy, 1> only = {{{"portable", portable, {"", ""}}}};

}  // namespace

std::span<const copy> copies() {
    return only;
}

bool runs_here(const copy& /*c*/) {
    return true;
}

finder chosen() {
    return portable;
}

}  // namespace prefilter
