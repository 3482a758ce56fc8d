// Stands in for a compiler built from Unix sources: it sends a byte to its
// bit bucket, named the Unix way. Exit status 0 only if it could create that
// name and write the byte, which on DOS works once the name reads "nul".

#include <cstdint>

#include "dos.h"

namespace {

// Kept in the program's bytes as "/dev/null" and its zero, as a compiler
// keeps it; nulpatch rewrites it in this file.
constexpr char bit_bucket[] = "/dev/null";

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
    dos::registers create{.ax = 0x3c00, .cx = 0, .dx = dos::offset_of(static_cast<const char*>(bit_bucket))};
    if (!dos::call(create)) {
        return 1;
    }
    const std::uint16_t handle = create.ax;
    const char byte = 'x';
    dos::registers write{.ax = 0x4000, .bx = handle, .cx = 1, .dx = dos::offset_of(&byte)};
    const bool written = dos::call(write) && write.ax == 1;
    dos::registers close{.ax = 0x3e00, .bx = handle};
    const bool closed = dos::call(close);
    return written && closed ? 0 : 1;
}
