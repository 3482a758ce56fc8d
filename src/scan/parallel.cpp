// A large file split into slices, each read and searched by a thread of its
// own through a handle of its own, while the calling thread patches what they
// find in ascending order of position. The reads and compares run at once;
// every patch and every message stays with the calling thread, in the order a
// one-thread scan gives them.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "host/host.h"
#include "prefilter/prefilter.h"
#include "scan/core.h"
#include "scan/settings.h"

namespace scan_core {

namespace {

// Occurrences a slice may hold found but not yet patched. A full queue makes
// its thread wait, so a file made of nothing but occurrences still needs no
// more memory than this.
constexpr std::size_t queue_size = 64;

// One slice: the positions [begin, stop) that its thread compares, and what
// it hands over to the patching thread.
struct slice {
    std::int64_t begin = 0;
    std::int64_t stop = 0;
    host::file f;
    bool open = false;
    // Set by whichever reads the slice: its own thread, or the calling
    // thread when it gets there first (a thread may begin running a
    // millisecond or more after it is started).
    std::atomic<bool> taken{false};

    std::mutex m;
    std::condition_variable changed;  // an occurrence was added or taken, or the thread is done
    std::array<std::int64_t, queue_size> queue{};
    std::size_t head = 0;  // index of the oldest occurrence in the queue
    std::size_t count = 0;
    bool done = false;
    host::error e = host::ok;  // the read error that ended the slice early
};

// The reading thread's end of a slice's queue.
class queue_sink {
public:
    queue_sink(slice& s, const std::atomic<bool>& cancelled) : s_(s), cancelled_(cancelled) {}

    bool found(std::int64_t position) {
        {
            std::unique_lock<std::mutex> lock(s_.m);
            s_.changed.wait(lock, [this] { return s_.count < queue_size || cancelled_.load(); });
            if (cancelled_.load()) {
                return false;
            }
            s_.queue.at((s_.head + s_.count) % queue_size) = position;
            ++s_.count;
        }
        s_.changed.notify_all();
        return true;
    }

    [[nodiscard]] bool wanted() const {
        return !cancelled_.load();
    }

private:
    slice& s_;
    const std::atomic<bool>& cancelled_;
};

void read_slice(slice& s, prefilter::finder prefilter, const std::atomic<bool>& cancelled) {
    if (s.taken.exchange(true)) {
        return;
    }
    // On this thread's stack: each reader has a buffer of its own.
    buffer buf;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    queue_sink to(s, cancelled);
    const host::error e = find(s.f, buf, 0, true, s.begin, s.stop, prefilter, to);
    {
        const std::lock_guard<std::mutex> lock(s.m);
        s.done = true;
        s.e = e;
    }
    s.changed.notify_all();
}

// Patches the occurrences of one slice as its thread finds them, until it is
// done; returns the read error that ended it early, or ok.
host::error patch_slice(slice& s, target& t) {
    std::array<std::int64_t, queue_size> batch{};
    for (;;) {
        std::size_t taken = 0;
        bool done = false;
        host::error e = host::ok;
        {
            std::unique_lock<std::mutex> lock(s.m);
            s.changed.wait(lock, [&s] { return s.count > 0 || s.done; });
            for (; s.count > 0; --s.count) {
                batch.at(taken++) = s.queue.at(s.head);
                s.head = (s.head + 1) % queue_size;
            }
            // The thread adds nothing once done, so this batch is the last.
            if (s.done) {
                done = true;
                e = s.e;
            }
        }
        s.changed.notify_all();
        for (std::size_t i = 0; i < taken; ++i) {
            patch(t, batch.at(i));
        }
        if (done) {
            return e;
        }
    }
}

// Waits until the slice's thread has begun on it: it has found an occurrence
// or is done.
void await_thread(slice& s) {
    std::unique_lock<std::mutex> lock(s.m);
    s.changed.wait(lock, [&s] { return s.count > 0 || s.done; });
}

// Patches the occurrences of a slice after the first, every slice before it
// being done; returns the read error that ended it early, or ok.
host::error read_on(slice& s, target& t, buffer& buf, prefilter::finder prefilter, slice_reader read_by) {
    if (read_by == slice_reader::own_thread) {
        await_thread(s);
    }
    if (read_by != slice_reader::calling_thread && s.taken.exchange(true)) {
        return patch_slice(s, t);
    }
    // Its thread has not begun, so it is read here, and its occurrences are
    // patched as found.
    patcher here(t);
    return find(s.f, buf, 0, true, s.begin, s.stop, prefilter, here);
}

// Stops the threads (those waiting for room in a queue as well), waits for
// them, and closes every handle.
void finish(std::array<slice, max_threads>& slices, std::array<std::thread, max_threads>& threads,
            std::atomic<bool>& cancelled) {
    cancelled.store(true);
    for (slice& s : slices) {
        // Taking the lock orders the store before the waiting thread's check.
        { const std::lock_guard<std::mutex> lock(s.m); }
        s.changed.notify_all();
    }
    for (std::thread& th : threads) {
        if (th.joinable()) {
            th.join();
        }
    }
    for (slice& s : slices) {
        if (s.open) {
            // Nothing was written through these handles.
            static_cast<void>(host::close(s.f));
            s.open = false;
        }
    }
}

}  // namespace

bool find_split(target& t, host::file fr, buffer& buf, const scan_settings& settings,
                prefilter::finder prefilter, host::error& e) {
    std::int64_t size = 0;
    if (host::size(fr, size) != host::ok || size < settings.split_from) {
        return false;
    }
    const unsigned threads =
        std::min({settings.threads != 0 ? settings.threads : std::thread::hardware_concurrency(), max_threads,
                  static_cast<unsigned>(std::min<std::int64_t>(
                      size / std::max<std::int64_t>(settings.split_from / 4, 1), max_threads))});
    if (threads < 2) {
        return false;
    }
    std::array<slice, max_threads> slices;
    std::array<std::thread, max_threads> running;
    std::atomic<bool> cancelled{false};

    // Slices of equal size. The last one reads on to the end of the file,
    // wherever that is by then, as a one-thread scan would.
    const auto n = static_cast<std::int64_t>(threads);
    for (std::int64_t k = 0; k < n; ++k) {
        slices.at(static_cast<std::size_t>(k)).begin = size / n * k + std::min(k, size % n);
    }
    for (std::size_t k = 0; k < threads; ++k) {
        slices.at(k).stop = k + 1 < threads ? slices.at(k + 1).begin : to_end;
    }
    // The first slice is this thread's, read on through `fr`. The others'
    // handles are opened and placed before any thread starts, so a failure
    // leaves nothing read that would have to be reported.
    bool ready = true;
    for (std::size_t k = 1; ready && k < threads; ++k) {
        slice& s = slices.at(k);
        s.open = host::open_read(t.name, s.f) == host::ok;
        ready = s.open && host::seek(s.f, s.begin) == host::ok;
    }
    // Taken before any thread starts, every slice is the calling thread's.
    const bool caller_reads = settings.slices_read_by == slice_reader::calling_thread;
    for (std::size_t k = 1; caller_reads && k < threads; ++k) {
        slices.at(k).taken.store(true);
    }
    if (ready) {
        try {
            for (std::size_t k = 1; k < threads; ++k) {
                if (settings.before_thread_start != nullptr) {
                    settings.before_thread_start(k);
                }
                running.at(k) =
                    std::thread(read_slice, std::ref(slices.at(k)), prefilter, std::cref(cancelled));
            }
        } catch (const std::exception&) {
            // std::system_error, or std::bad_alloc for the thread's own
            // state. The threads that did start are stopped below; none
            // patches anything.
            ready = false;
        }
    }
    if (!ready) {
        finish(slices, running, cancelled);
        return false;
    }
    // The first slice's occurrences come first in the file, so they are
    // patched as they are found. The bytes from position 0 that were read
    // before the file was split lead the buffer.
    patcher first(t);
    e = find(fr, buf, carry_size, true, 0, slices.at(0).stop, prefilter, first);
    for (std::size_t k = 1; k < threads && e == host::ok; ++k) {
        e = read_on(slices.at(k), t, buf, prefilter, settings.slices_read_by);
    }
    finish(slices, running, cancelled);
    return true;
}

}  // namespace scan_core
