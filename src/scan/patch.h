// One patch: the ten bytes at a position found by the reading loop, read
// back, rewritten, and put back as they were where the write fails partway.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace scan_core {

// What one call of scan knows about the file it works on.
struct target {
    const char* name = nullptr;
    host::console& to;
    bool dry_run = false;    // report occurrences, write nothing
    bool found_any = false;  // an occurrence was seen, whether or not its patch landed
    bool failed = false;     // a failure has been reported
};

// Writes the patch at `position` and reports it, or in a dry run only
// reports it. A patch that cannot be written is reported, and sets t.failed.
void patch(target& t, std::int64_t position);

}  // namespace scan_core
