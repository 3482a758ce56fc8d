// The prefilter's copies in the MS-DOS build: the string instructions' copy,
// always chosen, and the portable one beside it, for the tests to compare.

#include <array>
#include <cstddef>

#include "prefilter/prefilter.h"
#include "prefilter/x86.h"

namespace prefilter {

namespace {

constexpr std::array<copy, 2> dos_copies = {{
    {"scasb", scasb, [] { return true; }},
    {"portable", portable, [] { return true; }},
}};

}  // namespace

const copy* copies(std::size_t& count) {
    count = dos_copies.size();
    return dos_copies.data();
}

finder chosen() {
    return scasb;
}

}  // namespace prefilter
