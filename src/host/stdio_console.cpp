// The console on POSIX systems and Windows, through the C library's stdout
// and stderr.
// Standard output keeps stdio's buffering; on Windows its text mode ends
// each line with CR LF.

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "host/host.h"

namespace host {

namespace {

// Writes `line` and its end to `stream`; returns false when the stream has
// failed, now or before.
bool put_line(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    return std::ferror(stream) == 0;
}

}  // namespace

void console::flush_output() {
    errno = 0;
    if (std::fflush(stdout) != 0 && out_error_ == ok) {
        out_error_ = errno != 0 ? errno : EIO;
    }
}

void console::progress(std::string_view line) {
    if (out_closed_) {
        return;
    }
    errno = 0;
    // A write that fails inside stdio's own flush is only seen here: the
    // stream may work again later (a full non-blocking pipe that drains), and
    // what was lost must still be told at the end.
    if (!put_line(stdout, line) && out_error_ == ok) {
        out_error_ = errno != 0 ? errno : EIO;
    }
}

void console::problem(std::string_view line) {
    if (!out_closed_) {
        flush_output();
    }
    put_line(stderr, line);
    std::fflush(stderr);
}

error console::close_output() {
    flush_output();
    const bool lost = out_error_ != ok || std::ferror(stdout) != 0;
    errno = 0;
    const bool closed = std::fclose(stdout) == 0;
    out_closed_ = true;
    if (!lost && closed) {
        return ok;
    }
    if (out_error_ != ok) {
        return out_error_;
    }
    return errno != 0 ? errno : EIO;
}

}  // namespace host
