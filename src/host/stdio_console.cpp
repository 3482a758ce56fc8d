// The console on POSIX systems and Windows, through the C library's stdout
// and stderr.
// Standard output keeps stdio's buffering; on Windows its text mode ends
// each line with CR LF, and a console is written as UTF-16 (win32.cpp).

#include "host/stdio_console.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "host/crt_error.h"
#include "host/host.h"

namespace host {

namespace {

// Writes `line` and its end to `stream`; returns false when the stream has
// failed, now or before. On Windows a console is given the line as UTF-16,
// at once, so that the names in it show as they were typed; nothing is left
// in stdio's buffer for it, so the order of the lines holds.
bool put_line(std::FILE* stream, std::string_view line) {
#ifdef _WIN32
    if (error e = ok; stdio_console::write_console(stream, line, e)) {
        if (e != ok) {
            errno = code_of(e);
        }
        return e == ok;
    }
#endif
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    return std::ferror(stream) == 0;
}

}  // namespace

console::console() {
    stdio_console::prepare();
}

void console::flush_output() {
    crt_error::clear();
    if (std::fflush(stdout) != 0 && out_error_ == ok) {
        out_error_ = crt_error::failure();
    }
}

void console::put_progress(std::string_view line) {
    if (out_closed_) {
        return;
    }
    crt_error::clear();
    // A write that fails inside stdio's own flush is only seen here: the
    // stream may work again later (a full non-blocking pipe that drains), and
    // what was lost must still be told at the end.
    if (!put_line(stdout, line) && out_error_ == ok) {
        out_error_ = crt_error::failure();
    }
}

void console::put_problem(std::string_view line) {
    if (!out_closed_) {
        flush_output();
    }
    put_line(stderr, line);
    std::fflush(stderr);
}

error console::close_output() {
    flush_output();
    // A failure that stdio recorded but no call told (its error flag).
    const bool untold = std::ferror(stdout) != 0;
    crt_error::clear();
    const bool closed = std::fclose(stdout) == 0;
    out_closed_ = true;
    // The first error wins: one an earlier write or the last flush told;
    // else the close's, or the recorded one, as the system tells it now.
    if (out_error_ == ok && (untold || !closed)) {
        out_error_ = crt_error::failure();
    }
    return out_error_;
}

}  // namespace host
