// The two bytes of a position that the prefilter tests, and the copy in
// plain C++ that the vector copies end with. Included by the files built for
// one instruction set, so it includes nothing with inline functions of its
// own (see x86.h).
#pragma once

#include <cstddef>

namespace prefilter {

// The byte tested first and its distance from the start of an occurrence,
// and the distance to its last, zero byte. The slash of "/null" rather than
// the one that starts "/dev/null": a patch torn by a crash leaves "ndev/null",
// "nuev/null" or "nulv/null", which share it and must be found too.
inline constexpr char slash = '/';
inline constexpr std::size_t slash_at = 4;
inline constexpr std::size_t last_at = 9;
static_assert(slash_at < last_at);

// The copy written in plain C++, which every target has: returns the least
// i below `count` with p[i + slash_at] == slash and p[i + last_at] == 0, or
// `count` when there is none, reading p[0] to p[count + last_at - 1] only.
std::size_t portable(const char* p, std::size_t count);

}  // namespace prefilter
