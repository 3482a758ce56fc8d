// The prefilter's copies where only the portable one is built (targets other
// than x86).

#include <array>
#include <cstddef>

#include "prefilter/prefilter.h"

namespace prefilter {

namespace {

constexpr std::array<copy, 1> only = {{{"portable", portable, [] { return true; }}}};

}  // namespace

const copy* copies(std::size_t& count) {
    count = 1;
    return only.data();
}

finder chosen() {
    return portable;
}

}  // namespace prefilter
