// The few C library functions that the compiler calls on its own (copies of
// arrays, comparisons through std::memcmp and std::string_view), for the DOS
// build, which links no C library. Simple loops, each with an empty asm
// statement in it: GCC turns a plain copy or fill loop into a call of memcpy
// or memset, which here would call itself for ever.
//
// The tests build this file natively with NULPATCH_DOS_LIBC_NATIVE and
// compare the functions in namespace dos_libc with the C library's.

#include <cstddef>

namespace dos_libc {

namespace {

// Keeps the optimizer from replacing the loop it stands in by a library call.
inline void opaque() {
    asm volatile("");
}

}  // namespace

void* copy(void* to, const void* from, std::size_t n) {
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = s[i];
        opaque();
    }
    return to;
}

void* move(void* to, const void* from, std::size_t n) {
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    if (d < s) {
        for (std::size_t i = 0; i < n; ++i) {
            d[i] = s[i];
            opaque();
        }
    } else {
        // Back to front, so that an overlap is read before it is written.
        for (std::size_t i = n; i > 0; --i) {
            d[i - 1] = s[i - 1];
            opaque();
        }
    }
    return to;
}

void* fill(void* to, int value, std::size_t n) {
    auto* d = static_cast<unsigned char*>(to);
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = static_cast<unsigned char>(value);
        opaque();
    }
    return to;
}

int compare(const void* a, const void* b, std::size_t n) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
    }
    return 0;
}

std::size_t length(const char* s) {
    std::size_t n = 0;
    while (s[n] != '\0') {
        ++n;
        opaque();
    }
    return n;
}

}  // namespace dos_libc

#ifndef NULPATCH_DOS_LIBC_NATIVE
extern "C" {

void* memcpy(void* to, const void* from, std::size_t n) {
    return dos_libc::copy(to, from, n);
}

void* memmove(void* to, const void* from, std::size_t n) {
    return dos_libc::move(to, from, n);
}

void* memset(void* to, int value, std::size_t n) {
    return dos_libc::fill(to, value, n);
}

int memcmp(const void* a, const void* b, std::size_t n) {
    return dos_libc::compare(a, b, n);
}

std::size_t strlen(const char* s) {
    return dos_libc::length(s);
}

}  // extern "C"
#endif
