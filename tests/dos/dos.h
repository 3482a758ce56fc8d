// int 21h for the small DOS programs of the DOS suite.
#pragma once

#include <cstdint>

namespace dos {

struct registers {
    std::uint16_t ax = 0;
    std::uint16_t bx = 0;
    std::uint16_t cx = 0;
    std::uint16_t dx = 0;
};

// Calls int 21h; false when DOS sets the carry flag (error code in r.ax).
inline bool call(registers& r) {
    bool carry = false;
    asm volatile("int $0x21" : "=@ccc"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx) : : "memory");
    return !carry;
}

// A tiny-model program's pointers are offsets in its one segment.
inline std::uint16_t offset_of(const void* p) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace dos
