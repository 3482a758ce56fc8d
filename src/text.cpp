// Message lines: the formatting, once for the whole program.

#include "text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace {

constexpr std::string_view digits = "0123456789abcdef";

bool control(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// The bytes of the character that starts at s[at]: a UTF-8 lead byte and the
// continuation bytes that follow it, or one byte.
std::size_t character_size(std::string_view s, std::size_t at) {
    std::size_t end = at + 1;
    if ((static_cast<unsigned char>(s[at]) & 0xc0U) == 0xc0U) {
        while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xc0U) == 0x80U) {
            ++end;
        }
    }
    return end - at;
}

char escape_letter(char c) {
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

// How many characters line::show puts for the character at s[at].
std::size_t shown_size(std::string_view s, std::size_t at) {
    if (!control(s[at])) {
        return character_size(s, at);
    }
    return escape_letter(s[at]) != '\0' ? 2 : 4;
}

}  // namespace

line& line::operator<<(std::string_view s) {
    for (const char c : s) {
        put(c);
    }
    return *this;
}

line& line::operator<<(hex h) {
    int shift = 60;
    while (shift > 0 && (h.value >> shift) == 0) {
        shift -= 4;
    }
    for (; shift >= 0; shift -= 4) {
        put(digits[(h.value >> shift) & 0xfU]);
    }
    return *this;
}

line& line::operator<<(shown s) {
    for (std::size_t at = 0; at < s.text.size(); at += character_size(s.text, at)) {
        show(s.text, at);
    }
    return *this;
}

line& line::fit_shown(std::string_view s, std::size_t keep) {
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

void line::show(std::string_view s, std::size_t at) {
    const char c = s[at];
    if (!control(c)) {
        *this << std::string_view(s.data() + at, character_size(s, at));
    } else if (const char letter = escape_letter(c); letter != '\0') {
        put('\\');
        put(letter);
    } else {
        const auto byte = static_cast<unsigned char>(c);
        put('\\');
        put('x');
        put(digits[byte >> 4U]);
        put(digits[byte & 0xfU]);
    }
}

void line::put(char c) {
    if (size_ < text_.size()) {
        text_[size_] = c;
        ++size_;
    }
}
