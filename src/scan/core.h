// The scanner's reading loop, shared by the one-thread scan (scan.cpp) and the
// threads that each scan chunks of a large file (parallel.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/host.h"
#include "prefilter/prefilter.h"
#include "scan/patch.h"
#include "scan/settings.h"

namespace scan_core {

inline constexpr std::size_t window = held_string::length;
static_assert(carry_size >= window - 1, "a window starting before the carry must end within it");
static_assert(window - 1 == prefilter::last_at && old_nul[prefilter::slash_at] == prefilter::slash &&
              old_nul[window - 1] == '\0');

// The bytes of a patch that a crash (SIGKILL, a power cut) cut short after
// its first k of ten: new_nul's first k, then old_nul's last 10 - k. For k of
// 1 to 3 that is "ndev/null", "nuev/null" or "nulv/null", a path no program
// holds of its own, which a run completes; from k = 4 on the string there
// reads "nul" already.
inline constexpr std::size_t torn_most = 3;
static_assert(new_nul[torn_most] == '\0' && old_nul[torn_most] != '/');

// Whether the ten bytes at `w` are a torn patch.
inline bool torn(const char* w) {
    if (!old_nul.same_as(w, torn_most, window)) {
        return false;
    }
    for (std::size_t k = 1; k <= torn_most; ++k) {
        if (new_nul.same_as(w, 0, k) && old_nul.same_as(w, k, torn_most)) {
            return true;
        }
    }
    return false;
}

// Makes `attempt` until it gives anything but busy: where another program
// holds the file `name` (a lease, another run's lock), says so once, and
// tries again every twentieth of a second, as long as the run is not asked
// to stop. Gives busy back only where the run was asked to stop meanwhile.
template <class Attempt>
host::error waited(const char* name, host::console& to, Attempt attempt) {
    host::error e = attempt();
    if (e == host::busy) {
        to.problem((line() << "Waiting for another program to release " << shown{name}).view());
        while (e == host::busy && !stopped()) {
            host::pause();
            e = attempt();
        }
    }
    return e;
}

// Stands for "to the end of the file" as the end of a range.
inline constexpr std::int64_t to_end = INT64_MAX;

// The buffer of one reader: the carry, then room for one read.
struct buffer {
    std::array<char, carry_size + read_size> bytes;
};

// Reads from file position `position` until `want` bytes have arrived, the
// file has ended or the host has failed; a short count alone says nothing,
// as the host may return less than asked anywhere in the file. Returns the
// bytes read and the error that ended the reading, or ok.
inline host::moved read_fully(host::file f, std::int64_t position, char* into, std::size_t want) {
    std::size_t count = 0;
    while (count < want) {
        const host::moved read =
            host::read_at(f, position + static_cast<std::int64_t>(count), into + count, want - count);
        if (read.e != host::ok) {
            return {count, read.e};
        }
        if (read.count == 0) {
            break;
        }
        count += read.count;
    }
    return {count, host::ok};
}

// Writes from[0] to from[count - 1] at `position`, going on after a short
// write until all have landed or the host has failed. Returns the bytes the
// host told as written and the error that ended the writing, or ok; a write
// that stored no byte and told no error is no_progress, as trying again
// could loop for ever.
inline host::moved write_fully(host::file f, std::int64_t position, const char* from, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const host::moved put =
            host::write_at(f, position + static_cast<std::int64_t>(done), from + done, count - done);
        if (put.e != host::ok) {
            return {done, put.e};
        }
        if (put.count == 0) {
            return {done, host::no_progress};
        }
        done += put.count;
    }
    return {done, host::ok};
}

// Compares the windows starting at base[0] to base[count - 1], in ascending
// order, and hands each occurrence of old_nul, or of a torn patch, to
// `sink`; `offset` is the file position of base[0], which holds count +
// window - 1 bytes of file data. Only the positions the prefilter flags are
// compared in full. Returns false when `sink` stopped the scan.
template <class Sink>
bool compare(const char* base, std::size_t count, std::int64_t offset, prefilter::finder finder, Sink& sink) {
    for (std::size_t i = finder(base, count); i < count; i += 1 + finder(base + i + 1, count - i - 1)) {
        const char* const w = base + i;
        const bool whole = old_nul.same_as(w);
        if ((whole || torn(w)) && !sink.found({offset + static_cast<std::int64_t>(i), !whole})) {
            return false;
        }
    }
    return true;
}

// Where one reader stands in its buffer. The reads land after the carry: the
// last carry_size bytes of the read before, whose positions are compared
// after the next read, once their windows are whole.
struct reading {
    std::int64_t offset = 0;   // file position of bytes[0]
    std::size_t end = 0;       // end of the file data in bytes
    bool more = true;          // data the range needs may follow bytes[end - 1]
    host::error e = host::ok;  // the read error that ended the data early; sticky
};

// A reader at file position `offset` that holds nothing yet.
inline reading empty_at(std::int64_t offset) {
    reading r;
    r.offset = offset;
    return r;
}

// Step one: reads after the data held, as much as the buffer has room for,
// but not past the last window starting before `stop`.
inline void refill(host::file f, buffer& buf, std::int64_t stop, reading& r) {
    const std::int64_t next = r.offset + static_cast<std::int64_t>(r.end);
    std::size_t want = buf.bytes.size() - r.end;
    bool reaches_stop = false;  // the data then holds the last window starting before `stop`
    if (stop != to_end) {
        const std::int64_t left = stop + static_cast<std::int64_t>(window - 1) - next;
        reaches_stop = left <= static_cast<std::int64_t>(want);
        if (reaches_stop) {
            want = left > 0 ? static_cast<std::size_t>(left) : 0;
        }
    }
    const host::moved data = read_fully(f, next, buf.bytes.data() + r.end, want);
    r.e = data.e;
    r.end += data.count;
    r.more = data.e == host::ok && data.count == want && !reaches_stop;
}

// Step two: how many positions from bytes[0] on may be compared now. Only
// those whose windows are whole; while more follows, the carry's wait for the
// next read; and none at or past `stop` (the bytes held at the start may
// reach past it).
inline std::size_t comparable(const reading& r, std::int64_t stop) {
    std::size_t limit = 0;
    if (r.more) {
        limit = r.end - carry_size;
    } else if (r.end >= window) {
        limit = r.end - (window - 1);
    }
    if (stop != to_end && stop - r.offset < static_cast<std::int64_t>(limit)) {
        limit = static_cast<std::size_t>(stop - r.offset);
    }
    return limit;
}

// Step three: moves the last carry_size bytes of the data to the front, for
// the next read to follow.
inline void carry_tail(buffer& buf, reading& r) {
    std::memcpy(buf.bytes.data(), buf.bytes.data() + r.end - carry_size, carry_size);
    r.offset += static_cast<std::int64_t>(r.end - carry_size);
    r.end = carry_size;
}

// The reading loop. Hands `sink` (through `bool found(occurrence)`) every
// occurrence that starts in [r.offset, stop), once each, in ascending order,
// reading `f` from r.offset + r.end on; `stop` is to_end for the whole file.
// `r` says what the buffer already holds: at most carry_size bytes from
// r.offset on, whether more may follow them, and the read error that cut them
// short, if any. Bytes are read up to stop + window - 1 at most, so every
// window starting before `stop` is seen whole. Before each read
// `sink.wanted()` may stop the scan.
//
// Returns the read error that ended the data early, or ok; a position whose
// window reaches past the data is not compared.
template <class Sink>
host::error read_range(host::file f, buffer& buf, reading r, std::int64_t stop, prefilter::finder finder,
                       Sink& sink) {
    for (;;) {
        if (r.more) {
            if (!sink.wanted()) {
                return host::ok;
            }
            refill(f, buf, stop, r);
        }
        if (!compare(buf.bytes.data(), comparable(r, stop), r.offset, finder, sink)) {
            return host::ok;
        }
        if (!r.more) {
            return r.e;
        }
        carry_tail(buf, r);
    }
}

// Where the reading loop hands what it finds to be patched at once.
class patcher {
public:
    explicit patcher(target& t) : t_(t) {}
    // A file given up after a failed patch is read on, its occurrences
    // counted; one whose backup failed is not.
    bool found(occurrence o) {
        patch(t_, o);
        return !stopped() && (!t_.halted || t_.gave_up);
    }
    static bool wanted() {
        return !stopped();
    }

private:
    target& t_;
};

// How a split scan went: whether the file was split at all (where it was
// not, nothing was read or patched, and one thread reads it all), and the
// read error that ended the scan early, or ok.
struct split_result {
    bool ran = false;
    host::error e = host::ok;
};

// Implemented by parallel.cpp, or by single.cpp where the program is built
// without threads. Splits the file t.name, open as t.read, whose bytes from
// position 0 on `buf` holds as `held` says (those read before the split),
// where plan_split says so for its size, this scan's tuning and this
// process's processors, and the page cache holds it: the calling thread and
// helper threads take its chunks in turn, all reading the one file opened
// as t.read (through host::open_same); the calling thread reads the first
// chunk, and patches the occurrences of every chunk in ascending order, each
// once every chunk before it is done. Not run where the memory for the
// split cannot be had. Helpers that cannot be started, or which cannot read
// the file, leave their chunks to the others. The settings' options are
// t's already; only their tuning and seams are read here.
split_result run_split(target& t, buffer& buf, const reading& held, const scan_settings& settings,
                       prefilter::finder finder);

}  // namespace scan_core
