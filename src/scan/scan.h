// The scanner: finds every "/dev/null" string in a file and rewrites it in
// place as "nul", the null device of Windows and MS-DOS.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "memory.h"
#include "scan/settings.h"

// What one scan did, for the run's summary.
struct scan_report {
    bool failed = false;  // a failure was reported: not opened, not read to its end, a patch not made
    // Patches that landed, torn ones completed among them; in a dry run,
    // those that would have.
    std::uint64_t patches = 0;
    bool unix_program = false;   // left alone: a Unix program
    bool not_a_program = false;  // passed over, as scan_options::programs_only asks
    bool stopped = false;        // a signal ended the reading before the file's end
    // Not opened, as the run was asked to stop while another program held
    // the file.
    bool not_read = false;
};

// The memory a scan reads through: made once for a run of several scans,
// since handing a block this large back to the system after each file (an
// unmapping) took 2 to 4 ms, more than reading a small file.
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
    friend scan_report scan(const char* name, host::console& to, const scan_settings& settings,
                            read_memory& memory);
    owned<char> block_;
    char* start_ = nullptr;  // the buffer, aligned within block_; null without one
};

// Scans the file `name` from start to end and replaces every occurrence of
// `old_nul` with `new_nul`, reporting to `to`. A Unix program (an ELF or
// Mach-O file) is left alone: it runs on a host whose null device really is
// /dev/null. Returns what it did; `failed` where a failure was reported.
// Reads through `memory`; the overload without it makes its own.
[[nodiscard]] scan_report scan(const char* name, host::console& to, const scan_settings& settings,
                               read_memory& memory);
[[nodiscard]] scan_report scan(const char* name, host::console& to, const scan_settings& settings);

// What a file is, by its first bytes, for one that may not be written and so
// is not scanned.
enum class file_kind : std::uint8_t {
    dos_program,   // starts with "MZ": a program or library for MS-DOS or Windows
    unix_program,  // ELF or Mach-O
    other,         // anything else, or a file that could not be read
};
[[nodiscard]] file_kind kind_of(const char* name);

// Says that the Unix program `name` is left alone, as a scan does: reported
// as read-only instead, a system compiler would invite a second run with
// more rights, which would only leave it alone.
void report_unix_program(const char* name, host::console& to);
