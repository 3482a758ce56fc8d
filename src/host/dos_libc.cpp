// The few C library functions that the compiler calls on its own (copies of
// arrays, comparisons through std::memcmp and std::string_view), and the
// memory that std::malloc hands out, for the DOS build, which links no
// C library. Simple loops, each with an empty asm
// statement in it: GCC turns a plain copy or fill loop into a call of memcpy
// or memset, which here would call itself for ever.
//
// The tests build this file natively with NULPATCH_DOS_LIBC_NATIVE and
// compare the functions in namespace dos_libc with the C library's.

#include <cstddef>
#include <cstdint>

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

const void* find(const void* in, int value, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(in);
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == static_cast<unsigned char>(value)) {
            return p + i;
        }
    }
    return nullptr;
}

std::size_t length(const char* s) {
    std::size_t n = 0;
    while (s[n] != '\0') {
        ++n;
        opaque();
    }
    return n;
}

// Where a block of `size` bytes goes, aligned to 16 bytes, at or above
// `start`, the end of the blocks already handed out; 0 where it does not
// fit. It must end `stack_reserve` bytes below the stack pointer `sp`, and
// within the memory DOS gave the program: `paragraphs` of 16 bytes from the
// start of the segment (0x1000 and more: the whole segment).
std::uintptr_t place(std::uintptr_t start, std::size_t size, std::uintptr_t sp, std::uintptr_t stack_reserve,
                     std::uint16_t paragraphs) {
    // cppcheck-suppress redundantAssignment ; a conditional value, not two assignments
    const std::uintptr_t top = paragraphs < 0x1000U ? std::uintptr_t{paragraphs} * 16U : 0x10000U;
    const std::uintptr_t below_stack = sp < stack_reserve ? 0 : sp - stack_reserve;
    const std::uintptr_t end = below_stack < top ? below_stack : top;
    const std::uintptr_t at = (start + 15U) & ~std::uintptr_t{15};
    if (at > end || size > end - at) {
        return 0;
    }
    return at;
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

// Const in C's signature but not in its result: string_view's searches call
// it.
void* memchr(const void* in, int value, std::size_t n) {
    return const_cast<void*>(dos_libc::find(in, value, n));  // NOLINT(*-const-cast)
}

}  // extern "C"
#endif

#ifndef NULPATCH_DOS_LIBC_NATIVE
// The end of the program's data, from the link (msdos.ld).
// NOLINTNEXTLINE(*-avoid-c-arrays,*-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,*-non-const-global-variables)
extern "C" char __bss_end[];

namespace {

// What stays free below the stack pointer for the calls still to come. The
// link sets aside 6 KiB below the top of the segment for the stack as a
// whole (src/host/CMakeLists.txt, msdos.ld): the calls that lead to the
// scanner's malloc take up to 2 KiB of it (the command line's 416 bytes,
// main and the run it starts), and the deepest calls after it, a backup
// copied through 1 KiB and the messages of a failed patch, measured in
// DOSBox, less than 2 KiB more. Were all 6 KiB asked for here, below what
// is taken already, the buffer would find no room in a segment the link had
// passed.
constexpr std::uintptr_t stack_reserve = 4096;

// The end of the memory handed out, from the end of the program's data up
// towards the stack, which grows down from the top of the segment; null
// before the first block. The one piece of state the program keeps outside
// its calls, as a C library's heap does.
char* heap_end = nullptr;  // NOLINT(*-avoid-non-const-global-variables)

}  // namespace

extern "C" {

// A command line taken from the environment, the list of PATHs, the
// scanner's buffer, a walk's path and its levels, the name of a PATH's
// candidate, and a backup's names and the buffer it is copied through: each
// block at the end of the heap, above those handed out before it (see
// free()). Aligned to 16 bytes; never past the memory DOS gave, were the
// start-up's check of it ever passed by.
void* malloc(std::size_t size) {
    char* start = heap_end != nullptr ? heap_end : static_cast<char*>(__bss_end);
    std::uintptr_t sp = 0;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    // PSP offset 2: the segment just past the memory DOS gave the program.
    std::uint16_t top = 0;
    std::uint16_t segment = 0;
    asm volatile("movw 2, %0\n\tmovw %%ds, %1" : "=r"(top), "=r"(segment) : : "memory");
    // cppcheck-suppress duplicateExpression ; both set by the asm above
    const auto paragraphs = static_cast<std::uint16_t>(top - segment);
    const auto from = reinterpret_cast<std::uintptr_t>(start);  // NOLINT(*-reinterpret-cast)
    const std::uintptr_t at = dos_libc::place(from, size, sp, stack_reserve, paragraphs);
    if (at == 0) {
        return nullptr;
    }
    heap_end = reinterpret_cast<char*>(at + size);  // NOLINT(*-reinterpret-cast,performance-no-int-to-ptr)
    return reinterpret_cast<void*>(at);             // NOLINT(*-reinterpret-cast,performance-no-int-to-ptr)
}

// Gives back `block` and with it every block handed out after it: the
// heap's end moves down to `block`. So callers give blocks back in the
// reverse order of their allocation, each only once no block handed out
// after it is in use any more. A block given back already, with one handed
// out before it, may be passed again only while nothing has been handed out
// since (as a std::unique_ptr destroyed later does): it lies at or above the
// heap's end, and nothing changes; after a malloc its place may be inside
// the new block, whose end this would then give away. Null does nothing.
void free(void* block) {
    if (block != nullptr && static_cast<char*>(block) < heap_end) {
        heap_end = static_cast<char*>(block);
    }
}

}  // extern "C"

// What the destructor of a std::unique_ptr<T[]> calls (host::arguments holds
// two, empty on DOS); nothing is allocated with new.
void operator delete[](void* block) noexcept {  // NOLINT(misc-new-delete-overloads,cert-dcl54-cpp)
    free(block);                                // NOLINT(*-no-malloc)
}

void operator delete[](void* block,
                       std::size_t /*size*/) noexcept {  // NOLINT(misc-new-delete-overloads,cert-dcl54-cpp)
    free(block);                                         // NOLINT(*-no-malloc)
}
#endif
