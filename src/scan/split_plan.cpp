// The split's plan, apart from the threads that carry it out, so that it can
// be checked for any file size and processor count.

#include "scan/split_plan.h"

#include <algorithm>
#include <cstdint>

#include "scan/settings.h"

namespace scan_core {

namespace {

// The least each reader of a split file gets to read: a quarter of
// split_from, so that a file just large enough to split goes to four
// readers at most, and a reader's start is paid by enough reading.
std::int64_t least_share(std::int64_t split_from) {
    return std::max<std::int64_t>(split_from / 4, 1);
}

}  // namespace

split_plan plan_split(std::int64_t size, const scan_tuning& tuning, unsigned processors) {
    if (size < tuning.split_from) {
        return {};
    }
    // On one processor a helper would only take turns with the calling
    // thread.
    unsigned wanted = tuning.threads;
    if (wanted == 0) {
        wanted = processors > 1 ? std::min(processors, max_helpers) + 1 : 1;
    }
    const auto by_size =
        static_cast<unsigned>(std::min<std::int64_t>(size / least_share(tuning.split_from), max_threads));
    split_plan plan;
    plan.readers = std::min({wanted, max_threads, by_size});
    if (plan.readers < 2) {
        return {};
    }
    plan.chunk = tuning.chunk_size > 0 ? tuning.chunk_size
                                       : std::clamp<std::int64_t>(size / plan.readers, 1, max_chunk);
    plan.chunks = std::max<std::int64_t>(size / plan.chunk, 1);
    return plan;
}

}  // namespace scan_core
