// The backup's name where a name takes any suffix (POSIX, Windows, and the
// tests' in-memory layer): the name and ".orig".

#include <cstddef>
#include <string_view>

#include "host/host.h"

namespace host {

namespace {

constexpr std::string_view suffix = ".orig";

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
    return whole.size() > suffix.size() && whole.substr(whole.size() - suffix.size()) == suffix;
}

}  // namespace host
