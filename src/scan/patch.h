// One patch: the ten bytes at a position found by the reading loop, read
// back, rewritten, and put back as they were where the write fails partway.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace scan_core {

// What the reading loop found at `position`: old_nul, or, where `torn`, a
// patch that a crash cut short after its first bytes (see scan_core::torn).
struct occurrence {
    std::int64_t position = 0;
    bool torn = false;
};

// What one call of scan knows about the file it works on.
struct target {
    const char* name = nullptr;
    host::console& to;
    host::file read;           // the scan's handle: patches land only in its file
    bool dry_run = false;      // report occurrences, write nothing
    bool backup = false;       // copy the file whole before its first patch
    bool found_any = false;    // an occurrence was seen, whether or not its patch landed
    std::uint64_t landed = 0;  // patches that landed, or in a dry run would have
    bool failed = false;       // a failure has been reported
    // Opened by name at the first patch, and kept for the others; given to
    // the disk and closed by settle().
    host::file write;
    bool writing = false;
    host::file_id read_id;   // the file `read` leads to, taken with `write`
    bool backed_up = false;  // the backup is made (or in a dry run, would be)
    bool halted = false;     // no patch may land: the backup could not be made, or a patch failed
    // A patch failed: the file is given up, and the occurrences after it
    // are counted, not patched, to be told in one line.
    bool gave_up = false;
    std::int64_t not_made = 0;
};

// Writes the patch at `o` and, once it has landed, reports it; in a dry run
// only reports it. A patch that cannot be written is reported, sets
// t.failed, and gives the file up: the failures that meet a patch (the file
// changed or renamed, no descriptor, the size limit, a disk that refuses
// writes) meet the ones after it, so those are only counted.
void patch(target& t, occurrence o);

// Has the patches written so far reach the disk, and closes the handle they
// were written through; a failure is reported, and sets t.failed. Says how
// many occurrences a file given up kept. Called before the file is reported
// done, whether or not anything was patched.
void settle(target& t);

// True once the run has been asked to stop (an interrupt, a termination
// signal): the reading ends after the patch in hand.
inline bool stopped() {
    return host::interrupted() != 0;
}

}  // namespace scan_core
