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

// Standard output is buffered, so a write error (a full disk, /dev/full, a
// closed descriptor) may only show when it is flushed. Returns false, after
// saying so once on standard error, when any of it was lost.
bool close_stdout() {
    errno = 0;
    bool failed = std::fflush(stdout) != 0;
    int e = errno;
    failed = failed || std::ferror(stdout) != 0;
    if (std::fclose(stdout) != 0 && !failed) {
        failed = true;
        e = errno;
    }
    if (failed) {
        std::fprintf(stderr, "Can't write to standard output - %s\n", host::describe(e != 0 ? e : EIO));
    }
    return !failed;
}

}  // namespace

int main() {
    std::printf("Patch level 2 utility: %s to %s in cc1plus\n", old_nul.data(), new_nul.data());

    bool some_found = false;
    bool failed = false;
    for (const candidate& c : candidates) {
        // The write test comes first; the existence test only tells a
        // read-only file from a missing one.
        if (host::writable(c.name)) {
            failed = !scan(c.name, stdout, stderr) || failed;
            some_found = true;
        } else if (host::exists(c.name)) {
            std::fflush(stdout);  // keeps the lines in order where both streams go to one file
            std::fputs(c.read_only, stderr);
            some_found = true;
        }
    }
    if (!some_found) {
        std::fflush(stdout);
        std::fputs("Can't find either cc1plus or cc1plus.exe to scan!\n", stderr);
        std::fputs("They must be in this directory.\n", stderr);
    }

    failed = !close_stdout() || failed;
    return failed ? 1 : 0;
}
