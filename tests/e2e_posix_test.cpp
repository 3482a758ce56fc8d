// End to end on POSIX systems: files the tool must refuse or cannot fully
// patch, and standard output on a full device.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "e2e.h"

namespace {

using namespace e2e;

using e2e_posix = e2e::test;

// Reading a FIFO would wait for a writer, and reading a device may never end
// or have effects of its own: both are refused before any read.
TEST_F(e2e_posix, fifo_or_device_named_like_a_candidate_is_refused_without_hanging) {
    struct special_case {
        const char* why;
        bool (*make)(const std::filesystem::path&);
    };
    const special_case cases[] = {
        {"a FIFO", [](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
        {"a link to a character device",
         [](const std::filesystem::path& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
    };
    for (const special_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        ASSERT_TRUE(c.make(fresh.path() / "cc1plus"));
        fresh.put("cc1plus.exe", unpatched);
        const auto before = workdir::snapshot(fresh.path());

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path(), {.timeout_seconds = 20});

        ASSERT_FALSE(r.timed_out) << "the tool waited on " << c.why;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner + scanned("cc1plus.exe") + "Scanning cc1plus . . .\n");
        EXPECT_EQ(r.err, "Can't open cc1plus for reading - Not a regular file\n");
        expect_files(before, fresh, {{"cc1plus.exe", patched}});
    }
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
