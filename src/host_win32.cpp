// The host file layer on Windows, through the C runtime's low-level I/O in
// binary mode, so no line end or end-of-file byte is translated.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "host.h"

namespace host {

namespace {

int fd_of(file f) {
    return static_cast<int>(f.id);
}

// With a standard stream missing, the lowest free descriptor is 0, 1 or 2,
// and a message printed later would land in the file. Moves `fd` above the
// standard three; returns -1 with errno set when it cannot.
int above_standard_streams(int fd) {
    std::array<bool, 3> low{};
    while (fd >= 0 && fd <= 2) {
        low.at(static_cast<std::size_t>(fd)) = true;
        fd = ::_dup(fd);
    }
    const int saved = errno;
    for (int i = 0; i < 3; ++i) {
        if (low.at(static_cast<std::size_t>(i))) {
            ::_close(i);
        }
    }
    errno = saved;
    return fd;
}

// Opens `name`, accepting only a regular file.
error open_regular(const char* name, int flags, file& f) {
    struct _stat64 st {};
    // _open refuses a directory with EACCES; say what it is instead.
    if (::_stat64(name, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR) {
        return EISDIR;
    }
    int fd = ::_open(name, flags | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        return errno;
    }
    error e = ok;
    if (::_fstat64(fd, &st) != 0) {
        e = errno;
    } else if ((st.st_mode & _S_IFMT) != _S_IFREG) {
        e = not_regular;
    } else if (fd <= 2) {
        fd = above_standard_streams(fd);
        if (fd < 0) {
            return errno;
        }
    }
    if (e != ok) {
        ::_close(fd);
        return e;
    }
    f.id = fd;
    return ok;
}

}  // namespace

bool exists(const char* name) {
    return ::_access(name, 0) == 0;
}

// Fails when the read-only attribute is set: the Windows meaning of "may not
// be written".
bool writable(const char* name) {
    return ::_access(name, 2) == 0;
}

error open_read(const char* name, file& f) {
    return open_regular(name, _O_RDONLY, f);
}

error open_write(const char* name, file& f) {
    return open_regular(name, _O_RDWR, f);
}

error read(file f, char* to, std::size_t want, std::size_t& got) {
    got = 0;
    const auto ask = static_cast<unsigned int>(want < INT_MAX ? want : INT_MAX);
    const int n = ::_read(fd_of(f), to, ask);
    if (n < 0) {
        return errno;
    }
    got = static_cast<std::size_t>(n);
    return ok;
}

error size(file f, std::int64_t& bytes) {
    const std::int64_t n = ::_filelengthi64(fd_of(f));
    if (n < 0) {
        return errno;
    }
    bytes = n;
    return ok;
}

error seek(file f, std::int64_t position) {
    if (::_lseeki64(fd_of(f), position, SEEK_SET) < 0) {
        return errno;
    }
    return ok;
}

error write(file f, const char* from, std::size_t count, std::size_t& put) {
    put = 0;
    const auto ask = static_cast<unsigned int>(count < INT_MAX ? count : INT_MAX);
    const int n = ::_write(fd_of(f), from, ask);
    if (n < 0) {
        return errno;
    }
    put = static_cast<std::size_t>(n);
    return ok;
}

void keep_window_open() {}

error close(file f) {
    if (::_close(fd_of(f)) != 0) {
        return errno;
    }
    return ok;
}

}  // namespace host
