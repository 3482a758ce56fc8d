// The real binary, run in fresh directories: what it prints, its exit status,
// and every file's bytes and identity afterwards. These hold on every
// platform; e2e_posix_test.cpp and e2e_win32_test.cpp hold the rest.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

using namespace e2e;

enum class state { missing, writable, read_only, no_occurrence };

struct driver_case {
    std::string why;
    state exe;
    state plain;
    std::vector<std::string> args;
    std::string out;
    std::string err;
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
    if (c.exe == state::writable) {
        expected["cc1plus.exe"] = patched;
    }
    if (c.plain == state::writable) {
        expected["cc1plus"] = patched;
    }
    expect_files(before, dir, expected);
}

INSTANTIATE_TEST_SUITE_P(
    outcomes, driver,
    ::testing::Values(
        driver_case{"neither candidate", state::missing, state::missing, {}, banner, neither},
        driver_case{"only cc1plus", state::missing, state::writable, {}, banner + scanned("cc1plus"), ""},
        driver_case{
            "only cc1plus.exe", state::writable, state::missing, {}, banner + scanned("cc1plus.exe"), ""},
        driver_case{"both, cc1plus.exe first",
                    state::writable,
                    state::writable,
                    {},
                    banner + scanned("cc1plus.exe") + scanned("cc1plus"),
                    ""},
        driver_case{"cc1plus.exe read-only, cc1plus missing",
                    state::read_only,
                    state::missing,
                    {},
                    banner,
                    read_only("cc1plus.exe")},
        driver_case{"cc1plus.exe read-only, cc1plus writable",
                    state::read_only,
                    state::writable,
                    {},
                    banner + scanned("cc1plus"),
                    read_only("cc1plus.exe")},
        driver_case{"both read-only",
                    state::read_only,
                    state::read_only,
                    {},
                    banner,
                    read_only("cc1plus.exe") + read_only("cc1plus")},
        driver_case{"a candidate without occurrence still counts as present",
                    state::missing,
                    state::no_occurrence,
                    {},
                    banner + "Scanning cc1plus . . .\n",
                    not_found("cc1plus")},
        driver_case{"arguments change nothing",
                    state::writable,
                    state::writable,
                    {"cc1plus", "-n", "/tmp", "--helpme"},
                    banner + scanned("cc1plus.exe") + scanned("cc1plus"),
                    ""},
        driver_case{"an unknown option is ignored",
                    state::writable,
                    state::writable,
                    {"-n"},
                    banner + scanned("cc1plus.exe") + scanned("cc1plus"),
                    ""},
        driver_case{"file names as arguments are ignored",
                    state::writable,
                    state::writable,
                    {"cc1plus.exe", "x"},
                    banner + scanned("cc1plus.exe") + scanned("cc1plus"),
                    ""},
        driver_case{"arguments do not stand in for missing files",
                    state::missing,
                    state::missing,
                    {"cc1plus"},
                    banner,
                    neither}));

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

const std::string usage = "Usage: nulpatch [--help | --version]\n";
const std::string version = std::string("nulpatch ") + NULPATCH_VERSION + "\n";

INSTANTIATE_TEST_SUITE_P(help_and_version, asking,
                         ::testing::Values(asking_case{{"--help"}, usage}, asking_case{{"-h"}, usage},
                                           asking_case{{"-?"}, usage}, asking_case{{"/?"}, usage},
                                           asking_case{{"-n", "cc1plus", "--help"}, usage},
                                           asking_case{{"--version"}, version},
                                           asking_case{{"--version", "--help"}, version}));

TEST_F(asking, version_is_the_whole_output) {
    const tool::result r = run(dir, {.args = {"--version"}});
    EXPECT_EQ(plain(r.out), version);
}

// The usage text names what the tool works on and what its exit statuses
// mean; a user reads it before trusting the tool with a compiler.
TEST_F(asking, usage_names_the_files_and_exit_statuses) {
    const std::string out = plain(run(dir, {.args = {"--help"}}).out);
    for (const char* needed :
         {"cc1plus.exe", "cc1plus", "/dev/null", "\"nul\"", "Exit status: 0", "1 when", "ignored"}) {
        EXPECT_NE(out.find(needed), std::string::npos) << needed;
    }
}

using e2e_run = e2e::test;

// A program built for a Unix host needs /dev/null; only the other candidate
// is patched, and the Unix one still counts as found.
TEST_F(e2e_run, unix_program_is_left_alone) {
    struct unix_case {
        const char* why;
        bool other_present;
        std::string out;
        std::string err;
    };
    const std::string elf =
        "\x7f"
        "ELF" +
        unpatched.substr(4);
    const unix_case cases[] = {
        {"next to a file to patch", true, banner + "Scanning cc1plus.exe . . .\n" + scanned("cc1plus"),
         reference::leaving_line("cc1plus.exe")},
        {"alone", false, banner + "Scanning cc1plus.exe . . .\n", reference::leaving_line("cc1plus.exe")},
    };
    for (const unix_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        fresh.put("cc1plus.exe", elf);
        if (c.other_present) {
            fresh.put("cc1plus", unpatched);
        }
        const auto before = workdir::snapshot(fresh.path());

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path());

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(plain(r.out), c.out);
        EXPECT_EQ(plain(r.err), c.err);
        expect_files(before, fresh,
                     c.other_present ? std::map<std::string, std::string>{{"cc1plus", patched}}
                                     : std::map<std::string, std::string>{});
        EXPECT_TRUE(workdir::snapshot(fresh.path()).at("cc1plus.exe").modified ==
                    before.at("cc1plus.exe").modified)
            << "the Unix program was written";
    }
}

TEST_F(e2e_run, second_run_writes_nothing) {
    place(dir, "cc1plus.exe", state::writable);
    place(dir, "cc1plus", state::writable);
    ASSERT_EQ(run(dir).status, 0);
    // Back-date both files, so that any open for writing would show.
    for (const char* name : {"cc1plus.exe", "cc1plus"}) {
        const auto file = dir.path() / name;
        std::filesystem::last_write_time(
            file, std::filesystem::last_write_time(file) - std::chrono::hours(24 * 400));
    }
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(plain(r.out), banner + "Scanning cc1plus.exe . . .\nScanning cc1plus . . .\n");
    EXPECT_EQ(plain(r.err), not_found("cc1plus.exe") + not_found("cc1plus"));
    expect_files(before, dir, {{"cc1plus.exe", patched}, {"cc1plus", patched}});
    const auto after = workdir::snapshot(dir.path());
    for (const auto& [name, e] : after) {
        EXPECT_TRUE(e.modified == before.at(name).modified) << name << " was opened for writing";
    }
}

// A directory is not a file the tool can read: it is reported with the
// system's reason, the other candidate is still patched, and the exit status
// says something failed.
TEST_F(e2e_run, directory_named_like_a_candidate) {
    std::filesystem::create_directory(dir.path() / "cc1plus.exe");
    place(dir, "cc1plus", state::writable);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(plain(r.out), banner + "Scanning cc1plus.exe . . .\n" + scanned("cc1plus"));
    EXPECT_EQ(plain(r.err),
              std::string("Can't open cc1plus.exe for reading - ") + std::strerror(EISDIR) + "\n");
    expect_files(before, dir, {{"cc1plus", patched}});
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
