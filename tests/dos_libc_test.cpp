// The C library functions that the DOS build brings along (src/host/dos_libc.cpp),
// built natively and compared with the C library's over a range of sizes,
// offsets and overlaps.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dos_libc {
void* copy(void* to, const void* from, std::size_t n);
void* move(void* to, const void* from, std::size_t n);
void* fill(void* to, int value, std::size_t n);
int compare(const void* a, const void* b, std::size_t n);
std::size_t length(const char* s);
const void* find(const void* in, int value, std::size_t n);
std::uintptr_t place(std::uintptr_t start, std::size_t size, std::uintptr_t sp, std::uintptr_t stack_reserve,
                     std::uint16_t paragraphs);
}  // namespace dos_libc

namespace {

// Every buffer has 128 bytes, which holds the largest reach: in move, a destination of 20 + 40 =
// 60 plus 64 bytes ends at 124.
constexpr std::size_t room = 128;
// Sizes on either side of 8, 16 and 32, plus 0 and 1, so lengths that leave a few bytes over are
// tested as well as exact ones.
const std::size_t sizes[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64};

std::vector<unsigned char> pattern() {
    std::vector<unsigned char> bytes(room);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Because 37 is odd, the 128 values are all different (i = 4 gives 159), so a copy read
        // from the wrong offset always shows as a mismatch.
        bytes[i] = static_cast<unsigned char>(i * 37 + 11);  // values above 127 too
    }
    return bytes;
}

// memcmp promises only the sign of its result, so both results are reduced to -1, 0 or 1 before
// comparing; for example, 200 becomes 1.
int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(dos_libc, copy_matches_memcpy) {
    for (const std::size_t n : sizes) {
        // The source stays at offset 5 while the destination moves, so the two start at different
        // alignments; the 0xee fill shows any byte written outside [at, at+n).
        for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
            SCOPED_TRACE("size " + std::to_string(n) + " at " + std::to_string(at));
            const std::vector<unsigned char> from = pattern();
            std::vector<unsigned char> mine(room, 0xee);
            std::vector<unsigned char> theirs(room, 0xee);
            EXPECT_EQ(dos_libc::copy(mine.data() + at, from.data() + 5, n), mine.data() + at);
            std::memcpy(theirs.data() + at, from.data() + 5, n);
            EXPECT_EQ(mine, theirs);
        }
    }
}

// Overlaps in both directions, and none, each at several distances.
TEST(dos_libc, move_matches_memmove_across_overlaps) {
    for (const std::size_t n : sizes) {
        // A negative shift puts the destination below the source. With n = 16 and shift 1, the
        // ranges [20,36) and [21,37) share 15 bytes, so a plain forward copy would read bytes it
        // has already overwritten.
        for (const std::ptrdiff_t shift : {-9, -1, 0, 1, 2, 9, 40}) {
            SCOPED_TRACE("size " + std::to_string(n) + " shift " + std::to_string(shift));
            std::vector<unsigned char> mine = pattern();
            std::vector<unsigned char> theirs = pattern();
            const std::size_t from = 20;
            const auto to = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(from) + shift);
            EXPECT_EQ(dos_libc::move(mine.data() + to, mine.data() + from, n), mine.data() + to);
            std::memmove(theirs.data() + to, theirs.data() + from, n);
            EXPECT_EQ(mine, theirs);
        }
    }
}

TEST(dos_libc, fill_matches_memset) {
    for (const std::size_t n : sizes) {
        // memset uses value converted to unsigned char, so 0x1ff and -1 must both store 0xff.
        for (const int value : {0, 0x41, 0xff, 0x1ff, -1}) {
            SCOPED_TRACE("size " + std::to_string(n) + " value " + std::to_string(value));
            std::vector<unsigned char> mine = pattern();
            std::vector<unsigned char> theirs = pattern();
            EXPECT_EQ(dos_libc::fill(mine.data() + 2, value, n), mine.data() + 2);
            std::memset(theirs.data() + 2, value, n);
            EXPECT_EQ(mine, theirs);
        }
    }
}

// The sign of the first difference, with bytes compared as unsigned char.
TEST(dos_libc, compare_matches_memcmp) {
    for (const std::size_t n : sizes) {
        // A difference at index n lies just past the compared range, so both functions must report
        // equality; when n is 0, every index is past the range.
        for (const std::size_t differ : {std::size_t{0}, n / 2, n == 0 ? 0 : n - 1, n}) {
            // 0x7f and 0x80 sit on either side of the sign bit: comparing bytes as signed char
            // would give the opposite sign.
            for (const int other : {0x00, 0x7f, 0x80, 0xff}) {
                SCOPED_TRACE("size " + std::to_string(n) + " differing at " + std::to_string(differ) +
                             " with " + std::to_string(other));
                const std::vector<unsigned char> a = pattern();
                std::vector<unsigned char> b = pattern();
                b[differ] = static_cast<unsigned char>(other);
                // Both argument orders are checked, so a result whose sign never depends on the
                // order fails one of them.
                EXPECT_EQ(sign(dos_libc::compare(a.data(), b.data(), n)),
                          sign(std::memcmp(a.data(), b.data(), n)));
                EXPECT_EQ(sign(dos_libc::compare(b.data(), a.data(), n)),
                          sign(std::memcmp(b.data(), a.data(), n)));
            }
        }
    }
}

TEST(dos_libc, find_matches_memchr) {
    const std::vector<unsigned char> bytes = pattern();
    for (const std::size_t n : sizes) {
        // 0x100 + bytes[1] matches bytes[1], because only the value's low byte counts; when n is
        // 0, nothing can match.
        for (const int value :
             {static_cast<int>(bytes[0]), static_cast<int>(bytes[n / 2]), 0x100 + bytes[1], 0}) {
            // The pointers themselves are compared, so the position of the first match and the
            // null result on a miss must both agree.
            EXPECT_EQ(dos_libc::find(bytes.data(), value, n), std::memchr(bytes.data(), value, n))
                << "value " << value << " in " << n << " bytes";
        }
    }
}

TEST(dos_libc, length_matches_strlen) {
    for (const std::string& s :
         std::vector<std::string>{"", "a", "nulpatch", std::string(200, 'z'), "\xff\x80 high"}) {
        EXPECT_EQ(dos_libc::length(s.c_str()), std::strlen(s.c_str())) << s;
    }
}

// Where malloc puts a block: aligned to 16 bytes, below the stack's reserve
// and below the end of the memory DOS gave, whichever is lower; nowhere
// where it would pass either, by one byte or by wrapping around.
TEST(dos_libc, place_keeps_below_the_stack_and_the_memory_given) {
    struct placing {
        const char* why;
        std::uintptr_t start;
        std::size_t size;
        std::uintptr_t sp;
        std::uint16_t paragraphs;
        std::uintptr_t at;  // 0: refused
    };
    // With sp 0xfffe, the stack's limit is 0xeffe, and 0x0800 paragraphs end at 0x8000; the lower
    // of the two bounds the block, and 0x1001 paragraphs (0x10010) leave the stack's limit as the
    // lower one.
    constexpr std::uintptr_t reserve = 0x1000;
    const placing cases[] = {
        {"aligned up", 0x4801, 0x100, 0xfffe, 0x1000, 0x4810},
        {"ending at the stack's reserve", 0x4800, 0xeffe - 0x4800, 0xfffe, 0xa000, 0x4800},
        {"one byte into the stack's reserve", 0x4800, 0xeffe - 0x4800 + 1, 0xfffe, 0xa000, 0},
        {"ending at the end of the memory given", 0x4800, 0x8000 - 0x4800, 0xfffe, 0x0800, 0x4800},
        {"one byte past the end of the memory given", 0x4800, 0x8000 - 0x4800 + 1, 0xfffe, 0x0800, 0},
        {"starting past the end of the memory given", 0x8800, 0x10, 0xfffe, 0x0800, 0},
        {"a whole segment and more given: the stack decides", 0x4800, 0xeffe - 0x4800, 0xfffe, 0x1001,
         0x4800},
        {"a stack pointer below its reserve", 0x100, 0x10, 0x0800, 0x1000, 0},
        {"a size that wraps around", 0x4800, ~std::size_t{0} - 8, 0xfffe, 0x1000, 0},
    };
    for (const placing& c : cases) {
        SCOPED_TRACE(c.why);
        // An at of 0 means the block is refused, as in the row for an sp of 0x0800, which is below
        // its reserve of 0x1000.
        EXPECT_EQ(dos_libc::place(c.start, c.size, c.sp, reserve, c.paragraphs), c.at);
    }
}

}  // namespace
