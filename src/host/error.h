// The error convention of the whole program, stated here once.
//
// Every call that can fail returns an `error`: `ok` on success, otherwise
// what went wrong, with its origin.
//  - origin::system: the system's own code for the failure, as the system
//    gives it: an errno value on POSIX and Windows, where the C runtime gives
//    one; DOS's error code from int 21h on MS-DOS.
//  - origin::windows: Windows' own code for a failed call of Windows itself
//    (GetLastError), kept as it is rather than made an errno value, which
//    has none for many of them (a file in use by another process is not
//    "Permission denied").
//  - origin::program: one of the program's own codes, listed below, for a
//    failure the system does not report as such (a FIFO refused before a read
//    could block, a file changed while the scan read it...).
// A code means something only with its origin, so the program's codes never
// collide with the system's, and no range of numbers is set aside for
// either. An out-parameter holds a value only where its call returned `ok`;
// a read or a write returns its count and its error in one value
// (host::moved).
//
// describe() gives the words for any error, for messages, and is the only
// place that does: the platform's words for a system code (on Windows, the
// system's own message for a code of Windows, in the user's language), and
// own_words() for the program's. So that it covers every error without
// reaching up to the scanner, the program's codes and their words are all
// listed here, at the bottom, whichever layer gives them. The one exception
// is the MS-DOS program's start-up (dos_start.cpp), which writes "Not enough
// memory" itself, before main runs: where DOS gave it less than its segment,
// before its data is even cleared, and where a command line taken from the
// environment finds no room.
//
// `error` is an enumeration, the origin above the code in 32 bits, rather
// than a struct of the two: the MS-DOS build's i386 calling convention
// returns a struct through memory, which makes every call larger, and an
// enumeration in a register.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"
#include "text.h"

namespace host {

enum class origin : std::uint8_t { system, program, windows };

enum class error : std::uint32_t {};

inline constexpr error ok{};

// A system's code: errno values and DOS's codes fit in 16 bits.
constexpr error from_system(int code) {
    return static_cast<error>(static_cast<std::uint32_t>(code) & 0xffffU);
}

// A code of Windows, from GetLastError: every one of them is below 16,000
// (winerror.h), so they fit in 16 bits too.
constexpr error from_windows(unsigned long code) {
    return static_cast<error>((static_cast<std::uint32_t>(origin::windows) << 16U) |
                              (static_cast<std::uint32_t>(code) & 0xffffU));
}

constexpr origin origin_of(error e) {
    return static_cast<origin>(static_cast<std::uint32_t>(e) >> 16U);
}

constexpr int code_of(error e) {
    return static_cast<int>(static_cast<std::uint32_t>(e) & 0xffffU);
}

namespace detail {
constexpr error own(unsigned code) {
    return static_cast<error>((static_cast<std::uint32_t>(origin::program) << 16U) | code);
}
}  // namespace detail

// The program's own codes. Given by the host layer:
//
// The name exists but is not a regular file, so reading it could block or
// have side effects, and it is refused before any read: a FIFO, device or
// socket; on MS-DOS a directory too, as DOS has no code of its own for it
// (POSIX and Windows give theirs, EISDIR).
inline constexpr error not_regular = detail::own(1);
// MS-DOS: a position outside what int 21h AH=42h can reach (0 to 4 GiB - 1).
inline constexpr error past_4_gib = detail::own(2);
// MS-DOS: a write to standard output or to a file stored fewer bytes than
// asked, which on DOS means the disk is full.
inline constexpr error disk_full = detail::own(3);
//
// Given by the scanner:
//
// A write call reported success but stored no byte; retrying could loop
// forever.
inline constexpr error no_progress = detail::own(4);
// The ten bytes at a patch's position, read again through the patch's own
// handle, are no longer the ones the scan found, or not all inside the file:
// someone changed or cut the file meanwhile.
inline constexpr error changed = detail::own(5);
// The memory for reading a file could not be had.
inline constexpr error no_memory = detail::own(6);
// A file of that name is there already: a new file is never made over it
// (host::create_new, host::publish), and a dry run's backup would be
// refused.
inline constexpr error already_exists = detail::own(7);
// A name too long for the room the program gives it.
inline constexpr error name_too_long = detail::own(8);
// Another program holds the file for now: a lease on it (POSIX), or another
// run's lock (host::lock). The caller waits, saying so, and tries again.
inline constexpr error busy = detail::own(9);
// The system has no such call for these files; the caller does it another
// way (host::copy_fast).
inline constexpr error unsupported = detail::own(10);

// The words for one of the program's own codes, or null for any other
// error, a system's among them. Only describe() needs them.
inline const char* own_words(error e) {
    switch (e) {
    case not_regular:
        return "Not a regular file";
    case past_4_gib:
        return "Position past 4 GiB";
    case disk_full:
        return "Disk full";
    case no_progress:
        return "Write stored no bytes";
    case changed:
        return "the file changed while it was read";
    case no_memory:
        return "Not enough memory";
    case already_exists:
        return "File exists";
    case name_too_long:
        return "File name too long";
    case busy:
        return "held by another program";
    case unsupported:
        return "Not supported";
    default:
        return nullptr;
    }
}

// The words for an error, for messages. A value rather than a pointer, so
// that words made at run time (MS-DOS's "DOS error N", Windows' messages)
// need no buffer kept between calls. Its room is a build setting
// (config::reason_bytes): Windows' messages run to hundreds of characters,
// two or three bytes each in many languages, and are never cut, while the
// MS-DOS program, whose own short texts are all it gives, must stay small.
struct words {
    std::array<char, config::reason_bytes> text{};  // NOLINT(misc-non-private-member-variables-in-classes)
    [[nodiscard]] const char* c_str() const {
        return text.data();
    }
};

// `from`, cut to fit.
inline words words_of(std::string_view from) {
    words w;
    for (std::size_t i = 0; i < from.size() && i + 1 < w.text.size(); ++i) {
        w.text[i] = from[i];
    }
    return w;
}

// The words for `e`, of either origin; defined once for each platform, by
// its own layer.
words describe(error e);

inline line& operator<<(line& to, const words& w) {
    return to << std::string_view(w.c_str());
}

}  // namespace host
