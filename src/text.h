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

    // Appends `s` where it leaves `keep` characters of the line free; else
    // as much of it as does, followed by "...": a text of any length in a
    // line whose end must show.
    line& fit(std::string_view s, std::size_t keep) {
        constexpr std::string_view ellipsis = "...";
        const std::size_t room = text_.size() - std::min(text_.size(), size_ + keep);
        if (s.size() <= room) {
            return *this << s;
        }
        return *this << s.substr(0, room - std::min(room, ellipsis.size())) << ellipsis;
    }

    [[nodiscard]] std::string_view view() const {
        return {text_.data(), size_};
    }

private:
    void put(char c) {
        if (size_ < text_.size()) {
            *(text_.data() + size_) = c;
            ++size_;
        }
    }

    std::array<char, 200> text_{};
    std::size_t size_ = 0;
};
