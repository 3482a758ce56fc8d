// Shared by the end-to-end suites: fixtures with one occurrence, the tool's
// messages, and a check of every file in the directory after a run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "reference.h"
#include "tool.h"
#include "workdir.h"

namespace e2e {

using reference::pattern;
using reference::replacement;

inline const std::string banner = "Patch level 2 utility: /dev/null to nul in cc1plus\n";

inline std::string with_occurrence_at(std::size_t at, std::size_t length = 700) {
    std::string bytes(length, 'x');
    bytes.replace(at, pattern.size(), pattern);
    return bytes;
}

// 700 bytes with one occurrence at 520, reported as 0x208, and the same bytes
// as the tool must leave them.
inline const std::string unpatched = with_occurrence_at(520);
inline const std::string patched = std::string(unpatched).replace(520, replacement.size(), replacement);
inline const std::string clean(700, 'x');

inline std::string scanned(const std::string& name) {
    return "Scanning " + name + " . . .\nApplying patch at 0x208\n";
}
// The same, as a dry run reports it.
inline std::string would_scan(const std::string& name) {
    return "Scanning " + name + " . . .\nWould apply patch at 0x208\n";
}
inline std::string read_only(const std::string& name) {
    return "Can't open " + name + " for writing - read only file!\n";
}
inline std::string not_found(const std::string& name) {
    return reference::not_found_line(name);
}
inline std::string refused(const std::string& arg) {
    return "nulpatch: unknown argument '" + arg + "' - try nulpatch --help\n";
}
inline const std::string usage = "Usage: nulpatch [-n] [-b] [-r] [--check] [--] [PATH ...]\n";
inline const std::string neither =
    "Can't find either cc1plus or cc1plus.exe to scan!\n"
    "They must be in this directory.\n";

// The console's own line ends ("\r\n" on Windows) read as "\n", so that
// the expected texts are the same everywhere.
inline std::string plain(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

inline tool::result run(const workdir::scratch& dir, const tool::options& opts = {}) {
    return tool::run(NULPATCH_BINARY, dir.path(), opts);
}

// Compares a directory after a run with the same directory before it: the
// same names, each the same file (inode or file index), with `expected`
// bytes where given and the old bytes elsewhere.
inline void expect_files(const std::map<std::string, workdir::entry>& before,
                         const std::map<std::string, workdir::entry>& after,
                         const std::map<std::string, std::string>& expected) {
    ASSERT_EQ(after.size(), before.size()) << "files appeared or vanished";
    for (const auto& [name, old] : before) {
        SCOPED_TRACE(name);
        ASSERT_EQ(after.count(name), 1U);
        const workdir::entry& now = after.at(name);
        EXPECT_EQ(now.id, old.id) << "replaced rather than patched in place";
        EXPECT_EQ(now.type, old.type);
        const auto want = expected.find(name);
        // Not EXPECT_EQ: a file of megabytes would be printed whole.
        EXPECT_TRUE(now.bytes == (want == expected.end() ? old.bytes : want->second)) << "bytes differ";
    }
}

inline void expect_files(const std::map<std::string, workdir::entry>& before, const workdir::scratch& dir,
                         const std::map<std::string, std::string>& expected) {
    expect_files(before, workdir::snapshot(dir.path()), expected);
}

// Moves the modification time of every file in `dir` 400 days back, so that
// any later open for writing shows in it.
inline void back_date(const std::filesystem::path& dir) {
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
        if (item.is_regular_file()) {
            std::filesystem::last_write_time(
                item.path(), std::filesystem::last_write_time(item.path()) - std::chrono::hours(24 * 400));
        }
    }
}

// Each file's modification time is as it was.
inline void expect_times_kept(const std::map<std::string, workdir::entry>& before,
                              const std::map<std::string, workdir::entry>& after) {
    for (const auto& [name, old] : before) {
        const auto now = after.find(name);
        EXPECT_TRUE(now != after.end() && now->second.modified == old.modified)
            << name << " was opened for writing";
    }
}

// `count` occurrences, one every `spacing` bytes, 100 bytes into each.
inline std::string with_occurrences_every(std::size_t spacing, std::size_t count) {
    std::string bytes(spacing * count, 'x');
    for (std::size_t i = 0; i < count; ++i) {
        bytes.replace(i * spacing + 100, pattern.size(), pattern);
    }
    return bytes;
}

class test : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = tool::plain_user_unavailable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    workdir::scratch dir;
};

}  // namespace e2e
