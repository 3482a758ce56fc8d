// The scanner: finds every "/dev/null" string in a file and rewrites it in
// place as "nul", the null device of Windows and MS-DOS.
#pragma once

#include "host/host.h"
#include "memory.h"
#include "scan/settings.h"

// Scans the file `name` from start to end and replaces every occurrence of
// `old_nul` with `new_nul`, reporting to `to`. A Unix program (an ELF or
// Mach-O file) is left alone: it runs on a host whose null device really is
// /dev/null. Returns false when a failure was reported: the file could not be
// opened or read to its end, or a patch could not be written.
//
// `memory` is what it reads through: made once for a run of several scans,
// since handing a block this large back to the system after each file (an
// unmapping) took 2 to 4 ms, more than reading a small file; the overload
// without it makes its own.
class read_memory {
public:
    // Takes the memory, or none where it cannot be had: a scan then fails
    // with "Not enough memory".
    read_memory();
    read_memory(const read_memory&) = delete;
    read_memory& operator=(const read_memory&) = delete;
    read_memory(read_memory&&) = delete;
    read_memory& operator=(read_memory&&) = delete;
    ~read_memory() = default;

private:
    friend bool scan(const char* name, host::console& to, const scan_settings& settings, read_memory& memory);
    owned<char> block_;
    char* start_ = nullptr;  // the buffer, aligned within block_; null without one
};

[[nodiscard]] bool scan(const char* name, host::console& to, const scan_settings& settings,
                        read_memory& memory);
[[nodiscard]] bool scan(const char* name, host::console& to, const scan_settings& settings);

// For a file that may not be written, and so is not scanned: when `name` can
// be read and starts as a Unix program, reports that it is left alone, as a
// scan would, and returns true; otherwise reports nothing and returns false.
// Reported as read-only instead, a system compiler would invite a second run
// with more rights, which would only leave it alone.
[[nodiscard]] bool report_if_unix_program(const char* name, host::console& to);
