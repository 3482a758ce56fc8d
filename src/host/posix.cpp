// The host file layer on POSIX systems.

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "host/stdio_console.h"

namespace host {

namespace {

int fd_of(file f) {
    return static_cast<int>(f.id);
}

// Opens `name`, accepting only a regular file. O_NONBLOCK keeps the open of
// a FIFO from waiting for a writer; the file is then refused before any read.
error open_regular(const char* name, int flags, file& f) {
    int fd = 0;
    do {
        fd = ::open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    struct stat st {};
    if (fd < 0) {
        // A directory that may not be read is still best told as one.
        const error failed = errno;
        return ::stat(name, &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : failed;
    }
    error e = ok;
    if (::fstat(fd, &st) != 0) {
        e = errno;
    } else if (S_ISDIR(st.st_mode)) {
        e = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        e = not_regular;
    }
    // With standard output or input closed, the lowest free descriptor is 0
    // or 1, and a message printed later would land in the file. Keep files on
    // descriptors above the standard three.
    if (e == ok && fd <= STDERR_FILENO) {
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (high < 0) {
            e = errno;
        }
        ::close(fd);
        fd = high;
    }
    if (e != ok) {
        if (fd >= 0) {
            ::close(fd);
        }
        return e;
    }
    f.id = fd;
    return ok;
}

}  // namespace

bool exists(const char* name) {
    return ::access(name, F_OK) == 0;
}

bool writable(const char* name) {
    return ::access(name, W_OK) == 0;
}

bool not_a_regular_file(const char* name) {
    struct stat st {};
    return ::stat(name, &st) == 0 && !S_ISREG(st.st_mode);
}

error open_read(const char* name, file& f) {
    return open_regular(name, O_RDONLY, f);
}

error open_write(const char* name, file& f) {
    return open_regular(name, O_RDWR, f);
}

error read(file f, char* to, std::size_t want, std::size_t& got) {
    got = 0;
    const std::size_t ask = want < SSIZE_MAX ? want : SSIZE_MAX;
    ssize_t n = 0;
    do {
        n = ::read(fd_of(f), to, ask);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return errno;
    }
    got = static_cast<std::size_t>(n);
    return ok;
}

error size(file f, std::int64_t& bytes) {
    struct stat st {};
    if (::fstat(fd_of(f), &st) != 0) {
        return errno;
    }
    bytes = static_cast<std::int64_t>(st.st_size);
    return ok;
}

error seek(file f, std::int64_t position) {
    static_assert(sizeof(off_t) >= sizeof(std::int64_t), "file positions past 2 GiB need a 64-bit off_t");
    if (::lseek(fd_of(f), static_cast<off_t>(position), SEEK_SET) < 0) {
        return errno;
    }
    return ok;
}

error write(file f, const char* from, std::size_t count, std::size_t& put) {
    put = 0;
    const std::size_t ask = count < SSIZE_MAX ? count : SSIZE_MAX;
    ssize_t n = 0;
    do {
        n = ::write(fd_of(f), from, ask);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return errno;
    }
    put = static_cast<std::size_t>(n);
    return ok;
}

bool slash_options() {
    return false;
}

unsigned processors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    }
#endif
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1U;
}

void prefault(char* at, std::size_t size) {
#ifdef __linux__
    // MADV_POPULATE_WRITE (Linux 5.14), which older C library headers lack;
    // an older kernel refuses it, and the pages then come as they are
    // written. The advice takes whole pages, from the start of the first.
    constexpr int populate_write = 23;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = std::bit_cast<std::uintptr_t>(at);
    const std::uintptr_t first = begin - begin % page;
    static_cast<void>(::madvise(std::bit_cast<void*>(first), begin - first + size, populate_write));
#else
    static_cast<void>(at);
    static_cast<void>(size);
#endif
}

void keep_window_open() {}

error close(file f) {
    // After an interrupted close the descriptor is gone on Linux, so it is
    // not retried: a retry could close a descriptor opened meanwhile.
    if (::close(fd_of(f)) != 0 && errno != EINTR) {
        return errno;
    }
    return ok;
}

namespace stdio_console {

// Two signals would end the program before it could say why or go on to the
// other file: SIGPIPE when the reader of standard output has gone, SIGXFSZ
// when a patch is written past the file size limit (ulimit -f). Ignored,
// the write fails with EPIPE or EFBIG, reported like any other failure.
void prepare() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void clear_error() {
    errno = 0;
}

error failure() {
    return errno != 0 ? errno : EIO;
}

}  // namespace stdio_console

}  // namespace host

// The listing of the current directory, for name_in_other_case.
#include <dirent.h>

namespace host {

namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_but_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

}  // namespace

bool name_in_other_case(const char* name, char* found, std::size_t room) {
    DIR* const dir = ::opendir(".");
    if (dir == nullptr) {
        return false;
    }
    const std::string_view wanted(name);
    std::string_view best;
    // readdir's order is the file system's own; the first in byte order is
    // the same on every run.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): only the driver's thread lists a directory
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view seen(&entry->d_name[0]);
        if (seen != wanted && seen.size() < room && same_but_case(seen, wanted) &&
            (best.empty() || seen < best)) {
            found[seen.copy(found, seen.size())] = '\0';
            best = std::string_view(found, seen.size());
        }
    }
    ::closedir(dir);
    return !best.empty();
}

}  // namespace host
