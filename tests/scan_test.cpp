// The scanner, run in process over the in-memory host: where occurrences are
// found relative to the carry, the blocks, the reads, the chunks and the end
// of the file; a randomized comparison with a naive reference; and every
// failure the host can report. The searches run with every copy of the
// prefilter the processor has, in one thread and split among threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "case_name.h"
#include "copies.h"
#include "memory_host.h"
#include "prefilter/prefilter.h"
#include "reference.h"
#include "scan/core.h"
#include "scan/scan.h"
#include "scan/split_plan.h"

// Skips a test of the split among threads where the program is built
// without them (NULPATCH_PARALLEL=OFF).
#define SKIP_WITHOUT_THREADS()                                                             \
    if (!static_cast<bool>(NULPATCH_THREADS_BUILT)) {                                      \
        GTEST_SKIP() << "built without threads (NULPATCH_PARALLEL=OFF): no file is split"; \
    }

namespace {

constexpr std::size_t w = old_nul.size();
constexpr std::size_t unlimited_read = SIZE_MAX;
const char* const name = "cc1plus";

using reference::naive;
using reference::pattern;
using reference::replacement;

std::string expected_out(const std::vector<std::size_t>& at, const std::set<std::size_t>& torn = {}) {
    return reference::scan_output(name, at, false, torn);
}

std::string scanning_line() {
    return reference::scanning_line(name);
}

std::string not_found_line() {
    return reference::not_found_line(name);
}

struct outcome {
    bool ok;
    std::string out;
    std::string err;
    std::string bytes;
};

// A split scan whose threads each wait for another (a wake-up lost, a wait
// for room or for a chunk that never comes) never ends. The limit lies far
// below the test's own, which under the sanitizers costs minutes.
constexpr auto scan_limit = std::chrono::seconds(30);

// Watches the scans from a thread of its own, started with the first: where
// one has not ended within scan_limit, fails the test and ends the program,
// since the scan's threads still hold the simulated disk that every later
// test would use.
class scan_watch {
public:
    // Never destroyed: its thread waits to the program's end.
    static scan_watch& one() {
        static scan_watch* const watch = new scan_watch;
        return *watch;
    }

    void started(const scan_settings& settings) {
        {
            const std::lock_guard<std::mutex> lock(m_);
            threads_ = settings.tuning.threads;
            chunk_size_ = settings.tuning.chunk_size;
            read_by_ = settings.seams.chunks_read_by;
            deadline_ = std::chrono::steady_clock::now() + scan_limit;
            scanning_ = true;
            ++scans_;
        }
        change_.notify_one();
    }

    void ended() {
        const std::lock_guard<std::mutex> lock(m_);
        scanning_ = false;
    }

private:
    scan_watch() : watcher_([this] { watch(); }) {}

    void watch() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            change_.wait(lock, [this] { return scanning_; });
            const std::uint64_t scan = scans_;
            if (!change_.wait_until(lock, deadline_, [this, scan] { return !scanning_ || scans_ != scan; })) {
                ADD_FAILURE() << "the scan (" << threads_ << " thread(s), 0 for one per processor; chunks of "
                              << chunk_size_ << " bytes, 0 for a thread's share; read by "
                              << (read_by_ == chunk_reader::helpers          ? "helpers"
                                  : read_by_ == chunk_reader::calling_thread ? "the calling thread"
                                                                             : "the first there")
                              << ") did not end within " << scan_limit.count()
                              << " s: its threads wait for one another, or for a chunk that never comes";
                std::fflush(stdout);
                std::_Exit(EXIT_FAILURE);
            }
        }
    }

    std::mutex m_;
    std::condition_variable change_;  // a scan started
    bool scanning_ = false;
    std::uint64_t scans_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    unsigned threads_ = 0;
    std::int64_t chunk_size_ = 0;
    chunk_reader read_by_ = chunk_reader::first_there;
    std::thread watcher_;
};

// Scans `name` on the simulated disk as it stands and collects everything
// that came of it.
outcome run_scan(const scan_settings& settings = {}) {
    memory_host::disk().out.clear();
    memory_host::disk().err.clear();
    host::console to;
    scan_watch::one().started(settings);
    const bool ok = !scan(name, to, settings).failed;
    scan_watch::one().ended();
    EXPECT_TRUE(memory_host::disk().open.empty()) << "a handle was left open";
    return {ok, memory_host::disk().out, memory_host::disk().err, memory_host::disk().files[name].bytes};
}

// Filler rich in near misses: "/dev/null" followed by a non-zero byte,
// "/dev/nul" and its zero, and plenty of lone slashes and zeros, so the
// prefilter passes often and the exact comparison has to say no.
std::string filler(std::size_t length) {
    const std::string unit = std::string("/dev/nullX/dev/nul") + '\0' + "ab/" + '\0' + "dev/null/";
    std::string bytes;
    while (bytes.size() < length) {
        bytes += unit;
    }
    bytes.resize(length);
    return bytes;
}

// `length` bytes of filler with the pattern written at each of `at`.
std::string filler_with(std::size_t length, const std::vector<std::size_t>& at) {
    std::string bytes = filler(length);
    for (std::size_t p : at) {
        bytes.replace(p, w, pattern);
    }
    return bytes;
}

// How the file is read: by one thread, or split into chunks among 2 to 8
// threads whatever its size, so the chunks' edges fall on small files. Each
// chunk after the first is read either by a helper thread or by the calling
// thread, whichever gets there first in a real run; each order is chosen
// here, so that a fault in either shows every time. Chunks of 997 bytes
// outnumber the slots for what helpers find ahead of the patching, so slots
// are used again and helpers wait for room.
struct path {
    std::string name;
    std::int64_t split_from;
    unsigned threads;
    chunk_reader read_by = chunk_reader::first_there;
    std::int64_t chunk_size = 0;
};

constexpr std::int64_t never_split = std::numeric_limits<std::int64_t>::max();

const std::vector<path> paths = {
    {"one_thread", never_split, 1},
    {"2_chunks_helpers", 0, 2, chunk_reader::helpers},
    {"2_chunks_caller", 0, 2, chunk_reader::calling_thread},
    {"8_chunks_helpers", 0, 8, chunk_reader::helpers},
    {"8_chunks_caller", 0, 8, chunk_reader::calling_thread},
    {"997_bytes_helpers", 0, 4, chunk_reader::helpers, 997},
    {"997_bytes_first_there", 0, 4, chunk_reader::first_there, 997},
};

// A file of 40000 bytes split four ways: the chunks start at 10000, 20000
// and 30000.
const std::vector<path> four_ways = {
    paths[0],
    {"4_chunks_helpers", 0, 4, chunk_reader::helpers},
    {"4_chunks_caller", 0, 4, chunk_reader::calling_thread},
};

// Chunks of 100 bytes read by helpers: they run as far ahead of the
// patching as they may, and wait there for room.
const path far_ahead = {"100_bytes_helpers", 0, 4, chunk_reader::helpers, 100};

std::ostream& operator<<(std::ostream& os, const path& how) {
    return os << how.name;
}

scan_settings settings_for(prefilter::finder finder, const path& how) {
    return {.options = {},
            .tuning = {.prefilter = finder,
                       .split_from = how.split_from,
                       .threads = how.threads,
                       .chunk_size = how.chunk_size},
            .seams = {.chunks_read_by = how.read_by}};
}

// The scan of `bytes`, alone on a fresh disk, on the path `how`.
outcome scan_of(const std::string& bytes, const path& how, bool dry_run) {
    memory_host::reset();
    memory_host::disk().files[name].bytes = bytes;
    scan_settings settings = settings_for(nullptr, how);
    settings.options.dry_run = dry_run;
    return run_scan(settings);
}

struct layout_case {
    std::string why;
    std::size_t length;
    std::vector<std::size_t> at;
};

std::ostream& operator<<(std::ostream& os, const layout_case& c) {
    return os << c.why << " (length " << c.length << ")";
}

// Positions around each boundary of the reading, derived from its sizes.
// A block compares the positions of its carry and of its own first
// block_size - carry_size bytes; what lies near an edge is where a fault in
// the limits, the carry or the tail would show.
std::vector<layout_case> layout_cases() {
    const std::size_t first_block_end = carry_size + block_size;  // data in the buffer after one block
    const std::size_t refill = carry_size + read_size;            // file position of the second read
    const std::size_t long_file = refill + 3 * block_size;
    std::vector<layout_case> cases = {
        {"empty file", 0, {}},
        {"shorter than the pattern", w - 1, {}},
        {"the file is exactly one occurrence", w, {0}},
        {"no longer than the carry, occurrence last", carry_size - 3, {carry_size - 3 - w}},
        {"at the start", 100, {0}},
        {"ends with the first carry", 100, {carry_size - w}},
        {"straddles the first carry and the first block", 100, {carry_size - 5}},
        {"last position the first block compares", 2000, {block_size - 1}},
        {"first position the second block compares", 2000, {block_size}},
        {"ends where the first block's data ends", 2000, {first_block_end - w}},
        {"spans the end of the first block's data", 2000, {first_block_end - 8}},
        {"starts where the second block's data starts", 2000, {first_block_end}},
        {"back to back across the first block's end", 2000, {block_size - w, block_size}},
        {"back to back from the first block's last compare", 2000, {block_size - 1, block_size - 1 + w}},
        {"ends where the first read ends", long_file, {refill - w}},
        {"spans the second read", long_file, {refill - 5}},
        {"starts the carry moved to the front", long_file, {read_size}},
        {"starts where the second read starts", long_file, {refill}},
        {"one in every block of a long file", long_file, {}},
    };
    for (std::size_t p = 3; p + w <= long_file; p += block_size - 1) {
        cases.back().at.push_back(p);
    }
    // The last ten bytes of files whose data ends exactly after the carry and
    // k blocks (so the occurrence lies wholly in the carried tail), and one
    // byte either side.
    for (std::size_t blocks : {std::size_t{0}, std::size_t{1}, std::size_t{2}, read_size / block_size,
                               read_size / block_size + 1}) {
        const std::size_t edge = carry_size + blocks * block_size;
        for (const auto& [length, where] :
             {std::pair{edge - 1, "1 short of"}, std::pair{edge, "at"}, std::pair{edge + 1, "1 past"}}) {
            cases.push_back(
                {"last ten end " + std::string(where) + " carry and " + std::to_string(blocks) + " blocks",
                 length,
                 {length - w}});
        }
    }
    return cases;
}

class layout : public ::testing::TestWithParam<std::tuple<layout_case, std::string, path>> {
protected:
    void SetUp() override {
        memory_host::reset();
    }
};

TEST_P(layout, finds_each_once_in_order) {
    const auto& [c, copy, how] = GetParam();
    USE_COPY_OR_SKIP(finder, copy);
    std::string bytes = filler(c.length);
    for (std::size_t p : c.at) {
        bytes.replace(p, w, pattern);
    }
    const reference::result expected = naive(bytes);
    ASSERT_EQ(expected.at, c.at) << "the fixture holds an occurrence it did not plant";
    memory_host::disk().files[name].bytes = bytes;

    const outcome got = run_scan(settings_for(finder, how));

    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.out, expected_out(c.at));
    EXPECT_EQ(got.err, c.at.empty() ? not_found_line() : "");
    EXPECT_EQ(got.bytes, expected.patched);
}

INSTANTIATE_TEST_SUITE_P(layouts, layout,
                         ::testing::Combine(::testing::ValuesIn(layout_cases()),
                                            ::testing::ValuesIn(copies::copy_names),
                                            ::testing::ValuesIn(paths)),
                         [](const auto& p) {
                             return case_name(std::get<0>(p.param).why) + "_" + std::get<1>(p.param) + "_" +
                                    std::get<2>(p.param).name;
                         });

// Strings that only look like the pattern, and strings that hold it: each
// found occurrence reported and patched, and nothing else reported, patched
// or refused, nor said to be found in a dry run.
TEST(scan_bytes, near_misses_and_embedded_occurrences) {
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::vector<std::size_t>>> cases = {
        {"/dev/nullx"s, {}},
        {"/dev/null"s, {}},  // no zero byte: the file ends first
        {"/dev/nul\0\0"s, {}},
        {"/Dev/null\0"s, {}},
        {"\\dev/null\0"s, {}},
        {"x/dev/null\0"s, {1}},
        {"/usr/dev/null\0"s, {4}},  // a longer path: its last ten bytes match
        {"/dev/null/dev/null\0"s, {9}},
        {"/dev/null\0/dev/null\0"s, {0, 10}},
        {"/dev/null\0\0/dev/null\0"s, {0, 11}},
        // "n" or "nu" and "v/null" around other bytes: a string of a
        // program's own, never a patch cut short. The last has each byte the
        // patch's or the old string's, but not as a patch leaves them.
        {"nXYv/null\0"s, {}},
        {"nodv/null\0"s, {}},
        {"ndXv/null\0"s, {}},
        {"nuXv/null\0"s, {}},
        {"nudv/null\0"s, {}},
        {"xnXYv/null\0"s, {}},
        {"ndlv/null\0"s, {}},
        // A patch's head before a tail that is not the old string's.
        {"nuev/nuXl\0"s, {}},
        {"nulv/Xull\0"s, {}},
    };
    for (const auto& [bytes, at] : cases) {
        for (const bool dry_run : {false, true}) {
            SCOPED_TRACE(::testing::PrintToString(bytes) + (dry_run ? ", dry run" : ""));
            memory_host::reset();
            memory_host::disk().files[name].bytes = bytes;
            scan_settings settings;
            settings.options.dry_run = dry_run;
            const outcome got = run_scan(settings);
            EXPECT_TRUE(got.ok);
            EXPECT_EQ(got.out, reference::scan_output(name, at, dry_run));
            EXPECT_EQ(got.err, at.empty() ? not_found_line() : "");
            EXPECT_EQ(got.bytes, dry_run ? bytes : naive(bytes).patched);
            EXPECT_EQ(got.bytes.size(), bytes.size());
        }
    }
    // The head of a longer string is kept in front of the replacement.
    memory_host::reset();
    memory_host::disk().files[name].bytes = "/usr/dev/null"s + '\0';
    EXPECT_EQ(run_scan().bytes, "/usr"s + "nul" + std::string(7, '\0'));
}

// A file that starts with the magic of an ELF or Mach-O program is left
// alone, whatever it holds after; anything else is scanned, including a file
// that holds the magic further on or is too short to hold it.
TEST(scan_bytes, unix_programs_are_left_alone) {
    using namespace std::string_literals;
    const std::string rest = "\x01\x02"s + pattern + "tail";
    struct magic_case {
        std::string bytes;
        bool left_alone;
    };
    const std::vector<magic_case> cases = {
        {"\x7f"
         "ELF"s +
             rest,
         true},
        {"\xfe\xed\xfa\xce"s + rest, true},
        {"\xfe\xed\xfa\xcf"s + rest, true},
        {"\xce\xfa\xed\xfe"s + rest, true},
        {"\xcf\xfa\xed\xfe"s + rest, true},
        {"\xca\xfe\xba\xbe"s + rest, true},
        {"\x7f"
         "ELF"s,
         true},
        {"MZ\x90\x00"s + rest, false},
        {"x\x7f"
         "ELF"s +
             rest,
         false},
        {"\x7f"
         "ELG"s +
             rest,
         false},
        {"\x7f"
         "EL"s,
         false},
        {pattern + "\x7f"
                   "ELF",
         false},
    };
    for (const std::size_t max_read : {unlimited_read, std::size_t{1}}) {
        for (const magic_case& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c.bytes) + ", reads of at most " +
                         std::to_string(max_read));
            memory_host::reset();
            memory_host::disk().files[name].bytes = c.bytes;
            memory_host::disk().max_read = max_read;

            const outcome got = run_scan();

            EXPECT_TRUE(got.ok);
            if (c.left_alone) {
                EXPECT_EQ(got.out, scanning_line());
                EXPECT_EQ(got.err, reference::leaving_line(name));
                EXPECT_EQ(got.bytes, c.bytes);
                EXPECT_EQ(memory_host::disk().calls[memory_host::op::open_write], 0);
            } else {
                const reference::result expected = naive(c.bytes);
                EXPECT_EQ(got.out, expected_out(expected.at));
                EXPECT_EQ(got.err, expected.at.empty() ? not_found_line() : "");
                EXPECT_EQ(got.bytes, expected.patched);
            }
        }
    }
}

// The magic is known after four bytes, and nothing past them is read: a
// read that would fail later is never made.
TEST(scan_bytes, nothing_past_the_magic_is_read) {
    memory_host::reset();
    const std::string bytes =
        "\x7f"
        "ELF" +
        pattern + filler(100);
    memory_host::disk().files[name].bytes = bytes;
    memory_host::disk().max_read = 1;
    memory_host::disk().faults = {{memory_host::op::read, 5, EIO, true}};

    const outcome got = run_scan();

    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.err, reference::leaving_line(name));
    EXPECT_EQ(got.bytes, bytes);
    EXPECT_EQ(memory_host::disk().calls[memory_host::op::read], 4);
}

TEST(scan_bytes, second_scan_finds_nothing_and_writes_nothing) {
    memory_host::reset();
    std::string bytes = filler(3000);
    bytes.replace(700, w, pattern);
    memory_host::disk().files[name].bytes = bytes;
    ASSERT_EQ(run_scan().out, expected_out({700}));
    memory_host::disk().calls.clear();

    const outcome again = run_scan();
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.out, scanning_line());
    EXPECT_EQ(again.err, not_found_line());
    EXPECT_EQ(again.bytes, naive(bytes).patched);
    EXPECT_EQ(memory_host::disk().calls[memory_host::op::open_write], 0);
}

TEST(scan_bytes, a_file_without_occurrences_is_never_opened_for_writing) {
    memory_host::reset();
    memory_host::disk().files[name].bytes = filler(read_size + 3 * block_size);
    const outcome got = run_scan();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.err, not_found_line());
    EXPECT_EQ(memory_host::disk().calls[memory_host::op::open_write], 0);
    EXPECT_EQ(memory_host::disk().calls[memory_host::op::write], 0);
}

// For a file that may not be written: what its first bytes say it is (a Unix
// program, one for MS-DOS or Windows, or neither), read no further than its
// magic, saying nothing, and opening nothing for writing; a file that cannot
// be read is neither program.
TEST(scan_bytes, a_file_that_may_not_be_written_is_known_by_its_first_bytes) {
    using namespace std::string_literals;
    using memory_host::op;
    struct unix_case {
        std::string why;
        std::string bytes;
        std::vector<memory_host::fault> faults;
        std::size_t max_read;
        file_kind kind;
    };
    const std::string elf =
        "\x7f"
        "ELF"s +
        pattern + filler(100);
    const std::vector<unix_case> cases = {
        {"ELF", elf, {}, unlimited_read, file_kind::unix_program},
        {"Mach-O, universal", "\xca\xfe\xba\xbe"s + pattern, {}, unlimited_read, file_kind::unix_program},
        {"ELF, read a byte at a time", elf, {}, 1, file_kind::unix_program},
        {"MZ", "MZ\x90\x00"s + pattern, {}, unlimited_read, file_kind::dos_program},
        {"MZ, read a byte at a time", "MZ\x90\x00"s + pattern, {}, 1, file_kind::dos_program},
        {"MZ and nothing after", "MZ", {}, unlimited_read, file_kind::dos_program},
        {"M alone", "M", {}, unlimited_read, file_kind::other},
        {"text", "/dev/null"s + pattern, {}, unlimited_read, file_kind::other},
        {"shorter than the magic",
         "\x7f"
         "EL"s,
         {},
         unlimited_read,
         file_kind::other},
        {"empty", "", {}, unlimited_read, file_kind::other},
        {"cannot be opened for reading", elf, {{op::open_read, 1, EACCES}}, unlimited_read, file_kind::other},
        {"the read fails", elf, {{op::read, 1, EIO, true}}, unlimited_read, file_kind::other},
        {"the read fails after two bytes", elf, {{op::read, 3, EIO, true}}, 1, file_kind::other},
    };
    for (const unix_case& c : cases) {
        SCOPED_TRACE(c.why);
        memory_host::reset();
        memory_host::disk().files[name] = {c.bytes, true};
        memory_host::disk().faults = c.faults;
        memory_host::disk().max_read = c.max_read;
        EXPECT_EQ(kind_of(name), c.kind);

        EXPECT_EQ(memory_host::disk().out, "");
        EXPECT_EQ(memory_host::disk().err, "");
        EXPECT_TRUE(memory_host::disk().open.empty()) << "a handle was left open";
        EXPECT_EQ(memory_host::disk().calls[op::open_write], 0);
        EXPECT_LE(memory_host::disk().calls[op::read], 4);
        EXPECT_TRUE(memory_host::disk().files[name].bytes == c.bytes);
    }
}

// For a walk of a tree: a file that is no program for MS-DOS or Windows is
// passed over after its first bytes, without a word, a lock or a handle for
// writing; a program with nothing to patch says nothing either; one with
// something to say is named just before it, and its report counts what it
// did.
TEST(scan_bytes, a_walk_names_only_the_programs_with_something_to_say) {
    using namespace std::string_literals;
    using memory_host::op;
    const std::string mz_to_patch = "MZ"s + filler_with(700, {520}).substr(2);
    struct walk_case {
        std::string why;
        std::string bytes;
        std::vector<memory_host::fault> faults;
        std::string out;
        std::string err;
        scan_report report;
    };
    const std::vector<walk_case> cases = {
        {"text that holds the string", filler_with(700, {520}), {}, "", "", {.not_a_program = true}},
        {"a Unix program",
         "\x7f"s + "ELF" + filler_with(700, {520}).substr(4),
         {},
         "",
         "",
         {.not_a_program = true}},
        {"one byte", "M", {}, "", "", {.not_a_program = true}},
        {"a program with nothing to patch", "MZ"s + filler(700).substr(2), {}, "", "", {}},
        {"a program to patch", mz_to_patch, {}, expected_out({520}), "", {.patches = 1}},
        {"a program whose read fails",
         mz_to_patch,
         {{op::read, 2, EIO, true}},
         scanning_line(),
         "Can't read cc1plus - " + std::string(std::strerror(EIO)) + "\n",
         {.failed = true}},
    };
    for (const walk_case& c : cases) {
        SCOPED_TRACE(c.why);
        memory_host::reset();
        memory_host::disk().files[name] = {c.bytes};
        memory_host::disk().faults = c.faults;
        host::console to;
        scan_settings settings;
        settings.options.quiet = true;
        settings.options.programs_only = true;

        const scan_report got = scan(name, to, settings);

        EXPECT_EQ(memory_host::disk().out, c.out);
        EXPECT_EQ(memory_host::disk().err, c.err);
        EXPECT_EQ(got.failed, c.report.failed);
        EXPECT_EQ(got.patches, c.report.patches);
        EXPECT_EQ(got.not_a_program, c.report.not_a_program);
        EXPECT_FALSE(got.unix_program);
        if (c.report.not_a_program) {
            EXPECT_LE(memory_host::disk().calls[op::read], 2) << "read past the first bytes";
            EXPECT_EQ(memory_host::disk().calls[op::open_write], 0);
        }
        EXPECT_TRUE(memory_host::disk().open.empty()) << "a handle was left open";
    }
}

// Random contents made of pieces that matter: the pattern, its prefixes, the
// pattern with one byte changed, lone slashes and zeros, and random bytes;
// over lengths that cluster around the reading's boundaries, with hosts that
// return short reads, read by one thread or split among 2 to 8.
class each_copy : public ::testing::TestWithParam<std::string> {};

TEST_P(each_copy, matches_the_naive_reference_on_random_files) {
    USE_COPY_OR_SKIP(finder, GetParam());
    std::mt19937_64 rng(20261214);
    auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const std::vector<std::size_t> edges = {0,
                                            carry_size,
                                            carry_size + block_size,
                                            carry_size + 2 * block_size,
                                            carry_size + 7 * block_size,
                                            carry_size + read_size};
    const std::vector<std::size_t> read_limits = {SIZE_MAX, 1, 9, 16, 511, 513, 4096};

    for (int round = 0; round < 600; ++round) {
        // Within 15 bytes either side of a boundary.
        const std::size_t length = std::max<std::size_t>(edges[pick(edges.size())] + pick(31), 15) - 15;
        std::string bytes;
        while (bytes.size() < length) {
            switch (pick(6)) {
            case 0:
                bytes += pattern;
                break;
            case 1:
                bytes += pattern.substr(0, pick(w));
                break;
            case 2: {
                std::string spoiled = pattern;
                spoiled[pick(w)] = static_cast<char>(pick(256));
                bytes += spoiled;
                break;
            }
            case 3:
                bytes += pick(2) == 0 ? '/' : '\0';
                break;
            default:
                bytes += static_cast<char>(pick(256));
            }
        }
        // Sometimes cut the file off in the middle of the last piece.
        if (pick(2) == 0) {
            bytes.resize(length);
        }
        memory_host::reset();
        memory_host::disk().files[name].bytes = bytes;
        memory_host::disk().max_read = read_limits[pick(read_limits.size())];
        const path how = pick(3) == 0
                             ? paths[0]
                             : path{"chunks", 0, static_cast<unsigned>(2 + pick(7)),
                                    pick(2) == 0 ? chunk_reader::helpers : chunk_reader::calling_thread,
                                    pick(2) == 0 ? 0 : static_cast<std::int64_t>(1 + pick(5000))};
        SCOPED_TRACE("round " + std::to_string(round) + ", length " + std::to_string(bytes.size()) +
                     ", reads of at most " + std::to_string(memory_host::disk().max_read) + ", " +
                     std::to_string(how.threads) + " thread(s), chunks of " + std::to_string(how.chunk_size) +
                     " (0: a thread's share) read by " +
                     (how.read_by == chunk_reader::helpers ? "helpers" : "the caller"));

        const reference::result expected = naive(bytes);
        const outcome got = run_scan(settings_for(finder, how));
        ASSERT_TRUE(got.ok);
        ASSERT_EQ(got.out, expected_out(expected.at, expected.torn));
        ASSERT_EQ(got.err, expected.at.empty() ? not_found_line() : "");
        ASSERT_EQ(got.bytes, expected.patched);
    }
}

INSTANTIATE_TEST_SUITE_P(prefilter_copies, each_copy, ::testing::ValuesIn(copies::copy_names),
                         [](const auto& p) { return p.param; });

// Failures of the host, each on a file with occurrences at 100, 2010 and
// 4000, patched in that order.
const std::vector<std::size_t> planted = {100, 2010, 4000};

constexpr std::size_t unlimited = SIZE_MAX;

struct fault_case {
    std::string why;
    std::vector<memory_host::fault> faults;
    std::size_t max_read = unlimited;  // most bytes one read returns
    std::size_t max_write = unlimited;
    bool writes_store_nothing = false;
    bool ok = false;
    std::vector<std::size_t> applied = planted;  // "Applying patch" lines expected
    std::vector<std::size_t> landed;             // occurrences that must read new_nul afterwards
    std::string err;
};

std::ostream& operator<<(std::ostream& os, const fault_case& c) {
    return os << c.why;
}

std::string reason(int e) {
    return std::strerror(e);
}

std::string patch_failed(const std::string& at, const std::string& why) {
    return "Can't write patch at " + at + " in cc1plus - " + why + "\n";
}

// Where a patch failed, the file is given up: the occurrences after it (none
// where the count is 0 or less) are counted in one line, not each told.
std::string not_made(int count) {
    return count <= 0 ? "" : "Patches of cc1plus not made after that: " + std::to_string(count) + "\n";
}

std::string not_saved(const std::string& why) {
    return "Can't save the patches of cc1plus to disk - " + why + "\n";
}

// A position as the messages give it: "0x" and lowercase hex.
std::string hex_position(std::size_t p) {
    const std::string patch = reference::patch_line(p);
    const std::size_t at = patch.find("0x");
    return patch.substr(at, patch.size() - at - 1);
}

std::vector<fault_case> fault_cases() {
    using memory_host::op;
    const std::string open_failed = "Can't open cc1plus for reading - " + reason(EACCES) + "\n";
    const std::string read_failed = "Can't read cc1plus - " + reason(EIO) + "\n";
    const std::vector<std::size_t>& every = planted;
    // clang-format off
    return {
        {.why = "the read handle cannot be opened", .faults = {{op::open_read, 1, EACCES}},
         .applied = {}, .err = open_failed},
        {.why = "the first read fails", .faults = {{op::read, 1, EIO}}, .applied = {}, .err = read_failed},
        // Reads of 1000 bytes: the prime, then 16..1016 and 1016..2016, and
        // the fourth read fails. The occurrence at 100 lies in the data read;
        // the one at 2010 straddles its end and must not be compared.
        {.why = "a read fails mid-file", .faults = {{op::read, 4, EIO, true}}, .max_read = 1000,
         .applied = {100}, .landed = {100}, .err = read_failed},
        // Told once, before any patch is announced: no line for each
        // occurrence, and none lands.
        {.why = "the patches' handle cannot be opened", .faults = {{op::open_write, 1, EBUSY}},
         .applied = {}, .err = "Can't open cc1plus for writing - " + reason(EBUSY) + "\n"},
        // The patch reads its ten bytes back first: the first read through
        // the patches' handle.
        // A patch is told once it has landed; one that fails gives the file
        // up, and the occurrences after it are counted.
        {.why = "the first patch cannot read its bytes back", .faults = {{op::read, 1, EIO, false, true}},
         .applied = {}, .err = patch_failed("0x64", reason(EIO)) + not_made(2)},
        {.why = "the second patch cannot write", .faults = {{op::write, 2, ENOSPC}},
         .applied = {100}, .landed = {100}, .err = patch_failed("0x7da", reason(ENOSPC)) + not_made(1)},
        // Writes of four bytes: the first patch takes three calls, and the
        // first call of the second fails.
        {.why = "a write fails after short writes", .faults = {{op::write, 4, EIO}}, .max_write = 4,
         .applied = {100}, .landed = {100}, .err = patch_failed("0x7da", reason(EIO)) + not_made(1)},
        // The bytes may have landed, but a failed flush or close means no one
        // can tell whether they reached the disk.
        {.why = "flushing the patches fails", .faults = {{op::flush, 1, EIO}},
         .landed = every, .err = not_saved(reason(EIO))},
        {.why = "closing the patches' handle fails", .faults = {{op::close, 1, EIO}},
         .landed = every, .err = not_saved(reason(EIO))},
        // Nothing was written through the read handle, so nothing is lost.
        {.why = "closing the read handle fails", .faults = {{op::close, 1, EIO, true}}, .ok = true,
         .landed = every},
        {.why = "writes store one byte at a time", .max_write = 1, .ok = true, .landed = every},
        {.why = "writes store three bytes at a time", .max_write = 3, .ok = true, .landed = every},
        {.why = "reads return one byte at a time", .max_read = 1, .ok = true, .landed = every},
        {.why = "writes store nothing", .writes_store_nothing = true, .applied = {},
         .err = patch_failed("0x64", "Write stored no bytes") + not_made(2)},
    };
    // clang-format on
}

class faults : public ::testing::TestWithParam<fault_case> {};

TEST_P(faults, are_reported_and_touch_nothing_else) {
    const fault_case& c = GetParam();
    memory_host::reset();
    std::string bytes = filler_with(5000, planted);
    memory_host::disk().files[name].bytes = bytes;
    memory_host::disk().faults = c.faults;
    memory_host::disk().max_read = c.max_read;
    memory_host::disk().max_write = c.max_write;
    memory_host::disk().writes_store_nothing = c.writes_store_nothing;

    const outcome got = run_scan();

    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.out, expected_out(c.applied));
    EXPECT_EQ(got.err, c.err);
    std::string expected = bytes;
    for (std::size_t p : c.landed) {
        expected.replace(p, w, replacement);
    }
    EXPECT_EQ(got.bytes.size(), bytes.size());
    EXPECT_EQ(got.bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(host_faults, faults, ::testing::ValuesIn(fault_cases()),
                         [](const auto& p) { return case_name(p.param.why); });

// A write that stores part of a patch and then fails (a full disk, a file
// size limit, an I/O error) is undone: the bytes that landed are put back, so
// that the file holds the old bytes at the first occurrence, whether or not
// the host told how many it stored, and the file is given up, the other
// occurrences counted. Only where putting them back fails too does a second
// line say that the file holds neither there. Writes: 1 the patch at 100,
// 2 its undo.
struct partial_case {
    std::string why;
    bool tells_stored;
    std::vector<memory_host::fault> faults;  // on the undo's read or write
    bool undone;
    std::string undo_err;
};

std::ostream& operator<<(std::ostream& os, const partial_case& c) {
    return os << c.why;
}

class partial_write : public ::testing::TestWithParam<std::tuple<partial_case, std::size_t>> {};

TEST_P(partial_write, is_undone_or_said_to_be_neither) {
    const auto& [c, stored] = GetParam();
    memory_host::reset();
    const std::string bytes = filler_with(5000, planted);
    memory_host::disk().files[name].bytes = bytes;
    memory_host::disk().partial = {
        .nth = 1, .stored = stored, .error = ENOSPC, .tells_stored = c.tells_stored};
    memory_host::disk().faults = c.faults;

    const outcome got = run_scan();

    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.out, expected_out({}));
    std::string err = patch_failed("0x64", reason(ENOSPC));
    if (!c.undone) {
        err += "Can't undo the partial patch at 0x64 in cc1plus - " + c.undo_err +
               "; it holds neither /dev/null nor nul there now: restore cc1plus from its archive\n";
    }
    EXPECT_EQ(got.err, err + not_made(2));
    std::string expected = bytes;
    if (!c.undone) {
        expected.replace(100, stored, replacement.substr(0, stored));
    }
    EXPECT_EQ(got.bytes, expected);
}

std::vector<partial_case> partial_cases() {
    using memory_host::op;
    return {
        {"told", true, {}, true, ""},
        {"told only as a failure", false, {}, true, ""},
        // All ten go back where the file cannot tell which landed.
        // The undo's read is the second through the patches' handle, after
        // the patch's own.
        {"told only as a failure, and read back fails", false, {{op::read, 2, EIO, false, true}}, true, ""},
        {"told, and putting back fails", true, {{op::write, 2, EIO}}, false, reason(EIO)},
        {"told only as a failure, and putting back fails", false, {{op::write, 2, EIO}}, false, reason(EIO)},
    };
}

INSTANTIATE_TEST_SUITE_P(stored_parts, partial_write,
                         ::testing::Combine(::testing::ValuesIn(partial_cases()),
                                            ::testing::Range(std::size_t{1}, w)),
                         [](const auto& p) {
                             return case_name(std::get<0>(p.param).why) + "_" +
                                    std::to_string(std::get<1>(p.param)) + "_stored";
                         });

// A read that fails at a position, whichever handle gets there: the
// occurrences whose ten bytes lie before it are patched, in order, nothing at
// or past it is, and the message is the one-thread scan's. Files of 40000
// bytes; split four ways, the chunks start at 10000, 20000 and 30000.
struct read_failure_case {
    std::string why;
    std::vector<std::size_t> at;
    std::int64_t fails_from;
    // Only a read that reaches that position fails; reads past it succeed,
    // so a chunk after the failed one could be read and patched.
    bool only_there = false;
};

std::ostream& operator<<(std::ostream& os, const read_failure_case& c) {
    return os << c.why;
}

class read_failures : public ::testing::TestWithParam<std::tuple<read_failure_case, path>> {};

TEST_P(read_failures, keep_what_came_before) {
    const auto& [c, how] = GetParam();
    memory_host::reset();
    std::string bytes = filler_with(40000, c.at);
    ASSERT_EQ(naive(bytes).at, c.at) << "the fixture holds an occurrence it did not plant";
    memory_host::disk().files[name].bytes = bytes;
    memory_host::disk().reads_fail = {.from = c.fails_from, .only_there = c.only_there, .error = EIO};

    const outcome got = run_scan(settings_for(nullptr, how));

    std::vector<std::size_t> before;
    std::string expected = bytes;
    for (std::size_t p : c.at) {
        if (static_cast<std::int64_t>(p + w) <= c.fails_from) {
            before.push_back(p);
            expected.replace(p, w, replacement);
        }
    }
    const bool fails = c.fails_from < static_cast<std::int64_t>(bytes.size());
    EXPECT_EQ(got.ok, !fails);
    EXPECT_EQ(got.out, expected_out(before));
    EXPECT_EQ(got.err, fails ? "Can't read cc1plus - " + reason(EIO) + "\n" : "");
    EXPECT_EQ(got.bytes, expected);
}

const std::vector<std::size_t> around_chunks = {100, 9990, 10000, 19995, 25000, 29991, 39990};

// Occurrences back to back at every position from `from` on while they end
// by `to`.
std::vector<std::size_t> back_to_back_until(std::size_t from, std::size_t to) {
    std::vector<std::size_t> at;
    for (std::size_t p = from; p + w <= to; p += w) {
        at.push_back(p);
    }
    return at;
}

std::vector<read_failure_case> read_failure_cases() {
    // The last chunk holds more occurrences than its queue.
    std::vector<std::size_t> last_full = {100, 12000};
    for (std::size_t p = 30100; last_full.size() < 102; p += 60) {
        last_full.push_back(p);
    }
    return {
        {"at the first byte", around_chunks, 0},
        {"in the first chunk", around_chunks, 5000},
        {"a window's end before the first chunk's end", around_chunks, 10000},
        {"one byte short of a window's end", around_chunks, 20004},
        {"where the second chunk's overlap ends", around_chunks, 20009},
        {"in the last chunk", around_chunks, 35000},
        {"never", around_chunks, memory_host::never},
        // Far more occurrences than a chunk's queue holds, so its helper
        // waits for the patches to catch up.
        {"after back-to-back occurrences", back_to_back_until(5000, 22000), 21000},
        // The chunks after the failed one read well; none of them may be
        // patched, nor hide the failure.
        {"only at one position in the second chunk", around_chunks, 15000, true},
        // Back-to-back occurrences keep the patching slow, so that helpers
        // wait for room far ahead of it when the failed chunk ends the scan;
        // with chunks of 100 bytes, the failure lies in one chunk only, and
        // leaves two helpers to wait.
        {"only at one position, after back-to-back occurrences", back_to_back_until(100, 15000), 15050, true},
        // Its helper waits for room in the last chunk's queue until it is
        // told to stop.
        {"only in the second chunk, the last one full", last_full, 15000, true},
    };
}

INSTANTIATE_TEST_SUITE_P(
    read_positions, read_failures,
    ::testing::Combine(::testing::ValuesIn(read_failure_cases()),
                       ::testing::Values(four_ways[0], four_ways[1], four_ways[2], far_ahead)),
    [](const auto& p) { return case_name(std::get<0>(p.param).why) + "_" + std::get<1>(p.param).name; });

// A read error in an early chunk ends a scan whose helpers wait far ahead:
// for room, having taken every chunk they may ahead of the patching, or on a
// full queue, having found more in a later chunk than its queue holds. The
// failing read is held until a later chunk is being read, so that helpers
// wait there when the failure is seen; the run ends all the same, reports
// the failure, and patches only what lies before it.
TEST(split, an_early_read_error_ends_helpers_waiting_far_ahead) {
    SKIP_WITHOUT_THREADS();
    struct waiting_case {
        std::string why;
        std::int64_t chunk;
        std::vector<std::size_t> at;
        std::int64_t fails_at;    // only a read from there fails
        std::int64_t held_until;  // the failing read waits for a read from here
    };
    std::vector<std::size_t> full_queue = {100, 1500};
    for (std::size_t p = 3000; p + w <= 4000; p += w) {
        full_queue.push_back(p);
    }
    // Chunk 150 fails; helpers may take up to 36 chunks past the patching.
    const std::vector<waiting_case> cases = {
        {"for room", 100, back_to_back_until(100, 15000), 15050, 18500},
        {"on a full queue", 1000, full_queue, 2500, 4000},
    };
    for (const waiting_case& c : cases) {
        const std::string bytes = filler_with(40000, c.at);
        ASSERT_EQ(naive(bytes).at, c.at) << "the fixture holds an occurrence it did not plant";
        std::string expected = bytes;
        std::vector<std::size_t> before;
        for (const std::size_t p : c.at) {
            if (static_cast<std::int64_t>(p + w) <= c.fails_at) {
                before.push_back(p);
                expected.replace(p, w, replacement);
            }
        }
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE("helpers waiting " + c.why + ", round " + std::to_string(round));
            memory_host::reset();
            memory_host::disk().files[name].bytes = bytes;
            memory_host::disk().reads_fail = {
                .from = c.fails_at, .only_there = true, .error = EIO, .held_until = c.held_until};

            const outcome got = run_scan({.options = {},
                                          .tuning = {.split_from = 0, .threads = 4, .chunk_size = c.chunk},
                                          .seams = {.chunks_read_by = chunk_reader::helpers}});

            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.out, expected_out(before));
            EXPECT_EQ(got.err, "Can't read cc1plus - " + reason(EIO) + "\n");
            EXPECT_EQ(got.bytes, expected);
        }
    }
}

// Threads or memory that cannot be had, as std::thread and new report it:
// each refusal counted in the test's counter, the seams' context, to show
// that it was made.
std::atomic<int>& refusals(void* context) {
    return *static_cast<std::atomic<int>*>(context);
}

void no_memory_for_the_split(void* context) {
    ++refusals(context);
    throw std::bad_alloc();
}

void no_thread_for_the_first(void* context, std::size_t /*helper*/) {
    ++refusals(context);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void no_memory_for_the_first(void* context, std::size_t /*helper*/) {
    ++refusals(context);
    throw std::bad_alloc();
}

// Started by the first helper, before it takes a chunk: so, unlike the third,
// always started.
void no_memory_for_the_second(void* context, std::size_t helper) {
    if (helper == 2) {
        ++refusals(context);
        throw std::bad_alloc();
    }
}

// Where helpers cannot have the file to read (on Windows each opens a
// handle of its own to it), or their threads cannot be had, the others and
// the calling thread take their chunks; where the file's size cannot be had, it
// is read by one thread. The result is the same, with no message of its own.
// The chunks are read by helpers wherever one is left, so that every fault
// falls on a helper.
TEST(split, does_without_what_cannot_be_had) {
    SKIP_WITHOUT_THREADS();
    using memory_host::op;
    struct fallback_case {
        std::string why;
        std::vector<memory_host::fault> faults;
        void (*before_thread_start)(void*, std::size_t) = nullptr;
        void (*before_split_allocation)(void*) = nullptr;
    };
    const std::vector<fallback_case> cases = {
        {"the size cannot be had", {{op::size, 1, EIO}}},
        {"no memory for the split", {}, nullptr, no_memory_for_the_split},
        {"the first helper cannot have the file to read", {{op::open_same, 1, EMFILE}}},
        {"the second helper cannot have the file to read", {{op::open_same, 2, EMFILE}}},
        {"the first thread cannot be started", {}, no_thread_for_the_first},
        {"no memory for the first thread", {}, no_memory_for_the_first},
        {"no memory for the second helper", {}, no_memory_for_the_second},
    };
    std::string bytes = filler_with(40000, around_chunks);
    for (const bool new_handles : {false, true}) {
        for (const fallback_case& c : cases) {
            SCOPED_TRACE(c.why + (new_handles ? ", helpers with handles of their own" : ""));
            memory_host::reset();
            memory_host::disk().files[name].bytes = bytes;
            memory_host::disk().faults = c.faults;
            memory_host::disk().same_is_new_handle = new_handles;
            std::atomic<int> refused{0};
            scan_settings settings = settings_for(nullptr, four_ways[1]);
            settings.seams.context = &refused;
            settings.seams.before_thread_start = c.before_thread_start;
            settings.seams.before_split_allocation = c.before_split_allocation;
            const outcome got = run_scan(settings);
            EXPECT_EQ(memory_host::disk().fired.size() + static_cast<std::size_t>(refused.load()), 1U)
                << "the fault was not hit";
            EXPECT_TRUE(got.ok);
            EXPECT_EQ(got.out, expected_out(around_chunks));
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(got.bytes, naive(bytes).patched);
        }
    }
}

// Helpers read the very file the calling thread opened, never one found
// again by its name: a file renamed over the scanned one just after it was
// opened is not read at all, in any path, and the handle the patches would
// be written through, opened by name, leads to another file: it is refused
// once, before the first patch, with no line for any patch. Where helpers read
// through the calling thread's handle (POSIX), a split holds no more
// handles at once than one thread; where each opens its own (Windows), it
// is opened from that handle.
TEST(split, helpers_read_the_file_that_was_opened) {
    const std::vector<std::size_t> old_at = {100, 25000};
    const std::string old_bytes = filler_with(40000, old_at);
    const std::string new_bytes = filler_with(40000, {5000, 35000});
    const std::string err =
        std::string("Can't open ") + name + " for writing - the file changed while it was read\n";
    std::vector<path> ways = paths;
    ways.push_back({"8_chunks_first_there", 0, 8});
    for (const bool new_handles : {false, true}) {
        std::size_t one_thread_most = 0;
        for (const path& how : ways) {
            SCOPED_TRACE(how.name + (new_handles ? ", helpers with handles of their own" : ""));
            memory_host::reset();
            memory_host::disk().files[name].bytes = old_bytes;
            memory_host::disk().renamed_over = new_bytes;
            memory_host::disk().same_is_new_handle = new_handles;

            const outcome got = run_scan(settings_for(nullptr, how));

            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.out, expected_out({}));
            EXPECT_EQ(got.err, err);
            EXPECT_EQ(got.bytes, new_bytes);
            EXPECT_EQ(memory_host::disk().files[std::string(name) + " (renamed over)"].bytes, old_bytes);
            EXPECT_EQ(memory_host::disk().calls[memory_host::op::open_read], 1);
            if (how.threads == 1) {
                one_thread_most = memory_host::disk().most_open;
            } else if (!new_handles) {
                EXPECT_EQ(memory_host::disk().most_open, one_thread_most);
            }
        }
        EXPECT_EQ(one_thread_most, 1U) << "the read handle alone: no patch handle is opened on the newcomer";
    }
}

// A file renamed over the scanned one after some of its patches: those
// landed in the file that was read, and the first later one is refused and
// gives the file up, so that the newcomer is never patched halfway and the
// next run patches it whole.
// Also where the rename falls between the check of the name and the open of
// the patches' handle.
TEST(patches, never_land_in_a_file_renamed_over_the_scanned_one) {
    // The newcomer is a fresh copy of the same program, as when a user
    // unpacks the compiler again: every patch would find its bytes there.
    const std::vector<std::size_t> at = {100, 20100, 35000};
    const std::string old_bytes = filler_with(40000, at);
    const std::string new_bytes = old_bytes;
    struct case_ {
        const char* when;
        int before_patch;
        std::size_t landed;  // patches in the old file before the rename
    };
    // A rename at a patch's read-back falls after its name was checked:
    // that patch still lands in the file being read.
    for (const case_& c :
         {case_{"as the patches' handle is opened", -1, 0}, case_{"at the first patch's read-back", 1, 1},
          case_{"at the second patch's read-back", 2, 2}}) {
        for (const path& how : paths) {
            SCOPED_TRACE(std::string(c.when) + ", " + how.name);
            memory_host::reset();
            memory_host::disk().files[name].bytes = old_bytes;
            memory_host::disk().renamed_over = new_bytes;
            memory_host::disk().renamed_before_patch = c.before_patch;
            const outcome got = run_scan(settings_for(nullptr, how));
            std::string old_after = old_bytes;
            std::vector<std::size_t> applied;
            for (std::size_t i = 0; i < c.landed; ++i) {
                old_after.replace(at[i], w, replacement);
                applied.push_back(at[i]);
            }
            // The first patch refused gives the file up, the others counted;
            // where the patches' handle itself is refused, that is told once,
            // before any patch.
            std::string err =
                std::string("Can't open ") + name + " for writing - the file changed while it was read\n";
            if (c.before_patch > 0) {
                err = patch_failed(hex_position(at[c.landed]), "the file changed while it was read") +
                      not_made(static_cast<int>(at.size() - c.landed - 1));
            }
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.out, expected_out(applied));
            EXPECT_EQ(got.err, err);
            EXPECT_TRUE(got.bytes == new_bytes) << "the newcomer was written";
            EXPECT_TRUE(memory_host::disk().files[std::string(name) + " (renamed over)"].bytes == old_after)
                << "the file that was read does not hold exactly the patches reported as landed";
        }
    }
}

// With a backup asked for, the file is copied whole, with its attributes,
// and flushed, before its first patch lands; announced once. A dry run only
// says so; a file with nothing to patch gets none.
TEST(backups, are_made_before_the_first_patch) {
    const std::vector<std::size_t> at = {100, 9000, 19990};
    const std::string bytes = filler_with(20000, at);
    const std::string backup = std::string(name) + ".orig";
    for (const path& how : paths) {
        for (const bool dry_run : {false, true}) {
            SCOPED_TRACE(how.name + (dry_run ? ", dry run" : ""));
            memory_host::reset();
            memory_host::disk().files[name].bytes = bytes;
            scan_settings settings = settings_for(nullptr, how);
            settings.options.dry_run = dry_run;
            settings.options.backup = true;
            const outcome got = run_scan(settings);
            std::string out = reference::scan_output(name, at, dry_run);
            out.insert(
                reference::scanning_line(name).size(),
                std::string(dry_run ? "Would back up " : "Backed up ") + name + " to " + backup + "\n");
            EXPECT_TRUE(got.ok);
            EXPECT_EQ(got.out, out);
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(memory_host::disk().files.count(backup), dry_run ? 0U : 1U);
            if (!dry_run) {
                EXPECT_TRUE(memory_host::disk().files[backup].bytes == bytes)
                    << "the backup is not the original";
                EXPECT_EQ(memory_host::disk().files[backup].attributes_of, name);
            }
        }
    }
    memory_host::reset();
    memory_host::disk().files[name].bytes = filler(20000);
    scan_settings settings;
    settings.options.backup = true;
    const outcome got = run_scan(settings);
    EXPECT_EQ(got.err, not_found_line());
    EXPECT_EQ(memory_host::disk().files.count(backup), 0U) << "a backup of a file with nothing to patch";
}

// A backup that fails at any step (its creation, any write, its attributes,
// its flush, its close), or whose name is taken, leaves the original as it
// was and no partial copy: the file is not patched, and the run fails.
TEST(backups, failing_at_any_step_leave_the_file_unpatched) {
    using memory_host::op;
    const std::vector<std::size_t> at = {100, 9000, 19990};
    const std::string bytes = filler_with(20000, at);
    const std::string backup = std::string(name) + ".orig";
    struct case_ {
        const char* why;
        memory_host::fault fault;
        std::string reason;
        bool taken = false;  // a file of the backup's name is there before
    };
    const std::vector<case_> cases = {
        {"its name is taken", {op::create, 99, 0}, reason(EEXIST), true},
        {"it cannot be created", {op::create, 1, EACCES}, reason(EACCES)},
        {"its first write fails", {op::write, 1, ENOSPC}, reason(ENOSPC)},
        {"its second write fails", {op::write, 2, ENOSPC}, reason(ENOSPC)},
        {"its last write fails", {op::write, 3, EIO}, reason(EIO)},
        {"its attributes cannot be given", {op::attributes, 1, EPERM}, reason(EPERM)},
        {"its flush fails", {op::flush, 1, EIO}, reason(EIO)},
        {"its close fails", {op::close, 1, EIO}, reason(EIO)},
    };
    for (const case_& c : cases) {
        for (const path& how : {paths[0], paths[1]}) {
            SCOPED_TRACE(std::string(c.why) + ", " + how.name);
            memory_host::reset();
            memory_host::disk().files[name].bytes = bytes;
            // Writes of at most 8 KiB, so that the copy takes three of them
            // whatever the buffer it goes through.
            memory_host::disk().max_write = 8192;
            if (c.taken) {
                memory_host::disk().files[backup].bytes = "an older backup";
            }
            memory_host::disk().faults = {c.fault};
            scan_settings settings = settings_for(nullptr, how);
            settings.options.backup = true;
            const outcome got = run_scan(settings);
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.out, reference::scanning_line(name));
            EXPECT_EQ(got.err, "Can't back up cc1plus to cc1plus.orig - " + c.reason + "\n");
            EXPECT_TRUE(got.bytes == bytes) << "the file was patched without its backup";
            if (c.taken) {
                EXPECT_EQ(memory_host::disk().files[backup].bytes, "an older backup");
            } else {
                EXPECT_EQ(memory_host::disk().files.count(backup), 0U) << "a partial backup was left";
            }
            EXPECT_EQ(memory_host::disk().files.count(backup + ".partial"), 0U) << "a draft was left";
            // Opened before the backup, so that a file that cannot be
            // written gets none; nothing was written through it.
            EXPECT_EQ(memory_host::disk().calls[op::open_write], 1);
        }
    }
}

// Another run holds the file (its lock), or another program a lease that
// refuses the patches' open: the scan waits, saying so once, and goes on
// once let go; asked to stop meanwhile, it stops at once with nothing
// written. A dry run takes no lock, and waits for none.
TEST(waits, for_the_file_say_so_and_stop_when_asked) {
    using memory_host::op;
    const std::vector<std::size_t> at = {100, 9000};
    const std::string bytes = filler_with(20000, at);
    const std::string waiting = std::string("Waiting for another program to release ") + name + "\n";
    struct case_ {
        const char* why;
        int busy_locks;
        int busy_opens;
        int stop_at_pause;
        bool dry_run;
        bool patched;
        std::string err;
    };
    const std::vector<case_> cases = {
        {"another run's lock", 3, 0, 0, false, true, waiting},
        {"a lease on the patches' open", 0, 3, 0, false, true, waiting},
        {"both", 2, 2, 0, false, true, waiting + waiting},
        {"a lock never let go, and a stop", 1000, 0, 5, false, false, waiting},
        {"a lease never let go, and a stop", 0, 1000, 5, false, false, waiting},
        {"a dry run beside another run", 1000, 0, 0, true, false, ""},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.why);
        memory_host::reset();
        memory_host::disk().files[name].bytes = bytes;
        memory_host::disk().busy_locks = c.busy_locks;
        memory_host::disk().busy_opens = c.busy_opens;
        memory_host::disk().stop_at_pause = {.pause = c.stop_at_pause, .signal = SIGINT};
        scan_settings settings;
        settings.options.dry_run = c.dry_run;
        const outcome got = run_scan(settings);
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.err, c.err);
        EXPECT_TRUE(got.bytes == (c.patched ? naive(bytes).patched : bytes));
        if (c.stop_at_pause != 0) {
            EXPECT_EQ(memory_host::disk().pauses, c.stop_at_pause) << "the wait went on after the stop";
            EXPECT_EQ(got.out, scanning_line()) << "a patch was told";
        } else if (c.dry_run) {
            EXPECT_EQ(memory_host::disk().calls[op::lock], 0);
        } else {
            EXPECT_EQ(got.out, expected_out(at));
        }
    }
}

// A file cut below a patch after the patch read its bytes back, and before
// they were written: the write grew it back, with zeros up to the patch.
// The growth is undone (the file ends no longer than it was cut to, zeros
// that ended the cut file going too), the patch is told as refused, and
// the file is given up.
TEST(patches, never_grow_a_file_cut_under_them) {
    const std::vector<std::size_t> at = {100, 9000, 15000};
    const std::string bytes = filler_with(20000, at);
    constexpr std::size_t cut = 5000;
    std::size_t end = cut;
    while (end > 0 && bytes[end - 1] == '\0') {
        --end;
    }
    for (const path& how : {paths[0], paths[1]}) {
        SCOPED_TRACE(how.name);
        memory_host::reset();
        memory_host::disk().files[name].bytes = bytes;
        memory_host::disk().cut_before_write = {.nth = 2, .to = cut};
        const outcome got = run_scan(settings_for(nullptr, how));
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.out, expected_out({100}));
        // The occurrence at 15000 is counted where it was read before the
        // cut (a split scan reads ahead); one thread reads the cut file.
        const std::string refused = patch_failed("0x2328", "the file changed while it was read");
        EXPECT_TRUE(got.err == refused || got.err == refused + not_made(1)) << got.err;
        std::string expected = bytes.substr(0, end);
        expected.replace(100, w, replacement);
        EXPECT_EQ(got.bytes.size(), end) << "the file was grown past its cut";
        EXPECT_TRUE(got.bytes == expected);
    }
}

// A backup is written under its draft name and given its own only once
// whole: no draft is left, whatever step fails, and a draft that a stopped
// run left is removed first, and said to be. A backup's name taken between
// the check and the publishing (another program made it) is never written
// over.
TEST(backups, are_drafts_until_whole) {
    using memory_host::op;
    const std::vector<std::size_t> at = {100, 9000};
    const std::string bytes = filler_with(20000, at);
    const std::string backup = std::string(name) + ".orig";
    const std::string draft = backup + ".partial";
    {
        SCOPED_TRACE("a draft left by a stopped run");
        memory_host::reset();
        memory_host::disk().files[name].bytes = bytes;
        memory_host::disk().files[draft].bytes = "half a copy";
        scan_settings settings;
        settings.options.backup = true;
        const outcome got = run_scan(settings);
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.err, "Removing " + draft + ", left unfinished by a run that was stopped\n");
        EXPECT_TRUE(memory_host::disk().files[backup].bytes == bytes);
        EXPECT_EQ(memory_host::disk().files.count(draft), 0U);
    }
    {
        SCOPED_TRACE("the backup's name taken before it is published");
        memory_host::reset();
        memory_host::disk().files[name].bytes = bytes;
        memory_host::disk().faults = {{op::publish, 1, EEXIST}};
        scan_settings settings;
        settings.options.backup = true;
        const outcome got = run_scan(settings);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.err, "Can't back up cc1plus to cc1plus.orig - " + reason(EEXIST) + "\n");
        EXPECT_TRUE(got.bytes == bytes);
        EXPECT_EQ(memory_host::disk().files.count(draft), 0U) << "a draft was left";
    }
}

// A file that cannot be opened for writing (held by a program that shares
// no writing, on a file system mounted read-only, renamed over) gets no
// backup: it would stay unpatched, and a backup left beside it would refuse
// every later backup of it. One line tells why; a dry run opens nothing for
// writing and only says what it would back up.
TEST(backups, are_not_made_of_a_file_that_cannot_be_written) {
    using memory_host::op;
    const std::vector<std::size_t> at = {100, 9000, 19990};
    const std::string bytes = filler_with(20000, at);
    const std::string backup = std::string(name) + ".orig";
    for (const int e : {EBUSY, EROFS, ETXTBSY}) {
        for (const path& how : {paths[0], paths[1]}) {
            SCOPED_TRACE(reason(e) + ", " + how.name);
            memory_host::reset();
            memory_host::disk().files[name].bytes = bytes;
            memory_host::disk().faults = {{op::open_write, 1, e}};
            scan_settings settings = settings_for(nullptr, how);
            settings.options.backup = true;
            const outcome got = run_scan(settings);
            EXPECT_FALSE(got.ok);
            EXPECT_EQ(got.out, reference::scanning_line(name));
            EXPECT_EQ(got.err, "Can't open cc1plus for writing - " + reason(e) + "\n");
            EXPECT_TRUE(got.bytes == bytes);
            EXPECT_EQ(memory_host::disk().files.count(backup), 0U) << "a backup of a file left unpatched";
            EXPECT_EQ(memory_host::disk().calls[op::create], 0);
        }
    }
}

// The helpers a split scan starts, one bit each (the helper's number), as
// its before_thread_start seam sees them.
class started_helpers {
public:
    // Seams that count the helpers started here, the chunks read by `by`.
    scan_seams seams(chunk_reader by = chunk_reader::first_there) {
        return {.context = this,
                .before_thread_start = count,
                .before_split_allocation = nullptr,
                .chunks_read_by = by};
    }

    [[nodiscard]] unsigned bits() const {
        return bits_.load();
    }

    // Until `awaited` have been started, or a generous time has passed:
    // where it holds the calling thread's first read of its chunk, the scan,
    // and with it the starting of helpers, cannot end before.
    void wait_for(unsigned awaited) const {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (bits_.load() != awaited && std::chrono::steady_clock::now() < limit) {
            std::this_thread::yield();
        }
    }

private:
    static void count(void* context, std::size_t helper) {
        static_cast<started_helpers*>(context)->bits_ |= 1U << helper;
    }

    std::atomic<unsigned> bits_{0};
};

// By default, a helper for each processor the process may use, at most
// max_helpers, and none on one; helper k starts helpers 2k and 2k + 1, so
// that every helper planned is started.
TEST(split, helpers_by_default_one_per_usable_processor) {
    SKIP_WITHOUT_THREADS();
    const std::string bytes = filler_with(40000, around_chunks);
    for (const auto& [processors, started] : std::vector<std::pair<unsigned, unsigned>>{
             {1, 0}, {2, 0b110}, {3, 0b1110}, {8, 0b1'1111'1110}, {12, 0b1'1111'1110}}) {
        SCOPED_TRACE(std::to_string(processors) + " processor(s)");
        memory_host::reset();
        memory_host::disk().files[name].bytes = bytes;
        memory_host::disk().processors = processors;
        started_helpers helpers;
        memory_host::disk().hold_read = [&helpers, awaited = started] { helpers.wait_for(awaited); };
        memory_host::disk().hold_read_at = carry_size;
        const outcome got = run_scan({.options = {}, .tuning = {.split_from = 0}, .seams = helpers.seams()});
        EXPECT_EQ(helpers.bits(), started);
        EXPECT_EQ(got.out, expected_out(around_chunks));
        EXPECT_EQ(got.bytes, naive(bytes).patched);
    }
}

// The plan of a split, for the default tuning: no split below 128 MiB;
// else a reader for each processor (the calling thread and a helper each, at
// most max_helpers), none but the calling thread on one processor, and no
// more readers than one for each 32 MiB; chunks of 4 MiB at most. Threads
// set in the tuning are what the plan has, whatever the processors, within
// the same limit for the size.
TEST(split, plan_for_size_and_processors) {
    constexpr std::int64_t mib = std::int64_t{1} << 20;
    struct plan_case {
        std::int64_t size;
        unsigned processors;
        unsigned readers;
        unsigned threads = 0;  // the tuning's; 0 for the default
    };
    const std::vector<plan_case> cases = {
        {127 * mib, 8, 1},     {128 * mib, 1, 1},      {128 * mib, 3, 4},     {128 * mib, 8, 4},
        {128 * mib, 12, 4},    {159 * mib, 8, 4},      {160 * mib, 8, 5},     {200 * mib, 3, 4},
        {200 * mib, 8, 6},     {288 * mib, 8, 9},      {288 * mib, 12, 9},    {1024 * mib, 1, 1},
        {1024 * mib, 3, 4},    {1024 * mib, 8, 9},     {1024 * mib, 12, 9},   {4096 * mib, 12, 9},
        {1024 * mib, 8, 1, 1}, {1024 * mib, 12, 2, 2}, {1024 * mib, 1, 6, 6}, {128 * mib, 1, 4, 9},
    };
    for (const plan_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size / mib) + " MiB, " + std::to_string(c.processors) +
                     " processors, " + std::to_string(c.threads) + " threads set");
        const scan_core::split_plan plan =
            scan_core::plan_split(c.size, scan_tuning{.threads = c.threads}, c.processors);
        EXPECT_EQ(std::max(plan.readers, 1U), c.readers);
        if (c.readers > 1) {
            EXPECT_EQ(plan.chunk, std::min(c.size / c.readers, 4 * mib));
            EXPECT_EQ(plan.chunks, c.size / plan.chunk);
        }
    }
}

// Chunks of a few bytes, each shorter than a window: a chunk compares only
// the positions that start in it, so a dry run reports each occurrence once,
// in order.
TEST(split, tiny_chunks_report_each_occurrence_once) {
    // Where chunks are shorter than the carry, the first chunk's bytes held
    // from the start reach into the next chunks: 5 and 15 lie there.
    const std::vector<std::size_t> at = {5, 15, 40, 41 + w, 100, 2000 - w};
    const std::string bytes = filler_with(2000, at);
    ASSERT_EQ(naive(bytes).at, at) << "the fixture holds an occurrence it did not plant";
    for (std::int64_t chunk = 1; chunk <= 7; ++chunk) {
        for (const chunk_reader by : {chunk_reader::helpers, chunk_reader::calling_thread}) {
            SCOPED_TRACE("chunks of " + std::to_string(chunk) +
                         (by == chunk_reader::helpers ? " bytes, by helpers" : " bytes, by the caller"));
            memory_host::reset();
            memory_host::disk().files[name].bytes = bytes;
            const outcome got = run_scan({.options = {.dry_run = true},
                                          .tuning = {.split_from = 0, .threads = 4, .chunk_size = chunk},
                                          .seams = {.chunks_read_by = by}});
            EXPECT_TRUE(got.ok);
            EXPECT_EQ(got.out, reference::scan_output(name, at, true));
            EXPECT_EQ(got.err, "");
        }
    }
}

// Occurrences at every `spacing` bytes from `from` on while they end by `to`.
std::vector<std::size_t> every_until(std::size_t from, std::size_t spacing, std::size_t to) {
    std::vector<std::size_t> at;
    for (std::size_t p = from; p + w <= to; p += spacing) {
        at.push_back(p);
    }
    return at;
}

// A split file dense with occurrences: each chunk's reader hands them over
// in batches, some chunks finding more than their queue holds (so the
// reader waits for the patching, and is woken), and each chunk's last batch
// short (handed over as the chunk ends). The output and the file are the
// one-thread scan's.
TEST(split, dense_chunks_hand_over_every_occurrence) {
    const std::vector<std::size_t> at = back_to_back_until(3, 150000);
    const std::string bytes = filler_with(150003, at);
    ASSERT_EQ(naive(bytes).at, at) << "the fixture holds an occurrence it did not plant";
    for (const bool dry_run : {true, false}) {
        outcome one{};
        for (const path& how : paths) {
            SCOPED_TRACE(how.name + (dry_run ? ", dry run" : ""));
            const outcome got = scan_of(bytes, how, dry_run);
            if (how.threads == 1) {
                one = got;
                EXPECT_EQ(got.out, dry_run ? reference::scan_output(name, at, true) : expected_out(at));
            }
            EXPECT_TRUE(got.ok);
            EXPECT_EQ(got.out, one.out);
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(got.bytes, dry_run ? bytes : naive(bytes).patched);
        }
    }
}

// Where two long texts part, and a few bytes of each from there: EXPECT_EQ
// would print texts of megabytes whole, and its diff of them takes minutes.
std::string parting(const std::string& got, const std::string& expected) {
    const auto at = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin());
    return "they part at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " and " +
           std::to_string(expected.size()) + ": " + ::testing::PrintToString(got.substr(at, 40)) + " where " +
           ::testing::PrintToString(expected.substr(at, 40)) + " was expected";
}

// A file to be split whose first read proves dense (an occurrence for every
// split_dense_spacing bytes or more) is read on by the calling thread
// alone, no helper started; one whose chunks prove dense later has the
// chunks no helper has taken yet read by the calling thread, and the
// helpers take no more of them. Either way the output and the file are the
// one-thread scan's, an occurrence where the first read ends and the
// reading goes on is found like any other, and each byte is read once, but
// for the w - 1 bytes a reader reads past the end of its range, so that the
// windows starting in it are whole.
TEST(split, dense_file_read_on_by_the_calling_thread) {
    SKIP_WITHOUT_THREADS();
    const std::size_t size = 24 * read_size;
    const std::size_t chunk = 2 * read_size;
    const std::size_t dense_spacing = 100;
    const auto probe_end = static_cast<std::size_t>(split_probe);
    struct dense_case {
        std::string why;
        std::vector<std::size_t> at;
        bool helpers;  // whether helpers are started
    };
    std::vector<std::size_t> later = every_until(500, 50000, 3 * read_size);
    for (const std::size_t p : every_until(3 * read_size, dense_spacing, size)) {
        later.push_back(p);
    }
    // `at` with one more occurrence at `p`, in order.
    const auto with = [](std::vector<std::size_t> at, std::size_t p) {
        at.insert(std::upper_bound(at.begin(), at.end(), p), p);
        return at;
    };
    const std::vector<std::size_t> dense = every_until(7, dense_spacing, size);
    const std::vector<std::size_t> sparse = every_until(500, 50000, size);
    const std::vector<dense_case> cases = {
        {"dense from the first read", dense, false},
        {"dense from the first read, one starting where it ends", with(dense, probe_end), false},
        {"dense from the first read, one across its end", with(dense, probe_end - 1), false},
        {"dense from the fourth read", later, true},
        {"sparse", sparse, true},
        {"sparse, one starting where the first read ends", with(sparse, probe_end), true},
    };
    for (const dense_case& c : cases) {
        const std::string bytes = filler_with(size, c.at);
        ASSERT_EQ(naive(bytes).at, c.at) << "the fixture holds an occurrence it did not plant";
        for (const chunk_reader by : {chunk_reader::first_there, chunk_reader::helpers}) {
            SCOPED_TRACE(c.why + (by == chunk_reader::helpers ? ", by helpers" : ""));
            memory_host::reset();
            memory_host::disk().files[name].bytes = bytes;
            started_helpers helpers;
            const outcome got = run_scan(
                {.options = {},
                 .tuning = {.split_from = 0, .threads = 4, .chunk_size = static_cast<std::int64_t>(chunk)},
                 .seams = helpers.seams(by)});
            EXPECT_EQ(helpers.bits() != 0, c.helpers);
            EXPECT_TRUE(got.ok);
            const std::string out = expected_out(c.at);
            EXPECT_TRUE(got.out == out) << parting(got.out, out);
            EXPECT_EQ(got.err, "");
            const std::string patched = naive(bytes).patched;
            EXPECT_TRUE(got.bytes == patched) << parting(got.bytes, patched);
            // The first read and each chunk a range of its own.
            const std::size_t ranges = 1 + size / chunk;
            EXPECT_LE(memory_host::disk().bytes_read, static_cast<std::int64_t>(size + ranges * (w - 1)))
                << "bytes were read twice: a chunk the calling thread took back was read by a helper too";
        }
    }
}

// A file that must come from the disk is read by one thread, in order, so
// that the system reads ahead of it; one held in memory is split.
TEST(split, only_a_file_held_in_memory) {
    SKIP_WITHOUT_THREADS();
    const std::string bytes = filler_with(40000, around_chunks);
    for (const auto& [held, started] : std::vector<std::pair<bool, unsigned>>{{false, 0}, {true, 0b10}}) {
        SCOPED_TRACE(held ? "held in memory" : "on the disk");
        memory_host::reset();
        memory_host::disk().files[name].bytes = bytes;
        memory_host::disk().held_in_memory = held;
        started_helpers helpers;
        const outcome got = run_scan({.options = {},
                                      .tuning = {.split_from = 0, .threads = 2},
                                      .seams = helpers.seams(chunk_reader::helpers)});
        EXPECT_EQ(helpers.bits(), started);
        EXPECT_EQ(got.out, expected_out(around_chunks));
        EXPECT_EQ(got.bytes, naive(bytes).patched);
    }
}

// The file changes after the scan read it and before a patch: someone else
// writes over an occurrence, or cuts the file. A patch lands only where the
// ten bytes are still an occurrence and all inside the file; the first one
// that is not is refused with a message, which gives the file up, and the
// file is never grown. The change comes just
// before the patch at 35000, the third. By then the bytes it touches have
// all been read, on one thread as in two or four chunks (35000 and 39990
// share the last chunk, which is read whole before its first patch); with
// more chunks, 39990 could be read only after the change, or not at all.
struct change_case {
    std::string why;
    void (*change)(std::string& bytes);
    std::vector<std::size_t> refused;
};

std::ostream& operator<<(std::ostream& os, const change_case& c) {
    return os << c.why;
}

class changed_file : public ::testing::TestWithParam<std::tuple<change_case, path>> {};

const std::vector<std::size_t> before_change = {100, 20100, 35000, 39990};

TEST_P(changed_file, patched_only_where_still_found) {
    const auto& [c, how] = GetParam();
    memory_host::reset();
    std::string bytes = filler_with(40100, before_change);
    ASSERT_EQ(naive(bytes).at, before_change) << "the fixture holds an occurrence it did not plant";
    memory_host::disk().files[name].bytes = bytes;
    memory_host::disk().changes_before_patch = 3;
    memory_host::disk().change = c.change;

    const outcome got = run_scan(settings_for(nullptr, how));

    std::string expected = bytes;
    c.change(expected);
    std::string err;
    std::vector<std::size_t> applied;
    int after_refused = -1;  // occurrences after the first refused one
    for (std::size_t p : before_change) {
        if (after_refused >= 0) {
            ++after_refused;
        } else if (std::find(c.refused.begin(), c.refused.end(), p) == c.refused.end()) {
            expected.replace(p, w, replacement);
            applied.push_back(p);
        } else {
            err += patch_failed(hex_position(p), "the file changed while it was read");
            after_refused = 0;
        }
    }
    err += not_made(after_refused);
    EXPECT_EQ(got.ok, c.refused.empty());
    EXPECT_EQ(got.out, expected_out(applied));
    EXPECT_EQ(got.err, err);
    EXPECT_EQ(got.bytes.size(), expected.size()) << "the file was grown or cut by the scan";
    EXPECT_EQ(got.bytes, expected);
}

INSTANTIATE_TEST_SUITE_P(
    changes, changed_file,
    ::testing::Combine(
        ::testing::Values(change_case{"the occurrence being patched is written over",
                                      [](std::string& b) { b.replace(35000, w, "ABCDEFGHIJ"); },
                                      {35000}},
                          change_case{"only its zero byte is written over",
                                      [](std::string& b) { b[35000 + w - 1] = 'x'; },
                                      {35000}},
                          change_case{"a later occurrence is written over",
                                      [](std::string& b) { b.replace(39990, w, "ABCDEFGHIJ"); },
                                      {39990}},
                          change_case{"cut before the occurrence being patched",
                                      [](std::string& b) { b.resize(30000); },
                                      {35000, 39990}},
                          change_case{"cut where the occurrence being patched starts",
                                      [](std::string& b) { b.resize(35000); },
                                      {35000, 39990}},
                          change_case{"cut one byte short of the last occurrence's end",
                                      [](std::string& b) { b.resize(39990 + w - 1); },
                                      {39990}},
                          change_case{"cut right after the last occurrence",
                                      [](std::string& b) { b.resize(39990 + w); },
                                      {}},
                          change_case{"grown", [](std::string& b) { b += filler(5000); }, {}},
                          // Another run at the same time got there first:
                          // the patch has landed, and nothing is written.
                          change_case{"the occurrence being patched is patched by another run",
                                      [](std::string& b) { b.replace(35000, w, replacement); },
                                      {}}),
        ::testing::Values(paths[0], paths[1], path{"4_chunks", 0, 4})),
    [](const auto& p) { return case_name(std::get<0>(p.param).why) + "_" + std::get<1>(p.param).name; });

// A patch that a crash cut short leaves the first bytes of "nul" and seven
// zeros over "/dev/null": after 1 to 3 bytes a broken path ("ndev/null"),
// which a run completes, on every path through the scanner, and reports as
// such; from 4 bytes on the string reads "nul" already, and is left as it is.
TEST(torn_patches, are_completed_on_every_path) {
    const std::vector<std::size_t> at = {100, 9000, 20000 - 3, 30000, 39990};
    std::string bytes = filler_with(40000, at);
    const std::string cut_after_4 = replacement.substr(0, 4) + pattern.substr(4);
    bytes.replace(15000, w, cut_after_4);
    for (std::size_t k = 1; k <= 3; ++k) {
        bytes.replace(at[k], k, replacement.substr(0, k));
    }
    const reference::result expected = naive(bytes);
    ASSERT_EQ(expected.at, at);
    ASSERT_EQ(expected.torn, (std::set<std::size_t>{9000, 20000 - 3, 30000}));
    std::string completed = bytes;
    for (std::size_t p : at) {
        completed.replace(p, w, replacement);
    }
    ASSERT_EQ(expected.patched, completed);
    for (const bool dry_run : {false, true}) {
        for (const path& how : paths) {
            SCOPED_TRACE(how.name + (dry_run ? ", dry run" : ""));
            const outcome got = scan_of(bytes, how, dry_run);
            EXPECT_TRUE(got.ok);
            EXPECT_EQ(got.out, reference::scan_output(name, at, dry_run, expected.torn));
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(got.bytes, dry_run ? bytes : completed);
        }
    }
}

// A torn patch is read back before its completion: where each of its bytes
// is old_nul's or new_nul's (another run writing it this moment), new_nul
// completes it; where another run completed it, it has
// landed; anything else is refused as a changed occurrence is.
TEST(torn_patches, are_read_back_before_completion) {
    struct case_ {
        const char* why;
        std::string there;  // written over the torn patch after the scan read it
        bool refused;
    };
    const std::vector<case_> cases = {
        {"torn further", replacement.substr(0, 2) + pattern.substr(2), false},
        {"half written by another run", replacement.substr(0, 6) + pattern.substr(6), false},
        {"written by another run from its end", pattern.substr(0, 2) + replacement.substr(2), false},
        {"completed by another run", replacement, false},
        {"restored to /dev/null", pattern, false},
        {"written over", "ABCDEFGHIJ", true},
        {"written over after the first byte", "nABCDEFGHI", true},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.why);
        memory_host::reset();
        std::string bytes = filler_with(5000, {});
        bytes.replace(300, w, replacement.substr(0, 1) + pattern.substr(1));
        memory_host::disk().files[name].bytes = bytes;
        memory_host::disk().changes_before_patch = 1;
        memory_host::disk().change = [&there = c.there](std::string& b) { b.replace(300, w, there); };
        const outcome got = run_scan();
        EXPECT_EQ(got.ok, !c.refused);
        EXPECT_EQ(got.out, reference::scan_output(
                               name, c.refused ? std::vector<std::size_t>{} : std::vector<std::size_t>{300},
                               false, {300}));
        EXPECT_EQ(got.err, c.refused ? patch_failed("0x12c", "the file changed while it was read") : "");
        EXPECT_EQ(got.bytes.substr(300, w), c.refused ? c.there : replacement);
    }
}

// A patch that crosses a page boundary is written in two steps, the part in
// the first page first and flushed to the disk, so that a power cut between
// the two, the pages reaching the disk in either order, leaves only a form
// that reads as "nul" (four or more new bytes) or a torn patch the next run
// completes (one to three), never "/dev/" or "/dev/nu" before new zero
// bytes. The stop between the steps is shown by a second step that fails,
// and an undo that fails too, so that the file keeps what the first step
// wrote.
TEST(patches, crossing_a_page_are_written_first_page_first) {
    using memory_host::op;
    constexpr std::size_t page = 4096;
    for (std::size_t first = 1; first < w; ++first) {
        SCOPED_TRACE(std::to_string(first) + " bytes in the first page");
        memory_host::reset();
        const std::size_t at = page - first;
        const std::string bytes = filler_with(2 * page, {at});
        memory_host::disk().files[name].bytes = bytes;
        memory_host::disk().faults = {{op::write, 2, EIO}, {op::write, 3, EIO}};
        const outcome got = run_scan();
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(memory_host::disk().calls[op::flush], 2)
            << "no flush between the two steps (and one at the end)";
        const std::string left = got.bytes.substr(at, w);
        EXPECT_EQ(left, replacement.substr(0, first) + pattern.substr(first));
        if (first <= scan_core::torn_most) {
            EXPECT_TRUE(scan_core::torn(left.data())) << "a form no run completes";
        } else {
            EXPECT_EQ(left.substr(0, 4), replacement.substr(0, 4)) << "does not read as nul";
        }
    }
}

// One handle per file takes every patch, and the patches are flushed to the
// disk once, before the file is reported done; a file with nothing to
// patch, and a dry run, open nothing for writing and flush nothing.
TEST(patches, share_one_handle_flushed_once) {
    struct case_ {
        const char* why;
        std::vector<std::size_t> at;
        bool dry_run;
        int writers;
    };
    const std::vector<case_> cases = {
        {"three patches", {100, 2010, 4000}, false, 1},
        {"nothing to patch", {}, false, 0},
        {"a dry run", {100, 2010, 4000}, true, 0},
    };
    for (const case_& c : cases) {
        for (const path& how : paths) {
            SCOPED_TRACE(std::string(c.why) + ", " + how.name);
            const outcome got = scan_of(filler_with(5000, c.at), how, c.dry_run);
            EXPECT_TRUE(got.ok);
            EXPECT_EQ(memory_host::disk().calls[memory_host::op::open_write], c.writers);
            EXPECT_EQ(memory_host::disk().calls[memory_host::op::flush], c.writers);
        }
    }
}

// A signal that asks the run to stop (SIGINT, SIGTERM...) lets the patch in
// hand finish, and ends the reading there: every patch reported has landed
// whole, none after it was begun, and the file is flushed and closed.
// Four of the occurrences share a chunk that a helper reads (the second on
// every split path), so that the stop falls among what one helper found.
TEST(patches, a_stop_ends_the_scan_after_the_patch_in_hand) {
    const std::vector<std::size_t> at = {100, 25000, 25100, 25200, 25300, 39990};
    const std::string bytes = filler_with(40000, at);
    for (const path& how : paths) {
        for (int after = 1; after <= 4; ++after) {
            SCOPED_TRACE(how.name + ", stopped at the write of patch " + std::to_string(after));
            memory_host::reset();
            memory_host::disk().files[name].bytes = bytes;
            memory_host::disk().stop = {.after_writes = after, .signal = 2};
            const outcome got = run_scan(settings_for(nullptr, how));
            const std::vector<std::size_t> landed(at.begin(), at.begin() + after);
            std::string expected = bytes;
            for (std::size_t p : landed) {
                expected.replace(p, w, replacement);
            }
            EXPECT_TRUE(got.ok);
            EXPECT_EQ(got.out, expected_out(landed));
            EXPECT_EQ(got.err, "") << "a stopped scan is neither a failure nor a file without /dev/null";
            EXPECT_EQ(got.bytes, expected);
            EXPECT_EQ(memory_host::disk().calls[memory_host::op::flush], 1);
        }
    }
}

// A stop that comes before anything was found ends the scan as quietly:
// the file was not read to its end, so it is neither a failure nor a file
// without /dev/null. Its one occurrence lies past the reads the scan makes
// before it stops: at the prime (read 1), or at the first or second read
// after it, whichever thread makes them.
TEST(patches, a_stop_before_anything_was_found_says_nothing_of_the_file) {
    const std::size_t size = 3 * read_size;
    const std::string bytes = filler_with(size, {size - 100});
    for (const path& how : paths) {
        for (const int after : {1, 3, 4}) {
            SCOPED_TRACE(how.name + ", stopped at read " + std::to_string(after));
            memory_host::reset();
            memory_host::disk().files[name].bytes = bytes;
            memory_host::disk().stop = {.after_reads = after, .signal = SIGINT};
            const outcome got = run_scan(settings_for(nullptr, how));
            EXPECT_TRUE(got.ok);
            EXPECT_EQ(got.out, scanning_line());
            EXPECT_EQ(got.err, "") << "a stopped scan told as one that read the file to its end";
            EXPECT_TRUE(got.bytes == bytes);
            EXPECT_EQ(memory_host::disk().calls[memory_host::op::open_write], 0);
        }
    }
}

// Helpers that wait on a full queue far ahead of the patching, each having
// found more in its chunk than the queue and a batch hold, when the scan
// ends before it gets to them (a read error in an earlier chunk, a stop),
// are told to stop with it: the scan ends (the watch fails one that does
// not), and its report and the file hold what came before. The calling
// thread patches 2500 occurrences of the first chunk before any ending, so
// that the helpers wait by then. Occurrences 16 bytes apart, none across a
// page: a patch is one write.
TEST(split, helpers_waiting_on_full_queues_end_with_the_scan) {
    SKIP_WITHOUT_THREADS();
    constexpr std::size_t chunk = 40000;
    const std::vector<std::size_t> at = every_until(0, 16, 4 * chunk);
    const std::string bytes = filler_with(4 * chunk, at);
    ASSERT_EQ(naive(bytes).at, at) << "the fixture holds an occurrence it did not plant";
    struct ending_case {
        std::string why;
        std::int64_t fails_at;  // only a read from there fails
        int stop_after_writes;
    };
    const std::vector<ending_case> cases = {
        {"a read error in the second chunk", 60000, 0},
        {"a stop in the first chunk", memory_host::never, 2000},
        {"a stop in the second chunk", memory_host::never, 3000},
    };
    for (const ending_case& c : cases) {
        std::vector<std::size_t> landed;
        for (const std::size_t p : at) {
            const bool read = static_cast<std::int64_t>(p + w) <= c.fails_at;
            if (read && (c.stop_after_writes == 0 || std::cmp_less(landed.size(), c.stop_after_writes))) {
                landed.push_back(p);
            }
        }
        std::string expected = bytes;
        for (const std::size_t p : landed) {
            expected.replace(p, w, replacement);
        }
        const bool fails = c.fails_at != memory_host::never;
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(c.why + ", round " + std::to_string(round));
            memory_host::reset();
            memory_host::disk().files[name].bytes = bytes;
            memory_host::disk().reads_fail = {.from = c.fails_at, .only_there = true, .error = EIO};
            memory_host::disk().stop = {.after_writes = c.stop_after_writes, .signal = SIGINT};

            const outcome got = run_scan(
                {.options = {},
                 .tuning = {.split_from = 0, .threads = 4, .chunk_size = static_cast<std::int64_t>(chunk)},
                 .seams = {.chunks_read_by = chunk_reader::helpers}});

            EXPECT_EQ(got.ok, !fails);
            EXPECT_EQ(got.out, expected_out(landed));
            EXPECT_EQ(got.err, fails ? "Can't read cc1plus - " + reason(EIO) + "\n" : "");
            EXPECT_TRUE(got.bytes == expected);
        }
    }
}

// The last chunk reads on to the end of the file as it is by then, as one
// thread would, not to the size seen when the file was split: bytes added at
// the end during the scan are read and patched.
TEST(split, last_chunk_reads_to_the_end_as_it_is_by_then) {
    std::string bytes = filler_with(40000, around_chunks);
    const std::string added = filler(100) + pattern + filler(5000) + pattern + filler(50);
    const std::string whole = bytes + added;
    const reference::result expected = naive(whole);
    ASSERT_EQ(expected.at.size(), around_chunks.size() + 2);
    for (const path& how : four_ways) {
        SCOPED_TRACE(how.name);
        memory_host::reset();
        memory_host::disk().files[name].bytes = bytes;
        memory_host::disk().grows_after_size = added;

        const outcome got = run_scan(settings_for(nullptr, how));

        if (!memory_host::disk().grows_after_size.empty()) {
            // Only the scan that may split asks for the size.
            ASSERT_FALSE(static_cast<bool>(NULPATCH_THREADS_BUILT)) << "the size was never asked";
            continue;
        }
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.out, expected_out(expected.at));
        EXPECT_EQ(got.bytes, expected.patched);
    }
}

// A dry run reports every occurrence where a run would patch it, in the same
// order, whether the file is read by one thread or split, and opens nothing
// for writing: the count of open_write calls stays at zero, so any patch
// path that still opens the file fails here, even one that writes nothing.
struct dry_run_case {
    std::string why;
    std::vector<std::size_t> at;
    std::int64_t fails_from = std::numeric_limits<std::int64_t>::max();
};

std::ostream& operator<<(std::ostream& os, const dry_run_case& c) {
    return os << c.why;
}

class dry_run : public ::testing::TestWithParam<std::tuple<dry_run_case, path>> {};

TEST_P(dry_run, reports_each_and_writes_nothing) {
    const auto& [c, how] = GetParam();
    memory_host::reset();
    std::string bytes = filler_with(40000, c.at);
    ASSERT_EQ(naive(bytes).at, c.at) << "the fixture holds an occurrence it did not plant";
    memory_host::disk().files[name].bytes = bytes;
    memory_host::disk().reads_fail = {.from = c.fails_from, .error = EIO};
    scan_settings settings = settings_for(nullptr, how);
    settings.options.dry_run = true;

    const outcome got = run_scan(settings);

    std::vector<std::size_t> reported;
    for (std::size_t p : c.at) {
        if (static_cast<std::int64_t>(p + w) <= c.fails_from) {
            reported.push_back(p);
        }
    }
    const bool fails = c.fails_from < static_cast<std::int64_t>(bytes.size());
    EXPECT_EQ(got.ok, !fails);
    EXPECT_EQ(got.out, reference::scan_output(name, reported, true));
    EXPECT_EQ(got.err, fails          ? "Can't read cc1plus - " + reason(EIO) + "\n"
                       : c.at.empty() ? not_found_line()
                                      : "");
    EXPECT_TRUE(got.bytes == bytes) << "a dry run changed the file";
    EXPECT_EQ(memory_host::disk().calls[memory_host::op::open_write], 0);
    EXPECT_EQ(memory_host::disk().calls[memory_host::op::write], 0);
}

std::vector<std::size_t> back_to_back(std::size_t from, std::size_t count) {
    std::vector<std::size_t> at;
    for (std::size_t k = 0; k < count; ++k) {
        at.push_back(from + k * w);
    }
    return at;
}

INSTANTIATE_TEST_SUITE_P(
    dry_runs, dry_run,
    ::testing::Combine(
        ::testing::Values(dry_run_case{"around the chunks' edges", around_chunks},
                          dry_run_case{"no occurrence", {}},
                          // More than a chunk's queue holds, in the last chunk.
                          dry_run_case{"100 back to back at the end", back_to_back(40000 - 100 * w, 100)},
                          dry_run_case{"a read fails in the third chunk", around_chunks, 25005}),
        ::testing::Values(paths[0], paths[1], path{"4_chunks", 0, 4}, paths[2])),
    [](const auto& p) { return case_name(std::get<0>(p.param).why) + "_" + std::get<1>(p.param).name; });

}  // namespace
