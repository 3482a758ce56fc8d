// nulpatch: run in a compiler's directory, it rewrites every "/dev/null" in
// cc1plus.exe and cc1plus as "nul", the null device of Windows and MS-DOS,
// in place. `--help` and `--version` only print; `--dry-run` reports what a
// run would patch and writes nothing. Any other argument is refused before
// anything is done: the tool edits a compiler with no undo, so an argument
// the user meant must never be passed over.
//
// Exit status 0 when everything it found was handled, including when it found
// nothing at all; 1 when a file could not be read or patched, or the report
// could not be written; 2 when an argument was not understood; 128 + the
// signal's number when a signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT; Ctrl-C or
// Ctrl-Break) stopped the run, after the patch in hand.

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

constexpr std::array<std::string_view, 20> usage = {
    "Usage: nulpatch [--dry-run | --help | --version]",
    "",
    "Patches cc1plus.exe and then cc1plus in the current directory, each that",
    "exists and may be written: every \"/dev/null\" followed by a zero byte",
    "becomes \"nul\" followed by seven zero bytes, in place; the file keeps its",
    "length and no other byte changes. Run it in the directory of a compiler",
    "for MS-DOS or Windows. A Unix program (ELF or Mach-O) is left alone, since",
    "it needs /dev/null. Each patch is reported with its position; read-only",
    "and missing files are reported too.",
    "",
    "  -n, --dry-run       report what would be patched and write nothing",
    "  -h, -?, /?, --help  show this text and touch no file",
    "  --version           show the version and touch no file",
    "Any other argument is refused, and nothing is done.",
    "",
    "Exit status: 0 when every file found was handled (also when none was found,",
    "one was read-only, a Unix program left alone, or had nothing to patch);",
    "1 when a file could not be read or patched, or this report could not be",
    "written; 2 when an argument was refused; 128 + N when signal N (130: Ctrl-C)",
    "stopped it, after the patch in hand.",
};

// Shown after the usage where options may be written with a slash.
constexpr std::string_view slash_usage = "/N and /H (or /n, /h) may stand for -n and -h.";

// Ends the line that refuses an argument.
constexpr std::string_view refusal_end = "' - try nulpatch --help";

enum class request { patch, dry_run, help, version, unknown };

struct arguments {
    request what = request::patch;
    const char* refused = nullptr;  // with request::unknown, the first argument not understood
};

// What one argument asks for.
request classify(std::string_view a, bool slash_options) {
    if (a == "--help" || a == "-h" || a == "-?" || a == "/?" || (slash_options && (a == "/H" || a == "/h"))) {
        return request::help;
    }
    if (a == "--version") {
        return request::version;
    }
    if (a == "--dry-run" || a == "-n" || (slash_options && (a == "/N" || a == "/n"))) {
        return request::dry_run;
    }
    return request::unknown;
}

// What the arguments ask for. One that is not understood refuses them all,
// wherever it stands. Else help and the version outrank a dry run, which
// outranks a plain patch; between help and the version, the first one given
// decides.
arguments parse(std::span<char* const> args) {
    const bool slash_options = host::slash_options();
    arguments result;
    for (const char* arg : args) {
        const request r = classify(arg, slash_options);
        if (r == request::unknown) {
            return {request::unknown, arg};
        }
        if (result.what == request::patch || (result.what == request::dry_run && r != request::dry_run)) {
            result.what = r;
        }
    }
    return result;
}

// Returns false when a file could not be read or patched; in a dry run,
// when a file could not be read.
bool patch_candidates(host::console& to, bool dry_run) {
    to.progress(
        (line() << "Patch level 2 utility: " << old_nul.data() << " to " << new_nul.data() << " in cc1plus")
            .view());
    scan_settings settings;
    settings.dry_run = dry_run;
    bool some_found = false;
    bool failed = false;
    for (const candidate& c : candidates) {
        if (host::interrupted() != 0) {
            return !failed;
        }
        // The write test comes first; the existence test only tells a
        // read-only file from a missing one. A dry run reports a read-only
        // file as such too: the real run could not patch it. A name that is
        // not a regular file is scanned whatever its permissions, so that its
        // refusal to be read says what it is.
        if (host::writable(c.name) || host::not_a_regular_file(c.name)) {
            failed = !scan(c.name, to, settings) || failed;
            some_found = true;
        } else if (host::exists(c.name)) {
            if (!report_if_unix_program(c.name, to)) {
                to.problem(c.read_only);
            }
            some_found = true;
        }
    }
    if (!some_found) {
        to.problem("Can't find either cc1plus or cc1plus.exe to scan!");
        to.problem("They must be in this directory.");
        // Where names are matched exactly, a compiler unpacked from a DOS
        // archive holds CC1PLUS.EXE, which is not found: say so, rather than
        // leave the user to think the compiler is elsewhere.
        for (const candidate& c : candidates) {
            std::array<char, 16> other{};
            if (host::name_in_other_case(c.name, other.data(), other.size())) {
                to.problem((line() << "Found " << other.data()
                                   << ": names are matched exactly here; rename it to " << c.name)
                               .view());
            }
        }
    }
    return !failed;
}

}  // namespace

int main(int argc, char** argv) {
    host::console to;
    const host::arguments args(argc, argv);
    const arguments asked = parse(args.list());
    bool ok = true;
    switch (asked.what) {
    case request::unknown: {
        // Nothing has been written to standard output, so there is nothing
        // to lose there. However long the argument, the line ends with the
        // hint: the argument is cut to fit. Its control bytes are shown as
        // escapes, so that it can neither drive the terminal nor start a
        // line of its own.
        line refusal;
        refusal << "nulpatch: unknown argument '";
        refusal.fit_shown(asked.refused, refusal_end.size()) << refusal_end;
        to.problem(refusal.view());
        host::keep_window_open();
        return 2;
    }
    case request::help:
        for (const std::string_view text : usage) {
            to.progress(text);
        }
        if (host::slash_options()) {
            to.progress(slash_usage);
        }
        break;
    case request::version:
        to.progress((line() << "nulpatch " << config::version).view());
        break;
    case request::patch:
    case request::dry_run:
        ok = patch_candidates(to, asked.what == request::dry_run);
        break;
    }
    // Standard output may only show at the end that it lost some of the
    // report: a full disk, /dev/full or a closed descriptor.
    const host::error lost = to.close_output();
    if (lost != host::ok) {
        to.problem((line() << "Can't write to standard output - " << host::describe(lost)).view());
        ok = false;
    }
    // Asked to stop by a signal: the patch in hand was finished and every
    // line of the report written out; the status tells the shell which
    // signal, as if it had ended the program.
    if (const int signal = host::interrupted(); signal != 0) {
        return 128 + signal;
    }
    host::keep_window_open();
    return ok ? 0 : 1;
}
