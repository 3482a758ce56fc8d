// Message lines, formatted in place without stdio, so that the scanner and
// the driver build alike for every host. The formatting is out of line, in
// text.cpp: inlined at each of the many places that build a message, it made
// the MS-DOS program, which must fit in 64 KiB with its data and stack, many
// KB larger.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// A number in lowercase hexadecimal, without leading zeros, as wide as the
// value needs: file positions go past 4 GiB.
struct hex {
    std::uint64_t value;
};

// A text that a user gave, such as a file name, to be shown with its control
// bytes escaped (see line::fit_shown).
struct shown {
    std::string_view text;
};

// One line of text of bounded length; what does not fit is cut off.
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): text_ is written before it is read
class line {
public:
    line& operator<<(std::string_view s);
    line& operator<<(hex h);

    // Appends a user's text with its control bytes escaped, as fit_shown
    // does, cut off where the line ends.
    line& operator<<(shown s);

    // Appends `s` as a user typed it, shown so that it cannot act on the
    // terminal or forge a line: each byte below 0x20, and 0x7f, as an escape
    // (\e, \n, \x07...). Where all of it does not leave `keep` characters of
    // the line free, as much of it as does, cut between characters (a UTF-8
    // sequence stays whole), followed by "...": a text of any length in a
    // line whose end must show.
    line& fit_shown(std::string_view s, std::size_t keep);

    [[nodiscard]] std::string_view view() const {
        return {text_.data(), size_};
    }

private:
    // Puts the character that starts at s[at] as show() shows it.
    void show(std::string_view s, std::size_t at);
    void put(char c);

    // Only text_[0] to text_[size_ - 1] are ever read: left as they are,
    // not zeroed at each of the many lines made.
    std::array<char, 200> text_;
    std::size_t size_ = 0;
};
