// The scanner's own reasons for a failure, beside the host layer's errors,
// and the words for either in a message.
#pragma once

#include "host/host.h"

namespace scan_core {

// Negative, below the host layer's own codes, so that they collide with no
// error of the system or of the host layer.
//
// A write call reported success but stored no byte; retrying could loop
// forever.
inline constexpr host::error no_progress = -2;
// The ten bytes at a patch's position, read again through the patch's own
// handle, are no longer the ones the scan found, or not all inside the file:
// someone changed or cut the file meanwhile.
inline constexpr host::error changed = -3;
// The memory for reading a file could not be had.
inline constexpr host::error no_memory = -4;
// A dry run's backup would be refused, as its name is taken already (a
// real run is told so by the system).
inline constexpr host::error backup_exists = -5;
// A name too long for the room the program gives it.
inline constexpr host::error name_too_long = -6;

// The scanner's own words for `e`, or null.
inline const char* own_words(host::error e) {
    switch (e) {
    case no_progress:
        return "Write stored no bytes";
    case changed:
        return "the file changed while it was read";
    case no_memory:
        return "Not enough memory";
    case backup_exists:
        return "File exists";
    case name_too_long:
        return "File name too long";
    default:
        return nullptr;
    }
}

// The words for `e` in a message: the scanner's own, or the host layer's.
inline host::words describe(host::error e) {
    const char* own = own_words(e);
    return own != nullptr ? host::words_of(own) : host::describe(e);
}

}  // namespace scan_core
