// Files too big for 32-bit positions: a sparse file past 4 GiB with
// occurrences straddling 2^31 and 2^32 and in its last ten bytes, listed by a
// dry run that changes nothing, then patched.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "e2e.h"

namespace {

using reference::pattern;
using reference::replacement;

TEST(large_file, sparse_file_past_4_gib) {
    workdir::scratch dir;
    const auto file = dir.path() / "cc1plus";
    constexpr std::int64_t length = (std::int64_t{1} << 32) + 3 * 4096 + 7;
    const std::vector<std::int64_t> at = {(std::int64_t{1} << 31) - 4, (std::int64_t{1} << 32) - 3,
                                          length - static_cast<std::int64_t>(pattern.size())};
    dir.put("cc1plus", "");
    std::error_code error;
    std::filesystem::resize_file(file, static_cast<std::uintmax_t>(length), error);
    if (error) {
        GTEST_SKIP() << "this file system cannot hold a file of " << length << " bytes: " << error.message();
    }
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        for (std::int64_t p : at) {
            f.seekp(p);
            f.write(pattern.data(), static_cast<std::streamsize>(pattern.size()));
        }
        ASSERT_TRUE(f.good());
    }

    // A dry run first: every position, in order, and the file as it was.
    e2e::back_date(dir.path());
    const auto before = workdir::file_id(file);
    const auto modified = std::filesystem::last_write_time(file);
    const tool::result dry = tool::run(NULPATCH_BINARY, dir.path(),
                                       {.args = {"-n"}, .as_plain_user = false, .timeout_seconds = 900});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(e2e::plain(dry.out),
              "Patch level 2 utility: /dev/null to nul in cc1plus\n"
              "Scanning cc1plus . . .\n"
              "Would apply patch at 0x7ffffffc\n"
              "Would apply patch at 0xfffffffd\n"
              "Would apply patch at 0x100002ffd\n");
    EXPECT_EQ(dry.err, "");
    EXPECT_EQ(workdir::file_id(file), before);
    EXPECT_TRUE(std::filesystem::last_write_time(file) == modified)
        << "the dry run opened the file for writing";
    {
        std::ifstream in(file, std::ios::binary);
        for (std::int64_t p : at) {
            std::string bytes(pattern.size(), '\0');
            in.seekg(p);
            in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            EXPECT_TRUE(in.good() && bytes == pattern) << "the dry run changed the bytes at " << p;
        }
    }

    const tool::result r =
        tool::run(NULPATCH_BINARY, dir.path(), {.as_plain_user = false, .timeout_seconds = 900});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(e2e::plain(r.out),
              "Patch level 2 utility: /dev/null to nul in cc1plus\n"
              "Scanning cc1plus . . .\n"
              "Applying patch at 0x7ffffffc\n"
              "Applying patch at 0xfffffffd\n"
              "Applying patch at 0x100002ffd\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::filesystem::file_size(file), static_cast<std::uintmax_t>(length));
    EXPECT_EQ(workdir::file_id(file), before);

    // Every byte is zero but the patched ones.
    std::ifstream in(file, std::ios::binary);
    std::vector<char> chunk(std::size_t{1} << 20);
    std::vector<char> expected(chunk.size());
    std::int64_t position = 0;
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const std::int64_t n = in.gcount();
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
    EXPECT_EQ(position, length);
}

}  // namespace
