// End to end on Windows: the read-only attribute, names that differ only in
// case, and the console's own line ends.

#include <windows.h>

#include <string>

#include "e2e.h"

namespace {

using namespace e2e;

using e2e_windows = e2e::test;

// Set here with SetFileAttributesW itself, not through the test helpers, so
// that it is the attribute alone that the tool must honour.
TEST_F(e2e_windows, read_only_attribute_is_honoured) {
    dir.put("cc1plus.exe", unpatched);
    dir.put("cc1plus", unpatched);
    ASSERT_NE(SetFileAttributesW((dir.path() / "cc1plus.exe").c_str(), FILE_ATTRIBUTE_READONLY), 0);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(plain(r.out), banner + scanned("cc1plus"));
    EXPECT_EQ(plain(r.err), read_only("cc1plus.exe"));
    expect_files(before, dir, {{"cc1plus", patched}});
}

TEST_F(e2e_windows, names_differing_in_case_are_found) {
    dir.put("CC1PLUS.EXE", unpatched);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(plain(r.out), banner + scanned("cc1plus.exe"));
    EXPECT_EQ(plain(r.err), "");
    expect_files(before, dir, {{"CC1PLUS.EXE", patched}});
}

TEST_F(e2e_windows, console_lines_end_in_cr_lf) {
    const tool::result r = run(dir);

    EXPECT_EQ(r.out, "Patch level 2 utility: /dev/null to nul in cc1plus\r\n");
    EXPECT_EQ(r.err,
              "Can't find either cc1plus or cc1plus.exe to scan!\r\n"
              "They must be in this directory.\r\n");
}

}  // namespace
