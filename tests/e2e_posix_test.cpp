// End to end on POSIX systems: files the tool must refuse or cannot fully
// patch, and standard output on a full device.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Another program holds a lease on the file (as a file server does, to know
// when to tell its clients): a patch waits for it to be given up, as any
// writer does, and lands. The lease is held by a child process that gives
// it up once told that someone opens the file for writing.
TEST_F(e2e_posix, a_patch_waits_for_a_lease) {
    dir.put("cc1plus.exe", unpatched);
    const std::filesystem::path file = dir.path() / "cc1plus.exe";
    std::array<int, 2> told{};
    ASSERT_EQ(::pipe(told.data()), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Only async-signal-safe calls: the test may have threads.
        sigset_t io;
        sigemptyset(&io);
        sigaddset(&io, SIGIO);
        sigprocmask(SIG_BLOCK, &io, nullptr);
        const int fd = ::open(file.c_str(), O_RDONLY);
        char state = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'l' : 'n';
        ::write(told[1], &state, 1);
        const timespec limit{120, 0};
        if (state == 'l' && sigtimedwait(&io, nullptr, &limit) == SIGIO) {
            state = ::fcntl(fd, F_SETLEASE, F_UNLCK) == 0 ? 'g' : 'n';
            ::write(told[1], &state, 1);
        }
        ::_exit(0);
    }
    ASSERT_GT(holder, 0);
    ::close(told[1]);
    char state = 0;
    ASSERT_EQ(::read(told[0], &state, 1), 1);
    if (state != 'l') {
        ::waitpid(holder, nullptr, 0);
        ::close(told[0]);
        GTEST_SKIP() << "this file system gives no leases";
    }

    const tool::result r = run(dir);

    const bool given_up = ::read(told[0], &state, 1) == 1 && state == 'g';
    ::close(told[0]);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(given_up) << "the lease was never broken";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, banner + scanned("cc1plus.exe"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(workdir::read_file(file), patched);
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
        EXPECT_EQ(r.out, banner + "Scanning cc1plus.exe . . .\nApplying patch at 0x3e8\n" +
                             reference::patch_line(c.at) + scanned("cc1plus"));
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
    // Enough occurrences that the report overfills a pipe.
    constexpr std::size_t count = 32768;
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
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, banner + reference::scan_output("cc1plus", at));
    std::string err;
    std::string expected(cut, '\0');
    for (const std::size_t p : at) {
        if (p + pattern.size() <= cut) {
            expected.replace(p, replacement.size(), replacement);
        } else {
            const std::string line = reference::patch_line(p);
            err += "Can't write patch at " + line.substr(line.find("0x"), line.size() - line.find("0x") - 1) +
                   " in cc1plus - the file changed while it was read\n";
        }
    }
    EXPECT_EQ(r.err, err);
    EXPECT_TRUE(workdir::read_file(file) == expected) << "bytes differ";
}

}  // namespace
