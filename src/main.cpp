// nulpatch: rewrites every "/dev/null" in a program as "nul", the null device
// of Windows and MS-DOS, in place. With no PATH it patches cc1plus.exe and
// then cc1plus in the current directory; a PATH that is a directory is
// searched for those two the same way, or with --recursive walked whole for
// the programs in it and below; any other PATH is patched itself. `--help`
// and `--version` only print; `--dry-run` reports what a run would patch and
// writes nothing, and `--check` is a dry run whose status tells whether
// anything is left to patch; `--backup` keeps a copy of each file before its
// first patch. Any other option is refused before anything is done: the tool
// edits a program in place, so an option the user meant must never be
// passed over.
//
// Exit status 0 when everything it found was handled, including when it found
// nothing at all; 1 when a file could not be read, backed up or patched, a
// PATH or a folder could not be read, or the report could not be written; 2
// when an option was not understood; 3 with --check when something is left
// to patch (1 outranks it); 128 + the signal's number when a signal (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT; Ctrl-C or Ctrl-Break) stopped the run, after the
// patch in hand.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "config.h"
#include "host/host.h"
#include "memory.h"
#include "scan/scan.h"
#include "text.h"
#include "walk.h"

namespace {

// Looked for in this order, in the current directory or a directory named.
constexpr std::array<std::string_view, 2> candidates = {"cc1plus.exe", "cc1plus"};

// Room for the longest candidate's name and its terminating zero.
constexpr std::size_t candidate_room = 12;
static_assert(std::all_of(candidates.begin(), candidates.end(),
                          [](std::string_view c) { return c.size() < candidate_room; }));

// The exit status that --check gives when anything is left to patch: clear
// of 1 (a failure), 2 (a refused option) and 128 + N (a signal).
constexpr int status_left_to_patch = 3;

// At most 22 lines, so that with the two of slash_usage it fits a screen
// of MS-DOS's 25 with the prompt.
constexpr std::array<std::string_view, 22> usage = {
    "Usage: nulpatch [-n] [-b] [-r] [--check] [--] [PATH ...]",
    R"(Rewrites every "/dev/null" followed by a zero byte in a program as "nul")",
    "and seven zero bytes, in place: the file keeps its length and no other byte",
    "changes. With no PATH: cc1plus.exe and then cc1plus in the current",
    "directory. A PATH that is a directory is searched for those two; any other",
    "PATH is patched itself. Only for programs built for MS-DOS or Windows: a",
    "Unix program (ELF or Mach-O) is left alone, since it needs /dev/null.",
    "  -n, --dry-run       report what would be patched and write nothing",
    "  -b, --backup        copy each file to NAME.orig (on MS-DOS NAME.~XE) first",
    "  -r, --recursive     walk each directory PATH (or this one) and all below it:",
    "                      every program for MS-DOS or Windows (MZ) and cc1plus",
    "      --check         a dry run; exit status 3 if anything is left to patch",
    "  -h, -?, /?, --help  show this text;  --version  show the version",
    "  --                  what follows is a PATH, even if it starts with -",
    "Examples: nulpatch -r gcc-port                  (a whole port)",
    "          nulpatch -n gcc-port/libexec/gcc/i586-pc-msdosdjgpp/12  (a folder)",
    "Exit status: 0 when every file found was handled (also when none was found,",
    "one was read-only, a Unix program left alone, or had nothing to patch);",
    "1 when a file could not be read, backed up or patched, a PATH matched",
    "nothing, or this report could not be written; 2 when an option was",
    "refused; 3 with --check when something is left to patch; 128 + N when",
    "signal N (130: Ctrl-C) stopped it. Faults: maintainers@nulpatch.org",
};

// Shown after the usage where options may be written with a slash.
constexpr std::array<std::string_view, 2> slash_usage = {
    "/N, /B, /S, /C and /H (or /n, /b, /s, /c, /h) stand for -n, -b, -r, --check",
    "and -h. Write a PATH that starts with / with a backslash (\\gcc) or after --.",
};

// The line that refuses an argument: its start and its end, and the most
// characters it takes, the argument cut to fit (two and a half lines of a
// terminal), so that the hint at its end is never scrolled away.
constexpr std::string_view refusal_start = "nulpatch: unknown argument '";
constexpr std::string_view refusal_end = "' - try nulpatch --help";
constexpr std::size_t refusal_most = 200;

// What one argument before any "--" is.
enum class word { path, end_of_options, options, help, version, empty_path, unknown };

// Whether `a`, in either case, is `slash` followed by `letter`.
bool slash_letter(std::string_view a, char letter) {
    return a.size() == 2 && a[0] == '/' && (a[1] == letter || a[1] == letter - 'a' + 'A');
}

// The short options, each a letter after a dash; several may share one dash
// (-nb), as getopt's do.
constexpr std::string_view short_letters = "nbrh?";

// The letters that, after a slash, stand for the short options of the same
// letter (/S for -r and /C for --check aside), as the system's own programs
// take them where options are written with a slash.
constexpr std::string_view slash_letters = "nbsc";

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
    if (a == "--dry-run" || a == "--backup" || a == "--recursive" || a == "--check") {
        return word::options;
    }
    if (slash_options && std::any_of(slash_letters.begin(), slash_letters.end(),
                                     [a](char letter) { return slash_letter(a, letter); })) {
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

enum class request { patch, help, version, unknown, empty_path, no_memory };

// What the run is asked to do.
struct run_options {
    bool dry_run = false;
    bool backup = false;
    bool recursive = false;
    bool check = false;  // a dry run whose status says whether anything is left to patch
};

// The command line, parsed once: what it asks for, with which options, on
// which PATHs.
struct command {
    request what = request::patch;
    const char* refused = nullptr;  // with request::unknown or empty_path, the argument
    run_options options;
    owned<const char*> paths;  // the PATHs in the order given; null where there are none
    std::size_t path_count = 0;
};

// What the options in `a`, classified as word::options, ask for: each letter
// of a cluster of short ones, or one long or slash spelling.
void take_options(std::string_view a, command& result) {
    run_options& o = result.options;
    if (a == "--dry-run" || slash_letter(a, 'n')) {
        o.dry_run = true;
    } else if (a == "--backup" || slash_letter(a, 'b')) {
        o.backup = true;
    } else if (a == "--recursive" || slash_letter(a, 's')) {
        o.recursive = true;
    } else if (a == "--check" || slash_letter(a, 'c')) {
        o.check = true;
    } else {
        a.remove_prefix(1);  // the dash (substr would throw, which the MS-DOS build cannot)
        for (const char letter : a) {
            if (letter == 'n') {
                o.dry_run = true;
            } else if (letter == 'b') {
                o.backup = true;
            } else if (letter == 'r') {
                o.recursive = true;
            } else if (result.what == request::patch) {
                result.what = request::help;  // -h or -?
            }
        }
    }
}

// The command line: the options wherever they stand before "--", and the
// PATHs, each argument looked at once. One option that is not understood
// refuses them all, as does an empty PATH. Help and the version outrank a
// run; between them, the first one given decides.
command parse(std::span<char* const> args) {
    const bool slash_options = host::slash_options();
    command result;
    if (!args.empty()) {
        result.paths = allocate<const char*>(args.size() * sizeof(const char*));
        if (result.paths == nullptr) {
            result.what = request::no_memory;
            return result;
        }
    }
    const std::span<const char*> paths(result.paths.get(), args.size());
    bool options_ended = false;
    for (const char* arg : args) {
        const word w = !options_ended   ? classify(arg, slash_options)
                       : (*arg == '\0') ? word::empty_path
                                        : word::path;
        switch (w) {
        case word::unknown:
        case word::empty_path:
            result.what = w == word::unknown ? request::unknown : request::empty_path;
            result.refused = arg;
            return result;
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
            paths[result.path_count++] = arg;
            break;
        }
    }
    return result;
}

// `dir` and `name` joined by the platform's separator, unless `dir` ends in
// one already (or, on MS-DOS and Windows, in a drive's colon); null where
// the memory cannot be had.
owned<char> joined(const char* dir, std::string_view name) {
    const std::size_t dir_size = std::strlen(dir);
    const char last = dir_size > 0 ? dir[dir_size - 1] : '/';
    const bool ends_in_separator = last == '/' || (host::slash_options() && (last == '\\' || last == ':'));
    owned<char> text = allocate<char>(dir_size + 1 + name.size() + 1);
    if (text != nullptr) {
        const std::span<char> room(text.get(), dir_size + 1 + name.size() + 1);
        auto at = std::copy_n(dir, dir_size, room.begin());
        if (!ends_in_separator) {
            *at++ = host::separator();
        }
        *std::copy(name.begin(), name.end(), at) = '\0';
    }
    return text;
}

// Whether `leaf`, a file's name within its folder, is a candidate's: in
// either case where names are matched without regard to it (MS-DOS,
// Windows).
bool is_candidate_name(std::string_view leaf) {
    const bool any_case = host::slash_options();
    return std::any_of(candidates.begin(), candidates.end(), [leaf, any_case](std::string_view c) {
        return leaf.size() == c.size() &&
               std::equal(leaf.begin(), leaf.end(), c.begin(), [any_case](char a, char b) {
                   return a == b || (any_case && a >= 'A' && a <= 'Z' && a - 'A' + 'a' == b);
               });
    });
}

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

// How a file is come to: named by the user (a PATH, a wildcard's match),
// looked for as a candidate (missing ones are the caller's to tell), or
// reached by a walk of a tree.
enum class reached { named, candidate, walked };

// One run over the files the command line names: what it does to each, and
// the counts of what came of them, for the summary at its end.
class patch_run final : public tree_visitor {
public:
    patch_run(host::console& console, const run_options& options)
        : console_(console), recursive_(options.recursive), check_(options.check) {
        settings_.options.dry_run = options.dry_run || options.check;
        settings_.options.backup = options.backup;
    }

    // One PATH: a directory is searched for the candidates, or walked with
    // --recursive; a wildcard the shell left to the program is expanded
    // (MS-DOS, Windows); anything else is taken as the user named it.
    void patch_path(const char* path) {
        beyond_default_ = true;
        if (host::is_directory(path)) {
            if (recursive_) {
                walk_tree(path, *this);
            } else {
                patch_candidates(path);
            }
            return;
        }
        expansion context{*this, 0};
        const int matched = host::expand(path, take_match, &context);
        if (matched == 0 || (matched > 0 && context.taken == 0 && host::interrupted() == 0)) {
            console_.problem((line() << "No file matches " << shown{path}).view());
            failed_ = true;
        } else if (matched < 0) {
            static_cast<void>(take(path, reached::named));
        }
    }

    // With no PATH: the candidates in the current directory, or the walk of
    // it with --recursive.
    void patch_current_directory() {
        beyond_default_ = recursive_;
        if (recursive_) {
            walk_tree(nullptr, *this);
        } else {
            patch_candidates(nullptr);
        }
    }

    // The line that counts what the run did, where it handled more than one
    // file: "142 programs: 3 patched (7 patches), 138 had nothing to patch".
    // Not after the plain run in the current directory, whose two candidates
    // each have their lines already, and whose report scripts may read.
    void summarize() {
        if (files_ < 2 || !beyond_default_) {
            return;
        }
        line summary;
        summary << decimal{files_} << " programs:";
        const char* comma = " ";
        const auto part = [&summary, &comma](std::uint64_t count, std::string_view what) -> line& {
            summary << comma << decimal{count} << " " << what;
            comma = ", ";
            return summary;
        };
        if (patched_ > 0) {
            part(patched_, settings_.options.dry_run ? "would be patched" : "patched")
                << " (" << decimal{patches_} << (patches_ == 1 ? " patch)" : " patches)");
        }
        const std::array<std::pair<std::uint64_t, std::string_view>, 4> rest = {{
            {nothing_, "had nothing to patch"},
            {read_only_, "read-only"},
            {left_alone_, "left alone"},
            {failures_, "failed"},
        }};
        for (const auto& [number, what] : rest) {
            if (number > 0) {
                part(number, what);
            }
        }
        console_.progress(summary.view());
    }

    // The exit status of a run that ran to its end.
    [[nodiscard]] int status(bool check) const {
        if (failed_) {
            return 1;
        }
        return check && patches_ > 0 ? status_left_to_patch : 0;
    }

    void file(const char* path, const char* leaf) override {
        // A backup, or this program, is never among the files a walk
        // reaches, nor anything the user did not mean to be patched.
        if (never_patched(path) == nullptr) {
            static_cast<void>(
                take(path, is_candidate_name(leaf) ? reached::candidate : reached::walked, true));
        }
    }

    void unreadable(const char* folder, host::error e) override {
        console_.problem(
            (line() << "Can't read folder " << shown{folder} << " - " << host::describe(e)).view());
        failed_ = true;
    }

private:
    // The wildcard's matches that were not passed over.
    struct expansion {
        patch_run& run;
        int taken;
    };

    // One file a wildcard stands for. A backup, or this program, is never
    // among them: a backup made by this very run among them, where the
    // directory is read as it changes.
    static void take_match(const char* name, void* context) {
        auto& c = *static_cast<expansion*>(context);
        if (host::interrupted() != 0 || never_patched(name) != nullptr) {
            return;
        }
        ++c.taken;
        static_cast<void>(c.run.take(name, reached::named));
    }

    // The candidates in `dir` (null for the current directory), each that
    // exists; where neither does, says so, and names a file differing from
    // one only in case where names are matched exactly.
    void patch_candidates(const char* dir) {
        bool found = false;
        for (const std::string_view candidate : candidates) {
            if (host::interrupted() != 0) {
                return;
            }
            const owned<char> in_dir = dir != nullptr ? joined(dir, candidate) : owned<char>();
            if (dir != nullptr && in_dir == nullptr) {
                console_.problem(
                    (line() << "Can't search " << shown{dir} << " - " << host::describe(host::no_memory))
                        .view());
                failed_ = true;
                return;
            }
            found = take(dir != nullptr ? in_dir.get() : candidate.data(), reached::candidate) || found;
        }
        if (found) {
            return;
        }
        console_.problem("Can't find either cc1plus or cc1plus.exe to scan!");
        if (dir == nullptr) {
            console_.problem("They must be in this directory.");
        } else {
            // One full stop, where the folder's name ends in one already (".").
            const bool stop = std::string_view(dir).ends_with('.');
            console_.problem((line() << "They must be in " << shown{dir} << (stop ? "" : ".")).view());
        }
        // Where names are matched exactly, a compiler unpacked from a DOS
        // archive holds CC1PLUS.EXE, which is not found: say so, rather than
        // leave the user to think the compiler is elsewhere.
        for (const std::string_view candidate : candidates) {
            std::array<char, candidate_room> other{};
            if (host::name_in_other_case(dir != nullptr ? dir : ".", candidate.data(), other.data(),
                                         other.size())) {
                console_.problem((line() << "Found " << other.data()
                                         << ": names are matched exactly here; rename it to " << candidate)
                                     .view());
            }
        }
    }

    // One file. Left alone where it is a backup or this program; scanned
    // where it passes the write test (or is not a regular file, so that its
    // refusal to be read says what it is), or where the user named it and
    // it is missing, so that its refusal to be opened says why; reported
    // read-only, or as a Unix program, where it exists but may not be
    // written (but for --check, whose dry run reads it). A walk passes over
    // every file but a program for MS-DOS or Windows (`walked`), and over a
    // file with nothing to say, in silence (`quiet`). Returns whether the
    // file exists (or was scanned).
    bool take(const char* name, reached how, bool quiet = false) {
        if (how != reached::walked && host::exists(name)) {
            if (const char* what = never_patched(name); what != nullptr) {
                console_.problem((line() << "Leaving " << shown{name} << " alone - it is " << what).view());
                return true;
            }
        }
        const bool present = host::exists(name);
        const bool odd = host::not_a_regular_file(name);  // a link that leads to no file among them
        const bool regular = present && !odd;
        // --check asks what the bytes hold, which needs no write: a file that
        // may not be written is read too, rather than left untold.
        if (odd || host::writable(name) || (check_ && present) || (how == reached::named && !present)) {
            scan_settings settings = settings_;
            settings.options.quiet = quiet;
            settings.options.programs_only = how == reached::walked;
            const scan_report report = scan(name, console_, settings, memory_);
            // Only a file is counted: a name that leads to none has its
            // failure told, and fails the run, but is no program.
            if (regular) {
                count(report);
            } else {
                failed_ = failed_ || report.failed;
            }
            return true;
        }
        if (!present) {
            return false;
        }
        const file_kind kind = kind_of(name);
        if (kind == file_kind::unix_program) {
            ++files_;
            ++left_alone_;
            if (!quiet) {
                report_unix_program(name, console_);
            }
        } else if (how != reached::walked || kind == file_kind::dos_program) {
            ++files_;
            ++read_only_;
            console_.problem(
                (line() << "Can't open " << shown{name} << " for writing - read only file!").view());
        }
        return true;
    }

    // Adds what one scan did to the counts.
    void count(const scan_report& r) {
        if (r.not_a_program || r.not_read) {
            return;
        }
        ++files_;
        patches_ += r.patches;
        if (r.failed) {
            failed_ = true;
            ++failures_;
        } else if (r.unix_program) {
            ++left_alone_;
        } else if (r.patches > 0) {
            ++patched_;
        } else if (!r.stopped) {
            ++nothing_;
        }
    }

    host::console& console_;
    scan_settings settings_;
    bool recursive_ = false;
    bool check_ = false;
    bool beyond_default_ = false;  // PATHs were named, or a tree walked
    read_memory memory_;           // what every scan of the run reads through
    bool failed_ = false;          // a failure was reported
    // The files handled: scanned, or told as read-only or left alone.
    std::uint64_t files_ = 0;
    std::uint64_t patched_ = 0;  // with a patch made (or, in a dry run, to make)
    std::uint64_t patches_ = 0;
    std::uint64_t nothing_ = 0;
    std::uint64_t read_only_ = 0;
    std::uint64_t left_alone_ = 0;
    std::uint64_t failures_ = 0;
};

// The run the command asks for, to its end or to a signal; returns its exit
// status but for a signal's.
int patch_all(const command& asked, host::console& console) {
    console.progress(
        (line() << "Patch level 2 utility: " << old_nul.text() << " to " << new_nul.text() << " in cc1plus")
            .view());
    patch_run run(console, asked.options);
    for (const char* path : std::span<const char* const>(asked.paths.get(), asked.path_count)) {
        if (host::interrupted() != 0) {
            break;
        }
        run.patch_path(path);
    }
    if (asked.path_count == 0) {
        run.patch_current_directory();
    }
    run.summarize();
    return run.status(asked.options.check);
}

}  // namespace

int main(int argc, char** argv) {
    host::console console;
    const host::arguments args(argc, argv);
    const command asked = parse(args.list());
    int status = 0;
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
        console.problem(refusal.view());
        host::keep_window_open();
        return 2;
    }
    case request::empty_path:
        // An empty PATH names no file: taken for the current directory, or
        // passed over, it would patch what the user did not name.
        console.problem("nulpatch: an empty PATH names no file - try nulpatch --help");
        host::keep_window_open();
        return 2;
    case request::no_memory:
        console.problem((line() << "nulpatch: " << host::describe(host::no_memory)).view());
        host::keep_window_open();
        return 1;
    case request::help:
        for (const std::string_view text : usage) {
            console.progress(text);
        }
        if (host::slash_options()) {
            for (const std::string_view text : slash_usage) {
                console.progress(text);
            }
        }
        break;
    case request::version:
        console.progress((line() << "nulpatch " << config::version).view());
        break;
    case request::patch:
        status = patch_all(asked, console);
        break;
    }
    // Standard output may only show at the end that it lost some of the
    // report: a full disk, /dev/full or a closed descriptor.
    const host::error lost = console.close_output();
    if (lost != host::ok) {
        console.problem((line() << "Can't write to standard output - " << host::describe(lost)).view());
        status = 1;
    }
    // Asked to stop by a signal: the patch in hand was finished and every
    // line of the report written out; the status tells the shell which
    // signal, as if it had ended the program.
    if (const int signal = host::interrupted(); signal != 0) {
        return 128 + signal;
    }
    host::keep_window_open();
    return status;
}
