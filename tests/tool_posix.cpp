/*
 * Starts a program in a forked child whose standard streams, signals, descriptors and resource
 * limits come from the options, then collects its standard output and error through two pipes
 * until both reach end of file or the timeout passes. While a hold is asked for, the parent leaves
 * standard output unread and checks every 5 ms whether that pipe is full, by its queued byte count
 * or by the child sleeping in a write to descriptor 1, before it kills the child, calls back or
 * releases. As root with setpriv found and as_plain_user set, the program is started through
 * setpriv without the file-access override capabilities. Last, it reaps the child and records its
 * exit status or ending signal.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "tool.h"

namespace tool {

namespace {

const char* const setpriv_paths[] = {"/usr/bin/setpriv", "/bin/setpriv"};

// Returns the first of the two paths that is executable, or null when neither is.
const char* find_setpriv() {
    for (const char* p : setpriv_paths) {
        if (::access(p, X_OK) == 0) {
            return p;
        }
    }
    return nullptr;
}

// Only an effective root bypasses permission bits, so only then must capabilities be dropped.
bool need_setpriv() {
    return ::geteuid() == 0;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void child(const std::filesystem::path& dir, const options& opts, int out_w, int err_w,
                        std::vector<char*>& argv, std::vector<char*>& envp) {
    // Exit status 126 reports that the directory could not be entered, before anything else is set
    // up.
    if (::chdir(dir.c_str()) != 0) {
        ::_exit(126);
    }
    // Standard input is /dev/null unless stdin_closed later closes it outright.
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    switch (opts.out) {
    case output::pipe:
        ::dup2(out_w, STDOUT_FILENO);
        break;
    case output::dev_full: {
        const int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, STDOUT_FILENO);
        break;
    }
    case output::closed:
        ::close(STDOUT_FILENO);
        break;
    case output::file: {
        const int file = ::open(opts.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(file, STDOUT_FILENO);
        break;
    }
    }
    ::dup2(opts.merged ? out_w : err_w, STDERR_FILENO);
    if (opts.stdin_closed) {
        ::close(STDIN_FILENO);
    }
    // O_NONBLOCK goes on the pipe's write end that the tool inherits, so a full pipe makes its
    // writes fail with EAGAIN instead of blocking.
    if (opts.stdout_nonblocking_held_until) {
        ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    }
    ::signal(SIGXFSZ, SIG_DFL);
    for (const int ignored : opts.ignored_signals) {
        ::signal(ignored, SIG_IGN);
    }
    // Closes every descriptor from 3 to 1023, so the /dev/null opens below, each taking the lowest
    // free number, land on 3, 4 and so on.
    for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) {
        ::close(fd);
    }
    for (int i = 0; i < opts.inherited_descriptors; ++i) {
        ::open("/dev/null", O_RDONLY);
    }
    // Set last, so a low RLIMIT_NOFILE cannot refuse the opens above; the soft and hard limits are
    // equal, and a refused limit exits with 125.
    for (const auto& [resource, value] :
         {std::pair{RLIMIT_FSIZE, opts.max_file_size}, std::pair{RLIMIT_STACK, opts.max_stack},
          std::pair{RLIMIT_NOFILE, opts.max_open_files}, std::pair{RLIMIT_AS, opts.max_address_space}}) {
        if (value != 0) {
            const rlimit limit{value, value};
            if (::setrlimit(resource, &limit) != 0) {
                ::_exit(125);
            }
        }
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// One read of at most 64 KiB per call; end of file or any error but EINTR marks the stream closed,
// while EINTR leaves it open for the next poll.
void drain(int fd, std::string& into, bool& open) {
    std::array<char, 65536> chunk{};
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
        into.append(chunk.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        open = false;
    }
}

// Whether process `pid` sleeps in a write to its standard output. A pipe
// whose reader holds off is full once its writer sleeps there, though it
// may hold less than its capacity: a short write (a flush of part of the
// report) takes a page of its own, which the next write does not share
// unless it fits in what is left.
bool asleep_writing_stdout(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::array<char, 64> text{};
    const ssize_t n = ::read(fd, text.data(), text.size() - 1);
    ::close(fd);
    // The call's number, then its arguments in hexadecimal: write, fd 1.
    const std::string call(text.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    // The space after 0x1 keeps a write to descriptor 0x10 or the like from matching.
    return call.starts_with(std::to_string(SYS_write) + " 0x1 ");
}

}  // namespace

// Empty unless running as root without setpriv, the one case where run starts the program with
// root's full access despite as_plain_user.
std::string plain_user_unavailable() {
    if (need_setpriv() && find_setpriv() == nullptr) {
        return "running as root and setpriv is not installed, so permission bits cannot be tested";
    }
    return {};
}

result run(const std::filesystem::path& program, const std::filesystem::path& dir, const options& opts) {
    std::vector<std::string> words;
    const char* setpriv = find_setpriv();
    if (opts.as_plain_user && need_setpriv() && setpriv != nullptr) {
        // Removes both capabilities from the inheritable and bounding sets; "--" ends setpriv's
        // own options.
        words = {setpriv, "--inh-caps=-dac_override,-dac_read_search",
                 "--bounding-set=-dac_override,-dac_read_search", "--"};
    }
    words.push_back(program.string());
    words.insert(words.end(), opts.args.begin(), opts.args.end());
    // argv and envp point into words and variables, built before fork because the child may only
    // make async-signal-safe calls.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> variables = opts.environment;
    for (char** v = environ; *v != nullptr; ++v) {
        variables.emplace_back(*v);
    }
    std::vector<char*> envp;
    for (std::string& v : variables) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);

    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    // O_CLOEXEC keeps these ends out of the executed program; only the dup2 copies, which lose the
    // flag, stay open. On failure the result keeps status -1.
    if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    // When fork fails, pid is -1, so the loop and waitpid are skipped.
    if (pid == 0) {
        child(dir, opts, out_pipe[1], err_pipe[1], argv, envp);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    result r;
    bool out_open = true;
    // Closes the reading end of standard output's pipe: the reader has gone.
    const auto leave_stdout = [&out_pipe, &out_open] {
        ::close(out_pipe[0]);
        out_pipe[0] = -1;
        out_open = false;
    };
    // The reader leaves before any output, so the tool's first write to standard output meets a
    // pipe without a reader.
    if (opts.stdout_reader_leaves_after == 0) {
        leave_stdout();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
    bool err_open = true;
    bool fill_told = false;
    const int out_capacity = ::fcntl(out_pipe[0], F_GETPIPE_SZ);
    bool released = false;
    // Ends only when both pipes reach end of file, after the child and anything holding their
    // write ends have closed them.
    while (pid > 0 && (out_open || err_open)) {
        int queued = 0;
        const bool measured = out_open && ::ioctl(out_pipe[0], FIONREAD, &queued) == 0;
        // With a capacity of 65536, 65536 queued bytes are full; 40000 queued are full only while
        // the child sleeps in its write, and only when a kill or callback waits on it.
        const bool full =
            measured && queued > 0 &&
            (queued >= out_capacity ||
             ((opts.kill_when_stdout_fills || opts.when_stdout_fills) && asleep_writing_stdout(pid)));
        if (opts.kill_when_stdout_fills && !r.killed && full) {
            ::kill(pid, SIGKILL);
            r.killed = true;
        }
        if (opts.when_stdout_fills && !fill_told && full) {
            opts.when_stdout_fills(static_cast<int>(pid));
            fill_told = true;
        }
        // Asked on each pass until it first returns true, then never again.
        if (opts.stdout_nonblocking_held_until && !released) {
            released = opts.stdout_nonblocking_held_until();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // Once standard error is closed the child is gone; read what it left.
        const bool hold_out =
            ((opts.kill_when_stdout_fills && !r.killed) || (opts.when_stdout_fills && !fill_told) ||
             (opts.stdout_nonblocking_held_until && !released)) &&
            err_open;
        std::array<pollfd, 2> fds = {pollfd{out_open && !hold_out ? out_pipe[0] : -1, POLLIN, 0},
                                     pollfd{err_open ? err_pipe[0] : -1, POLLIN, 0}};
        // A held pass wakes every 5 ms to check fullness again; otherwise poll may wait out the
        // remaining time.
        const int wait_ms = hold_out ? 5 : static_cast<int>(left.count());
        if (::poll(fds.data(), fds.size(), wait_ms) <= 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            drain(out_pipe[0], r.out, out_open);
            // Lines are counted over everything read, so one 64 KiB read can take more lines than
            // the limit before the reader leaves.
            if (out_open && opts.stdout_reader_leaves_after > 0 &&
                std::count(r.out.begin(), r.out.end(), '\n') >= opts.stdout_reader_leaves_after) {
                leave_stdout();
            }
        }
        if (fds[1].revents != 0) {
            drain(err_pipe[0], r.err, err_open);
        }
    }
    if (out_pipe[0] >= 0) {
        ::close(out_pipe[0]);
    }
    ::close(err_pipe[0]);
    int wstatus = 0;
    // After a timeout, this reaps the killed child, which leaves status at -1 and sets signal.
    if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid) {
        if (WIFEXITED(wstatus)) {
            r.status = WEXITSTATUS(wstatus);
        } else if (WIFSIGNALED(wstatus)) {
            r.signal = WTERMSIG(wstatus);
        }
    }
    return r;
}

}  // namespace tool
