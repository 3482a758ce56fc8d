// The prefilter in plain C++, for every target, and the only one where the
// program is built without the x86 copies.

#include <cstddef>

#include "prefilter/prefilter.h"

namespace prefilter {

std::size_t portable(const char* p, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (p[i + slash_at] == slash && p[i + last_at] == '\0') {
            return i;
        }
    }
    return count;
}

}  // namespace prefilter
