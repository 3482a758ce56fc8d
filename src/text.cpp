// Message lines: the formatting, once for the whole program.

#include "text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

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
    static_cast<void>(reserve(s.size()));  // where it cannot, put() keeps what fits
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
    static_cast<void>(reserve(16));
    for (; shift >= 0; shift -= 4) {
        put(digits[(h.value >> shift) & 0xfU]);
    }
    return *this;
}

// Digit by digit, by subtracting powers of ten: a 64-bit division would
// call a helper of the C runtime that the MS-DOS build does not link.
line& line::operator<<(decimal d) {
    constexpr std::array<std::uint64_t, 20> powers = {10000000000000000000U,
                                                      1000000000000000000U,
                                                      100000000000000000U,
                                                      10000000000000000U,
                                                      1000000000000000U,
                                                      100000000000000U,
                                                      10000000000000U,
                                                      1000000000000U,
                                                      100000000000U,
                                                      10000000000U,
                                                      1000000000U,
                                                      100000000U,
                                                      10000000U,
                                                      1000000U,
                                                      100000U,
                                                      10000U,
                                                      1000U,
                                                      100U,
                                                      10U,
                                                      1U};
    static_cast<void>(reserve(powers.size()));
    std::uint64_t rest = d.value;
    bool leading = true;
    for (const std::uint64_t power : powers) {
        std::size_t digit = 0;
        while (rest >= power) {
            rest -= power;
            ++digit;
        }
        leading = leading && digit == 0 && power != 1;
        if (!leading) {
            put(digits[digit]);
        }
    }
    return *this;
}

line& line::operator<<(shown s) {
    std::size_t whole = 0;
    for (std::size_t at = 0; at < s.text.size(); at += character_size(s.text, at)) {
        whole += shown_size(s.text, at);
    }
    if (reserve(whole + tail_room)) {
        for (std::size_t at = 0; at < s.text.size(); at += character_size(s.text, at)) {
            show(s.text, at);
        }
        return *this;
    }
    // The room there is, less what the rest of the line needs, split between
    // the text's start and its end: a path's folder and its file name both
    // tell which file it is.
    constexpr std::string_view ellipsis = "...";
    const std::size_t fits = room_ - std::min(room_, size_ + tail_room + ellipsis.size());
    const std::size_t head_most = fits / 2;
    std::size_t used = 0;
    std::size_t at = 0;
    for (; at < s.text.size() && used + shown_size(s.text, at) <= head_most;
         at += character_size(s.text, at)) {
        used += shown_size(s.text, at);
        show(s.text, at);
    }
    // The end: the longest run of whole characters that ends the text and
    // fits in what the start left.
    std::size_t before = used;  // shown size of the text before `at`
    while (at < s.text.size() && whole - before > fits - used) {
        before += shown_size(s.text, at);
        at += character_size(s.text, at);
    }
    *this << ellipsis;
    for (; at < s.text.size(); at += character_size(s.text, at)) {
        show(s.text, at);
    }
    return *this;
}

line& line::fit_shown(std::string_view s, std::size_t most) {
    constexpr std::string_view ellipsis = "...";
    std::size_t whole = 0;
    for (std::size_t at = 0; at < s.size(); at += character_size(s, at)) {
        whole += shown_size(s, at);
    }
    const std::size_t shown_most = whole <= most ? whole : most - std::min(most, ellipsis.size());
    static_cast<void>(reserve(shown_most + ellipsis.size()));
    std::size_t used = 0;
    for (std::size_t at = 0; at < s.size(); at += character_size(s, at)) {
        const std::size_t next = shown_size(s, at);
        if (used + next > shown_most) {
            break;
        }
        used += next;
        show(s, at);
    }
    return whole <= most ? *this : *this << ellipsis;
}

bool line::reserve(std::size_t more) {
    if (more <= room_ - size_) {
        return true;
    }
    if (!grows_ || more > SIZE_MAX / 2 - size_) {
        return false;
    }
    // Twice what is needed, so that a line built of many pieces takes memory
    // a few times, not at each.
    const std::size_t room = (size_ + more) * 2;
    owned<char> grown = allocate<char>(room);
    if (grown == nullptr) {
        return false;
    }
    std::copy_n(text(), size_, grown.get());
    far_ = std::move(grown);
    room_ = room;
    return true;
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
    if (size_ < room_) {
        (far_ != nullptr ? far_.get() : near_.data())[size_] = c;
        ++size_;
    }
}
