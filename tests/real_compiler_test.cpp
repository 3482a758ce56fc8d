// The machine's own compiler as the fixture: a copy is patched exactly as an
// in-memory replace of every occurrence would, and still compiles.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e.h"

namespace {

const std::filesystem::path installed = NULPATCH_REAL_COMPILER;

// Windows knows the compiler as cc1plus.exe.
#ifdef _WIN32
const char* const placed_as = "cc1plus.exe";
#else
const char* const placed_as = "cc1plus";
#endif

// Copies the installed compiler into `dir`, patches the copy and checks it
// against the reference.
void patch_a_copy(const workdir::scratch& dir) {
    const reference::result expected = reference::naive(workdir::read_file(installed));
    ASSERT_FALSE(expected.at.empty()) << "the installed compiler holds no occurrence to patch";
    std::filesystem::copy_file(installed, dir.path() / placed_as);

    const tool::result r = tool::run(NULPATCH_BINARY, dir.path(), {.as_plain_user = false});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(e2e::plain(r.out), e2e::banner + reference::scan_output(placed_as, expected.at));
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(workdir::read_file(dir.path() / placed_as) == expected.patched) << "patched bytes differ";
}

class real_compiler : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(installed)) {
            GTEST_SKIP() << installed << " is not on this machine";
        }
    }
    workdir::scratch dir;
};

TEST_F(real_compiler, patched_copy_matches_the_reference) {
    patch_a_copy(dir);
}

#ifndef _WIN32  // the copy is a Linux program, which a Windows build cannot run
TEST_F(real_compiler, patched_copy_still_compiles_to_the_same_assembly) {
    ASSERT_NO_FATAL_FAILURE(patch_a_copy(dir));
    dir.put("t.cc", "int twice(int x) { return 2 * x; }\nint main() { return twice(21) - 42; }\n");
    const tool::options compile_original{.args = {"-quiet", "-O2", "t.cc", "-o", "original.s"},
                                         .as_plain_user = false};
    const tool::options compile_patched{.args = {"-quiet", "-O2", "t.cc", "-o", "patched.s"},
                                        .as_plain_user = false};
    ASSERT_EQ(tool::run(installed, dir.path(), compile_original).status, 0);
    const tool::result patched_run = tool::run(dir.path() / placed_as, dir.path(), compile_patched);
    ASSERT_EQ(patched_run.status, 0) << patched_run.err;
    const std::string assembly = workdir::read_file(dir.path() / "patched.s");
    EXPECT_NE(assembly.find("_Z5twicei"), std::string::npos);
    EXPECT_EQ(assembly, workdir::read_file(dir.path() / "original.s"));
}
#endif

}  // namespace
