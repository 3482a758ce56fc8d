// Message lines, formatted in place without stdio, so that the scanner and
// the driver build alike for every host.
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

// One line of text of bounded length; what does not fit is cut off.
class line {
public:
    line& operator<<(std::string_view s) {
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
