// What a correct scan produces, worked out the slow, obvious way: every
// position compared against the bytes as they were before any patch, every
// occurrence replaced. Shared by the tests and the fuzz targets.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "scan/scan.h"

namespace reference {

inline const std::string pattern(old_nul.bytes().data(), old_nul.size());
inline const std::string replacement(new_nul.bytes().data(), new_nul.size());

struct result {
    std::vector<std::size_t> at;  // every occurrence, ascending, torn patches among them
    std::set<std::size_t> torn;   // those of `at` that are torn patches
    std::string patched;
};

// A patch cut short after its first k bytes, for k of 1 to 3: the first k
// bytes of the replacement, then the rest of the pattern.
inline bool torn_at(const std::string& bytes, std::size_t p) {
    for (std::size_t k = 1; k <= 3; ++k) {
        if (bytes.compare(p, k, replacement, 0, k) == 0 &&
            bytes.compare(p + k, pattern.size() - k, pattern, k, pattern.size() - k) == 0) {
            return true;
        }
    }
    return false;
}

inline result naive(const std::string& bytes) {
    result r{{}, {}, bytes};
    for (std::size_t p = 0; p + pattern.size() <= bytes.size(); ++p) {
        const bool torn = torn_at(bytes, p);
        if (torn || bytes.compare(p, pattern.size(), pattern) == 0) {
            r.at.push_back(p);
            if (torn) {
                r.torn.insert(p);
            }
            r.patched.replace(p, replacement.size(), replacement);
        }
    }
    return r;
}

// A file that starts like an ELF or Mach-O program is left alone.
inline bool unix_program(const std::string& bytes) {
    for (const char* magic : {"\x7f"
                              "ELF",
                              "\xfe\xed\xfa\xce", "\xfe\xed\xfa\xcf", "\xce\xfa\xed\xfe", "\xcf\xfa\xed\xfe",
                              "\xca\xfe\xba\xbe"}) {
        if (bytes.compare(0, 4, magic) == 0) {
            return true;
        }
    }
    return false;
}

inline std::string leaving_line(const std::string& name) {
    return "Leaving " + name + " alone - it is a Unix program, which needs /dev/null\n";
}

// The line for an occurrence at `position`, or a torn patch there; a dry run
// says what it would do.
inline std::string patch_line(std::uint64_t position, bool dry_run = false, bool torn = false) {
    std::array<char, 64> line{};
    const char* what =
        torn ? (dry_run ? "Would complete torn" : "Completing torn") : (dry_run ? "Would apply" : "Applying");
    std::snprintf(line.data(), line.size(), "%s patch at 0x%llx\n", what,
                  static_cast<unsigned long long>(position));
    return line.data();
}

inline std::string scanning_line(const std::string& name) {
    return "Scanning " + name + " . . .\n";
}

inline std::string not_found_line(const std::string& name) {
    return "Can't find /dev/null in " + name + " - program probably correct.\n";
}

// Standard output of a scan of `name` that found `at`.
inline std::string scan_output(const std::string& name, const std::vector<std::size_t>& at,
                               bool dry_run = false, const std::set<std::size_t>& torn = {}) {
    std::string out = scanning_line(name);
    for (std::size_t p : at) {
        out += patch_line(p, dry_run, torn.count(p) != 0);
    }
    return out;
}

}  // namespace reference
