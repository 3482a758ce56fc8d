#include <cstring>

#include "host.h"

namespace host {

const char* describe(error e) {
    switch (e) {
    case not_regular:
        return "Not a regular file";
    case no_progress:
        return "Write stored no bytes";
    default:
        // Only the main thread describes errors, so strerror's shared buffer
        // is safe.
        return std::strerror(e);  // NOLINT(concurrency-mt-unsafe)
    }
}

}  // namespace host
