// How a large file is split among threads: how many read it and in what
// chunks, for its size, the scan's tuning and the processors the process
// may use. Decided before any thread starts, and nothing else.
#pragma once

#include <cstdint>

#include "scan/settings.h"

namespace scan_core {

struct split_plan {
    unsigned readers = 1;     // the calling thread and the helpers; fewer than two: no split
    std::int64_t chunk = 0;   // bytes per chunk; the last one reads on to the end of the file
    std::int64_t chunks = 0;  // how many
};

// The split of a file of `size` bytes: none below tuning.split_from. Else
// tuning.threads readers where set, whatever `processors`, the count the
// process may use; by default a helper for each of them (at most
// max_helpers) and the calling thread, or only the calling thread on one
// processor; never more than max_threads, nor more than one for each
// quarter of split_from in the file, so that a reader's start is paid by
// enough reading. Chunks of tuning.chunk_size, or by default a reader's
// share of the file, at most max_chunk.
split_plan plan_split(std::int64_t size, const scan_tuning& tuning, unsigned processors);

}  // namespace scan_core
