// The prefilter's copies in the MS-DOS build: the string instructions' copy,
// always chosen, and the portable one beside it, for the tests to compare.

#include <array>
#include <cstddef>

#include "prefilter/prefilter.h"
#include "prefilter/x86.h"

namespace prefilter {

namespace {

// REPNE SCASB is in every x86 processor; neither copy needs more.
constexpr std::array<copy, 2> dos_copies = {{
    {"scasb", scasb, {"", ""}},
    {"portable", portable, {"", ""}},
}};

}  // namespace

// cppcheck-suppress unusedFunction ; the DOS suite's checks list the copies
std::span<const copy> copies() {
    return dos_copies;
}

// cppcheck-suppress unusedFunction ; the suites ask it of each copy
bool runs_here(const copy& /*c*/) {
    return true;
}

finder chosen() {
    return scasb;
}

}  // namespace prefilter
