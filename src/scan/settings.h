// What the scanner looks for and how it reads: the pattern and its
// replacement, the sizes of the reading, and the settings of one scan. Shared
// by the scanner's public header and its reading loop, so that neither
// reaches into the other.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.h"
#include "prefilter/prefilter.h"

// A ten-byte string that the program searches for or writes, held so that
// the program's own file never holds its ten bytes: copied into the folder
// of the programs it patches, as its users do, a run over that folder would
// find "/dev/null" and its zero byte in the program itself and patch it, and
// the patched program would then look for "nul". Its zero bytes are not
// stored as such: each is kept as `stand_in`, a byte neither string holds,
// and given back where a byte is read and in the copies made at run time.
class held_string {
public:
    static constexpr std::size_t length = 10;

    consteval explicit held_string(const std::array<char, length>& bytes) : held_(bytes) {
        std::replace(held_.begin(), held_.end(), '\0', stand_in);
    }

    [[nodiscard]] static constexpr std::size_t size() {
        return length;
    }

    [[nodiscard]] constexpr char operator[](std::size_t i) const {
        return held_[i] == stand_in ? '\0' : held_[i];
    }

    // Whether w[from] to w[to - 1] are this string's bytes at the same
    // places: compared one by one against constants, so that the ten bytes
    // are never put together for it.
    [[nodiscard]] constexpr bool same_as(const char* w, std::size_t from = 0, std::size_t to = length) const {
        for (std::size_t i = from; i < to; ++i) {
            if (w[i] != (*this)[i]) {
                return false;
            }
        }
        return true;
    }

    // The ten bytes, put together at run time, on the stack: the zero is
    // hidden from the optimizer, which would otherwise fold them into one
    // constant in the program's file.
    [[nodiscard]] std::array<char, length> bytes() const {
        std::array<char, length> whole = held_;
        char zero = '\0';
        asm("" : "+r"(zero));
        std::replace(whole.begin(), whole.end(), stand_in, zero);
        return whole;
    }

    // The text before its first zero byte, for messages: "/dev/null", "nul".
    [[nodiscard]] constexpr std::string_view text() const {
        return {held_.data(), std::string_view(held_.data(), length).find(stand_in)};
    }

private:
    static constexpr char stand_in = '\x7f';
    std::array<char, length> held_;
};

// The search pattern: "/dev/null" and its terminating zero byte. All ten bytes
// are compared, so "/dev/nullx" or a longer path is not matched.
inline constexpr held_string old_nul({'/', 'd', 'e', 'v', '/', 'n', 'u', 'l', 'l', '\0'});

// The replacement: "nul" padded with zero bytes to the same ten bytes, so the
// file keeps its length and the string stays terminated.
inline constexpr held_string new_nul({'n', 'u', 'l', '\0', '\0', '\0', '\0', '\0', '\0', '\0'});

// Each read lands in the buffer after the last `carry_size` bytes of the read
// before, so that a match straddling two reads is still wholly in the buffer
// when its first byte is compared.
inline constexpr std::size_t carry_size = 16;
inline constexpr std::size_t block_size = 512;

// The one-thread scan's buffer starts at a multiple of this many bytes (a
// cache line), so that each read lands at the same place within a line as
// the bytes it asks for sit in the page cache: the kernel's copy took 13 to
// 20% less time there than where the two were 16 or 32 bytes apart (figures
// in doc/DEVELOPING.md, "Speed and memory"). The MS-DOS build (config::dos)
// has no page cache to copy from, and its one segment no bytes to spare:
// there the buffer stays where malloc puts it.
inline constexpr std::size_t read_alignment = config::dos ? 1 : 64;

// The host is asked for many blocks per read (128 KiB where memory allows), so
// that the cost of a system call is paid per read, and the prefilter tests
// the whole read at once.
inline constexpr std::size_t read_size = block_size * config::read_blocks;
static_assert(read_size % block_size == 0);

// A backup the system cannot copy itself is copied through a buffer of this
// many bytes from the heap: 1 MiB, so that a copy costs few calls, where
// memory allows.
inline constexpr std::size_t copy_size = block_size * config::copy_blocks;

// A file at least this large is split into chunks, which the calling thread
// and helper threads take in turn, each reading and searching its chunk
// through a handle of its own; the calling thread patches what they find, in
// order. Below it, starting threads costs more than they save (the figures
// are in doc/DEVELOPING.md, "Speed and memory").
inline constexpr std::int64_t split_threshold = std::int64_t{128} << 20;

// The most helper threads a split file gets, however many processors the
// process may use: past it the reads are bound by memory, not by the
// compares. The calling thread comes on top: it spends most of a split scan
// waiting for the helpers' chunks in order, and reads a chunk only where no
// helper has taken it.
inline constexpr unsigned max_helpers = 8;
inline constexpr unsigned max_threads = max_helpers + 1;

// The largest chunk. Chunks much smaller than a thread's share of the file
// let a thread that begins late, or reads a part of the page cache that is
// slower to copy, take fewer of them, rather than hold up the end; each
// chunk costs a placing of the handle and one short read. A whole number of
// reads.
inline constexpr std::int64_t max_chunk = std::int64_t{4} << 20;
static_assert(max_chunk % static_cast<std::int64_t>(read_size) == 0);

// A file to be split is first read alone by the calling thread for this
// many bytes (one read); where it finds an occurrence for every
// split_dense_spacing bytes or more, it reads the file on alone and starts
// no helper; where the chunks patched later prove as dense, it takes the
// chunks no helper has taken yet. The calling thread writes every patch and
// message, so there helpers save little reading and cost a handing over per
// occurrence (the figures are in doc/DEVELOPING.md, "Speed and memory").
inline constexpr std::int64_t split_probe = static_cast<std::int64_t>(read_size);
inline constexpr std::int64_t split_dense_spacing = 2048;

// Which thread reads a chunk after the first. In a real run it is whichever
// gets there first: a helper, or the calling thread when it has patched every
// chunk before and no helper has taken it yet. The tests choose one or the
// other, so that both are seen on every run.
enum class chunk_reader { first_there, helpers, calling_thread };

// What a user asks of a scan.
struct scan_options {
    // Report each occurrence as a patch that would be applied, and open no
    // file for writing.
    bool dry_run = false;
    // Before the first patch lands in a file, copy it whole beside it (see
    // host::backup_name); a file that cannot be copied is not patched.
    bool backup = false;
    // For a walk of a tree, where most files have nothing to say: the file
    // is named only before the first line there is about it, a file with
    // nothing to patch gets no line, and a Unix program is passed over
    // without a word; the scan's report tells the run's summary the rest.
    bool quiet = false;
    // For a walk: a file that does not start with "MZ", the mark of every
    // program and library for MS-DOS and Windows, is passed over after its
    // first bytes, without a word.
    bool programs_only = false;
};

// How a scan goes about its work; what it finds and reports is the same.
struct scan_tuning {
    // The prefilter copy; null for prefilter::chosen().
    prefilter::finder prefilter = nullptr;
    // Files this large or larger are split, among threads that get at least
    // a quarter of split_from each.
    std::int64_t split_from = split_threshold;
    // The most threads for a split file, the calling thread's among them: 0
    // for a helper on each processor the process may use, up to max_helpers.
    // Never more than max_threads.
    unsigned threads = 0;
    // Bytes per chunk of a split file; 0 for a thread's share of the file,
    // up to max_chunk.
    std::int64_t chunk_size = 0;
};

// Where the tests reach into a split scan: what cannot be had, made to fail,
// and the order of its threads, chosen. Left as they are, a scan runs as it
// would anyway. Each hook is handed `context`, so that a test keeps what its
// hooks see in its own variables; plain function pointers, as the scanner is
// also built without a C++ library.
struct scan_seams {
    void* context = nullptr;
    // Called with a helper's number (from 1) before its thread is started,
    // and may throw what starting a thread can throw: a scan whose threads
    // cannot be had. Null for none.
    void (*before_thread_start)(void* context, std::size_t helper) = nullptr;
    // Called before the memory for a split is taken, and may throw
    // std::bad_alloc: a split that cannot have it. Null for none.
    void (*before_split_allocation)(void* context) = nullptr;
    chunk_reader chunks_read_by = chunk_reader::first_there;
};

// The settings of one scan.
struct scan_settings {
    scan_options options;
    scan_tuning tuning;
    scan_seams seams;
};
