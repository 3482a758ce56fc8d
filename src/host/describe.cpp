// describe() on POSIX, and for the tests' in-memory layer, where a system's
// code is an errno value: the program's own words, or the C library's (on
// Windows, describe_win32.cpp).

#include <cstring>

#include "host/error.h"

namespace host {

words describe(error e) {
    if (const char* own = own_words(e)) {
        return words_of(own);
    }
    // Only the main thread describes errors, so strerror's shared buffer is
    // safe.
    return words_of(std::strerror(code_of(e)));  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace host
