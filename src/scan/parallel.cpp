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

// What a helper finds is handed over in batches: the helper gathers up to
// batch_size occurrences of its chunk, then adds them to the chunk's queue
// under its lock, and at the chunk's end adds the rest as it marks the chunk
// done. The calling thread takes the whole queue at once. Each side wakes
// the other only where it waits, so that a file dense with occurrences costs
// a lock and at most a wake-up per batch, not per occurrence.
constexpr std::size_t batch_size = 256;

// Occurrences a chunk's queue may hold found but not yet taken. A full queue
// makes its reader wait, so a file made of nothing but occurrences still
// needs no more memory than this.
constexpr std::size_t queue_size = 4 * batch_size;

// Chunks that may be taken ahead of the first one not yet patched; each has
// a slot of its own for what its reader finds. A helper that would take one
// further on waits until the calling thread has caught up.
constexpr std::int64_t slot_count = std::int64_t{4} * max_threads;

// An occurrence as a queue holds it: its position doubled, plus one where
// torn (positions are far below 2^62).
std::int64_t packed(occurrence o) {
    return o.position * 2 + (o.torn ? 1 : 0);
}

occurrence unpacked(std::int64_t p) {
    return {.position = p / 2, .torn = p % 2 != 0};
}

// What the reader of one chunk hands over to the patching thread. Slot i
// serves chunk i, then chunk i + slot_count once chunk i is patched, and so
// on.
struct slot {  // NOLINT(cppcoreguidelines-pro-type-member-init): the queue is left unwritten
    std::mutex m;
    std::condition_variable filled;   // a batch was added, or the chunk is done
    std::condition_variable drained;  // the queue was taken
    std::size_t count = 0;            // occurrences in the queue, from queue[0]
    bool done = false;
    host::error e = host::ok;     // the read error that ended the chunk early
    bool patching_waits = false;  // the calling thread waits on `filled`
    bool reader_waits = false;    // the chunk's reader waits on `drained`
    // Left unwritten (the split is allocated for overwrite), so that only a
    // chunk dense with occurrences has its queue's pages supplied.
    std::array<std::int64_t, queue_size> queue;
};

// Where the calling thread patches what it finds itself, at once, counting
// the occurrences.
class counting_patcher {
public:
    counting_patcher(target& t, std::int64_t& found) : t_(t), found_(found) {}
    bool found(occurrence o) {
        ++found_;
        patch(t_, o);
        return !stopped();
    }
    static bool wanted() {
        return !stopped();
    }

private:
    target& t_;
    std::int64_t& found_;
};

// Whether `found` occurrences in the first `bytes` bytes of a file make it
// dense: every patch and message is the calling thread's, so there helpers
// save little reading and cost a handing over per occurrence.
bool dense(std::int64_t found, std::int64_t bytes) {
    return found >= bytes / split_dense_spacing;
}

// What a helper holds found but not yet handed over, in its block.
struct helper_space {
    buffer buf;
    std::array<std::int64_t, batch_size> batch;
};

// What the threads of one split scan share.
struct split {  // NOLINT(cppcoreguidelines-pro-type-member-init): taken_queue is left unwritten
    // Set before any helper starts.
    host::file file;  // the calling thread's, which helpers read through host::open_same
    split_plan plan;
    prefilter::finder finder = nullptr;
    scan_seams seams;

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
    // Where the calling thread copies a queue it takes, to patch from it
    // with the queue's lock released.
    std::array<std::int64_t, queue_size> taken_queue;
    // One buffer and batch per helper, in one block that outlives the
    // helpers: a thread's stack is handed back page by page as the thread
    // ends, which interrupts every other thread of the process.
    std::unique_ptr<helper_space[]> spaces;  // NOLINT(*-avoid-c-arrays)
    // Helper k is started, and its entry written, by helper k / 2 (helper 1
    // by the calling thread): joined in ascending order, each helper's
    // entry is read only after the helper that wrote it has ended.
    std::array<std::thread, max_threads> threads;
};

slot& slot_of(split& sp, std::int64_t c) {
    return sp.slots[static_cast<std::size_t>(c % slot_count)];
}

std::int64_t chunk_begin(const split& sp, std::int64_t c) {
    return c * sp.plan.chunk;
}

std::int64_t chunk_stop(const split& sp, std::int64_t c) {
    return c + 1 < sp.plan.chunks ? (c + 1) * sp.plan.chunk : to_end;
}

// A helper's end of a chunk's queue: gathers what the helper finds into its
// batch, and hands the batch over when full and at the chunk's end.
class queue_sink {
public:
    queue_sink(slot& s, std::array<std::int64_t, batch_size>& batch, const std::atomic<bool>& cancelled)
        : s_(s), batch_(batch), cancelled_(cancelled) {}

    bool found(occurrence o) {
        batch_[held_++] = packed(o);
        return held_ < batch_size || hand_over(false, host::ok);
    }

    [[nodiscard]] bool wanted() const {
        return !cancelled_.load();
    }

    // Hands over what is held, and marks the chunk done, ended by `e`.
    void end(host::error e) {
        hand_over(true, e);
    }

private:
    // Adds the batch to the queue once it has room, and where `done` marks
    // the chunk done; false where the scan was cancelled meanwhile.
    bool hand_over(bool done, host::error e) {
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock(s_.m);
            const auto room = [this] { return s_.count + held_ <= queue_size || cancelled_.load(); };
            if (!room()) {
                s_.reader_waits = true;
                s_.drained.wait(lock, room);
                s_.reader_waits = false;
            }
            if (cancelled_.load()) {
                return false;
            }
            std::copy_n(batch_.begin(), held_, s_.queue.begin() + static_cast<std::ptrdiff_t>(s_.count));
            s_.count += held_;
            s_.done = done;
            s_.e = e;
            wake = s_.patching_waits;
        }
        held_ = 0;
        if (wake) {
            s_.filled.notify_one();
        }
        return true;
    }

    slot& s_;
    std::array<std::int64_t, batch_size>& batch_;
    std::size_t held_ = 0;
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
void take_chunks(split& sp, host::file f, buffer& buf, std::array<std::int64_t, batch_size>& batch) {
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
        queue_sink sink(slot_of(sp, c), batch, sp.cancelled);
        const host::error e =
            read_range(f, buf, empty_at(chunk_begin(sp, c)), chunk_stop(sp, c), sp.finder, sink);
        sink.end(e);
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
    if (sp.seams.chunks_read_by != chunk_reader::calling_thread && host::open_same(sp.file, f) == host::ok) {
        helper_space& space = sp.spaces[k - 1];
        host::prefault(space.buf.bytes.data(), space.buf.bytes.size());
        take_chunks(sp, f, space.buf, space.batch);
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
        if (sp.seams.before_thread_start != nullptr) {
            sp.seams.before_thread_start(sp.seams.context, k);
        }
        sp.threads[k] = std::thread(help, std::ref(sp), k);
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
host::error patch_found(slot& s, std::array<std::int64_t, queue_size>& into, target& t, std::int64_t& found) {
    for (;;) {
        std::size_t taken = 0;
        bool done = false;
        host::error e = host::ok;
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock(s.m);
            const auto ready = [&s] { return s.count > 0 || s.done; };
            if (!ready()) {
                s.patching_waits = true;
                s.filled.wait(lock, ready);
                s.patching_waits = false;
            }
            taken = s.count;
            std::copy_n(s.queue.begin(), taken, into.begin());
            s.count = 0;
            // The reader adds nothing once done, so this batch is the last.
            done = s.done;
            // cppcheck-suppress redundantInitialization ; its first value is for the checks
            e = s.e;
            s.done = false;
            s.e = host::ok;
            wake = s.reader_waits;
        }
        if (wake) {
            s.drained.notify_one();
        }
        found += static_cast<std::int64_t>(taken);
        for (std::size_t i = 0; i < taken; ++i) {
            patch(t, unpacked(into[i]));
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
    if (sp.seams.chunks_read_by == chunk_reader::helpers) {
        std::unique_lock<std::mutex> lock(sp.turns_m);
        sp.taken.wait(lock, [&sp, c] { return sp.next.load() > c || sp.helping == 0; });
    }
    return sp.next.compare_exchange_strong(c, c + 1);
}

// Reads chunk c through the calling thread's handle, patching its
// occurrences as found; returns the read error that ended it early, or ok.
host::error read_here(const split& sp, std::int64_t c, target& t, host::file fr, buffer& buf,
                      std::int64_t& found) {
    counting_patcher sink(t, found);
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
host::error patch_chunk(split& sp, std::int64_t c, target& t, host::file fr, buffer& buf,
                        std::int64_t& found) {
    const host::error e = caller_takes(sp, c) ? read_here(sp, c, t, fr, buf, found)
                                              : patch_found(slot_of(sp, c), sp.taken_queue, t, found);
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
        s.drained.notify_all();
    }
    for (std::thread& th : sp.threads) {
        if (th.joinable()) {
            th.join();
        }
    }
}

}  // namespace

split_result run_split(target& t, buffer& buf, const reading& held, const scan_settings& settings,
                       prefilter::finder finder) {
    const host::file fr = t.read;
    const scan_tuning& tuning = settings.tuning;
    const scan_seams& seams = settings.seams;
    // A file that must come from the disk is read fastest in order, by one
    // thread: the system then reads ahead of it, while threads reading
    // chunks here and there each wait for the disk.
    // The processors and the page cache are asked only of a file large
    // enough to split, and the page cache only where there are threads to
    // split it among.
    std::int64_t size = 0;
    if (host::size(fr, size) != host::ok || size < tuning.split_from) {
        return {};
    }
    const split_plan plan = plan_split(size, tuning, host::processors());
    if (plan.readers < 2 || !host::held_in_memory(fr, size)) {
        return {};
    }
    // The calling thread reads the file's first read alone before any
    // helper starts: a file dense with occurrences from its start is read
    // by it alone to the end, as a one-thread scan would, with no thread
    // started. Not where the chunks are smaller than a read (in the tests).
    // The bytes from position 0 that were read before the file was split
    // lead the buffer.
    reading first = held;
    std::int64_t found = 0;
    counting_patcher sink(t, found);
    const bool probing = plan.chunk >= split_probe;
    if (probing) {
        const host::error e = read_range(fr, buf, first, split_probe, finder, sink);
        if (e != host::ok || stopped() || dense(found, split_probe)) {
            return {.ran = true,
                    .e = e == host::ok && !stopped()
                             ? read_range(fr, buf, empty_at(split_probe), to_end, finder, sink)
                             : e};
        }
        first = empty_at(split_probe);
    }
    std::unique_ptr<split> shared;
    try {
        if (seams.before_split_allocation != nullptr) {
            seams.before_split_allocation(seams.context);
        }
        // The queues left unwritten, and the helpers' spaces too: each helper
        // has its buffer's pages supplied as it begins, rather than this
        // thread writing them all one by one first.
        shared = std::make_unique_for_overwrite<split>();
        shared->spaces =
            std::make_unique_for_overwrite<helper_space[]>(plan.readers - 1);  // NOLINT(*-avoid-c-arrays)
    } catch (const std::bad_alloc&) {
        // One thread, on from where the probe ended.
        return probing ? split_result{.ran = true, .e = read_range(fr, buf, first, to_end, finder, sink)}
                       : split_result{};
    }
    split& sp = *shared;
    sp.file = fr;
    sp.plan = plan;
    sp.finder = finder;
    sp.seams = seams;
    start_helper(sp, 1);

    // The first chunk's occurrences come first in the file, so they are
    // patched as they are found.
    host::error e = read_range(fr, buf, first, chunk_stop(sp, 0), finder, sink);
    patched_up_to(sp, 1);
    // Chunks from `own_from` on are the calling thread's alone: once the
    // chunks patched prove dense, it takes those no helper has taken yet,
    // and the helpers end as they finish theirs.
    std::int64_t own_from = sp.plan.chunks;
    for (std::int64_t c = 1; c < sp.plan.chunks && e == host::ok && !stopped(); ++c) {
        if (probing && own_from == sp.plan.chunks && dense(found, chunk_begin(sp, c))) {
            own_from = sp.next.exchange(sp.plan.chunks);
        }
        if (c >= own_from) {
            e = read_here(sp, c, t, fr, buf, found);
            patched_up_to(sp, c + 1);
        } else {
            e = patch_chunk(sp, c, t, fr, buf, found);
        }
    }
    finish(sp);
    return {.ran = true, .e = e};
}

}  // namespace scan_core
