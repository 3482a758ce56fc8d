// The backup's name where a name takes any suffix (POSIX, Windows, and the
// tests' in-memory layer): the name and ".orig".

#include <cstddef>
#include <string_view>

#include "host/host.h"

namespace host {

namespace {

constexpr std::string_view suffix = ".orig";

// Windows matches names without regard to case: CC1PLUS.EXE.ORIG names a
// backup as much as cc1plus.exe.orig does, and is never to be patched.
// Elsewhere ".ORIG" is another name.
#ifdef _WIN32
constexpr bool names_in_any_case = true;
#else
constexpr bool names_in_any_case = false;
#endif

// Whether `a` and `b`, of the same length, are the same, in ASCII letters
// of either case where `any_case`.
bool same(std::string_view a, std::string_view b, bool any_case) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [any_case](char c) {
            return any_case && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool backup_name(const char* name, char* into, std::size_t room) {
    const std::string_view base(name);
    if (base.size() + suffix.size() >= room) {
        return false;
    }
    base.copy(into, base.size());
    into[base.size() + suffix.copy(into + base.size(), suffix.size())] = '\0';
    return true;
}

bool is_backup_name(const char* name) {
    const std::string_view whole(name);
    return whole.size() > suffix.size() &&
           same(whole.substr(whole.size() - suffix.size()), suffix, names_in_any_case);
}

}  // namespace host
