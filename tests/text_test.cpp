// Message lines: whole however long, and, where a line may not take more
// memory (the MS-DOS build), a name shortened only in its middle, never
// inside a character or an escape, with the line's end kept.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "config.h"
#include "text.h"

namespace {

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// Whether `text` is whole UTF-8: no lead byte without its continuation
// bytes, and none of those without a lead.
bool whole_utf8(std::string_view text) {
    std::size_t owed = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xc0U) == 0x80U) {
            if (owed == 0) {
                return false;
            }
            --owed;
            continue;
        }
        if (owed != 0) {
            return false;
        }
        owed = b >= 0xf0U ? 3 : b >= 0xe0U ? 2 : b >= 0xc0U ? 1 : 0;
    }
    return owed == 0;
}

struct name_case {
    const char* why;
    std::string name;
    std::string shown;  // as a line that grows shows it
};

std::vector<name_case> name_cases() {
    return {
        {"ASCII", repeated("abcdefghij/", 400), repeated("abcdefghij/", 400)},
        {"Cyrillic", repeated("\xd0\x9f\xd1\x80\xd0\xb8/", 700), repeated("\xd0\x9f\xd1\x80\xd0\xb8/", 700)},
        {"four-byte characters", repeated("\xf0\x9f\x98\x80", 300), repeated("\xf0\x9f\x98\x80", 300)},
        {"control bytes", repeated("a\x01\n", 300), repeated("a\\x01\\n", 300)},
    };
}

TEST(lines, keep_every_name_and_their_end_whole) {
    for (const name_case& c : name_cases()) {
        SCOPED_TRACE(c.why);
        line l(true);
        l << "Can't back up " << shown{c.name} << " to " << shown{c.name} << " - "
          << "Disk full";
        EXPECT_EQ(l.view(), "Can't back up " + c.shown + " to " + c.shown + " - Disk full");
    }
}

// Without more memory, each name gives way in its middle: its start and
// its end stay, cut between whole characters and escapes, and what follows
// the names, the reason above all, is whole.
TEST(lines, that_may_not_grow_shorten_names_in_their_middle) {
    for (const name_case& c : name_cases()) {
        SCOPED_TRACE(c.why);
        line l(false);
        l << "Can't open " << shown{c.name} << " for reading - "
          << "File not found";
        const std::string got(l.view());
        EXPECT_LE(got.size(), config::line_room);
        const std::string start = "Can't open ";
        const std::string end = " for reading - File not found";
        ASSERT_GE(got.size(), start.size() + end.size());
        EXPECT_EQ(got.substr(0, start.size()), start);
        EXPECT_EQ(got.substr(got.size() - end.size()), end);
        const std::string shown_name = got.substr(start.size(), got.size() - start.size() - end.size());
        const std::size_t dots = shown_name.find("...");
        ASSERT_NE(dots, std::string::npos) << shown_name;
        const std::string head = shown_name.substr(0, dots);
        const std::string tail = shown_name.substr(dots + 3);
        EXPECT_FALSE(head.empty());
        EXPECT_FALSE(tail.empty());
        EXPECT_EQ(c.shown.substr(0, head.size()), head) << "the start is not the name's start";
        EXPECT_EQ(c.shown.substr(c.shown.size() - tail.size()), tail) << "the end is not the name's end";
        EXPECT_TRUE(whole_utf8(got)) << got;
        // An escape is never cut in two: each backslash starts one whole.
        for (std::size_t at = head.find('\\'); at != std::string::npos; at = head.find('\\', at + 1)) {
            EXPECT_TRUE(head.compare(at, 2, "\\n") == 0 || head.compare(at, 4, "\\x01") == 0)
                << head.substr(at);
        }
    }
}

// A name that fits is never shortened, even in a line that may not grow.
TEST(lines, that_may_not_grow_keep_a_name_that_fits) {
    line l(false);
    const std::string name = repeated("d", 100);
    l << "Scanning " << shown{name} << " . . .";
    EXPECT_EQ(l.view(), "Scanning " + name + " . . .");
}

// Counts in decimal, from 0 to the largest, without leading zeros.
TEST(lines, show_counts_in_decimal) {
    for (const std::uint64_t value :
         {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{10}, std::uint64_t{1000}, std::uint64_t{51199},
          std::uint64_t{1234567890123}, std::uint64_t{10000000000000000000U}, UINT64_MAX}) {
        line l;
        l << decimal{value};
        EXPECT_EQ(l.view(), std::to_string(value));
    }
}

}  // namespace
