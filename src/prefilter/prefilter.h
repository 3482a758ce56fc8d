// The prefilter: a quick test of two bytes of every position (the slash of
// "/null" and the zero that ends an occurrence) that clears nearly all of a
// compiler binary or of random data, so the exact comparison runs on few
// positions. It comes in several copies, one per vector width the processor
// may have (on MS-DOS, one on the string instructions), all giving the same
// answers.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "prefilter/bytes.h"

namespace prefilter {

// Returns the least i below `count` with p[i + slash_at] == slash and
// p[i + last_at] == 0, or `count` when there is none. Reads p[0] to
// p[count + last_at - 1] and nothing outside them.
using finder = std::size_t (*)(const char* p, std::size_t count);

struct copy {
    const char* name = nullptr;  // "avx512", "avx2", "sse2", "scasb" or "portable"
    finder search = nullptr;
    // The processor features it needs, as __builtin_cpu_supports names them
    // (empty: none), all of which the processor must have.
    std::array<std::string_view, 2> needs;
};

// The copies built into this program, widest first.
std::span<const copy> copies();

// Whether this processor has everything `c` needs. The program itself asks
// through chosen(); the suites ask of each copy.
bool runs_here(const copy& c);

// The copy to use: the one the build pinned (see NULPATCH_SIMD) where the
// processor runs it, else the widest the processor runs.
finder chosen();

}  // namespace prefilter
