// nulpatch: run in a compiler's directory, it rewrites every "/dev/null" in
// cc1plus.exe and cc1plus as "nul", the null device of Windows and MS-DOS,
// in place. Arguments are ignored.
//
// Exit status 0 when everything it found was handled, including when it found
// nothing at all; 1 when a file could not be read or patched, or the report
// could not be written.

#include <array>
#include <cerrno>
#include <cstdio>

#include "host.h"
#include "scan.h"

namespace {

struct candidate {
    const char* name;
    const char* read_only;  // reported when the file exists but may not be written
};

// Looked for in this order, in the current directory only.
constexpr std::array<candidate, 2> candidates = {{
    {"cc1plus.exe", "Can't open cc1plus.exe for writing - read only file!\n"},
    {"cc1plus", "Can't open cc1plus for writing - read only file!\n"},
}};

// Flushes and closes standard output. Returns false, after saying so once on
// standard error, when any of the report was lost: a full disk, /dev/full or
// a closed descriptor may only show when the buffer is written.
bool close_stdout(report& to) {
    flush_progress(to);
    const bool lost = to.out_error != 0 || std::ferror(stdout) != 0;
    errno = 0;
    const bool closed = std::fclose(stdout) == 0;
    if (lost || !closed) {
        const int e = to.out_error != 0 ? to.out_error : errno;
        std::fprintf(stderr, "Can't write to standard output - %s\n", host::describe(e != 0 ? e : EIO));
        return false;
    }
    return true;
}

}  // namespace

int main() {
    std::printf("Patch level 2 utility: %s to %s in cc1plus\n", old_nul.data(), new_nul.data());

    report to{stdout, stderr};
    bool some_found = false;
    bool failed = false;
    for (const candidate& c : candidates) {
        // The write test comes first; the existence test only tells a
        // read-only file from a missing one.
        if (host::writable(c.name)) {
            failed = !scan(c.name, to) || failed;
            some_found = true;
        } else if (host::exists(c.name)) {
            flush_progress(to);
            std::fputs(c.read_only, stderr);
            some_found = true;
        }
    }
    if (!some_found) {
        flush_progress(to);
        std::fputs("Can't find either cc1plus or cc1plus.exe to scan!\n", stderr);
        std::fputs("They must be in this directory.\n", stderr);
    }

    failed = !close_stdout(to) || failed;
    return failed ? 1 : 0;
}
