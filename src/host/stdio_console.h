// What the console over the C library's stdio (stdio_console.cpp) needs from
// the platform's own layer, posix.cpp or win32.cpp.
#pragma once

#include "host/host.h"

namespace host::stdio_console {

// Called once, when the console is made, before anything is written.
void prepare();

// Forgets what the C library recorded of earlier errors, before a call on
// standard output.
void clear_error();

// Why a call on standard output that has just failed did so, from what the C
// library recorded since clear_error.
error failure();

}  // namespace host::stdio_console
