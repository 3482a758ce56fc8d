// End to end on POSIX systems: files the tool must refuse or cannot fully
// patch, and standard output on a full device.

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e.h"

namespace {

using namespace e2e;

using e2e_posix = e2e::test;

// Binds a Unix domain socket at `p`, which stays there once closed.
bool make_socket(const std::filesystem::path& p) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = p.string();
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::copy(path.begin(), path.end(), std::begin(address.sun_path));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own cast
    const bool bound =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return bound;
}

// Reading a FIFO would wait for a writer, and reading a device may never end
// or have effects of its own: both are refused before any read.
TEST_F(e2e_posix, fifo_or_device_named_like_a_candidate_is_refused_without_hanging) {
    struct special_case {
        const char* why;
        bool (*make)(const std::filesystem::path&);
    };
    const special_case cases[] = {
        {"a FIFO", [](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
        // No one may write it, yet it is refused as what it is, not called
        // read-only.
        {"a FIFO no one may write",
         [](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0444) == 0; }},
        {"a link to a character device",
         [](const std::filesystem::path& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
        // No open reaches a socket (ENXIO): the name still says what it is.
        {"a socket", [](const std::filesystem::path& p) { return make_socket(p); }},
    };
    for (const special_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        ASSERT_TRUE(c.make(fresh.path() / "cc1plus"));
        fresh.put("cc1plus.exe", unpatched);
        const auto before = workdir::snapshot(fresh.path());

        // A hang would last for ever: the limit is generous, so that a slow
        // start on a busy machine is not taken for one.
        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path());

        ASSERT_FALSE(r.timed_out) << "the tool waited on " << c.why;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner + scanned("cc1plus.exe") + "Scanning cc1plus . . .\n");
        EXPECT_EQ(r.err, "Can't open cc1plus for reading - Not a regular file\n");
        expect_files(before, fresh, {{"cc1plus.exe", patched}});
    }
}

// A symbolic link named like a candidate that leads to no file, dangling or
// in a loop, is a name that exists: it cannot be read, which is said with
// the system's reason, and the other candidate is patched all the same.
TEST_F(e2e_posix, links_that_lead_to_no_file) {
    struct link_case {
        const char* why;
        std::vector<std::pair<const char*, const char*>> links;  // name, target
        int reason;
    };
    const link_case cases[] = {
        {"dangling", {{"cc1plus.exe", "gone"}}, ENOENT},
        {"two links leading to each other", {{"cc1plus.exe", "other"}, {"other", "cc1plus.exe"}}, ELOOP},
        {"a link to itself", {{"cc1plus.exe", "cc1plus.exe"}}, ELOOP},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        for (const auto& [name, target] : c.links) {
            ASSERT_EQ(::symlink(target, (fresh.path() / name).c_str()), 0);
        }
        fresh.put("cc1plus", unpatched);

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path());

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner + "Scanning cc1plus.exe . . .\n" + scanned("cc1plus"));
        EXPECT_EQ(r.err,
                  std::string("Can't open cc1plus.exe for reading - ") + std::strerror(c.reason) + "\n");
        EXPECT_EQ(workdir::read_file(fresh.path() / "cc1plus"), patched);
    }
}

// Reads `file` through, so that the page cache holds it: the tool splits
// only a file held in memory.
void warm(const std::filesystem::path& file) {
    std::ifstream f(file, std::ios::binary);
    std::vector<char> block(std::size_t{1} << 20);
    while (f.read(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
}

// A file large enough to be split among threads (300 MiB, sparse), with
// occurrences at 10, 100 and 200 MiB.
struct large_file {
    std::vector<std::size_t> at = {0xa00000, 0x6400000, 0xc800000};
    std::filesystem::path path;
    std::string why_not;  // why the file could not be made, or empty

    explicit large_file(std::filesystem::path file) : path(std::move(file)) {
        std::ofstream(path, std::ios::binary).put('M');
        std::error_code error;
        std::filesystem::resize_file(path, std::uintmax_t{300} << 20, error);
        if (error) {
            why_not = error.message();
            return;
        }
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        for (const std::size_t p : at) {
            f.seekp(static_cast<std::streamoff>(p));
            f.write(pattern.data(), static_cast<std::streamsize>(pattern.size()));
        }
        if (!f.good()) {
            why_not = "the occurrences could not be written";
        }
        warm(path);
    }

    // The ten bytes at each occurrence are `bytes`, and the length is kept.
    void expect_all(const std::string& bytes) const {
        EXPECT_EQ(std::filesystem::file_size(path), std::uintmax_t{300} << 20);
        std::ifstream f(path, std::ios::binary);
        for (const std::size_t p : at) {
            std::string now(pattern.size(), '?');
            f.seekg(static_cast<std::streamoff>(p));
            f.read(now.data(), static_cast<std::streamsize>(now.size()));
            EXPECT_EQ(now, bytes) << "at " << p;
        }
    }
};

// The limits a shell or a parent process sets: few descriptors (a split
// reads through the one descriptor the scan opened, so it needs no more
// than one thread), or most of them taken by the parent, and a small stack
// (the read buffers are not on it). Every patch lands, on a small file as on
// one that is split among threads.
TEST_F(e2e_posix, small_limits_of_the_shell) {
    struct limits_case {
        const char* why;
        tool::options opts;
    };
    const limits_case cases[] = {
        {"ulimit -n 12", {.max_open_files = 12}},
        {"1012 descriptors inherited, ulimit -n 1024",
         {.max_open_files = 1024, .inherited_descriptors = 1012}},
        {"ulimit -s 100", {.max_stack = 100 * 1024}},
    };
    for (const limits_case& c : cases) {
        SCOPED_TRACE(c.why);
        dir.put("cc1plus", unpatched);
        const large_file large(dir.path() / "cc1plus.exe");
        if (!large.why_not.empty()) {
            GTEST_SKIP() << "this file system cannot hold a sparse file of 300 MiB: " << large.why_not;
        }

        const tool::result r = tool::run(NULPATCH_BINARY, dir.path(), c.opts);

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, banner + reference::scan_output("cc1plus.exe", large.at) + scanned("cc1plus"));
        EXPECT_EQ(r.err, "");
        large.expect_all(replacement);
        EXPECT_EQ(workdir::read_file(dir.path() / "cc1plus"), patched);
    }
}

// A read or a write cut short by a signal (EINTR) before it moved a byte is
// made again: the run patches all as if nothing had happened, on a small
// file and on one split among threads. Here every other read and write is
// cut short.
TEST_F(e2e_posix, interrupted_reads_and_writes_are_made_again) {
    dir.put("cc1plus", unpatched);
    const large_file large(dir.path() / "cc1plus.exe");
    if (!large.why_not.empty()) {
        GTEST_SKIP() << "this file system cannot hold a sparse file of 300 MiB: " << large.why_not;
    }

    const tool::result r = tool::run(
        NULPATCH_BINARY, dir.path(),
        {.environment = {"LD_PRELOAD=" NULPATCH_INTERRUPTED_IO, "ASAN_OPTIONS=verify_asan_link_order=0"}});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner + reference::scan_output("cc1plus.exe", large.at) + scanned("cc1plus"));
    EXPECT_EQ(r.err, "");
    large.expect_all(replacement);
    EXPECT_EQ(workdir::read_file(dir.path() / "cc1plus"), patched);
}

// Seen by strace, a split scan opens the file for reading once: the helpers
// read through the calling thread's descriptor. The patches share one open
// for writing, as with one thread.
TEST_F(e2e_posix, a_split_opens_the_file_once) {
    const std::filesystem::path strace = "/usr/bin/strace";
    if (!std::filesystem::exists(strace)) {
        GTEST_SKIP() << "strace is not installed";
    }
    const large_file large(dir.path() / "cc1plus.exe");
    if (!large.why_not.empty()) {
        GTEST_SKIP() << "this file system cannot hold a sparse file of 300 MiB: " << large.why_not;
    }
    const std::filesystem::path trace = dir.path() / "trace";

    // LeakSanitizer, in a sanitizer build, fails any run under ptrace.
    const tool::result r =
        tool::run(strace, dir.path(),
                  {.args = {"-f", "-e", "trace=openat,clone,clone3", "-o", trace.string(), NULPATCH_BINARY},
                   .environment = {"ASAN_OPTIONS=detect_leaks=0"}});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + reference::scan_output("cc1plus.exe", large.at));
    large.expect_all(replacement);
    std::ifstream lines(trace);
    int reading = 0;
    int writing = 0;
    int threads = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"cc1plus.exe\"") != std::string::npos) {
            reading += line.find("O_RDONLY") != std::string::npos ? 1 : 0;
            writing += line.find("O_RDWR") != std::string::npos ? 1 : 0;
        }
        threads +=
            line.find("clone") != std::string::npos && line.find("resumed") == std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(reading, 1);
    EXPECT_EQ(writing, 1);
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (static_cast<bool>(NULPATCH_THREADS_BUILT) && ::sched_getaffinity(0, sizeof usable, &usable) == 0 &&
        CPU_COUNT(&usable) > 1) {
        EXPECT_GT(threads, 0) << "the file was not split";
    }
}

// Starts a process that holds a lease of kind `lease` on `file` and writes
// 'l' to the descriptor `told` once it does ('n' where it cannot). Where
// `lets_go`, it gives the lease up once told that someone opens the file,
// writing 'g', and ends; else it keeps it until killed. Only
// async-signal-safe calls in the child: the test may have threads.
pid_t hold_lease(const std::filesystem::path& file, int lease, bool lets_go, int told) {
    const pid_t holder = ::fork();
    if (holder != 0) {
        return holder;
    }
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigprocmask(SIG_BLOCK, &io, nullptr);
    const int fd = ::open(file.c_str(), O_RDONLY);
    char state = fd >= 0 && ::fcntl(fd, F_SETLEASE, lease) == 0 ? 'l' : 'n';
    ::write(told, &state, 1);
    if (state == 'l' && !lets_go) {
        for (;;) {
            ::pause();
        }
    }
    const timespec limit{120, 0};
    if (state == 'l' && sigtimedwait(&io, nullptr, &limit) == SIGIO) {
        state = ::fcntl(fd, F_SETLEASE, F_UNLCK) == 0 ? 'g' : 'n';
        ::write(told, &state, 1);
    }
    ::_exit(0);
}

// Another program holds a lease on the file (as a file server does, to know
// when to tell its clients): the tool's opens wait for it to be given up,
// saying so once, and the patch lands. The lease is held by a
// child process that gives it up once told that someone opens the file. A
// read lease is broken by the open for writing; a write lease by any open,
// the scan's own among them, which must not fail with EAGAIN meanwhile.
TEST_F(e2e_posix, opens_wait_for_a_lease) {
    struct lease_case {
        const char* why;
        int lease;
    };
    const lease_case cases[] = {
        {"a read lease, broken by the open for writing", F_RDLCK},
        {"a write lease, broken by the open for reading", F_WRLCK},
    };
    for (const lease_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        fresh.put("cc1plus.exe", unpatched);
        const std::filesystem::path file = fresh.path() / "cc1plus.exe";
        std::array<int, 2> told{};
        ASSERT_EQ(::pipe(told.data()), 0);
        const pid_t holder = hold_lease(file, c.lease, true, told[1]);
        ASSERT_GT(holder, 0);
        ::close(told[1]);
        char state = 0;
        ASSERT_EQ(::read(told[0], &state, 1), 1);
        if (state != 'l') {
            ::waitpid(holder, nullptr, 0);
            ::close(told[0]);
            GTEST_SKIP() << "this file system gives no leases";
        }

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path());

        const bool given_up = ::read(told[0], &state, 1) == 1 && state == 'g';
        ::close(told[0]);
        ::waitpid(holder, nullptr, 0);
        EXPECT_TRUE(given_up) << "the lease was never broken";
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, banner + scanned("cc1plus.exe"));
        EXPECT_EQ(r.err, "Waiting for another program to release cc1plus.exe\n");
        EXPECT_EQ(workdir::read_file(file), patched);
    }
}

// Permission bits alone decide: a file that may be written but not read
// cannot be scanned, and one that may be neither read nor written exists all
// the same, so it is read-only rather than missing; a Unix program that
// cannot be read cannot be known as one. A dry run decides alike, and its
// exit status says when a file could not be read.
TEST_F(e2e_posix, permissions) {
    struct permission_case {
        const char* why;
        workdir::access how;
        std::string bytes;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string elf =
        "\x7f"
        "ELF" +
        unpatched.substr(4);
    const std::string unreadable =
        std::string("Can't open cc1plus for reading - ") + std::strerror(EACCES) + "\n";
    const permission_case cases[] = {
        {"writable but unreadable",
         workdir::access::write_only,
         unpatched,
         {},
         1,
         banner + "Scanning cc1plus . . .\n",
         unreadable},
        {"writable but unreadable, in a dry run",
         workdir::access::write_only,
         unpatched,
         {"-n"},
         1,
         banner + "Scanning cc1plus . . .\n",
         unreadable},
        {"neither readable nor writable",
         workdir::access::none,
         unpatched,
         {},
         0,
         banner,
         read_only("cc1plus")},
        {"neither readable nor writable, in a dry run",
         workdir::access::none,
         unpatched,
         {"-n"},
         0,
         banner,
         read_only("cc1plus")},
        {"a Unix program, neither readable nor writable",
         workdir::access::none,
         elf,
         {},
         0,
         banner,
         read_only("cc1plus")},
        {"a Unix program, writable but unreadable",
         workdir::access::write_only,
         elf,
         {},
         1,
         banner + "Scanning cc1plus . . .\n",
         unreadable},
    };
    for (const permission_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        fresh.put("cc1plus", c.bytes, c.how);
        const auto before = workdir::snapshot(fresh.path());

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path(), {.args = c.args});

        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        expect_files(before, fresh, {});
    }
}

// Writes refused by the file size limit (ulimit -f), with SIGXFSZ left at
// its default action, which would kill the tool: it must say which patch
// failed, leave the bytes there as they were, and go on to the other file.
// A patch that straddles the limit is not begun: the system would store the
// bytes below the limit and refuse the rest.
TEST_F(e2e_posix, writes_refused_by_the_file_size_limit) {
    constexpr std::size_t limit = 32768;
    struct limit_case {
        const char* why;
        std::size_t at;  // an occurrence at or past the limit, after one at 1000 below it
    };
    const limit_case cases[] = {
        {"the patch lies wholly past the limit", 40000},
        {"the patch straddles the limit", limit - 5},
        {"the patch's last byte is past the limit", limit - 9},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        std::string bytes = with_occurrence_at(1000, 2 * limit);
        bytes.replace(c.at, pattern.size(), pattern);
        fresh.put("cc1plus.exe", bytes);
        fresh.put("cc1plus", unpatched);
        const auto before = workdir::snapshot(fresh.path());

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path(), {.max_file_size = limit});

        const std::string at = reference::patch_line(c.at).substr(std::string("Applying patch at ").size());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  banner + "Scanning cc1plus.exe . . .\nApplying patch at 0x3e8\n" + scanned("cc1plus"));
        EXPECT_EQ(r.err, "Can't write patch at " + at.substr(0, at.size() - 1) + " in cc1plus.exe - " +
                             std::strerror(EFBIG) + "\n");
        std::string expected = bytes;
        expected.replace(1000, replacement.size(), replacement);
        expect_files(before, fresh, {{"cc1plus.exe", expected}, {"cc1plus", patched}});
    }
}

// However standard output fails, the patches land, nothing of the report
// goes into a patched file, and the loss is told once on standard error with
// the first reason, even when the stream works again by the end. A dry run
// that cannot write its report fails alike, and changes nothing.
TEST_F(e2e_posix, standard_output_failures) {
    // Enough occurrences that the report overfills a pipe (64 KiB unless
    // raised): a line each, over 200 KiB.
    constexpr std::size_t count = 8192;
    const std::string bytes = with_occurrences_every(1024, count);
    const reference::result complete = reference::naive(bytes);
    struct output_case {
        const char* why;
        tool::options opts;
        int reason;
    };
    std::filesystem::path file_name;  // the case's cc1plus
    // The pipe is held full until the last occurrence has been patched: by
    // then the report has long outgrown it, so writes were refused.
    const auto last_patched = [&file_name, &complete] {
        std::ifstream file(file_name, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(complete.at.back()));
        std::string last(replacement.size(), 'x');
        file.read(last.data(), static_cast<std::streamsize>(last.size()));
        return last == replacement;
    };
    const output_case cases[] = {
        {"a full device", {.out = tool::output::dev_full}, ENOSPC},
        {"a full device, in a dry run", {.args = {"-n"}, .out = tool::output::dev_full}, ENOSPC},
        // The files are opened on the lowest free descriptors, 0 and 1.
        {"standard input and output closed", {.out = tool::output::closed, .stdin_closed = true}, EBADF},
        {"a non-blocking pipe that fills, then drains",
         {.stdout_nonblocking_held_until = last_patched},
         EAGAIN},
        // Every write went through; only the close tells of a lost write.
        // (An AddressSanitizer build must accept a library loaded before it.)
        {"closing it fails after every write went through",
         {.environment = {"LD_PRELOAD=" NULPATCH_FAILING_CLOSE, "ASAN_OPTIONS=verify_asan_link_order=0"}},
         EIO},
    };
    for (const output_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        file_name = fresh.path() / "cc1plus";
        fresh.put("cc1plus.exe", unpatched);
        fresh.put("cc1plus", bytes);
        const auto before = workdir::snapshot(fresh.path());

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path(), c.opts);

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Can't write to standard output - ") + std::strerror(c.reason) + "\n");
        if (c.opts.stdout_nonblocking_held_until) {
            EXPECT_LT(
                r.out.size(),
                (banner + scanned("cc1plus.exe") + reference::scan_output("cc1plus", complete.at)).size())
                << "no write was refused, so nothing was tested";
        }
        if (c.opts.args.empty()) {
            expect_files(before, fresh, {{"cc1plus.exe", patched}, {"cc1plus", complete.patched}});
        } else {
            expect_files(before, fresh, {});
        }
    }
}

// The bytes process `pid` has read so far (rchar), or -1.
std::int64_t bytes_read(int pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return -1;
}

// How many threads process `pid` has.
int thread_count(int pid) {
    std::error_code gone;
    const std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", gone);
    return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// Whether every thread of process `pid` sleeps (state S), and there are more
// than one: none is running or reading.
bool threads_all_asleep(int pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code gone;
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, gone)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t name_end = line.rfind(')');
        if (name_end == std::string::npos || line.size() < name_end + 3 || line[name_end + 2] != 'S') {
            return false;
        }
        ++count;
    }
    return count > 1;
}

// A file cut short while it is scanned is never grown back by the patches
// meant for where its bytes used to be. The report is held unread until the
// tool blocks on it, patching the early occurrences, and, where the file is
// split among threads (the tool may use more than one processor), until the
// helpers have read as far ahead as they may, past the occurrence at 12 MiB,
// and wait: every thread asleep, and no byte read between two looks. Then
// the file is cut, and the tool let go. The occurrence at 100000, read in the same
// read as the early ones, is past the cut too.
TEST_F(e2e_posix, a_file_cut_during_the_scan_is_never_grown) {
    constexpr std::int64_t length = std::int64_t{1} << 30;  // sparse
    constexpr std::size_t early = 4000;                     // reported in far more than a pipe holds
    constexpr std::size_t spacing = 12;
    constexpr std::size_t past_cut = 100000;
    constexpr std::size_t cut = 60000;
    // In the fourth chunk, which a helper reads while the tool is held.
    constexpr std::size_t far = (std::size_t{12} << 20) + 100;
    const auto file = dir.path() / "cc1plus";
    dir.put("cc1plus", "");
    std::error_code error;
    std::filesystem::resize_file(file, static_cast<std::uintmax_t>(length), error);
    if (error) {
        GTEST_SKIP() << "this file system cannot hold a file of " << length << " bytes: " << error.message();
    }
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < early; ++i) {
        at.push_back(i * spacing);
    }
    at.push_back(past_cut);
    at.push_back(far);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        for (const std::size_t p : at) {
            f.seekp(static_cast<std::streamoff>(p));
            f.write(pattern.data(), static_cast<std::streamsize>(pattern.size()));
        }
        ASSERT_TRUE(f.good());
    }
    warm(file);
    // The tool splits the file where it is built with threads, may use more
    // than one processor and finds the file in the page cache, which a busy
    // machine need not keep: split or not is read off its threads once its
    // report has filled the pipe, by which time it has started its helpers.
    bool split = false;
    bool far_read = false;
    bool cut_made = false;
    const auto cut_it = [&](int pid) {
        split = thread_count(pid) > 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::int64_t before = -1;
        while (split && !far_read && std::chrono::steady_clock::now() < deadline) {
            const std::int64_t read = bytes_read(pid);
            far_read = threads_all_asleep(pid) && read == before &&
                       read >= static_cast<std::int64_t>(far + pattern.size());
            before = read;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        cut_made = ::truncate(file.c_str(), static_cast<off_t>(cut)) == 0;
    };

    const tool::result r = tool::run(NULPATCH_BINARY, dir.path(), {.when_stdout_fills = cut_it});

    ASSERT_TRUE(cut_made) << "the report never filled the pipe, or the file could not be cut";
    ASSERT_TRUE(far_read || !split) << "no helper read past the occurrence at " << far;
    EXPECT_EQ(std::filesystem::file_size(file), cut) << "a patch grew the file";
    // The occurrence at 12 MiB is found only by a helper of a split scan,
    // which has read it before the cut.
    if (!split) {
        at.pop_back();
    }
    // The patches inside the cut land; the first past it is refused, and
    // gives the file up: those after it are counted in one line.
    std::vector<std::size_t> landed;
    std::string err;
    std::string expected(cut, '\0');
    std::size_t not_made = 0;
    for (const std::size_t p : at) {
        if (!err.empty()) {
            ++not_made;
        } else if (p + pattern.size() <= cut) {
            expected.replace(p, replacement.size(), replacement);
            landed.push_back(p);
        } else {
            const std::string line = reference::patch_line(p);
            err += "Can't write patch at " + line.substr(line.find("0x"), line.size() - line.find("0x") - 1) +
                   " in cc1plus - the file changed while it was read\n";
        }
    }
    if (not_made > 0) {
        err += "Patches of cc1plus not made after that: " + std::to_string(not_made) + "\n";
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + reference::scan_output("cc1plus", landed));
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(workdir::read_file(file) == expected) << "bytes differ";
}

// `count` occurrences packed one every 20 bytes from position 0 on: about
// 52,000 to the MiB, whose report is twenty times what a pipe holds.
constexpr std::size_t packed_spacing = 20;

std::string packed(std::size_t count) {
    std::string bytes;
    bytes.reserve(count * packed_spacing);
    for (std::size_t i = 0; i < count; ++i) {
        bytes += pattern + std::string(packed_spacing - pattern.size(), 'x');
    }
    return bytes;
}

std::vector<std::size_t> packed_at(std::size_t from, std::size_t to) {
    std::vector<std::size_t> at;
    for (std::size_t i = from; i < to; ++i) {
        at.push_back(i * packed_spacing);
    }
    return at;
}

// `bytes`, a packed file, with its first `landed` occurrences patched.
std::string packed_patched(std::string bytes, std::size_t landed) {
    for (std::size_t i = 0; i < landed; ++i) {
        bytes.replace(i * packed_spacing, replacement.size(), replacement);
    }
    return bytes;
}

// How many occurrences of a packed file, from the first on, hold the
// replacement; the rest may hold anything (the caller compares them).
std::size_t landed_patches(const std::string& bytes) {
    std::size_t landed = 0;
    while (bytes.compare(landed * packed_spacing, replacement.size(), replacement) == 0) {
        ++landed;
    }
    return landed;
}

// The number of lines in `text`.
std::size_t lines_in(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Whether a report of thousands of lines is the one expected; where it is
// not, the first line that differs is shown, rather than both reports whole
// (GoogleTest's line diff of two such texts would take gigabytes).
::testing::AssertionResult same_report(const std::string& seen, const std::string& expected) {
    if (seen == expected) {
        return ::testing::AssertionSuccess();
    }
    std::size_t from = 0;  // the start of the first line that differs
    std::size_t line = 1;
    for (std::size_t i = 0; i < seen.size() && i < expected.size() && seen[i] == expected[i]; ++i) {
        if (seen[i] == '\n') {
            from = i + 1;
            ++line;
        }
    }
    const auto shown = [from](const std::string& text) {
        return from >= text.size() ? std::string("(the end)")
                                   : text.substr(from, text.find('\n', from) - from);
    };
    return ::testing::AssertionFailure()
           << "line " << line << " of " << lines_in(seen) << " is \"" << shown(seen) << "\", where "
           << lines_in(expected) << " lines were expected and that one is \"" << shown(expected) << "\"";
}

// Ctrl-C, a shutdown's SIGTERM, a closed terminal's SIGHUP or Ctrl-\ while
// the patches are written: the run finishes the patch in hand and stops,
// with every line of its report written out, so that each reported patch
// has landed whole and no other has, and says by its status which signal
// stopped it. The other candidate is not begun. A second run finishes the
// rest. The tool is held on its report (the pipe full) when the signal
// comes, in the midst of the patches.
TEST_F(e2e_posix, a_stop_signal_ends_the_run_after_the_patch_in_hand) {
    constexpr std::size_t count = 52000;
    const std::string bytes = packed(count);
    struct signal_case {
        const char* why;
        int signal;
        bool dry_run;
    };
    const signal_case cases[] = {
        {"SIGINT", SIGINT, false},
        {"SIGTERM", SIGTERM, false},
        {"SIGHUP", SIGHUP, false},
        {"SIGQUIT", SIGQUIT, false},
        {"SIGINT, in a dry run", SIGINT, true},
    };
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        fresh.put("cc1plus.exe", bytes);
        fresh.put("cc1plus", unpatched);
        const auto before = workdir::snapshot(fresh.path());
        bool sent = false;
        tool::options opts{.when_stdout_fills = [&sent, &c](int pid) { sent = ::kill(pid, c.signal) == 0; }};
        if (c.dry_run) {
            opts.args = {"-n"};
        }

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path(), opts);

        ASSERT_TRUE(sent) << "the report never filled the pipe";
        EXPECT_EQ(r.signal, 0) << "the signal ended the tool where it stood";
        EXPECT_EQ(r.status, 128 + c.signal);
        EXPECT_TRUE(same_report(r.err, ""));
        const std::string now = workdir::read_file(fresh.path() / "cc1plus.exe");
        // In a dry run the report alone tells how far the run went.
        const std::size_t reported = lines_in(r.out) < 2 ? 0 : lines_in(r.out) - 2;
        const std::size_t landed = c.dry_run ? reported : landed_patches(now);
        ASSERT_GT(landed, 0U);
        ASSERT_LT(landed, count) << "the run was not stopped";
        EXPECT_TRUE(same_report(
            r.out, banner + reference::scan_output("cc1plus.exe", packed_at(0, landed), c.dry_run)));
        const std::string expected = c.dry_run ? bytes : packed_patched(bytes, landed);
        expect_files(before, fresh, {{"cc1plus.exe", expected}});
        if (c.dry_run) {
            continue;
        }

        const tool::result again = tool::run(NULPATCH_BINARY, fresh.path());

        EXPECT_EQ(again.status, 0);
        EXPECT_TRUE(same_report(
            again.out,
            banner + reference::scan_output("cc1plus.exe", packed_at(landed, count)) + scanned("cc1plus")));
        EXPECT_EQ(again.err, "");
        expect_files(before, fresh, {{"cc1plus.exe", packed_patched(bytes, count)}, {"cc1plus", patched}});
    }
}

// A signal stops the whole run, not only the file in hand: the PATHs after
// it are neither scanned nor patched, a file (one read whole with its first
// bytes) or a folder.
TEST_F(e2e_posix, a_stop_signal_leaves_the_later_paths_alone) {
    constexpr std::size_t count = 52000;
    const std::string bytes = packed(count);
    dir.put("first.exe", bytes);
    dir.put("second.exe", pattern);
    std::filesystem::create_directory(dir.path() / "gcc");
    dir.put("gcc/cc1plus.exe", unpatched);
    const auto before = workdir::snapshot(dir.path());
    bool sent = false;

    const tool::result r =
        run(dir, {.args = {"first.exe", "second.exe", "gcc"},
                  .when_stdout_fills = [&sent](int pid) { sent = ::kill(pid, SIGINT) == 0; }});

    ASSERT_TRUE(sent) << "the report never filled the pipe";
    EXPECT_EQ(r.signal, 0) << "the signal ended the tool where it stood";
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_TRUE(same_report(r.err, ""));
    const std::size_t landed = landed_patches(workdir::read_file(dir.path() / "first.exe"));
    ASSERT_GT(landed, 0U);
    ASSERT_LT(landed, count) << "the run was not stopped";
    EXPECT_TRUE(same_report(r.out, banner + reference::scan_output("first.exe", packed_at(0, landed))));
    expect_files(before, dir, {{"first.exe", packed_patched(bytes, landed)}});
    EXPECT_EQ(workdir::read_file(dir.path() / "gcc" / "cc1plus.exe"), unpatched);
}

// A signal the tool was started with ignored (nohup, a background job of a
// shell without job control) stays ignored: the run goes on to the end.
TEST_F(e2e_posix, a_stop_signal_ignored_at_start_stays_ignored) {
    constexpr std::size_t count = 8000;
    const std::string bytes = packed(count);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(signal));
        workdir::scratch fresh;
        fresh.put("cc1plus.exe", bytes);
        fresh.put("cc1plus", unpatched);
        const auto before = workdir::snapshot(fresh.path());
        bool sent = false;

        const tool::result r =
            tool::run(NULPATCH_BINARY, fresh.path(),
                      {.ignored_signals = {signal},
                       .when_stdout_fills = [&sent, signal](int pid) { sent = ::kill(pid, signal) == 0; }});

        ASSERT_TRUE(sent) << "the report never filled the pipe";
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(same_report(
            r.out, banner + reference::scan_output("cc1plus.exe", packed_at(0, count)) + scanned("cc1plus")));
        EXPECT_TRUE(same_report(r.err, ""));
        expect_files(before, fresh, {{"cc1plus.exe", packed_patched(bytes, count)}, {"cc1plus", patched}});
    }
}

// A patch that a crash cut short after its first one to three bytes
// ("ndev/null", "nuev/null", "nulv/null") is found and completed, and
// reported as such; a file holding one is not "probably correct". After
// four bytes the string reads "nul" already, and the file is left alone.
TEST_F(e2e_posix, torn_patches_are_completed) {
    const auto torn = [](std::size_t k) { return replacement.substr(0, k) + pattern.substr(k); };
    struct torn_case {
        const char* why;
        std::string bytes;
    };
    const torn_case cases[] = {
        {"one byte landed", std::string(unpatched).replace(520, 10, torn(1))},
        {"two bytes landed", std::string(unpatched).replace(520, 10, torn(2))},
        {"three bytes landed", std::string(unpatched).replace(520, 10, torn(3))},
        {"four bytes landed", std::string(unpatched).replace(520, 10, torn(4))},
        {"a torn patch before an occurrence", std::string(unpatched).replace(100, 10, torn(2))},
        {"a torn patch at the end of the file", std::string(unpatched).replace(690, 10, torn(1))},
    };
    for (const torn_case& c : cases) {
        const reference::result complete = reference::naive(c.bytes);
        for (const bool dry_run : {false, true}) {
            SCOPED_TRACE(std::string(c.why) + (dry_run ? ", in a dry run" : ""));
            workdir::scratch fresh;
            fresh.put("cc1plus.exe", c.bytes);
            const auto before = workdir::snapshot(fresh.path());

            const tool::result r =
                tool::run(NULPATCH_BINARY, fresh.path(),
                          {.args = dry_run ? std::vector<std::string>{"-n"} : std::vector<std::string>{}});

            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out,
                      banner + reference::scan_output("cc1plus.exe", complete.at, dry_run, complete.torn));
            EXPECT_EQ(r.err, complete.at.empty() ? not_found("cc1plus.exe") : "");
            if (dry_run) {
                expect_files(before, fresh, {});
            } else {
                expect_files(before, fresh, {{"cc1plus.exe", complete.patched}});
            }
        }
    }
}

// A file renamed over the compiler's name while the tool patches the file it
// opened (an update, a copy put in place with mv) is not the file whose
// bytes were read: no patch goes into it, the old file is given up in one
// line, and the run fails. The tool is held on its report, some
// patches landed, while the name is given to a fresh copy.
TEST_F(e2e_posix, a_file_renamed_over_the_name_is_left_alone) {
    constexpr std::size_t count = 8000;
    const std::string bytes = packed(count);
    dir.put("cc1plus.exe", bytes);
    // The old file, kept by a second name elsewhere once it loses its own.
    const workdir::scratch keep;
    ASSERT_EQ(::link((dir.path() / "cc1plus.exe").c_str(), (keep.path() / "old").c_str()), 0);
    std::uint64_t newcomer = 0;
    bool renamed = false;
    const auto rename_over = [&](int /*pid*/) {
        dir.put("incoming", bytes);
        newcomer = workdir::file_id(dir.path() / "incoming");
        renamed = ::rename((dir.path() / "incoming").c_str(), (dir.path() / "cc1plus.exe").c_str()) == 0;
    };

    const tool::result r = run(dir, {.when_stdout_fills = rename_over});

    ASSERT_TRUE(renamed) << "the report never filled the pipe, or the rename failed";
    EXPECT_EQ(r.status, 1);
    const std::string old = workdir::read_file(keep.path() / "old");
    const std::size_t landed = landed_patches(old);
    EXPECT_GT(landed, 0U);
    EXPECT_LT(landed, count);
    EXPECT_TRUE(old == packed_patched(bytes, landed)) << "the old file holds other bytes";
    // Each patch that landed is told, and no other; the first refused one
    // gives the file up, in one line, and the rest are counted in another.
    EXPECT_TRUE(same_report(r.out, banner + reference::scan_output("cc1plus.exe", packed_at(0, landed))));
    const std::string line = reference::patch_line(packed_at(landed, landed + 1)[0]);
    std::string err = "Can't write patch at " +
                      line.substr(line.find("0x"), line.size() - line.find("0x") - 1) +
                      " in cc1plus.exe - the file changed while it was read\n";
    if (count - landed > 1) {
        err += "Patches of cc1plus.exe not made after that: " + std::to_string(count - landed - 1) + "\n";
    }
    EXPECT_TRUE(same_report(r.err, err));
    EXPECT_EQ(workdir::file_id(dir.path() / "cc1plus.exe"), newcomer);
    EXPECT_TRUE(workdir::read_file(dir.path() / "cc1plus.exe") == bytes) << "the newcomer was patched";
}

// Two runs at once on one file, as two users or two scripts start them: the
// one that reads the file first holds it until it is done, and the other
// waits for it, saying so where it had to, then finds nothing left to
// patch. Both succeed, and the file ends wholly patched. The first is held
// on its report, in the midst of its patches, when the second starts.
TEST_F(e2e_posix, two_runs_at_once_take_turns) {
    constexpr std::size_t count = 52000;  // about 1 MiB
    const std::string bytes = packed(count);
    workdir::scratch fresh;
    fresh.put("cc1plus.exe", bytes);
    const auto before = workdir::snapshot(fresh.path());
    tool::result second;
    std::thread beside;

    const tool::result first =
        tool::run(NULPATCH_BINARY, fresh.path(), {.when_stdout_fills = [&](int) {
                      beside = std::thread([&] { second = tool::run(NULPATCH_BINARY, fresh.path()); });
                  }});
    ASSERT_TRUE(beside.joinable()) << "the report never filled the pipe";
    beside.join();

    EXPECT_EQ(first.status, 0);
    EXPECT_TRUE(same_report(first.out, banner + reference::scan_output("cc1plus.exe", packed_at(0, count))));
    EXPECT_TRUE(same_report(first.err, ""));
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, banner + reference::scanning_line("cc1plus.exe"));
    const std::string waited = "Waiting for another program to release cc1plus.exe\n";
    EXPECT_TRUE(second.err == not_found("cc1plus.exe") || second.err == waited + not_found("cc1plus.exe"))
        << second.err;
    expect_files(before, fresh, {{"cc1plus.exe", packed_patched(bytes, count)}});
}

// Seen by strace: the patches of a file reach the disk (one fdatasync for
// each file patched, after its last write) before the run reports it done,
// through one open for writing; a dry run, or a file with nothing to patch,
// opens nothing for writing and syncs nothing.
TEST_F(e2e_posix, patches_are_flushed_to_the_disk_once_per_file) {
    const std::filesystem::path strace = "/usr/bin/strace";
    if (!std::filesystem::exists(strace)) {
        GTEST_SKIP() << "strace is not installed";
    }
    const std::string three = with_occurrences_every(1024, 3);
    struct sync_case {
        const char* why;
        std::map<std::string, std::string> files;
        std::vector<std::string> args;
        int patched;  // files opened for writing, and synced
    };
    const sync_case cases[] = {
        {"one file with three occurrences", {{"cc1plus.exe", three}}, {}, 1},
        {"two files patched", {{"cc1plus.exe", three}, {"cc1plus", unpatched}}, {}, 2},
        {"a dry run", {{"cc1plus.exe", three}, {"cc1plus", unpatched}}, {"-n"}, 0},
        {"nothing to patch", {{"cc1plus.exe", clean}}, {}, 0},
        {"one file patched, one with nothing to patch", {{"cc1plus.exe", clean}, {"cc1plus", three}}, {}, 1},
    };
    for (const sync_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        workdir::scratch traces;
        for (const auto& [name, bytes] : c.files) {
            fresh.put(name, bytes);
        }
        const std::filesystem::path trace = traces.path() / "trace";
        std::vector<std::string> args = {"-f", "-e",           "trace=openat,pwrite64,fdatasync,fsync",
                                         "-o", trace.string(), NULPATCH_BINARY};
        args.insert(args.end(), c.args.begin(), c.args.end());

        // LeakSanitizer, in a sanitizer build, fails any run under ptrace.
        const tool::result r =
            tool::run(strace, fresh.path(), {.args = args, .environment = {"ASAN_OPTIONS=detect_leaks=0"}});

        EXPECT_EQ(r.status, 0) << r.err;
        std::ifstream lines(trace);
        int writing = 0;
        int syncs = 0;
        int written_after_sync = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("resumed>") != std::string::npos) {
                continue;
            }
            if (line.find("openat(") != std::string::npos && line.find("cc1plus") != std::string::npos &&
                line.find("O_RDWR") != std::string::npos) {
                ++writing;
            }
            if (line.find("fdatasync(") != std::string::npos || line.find("fsync(") != std::string::npos) {
                ++syncs;
                written_after_sync = 0;
            }
            if (line.find("pwrite64(") != std::string::npos) {
                ++written_after_sync;
            }
        }
        EXPECT_EQ(writing, c.patched);
        EXPECT_EQ(syncs, c.patched);
        EXPECT_EQ(written_after_sync, 0) << "a patch was written after the last sync";
    }
}

// Clears the append-only attribute of a file when done, which would keep it
// from being removed.
class append_only {
public:
    explicit append_only(std::filesystem::path file) : file_(std::move(file)) {
        set_ = change(true);
    }
    ~append_only() {
        if (set_) {
            change(false);
        }
    }
    append_only(const append_only&) = delete;
    append_only& operator=(const append_only&) = delete;
    bool set() const {
        return set_;
    }

private:
    bool change(bool on) const {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return done;
    }
    std::filesystem::path file_;
    bool set_ = false;
};

// A file with the append-only attribute (chattr +a) may be opened for
// writing only at its end, which no patch is: it is read-only, said as for
// one whose mode forbids writing, in a dry run too, and the other candidate
// is patched all the same.
TEST_F(e2e_posix, an_append_only_file_is_read_only) {
    for (const bool dry_run : {false, true}) {
        SCOPED_TRACE(dry_run ? "a dry run" : "a run");
        workdir::scratch fresh;
        fresh.put("cc1plus.exe", unpatched);
        fresh.put("cc1plus", unpatched);
        const append_only attribute(fresh.path() / "cc1plus.exe");
        if (!attribute.set()) {
            GTEST_SKIP() << "this file system, or this user, cannot set the append-only attribute";
        }
        const auto before = workdir::snapshot(fresh.path());

        const tool::result r =
            tool::run(NULPATCH_BINARY, fresh.path(),
                      {.args = dry_run ? std::vector<std::string>{"-n"} : std::vector<std::string>{}});

        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, banner + (dry_run ? would_scan("cc1plus") : scanned("cc1plus")));
        EXPECT_EQ(r.err, read_only("cc1plus.exe"));
        expect_files(before, fresh,
                     dry_run ? std::map<std::string, std::string>{}
                             : std::map<std::string, std::string>{{"cc1plus", patched}});
    }
}

// One run of the tool under a limit of its address space of `kib` KiB, as
// `(ulimit -v KIB; nulpatch)` runs it. Whatever the limit, no signal ends
// it: either it cannot start (the loader's status 127, nothing written), or
// it says why it failed (status 1), or it works (status 0). The file is left
// unchanged or wholly patched. `whole` and `unchanged` tell which the file
// is; `full_report` is the report of a run that works. Returns the status.
int run_with_memory(const workdir::scratch& dir, unsigned long long kib, const std::string& full_report,
                    const std::function<bool()>& whole, const std::function<bool()>& unchanged) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib));
    // Not through setpriv, which would need memory of its own under the limit.
    const tool::result r =
        tool::run(NULPATCH_BINARY, dir.path(), {.max_address_space = kib * 1024, .as_plain_user = false});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << "ended by a signal; it said: " << r.err;
    switch (r.status) {
    case 0:
        EXPECT_EQ(r.out, full_report);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(whole()) << "status 0, yet not every patch landed";
        break;
    case 1:
        EXPECT_NE(r.err, "") << "failed without a word";
        EXPECT_TRUE(whole() || unchanged()) << "the file was left part patched";
        break;
    case 127:
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(unchanged());
        break;
    default:
        ADD_FAILURE() << "status " << r.status << ": " << r.err;
    }
    return r.status;
}

// Sweeps the limit of the address space down from one under which the tool
// works to one under which it cannot even start, in steps of `step` KiB,
// with `reset` putting the file back as it was before each run; then, where
// `up_to` is above that working limit, up to `up_to` KiB in steps of
// `up_step`. Returns false, having said why, where no limit lets it work
// (a sanitizer build reserves terabytes).
bool sweep_memory_limits(const workdir::scratch& dir, const std::string& full_report,
                         const std::function<void()>& reset, const std::function<bool()>& whole,
                         const std::function<bool()>& unchanged, unsigned long long step,
                         unsigned long long up_to, unsigned long long up_step) {
    // A sanitizer reserves terabytes of address space for its shadow memory
    // as the program starts, which any limit refuses: it ends the program
    // itself, before nulpatch runs.
    if (static_cast<bool>(NULPATCH_SANITIZED)) {
        return false;
    }
    unsigned long long works = 0;
    for (unsigned long long kib = 1024; kib <= (1ULL << 20) && works == 0; kib *= 2) {
        reset();
        if (run_with_memory(dir, kib, full_report, whole, unchanged) == 0) {
            works = kib;
        }
    }
    if (works == 0) {
        return false;
    }
    bool started_nowhere = false;
    for (unsigned long long kib = works - step;
         kib >= step && !started_nowhere && !::testing::Test::HasFailure(); kib -= step) {
        reset();
        started_nowhere = run_with_memory(dir, kib, full_report, whole, unchanged) == 127;
    }
    EXPECT_TRUE(started_nowhere) << "no limit kept the tool from starting";
    for (unsigned long long kib = works + up_step; kib <= up_to && !::testing::Test::HasFailure();
         kib += up_step) {
        reset();
        run_with_memory(dir, kib, full_report, whole, unchanged);
    }
    return true;
}

// No limit of memory (ulimit -v) ends the tool by a signal, however little
// it leaves: an allocation that fails is said and fails the run, leaving the
// file as it was, down to where the program cannot even be loaded.
TEST_F(e2e_posix, no_memory_limit_ends_a_run_by_a_signal) {
    const std::filesystem::path file = dir.path() / "cc1plus.exe";
    if (!sweep_memory_limits(
            dir, banner + scanned("cc1plus.exe"), [this] { dir.put("cc1plus.exe", unpatched); },
            [&file] { return workdir::read_file(file) == patched; },
            [&file] { return workdir::read_file(file) == unpatched; }, 4, 0, 1)) {
        GTEST_SKIP() << "built with a sanitizer, or no limit up to 1 GiB lets the tool run";
    }
}

// The same for a file large enough to be split among threads, whose helpers
// and their stacks need memory the limit may leave or not: up to where every
// helper's stack fits.
TEST_F(e2e_posix, no_memory_limit_ends_a_split_run_by_a_signal) {
    const large_file large(dir.path() / "cc1plus.exe");
    if (!large.why_not.empty()) {
        GTEST_SKIP() << "this file system cannot hold a sparse file of 300 MiB: " << large.why_not;
    }
    // The ten bytes at each occurrence, as they are now.
    const auto all = [&large](const std::string& bytes) {
        if (std::filesystem::file_size(large.path) != std::uintmax_t{300} << 20) {
            return false;
        }
        std::ifstream f(large.path, std::ios::binary);
        return std::all_of(large.at.begin(), large.at.end(), [&f, &bytes](std::size_t p) {
            std::string now(pattern.size(), '?');
            f.seekg(static_cast<std::streamoff>(p));
            f.read(now.data(), static_cast<std::streamsize>(now.size()));
            return now == bytes;
        });
    };
    const auto reset = [&large] {
        std::fstream f(large.path, std::ios::in | std::ios::out | std::ios::binary);
        for (const std::size_t p : large.at) {
            f.seekp(static_cast<std::streamoff>(p));
            f.write(pattern.data(), static_cast<std::streamsize>(pattern.size()));
        }
    };
    if (!sweep_memory_limits(
            dir, banner + reference::scan_output("cc1plus.exe", large.at), reset,
            [&all] { return all(replacement); }, [&all] { return all(pattern); }, 16, 160 * 1024, 8 * 1024)) {
        GTEST_SKIP() << "built with a sanitizer, or no limit up to 1 GiB lets the tool run";
    }
}

// The report written to a file that reaches the file size limit (ulimit -f)
// fails as any other write to standard output does, rather than the run
// being ended by SIGXFSZ: the patches, which lie below the limit, land, and
// the file holds the report up to the limit.
TEST_F(e2e_posix, a_report_cut_by_the_file_size_limit) {
    constexpr std::size_t limit = 64;
    const std::string bytes = with_occurrence_at(20);
    dir.put("cc1plus.exe", bytes);
    dir.put("cc1plus", bytes);
    const auto before = workdir::snapshot(dir.path());
    const workdir::scratch elsewhere;
    const std::filesystem::path report = elsewhere.path() / "report";

    const tool::result r = tool::run(NULPATCH_BINARY, dir.path(),
                                     {.out = tool::output::file, .out_file = report, .max_file_size = limit});

    const std::string whole = banner + "Scanning cc1plus.exe . . .\nApplying patch at 0x14\n" +
                              "Scanning cc1plus . . .\nApplying patch at 0x14\n";
    ASSERT_GT(whole.size(), limit);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Can't write to standard output - ") + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(workdir::read_file(report), whole.substr(0, limit));
    const std::string done = std::string(bytes).replace(20, replacement.size(), replacement);
    expect_files(before, dir, {{"cc1plus.exe", done}, {"cc1plus", done}});
}

// The program's own file is never patched, under whatever name it is
// reached: named by its path, or linked into a compiler's folder under a
// candidate's name. Without the guard it would be read as a Unix program
// (or, as a copy made a DOS program, scanned).
TEST_F(e2e_posix, the_program_itself_is_left_alone) {
    const std::filesystem::path self = std::filesystem::absolute(NULPATCH_BINARY);
    const std::string before = workdir::read_file(self);
    const tool::result named = run(dir, {.args = {self.string()}});
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.out, banner);
    EXPECT_EQ(named.err, "Leaving " + self.string() + " alone - it is nulpatch itself\n");

    std::error_code linked;
    std::filesystem::create_hard_link(self, dir.path() / "cc1plus.exe", linked);
    if (linked) {
        GTEST_SKIP() << "the program cannot be linked into the scratch folder: " << linked.message();
    }
    const tool::result candidate = run(dir);
    EXPECT_EQ(candidate.status, 0);
    EXPECT_EQ(candidate.out, banner);
    EXPECT_EQ(candidate.err, "Leaving cc1plus.exe alone - it is nulpatch itself\n");
    EXPECT_TRUE(workdir::read_file(self) == before) << "the program was changed";
}

// A copy of the program is another file, and no Unix program once its first
// bytes are a DOS program's: it is read whole, and holds nothing to patch,
// as the program never holds the bytes it patches.
TEST_F(e2e_posix, a_copy_of_the_program_holds_nothing_to_patch) {
    const std::string self = workdir::read_file(NULPATCH_BINARY);
    ASSERT_GT(self.size(), 4U);
    const std::string copy = "MZ\x90" + std::string(1, '\0') + self.substr(4);
    dir.put("tool.exe", copy);
    const tool::result r = run(dir, {.args = {"tool.exe"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner + "Scanning tool.exe . . .\n");
    EXPECT_EQ(r.err, not_found("tool.exe"));
    EXPECT_TRUE(workdir::read_file(dir.path() / "tool.exe") == copy);
}

// Puts a file of every kind a run reports on in `where`, each named after
// `prefix` (a patch and its backup, nothing to patch, read-only, a Unix
// program, a backup that exists already, the backup itself, a name that is
// missing), and runs the tool with -b over them and the folder `folder`.
// Every line names each as `shown` and `folder_shown`, whole, with its
// reason.
void run_over_every_kind_of_file(workdir::scratch& where, const std::string& prefix, const std::string& shown,
                                 const std::string& folder, const std::string& folder_shown) {
    where.put(prefix + "make.exe", unpatched);
    where.put(prefix + "gdb.exe", clean);
    where.put(prefix + "ro.exe", unpatched, workdir::access::read_only);
    where.put(prefix + "unix",
              "\x7f"
              "ELF" +
                  clean);
    where.put(prefix + "taken.exe", unpatched);
    where.put(prefix + "taken.exe.orig", "an older backup");

    const tool::result r = run(
        where, {.args = {"-b", prefix + "make.exe", prefix + "gdb.exe", prefix + "ro.exe", prefix + "unix",
                         prefix + "taken.exe", prefix + "taken.exe.orig", prefix + "gone.exe", folder}});

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out,
        banner + "Scanning " + shown + "make.exe . . .\nBacked up " + shown + "make.exe to " + shown +
            "make.exe.orig\nApplying patch at 0x208\nScanning " + shown + "gdb.exe . . .\nScanning " + shown +
            "unix . . .\nScanning " + shown + "taken.exe . . .\nScanning " + shown + "gone.exe . . .\n" +
            "5 programs: 1 patched (1 patch), 1 had nothing to patch, 1 read-only, 1 left alone, 1 failed\n");
    EXPECT_EQ(r.err, not_found(shown + "gdb.exe") + read_only(shown + "ro.exe") +
                         reference::leaving_line(shown + "unix") + "Can't back up " + shown +
                         "taken.exe to " + shown + "taken.exe.orig - " + std::strerror(EEXIST) +
                         "\nLeaving " + shown + "taken.exe.orig alone - it is a backup\nCan't open " + shown +
                         "gone.exe for reading - " + std::strerror(ENOENT) +
                         "\nCan't find either cc1plus or cc1plus.exe to scan!\nThey must be in " +
                         folder_shown + ".\n");
    EXPECT_TRUE(workdir::read_file(where.path() / (prefix + "make.exe")) == patched);
    EXPECT_TRUE(workdir::read_file(where.path() / (prefix + "make.exe.orig")) == unpatched);
}

// Every message that carries a name shows it whole, and its end (the
// reason, the verdict, the backup's name) with it, however long the path:
// 300 bytes and more of ASCII, or of Cyrillic, two bytes a letter.
TEST_F(e2e_posix, messages_with_long_names_are_whole) {
    const std::string ascii =
        std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c');
    std::string cyrillic;
    for (int part = 0; part < 3; ++part) {
        for (int i = 0; i < 50; ++i) {
            cyrillic += "\xd0\x94";  // De
        }
        cyrillic += "/";
    }
    cyrillic.pop_back();
    for (const std::string& folder : {ascii, cyrillic}) {
        SCOPED_TRACE(folder.substr(0, 10));
        workdir::scratch fresh;
        std::filesystem::create_directories(fresh.path() / folder);
        for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
            std::filesystem::permissions(fresh.path() / p, std::filesystem::perms::all);
        }
        const std::string f = folder + "/";
        ASSERT_GE(f.size(), 300U);
        run_over_every_kind_of_file(fresh, f, f, folder, folder);
    }
}

// A name's control bytes are shown as escapes in every line that names it,
// so that a file's name can neither drive the terminal nor forge a line of
// the report: files named with a line end, an escape sequence and DEL, in a
// folder named so too.
TEST_F(e2e_posix, names_with_control_bytes_are_escaped_in_every_message) {
    const std::string odd = "a\nScanning x\x1b[2J\x7f";
    const std::string shown = "a\\nScanning x\\e[2J\\x7f";
    std::filesystem::create_directory(dir.path() / (odd + "dir"));
    run_over_every_kind_of_file(dir, odd, shown, odd + "dir", shown + "dir");
}

// Where no slash starts an option (POSIX), a slash and a letter is a PATH
// like any other: looked for, never taken for help or an option.
TEST_F(e2e_posix, a_slash_and_a_letter_is_a_path) {
    const std::vector<std::string> spellings = {"/H", "/h", "/N", "/n", "/B", "/b"};
    for (const std::string& spelling : spellings) {
        if (std::filesystem::exists(spelling)) {
            GTEST_SKIP() << spelling << " exists on this machine";
        }
    }
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        const tool::result r = run(dir, {.args = {spelling}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner + "Scanning " + spelling + " . . .\n");
        EXPECT_EQ(r.err, "Can't open " + spelling + " for reading - " + std::strerror(ENOENT) + "\n");
    }
}

// A backup may be read and run by whoever may read and run the original,
// and no one else: it has the original's permission bits, not those of the
// draft, which only its owner may read while it is written.
TEST_F(e2e_posix, a_backup_has_the_original_permissions) {
    const auto octal = [](mode_t mode) {
        std::ostringstream text;
        text << std::oct << std::setw(4) << std::setfill('0') << mode;
        return text.str();
    };
    for (const mode_t mode : {mode_t{0755}, mode_t{0644}, mode_t{0666}, mode_t{0700}}) {
        SCOPED_TRACE(octal(mode));
        workdir::scratch fresh;
        fresh.put("make.exe", unpatched);
        ASSERT_EQ(::chmod((fresh.path() / "make.exe").c_str(), mode), 0);

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path(), {.args = {"-b", "make.exe"}});

        EXPECT_EQ(r.status, 0) << r.err;
        struct stat backup {};
        ASSERT_EQ(::stat((fresh.path() / "make.exe.orig").c_str(), &backup), 0);
        EXPECT_EQ(octal(backup.st_mode & 07777), octal(mode));
        EXPECT_TRUE(workdir::read_file(fresh.path() / "make.exe.orig") == unpatched);
        EXPECT_TRUE(workdir::read_file(fresh.path() / "make.exe") == patched);
    }
}

// A backup is no more than the original: run as root, it keeps another
// user's owner and group, set-ID bits with them; where the owner cannot be
// given (root without CAP_CHOWN, as any other user is), it keeps neither
// set-ID bit, so that it never runs with the rights of whoever made it.
TEST_F(e2e_posix, a_backup_keeps_the_owner_or_no_set_id_bit) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    struct owner_case {
        const char* why;
        std::vector<std::string> before;  // what runs the tool, before its path and arguments
        bool owner_kept;
    };
    const owner_case cases[] = {
        {"root", {}, true},
        {"root without CAP_CHOWN",
         {"/usr/bin/setpriv", "--inh-caps=-chown,-fowner,-fsetid", "--bounding-set=-chown,-fowner,-fsetid",
          "--"},
         false},
    };
    for (const owner_case& c : cases) {
        SCOPED_TRACE(c.why);
        if (!c.before.empty() && !std::filesystem::exists(c.before[0])) {
            GTEST_SKIP() << "setpriv is not installed";
        }
        workdir::scratch fresh;
        fresh.put("su.exe", unpatched);
        const std::filesystem::path file = fresh.path() / "su.exe";
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(file.c_str(), 06755), 0);
        std::vector<std::string> args(c.before.begin() + (c.before.empty() ? 0 : 1), c.before.end());
        if (!c.before.empty()) {
            args.push_back(NULPATCH_BINARY);
        }
        args.emplace_back("-b");
        args.emplace_back("su.exe");
        const tool::result r = tool::run(c.before.empty() ? std::string(NULPATCH_BINARY) : c.before[0],
                                         fresh.path(), {.args = args, .as_plain_user = false});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat backup {};
        ASSERT_EQ(::stat((fresh.path() / "su.exe.orig").c_str(), &backup), 0);
        EXPECT_TRUE(workdir::read_file(fresh.path() / "su.exe.orig") == unpatched);
        if (c.owner_kept) {
            EXPECT_EQ(backup.st_uid, 65534U);
            EXPECT_EQ(backup.st_gid, 65534U);
            EXPECT_EQ(backup.st_mode & 07777, 06755U);
        } else {
            EXPECT_EQ(backup.st_uid, 0U);
            EXPECT_EQ(backup.st_mode & 07777, 0755U) << "a set-ID bit kept for another owner";
        }
    }
}

// A backup under a small stack (ulimit -s 16) is made as any other: its
// copy goes through the heap, or the kernel.
TEST_F(e2e_posix, a_backup_under_a_small_stack) {
    if (static_cast<bool>(NULPATCH_SANITIZED)) {
        GTEST_SKIP() << "a sanitizer's own frames do not fit in 16 KiB of stack";
    }
    dir.put("cc1plus.exe", unpatched);
    const tool::result r = run(dir, {.args = {"-b"}, .max_stack = 16 * 1024});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(workdir::read_file(dir.path() / "cc1plus.exe.orig") == unpatched);
    EXPECT_TRUE(workdir::read_file(dir.path() / "cc1plus.exe") == patched);
}

// A run killed while it copied left its draft: the next backup of the file
// removes it, says so, and makes the backup whole; the draft was never
// taken for a backup, nor patched.
TEST_F(e2e_posix, a_draft_left_by_a_killed_run_is_removed) {
    dir.put("cc1plus.exe", unpatched);
    dir.put("cc1plus.exe.orig.partial", unpatched.substr(0, 300));
    const tool::result named = run(dir, {.args = {"cc1plus.exe.orig.partial"}});
    EXPECT_EQ(named.err, "Leaving cc1plus.exe.orig.partial alone - it is a backup\n");
    const tool::result r = run(dir, {.args = {"-b"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner +
                         "Scanning cc1plus.exe . . .\nBacked up cc1plus.exe to cc1plus.exe.orig\n"
                         "Applying patch at 0x208\n");
    EXPECT_EQ(r.err, "Removing cc1plus.exe.orig.partial, left unfinished by a run that was stopped\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "cc1plus.exe.orig.partial"));
    EXPECT_TRUE(workdir::read_file(dir.path() / "cc1plus.exe.orig") == unpatched);
}

// What arrives on `fd` until its first whole line, the writer's end, or a
// generous limit: the sign that a run has reached the point it reports.
std::string first_line_of(int fd) {
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            std::array<char, 256> chunk{};
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n <= 0) {
                break;
            }
            said.append(chunk.data(), static_cast<std::size_t>(n));
        }
    }
    return said;
}

// A lease another program never gives up: the run says once that it waits,
// and Ctrl-C ends the wait at once (the kernel would make it wait 45 s or
// more), exiting 130 with nothing written.
TEST_F(e2e_posix, a_wait_for_a_lease_ends_at_ctrl_c) {
    dir.put("cc1plus.exe", unpatched);
    const std::filesystem::path file = dir.path() / "cc1plus.exe";
    std::array<int, 2> told{};
    ASSERT_EQ(::pipe(told.data()), 0);
    // A read lease, which an open for writing breaks, never let go.
    const pid_t holder = hold_lease(file, F_RDLCK, false, told[1]);
    ASSERT_GT(holder, 0);
    ::close(told[1]);
    char state = 0;
    ASSERT_EQ(::read(told[0], &state, 1), 1);
    ::close(told[0]);
    if (state != 'l') {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "this file system gives no leases";
    }
    std::array<int, 2> err{};
    ASSERT_EQ(::pipe(err.data()), 0);
    const pid_t run = ::fork();
    if (run == 0) {
        ::dup2(err[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::chdir(dir.path().c_str());
        ::execl(NULPATCH_BINARY, NULPATCH_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(run, 0);
    ::close(err[1]);
    // Its standard error, until its first line, that it waits (or a generous
    // limit).
    std::string said = first_line_of(err[0]);
    const auto asked = std::chrono::steady_clock::now();
    ::kill(run, SIGINT);
    int status = 0;
    ::waitpid(run, &status, 0);
    const auto took = std::chrono::steady_clock::now() - asked;
    ::close(err[0]);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(said, "Waiting for another program to release cc1plus.exe\n");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_LT(took, std::chrono::seconds(20)) << "the stop waited for the lease";
    EXPECT_TRUE(workdir::read_file(file) == unpatched);
}

// A failure that concerns the whole file is told in one line, not one for
// each occurrence, and standard output names only the patches that landed:
// no descriptor left for the patches' handle (ulimit -n 4: the standard
// three and the scan's own), or the file size limit below the occurrences
// (ulimit -f), where the first refused patch gives the file up and the rest
// are counted.
TEST_F(e2e_posix, a_file_wide_failure_is_one_line) {
    constexpr std::size_t count = 2000;
    const std::string bytes = with_occurrences_every(128, count);
    struct wide_case {
        const char* why;
        tool::options opts;
        std::string out;
        std::string err;
    };
    const wide_case cases[] = {
        {"no descriptor left",
         {.max_open_files = 4},
         "",
         std::string("Can't open cc1plus.exe for writing - ") + std::strerror(EMFILE) + "\n"},
    };
    for (const wide_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        fresh.put("cc1plus.exe", bytes);
        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path(), c.opts);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner + "Scanning cc1plus.exe . . .\n" + c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(workdir::read_file(fresh.path() / "cc1plus.exe") == bytes);
    }
    {
        SCOPED_TRACE("the file size limit");
        workdir::scratch fresh;
        fresh.put("cc1plus.exe", bytes);
        constexpr std::size_t limit = 128 * 1000;  // below all but the first 1000 occurrences' ends
        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path(), {.max_file_size = limit});
        const reference::result all = reference::naive(bytes);
        std::vector<std::size_t> landed;
        for (const std::size_t p : all.at) {
            if (p + pattern.size() <= limit) {
                landed.push_back(p);
            }
        }
        ASSERT_LT(landed.size(), all.at.size());
        const std::string first = reference::patch_line(all.at[landed.size()]);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_report(r.out, banner + reference::scan_output("cc1plus.exe", landed)));
        EXPECT_EQ(r.err, "Can't write patch at " +
                             first.substr(first.find("0x"), first.size() - first.find("0x") - 1) +
                             " in cc1plus.exe - " + std::strerror(EFBIG) +
                             "\nPatches of cc1plus.exe not made after that: " +
                             std::to_string(all.at.size() - landed.size() - 1) + "\n");
    }
}

// A run killed (SIGKILL) at several points of a large backup's copy leaves
// no backup, or a whole one, never a short one under the backup's name; the
// next run with --backup removes any draft, and ends with the whole backup
// and the file patched.
TEST_F(e2e_posix, a_backup_killed_midway_is_whole_or_absent) {
    std::string bytes = with_occurrence_at(100, std::size_t{48} << 20);
    const std::filesystem::path file = dir.path() / "cc1plus.exe";
    const std::filesystem::path backup = dir.path() / "cc1plus.exe.orig";
    const std::filesystem::path draft = dir.path() / "cc1plus.exe.orig.partial";
    for (int point = 0; point < 4; ++point) {
        SCOPED_TRACE("kill " + std::to_string(point));
        std::filesystem::remove(backup);
        std::filesystem::remove(draft);
        dir.put("cc1plus.exe", bytes);
        const pid_t child = ::fork();
        if (child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::chdir(dir.path().c_str());
            ::execl(NULPATCH_BINARY, NULPATCH_BINARY, "-b", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        // The draft's first bytes, or later points of its copy, or the
        // backup made (a kill that comes too late for the copy).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const std::uintmax_t reach = (std::uintmax_t{1} << 20) * static_cast<std::uintmax_t>(point * 12);
        for (;;) {
            std::error_code e;
            const std::uintmax_t size = std::filesystem::file_size(draft, e);
            if ((!e && size >= reach) || std::filesystem::exists(backup) ||
                std::chrono::steady_clock::now() > deadline) {
                break;
            }
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        if (std::filesystem::exists(backup)) {
            EXPECT_TRUE(workdir::read_file(backup) == bytes) << "a backup that is not the original";
        }
        const tool::result again = run(dir, {.args = {"-b"}});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(workdir::read_file(backup) == bytes);
        EXPECT_FALSE(std::filesystem::exists(draft));
        EXPECT_TRUE(workdir::read_file(file) ==
                    std::string(bytes).replace(100, replacement.size(), replacement));
    }
}

}  // namespace

// A walk of a tree follows no symbolic link (one back up the tree would
// loop, one out of it would reach files the user did not name, one to a
// file would patch it under a name the walk never listed), and a folder it
// may not read gets one line, the rest of the tree still walked.
TEST_F(e2e_posix, a_walk_follows_no_link_and_goes_past_a_folder_it_cannot_read) {
    const std::string mz_unpatched = "MZ" + unpatched.substr(2);
    workdir::scratch outside;
    outside.put("away.exe", mz_unpatched);
    for (const char* folder : {"port/bin", "port/secret", "port/zzz"}) {
        std::filesystem::create_directories(dir.path() / folder);
    }
    dir.put("port/bin/gcc.exe", mz_unpatched);
    dir.put("port/secret/hidden.exe", mz_unpatched);
    dir.put("port/zzz/last.exe", mz_unpatched);
    std::filesystem::create_directory_symlink("..", dir.path() / "port/bin/loop");
    std::filesystem::create_directory_symlink(outside.path(), dir.path() / "port/out");
    std::filesystem::create_symlink("bin/gcc.exe", dir.path() / "port/link.exe");
    std::filesystem::permissions(dir.path() / "port/secret", std::filesystem::perms::none);
    const auto away = workdir::snapshot(outside.path());

    const tool::result r = run(dir, {.args = {"-r", "port"}});

    std::filesystem::permissions(dir.path() / "port/secret", std::filesystem::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + scanned("port/bin/gcc.exe") + scanned("port/zzz/last.exe") +
                         "2 programs: 2 patched (2 patches)\n");
    EXPECT_EQ(r.err, std::string("Can't read folder port/secret - ") + std::strerror(EACCES) + "\n");
    EXPECT_TRUE(workdir::read_file(dir.path() / "port/secret/hidden.exe") == mz_unpatched);
    expect_files(away, outside, {});
}

// A folder removed while the walk waits elsewhere (another program holds
// the run's lock on a file it reached first): its line says so, and the
// walk goes on to the folders after it.
TEST_F(e2e_posix, a_folder_removed_during_a_walk_is_told_and_passed) {
    const std::string mz_unpatched = "MZ" + unpatched.substr(2);
    for (const char* folder : {"port/a", "port/b", "port/c"}) {
        std::filesystem::create_directories(dir.path() / folder);
    }
    dir.put("port/a/first.exe", mz_unpatched);
    dir.put("port/b/second.exe", mz_unpatched);
    dir.put("port/c/third.exe", mz_unpatched);
    const int held = ::open((dir.path() / "port/a/first.exe").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    ASSERT_EQ(::pipe(out.data()), 0);
    ASSERT_EQ(::pipe(err.data()), 0);
    const pid_t run = ::fork();
    if (run == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::chdir(dir.path().c_str());
        ::execl(NULPATCH_BINARY, NULPATCH_BINARY, "-r", "port", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(run, 0);
    ::close(out[1]);
    ::close(err[1]);
    // Its standard error, until its first line, that it waits (or a generous
    // limit).
    std::string said = first_line_of(err[0]);
    std::filesystem::remove_all(dir.path() / "port/b");
    ::close(held);
    int status = 0;
    ::waitpid(run, &status, 0);
    const auto rest = [](int fd) {
        std::string text;
        std::array<char, 4096> chunk{};
        for (ssize_t n = 0; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) {
            text.append(chunk.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        return text;
    };
    said += rest(err[0]);
    const std::string printed = rest(out[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(said, "Waiting for another program to release port/a/first.exe\nCan't read folder port/b - " +
                        std::string(std::strerror(ENOENT)) + "\n");
    EXPECT_EQ(printed, banner + scanned("port/a/first.exe") + scanned("port/c/third.exe") +
                           "2 programs: 2 patched (2 patches)\n");
}

// A tree as deep as paths may be long costs the walk no stack (ulimit -s
// 100, of which the program has most left for its scans): it goes down
// every level the system can name, and of the level past it says once that
// the name is too long, with status 1.
TEST_F(e2e_posix, a_walk_of_a_tree_deeper_than_paths_may_be_long) {
    const std::string mz_unpatched = "MZ" + unpatched.substr(2);
    const int top = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    ASSERT_EQ(::mkdirat(top, "t", 0755), 0);
    int at = ::openat(top, "t", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(top);
    std::string path = "t";
    std::vector<std::string> programs;
    // Levels of "/d" until the path passes what the system takes (4,095
    // bytes), and a few more that only a walk through descriptors could
    // reach.
    for (int level = 0; level < 2100 && at >= 0; ++level) {
        ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
        if (level == 1000 || level == 1001) {
            const int f = ::openat(at, "p.exe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(f, 0);
            ASSERT_EQ(::write(f, mz_unpatched.data(), mz_unpatched.size()),
                      static_cast<ssize_t>(mz_unpatched.size()));
            ::close(f);
            programs.push_back(path + "/p.exe");
        }
        const int below = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = below;
        path += "/d";
    }
    ASSERT_GE(at, 0);
    ::close(at);

    const tool::result r = run(dir, {.args = {"-r", "t"}, .max_stack = 100 * 1024});

    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    // Depth first, "d" before "p.exe": the deeper program first.
    EXPECT_EQ(r.out,
              banner + scanned(programs[1]) + scanned(programs[0]) + "2 programs: 2 patched (2 patches)\n");
    const std::string too_long = std::string(" - ") + std::strerror(ENAMETOOLONG) + "\n";
    ASSERT_TRUE(r.err.starts_with("Can't read folder t/d/d/") && r.err.ends_with(too_long))
        << r.err.substr(0, 200);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    const std::size_t shown = r.err.size() - std::string("Can't read folder ").size() - too_long.size();
    EXPECT_LT(shown, 4096U);
    EXPECT_GT(shown, 4096U - 3) << "the walk stopped above the deepest level the system names";
    // std::filesystem::remove_all names each file by its whole path, which
    // the deepest levels' are too long to be: rm goes down through
    // descriptors.
    EXPECT_EQ(std::system(("rm -rf '" + (dir.path() / "t").string() + "'").c_str()), 0);
}
