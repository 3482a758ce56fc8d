#include <cstring>

#include "host/host.h"

namespace host {

const char* describe(error e) {
    if (const char* own = describe_own(e)) {
        return own;
    }
    // Only the main thread describes errors, so strerror's shared buffer is
    // safe.
    return std::strerror(e);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace host
