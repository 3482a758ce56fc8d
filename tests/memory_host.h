// An in-memory host file layer with scheduled faults, linked into the tests
// in place of the platform's own. The tests drive it through `disk()`, between
// scans; during a scan its calls may come from several threads at once, and
// each call holds one lock throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"

namespace memory_host {

// A file position no read reaches.
inline constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

enum class op {
    open_read,
    open_write,
    open_same,
    read,
    write,
    close,
    size,
    flush,
    create,
    attributes,
    remove,
    publish,
    lock
};

// The `nth` call of `what` (counted from 1 since the last reset; where
// `reading_only`, counting only the calls on handles opened for reading, and
// where `writing_only`, only those on handles opened for writing, so that a
// fault keeps to the scan's reads or to the patches' whatever the other
// side does) fails with `error`, doing nothing else. Like every `error` of
// this layer's faults, an errno value, as the system gives it.
struct fault {
    op what;
    int nth;
    int error;
    bool reading_only = false;
    bool writing_only = false;
};

// A scheduled fault that was hit, which call of its kind it was, and whether
// the handle involved was one opened for writing (a patch) or for reading
// (the scan).
struct fired_fault {
    op what;
    bool for_writing;
    int nth = 0;
};

struct stored_file {
    std::string bytes;
    bool read_only = false;
    // Where a backup's attributes were given it: the file they came from.
    std::string attributes_of;
};

struct open_file {
    std::string name;  // the key of its file in `files`, which a rename may change
    bool for_writing = false;
};

struct state {
    std::map<std::string, stored_file> files;
    std::vector<fault> faults;
    // The most bytes one read or write call moves; smaller values make the
    // caller see short counts.
    std::size_t max_read = std::numeric_limits<std::size_t>::max();
    std::size_t max_write = std::numeric_limits<std::size_t>::max();
    // A write call that stores nothing and reports success.
    bool writes_store_nothing = false;
    // The `nth` write call (counted from 1; 0 for never) stores the first
    // `stored` of its bytes, then fails with `error`, telling how many it
    // stored only where `tells_stored`: a full disk, or a file size limit,
    // met partway through a write.
    struct partial_write {
        int nth = 0;
        std::size_t stored = 0;
        int error = 0;
        bool tells_stored = true;
    } partial;
    // Reads fail with `error` once they reach file position `from`: a read
    // returns the bytes before it, the next read from there fails. Where
    // `only_there`, only a read that reaches `from` fails, and a read that
    // starts past it succeeds, so that a later part of the file can still be
    // read. Unlike a scheduled fault, it is the same whichever handle gets
    // there first.
    // Where `held_until` is set, the read that fails first waits until a read
    // from `held_until` or further on has been made, on another thread, so
    // that the readers of later chunks are where the test wants them when
    // the failure is seen.
    struct failing_reads {
        std::int64_t from = never;
        bool only_there = false;
        int error = 0;
        std::int64_t held_until = -1;
    } reads_fail;
    std::int64_t furthest_read = -1;  // the furthest position a read started from
    // The bytes handed to the scan by reads through handles opened for
    // reading, however many times the same bytes were asked for.
    std::int64_t bytes_read = 0;
    // Another program's change: just before the `changes_before_patch`th
    // read through a handle opened for writing (counted from 1; 0 for
    // never), which is a patch reading back its ten bytes, `change` is made
    // to the bytes of that file, after the scan read them and before their
    // patch.
    int changes_before_patch = 0;
    int reads_for_writing = 0;
    std::function<void(std::string& bytes)> change;
    // Added to the end of the file once its size has first been told
    // through a handle opened for reading (the split's question, not a
    // patch's), as when something writes on at the end while the file is
    // scanned.
    std::string grows_after_size;
    // Called, outside the layer's lock, before each read from file position
    // `hold_read_at`: a read held there until the test sees what it waits
    // for. Empty for none.
    std::function<void()> hold_read;
    std::int64_t hold_read_at = -1;
    // A signal asks the run to stop (interrupted() tells `signal` from then
    // on) once the `after_writes`th write call (counted from 1) has been
    // made, or the `after_reads`th read call through a handle opened for
    // reading (the scan's, not a patch's); 0 for never.
    struct stop_request {
        int after_writes = 0;
        int after_reads = 0;
        int signal = 0;
    } stop;
    int stop_signal = 0;  // what interrupted() tells now
    // What processors() tells.
    unsigned processors = 4;
    // What held_in_memory() tells.
    bool held_in_memory = true;
    // Where open_same gives a new handle to the same file, as on Windows,
    // rather than the handle it is given, as on POSIX.
    bool same_is_new_handle = false;
    // Another program renames a file over the scanned one: later opens of
    // the name find `renamed_over`, while handles opened before read on in
    // the file they opened. When: just after the first open for reading;
    // or, where `renamed_before_patch` is n > 0, just before the nth read
    // through a handle opened for writing (a patch reading back its bytes);
    // or, where it is -1, just before the first open for writing. Empty for
    // never.
    std::string renamed_over;
    int renamed_before_patch = 0;

    // Another program cuts the file to `to` bytes just before the `nth`
    // write call (counted from 1; 0 for never): after a patch read its ten
    // bytes back, before they are written.
    struct cut {
        int nth = 0;
        std::size_t to = 0;
    } cut_before_write;
    // Another run holds the file's lock for the next `busy_locks` calls of
    // lock(), or a lease refuses the next `busy_opens` opens for writing:
    // those calls give busy.
    int busy_locks = 0;
    int busy_opens = 0;
    // The calls of pause() so far, and a signal that asks the run to stop at
    // the `pause`th (0 for never).
    int pauses = 0;
    struct stop_at {
        int pause = 0;
        int signal = 0;
    } stop_at_pause;

    // What the console was given, each line ended with "\n".
    std::string out;
    std::string err;

    std::map<op, int> calls;
    std::map<op, int> reading_calls;  // of those, on handles opened for reading
    std::map<op, int> writing_calls;  // and on handles opened for writing
    std::vector<fired_fault> fired;
    std::map<std::intptr_t, open_file> open;
    std::size_t most_open = 0;  // the most handles open at once
    std::intptr_t next_id = 3;
};

// The one simulated disk; reset it at the start of every test.
state& disk();
void reset();

}  // namespace memory_host
