// End to end on POSIX systems: files the tool must refuse or cannot fully
// patch, and standard output on a full device.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "e2e.h"

namespace {

using namespace e2e;

using e2e_posix = e2e::test;

TEST_F(e2e_posix, fifo_named_like_a_candidate_does_not_hang) {
    ASSERT_EQ(::mkfifo((dir.path() / "cc1plus").c_str(), 0644), 0);
    dir.put("cc1plus.exe", unpatched);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir, {.timeout_seconds = 20});

    ASSERT_FALSE(r.timed_out) << "the tool waited on the FIFO";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + scanned("cc1plus.exe") + "Scanning cc1plus . . .\n");
    EXPECT_EQ(r.err, "Can't open cc1plus for reading - Not a regular file\n");
    expect_files(before, dir, {{"cc1plus.exe", patched}});
}

TEST_F(e2e_posix, writable_but_unreadable_file) {
    dir.put("cc1plus", unpatched, workdir::access::write_only);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + "Scanning cc1plus . . .\n");
    EXPECT_EQ(r.err, std::string("Can't open cc1plus for reading - ") + std::strerror(EACCES) + "\n");
    expect_files(before, dir, {});
}

TEST_F(e2e_posix, write_refused_by_the_file_size_limit) {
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

TEST_F(e2e_posix, standard_output_on_a_full_device) {
    dir.put("cc1plus.exe", unpatched);
    dir.put("cc1plus", unpatched);
    const auto before = workdir::snapshot(dir.path());

    const tool::result r = run(dir, {.out = tool::output::dev_full});

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Can't write to standard output - ") + std::strerror(ENOSPC) + "\n");
    expect_files(before, dir, {{"cc1plus.exe", patched}, {"cc1plus", patched}});
}

}  // namespace
