// A parameterized case's name for GoogleTest and CTest, made of its own
// description: letters and digits kept, every run of anything else one
// underscore.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

inline std::string case_name(std::string_view why) {
    std::string name;
    for (const char ch : why) {
        if (std::isalnum(static_cast<unsigned char>(ch)) != 0) {
            name += ch;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return name;
}
