// nulpatch: run in a compiler's directory, it rewrites every "/dev/null" in
// cc1plus.exe and cc1plus as "nul", the null device of Windows and MS-DOS,
// in place. `--help` and `--version` only print; other arguments are
// ignored.
//
// Exit status 0 when everything it found was handled, including when it found
// nothing at all; 1 when a file could not be read or patched, or the report
// could not be written.

#include <array>
#include <span>
#include <string_view>

#include "config.h"
#include "host/host.h"
#include "scan/scan.h"
#include "text.h"

namespace {

struct candidate {
    const char* name;
    std::string_view read_only;  // reported when the file exists but may not be written
};

// Looked for in this order, in the current directory only.
constexpr std::array<candidate, 2> candidates = {{
    {"cc1plus.exe", "Can't open cc1plus.exe for writing - read only file!"},
    {"cc1plus", "Can't open cc1plus for writing - read only file!"},
}};

constexpr std::array<std::string_view, 17> usage = {
    "Usage: nulpatch [--help | --version]",
    "",
    "Patches cc1plus.exe and then cc1plus in the current directory, each that",
    "exists and may be written: every \"/dev/null\" followed by a zero byte",
    "becomes \"nul\" followed by seven zero bytes, in place; the file keeps its",
    "length and no other byte changes. Run it in the directory of a compiler",
    "for MS-DOS or Windows. A Unix program (ELF or Mach-O) is left alone, since",
    "it needs /dev/null. Each patch is reported with its position; read-only",
    "and missing files are reported too.",
    "",
    "  -h, -?, /?, --help  show this text and touch no file",
    "  --version           show the version and touch no file",
    "Any other argument is ignored: the run is the same as without it.",
    "",
    "Exit status: 0 when every file found was handled (also when none was found,",
    "one was read-only or had nothing to patch); 1 when a file could not be read",
    "or patched, or this report could not be written.",
};

enum class request { patch, help, version };

// What the arguments ask for: the first that asks for help or the version
// decides; all others are ignored.
request requested(std::span<char*> args) {
    for (const char* arg : args) {
        const std::string_view a = arg;
        if (a == "--help" || a == "-h" || a == "-?" || a == "/?") {
            return request::help;
        }
        if (a == "--version") {
            return request::version;
        }
    }
    return request::patch;
}

// Returns false when a file could not be read or patched.
bool patch_candidates(host::console& to) {
    to.progress(
        (line() << "Patch level 2 utility: " << old_nul.data() << " to " << new_nul.data() << " in cc1plus")
            .view());
    bool some_found = false;
    bool failed = false;
    for (const candidate& c : candidates) {
        // The write test comes first; the existence test only tells a
        // read-only file from a missing one.
        if (host::writable(c.name)) {
            failed = !scan(c.name, to) || failed;
            some_found = true;
        } else if (host::exists(c.name)) {
            to.problem(c.read_only);
            some_found = true;
        }
    }
    if (!some_found) {
        to.problem("Can't find either cc1plus or cc1plus.exe to scan!");
        to.problem("They must be in this directory.");
    }
    return !failed;
}

}  // namespace

int main(int argc, char** argv) {
    host::console to;
    bool ok = true;
    const std::span<char*> args =
        argc > 1 ? std::span<char*>(argv + 1, static_cast<std::size_t>(argc - 1)) : std::span<char*>();
    switch (requested(args)) {
    case request::help:
        for (const std::string_view text : usage) {
            to.progress(text);
        }
        break;
    case request::version:
        to.progress((line() << "nulpatch " << config::version).view());
        break;
    case request::patch:
        ok = patch_candidates(to);
        break;
    }
    // Standard output may only show at the end that it lost some of the
    // report: a full disk, /dev/full or a closed descriptor.
    const host::error lost = to.close_output();
    if (lost != host::ok) {
        to.problem((line() << "Can't write to standard output - " << host::describe(lost)).view());
        ok = false;
    }
    host::keep_window_open();
    return ok ? 0 : 1;
}
