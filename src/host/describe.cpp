// The words for an error on POSIX and Windows, where the C runtime gives an
// errno value: the layer's own, or the C library's.

#include <cstring>

#include "host/host.h"

namespace host {

words describe(error e) {
    if (const char* own = describe_own(e)) {
        return words_of(own);
    }
    // Only the main thread describes errors, so strerror's shared buffer is
    // safe.
    return words_of(std::strerror(e));  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace host
