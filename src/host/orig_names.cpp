// The backup's name where a name takes any suffix (POSIX, Windows, and the
// tests' in-memory layer): the name and ".orig"; while it is written, the
// backup's name and ".partial".

#include <cstddef>
#include <string_view>

#include "host/host.h"

namespace host {

namespace {

constexpr std::string_view suffix = ".orig";
constexpr std::string_view draft_suffix = ".orig.partial";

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

// `name` and `added`, into `into` of `room` bytes; false where they do not
// fit.
bool with_suffix(std::string_view name, std::string_view added, char* into, std::size_t room) {
    if (name.size() + added.size() >= room) {
        return false;
    }
    name.copy(into, name.size());
    into[name.size() + added.copy(into + name.size(), added.size())] = '\0';
    return true;
}

bool ends_in(std::string_view whole, std::string_view end) {
    return whole.size() > end.size() && same(whole.substr(whole.size() - end.size()), end, names_in_any_case);
}

}  // namespace

bool backup_name(const char* name, char* into, std::size_t room) {
    return with_suffix(name, suffix, into, room);
}

bool draft_name(const char* backup, char* into, std::size_t room) {
    return with_suffix(backup, draft_suffix.substr(suffix.size()), into, room);
}

bool is_backup_name(const char* name) {
    return ends_in(name, suffix) || ends_in(name, draft_suffix);
}

}  // namespace host
