// A large file cut into chunks, which the calling thread and a few helper
// threads take in turn, each reading and searching its chunk at its own
// positions of the one file the calling thread opened, while the calling
// thread patches what they find in ascending order of position. The reads
// and compares run at once; every patch and every message stays with the
// calling thread, in the order a one-thread scan gives them.
//
// Why chunks taken in turn rather than one fixed share per thread: a thread
// may begin running a millisecond or more after it is started, and parts of
// the page cache copy at different speeds (a file written in small pieces is
// held in small pages, slower to read). With fixed shares the whole scan
// waited for the slowest; here a thread that begins late or reads slowly
// takes fewer chunks. The calling thread reads from the start at once, and
// the helpers start one another, two each, so that none waits for the
// others' starts.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "host/host.h"
#include "prefilter/prefilter.h"
#include "scan/core.h"
#include "scan/settings.h"
#include "scan/split_plan.h"

namespace scan_core {

namespace {

// Occurrences a chunk may hold found but not yet patched. A full queue makes
// its reader wait, so a file made of nothing but occurrences still needs no
// more memory than this.
constexpr std::size_t queue_size = 64;

// Chunks that may be taken ahead of the first one not yet patched; each has
// a slot of its own for what its reader finds. A helper that would take one
// further on waits until the calling thread has caught up.
constexpr std::int64_t slot_count = std::int64_t{4} * max_threads;

// What the reader of one chunk hands over to the patching thread. Slot i
// serves chunk i, then chunk i + slot_count once chunk i is patched, and so
// on.
struct slot {
    std::mutex m;
    std::condition_variable changed;  // an occurrence was added or taken, or the chunk is done
    std::array<occurrence, queue_size> queue{};
    std::size_t head = 0;  // index of the oldest occurrence in the queue
    std::size_t count = 0;
    bool done = false;
    host::error e = host::ok;  // the read error that ended the chunk early
};

// What the threads of one split scan share.
struct split {
    // Set before any helper starts.
    host::file file;  // the calling thread's, which helpers read through host::open_same
    split_plan plan;
    prefilter::finder finder = nullptr;
    chunk_reader read_by = chunk_reader::first_there;
    void (*before_thread_start)(std::size_t) = nullptr;

    std::atomic<std::int64_t> next{1};  // the next chunk to be taken; chunk 0 is the calling thread's
    std::atomic<bool> cancelled{false};

    // Guards `patched` and `helping`, and orders the changes of `next` and
    // `cancelled` before the waits on the two conditions below.
    std::mutex turns_m;
    // A chunk was patched, or the scan is cancelled: a helper that took a
    // chunk too far ahead of the patching waits for it.
    std::condition_variable room;
    // A chunk was taken, or a helper stopped taking them: the calling
    // thread, where the tests leave every chunk to the helpers, waits for it.
    std::condition_variable taken;
    std::int64_t patched = 0;  // every chunk before it is wholly patched
    unsigned helping = 0;      // helpers started and still taking chunks

    std::array<slot, slot_count> slots;
    // One buffer per helper, in one block that outlives the helpers: a
    // thread's stack is handed back page by page as the thread ends, which
    // interrupts every other thread of the process.
    std::unique_ptr<buffer[]> buffers;  // NOLINT(*-avoid-c-arrays)
    // Helper k is started, and its entry written, by helper k / 2 (helper 1
    // by the calling thread): joined in ascending order, each helper's
    // entry is read only after the helper that wrote it has ended.
    std::array<std::thread, max_threads> threads;
};

slot& slot_of(split& sp, std::int64_t c) {
    return sp.slots.at(static_cast<std::size_t>(c % slot_count));
}

std::int64_t chunk_begin(const split& sp, std::int64_t c) {
    return c * sp.plan.chunk;
}

std::int64_t chunk_stop(const split& sp, std::int64_t c) {
    return c + 1 < sp.plan.chunks ? (c + 1) * sp.plan.chunk : to_end;
}

// A helper's end of a chunk's queue.
class queue_sink {
public:
    queue_sink(slot& s, const std::atomic<bool>& cancelled) : s_(s), cancelled_(cancelled) {}

    bool found(occurrence o) {
        {
            std::unique_lock<std::mutex> lock(s_.m);
            s_.changed.wait(lock, [this] { return s_.count < queue_size || cancelled_.load(); });
            if (cancelled_.load()) {
                return false;
            }
            s_.queue.at((s_.head + s_.count) % queue_size) = o;
            ++s_.count;
        }
        s_.changed.notify_all();
        return true;
    }

    [[nodiscard]] bool wanted() const {
        return !cancelled_.load();
    }

private:
    slot& s_;
    const std::atomic<bool>& cancelled_;
};

void stop_helping(split& sp) {
    {
        const std::lock_guard<std::mutex> lock(sp.turns_m);
        --sp.helping;
    }
    sp.taken.notify_all();
}

// Takes chunks until none is left, reading them through `f`.
void take_chunks(split& sp, host::file f, buffer& buf) {
    while (!sp.cancelled.load()) {
        std::int64_t c = sp.next.load();
        if (c >= sp.plan.chunks) {
            return;
        }
        if (!sp.next.compare_exchange_strong(c, c + 1)) {
            continue;
        }
        {
            std::unique_lock<std::mutex> lock(sp.turns_m);
            sp.room.wait(lock, [&sp, c] { return c < sp.patched + slot_count || sp.cancelled.load(); });
        }
        sp.taken.notify_all();
        slot& s = slot_of(sp, c);
        queue_sink sink(s, sp.cancelled);
        const host::error e =
            read_range(f, buf, empty_at(chunk_begin(sp, c)), chunk_stop(sp, c), sp.finder, sink);
        {
            const std::lock_guard<std::mutex> lock(s.m);
            s.done = true;
            s.e = e;
        }
        s.changed.notify_all();
        if (e != host::ok) {
            return;  // the chunks after it are not patched
        }
    }
}

void start_helper(split& sp, unsigned k);

// Helper k starts helpers 2k and 2k + 1, then takes chunks.
void help(split& sp, unsigned k) {
    for (const unsigned child : {2 * k, 2 * k + 1}) {
        start_helper(sp, child);
    }
    host::file f;
    if (sp.read_by != chunk_reader::calling_thread && host::open_same(sp.file, f) == host::ok) {
        buffer& buf = sp.buffers[k - 1];
        host::prefault(buf.bytes.data(), buf.bytes.size());
        take_chunks(sp, f, buf);
        host::close_same(sp.file, f);
    }
    stop_helping(sp);
}

void start_helper(split& sp, unsigned k) {
    if (k >= sp.plan.readers || sp.cancelled.load()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(sp.turns_m);
        ++sp.helping;
    }
    try {
        if (sp.before_thread_start != nullptr) {
            sp.before_thread_start(k);
        }
        sp.threads.at(k) = std::thread(help, std::ref(sp), k);
    } catch (const std::exception&) {
        // std::system_error, or std::bad_alloc for the thread's own state:
        // fewer helpers, and the others and the calling thread take its
        // chunks.
        stop_helping(sp);
    }
}

// Patches the occurrences a helper finds in its chunk, from the chunk's slot,
// as they come, until the chunk is done or the run is stopped; returns the
// read error that ended it early, or ok. Leaves the slot empty for the chunk
// slot_count further on.
host::error patch_found(slot& s, target& t) {
    std::array<occurrence, queue_size> batch{};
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
            // The helper adds nothing once done, so this batch is the last.
            if (s.done) {
                done = true;
                e = s.e;
                s.head = 0;
                s.done = false;
                s.e = host::ok;
            }
        }
        s.changed.notify_all();
        for (std::size_t i = 0; i < taken; ++i) {
            patch(t, batch.at(i));
            if (stopped()) {
                return host::ok;  // the helpers are cancelled, and the slot not used again
            }
        }
        if (done) {
            return e;
        }
    }
}

// Whether the calling thread takes chunk c, every chunk before it being
// patched: when no helper has taken it (or, as the tests choose, always, or
// only once every helper has stopped).
bool caller_takes(split& sp, std::int64_t c) {
    if (sp.read_by == chunk_reader::helpers) {
        std::unique_lock<std::mutex> lock(sp.turns_m);
        sp.taken.wait(lock, [&sp, c] { return sp.next.load() > c || sp.helping == 0; });
    }
    return sp.next.compare_exchange_strong(c, c + 1);
}

// Reads chunk c through the calling thread's handle, patching its
// occurrences as found; returns the read error that ended it early, or ok.
host::error read_here(const split& sp, std::int64_t c, target& t, host::file fr, buffer& buf) {
    patcher sink(t);
    return read_range(fr, buf, empty_at(chunk_begin(sp, c)), chunk_stop(sp, c), sp.finder, sink);
}

// Marks every chunk before `c` patched, making room for the helpers.
void patched_up_to(split& sp, std::int64_t c) {
    {
        const std::lock_guard<std::mutex> lock(sp.turns_m);
        sp.patched = c;
    }
    sp.room.notify_all();
}

// Patches chunk c, every chunk before it being patched: reads it here, or
// patches what its helper finds; returns the read error that ended it early,
// or ok.
host::error patch_chunk(split& sp, std::int64_t c, target& t, host::file fr, buffer& buf) {
    const host::error e = caller_takes(sp, c) ? read_here(sp, c, t, fr, buf) : patch_found(slot_of(sp, c), t);
    patched_up_to(sp, c + 1);
    return e;
}

// Stops the helpers (those waiting for room, or for room in a queue, as
// well) and waits for them.
void finish(split& sp) {
    sp.cancelled.store(true);
    // Taking each lock orders the store before a waiting thread's check.
    { const std::lock_guard<std::mutex> lock(sp.turns_m); }
    sp.room.notify_all();
    for (slot& s : sp.slots) {
        { const std::lock_guard<std::mutex> lock(s.m); }
        s.changed.notify_all();
    }
    for (std::thread& th : sp.threads) {
        if (th.joinable()) {
            th.join();
        }
    }
}

}  // namespace

split_result run_split(target& t, host::file fr, buffer& buf, const scan_settings& settings,
                       prefilter::finder finder) {
    // A file that must come from the disk is read fastest in order, by one
    // thread: the system then reads ahead of it, while threads reading
    // chunks here and there each wait for the disk.
    // The processors and the page cache are asked only of a file large
    // enough to split, and the page cache only where there are threads to
    // split it among.
    std::int64_t size = 0;
    if (host::size(fr, size) != host::ok || size < settings.split_from) {
        return {};
    }
    const split_plan plan = plan_split(size, settings, settings.threads == 0 ? host::processors() : 1);
    if (plan.readers < 2 || !host::held_in_memory(fr, size)) {
        return {};
    }
    std::unique_ptr<split> shared;
    try {
        if (settings.before_split_allocation != nullptr) {
            settings.before_split_allocation();
        }
        shared = std::make_unique<split>();
        // Left as they are, not zeroed: each helper has its buffer's pages
        // supplied as it begins, rather than this thread writing them all
        // one by one first.
        shared->buffers =
            std::make_unique_for_overwrite<buffer[]>(plan.readers - 1);  // NOLINT(*-avoid-c-arrays)
    } catch (const std::bad_alloc&) {
        return {};
    }
    split& sp = *shared;
    sp.file = fr;
    sp.plan = plan;
    sp.finder = finder;
    sp.read_by = settings.chunks_read_by;
    sp.before_thread_start = settings.before_thread_start;
    start_helper(sp, 1);

    // The first chunk's occurrences come first in the file, so they are
    // patched as they are found. The bytes from position 0 that were read
    // before the file was split lead the buffer.
    reading primed = empty_at(0);
    primed.end = carry_size;
    patcher sink(t);
    host::error e = read_range(fr, buf, primed, chunk_stop(sp, 0), finder, sink);
    patched_up_to(sp, 1);
    for (std::int64_t c = 1; c < sp.plan.chunks && e == host::ok && !stopped(); ++c) {
        e = patch_chunk(sp, c, t, fr, buf);
    }
    finish(sp);
    return {.ran = true, .e = e};
}

}  // namespace scan_core
