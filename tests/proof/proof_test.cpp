// What nulpatch is for, shown on Windows (under wine): a program that names
// the null device "/dev/null" fails there, and works once nulpatch, the
// native build, has patched it. Run from a directory on drive C:, where
// "/dev/null" means C:\dev\null, which does not exist. Wine's drive Z: is
// this machine's root, and wine resolves a name such as "/dev/null" through
// it when it can, which would reach the machine's own /dev/null and prove
// nothing; the test's own wine configuration has no drive Z:.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "tool.h"

namespace {

namespace fs = std::filesystem;

const fs::path wine = NULPATCH_PROOF_WINE;
const fs::path bit_bucket_exe = NULPATCH_PROOF_EXE;
const fs::path prefix = NULPATCH_PROOF_PREFIX;
// Wine writes menus and file types into the home; this one, not the user's.
const fs::path home = NULPATCH_PROOF_HOME;

// Runs a shell command, its output (of every command in it) appended to
// `log`. Wine's server and its helper processes outlive the command that
// starts them; they must not hold the pipes of a test's run open.
int logged(const std::string& command, const fs::path& log) {
    return std::system(("( " + command + " ) </dev/null >>'" + log.string() + "' 2>&1").c_str());
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class proof : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (wine.empty() || bit_bucket_exe.empty()) {
            return;
        }
        ::setenv("WINEPREFIX", prefix.c_str(), 1);
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("WINEDEBUG", "-all", 1);
        // Made once per build tree: the first start takes a while. The mark
        // is written only once wine has started in the finished
        // configuration, so that one left half made (an interrupted run, a
        // full disk) is made again rather than used.
        const fs::path ready = prefix / "nulpatch-ready";
        std::error_code ignored;
        fs::remove(setup_log, ignored);
        if (!fs::exists(ready)) {
            logged("wineserver -k; true", setup_log);
            fs::remove_all(prefix, ignored);
            logged("wineboot -i && wineserver -w", setup_log);
        }
        fs::remove(prefix / "dosdevices" / "z:", ignored);
        setup_status = logged("wineserver -p && wine cmd /c exit", setup_log);
        if (setup_status == 0) {
            std::ofstream{ready};
        }
    }
    static void TearDownTestSuite() {
        if (!wine.empty() && !bit_bucket_exe.empty()) {
            logged("wineserver -k", setup_log);
        }
    }
    void SetUp() override {
        if (bit_bucket_exe.empty()) {
            GTEST_SKIP() << "x86_64-w64-mingw32-gcc was not found when the build was configured, so the "
                            "Windows program could not be built";
        }
        if (wine.empty()) {
            GTEST_SKIP()
                << "wine was not found when the build was configured, so the Windows program cannot run";
        }
        ASSERT_EQ(setup_status, 0) << "wine could not start in " << prefix << ":\n" << contents(setup_log);
        ASSERT_FALSE(fs::exists(prefix / "drive_c" / "dev"))
            << "C:\\dev exists, so /dev/null may work unpatched";
        ASSERT_FALSE(fs::is_symlink(prefix / "dosdevices" / "z:"))
            << "drive Z: reaches this machine's /dev/null";
        dir = prefix / "drive_c" / ("nulpatch-proof-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directory(dir);
        fs::copy_file(bit_bucket_exe, dir / "cc1plus.exe");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    tool::result run_under_wine() const {
        return tool::run(wine, dir,
                         {.args = {"cc1plus.exe"}, .as_plain_user = false, .timeout_seconds = 120});
    }

    fs::path dir;
    static inline const fs::path setup_log = prefix.parent_path() / "wine-setup.log";
    static inline int setup_status = -1;
};

TEST_F(proof, program_fails_with_dev_null_and_works_once_patched) {
    const tool::result before = run_under_wine();
    ASSERT_FALSE(before.timed_out);
    // It ran, and failed for the reason shown: the name it was given.
    EXPECT_EQ(before.status, 1) << before.err;
    EXPECT_NE(before.err.find("/dev/null: "), std::string::npos)
        << "the unpatched program did not fail on /dev/null: " << before.err;

    const tool::result patched = tool::run(NULPATCH_BINARY, dir, {.as_plain_user = false});
    ASSERT_EQ(patched.status, 0) << patched.err;
    EXPECT_NE(patched.out.find("Applying patch at 0x"), std::string::npos) << patched.out;

    const tool::result after = run_under_wine();
    ASSERT_FALSE(after.timed_out);
    EXPECT_EQ(after.status, 0) << "the patched program could not write to nul: " << after.err;
    EXPECT_FALSE(fs::exists(prefix / "drive_c" / "dev"));
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"cc1plus.exe"})
        << "the output went to a file, not the null device";
}

}  // namespace
