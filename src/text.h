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

#include "config.h"
#include "memory.h"

// A number in lowercase hexadecimal, without leading zeros, as wide as the
// value needs: file positions go past 4 GiB.
struct hex {
    std::uint64_t value;
};

// A count in decimal.
struct decimal {
    std::uint64_t value;
};

// A text that a user gave, such as a file name, to be shown with its control
// bytes escaped (see line::operator<<(shown)).
struct shown {
    std::string_view text;
};

// One line of text, whole: it takes memory for more where the room it
// holds in place runs out (config::line_grows), so that no line loses its
// end, however long the names in it. Where it may not take more, or the
// memory cannot be had, a user's text is shortened in its middle (see
// operator<<(shown)), so that what follows it, the reason above all, still
// fits. Neither copied nor moved: it is built and written where it stands.
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): near_ is written before it is read
class line {
public:
    line() = default;  // NOLINT(cppcoreguidelines-pro-type-member-init): as above
    // A line that takes more memory only where `grows`: the tests show the
    // shortening of a build whose lines keep to their room.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): near_, as above
    explicit line(bool grows) : grows_(grows) {}
    line(const line&) = delete;
    line& operator=(const line&) = delete;
    line(line&&) = delete;
    line& operator=(line&&) = delete;
    ~line() = default;

    line& operator<<(std::string_view s);
    line& operator<<(hex h);
    line& operator<<(decimal d);

    // Appends a user's text with each byte below 0x20, and 0x7f, shown as an
    // escape (\e, \n, \x07...), so that it can neither act on the terminal
    // nor forge a line. Whole where the memory can be had; else its middle
    // gives way to "...", cut between characters (a UTF-8 sequence and an
    // escape stay whole), leaving `tail_room` bytes for what follows.
    line& operator<<(shown s);

    // Appends `s` shown as above, but at most `most` characters of it: where
    // it is longer, as much of its start as fits before "...". For an
    // argument that is refused, whose line must stay short however long it
    // is.
    line& fit_shown(std::string_view s, std::size_t most);

    [[nodiscard]] std::string_view view() const {
        return {text(), size_};
    }

    // What a shortened name leaves free for the rest of its line.
    static constexpr std::size_t tail_room = 128;

private:
    [[nodiscard]] const char* text() const {
        return far_ != nullptr ? far_.get() : near_.data();
    }
    // Makes room for `more` bytes after the text; false where it cannot.
    bool reserve(std::size_t more);
    // Puts the character that starts at s[at] as operator<<(shown) shows it.
    void show(std::string_view s, std::size_t at);
    void put(char c);

    // Only the first size_ bytes are ever read: left as they are, not
    // zeroed at each of the many lines made.
    std::array<char, config::line_room> near_;
    owned<char> far_;  // the text, once it has outgrown near_
    std::size_t room_ = config::line_room;
    std::size_t size_ = 0;
    bool grows_ = config::line_grows;
};
