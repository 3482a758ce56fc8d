// Files too big for 32-bit positions: a sparse file past 4 GiB with
// occurrences straddling 2^31 and 2^32 and in its last ten bytes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "reference.h"
#include "tool.h"
#include "workdir.h"

namespace {

using reference::pattern;
using reference::replacement;

void write_at(int fd, std::int64_t position, const std::string& bytes) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(position)),
              static_cast<ssize_t>(bytes.size()));
}

TEST(large_file, sparse_file_past_4_gib) {
    workdir::scratch dir;
    const auto file = dir.path() / "cc1plus";
    constexpr std::int64_t length = (std::int64_t{1} << 32) + 3 * 4096 + 7;
    const std::vector<std::int64_t> at = {(std::int64_t{1} << 31) - 4, (std::int64_t{1} << 32) - 3,
                                          length - static_cast<std::int64_t>(pattern.size())};
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
            ::close(fd);
            GTEST_SKIP() << "this file system cannot hold a sparse file of " << length << " bytes";
        }
        for (std::int64_t p : at) {
            write_at(fd, p, pattern);
        }
        ASSERT_EQ(::close(fd), 0);
    }

    const tool::result r =
        tool::run(NULPATCH_BINARY, dir.path(), {.as_plain_user = false, .timeout_seconds = 600});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "Patch level 2 utility: /dev/null to nul in cc1plus\n"
              "Scanning cc1plus . . .\n"
              "Applying patch at 0x7ffffffc\n"
              "Applying patch at 0xfffffffd\n"
              "Applying patch at 0x100002ffd\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::filesystem::file_size(file), static_cast<std::uintmax_t>(length));

    // Every byte is zero but the patched ones.
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> chunk(std::size_t{1} << 20);
    std::vector<char> expected(chunk.size());
    std::int64_t position = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        ASSERT_GE(n, 0);
        if (n == 0) {
            break;
        }
        std::fill(expected.begin(), expected.end(), '\0');
        for (std::int64_t p : at) {
            for (std::size_t k = 0; k < replacement.size(); ++k) {
                const std::int64_t i = p + static_cast<std::int64_t>(k) - position;
                if (i >= 0 && i < n) {
                    expected[static_cast<std::size_t>(i)] = replacement[k];
                }
            }
        }
        ASSERT_TRUE(std::equal(chunk.begin(), chunk.begin() + n, expected.begin()))
            << "unexpected bytes in the MiB at " << position;
        position += n;
    }
    ::close(fd);
    EXPECT_EQ(position, length);
}

}  // namespace
