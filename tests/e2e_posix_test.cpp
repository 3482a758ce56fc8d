// End to end on POSIX systems: files the tool must refuse or cannot fully
// patch, and standard output on a full device.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

using namespace e2e;

using e2e_posix = e2e::test;

// Reading a FIFO would wait for a writer, and reading a device may never end
// or have effects of its own: both are refused before any read.
TEST_F(e2e_posix, fifo_or_device_named_like_a_candidate_is_refused_without_hanging) {
    struct special_case {
        const char* why;
        bool (*make)(const std::filesystem::path&);
    };
    const special_case cases[] = {
        {"a FIFO", [](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
        {"a link to a character device",
         [](const std::filesystem::path& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
    };
    for (const special_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        ASSERT_TRUE(c.make(fresh.path() / "cc1plus"));
        fresh.put("cc1plus.exe", unpatched);
        const auto before = workdir::snapshot(fresh.path());

        // Refused at once, or not at all: a short limit shows a hang quickly.
        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path(), {.timeout_seconds = 3});

        ASSERT_FALSE(r.timed_out) << "the tool waited on " << c.why;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, banner + scanned("cc1plus.exe") + "Scanning cc1plus . . .\n");
        EXPECT_EQ(r.err, "Can't open cc1plus for reading - Not a regular file\n");
        expect_files(before, fresh, {{"cc1plus.exe", patched}});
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
// failed and go on to the other file.
TEST_F(e2e_posix, writes_refused_by_the_file_size_limit) {
    constexpr std::size_t limit = 32768;
    struct limit_case {
        const char* why;
        std::size_t at;      // an occurrence at or past the limit, after one at 1000 below it
        std::size_t stored;  // bytes of its patch that land before the limit
    };
    const limit_case cases[] = {
        {"the patch lies wholly past the limit", 40000, 0},
        {"the patch straddles the limit: a short write, then a refusal", limit - 5, 5},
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
        expected.replace(c.at, c.stored, replacement.substr(0, c.stored));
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
    const output_case cases[] = {
        {"a full device", {.out = tool::output::dev_full}, ENOSPC},
        {"a full device, in a dry run", {.args = {"-n"}, .out = tool::output::dev_full}, ENOSPC},
        // The files are opened on the lowest free descriptors, 0 and 1.
        {"standard input and output closed", {.out = tool::output::closed, .stdin_closed = true}, EBADF},
        {"a non-blocking pipe that fills, then drains", {.stdout_nonblocking_held_full = true}, EAGAIN},
    };
    for (const output_case& c : cases) {
        SCOPED_TRACE(c.why);
        workdir::scratch fresh;
        fresh.put("cc1plus.exe", unpatched);
        fresh.put("cc1plus", bytes);
        const auto before = workdir::snapshot(fresh.path());

        const tool::result r = tool::run(NULPATCH_BINARY, fresh.path(), c.opts);

        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Can't write to standard output - ") + std::strerror(c.reason) + "\n");
        if (c.opts.stdout_nonblocking_held_full) {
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

}  // namespace
