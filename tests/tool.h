// Runs programs as separate processes for the end-to-end tests.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tool {

enum class output { pipe, dev_full, closed, file };

struct options {
    std::vector<std::string> args;
    output out = output::pipe;
    // With output::file, the file that standard output goes to, made afresh.
    std::filesystem::path out_file;
    // The reader of the standard output pipe goes away, as `| head -n N`
    // does: once this many lines have arrived, or at once, before the tool
    // starts, for 0. Negative: the pipe is read to its end.
    int stdout_reader_leaves_after = -1;
    bool stdin_closed = false;
    // When set, standard output is a non-blocking pipe, left unread (so that
    // once it is full the tool's writes fail with EAGAIN) until this returns
    // true, asked every few milliseconds; then it is read as usual.
    std::function<bool()> stdout_nonblocking_held_until;
    // Added to the child's environment ("NAME=value"), ahead of this one's.
    std::vector<std::string> environment;
    // Standard error goes into the standard output pipe, as with 2>&1.
    bool merged = false;
    // RLIMIT_FSIZE for the child, whose SIGXFSZ keeps its default action
    // (killing it), as in a user's shell; 0 for no limit.
    unsigned long long max_file_size = 0;
    // POSIX only. RLIMIT_STACK and RLIMIT_NOFILE for the child, as `ulimit
    // -s` and `ulimit -n` set them; 0 for the parent's.
    unsigned long long max_stack = 0;
    unsigned long long max_open_files = 0;
    // POSIX only. RLIMIT_AS for the child, in bytes, as `ulimit -v` sets it
    // (in KiB); 0 for the parent's.
    unsigned long long max_address_space = 0;
    // POSIX only. Signals the child starts with ignored, as under nohup or in
    // a background job of a shell without job control.
    std::vector<int> ignored_signals;
    // POSIX only. Descriptors the child inherits open, from 3 upwards, as
    // from a parent that leaves its own open.
    int inherited_descriptors = 0;
    // Run without the capabilities that let root read and write any file, so
    // that permission bits mean the same as for an ordinary user.
    bool as_plain_user = true;
    int timeout_seconds = 120;
    // Leave standard output unread and kill the child (SIGKILL) once the
    // pipe is full, which stops it at a known point: blocked on its report
    // with some patches written and others not.
    bool kill_when_stdout_fills = false;
    // Leave standard output unread until the pipe is full, which holds the
    // tool at a known point, blocked on its report; then call this with the
    // tool's process id (on Windows, its Windows process id), and read on as
    // usual.
    std::function<void(int pid)> when_stdout_fills;
};

struct result {
    int status = -1;  // the exit status, or -1 when the child did not exit normally
    bool timed_out = false;
    bool killed = false;  // by kill_when_stdout_fills
    int signal = 0;       // POSIX only: the signal that ended the child, or 0
    std::string out;
    std::string err;
};

// Runs `program` with `opts.args` in `dir` and waits for it.
result run(const std::filesystem::path& program, const std::filesystem::path& dir, const options& opts = {});

// Why `as_plain_user` cannot be honoured here, or empty when it can.
std::string plain_user_unavailable();

#ifdef _WIN32
// What the system says of its error `code` (FormatMessageW, in the user's
// language) as UTF-8, less the line end and the full stop it ends with: the
// reason a message of the tool gives for it.
// `language` names one (MAKELANGID) in place of the user's.
std::string windows_reason(unsigned long code, unsigned short language = 0);
#endif

}  // namespace tool
