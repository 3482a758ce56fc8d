// What the console over the C library's stdio (stdio_console.cpp) needs from
// the platform's own layer, posix.cpp or win32.cpp.
#pragma once

#include <cstdio>
#include <string_view>

#include "host/host.h"

namespace host::stdio_console {

// Called once, when the console is made, before anything is written.
void prepare();

#ifdef _WIN32
// Where `stream` (stdout or stderr) is a console, writes `line` and its end
// there, as UTF-16, at once, and returns true, with `e` ok or why it failed;
// false, having written nothing, where the stream goes to a file, a pipe or
// a device, which are given the UTF-8 bytes through stdio. Valid once
// prepare() has run.
bool write_console(std::FILE* stream, std::string_view line, error& e);

// What the console control handler that prepare() sets does with `event`:
// Ctrl-C (CTRL_C_EVENT) and Ctrl-Break (CTRL_BREAK_EVENT) are noted for
// interrupted(), as SIGINT and SIGBREAK, and handled (true); any other, such
// as the closing of the window, is left to the system (false).
bool note_console_event(unsigned long event);
#endif

}  // namespace host::stdio_console
