// Why a call of the C runtime failed, from what the runtime recorded, for
// the POSIX and Windows layers: the console over stdio (stdio_console.cpp)
// asks after a call on standard output, and the Windows file layer after a
// write. Each platform's layer, posix.cpp or win32.cpp, defines them.
#pragma once

#include "host/error.h"

namespace host::crt_error {

// Forgets what the C runtime recorded of earlier errors, before the call
// whose failure is to be told.
void clear();

// Why the call that has just failed did so, from what the C runtime recorded
// since clear().
error failure();

}  // namespace host::crt_error
