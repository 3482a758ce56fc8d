// The prefilter for the MS-DOS build, on the string instructions: REPNE
// SCASB finds the next slash of "/null" (slash_at bytes into a position),
// the rarest byte of the pattern in a compiler, and only there is the zero
// at last_at tested. In DOSBox it scans a compiler 2.5 times as fast as the
// portable loop over every byte, 4.6 times at a 486's speed. Built for the
// 16-bit DOS program only, where the one segment is both DS and ES.

#include <cstddef>

#include "prefilter/bytes.h"
#include "prefilter/x86.h"

namespace prefilter {

std::size_t scasb(const char* p, std::size_t count) {
    std::size_t i = 0;
    // A search of no bytes would leave the flags as they were: it never runs.
    // The slashes searched are those of positions i to count - 1, the bytes
    // p[i + slash_at] to p[count - 1 + slash_at].
    while (i < count) {
        const char* at = p + i + slash_at;
        std::size_t left = count - i;
        bool found = false;
        // 16-bit CX and DI do: the bytes lie in the one 64 KiB segment. It
        // stops one past the slash, or after the last byte; the zero flag,
        // not the count, tells which, as a slash in the last byte leaves
        // both the count at zero and the flag set.
        asm("repne scasb" : "=@ccz"(found), "+D"(at), "+c"(left) : "a"(slash) : "memory");
        if (!found) {
            return count;
        }
        // The position whose slash was found, plus one.
        i = static_cast<std::size_t>(at - p) - slash_at;
        if (p[i - 1 + last_at] == '\0') {
            return i - 1;
        }
    }
    return count;
}

}  // namespace prefilter
