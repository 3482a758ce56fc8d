// The host file layer on POSIX systems.

#include <dirent.h>
#include <fcntl.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "host/crt_error.h"
#include "host/host.h"
#include "host/posix.h"
#include "host/stdio_console.h"

namespace host {

namespace {

int fd_of(file f) {
    return static_cast<int>(f.id);
}

// Calls `call`, and again for as long as a signal interrupts it (EINTR);
// gives its last result, a negative one a failure with errno set.
template <class Call>
auto retry_eintr(Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) {
            return result;
        }
    }
}

// With standard output or input closed, the lowest free descriptor is 0 or
// 1, and a message printed later would land in the file: keeps files on
// descriptors above the standard three. Gives the descriptor the file is on,
// `fd` or a copy of it above stderr, `fd` then closed; or -1 with errno set,
// `fd` closed all the same.
int above_stderr(int fd) {
    if (fd > STDERR_FILENO) {
        return fd;
    }
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int why = errno;
    ::close(fd);
    errno = why;
    return high;
}

// What a name that cannot be opened is, where that says more than the
// open's own error: a directory, or a socket, which no open reaches (ENXIO).
error why_not_opened(const char* name, int failed) {
    struct stat st {};
    if (::stat(name, &st) != 0 || S_ISREG(st.st_mode)) {
        return from_system(failed);
    }
    return S_ISDIR(st.st_mode) ? from_system(EISDIR) : not_regular;
}

// Opens `name`, accepting only a regular file, with `flags` and those every
// open here needs.
error open_regular(const char* name, int flags, file& f) {
    int fd = retry_eintr([name, flags] { return ::open(name, flags | O_NOCTTY | O_CLOEXEC); });
    struct stat st {};
    if (fd < 0) {
        return why_not_opened(name, errno);
    }
    error e = ok;
    if (::fstat(fd, &st) != 0) {
        e = from_system(errno);
    } else if (S_ISDIR(st.st_mode)) {
        e = from_system(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        e = not_regular;
    }
    if (e == ok) {
        fd = above_stderr(fd);
        if (fd < 0) {
            e = from_system(errno);
        }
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

// A file with the append-only attribute (chattr +a) passes the permission
// test, but no open for writing anywhere but at its end is let through: it
// may not be written either. statx tells the attribute without an open.
bool writable(const char* name) {
    if (::access(name, W_OK) != 0) {
        return false;
    }
#ifdef __linux__
    struct statx st {};
    const bool append_only = ::statx(AT_FDCWD, name, 0, STATX_BASIC_STATS, &st) == 0 &&
                             (st.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
                             (st.stx_attributes & STATX_ATTR_APPEND) != 0;
    return !append_only;
#else
    return true;
#endif
}

bool not_a_regular_file(const char* name) {
    struct stat st {};
    if (::lstat(name, &st) != 0) {
        return false;
    }
    return ::stat(name, &st) != 0 || !S_ISREG(st.st_mode);
}

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the file is
// then refused before any read. It also makes the open of a file on which
// another program holds a lease (a file server's) fail at once with EAGAIN,
// where a plain open would wait in the kernel, deaf to Ctrl-C, for the lease
// to be given up or broken (45 s): that is busy, and the caller waits,
// saying so, and stops when asked. The kernel has told the holder to let go
// by then. O_NONBLOCK changes nothing else for a regular file.
namespace {

error open_nonblocking(const char* name, int flags, file& f) {
    const error e = open_regular(name, flags | O_NONBLOCK, f);
    struct stat st {};
    if ((e == from_system(EAGAIN) || e == from_system(EWOULDBLOCK)) && ::stat(name, &st) == 0 &&
        S_ISREG(st.st_mode)) {
        return busy;
    }
    return e;
}

}  // namespace

error open_read(const char* name, file& f) {
    return open_nonblocking(name, O_RDONLY, f);
}

error open_write(const char* name, file& f) {
    return open_nonblocking(name, O_RDWR, f);
}

moved read_at(file f, std::int64_t position, char* into, std::size_t want) {
    static_assert(sizeof(off_t) >= sizeof(std::int64_t), "file positions past 2 GiB need a 64-bit off_t");
    const std::size_t ask = want < SSIZE_MAX ? want : SSIZE_MAX;
    // Written out, not through retry_eintr: inside its lambda, the hardened
    // build's _FORTIFY_SOURCE lost sight of the buffers this pread fills,
    // and the program was left with no checked call at all (lintian's
    // hardening-no-fortify-functions).
    ssize_t n = 0;
    do {
        n = ::pread(fd_of(f), into, ask, static_cast<off_t>(position));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return {0, from_system(errno)};
    }
    return {static_cast<std::size_t>(n), ok};
}

error open_same(file f, file& same) {
    same = f;
    return ok;
}

void close_same(file /*f*/, file /*same*/) {}

error size(file f, std::int64_t& bytes) {
    struct stat st {};
    if (::fstat(fd_of(f), &st) != 0) {
        return from_system(errno);
    }
    bytes = static_cast<std::int64_t>(st.st_size);
    return ok;
}

error truncate(file f, std::int64_t bytes) {
    const int done = retry_eintr([f, bytes] { return ::ftruncate(fd_of(f), static_cast<off_t>(bytes)); });
    return done == 0 ? ok : from_system(errno);
}

bool held_in_memory(file f, std::int64_t size) {
    // The file mapped, not read: mincore tells which of its pages the page
    // cache holds, and starts no read from the disk (a read that is told not
    // to wait still starts one). The middle first, then the quarters, the
    // eighths and the last page: the first bytes were read already.
    if (size <= 0 || static_cast<std::uint64_t>(size) > SIZE_MAX) {
        return true;
    }
    const auto length = static_cast<std::size_t>(size);
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_of(f), 0);
    if (map == MAP_FAILED) {
        return true;
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto start = std::bit_cast<std::uintptr_t>(map);
    bool held = true;
    for (const std::size_t eighth : {4U, 2U, 6U, 1U, 3U, 5U, 7U, 8U}) {
        const std::size_t offset = std::min(length / 8 * eighth, length - 1) / page * page;
        unsigned char resident = 0;
        if (::mincore(std::bit_cast<void*>(start + offset), 1, &resident) != 0) {
            break;  // the system cannot tell
        }
        if ((resident & 1U) == 0) {
            held = false;
            break;
        }
    }
    ::munmap(map, length);
    return held;
}

error flush(file f) {
    const int done = retry_eintr([f] { return ::fdatasync(fd_of(f)); });
    return done == 0 ? ok : from_system(errno);
}

namespace {

file_id id_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

error identify(file f, file_id& id) {
    struct stat st {};
    if (::fstat(fd_of(f), &st) != 0) {
        return from_system(errno);
    }
    id = id_of(st);
    return ok;
}

error identify(const char* name, file_id& id) {
    struct stat st {};
    if (::stat(name, &st) != 0) {
        return from_system(errno);
    }
    id = id_of(st);
    return ok;
}

moved write_at(file f, std::int64_t position, const char* from, std::size_t count) {
    const std::size_t ask = count < SSIZE_MAX ? count : SSIZE_MAX;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<std::uint64_t>(position) + ask > static_cast<std::uint64_t>(limit.rlim_cur)) {
        return {0, from_system(EFBIG)};
    }
    const ssize_t n = retry_eintr(
        [f, from, ask, position] { return ::pwrite(fd_of(f), from, ask, static_cast<off_t>(position)); });
    if (n < 0) {
        return {0, from_system(errno)};
    }
    return {static_cast<std::size_t>(n), ok};
}

bool is_this_program(const char* name) {
    file_id self;
    file_id named;
    return identify("/proc/self/exe", self) == ok && identify(name, named) == ok && self == named;
}

bool slash_options() {
    return false;
}

bool is_directory(const char* name) {
    struct stat st {};
    return ::stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

char separator() {
    return '/';
}

int expand(const char* /*pattern*/, void (* /*each*/)(const char*, void*), void* /*context*/) {
    return -1;
}

// Mode 0600 until keep_attributes gives it the original's: no one else may
// read the copy while it is written.
error create_new(const char* name, file& f) {
    int fd = retry_eintr([name] {
        return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR);
    });
    if (fd < 0) {
        return errno == EEXIST ? already_exists : from_system(errno);
    }
    fd = above_stderr(fd);
    if (fd < 0) {
        const error e = from_system(errno);
        static_cast<void>(::unlink(name));
        return e;
    }
    f.id = fd;
    return ok;
}

// The owner and group first, as a change of owner clears the set-ID bits,
// which the mode then gives back only where the owner, or the group, is the
// original's. Root may give any; another user may give a group of its own.
error keep_attributes(file from, file to) {
    struct stat st {};
    if (::fstat(fd_of(from), &st) != 0) {
        return from_system(errno);
    }
    static_cast<void>(::fchown(fd_of(to), st.st_uid, st.st_gid));
    static_cast<void>(::fchown(fd_of(to), static_cast<uid_t>(-1), st.st_gid));
    struct stat made {};
    if (::fstat(fd_of(to), &made) != 0) {
        return from_system(errno);
    }
    mode_t mode = st.st_mode & 07777;
    if (made.st_uid != st.st_uid) {
        mode &= ~static_cast<mode_t>(S_ISUID);
    }
    if (made.st_gid != st.st_gid) {
        mode &= ~static_cast<mode_t>(S_ISGID);
    }
    if (::fchmod(fd_of(to), mode) != 0) {
        return from_system(errno);
    }
    const std::array<struct timespec, 2> times = {st.st_atim, st.st_mtim};
    return ::futimens(fd_of(to), times.data()) == 0 ? ok : from_system(errno);
}

error remove(const char* name) {
    return ::unlink(name) == 0 ? ok : from_system(errno);
}

namespace {

// Has the entries of the folder that holds `name` reach the disk.
error flush_folder_of(const char* name) {
    const std::string_view whole(name);
    const std::size_t slash = whole.rfind('/');
    const std::string folder = slash == std::string_view::npos ? std::string(".")
                               : slash == 0                    ? std::string("/")
                                                               : std::string(whole.substr(0, slash));
    const int fd =
        retry_eintr([&folder] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return from_system(errno);
    }
    // Some file systems cannot flush a folder, and say so: nothing more can
    // be done there.
    const bool flushed = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    const error e = flushed ? ok : from_system(errno);
    ::close(fd);
    return e;
}

}  // namespace

// link() never replaces a file: the backup's name is taken only where it is
// free, even against another program that takes it meanwhile. Where the file
// system has no links, a rename that refuses to replace does the same.
error publish(const char* draft, const char* name) {
    if (::link(draft, name) != 0) {
        if (errno == EEXIST) {
            return already_exists;
        }
        if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
            return from_system(errno);
        }
        if (::renameat2(AT_FDCWD, draft, AT_FDCWD, name, RENAME_NOREPLACE) != 0) {
            return errno == EEXIST ? already_exists : from_system(errno);
        }
    } else if (::unlink(draft) != 0) {
        return from_system(errno);
    }
    return flush_folder_of(name);
}

// A reflink (FICLONE) shares the original's blocks, on Btrfs and XFS, and
// costs no room; copy_file_range copies in the kernel, with no trip through
// the program's memory, or on a network file system on the server.
error copy_fast(file from, file to) {
#ifdef __linux__
    if (::ioctl(fd_of(to), FICLONE, fd_of(from)) == 0) {
        return ok;
    }
    bool begun = false;
    for (;;) {
        const ssize_t n = retry_eintr([from, to] {
            return ::copy_file_range(fd_of(from), nullptr, fd_of(to), nullptr, std::size_t{1} << 30, 0);
        });
        if (n == 0) {
            return ok;
        }
        if (n < 0) {
            const bool none = errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
            return !begun && none ? unsupported : from_system(errno);
        }
        begun = true;
    }
#else
    static_cast<void>(from);
    static_cast<void>(to);
    return unsupported;
#endif
}

// flock() locks the open file itself, whatever handles the file has, and
// takes an exclusive lock through a handle open only for reading. Other
// programs need not respect it; every nulpatch run does.
error lock(file f) {
    const int done = retry_eintr([f] { return ::flock(fd_of(f), LOCK_EX | LOCK_NB); });
    return done != 0 && errno == EWOULDBLOCK ? busy : ok;
}

void pause() {
    const struct timespec twentieth { 0, 50'000'000 };
    static_cast<void>(::nanosleep(&twentieth, nullptr));
}

arguments::arguments(int argc, char** argv)
    : list_(argc > 1 ? argv + 1 : nullptr), count_(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0) {}

namespace {

// The processors this process may run on: its affinity where the system
// tells it, else all that are online.
unsigned usable_processors() {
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

}  // namespace

unsigned processors() {
    const unsigned usable = usable_processors();
    const unsigned quota = posix::quota_processors("/sys/fs/cgroup", "/proc/self/cgroup");
    return quota > 0 ? std::min(usable, quota) : usable;
}

namespace posix {

namespace {

// The text of a small file of the system's, such as /proc/self/cgroup, or
// empty where it cannot be read. Read through the descriptor: the C++
// streams would bring their locales into the program, four times its size.
std::string small_file(const std::string& path) {
    constexpr std::size_t most = 65536;
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    std::array<char, 512> chunk{};
    for (;;) {
        const ssize_t n = retry_eintr([fd, &chunk] { return ::read(fd, chunk.data(), chunk.size()); });
        if (n <= 0 || text.size() >= most) {
            break;
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The whole of `digits` as a positive number, or 0.
std::int64_t positive(std::string_view digits) {
    std::int64_t value = 0;
    const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return failed == std::errc{} && end == digits.data() + digits.size() && value > 0 ? value : 0;
}

// The processors the cpu.max file in `dir` allows ("QUOTA PERIOD", in
// microseconds of each period), rounded up; 0 where it sets no quota ("max"),
// or cannot be read.
unsigned quota_in(const std::string& dir) {
    const std::string text = small_file(dir + "/cpu.max");
    const std::size_t gap = text.find(' ');
    if (gap == std::string::npos) {
        return 0;
    }
    const std::string_view line(text);
    const std::int64_t quota = positive(line.substr(0, gap));
    const std::int64_t period = positive(line.substr(gap + 1, line.find_first_of(" \n", gap + 1) - gap - 1));
    if (quota == 0 || period == 0) {
        return 0;
    }
    return static_cast<unsigned>(std::min<std::int64_t>((quota + period - 1) / period, UINT_MAX));
}

}  // namespace

unsigned quota_processors(const char* cgroup_root, const char* self_cgroup) {
    // The cgroup v2 line is "0::PATH"; v1 lines name their controllers.
    const std::string listing = small_file(self_cgroup);
    std::string path;
    for (std::size_t at = 0; at < listing.size();) {
        const std::size_t end = std::min(listing.find('\n', at), listing.size());
        if (listing.compare(at, 3, "0::") == 0) {
            path = listing.substr(at + 3, end - at - 3);
            break;
        }
        at = end + 1;
    }
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) {
        return 0;
    }
    // A quota on any cgroup above binds those below it: the tightest counts.
    unsigned tightest = 0;
    for (;;) {
        const unsigned here = quota_in(cgroup_root + (path == "/" ? std::string() : path));
        if (here > 0 && (tightest == 0 || here < tightest)) {
            tightest = here;
        }
        if (path == "/") {
            return tightest;
        }
        const std::size_t cut = path.find_last_of('/');
        path = cut == 0 ? "/" : path.substr(0, cut);
    }
}

}  // namespace posix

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
        return from_system(errno);
    }
    return ok;
}

namespace {

// The signal that asked the run to stop, or 0: written by the handler, which
// may run on any thread, and read by the scanner between steps.
std::atomic<int> stop_signal{0};  // NOLINT(*-avoid-non-const-global-variables): a handler's only channel
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch a lock-free atomic");

extern "C" void note_stop(int signal) {
    stop_signal.store(signal);
}

// Catches `signal` unless the program was started with it ignored (nohup,
// a background job of a shell without job control). SA_RESTART: a read or
// write under way goes on, rather than failing with EINTR.
void catch_stop(int signal) {
    struct sigaction was {};
    if (::sigaction(signal, nullptr, &was) != 0 || was.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction now {};
    now.sa_handler = note_stop;
    now.sa_flags = SA_RESTART;
    sigemptyset(&now.sa_mask);
    static_cast<void>(::sigaction(signal, &now, nullptr));
}

}  // namespace

int interrupted() {
    return stop_signal.load();
}

namespace stdio_console {

// Two signals would end the program before it could say why or go on to the
// other file: SIGPIPE when the reader of standard output has gone, SIGXFSZ
// when a write crosses the file size limit (ulimit -f: a patch is held back
// before it would, but the report written to a file is not). Ignored, the
// write fails with EPIPE or EFBIG, reported like any other failure.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT would end it anywhere, between a
// patch's write and its check, or with report lines still in stdio's buffer:
// caught, they let the patch in hand finish and the report be written out.
//
// The reading buffers (128 KiB and a little each) are above glibc's
// threshold for a mapping of their own, and unmapping one as a scan ends
// took 3 to 8 ms on the virtual machine measured, more than reading a
// compiler from the page cache: they come from the heap instead, which is
// not given back before the program ends.
void prepare() {
#ifdef __GLIBC__
    // NOLINTBEGIN(concurrency-mt-unsafe): before any thread is started
    static_cast<void>(::mallopt(M_MMAP_THRESHOLD, 4 << 20));
    static_cast<void>(::mallopt(M_TRIM_THRESHOLD, 16 << 20));
    // NOLINTEND(concurrency-mt-unsafe)
#endif
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        catch_stop(signal);
    }
}

}  // namespace stdio_console

namespace crt_error {

void clear() {
    errno = 0;
}

error failure() {
    return from_system(errno != 0 ? errno : EIO);
}

}  // namespace crt_error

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

bool name_in_other_case(const char* dir, const char* name, char* found, std::size_t room) {
    DIR* const listing = ::opendir(dir);
    if (listing == nullptr) {
        return false;
    }
    const std::string_view wanted(name);
    std::string_view best;
    // readdir's order is the file system's own; the first in byte order is
    // the same on every run.
    // NOLINTNEXTLINE(concurrency-mt-unsafe): only the driver's thread lists a directory
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view seen(&entry->d_name[0]);
        if (seen != wanted && seen.size() < room && same_but_case(seen, wanted) &&
            (best.empty() || seen < best)) {
            found[seen.copy(found, seen.size())] = '\0';
            best = std::string_view(found, seen.size());
        }
    }
    ::closedir(listing);
    return !best.empty();
}

namespace {

// What an entry is, from its type in the folder, or where the file system
// does not keep that there (DT_UNKNOWN), from the entry itself, never what a
// link leads to. False with errno set where it cannot be asked.
bool kind_of(DIR* folder, const dirent& entry, entry_kind& kind) {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(folder), &entry.d_name[0], &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    kind = type == DT_REG ? entry_kind::file : type == DT_DIR ? entry_kind::folder : entry_kind::other;
    return true;
}

}  // namespace

// A failure of readdir, or of the question what an entry is, cuts the
// listing short: the entries read before it are given, then failure() tells
// it. An entry gone before it was asked about is left out.
error listing::open(const char* dir) {
    start_empty();
    const int fd = retry_eintr([dir] { return ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        return from_system(errno);
    }
    DIR* const folder = ::fdopendir(fd);
    if (folder == nullptr) {
        const int why = errno;
        ::close(fd);
        return from_system(why);
    }
    bool fits = true;
    for (;;) {
        errno = 0;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): each folder is read by one thread
        const dirent* const entry = ::readdir(folder);
        const std::string_view name(entry != nullptr ? &entry->d_name[0] : "");
        entry_kind kind = entry_kind::other;
        if (entry == nullptr || !kind_of(folder, *entry, kind)) {
            if (entry != nullptr && errno == ENOENT) {
                continue;
            }
            failure_ = errno != 0 ? from_system(errno) : ok;
            break;
        }
        if (name == "." || name == "..") {
            continue;
        }
        fits = keep(kind, name);
        if (!fits) {
            break;
        }
    }
    ::closedir(folder);
    return finish_open(fits ? ok : no_memory);
}

}  // namespace host
