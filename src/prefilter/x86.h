// The x86 copies of the prefilter, each in a source file of its own built for
// its instruction set, so that no other code is compiled with instructions
// the processor may lack. Those files include nothing with inline functions
// of its own (no standard header beyond <cstddef>, and of the project's only
// prefilter/bytes.h and this one): the linker keeps one copy of each such
// function, and it might keep the one built for AVX-512.
#pragma once

#include <cstddef>

namespace prefilter {

std::size_t sse2(const char* p, std::size_t count);
std::size_t avx2(const char* p, std::size_t count);
std::size_t avx512(const char* p, std::size_t count);

// The MS-DOS build's copy, on REPNE SCASB, in 16-bit code; built only there.
std::size_t scasb(const char* p, std::size_t count);

}  // namespace prefilter
