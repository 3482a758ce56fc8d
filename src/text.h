// Message lines, formatted in place without stdio, so that the scanner and
// the driver build alike for every host.
#pragma once

#include <algorithm>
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
class line {
public:
    // Out of line: inlined at each of the many places that build a message,
    // its loop made the MS-DOS program, which must fit in 64 KiB with its
    // data and stack, 5 KB larger.
    [[gnu::noinline]] line& operator<<(std::string_view s) {
        for (const char c : s) {
            put(c);
        }
        return *this;
    }

    line& operator<<(hex h) {
        int shift = 60;
        while (shift > 0 && (h.value >> shift) == 0) {
            shift -= 4;
        }
        const char* const digits = "0123456789abcdef";
        for (; shift >= 0; shift -= 4) {
            put(*(digits + ((h.value >> shift) & 0xfU)));
        }
        return *this;
    }

    // Appends a user's text with its control bytes escaped, as fit_shown
    // does, cut off where the line ends.
    line& operator<<(shown s) {
        for (std::size_t at = 0; at < s.text.size(); at += character_size(s.text, at)) {
            show(s.text, at);
        }
        return *this;
    }

    // Appends `s` as a user typed it, shown so that it cannot act on the
    // terminal or forge a line: each byte below 0x20, and 0x7f, as an escape
    // (\e, \n, \x07...). Where all of it does not leave `keep` characters of
    // the line free, as much of it as does, cut between characters (a UTF-8
    // sequence stays whole), followed by "...": a text of any length in a
    // line whose end must show.
    line& fit_shown(std::string_view s, std::size_t keep) {
        constexpr std::string_view ellipsis = "...";
        const std::size_t room = text_.size() - std::min(text_.size(), size_ + keep);
        std::size_t whole = 0;
        for (std::size_t at = 0; at < s.size(); at += character_size(s, at)) {
            whole += shown_size(s, at);
        }
        const std::size_t most = whole <= room ? whole : room - std::min(room, ellipsis.size());
        std::size_t used = 0;
        for (std::size_t at = 0; at < s.size(); at += character_size(s, at)) {
            const std::size_t next = shown_size(s, at);
            if (used + next > most) {
                break;
            }
            used += next;
            show(s, at);
        }
        return whole <= room ? *this : *this << ellipsis;
    }

    [[nodiscard]] std::string_view view() const {
        return {text_.data(), size_};
    }

private:
    static bool control(char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    }

    // The bytes of the character that starts at s[at]: a UTF-8 lead byte
    // and the continuation bytes that follow it, or one byte.
    static std::size_t character_size(std::string_view s, std::size_t at) {
        std::size_t end = at + 1;
        if ((static_cast<unsigned char>(s[at]) & 0xc0U) == 0xc0U) {
            while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xc0U) == 0x80U) {
                ++end;
            }
        }
        return end - at;
    }

    static char escape_letter(char c) {
        switch (c) {
        case '\x1b':
            return 'e';
        case '\n':
            return 'n';
        case '\r':
            return 'r';
        case '\t':
            return 't';
        default:
            return '\0';
        }
    }

    // How many characters show() puts for the character at s[at].
    static std::size_t shown_size(std::string_view s, std::size_t at) {
        if (!control(s[at])) {
            return character_size(s, at);
        }
        return escape_letter(s[at]) != '\0' ? 2 : 4;
    }

    void show(std::string_view s, std::size_t at) {
        const char c = s[at];
        if (!control(c)) {
            *this << s.substr(at, character_size(s, at));
        } else if (const char letter = escape_letter(c); letter != '\0') {
            put('\\');
            put(letter);
        } else {
            const char* const digits = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(c);
            put('\\');
            put('x');
            put(*(digits + (byte >> 4U)));
            put(*(digits + (byte & 0xfU)));
        }
    }

    void put(char c) {
        if (size_ < text_.size()) {
            *(text_.data() + size_) = c;
            ++size_;
        }
    }

    std::array<char, 200> text_{};
    std::size_t size_ = 0;
};
