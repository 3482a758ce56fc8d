// The real binary, run in fresh directories: what it prints, its exit status,
// and every file's bytes and identity afterwards. These hold on every
// platform; e2e_posix_test.cpp and e2e_win32_test.cpp hold the rest.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "e2e.h"

namespace {

using namespace e2e;

#ifdef _WIN32
constexpr bool slash_options = true;
#else
constexpr bool slash_options = false;
#endif

enum class state { missing, writable, read_only, no_occurrence };

struct driver_case {
    std::string why;
    state exe;
    state plain;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    bool dry_run = false;  // no file may change
};

std::ostream& operator<<(std::ostream& os, const driver_case& c) {
    return os << c.why;
}

void place(const workdir::scratch& dir, const std::string& name, state s) {
    switch (s) {
    case state::missing:
        break;
    case state::writable:
        dir.put(name, unpatched);
        break;
    case state::read_only:
        dir.put(name, unpatched, workdir::access::read_only);
        break;
    case state::no_occurrence:
        dir.put(name, clean);
        break;
    }
}

class driver : public e2e::test, public ::testing::WithParamInterface<driver_case> {};

TEST_P(driver, selects_candidates_and_reports) {
    const driver_case& c = GetParam();
    place(dir, "cc1plus.exe", c.exe);
    place(dir, "cc1plus", c.plain);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir, {.args = c.args});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(plain(r.out), c.out);
    EXPECT_EQ(plain(r.err), c.err);
    std::map<std::string, std::string> expected;
    if (c.exe == state::writable && !c.dry_run) {
        expected["cc1plus.exe"] = patched;
    }
    if (c.plain == state::writable && !c.dry_run) {
        expected["cc1plus"] = patched;
    }
    expect_files(before, dir, expected);
}

// A dry run reports what a run would do, in the same order, with the same
// reports of read-only, missing and clean files, and changes nothing.
std::vector<driver_case> driver_cases() {
    std::vector<driver_case> cases = {
        {"neither candidate", state::missing, state::missing, {}, banner, neither},
        {"only cc1plus", state::missing, state::writable, {}, banner + scanned("cc1plus"), ""},
        {"only cc1plus.exe", state::writable, state::missing, {}, banner + scanned("cc1plus.exe"), ""},
        {"both, cc1plus.exe first",
         state::writable,
         state::writable,
         {},
         banner + scanned("cc1plus.exe") + scanned("cc1plus"),
         ""},
        {"cc1plus.exe read-only, cc1plus missing",
         state::read_only,
         state::missing,
         {},
         banner,
         read_only("cc1plus.exe")},
        {"cc1plus.exe read-only, cc1plus writable",
         state::read_only,
         state::writable,
         {},
         banner + scanned("cc1plus"),
         read_only("cc1plus.exe")},
        {"both read-only",
         state::read_only,
         state::read_only,
         {},
         banner,
         read_only("cc1plus.exe") + read_only("cc1plus")},
        {"a candidate without occurrence still counts as present",
         state::missing,
         state::no_occurrence,
         {},
         banner + "Scanning cc1plus . . .\n",
         not_found("cc1plus")},
        {"dry run of both",
         state::writable,
         state::writable,
         {"--dry-run"},
         banner + would_scan("cc1plus.exe") + would_scan("cc1plus"),
         "",
         true},
        {"dry run, short option, given twice",
         state::writable,
         state::writable,
         {"-n", "--dry-run"},
         banner + would_scan("cc1plus.exe") + would_scan("cc1plus"),
         "",
         true},
        {"dry run: a read-only candidate is still read-only",
         state::read_only,
         state::writable,
         {"-n"},
         banner + would_scan("cc1plus"),
         read_only("cc1plus.exe"),
         true},
        {"dry run: both read-only",
         state::read_only,
         state::read_only,
         {"-n"},
         banner,
         read_only("cc1plus.exe") + read_only("cc1plus"),
         true},
        {"dry run: neither candidate", state::missing, state::missing, {"-n"}, banner, neither, true},
        {"dry run: a candidate without occurrence",
         state::writable,
         state::no_occurrence,
         {"-n"},
         banner + would_scan("cc1plus.exe") + "Scanning cc1plus . . .\n",
         not_found("cc1plus"),
         true},
    };
#ifdef _WIN32
    // A slash starts an option on Windows, in either case.
    for (const char* spelling : {"/N", "/n"}) {
        cases.push_back({std::string("dry run as ") + spelling,
                         state::writable,
                         state::writable,
                         {spelling},
                         banner + would_scan("cc1plus.exe") + would_scan("cc1plus"),
                         "",
                         true});
    }
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(outcomes, driver, ::testing::ValuesIn(driver_cases()),
                         [](const auto& p) { return case_name(p.param.why); });

std::string repeated(const std::string& s, std::size_t times) {
    std::string all;
    for (std::size_t i = 0; i < times; ++i) {
        all += s;
    }
    return all;
}

// An argument that is not understood stops the run before anything is done,
// even beside one that is: one line names it, and no file is touched.
struct refused_case {
    std::vector<std::string> args;
    std::string named;  // the argument the line names
};

// A long argument by its length, which keeps the test's name short.
std::ostream& operator<<(std::ostream& os, const refused_case& c) {
    std::vector<std::string> shown;
    for (const std::string& a : c.args) {
        shown.push_back(a.size() <= 20 ? a : std::to_string(a.size()) + " characters");
    }
    return os << ::testing::PrintToString(shown);
}

class refusing : public e2e::test, public ::testing::WithParamInterface<refused_case> {};

TEST_P(refusing, touches_nothing) {
    const refused_case& c = GetParam();
    place(dir, "cc1plus.exe", state::writable);
    place(dir, "cc1plus", state::writable);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir, {.args = c.args});

    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(plain(r.err), refused(c.named));
    expect_files(before, dir, {});
}

std::vector<refused_case> refused_cases() {
    std::vector<refused_case> cases = {
        {{"-x"}, "-x"},
        {{"-"}, "-"},
        {{"cc1plus", "-x"}, "-x"},
        {{"-n", "-x"}, "-x"},
        {{"-x", "--help"}, "-x"},
        {{"--version", "-v"}, "-v"},
        {{"--Help"}, "--Help"},
        {{"-N"}, "-N"},
        {{"-B"}, "-B"},
        {{"--dry-run=yes"}, "--dry-run=yes"},
        {{"--backup=yes"}, "--backup=yes"},
        {{"-nx"}, "-nx"},
        {{"-bN"}, "-bN"},
        {{"-n-b"}, "-n-b"},
        {{"--helpme"}, "--helpme"},
        {{"---"}, "---"},
        // However long, the argument is cut, and the line ends as always: a
        // line holds 200 characters, 51 of them the refusal's own.
        {{"-" + std::string(148, 'a')}, "-" + std::string(148, 'a')},
        {{"-" + std::string(149, 'a')}, "-" + std::string(145, 'a') + "..."},
        {{"-" + std::string(299, 'a')}, "-" + std::string(145, 'a') + "..."},
        // Control bytes are shown as escapes: they can neither drive the
        // terminal nor start a line that looks like the tool's own.
        {{"-\x1b]0;pwned\a\x1b[2J"}, "-\\e]0;pwned\\x07\\e[2J"},
        {{"-x\nScanning cc1plus.exe . . ."}, "-x\\nScanning cc1plus.exe . . ."},
        {{"-\t\r\x01\x7f"}, "-\\t\\r\\x01\\x7f"},
        // Escapes count as they show, and are never cut in two.
        {{"-" + std::string(100, '\x01')}, "-" + repeated("\\x01", 36) + "..."},
        {{"-ab" + std::string(100, '\x01')}, "-ab" + repeated("\\x01", 35) + "..."},
        // A long UTF-8 argument is cut between characters: 146 bytes hold
        // 72 two-byte characters after the dash, or 71 after "-a".
        {{"-" + repeated("\xc3\xa9", 100)}, "-" + repeated("\xc3\xa9", 72) + "..."},
        {{"-a" + repeated("\xc3\xa9", 100)}, "-a" + repeated("\xc3\xa9", 72) + "..."},
        {{"-" + repeated("\xe2\x82\xac", 60)}, "-" + repeated("\xe2\x82\xac", 48) + "..."},
    };
#ifdef _WIN32
    // A slash starts an option where it is followed by no further slash or
    // backslash; the usage says to write such a path otherwise.
    for (const char* spelling : {"/X", "/dry-run", "/nb"}) {
        cases.push_back({{spelling}, spelling});
    }
    // Read through the ANSI code page, this was "/?": read as UTF-16, it is
    // what was typed, a slash and a letter that names no option.
    cases.push_back({{"/\xd0\xb6"}, "/\xd0\xb6"});
#endif
    // Read through the ANSI code page on Windows, this was "-n": read as
    // UTF-16, it is what was typed, and no option.
    cases.push_back({{"-\xc5\x84"}, "-\xc5\x84"});
    return cases;
}

// Named by their number and their arguments as printed (a long one by its
// length), as several differ only in bytes a name cannot hold.
INSTANTIATE_TEST_SUITE_P(unknown_arguments, refusing, ::testing::ValuesIn(refused_cases()),
                         [](const auto& p) {
                             return std::to_string(p.index) + "_" +
                                    case_name(::testing::PrintToString(p.param));
                         });

// Asking for help or the version prints it and tests and touches no file,
// wherever the word stands among the arguments.
struct asking_case {
    std::vector<std::string> args;
    std::string starts;  // what standard output starts with
};

std::ostream& operator<<(std::ostream& os, const asking_case& c) {
    return os << ::testing::PrintToString(c.args);
}

class asking : public e2e::test, public ::testing::WithParamInterface<asking_case> {};

TEST_P(asking, is_not_acting) {
    const asking_case& c = GetParam();
    place(dir, "cc1plus.exe", state::writable);
    place(dir, "cc1plus", state::writable);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir, {.args = c.args});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(plain(r.out).rfind(c.starts, 0), 0U) << r.out;
    EXPECT_EQ(r.err, "");
    expect_files(before, dir, {});
}

const std::string version = std::string("nulpatch ") + NULPATCH_VERSION + "\n";

std::vector<asking_case> asking_cases() {
    std::vector<asking_case> cases = {
        {{"--help"}, usage},
        {{"-h"}, usage},
        {{"-?"}, usage},
        {{"/?"}, usage},
        {{"-n", "--help"}, usage},
        {{"--help", "--dry-run"}, usage},
        {{"--version"}, version},
        {{"--version", "--help"}, version},
        {{"-n", "--version"}, version},
        // Short options share one dash, as getopt's do.
        {{"-nh"}, usage},
        {{"-b?"}, usage},
    };
#ifdef _WIN32
    for (const char* spelling : {"/H", "/h"}) {
        cases.push_back({{spelling}, usage});
    }
#endif
    return cases;
}

INSTANTIATE_TEST_SUITE_P(help_and_version, asking, ::testing::ValuesIn(asking_cases()), [](const auto& p) {
    return std::to_string(p.index) + "_" + case_name(::testing::PrintToString(p.param));
});

TEST_F(asking, version_is_the_whole_output) {
    const tool::result r = run(dir, {.args = {"--version"}});
    EXPECT_EQ(plain(r.out), version);
}

// The usage text names what the tool works on and what its exit statuses
// mean; a user reads it before trusting the tool with a compiler.
TEST_F(asking, usage_names_the_files_and_exit_statuses) {
    const std::string out = plain(run(dir, {.args = {"--help"}}).out);
    for (const char* needed : {"cc1plus.exe", "cc1plus", "/dev/null", "\"nul\"", "--dry-run", "-n,",
                               "--backup", "--recursive", "--check", "PATH", "refused", "Exit status: 0",
                               "1 when", "2 when", "3 with --check", "128 + N when"}) {
        EXPECT_NE(out.find(needed), std::string::npos) << needed;
    }
    EXPECT_LE(std::count(out.begin(), out.end(), '\n'), 24) << "the usage fits a screen";
    // Where a slash starts an option, the usage says which ones.
    EXPECT_EQ(out.find("/N, /B, /S, /C and /H") != std::string::npos, slash_options) << out;
}

using e2e_run = e2e::test;

// PATHs: a folder is searched as the current directory is, its files named
// as the folder was written; any other PATH is handled as a candidate is,
// in the order given, and one that does not exist fails the run; "--" lets a
// file be named like an option.
struct operand_case {
    std::string why;
    std::vector<std::pair<std::string, state>> files;  // in the folder "gcc" where named "gcc/..."
    std::vector<std::string> args;
    std::string out;  // after the banner
    std::string err;
    int status = 0;
    std::vector<std::string> patched;
};

std::ostream& operator<<(std::ostream& os, const operand_case& c) {
    return os << c.why;
}

class operands : public e2e::test, public ::testing::WithParamInterface<operand_case> {};

TEST_P(operands, are_patched_as_candidates_are) {
    const operand_case& c = GetParam();
    std::filesystem::create_directory(dir.path() / "gcc");
    std::filesystem::create_directory(dir.path() / "empty");
    for (const auto& [name, how] : c.files) {
        place(dir, name, how);
    }
    const auto before = workdir::snapshot(dir.path() / "gcc");
    const auto before_here = workdir::snapshot(dir.path());

    const tool::result r = run(dir, {.args = c.args});

    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(plain(r.out), banner + c.out);
    EXPECT_EQ(plain(r.err), c.err);
    std::map<std::string, std::string> here;
    std::map<std::string, std::string> in_gcc;
    for (const std::string& name : c.patched) {
        (name.rfind("gcc/", 0) == 0 ? in_gcc[name.substr(4)] : here[name]) = patched;
    }
    expect_files(before, workdir::snapshot(dir.path() / "gcc"), in_gcc);
    expect_files(before_here, dir, here);
}

const std::string sep = slash_options ? "\\" : "/";

std::vector<operand_case> operand_cases() {
#ifdef _WIN32
    // Windows' own words for a name that leads to no file (code 2,
    // ERROR_FILE_NOT_FOUND).
    const std::string missing = tool::windows_reason(2);
#else
    const std::string missing = std::strerror(ENOENT);
#endif
    return {
        {"a folder",
         {{"gcc/cc1plus.exe", state::writable}},
         {"gcc"},
         scanned("gcc" + sep + "cc1plus.exe"),
         "",
         0,
         {"gcc/cc1plus.exe"}},
        {"a folder written with a separator at its end",
         {{"gcc/cc1plus", state::writable}},
         {"gcc/"},
         scanned("gcc/cc1plus"),
         "",
         0,
         {"gcc/cc1plus"}},
        {"a folder with both, one read-only",
         {{"gcc/cc1plus.exe", state::read_only}, {"gcc/cc1plus", state::writable}},
         {"gcc"},
         scanned("gcc" + sep + "cc1plus") + "2 programs: 1 patched (1 patch), 1 read-only\n",
         read_only("gcc" + sep + "cc1plus.exe"),
         0,
         {"gcc/cc1plus"}},
        {"a folder without either",
         {{"cc1plus.exe", state::writable}},
         {"empty"},
         "",
         "Can't find either cc1plus or cc1plus.exe to scan!\nThey must be in empty.\n",
         0,
         {}},
        {"programs in the order given, one missing",
         {{"make.exe", state::writable}, {"gdb.exe", state::no_occurrence}, {"cc1plus.exe", state::writable}},
         {"make.exe", "gone.exe", "gdb.exe"},
         scanned("make.exe") + "Scanning gone.exe . . .\nScanning gdb.exe . . .\n" +
             "2 programs: 1 patched (1 patch), 1 had nothing to patch\n",
         "Can't open gone.exe for reading - " + missing + "\n" + not_found("gdb.exe"),
         1,
         {"make.exe"}},
        {"a program read-only",
         {{"make.exe", state::read_only}},
         {"make.exe"},
         "",
         read_only("make.exe"),
         0,
         {}},
        {"a folder and a program",
         {{"gcc/cc1plus.exe", state::writable}, {"make.exe", state::writable}},
         {"make.exe", "gcc"},
         scanned("make.exe") + scanned("gcc" + sep + "cc1plus.exe") + "2 programs: 2 patched (2 patches)\n",
         "",
         0,
         {"make.exe", "gcc/cc1plus.exe"}},
        {"a file named like an option, after --",
         {{"-n", state::writable}},
         {"--", "-n"},
         scanned("-n"),
         "",
         0,
         {"-n"}},
        // Every argument after it, not only the next one.
        {"files named like options, after --",
         {{"a", state::writable}, {"-n", state::writable}, {"-b", state::writable}},
         {"--", "a", "-n", "-b"},
         scanned("a") + scanned("-n") + scanned("-b") + "3 programs: 3 patched (3 patches)\n",
         "",
         0,
         {"a", "-n", "-b"}},
        {"a dry run of a file named like an option",
         {{"-n", state::writable}},
         {"-n", "--", "-n"},
         would_scan("-n"),
         "",
         0,
         {}},
        {"options after the PATHs",
         {{"make.exe", state::writable}},
         {"make.exe", "-n"},
         would_scan("make.exe"),
         "",
         0,
         {}},
        {"-- alone", {{"cc1plus", state::writable}}, {"--"}, scanned("cc1plus"), "", 0, {"cc1plus"}},
        {"short options sharing one dash",
         {{"make.exe", state::writable}},
         {"-nb", "make.exe"},
         "Scanning make.exe . . .\nWould back up make.exe to make.exe.orig\nWould apply patch at 0x208\n",
         "",
         0,
         {}},
        {"the current folder named, without either",
         {},
         {"."},
         "",
         "Can't find either cc1plus or cc1plus.exe to scan!\nThey must be in .\n",
         0,
         {}},
        // The one copy of the program as it was is never patched, however
        // it is named, with a backup asked for or not.
        {"a backup named",
         {{"cc1plus.exe.orig", state::writable}, {"gcc/cc1plus.orig", state::writable}},
         {"cc1plus.exe.orig", "gcc/cc1plus.orig"},
         "",
         "Leaving cc1plus.exe.orig alone - it is a backup\nLeaving gcc/cc1plus.orig alone - it is a backup\n",
         0,
         {}},
        {"a backup named, with backups asked for",
         {{"cc1plus.exe.orig", state::writable}},
         {"-b", "cc1plus.exe.orig"},
         "",
         "Leaving cc1plus.exe.orig alone - it is a backup\n",
         0,
         {}},
        {"a backup named that does not exist",
         {},
         {"gone.orig"},
         "Scanning gone.orig . . .\n",
         "Can't open gone.orig for reading - " + missing + "\n",
         1,
         {}},
        // Read through the ANSI code page on Windows, a full-width "/N" was
        // taken for the option and "Privet" in Cyrillic named as "??????":
        // each is a PATH, named as typed.
        {"names beyond ASCII",
         {{"cc1plus.exe", state::writable}},
         {"\xef\xbc\x8f\xef\xbc\xae", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
         "Scanning \xef\xbc\x8f\xef\xbc\xae . . .\nScanning \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 "
         ". . .\n",
         "Can't open \xef\xbc\x8f\xef\xbc\xae for reading - " + missing +
             "\nCan't open \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 for reading - " + missing + "\n",
         1,
         {}},
    };
}

INSTANTIATE_TEST_SUITE_P(paths, operands, ::testing::ValuesIn(operand_cases()),
                         [](const auto& p) { return case_name(p.param.why); });

// An empty PATH names no file: it is refused, wherever it stands, before
// anything is done, rather than taken for the current folder.
TEST_F(e2e_run, an_empty_path_is_refused) {
    place(dir, "cc1plus.exe", state::writable);
    const auto before = workdir::snapshot(dir.path());
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{""}, {"cc1plus.exe", ""}, {"--", ""}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const tool::result r = run(dir, {.args = args});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(plain(r.err), "nulpatch: an empty PATH names no file - try nulpatch --help\n");
        expect_files(before, dir, {});
    }
}

// A backup made beside another run is of the file as it was, byte for
// byte, never partly patched: the runs take turns on the file, and the
// backup is copied within the turn of the run that patches after it. Where
// the other run patched the file first, nothing is left to patch and no
// backup is made. Fewer rounds under wine, whose runs start slowly.
TEST_F(e2e_run, a_backup_beside_another_run_is_the_original) {
#ifdef _WIN32
    constexpr int rounds = 3;
    constexpr std::size_t count = 4000;
#else
    constexpr int rounds = 20;
    constexpr std::size_t count = 20000;
#endif
    const std::string bytes = with_occurrences_every(128, count);
    const std::string done = reference::naive(bytes).patched;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        workdir::scratch fresh;
        fresh.put("cc1plus.exe", bytes);
        tool::result plain_run;
        std::thread beside([&] { plain_run = tool::run(NULPATCH_BINARY, fresh.path()); });
        const tool::result backing = tool::run(NULPATCH_BINARY, fresh.path(), {.args = {"-b"}});
        beside.join();
        EXPECT_EQ(backing.status, 0) << backing.err;
        EXPECT_EQ(plain_run.status, 0) << plain_run.err;
        EXPECT_TRUE(workdir::read_file(fresh.path() / "cc1plus.exe") == done);
        const auto backup = fresh.path() / "cc1plus.exe.orig";
        if (std::filesystem::exists(backup)) {
            EXPECT_TRUE(workdir::read_file(backup) == bytes) << "the backup holds patches";
        }
        EXPECT_FALSE(std::filesystem::exists(fresh.path() / "cc1plus.exe.orig.partial"));
    }
}

// A Unix program named is left alone, as a candidate is.
TEST_F(e2e_run, a_unix_program_named_is_left_alone) {
    const std::string elf = std::string("\x7f") + "ELF" + unpatched.substr(4);
    dir.put("tool", elf);
    const tool::result r = run(dir, {.args = {"tool"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(plain(r.out), banner + "Scanning tool . . .\n");
    EXPECT_EQ(plain(r.err), reference::leaving_line("tool"));
    EXPECT_TRUE(workdir::read_file(dir.path() / "tool") == elf);
}

// --backup: the copy is made whole beside the file before its first patch,
// with the file's times, and announced; an existing copy is never written
// over, and the file is then left unpatched; a dry run only says so; a file
// with nothing to patch gets none.
TEST_F(e2e_run, backups) {
    struct backup_case {
        const char* why;
        std::vector<std::string> args;
        bool clean = false;       // nothing to patch
        bool older_copy = false;  // make.exe.orig is there before
        std::string out;          // after the banner
        std::string err;
        int status = 0;
    };
    const std::vector<backup_case> cases = {
        {"made",
         {"-b", "make.exe"},
         false,
         false,
         "Scanning make.exe . . .\nBacked up make.exe to make.exe.orig\nApplying patch at 0x208\n",
         "",
         0},
        {"made, asked for last",
         {"make.exe", "--backup"},
         false,
         false,
         "Scanning make.exe . . .\nBacked up make.exe to make.exe.orig\nApplying patch at 0x208\n",
         "",
         0},
        {"in a dry run",
         {"-n", "-b", "make.exe"},
         false,
         false,
         "Scanning make.exe . . .\nWould back up make.exe to make.exe.orig\nWould apply patch at 0x208\n",
         "",
         0},
        {"with nothing to patch",
         {"-b", "make.exe"},
         true,
         false,
         "Scanning make.exe . . .\n",
         not_found("make.exe"),
         0},
        {"over an older copy",
         {"-b", "make.exe"},
         false,
         true,
         "Scanning make.exe . . .\n",
         "Can't back up make.exe to make.exe.orig - " + std::string(std::strerror(EEXIST)) + "\n",
         1},
        {"over an older copy, in a dry run",
         {"-b", "-n", "make.exe"},
         false,
         true,
         "Scanning make.exe . . .\n",
         "Can't back up make.exe to make.exe.orig - " + std::string(std::strerror(EEXIST)) + "\n",
         1},
    };
    for (const backup_case& c : cases) {
        SCOPED_TRACE(c.why);
        const workdir::scratch here;
        here.put("make.exe", c.clean ? clean : unpatched);
        if (c.older_copy) {
            here.put("make.exe.orig", "an older copy");
        }
        back_date(here.path());
        const auto before = workdir::snapshot(here.path());

        const tool::result r = run(here, {.args = c.args});

        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(plain(r.out), banner + c.out);
        EXPECT_EQ(plain(r.err), c.err);
        const bool made = c.out.find("Backed up") != std::string::npos;
        auto after = workdir::snapshot(here.path());
        ASSERT_EQ(after.count("make.exe.orig"), made || c.older_copy ? 1U : 0U);
        if (made) {
            EXPECT_TRUE(after.at("make.exe.orig").bytes == unpatched) << "the copy is not the original";
            EXPECT_EQ(after.at("make.exe.orig").modified, before.at("make.exe").modified)
                << "the copy has not the original's time";
            after.erase("make.exe.orig");
        }
        const bool patched_now = c.out.find("Applying") != std::string::npos;
        expect_files(before, after,
                     patched_now ? std::map<std::string, std::string>{{"make.exe", patched}}
                                 : std::map<std::string, std::string>{});
    }
}

// A program built for a Unix host needs /dev/null; only the other candidate
// is patched, and the Unix one still counts as found. One that may not be
// written is named as a Unix program too, not as read-only, which would
// invite running the tool again with more rights; it is not scanned.
TEST_F(e2e_run, unix_program_is_left_alone) {
    struct unix_case {
        const char* why;
        workdir::access how;
        bool other_present;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    const std::string elf =
        "\x7f"
        "ELF" +
        unpatched.substr(4);
    const std::string leaving = reference::leaving_line("cc1plus.exe");
    const std::string scanned_exe = "Scanning cc1plus.exe . . .\n";
    const unix_case cases[] = {
        {"next to a file to patch",
         workdir::access::normal,
         true,
         {},
         banner + scanned_exe + scanned("cc1plus"),
         leaving},
        {"alone", workdir::access::normal, false, {}, banner + scanned_exe, leaving},
        {"read-only, next to a file to patch",
         workdir::access::read_only,
         true,
         {},
         banner + scanned("cc1plus"),
         leaving},
        {"read-only, alone", workdir::access::read_only, false, {}, banner, leaving},
        {"in a dry run",
         workdir::access::normal,
         true,
         {"-n"},
         banner + scanned_exe + would_scan("cc1plus"),
         leaving},
        {"read-only, in a dry run",
         workdir::access::read_only,
         true,
         {"-n"},
         banner + would_scan("cc1plus"),
         leaving},
    };
    for (const unix_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        fresh.put("cc1plus.exe", elf, c.how);
        if (c.other_present) {
            fresh.put("cc1plus", unpatched);
        }
        const auto before = workdir::snapshot(fresh.path());

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path(), {.args = c.args});

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(plain(r.out), c.out);
        EXPECT_EQ(plain(r.err), c.err);
        expect_files(before, fresh,
                     c.other_present && c.args.empty()
                         ? std::map<std::string, std::string>{{"cc1plus", patched}}
                         : std::map<std::string, std::string>{});
        EXPECT_TRUE(workdir::snapshot(fresh.path()).at("cc1plus.exe").modified ==
                    before.at("cc1plus.exe").modified)
            << "the Unix program was written";
    }
}

#ifndef _WIN32
// Names are matched exactly here, so a compiler unpacked from a DOS archive,
// which holds CC1PLUS.EXE, is not found; when no candidate is, a name that
// differs only in case is named, once for each candidate, and nothing is
// touched. (Windows finds such a name as the candidate: e2e_win32_test.cpp.)
TEST_F(e2e_run, names_differing_in_case_are_named) {
    struct case_case {
        const char* why;
        std::vector<std::string> names;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        std::map<std::string, std::string> expected;
    };
    const auto hint = [](const std::string& found, const std::string& candidate) {
        return "Found " + found + ": names are matched exactly here; rename it to " + candidate + "\n";
    };
    const case_case cases[] = {
        {"the DOS name of cc1plus.exe",
         {"CC1PLUS.EXE"},
         {},
         banner,
         neither + hint("CC1PLUS.EXE", "cc1plus.exe")},
        {"in a dry run", {"CC1PLUS.EXE"}, {"-n"}, banner, neither + hint("CC1PLUS.EXE", "cc1plus.exe")},
        {"the DOS name of cc1plus", {"CC1PLUS"}, {}, banner, neither + hint("CC1PLUS", "cc1plus")},
        {"both, in the candidates' order",
         {"Cc1plus", "CC1PLUS.EXE"},
         {},
         banner,
         neither + hint("CC1PLUS.EXE", "cc1plus.exe") + hint("Cc1plus", "cc1plus")},
        {"two spellings of one: the first in byte order",
         {"cC1PLUS.EXE", "Cc1Plus.Exe", "CC1PLUS.exe"},
         {},
         banner,
         neither + hint("CC1PLUS.exe", "cc1plus.exe")},
        {"names that differ in more than case",
         {"CC1PLUS.EX", "cc1plus.exe.bak", "xcc1plus", "cc1plus_exe", "CC1PLUS.EXE~"},
         {},
         banner,
         neither},
        {"a candidate is found: no hint",
         {"CC1PLUS.EXE", "cc1plus"},
         {},
         banner + scanned("cc1plus"),
         "",
         {{"cc1plus", patched}}},
    };
    for (const case_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        for (const std::string& name : c.names) {
            fresh.put(name, unpatched);
        }
        const auto before = workdir::snapshot(fresh.path());

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path(), {.args = c.args});

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(plain(r.out), c.out);
        EXPECT_EQ(plain(r.err), c.err);
        expect_files(before, fresh, c.expected);
    }
}
#endif

TEST_F(e2e_run, second_run_writes_nothing) {
    place(dir, "cc1plus.exe", state::writable);
    place(dir, "cc1plus", state::writable);
    ASSERT_EQ(run(dir).status, 0);
    back_date(dir.path());
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(plain(r.out), banner + "Scanning cc1plus.exe . . .\nScanning cc1plus . . .\n");
    EXPECT_EQ(plain(r.err), not_found("cc1plus.exe") + not_found("cc1plus"));
    expect_files(before, dir, {{"cc1plus.exe", patched}, {"cc1plus", patched}});
    expect_times_kept(before, workdir::snapshot(dir.path()));
}

// A dry run over files that hold occurrences opens none of them for
// writing: each keeps its bytes, its identity and its modification time,
// which was moved into the past so that any open for writing would show.
TEST_F(e2e_run, dry_run_opens_no_file_for_writing) {
    const std::string many = with_occurrences_every(1000, 50);
    std::vector<std::vector<std::string>> spellings = {{"--dry-run"}, {"-n"}};
    if (slash_options) {
        spellings.push_back({"/N"});
    }
    for (const std::vector<std::string>& args : spellings) {
        SCOPED_TRACE(args.front());
        workdir::scratch fresh;
        fresh.put("cc1plus.exe", unpatched);
        fresh.put("cc1plus", many);
        back_date(fresh.path());
        const auto before = workdir::snapshot(fresh.path());

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path(), {.args = args});

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(plain(r.out), banner + would_scan("cc1plus.exe") +
                                    reference::scan_output("cc1plus", reference::naive(many).at, true));
        EXPECT_EQ(r.err, "");
        const auto after = workdir::snapshot(fresh.path());
        expect_files(before, after, {});
        expect_times_kept(before, after);
    }
}

// A directory is not a file the tool can read, whatever its permissions
// say: it is reported with the system's reason, the other candidate is
// still patched, and the exit status says something failed.
TEST_F(e2e_run, directory_named_like_a_candidate) {
    struct directory_case {
        const char* why;
        workdir::access how;
    };
    std::vector<directory_case> cases = {
        {"writable", workdir::access::normal},
        {"read-only", workdir::access::read_only},
    };
#ifndef _WIN32
    cases.push_back({"without any permission", workdir::access::none});
#endif
    for (const directory_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        const auto candidate = fresh.path() / "cc1plus.exe";
        std::filesystem::create_directory(candidate);
        workdir::set_access(candidate, c.how);
        fresh.put("cc1plus", unpatched);
        const auto before = workdir::snapshot(fresh.path());

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path());

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(plain(r.out), banner + "Scanning cc1plus.exe . . .\n" + scanned("cc1plus"));
        EXPECT_EQ(plain(r.err),
                  std::string("Can't open cc1plus.exe for reading - ") + std::strerror(EISDIR) + "\n");
        expect_files(before, fresh, {{"cc1plus", patched}});
        std::filesystem::permissions(candidate, std::filesystem::perms::owner_all);
    }
}

// With both streams in one place (2>&1 into a log), the lines stand in the
// order in which they happened.
TEST_F(e2e_run, messages_keep_their_order_in_one_stream) {
    std::filesystem::create_directory(dir.path() / "cc1plus.exe");
    place(dir, "cc1plus", state::no_occurrence);

    const tool::result r = run(dir, {.merged = true});

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(plain(r.out), banner + "Scanning cc1plus.exe . . .\n" +
                                "Can't open cc1plus.exe for reading - " + std::strerror(EISDIR) +
                                "\nScanning cc1plus . . .\n" + not_found("cc1plus"));
}

// Without standard output the patches still land, no message goes into a
// patched file, and the lost report is said once on standard error.
TEST_F(e2e_run, standard_output_closed) {
    place(dir, "cc1plus.exe", state::writable);
    place(dir, "cc1plus", state::writable);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir, {.out = tool::output::closed});

    EXPECT_EQ(r.status, 1);
    const std::string err = plain(r.err);
#ifdef _WIN32
    // The C runtime fails the writes without always saying why; the line
    // is what matters.
    EXPECT_EQ(err.rfind("Can't write to standard output - ", 0), 0U) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
#else
    EXPECT_EQ(err, std::string("Can't write to standard output - ") + std::strerror(EBADF) + "\n");
#endif
    expect_files(before, dir, {{"cc1plus.exe", patched}, {"cc1plus", patched}});
}

// When the reader of standard output goes away, before the tool starts or
// after the first line (`nulpatch | head -n 1`), the tool carries on: every
// patch lands, the other candidate is still handled, and the lost report is
// said on standard error.
TEST_F(e2e_run, standard_output_reader_gone) {
    // Far more report than the 64 KiB pipe holds: over 120 KiB. Fewer under
    // wine, where each patch's write costs a call to wine's server (20,000
    // took 27 s there, and over 80 s on a busy machine).
#ifdef _WIN32
    constexpr std::size_t count = 5000;
#else
    constexpr std::size_t count = 20000;
#endif
    struct gone_case {
        const char* why;
        int leaves_after;
        std::string exe;
        std::string err_before;
    };
    const gone_case cases[] = {
        // The first write of the report comes with the not-found line.
        {"before the tool starts", 0, clean, not_found("cc1plus.exe")},
        {"after the first line", 1, with_occurrences_every(128, count), ""},
    };
    for (const gone_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        fresh.put("cc1plus.exe", c.exe);
        const std::string two = with_occurrences_every(1000, 2);
        fresh.put("cc1plus", two);
        const auto before = workdir::snapshot(fresh.path());

        const tool::result r =
            tool::run(NULPATCH_BINARY, fresh.path(), {.stdout_reader_leaves_after = c.leaves_after});

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(plain(r.err),
                  c.err_before + "Can't write to standard output - " + std::strerror(EPIPE) + "\n");
        expect_files(
            before, fresh,
            {{"cc1plus.exe", reference::naive(c.exe).patched}, {"cc1plus", reference::naive(two).patched}});
    }
}

// A run killed partway leaves every occurrence either patched or as it was:
// the next run finds the rest, and the file ends up exactly as one complete
// run would leave it.
TEST_F(e2e_run, second_run_finishes_what_a_killed_run_began) {
    // 8192 occurrences: their report overflows the 64 KiB pipe that the
    // runner leaves unread, so the tool blocks, and is killed, mid-file.
    constexpr std::size_t count = 8192;
    const std::string bytes = with_occurrences_every(4096, count);
    dir.put("cc1plus", bytes);
    const reference::result complete = reference::naive(bytes);

    const tool::result killed = run(dir, {.kill_when_stdout_fills = true});
    ASSERT_TRUE(killed.killed) << "the tool finished before its output filled the pipe";

    const std::string partial = workdir::read_file(dir.path() / "cc1plus");
    const std::size_t done = count - reference::naive(partial).at.size();
    EXPECT_GT(done, 0U);
    EXPECT_LT(done, count);

    const tool::result again = run(dir);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_TRUE(workdir::read_file(dir.path() / "cc1plus") == complete.patched);
}

}  // namespace

namespace {

using namespace e2e;

// `disk` emptied of what earlier tests left, and a new folder `name` on it.
std::filesystem::path emptied_but_for(const std::filesystem::path& disk, const char* name) {
    for (const auto& item : std::filesystem::directory_iterator(disk)) {
        std::filesystem::remove_all(item.path());
    }
    const std::filesystem::path work = disk / name;
    std::filesystem::create_directory(work);
    return work;
}

// A patch whose last byte falls on a page of the file that the disk has not
// yet given room to (a hole of a sparse file) meets a full disk after its
// first nine bytes have landed: those are put back, so that the file holds
// the old bytes there, and the message says why the patch failed; the
// patch before it lands. The disk is a small tmpfs that the suite's
// small_disk fixture mounts, as root.
void a_patch_that_fills_the_disk_partway_is_undone(const std::filesystem::path& disk) {
    const std::filesystem::path work = emptied_but_for(disk, "undo");
    constexpr std::size_t page = 4096;
    constexpr std::size_t torn = page - 9;  // "/dev/null" ends the first page, its zero starts the hole
    std::string first_page = with_occurrence_at(100, page);
    first_page.replace(torn, 9, pattern.substr(0, 9));
    std::ofstream(work / "cc1plus.exe", std::ios::binary) << first_page;
    std::filesystem::resize_file(work / "cc1plus.exe", 2 * page);
    const std::string bytes = first_page + std::string(page, '\0');
    ASSERT_EQ(reference::naive(bytes).at, (std::vector<std::size_t>{100, torn}));
    {
        // Fill the disk to the last byte.
        std::ofstream pad(disk / "pad", std::ios::binary);
        const std::string block(page, 'p');
        while (pad.write(block.data(), static_cast<std::streamsize>(block.size())) && pad.flush()) {
        }
    }
    const auto before = workdir::snapshot(work);

    const tool::result r = tool::run(NULPATCH_BINARY, work);

    std::filesystem::remove(disk / "pad");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(plain(r.out), banner + "Scanning cc1plus.exe . . .\nApplying patch at 0x64\n");
    EXPECT_EQ(plain(r.err),
              std::string("Can't write patch at 0xff7 in cc1plus.exe - ") + std::strerror(ENOSPC) + "\n");
    std::string expected = bytes;
    expected.replace(100, replacement.size(), replacement);
    expect_files(before, workdir::snapshot(work), {{"cc1plus.exe", expected}});
    std::filesystem::remove_all(work);
}

// A backup that meets a full disk partway through its copy: the copy is
// removed, the file is left as it was, unpatched, and the message says why.
// The disk (the small tmpfs of the small_disk fixture, as root) has room
// for the file and for a third of its copy.
void a_backup_that_fills_the_disk_partway_is_removed(const std::filesystem::path& disk) {
    const std::filesystem::path work = emptied_but_for(disk, "backup");
    constexpr std::size_t page = 4096;
    const std::string bytes = with_occurrence_at(100, 6 * page);
    std::ofstream(work / "cc1plus.exe", std::ios::binary) << bytes;
    back_date(work);
    const std::uintmax_t room = std::filesystem::space(disk / "").available;
    ASSERT_GT(room, 2 * page) << "the disk has no room for part of the copy";
    std::ofstream(disk / "pad", std::ios::binary) << std::string(room - 2 * page, 'p');
    ASSERT_EQ(std::filesystem::space(disk / "").available, 2 * page);
    const auto before = workdir::snapshot(work);

    const tool::result r = tool::run(NULPATCH_BINARY, work, {.args = {"-b"}});

    std::filesystem::remove(disk / "pad");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(plain(r.out), banner + "Scanning cc1plus.exe . . .\n");
    EXPECT_EQ(plain(r.err),
              std::string("Can't back up cc1plus.exe to cc1plus.exe.orig - ") + std::strerror(ENOSPC) + "\n");
    const auto after = workdir::snapshot(work);
    expect_files(before, after, {});
    expect_times_kept(before, after);
    std::filesystem::remove_all(work);
}

// Both fill the one small disk, so they take it in turn, in one test: as two
// they ran side by side and each emptied the disk under the other.
TEST_F(e2e_run, writes_that_fill_the_disk_partway) {
    const std::filesystem::path disk = NULPATCH_SMALL_DISK;
    std::error_code error;
    // With a separator at the end, as Windows asks the size of a folder's
    // own disk only then.
    if (disk.empty() || std::filesystem::space(disk / "", error).capacity > (std::uintmax_t{1} << 20) ||
        error) {
        GTEST_SKIP() << "no small disk is mounted at " << disk.string()
                     << " (the small_disk fixture mounts one when run as root)";
    }
    {
        SCOPED_TRACE("a patch");
        a_patch_that_fills_the_disk_partway_is_undone(disk);
    }
    {
        SCOPED_TRACE("a backup");
        a_backup_that_fills_the_disk_partway_is_removed(disk);
    }
}

}  // namespace
