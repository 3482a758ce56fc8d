// End to end on Windows: the read-only attribute, names that differ only in
// case, the console's own line ends, and standard output on a full disk.

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Standard output to a file on a disk that fills up: the C runtime's write
// stores what fits, without an error of the system, and the report says the
// disk is full. The disk is a small tmpfs that the suite's small_disk
// fixture mounts, as root.
TEST_F(e2e_windows, standard_output_on_a_full_disk) {
    const std::filesystem::path disk = NULPATCH_SMALL_DISK;
    ULARGE_INTEGER free{};
    ULARGE_INTEGER total{};
    if (disk.empty() || GetDiskFreeSpaceExW(disk.c_str(), &free, &total, nullptr) == 0 ||
        total.QuadPart > (1U << 20)) {
        GTEST_SKIP() << "no small disk is mounted at " << disk.string()
                     << " (the small_disk fixture mounts one when run as root)";
    }
    for (const auto& item : std::filesystem::directory_iterator(disk)) {
        std::filesystem::remove(item.path());
    }
    // One page left free, which a part of the report fills.
    ASSERT_NE(GetDiskFreeSpaceExW(disk.c_str(), &free, &total, nullptr), 0);
    ASSERT_GT(free.QuadPart, 4096U);
    std::ofstream(disk / "pad", std::ios::binary) << std::string(free.QuadPart - 4096, 'x');
    const std::string bytes = with_occurrences_every(128, 1000);
    dir.put("cc1plus.exe", bytes);
    dir.put("cc1plus", unpatched);
    const auto before = workdir::snapshot(dir.path());
    const auto report = disk / "report.txt";

    const tool::result r = run(dir, {.out = tool::output::file, .out_file = report});

    const auto stored = std::filesystem::file_size(report);
    EXPECT_GT(stored, 0U) << "nothing of the report fitted: no write was short";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(plain(r.err), std::string("Can't write to standard output - ") + std::strerror(ENOSPC) + "\n");
    expect_files(before, dir, {{"cc1plus.exe", reference::naive(bytes).patched}, {"cc1plus", patched}});
    std::filesystem::remove(report);
    std::filesystem::remove(disk / "pad");
}

TEST_F(e2e_windows, console_lines_end_in_cr_lf) {
    const tool::result r = run(dir);

    EXPECT_EQ(r.out, "Patch level 2 utility: /dev/null to nul in cc1plus\r\n");
    EXPECT_EQ(r.err,
              "Can't find either cc1plus or cc1plus.exe to scan!\r\n"
              "They must be in this directory.\r\n");
}

}  // namespace
