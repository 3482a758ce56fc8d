// The scanner's reading loop, shared by the one-thread scan (scan.cpp) and the
// threads that each scan chunks of a large file (parallel.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/host.h"
#include "prefilter/prefilter.h"
#include "scan/settings.h"

namespace scan_core {

inline constexpr std::size_t window = old_nul.size();
static_assert(carry_size >= window - 1, "a window starting before the carry must end within it");
static_assert(window - 1 == prefilter::last_at && old_nul[0] == prefilter::first_byte &&
              old_nul[window - 1] == '\0');

// Stands for "to the end of the file" as the end of a range.
inline constexpr std::int64_t to_end = INT64_MAX;

// The buffer of one reader: the carry, then room for one read.
struct buffer {
    std::array<char, carry_size + read_size> bytes;
};

struct filled {
    std::size_t got;
    host::error e;
};

// Reads from file position `position` until `want` bytes have arrived, the
// file has ended or the host has failed; a short count alone says nothing,
// as the host may return less than asked anywhere in the file.
inline filled fill(host::file f, std::int64_t position, char* to, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
        std::size_t n = 0;
        const host::error e =
            host::read_at(f, position + static_cast<std::int64_t>(got), to + got, want - got, n);
        if (e != host::ok) {
            return {got, e};
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    return {got, host::ok};
}

// Compares the windows starting at base[0] to base[count - 1], in ascending
// order, and hands each occurrence to `to`; `offset` is the file position of
// base[0], which holds count + window - 1 bytes of file data. Only the
// positions the prefilter flags are compared in full. Returns false when `to`
// stopped the scan.
template <class Sink>
bool compare(const char* base, std::size_t count, std::int64_t offset, prefilter::finder prefilter,
             Sink& to) {
    for (std::size_t i = prefilter(base, count); i < count; i += 1 + prefilter(base + i + 1, count - i - 1)) {
        if (std::memcmp(base + i, old_nul.data(), window) == 0 &&
            !to.found(offset + static_cast<std::int64_t>(i))) {
            return false;
        }
    }
    return true;
}

// How many bytes to read from file position `next`, where there is room for
// `room`: all of it, unless the last window starting before `stop` ends
// sooner.
inline std::size_t to_read(std::size_t room, std::int64_t next, std::int64_t stop) {
    if (stop == to_end) {
        return room;
    }
    const std::int64_t left = stop + static_cast<std::int64_t>(window - 1) - next;
    if (left >= static_cast<std::int64_t>(room)) {
        return room;
    }
    return left > 0 ? static_cast<std::size_t>(left) : 0;
}

// Reads `f` from file position offset + have on, and hands `to` (through `bool found(position)`) every
// occurrence that starts in [offset, stop), once each, in ascending order. buf.bytes[0] to buf.bytes[have -
// 1] already hold the file's bytes from `offset` on, at most carry_size of them; `more` is false when the
// file is known to end after them. Bytes are read up to stop + window - 1 at most (to the file's end where
// `stop` is to_end), so every window starting before `stop` is seen whole. Before each read `to.wanted()` may
// stop the scan.
//
// The reads fill the buffer after the carry: the last carry_size bytes of the
// read before, whose positions are compared after that read, when their
// windows are whole. Returns the read error that ended the reading early, or
// ok; a position whose window reaches the failed read is not compared.
template <class Sink>
host::error find(host::file f, buffer& buf, std::size_t have, bool more, std::int64_t offset,
                 std::int64_t stop, prefilter::finder prefilter, Sink& to) {
    host::error e = host::ok;
    for (;;) {
        std::size_t data_end = have;
        if (more) {
            if (!to.wanted()) {
                return host::ok;
            }
            const std::size_t room = buf.bytes.size() - have;
            const std::size_t want = to_read(room, offset + static_cast<std::int64_t>(have), stop);
            // The data then holds the last window starting before `stop`.
            const bool reaches_stop = stop != to_end && offset + static_cast<std::int64_t>(have + want) >=
                                                            stop + static_cast<std::int64_t>(window - 1);
            const filled data =
                fill(f, offset + static_cast<std::int64_t>(have), buf.bytes.data() + have, want);
            e = data.e;
            data_end = have + data.got;
            more = e == host::ok && data.got == want && !reaches_stop;
        }
        // While more follows, the carry's positions wait for the next read.
        std::size_t limit = 0;
        if (more) {
            limit = data_end - carry_size;
        } else if (data_end >= window) {
            limit = data_end - (window - 1);
        }
        // The bytes given at the start may reach past the chunk's end.
        if (stop != to_end && stop - offset < static_cast<std::int64_t>(limit)) {
            limit = static_cast<std::size_t>(stop - offset);
        }
        if (!compare(buf.bytes.data(), limit, offset, prefilter, to)) {
            return host::ok;
        }
        if (!more) {
            return e;
        }
        std::memcpy(buf.bytes.data(), buf.bytes.data() + data_end - carry_size, carry_size);
        offset += static_cast<std::int64_t>(data_end - carry_size);
        have = carry_size;
    }
}

// What one call of scan knows about the file it works on.
struct target {
    const char* name = nullptr;
    host::console& to;
    bool dry_run = false;    // report occurrences, write nothing
    bool found_any = false;  // an occurrence was seen, whether or not its patch landed
    bool failed = false;     // a failure has been reported
};

// Writes the patch at `position` and reports it, or in a dry run only
// reports it (in scan.cpp).
void patch(target& t, std::int64_t position);

// Where the reading loop hands what it finds to be patched at once.
class patcher {
public:
    explicit patcher(target& t) : t_(t) {}
    bool found(std::int64_t position) {
        patch(t_, position);
        return true;
    }
    static bool wanted() {
        return true;
    }

private:
    target& t_;
};

// Implemented by parallel.cpp, or by single.cpp where the program is
// built without threads. When the file t.name, open as `fr` and read that
// far into `buf` (its first carry_size bytes), is at least
// settings.split_from bytes long, cuts it into chunks that the calling thread
// and helper threads (at most settings.threads readers in all, each with a
// quarter of split_from or more to read) take in turn, all reading the one
// file opened as `fr` (through host::open_same); the calling thread reads
// the first chunk, and patches the occurrences of every chunk in ascending
// order, each once every chunk before it is done. Returns false, having read and patched nothing,
// where it does not split the file (it is too small, one thread would do,
// or the memory for the split could not be had); otherwise sets `e` to the
// read error that ended the scan early, or ok. Helpers that cannot be
// started, or which cannot read the file, leave their chunks to the others.
bool find_split(target& t, host::file fr, buffer& buf, const scan_settings& settings,
                prefilter::finder prefilter, host::error& e);

}  // namespace scan_core
