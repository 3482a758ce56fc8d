// The real binary, run in fresh directories: what it prints, its exit status,
// and every file's bytes and inode afterwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "reference.h"
#include "tool.h"
#include "workdir.h"

namespace {

const std::string banner = "Patch level 2 utility: /dev/null to nul in cc1plus\n";
using reference::pattern;
using reference::replacement;

std::string with_occurrence_at(std::size_t at, std::size_t length = 700) {
    std::string bytes(length, 'x');
    bytes.replace(at, pattern.size(), pattern);
    return bytes;
}

// 700 bytes with one occurrence at 520, reported as 0x208, and the same bytes
// as the tool must leave them.
const std::string unpatched = with_occurrence_at(520);
const std::string patched = std::string(unpatched).replace(520, replacement.size(), replacement);
const std::string clean(700, 'x');

std::string scanned(const std::string& name) {
    return "Scanning " + name + " . . .\nApplying patch at 0x208\n";
}
std::string read_only(const std::string& name) {
    return "Can't open " + name + " for writing - read only file!\n";
}
std::string not_found(const std::string& name) {
    return reference::not_found_line(name);
}
const std::string neither =
    "Can't find either cc1plus or cc1plus.exe to scan!\n"
    "They must be in this directory.\n";

tool::result run(const workdir::scratch& dir, const tool::options& opts = {}) {
    return tool::run(NULPATCH_BINARY, dir.path(), opts);
}

// Compares the directory after a run with the one before it: the same names,
// each the same file (inode), with `expected` bytes where given and the old
// bytes elsewhere.
void expect_files(const std::map<std::string, workdir::entry>& before, const workdir::scratch& dir,
                  const std::map<std::string, std::string>& expected) {
    const auto after = workdir::snapshot(dir.path());
    ASSERT_EQ(after.size(), before.size()) << "files appeared or vanished";
    for (const auto& [name, old] : before) {
        SCOPED_TRACE(name);
        ASSERT_EQ(after.count(name), 1U);
        const workdir::entry& now = after.at(name);
        EXPECT_EQ(now.inode, old.inode) << "replaced rather than patched in place";
        EXPECT_EQ(now.type, old.type);
        const auto want = expected.find(name);
        EXPECT_EQ(now.bytes, want == expected.end() ? old.bytes : want->second);
    }
}

class e2e : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = tool::plain_user_unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    workdir::scratch dir;
};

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
        dir.put(name, unpatched, 0444);
        break;
    case state::no_occurrence:
        dir.put(name, clean);
        break;
    }
}

class driver : public e2e, public ::testing::WithParamInterface<driver_case> {};

TEST_P(driver, selects_candidates_and_reports) {
    const driver_case& c = GetParam();
    place(dir, "cc1plus.exe", c.exe);
    place(dir, "cc1plus", c.plain);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir, {.args = c.args});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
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
                    {"cc1plus", "--help", "-n", "/tmp"},
                    banner + scanned("cc1plus.exe") + scanned("cc1plus"),
                    ""},
        driver_case{"arguments do not stand in for missing files",
                    state::missing,
                    state::missing,
                    {"cc1plus"},
                    banner,
                    neither}));

TEST_F(e2e, second_run_writes_nothing) {
    place(dir, "cc1plus.exe", state::writable);
    place(dir, "cc1plus", state::writable);
    ASSERT_EQ(run(dir).status, 0);
    // Back-date both files, so that any open for writing would show.
    for (const char* name : {"cc1plus.exe", "cc1plus"}) {
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / name).c_str(), old, 0), 0);
    }
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner + "Scanning cc1plus.exe . . .\nScanning cc1plus . . .\n");
    EXPECT_EQ(r.err, not_found("cc1plus.exe") + not_found("cc1plus"));
    expect_files(before, dir, {{"cc1plus.exe", patched}, {"cc1plus", patched}});
    const auto after = workdir::snapshot(dir.path());
    for (const auto& [name, e] : after) {
        EXPECT_EQ(e.modified.tv_sec, before.at(name).modified.tv_sec) << name;
        EXPECT_EQ(e.modified.tv_nsec, before.at(name).modified.tv_nsec) << name;
    }
}

// Candidates that are not files the tool can read: each is reported with
// the system's reason, the other candidate is still patched, and the exit
// status says something failed.
TEST_F(e2e, directory_named_like_a_candidate) {
    ASSERT_EQ(::mkdir((dir.path() / "cc1plus.exe").c_str(), 0755), 0);
    place(dir, "cc1plus", state::writable);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + "Scanning cc1plus.exe . . .\n" + scanned("cc1plus"));
    EXPECT_EQ(r.err, "Can't open cc1plus.exe for reading - Is a directory\n");
    expect_files(before, dir, {{"cc1plus", patched}});
}

TEST_F(e2e, fifo_named_like_a_candidate_does_not_hang) {
    ASSERT_EQ(::mkfifo((dir.path() / "cc1plus").c_str(), 0644), 0);
    place(dir, "cc1plus.exe", state::writable);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir, {.timeout_seconds = 20});

    ASSERT_FALSE(r.timed_out) << "the tool waited on the FIFO";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + scanned("cc1plus.exe") + "Scanning cc1plus . . .\n");
    EXPECT_EQ(r.err, "Can't open cc1plus for reading - Not a regular file\n");
    expect_files(before, dir, {{"cc1plus.exe", patched}});
}

TEST_F(e2e, writable_but_unreadable_file) {
    dir.put("cc1plus", unpatched, 0200);
    const auto inode_before = workdir::snapshot(dir.path()).at("cc1plus").inode;

    const tool::result r = run(dir);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + "Scanning cc1plus . . .\n");
    EXPECT_EQ(r.err, "Can't open cc1plus for reading - Permission denied\n");
    ::chmod((dir.path() / "cc1plus").c_str(), 0644);
    const auto after = workdir::snapshot(dir.path());
    EXPECT_EQ(after.at("cc1plus").inode, inode_before);
    EXPECT_EQ(after.at("cc1plus").bytes, unpatched);
}

TEST_F(e2e, write_refused_by_the_file_size_limit) {
    // Occurrences below and above a 32 KiB limit: the first lands, the
    // second is refused by the kernel with EFBIG.
    std::string bytes = with_occurrence_at(1000, 65536);
    bytes.replace(40000, pattern.size(), pattern);
    dir.put("cc1plus", bytes);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir, {.max_file_size = 32768});

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + "Scanning cc1plus . . .\nApplying patch at 0x3e8\nApplying patch at 0x9c40\n");
    EXPECT_EQ(r.err, std::string("Can't write patch at 0x9c40 in cc1plus - ") + std::strerror(EFBIG) + "\n");
    expect_files(before, dir,
                 {{"cc1plus", std::string(bytes).replace(1000, replacement.size(), replacement)}});
}

// When the report cannot be written the patches still land, and the failure
// is said once on standard error and in the exit status.
TEST_F(e2e, standard_output_unwritable) {
    struct output_case {
        tool::output out;
        std::string err;
    };
    for (const output_case& c : {output_case{tool::output::dev_full, std::strerror(ENOSPC)},
                                 output_case{tool::output::closed, std::strerror(EBADF)}}) {
        SCOPED_TRACE(c.err);
        workdir::scratch fresh;
        place(fresh, "cc1plus.exe", state::writable);
        place(fresh, "cc1plus", state::writable);
        const auto before = workdir::snapshot(fresh.path());

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path(), {.out = c.out});

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can't write to standard output - " + c.err + "\n");
        // No message may have gone into a patched file either.
        expect_files(before, fresh, {{"cc1plus.exe", patched}, {"cc1plus", patched}});
    }
}

}  // namespace

namespace {

// A run killed partway leaves every occurrence either patched or as it was,
// never torn: the next run finds the rest, and the file ends up exactly as
// one complete run would leave it.
TEST_F(e2e, second_run_finishes_what_a_killed_run_began) {
    // 8192 occurrences: their report overflows the 64 KiB pipe that the
    // runner leaves unread, so the tool blocks, and is killed, mid-file.
    constexpr std::size_t spacing = 4096;
    constexpr std::size_t count = 8192;
    std::string bytes(spacing * count, 'x');
    for (std::size_t i = 0; i < count; ++i) {
        bytes.replace(i * spacing + 100, pattern.size(), pattern);
    }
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
