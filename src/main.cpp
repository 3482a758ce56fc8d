// nulpatch: rewrites every "/dev/null" in a program as "nul", the null device
// of Windows and MS-DOS, in place. With no PATH it patches cc1plus.exe and
// then cc1plus in the current directory; a PATH that is a directory is
// searched for those two the same way, and any other PATH is patched itself.
// `--help` and `--version` only print; `--dry-run` reports what a run would
// patch and writes nothing; `--backup` keeps a copy of each file before its
// first patch. Any other option is refused before anything is done: the tool
// edits a program in place, so an option the user meant must never be
// passed over.
//
// Exit status 0 when everything it found was handled, including when it found
// nothing at all; 1 when a file could not be read, backed up or patched, a
// PATH matched nothing, or the report could not be written; 2 when an option
// was not understood; 128 + the signal's number when a signal (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT; Ctrl-C or Ctrl-Break) stopped the run, after the
// patch in hand.

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "config.h"
#include "host/host.h"
#include "memory.h"
#include "scan/scan.h"
#include "text.h"

namespace {

// Looked for in this order, in the current directory or a directory named.
constexpr std::array<const char*, 2> candidates = {"cc1plus.exe", "cc1plus"};

constexpr std::array<std::string_view, 21> usage = {
    "Usage: nulpatch [-n|--dry-run] [-b|--backup] [--] [PATH ...]",
    "",
    R"(Rewrites every "/dev/null" followed by a zero byte in a program as "nul")",
    "and seven zero bytes, in place: the file keeps its length and no other byte",
    "changes. With no PATH: cc1plus.exe and then cc1plus in the current",
    "directory. A PATH that is a directory is searched for those two; any other",
    "PATH is patched itself. Only for programs built for MS-DOS or Windows: a",
    "Unix program (ELF or Mach-O) is left alone, since it needs /dev/null.",
    "",
    "  -n, --dry-run       report what would be patched and write nothing",
    "  -b, --backup        copy each file to NAME.orig (on MS-DOS NAME.~XE) first",
    "  -h, -?, /?, --help  show this text;  --version  show the version",
    "  --                  what follows is a PATH, even if it starts with -",
    "Examples: nulpatch -n mingw64/libexec/gcc/x86_64-w64-mingw32/12  (a folder)",
    "          nulpatch --backup make.exe gdb.exe                    (programs)",
    "",
    "Exit status: 0 when every file found was handled (also when none was found,",
    "one was read-only, a Unix program left alone, or had nothing to patch);",
    "1 when a file could not be read, backed up or patched, a PATH matched",
    "nothing, or this report could not be written; 2 when an option was",
    "refused; 128 + N when signal N (130: Ctrl-C) stopped it mid-run.",
};

// Shown after the usage where options may be written with a slash.
constexpr std::array<std::string_view, 2> slash_usage = {
    "/N, /B and /H (or /n, /b, /h) stand for -n, -b and -h. Write a PATH that",
    "starts with / with a backslash (\\gcc) or after --.",
};

// The line that refuses an argument: its start and its end, and the most
// characters it takes, the argument cut to fit (two and a half lines of a
// terminal), so that the hint at its end is never scrolled away.
constexpr std::string_view refusal_start = "nulpatch: unknown argument '";
constexpr std::string_view refusal_end = "' - try nulpatch --help";
constexpr std::size_t refusal_most = 200;

enum class word { path, end_of_options, options, help, version, empty_path, unknown };

// Whether `a`, in either case, is `slash` followed by `letter`.
bool slash_letter(std::string_view a, char letter) {
    return a.size() == 2 && a[0] == '/' && (a[1] == letter || a[1] == letter - 'a' + 'A');
}

// The short options, each a letter after a dash; several may share one dash
// (-nb), as getopt's do.
constexpr std::string_view short_letters = "nbh?";

// What one argument is, before any "--". An option matches only as one of
// the spellings listed; anything else that looks like an option (a dash,
// or where a slash starts options, a slash with no further slash or
// backslash) is refused rather than taken for a file, and so is an empty
// argument, which names no file.
word classify(std::string_view a, bool slash_options) {
    if (a == "--") {
        return word::end_of_options;
    }
    if (a.empty()) {
        return word::empty_path;
    }
    if (a == "--help" || a == "/?" || (slash_options && slash_letter(a, 'h'))) {
        return word::help;
    }
    if (a == "--version") {
        return word::version;
    }
    if (a == "--dry-run" || a == "--backup" ||
        (slash_options && (slash_letter(a, 'n') || slash_letter(a, 'b')))) {
        return word::options;
    }
    if (a[0] == '-') {
        const bool letters = a.size() > 1 && a.find_first_not_of(short_letters, 1) == std::string_view::npos;
        return letters ? word::options : word::unknown;
    }
    if (slash_options && a[0] == '/' && a.find_first_of("/\\", 1) == std::string_view::npos) {
        return word::unknown;
    }
    return word::path;
}

enum class request { patch, help, version, unknown, empty_path };

struct arguments {
    request what = request::patch;
    const char* refused = nullptr;  // with request::unknown, the first option not understood
    bool dry_run = false;
    bool backup = false;
};

// What the options in `a`, classified as word::options, ask for: each letter
// of a cluster of short ones, or one long or slash spelling.
void take_options(std::string_view a, arguments& result) {
    if (a == "--dry-run" || slash_letter(a, 'n')) {
        result.dry_run = true;
        return;
    }
    if (a == "--backup" || slash_letter(a, 'b')) {
        result.backup = true;
        return;
    }
    a.remove_prefix(1);  // the dash (substr would throw, which the MS-DOS build cannot)
    for (const char letter : a) {
        if (letter == 'n') {
            result.dry_run = true;
        } else if (letter == 'b') {
            result.backup = true;
        } else if (result.what == request::patch) {
            result.what = request::help;  // -h or -?
        }
    }
}

// The options among the arguments, wherever they stand before "--". One
// that is not understood refuses them all, as does an empty PATH. Help and
// the version outrank a run; between them, the first one given decides.
arguments parse(std::span<char* const> args) {
    const bool slash_options = host::slash_options();
    arguments result;
    bool options_ended = false;
    for (const char* arg : args) {
        const word w =
            options_ended ? (*arg == '\0' ? word::empty_path : word::path) : classify(arg, slash_options);
        switch (w) {
        case word::unknown:
            return {request::unknown, arg};
        case word::empty_path:
            return {request::empty_path, arg};
        case word::end_of_options:
            options_ended = true;
            break;
        case word::options:
            take_options(arg, result);
            break;
        case word::help:
        case word::version:
            if (result.what == request::patch) {
                result.what = w == word::help ? request::help : request::version;
            }
            break;
        case word::path:
            break;
        }
    }
    return result;
}

// The PATHs among the arguments, in the order given.
template <class Each>
void for_each_path(std::span<char* const> args, Each each) {
    const bool slash_options = host::slash_options();
    bool options_ended = false;
    for (const char* arg : args) {
        const word w = options_ended ? word::path : classify(arg, slash_options);
        options_ended = options_ended || w == word::end_of_options;
        if (w == word::path) {
            each(arg);
        }
    }
}

using owned_text = owned<char>;

// `dir` and `name` joined by the platform's separator, unless `dir` ends in
// one already (or, on MS-DOS and Windows, in a drive's colon); null where
// the memory cannot be had.
owned_text joined(const char* dir, const char* name) {
    const std::size_t dir_size = std::strlen(dir);
    const char last = dir_size > 0 ? dir[dir_size - 1] : '/';
    const bool ends_in_separator = last == '/' || (host::slash_options() && (last == '\\' || last == ':'));
    const std::size_t name_size = std::strlen(name);
    owned_text text = allocate<char>(dir_size + 1 + name_size + 1);
    if (text != nullptr) {
        const std::span<char> room(text.get(), dir_size + 1 + name_size + 1);
        auto at = std::copy_n(dir, dir_size, room.begin());
        if (!ends_in_separator) {
            *at++ = host::separator();
        }
        *std::copy_n(name, name_size, at) = '\0';
    }
    return text;
}

// How the files of one run went, and the memory their scans share.
struct tally {
    bool some_found = false;  // a candidate was handled, whatever came of it
    bool failed = false;      // a failure was reported
    read_memory memory;
};

// Whether `name` is a file the run must never patch, however it was named:
// a backup, the one copy of the program as it was, or this program's own
// file, which holds the code of the run itself.
const char* never_patched(const char* name) {
    if (host::is_backup_name(name)) {
        return "a backup";
    }
    if (host::is_this_program(name)) {
        return "nulpatch itself";
    }
    return nullptr;
}

// One file, as a candidate is handled: left alone where it is a backup or
// this program; scanned where it passes the write test (or is not a regular
// file, so that its refusal to be read says what it is); reported read-only
// or as a Unix program where it exists but may not be written; nothing where
// it is missing, which the caller decides about. Returns whether it exists.
bool handle(const char* name, host::console& to, const scan_settings& settings, tally& run) {
    if (host::exists(name)) {
        if (const char* what = never_patched(name); what != nullptr) {
            to.problem((line() << "Leaving " << shown{name} << " alone - it is " << what).view());
            return true;
        }
    }
    if (host::writable(name) || host::not_a_regular_file(name)) {
        run.failed = !scan(name, to, settings, run.memory) || run.failed;
        return true;
    }
    if (host::exists(name)) {
        if (!report_if_unix_program(name, to)) {
            to.problem((line() << "Can't open " << shown{name} << " for writing - read only file!").view());
        }
        return true;
    }
    return false;
}

// The two candidates in `dir` (null for the current directory), each that
// exists; where neither does, says so, and names a file differing from one
// only in case where names are matched exactly.
void search(const char* dir, host::console& to, const scan_settings& settings, tally& run) {
    bool found = false;
    for (const char* c : candidates) {
        if (host::interrupted() != 0) {
            return;
        }
        const owned_text in_dir = dir != nullptr ? joined(dir, c) : owned_text();
        if (dir != nullptr && in_dir == nullptr) {
            to.problem((line() << "Can't search " << shown{dir} << " - Not enough memory").view());
            run.failed = true;
            return;
        }
        found = handle(dir != nullptr ? in_dir.get() : c, to, settings, run) || found;
    }
    run.some_found = run.some_found || found;
    if (found) {
        return;
    }
    to.problem("Can't find either cc1plus or cc1plus.exe to scan!");
    if (dir == nullptr) {
        to.problem("They must be in this directory.");
    } else {
        // One full stop, where the folder's name ends in one already (".").
        const bool stop = std::string_view(dir).ends_with('.');
        to.problem((line() << "They must be in " << shown{dir} << (stop ? "" : ".")).view());
    }
    // Where names are matched exactly, a compiler unpacked from a DOS
    // archive holds CC1PLUS.EXE, which is not found: say so, rather than
    // leave the user to think the compiler is elsewhere.
    for (const char* c : candidates) {
        std::array<char, 16> other{};
        if (host::name_in_other_case(dir != nullptr ? dir : ".", c, other.data(), other.size())) {
            to.problem(
                (line() << "Found " << other.data() << ": names are matched exactly here; rename it to " << c)
                    .view());
        }
    }
}

// One PATH: a directory is searched; a wildcard the shell left to the
// program is expanded (MS-DOS, Windows); anything else is handled as a
// candidate, and one that does not exist is scanned, so that its refusal to
// be opened says why.
void patch_path(const char* path, host::console& to, const scan_settings& settings, tally& run) {
    if (host::is_directory(path)) {
        search(path, to, settings, run);
        return;
    }
    struct expansion {
        host::console& to;
        const scan_settings& settings;
        tally& run;
        int taken;  // matches that were not passed over
    } context{to, settings, run, 0};
    const int matched = host::expand(
        path,
        [](const char* name, void* p) {
            auto& c = *static_cast<expansion*>(p);
            // A backup, or this program, is never among the files a pattern
            // stands for: a backup made by this very run among them, where
            // the directory is read as it changes.
            if (host::interrupted() != 0 || never_patched(name) != nullptr) {
                return;
            }
            ++c.taken;
            if (!handle(name, c.to, c.settings, c.run)) {
                c.run.failed = !scan(name, c.to, c.settings, c.run.memory) || c.run.failed;
            }
        },
        &context);
    if (matched == 0 || (matched > 0 && context.taken == 0 && host::interrupted() == 0)) {
        to.problem((line() << "No file matches " << shown{path}).view());
        run.failed = true;
    } else if (matched < 0 && !handle(path, to, settings, run)) {
        run.failed = !scan(path, to, settings, run.memory) || run.failed;
    }
}

// Returns false when a file could not be read, backed up or patched, or a
// PATH matched nothing; in a dry run, when one of those would happen.
bool patch_all(std::span<char* const> args, const arguments& asked, host::console& to) {
    to.progress(
        (line() << "Patch level 2 utility: " << old_nul.text() << " to " << new_nul.text() << " in cc1plus")
            .view());
    scan_settings settings;
    settings.options.dry_run = asked.dry_run;
    settings.options.backup = asked.backup;
    tally run;
    bool any_path = false;
    for_each_path(args, [&](const char* path) {
        any_path = true;
        if (host::interrupted() == 0) {
            patch_path(path, to, settings, run);
        }
    });
    if (!any_path) {
        search(nullptr, to, settings, run);
    }
    return !run.failed;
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
        refusal << refusal_start;
        refusal.fit_shown(asked.refused, refusal_most - refusal_start.size() - refusal_end.size())
            << refusal_end;
        to.problem(refusal.view());
        host::keep_window_open();
        return 2;
    }
    case request::empty_path:
        // An empty PATH names no file: taken for the current directory, or
        // passed over, it would patch what the user did not name.
        to.problem("nulpatch: an empty PATH names no file - try nulpatch --help");
        host::keep_window_open();
        return 2;
    case request::help:
        for (const std::string_view text : usage) {
            to.progress(text);
        }
        if (host::slash_options()) {
            for (const std::string_view text : slash_usage) {
                to.progress(text);
            }
        }
        break;
    case request::version:
        to.progress((line() << "nulpatch " << config::version).view());
        break;
    case request::patch:
        ok = patch_all(args.list(), asked, to);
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
