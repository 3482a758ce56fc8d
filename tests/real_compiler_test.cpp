// Real programs nobody here wrote as fixtures: a Windows library that keeps
// "/dev/null" is patched exactly as an in-memory replace of every occurrence
// would, and the machine's own compiler, a Unix program, is left alone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e.h"

namespace {

const std::filesystem::path windows_library = NULPATCH_WINDOWS_LIBRARY;
const std::filesystem::path unix_compiler = NULPATCH_REAL_COMPILER;

class real_program : public ::testing::Test {
protected:
    workdir::scratch dir;
};

TEST_F(real_program, windows_program_is_patched_like_the_reference) {
    if (!std::filesystem::exists(windows_library)) {
        GTEST_SKIP() << windows_library << " is not on this machine (Debian's wine64 has it)";
    }
    const reference::result expected = reference::naive(workdir::read_file(windows_library));
    ASSERT_FALSE(expected.at.empty()) << windows_library << " holds no occurrence to patch";
    std::filesystem::copy_file(windows_library, dir.path() / "cc1plus.exe");

    const tool::result r = tool::run(NULPATCH_BINARY, dir.path(), {.as_plain_user = false});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(e2e::plain(r.out), e2e::banner + reference::scan_output("cc1plus.exe", expected.at));
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(workdir::read_file(dir.path() / "cc1plus.exe") == expected.patched) << "patched bytes differ";
}

// Patching it would break it: its /dev/null is the host's real null device.
TEST_F(real_program, unix_compiler_is_left_alone) {
    if (!std::filesystem::exists(unix_compiler)) {
        GTEST_SKIP() << unix_compiler << " is not on this machine";
    }
    ASSERT_FALSE(reference::naive(workdir::read_file(unix_compiler)).at.empty())
        << unix_compiler << " holds no /dev/null, so leaving it alone proves nothing";
    std::filesystem::copy_file(unix_compiler, dir.path() / "cc1plus");
    const auto file = dir.path() / "cc1plus";
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(24));
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = tool::run(NULPATCH_BINARY, dir.path(), {.as_plain_user = false});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(e2e::plain(r.out), e2e::banner + "Scanning cc1plus . . .\n");
    EXPECT_EQ(e2e::plain(r.err), reference::leaving_line("cc1plus"));
    e2e::expect_files(before, dir, {});
    EXPECT_TRUE(workdir::snapshot(dir.path()).at("cc1plus").modified == before.at("cc1plus").modified);
}

}  // namespace
