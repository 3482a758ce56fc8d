/*
 * Implements the host file layer over one process-wide state of named files and open handles, so a
 * test can script a disk and then read back what a scan did to it. Most calls take the one mutex
 * and pass through scheduled(), which counts them by kind and by reading or writing side and may
 * return a planted errno before anything else happens; then they act on the file their handle
 * names. A handle is an id mapped to its file's current key, and a file's identity is the address
 * of its map node, which a rename keeps by extracting and reinserting that node. Other planted
 * events, such as a rename over the file, a change, a cut, growth or a stop signal, fire at
 * counted points inside reads, writes, opens and pauses.
 */
#include "memory_host.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace memory_host {

state& disk() {
    // A function-local static, so every caller in the process shares one disk; reset() replaces it
    // whole, which also clears open handles, counters and faults and sets next_id back to 3.
    static state s;
    return s;
}

void reset() {
    disk() = state{};
}

namespace {

// Held by every call of the layer, so threads see one disk.
std::mutex& lock() {
    static std::mutex m;
    return m;
}

// Counts the call and returns the fault scheduled for it, if any.
host::error scheduled(op what, bool for_writing) {
    // n counts every call of this kind, while reading and writing count only their own side. For
    // example, a reading_only fault with nth 2 on read fires on the scan's second read even if a
    // patch's reads came in between. When both flags are set, reading_only wins.
    const int n = ++disk().calls[what];
    const int reading = for_writing ? 0 : ++disk().reading_calls[what];
    const int writing = for_writing ? ++disk().writing_calls[what] : 0;
    // The first matching fault in vector order fires; `fired` records the overall count n even for
    // a side-limited fault.
    for (const fault& f : disk().faults) {
        if (f.what == what && f.nth == (f.reading_only ? reading : f.writing_only ? writing : n)) {
            disk().fired.push_back({what, for_writing, n});
            return host::from_system(f.error);
        }
    }
    return host::ok;
}

open_file* find(host::file f) {
    auto it = disk().open.find(f.id);
    return it == disk().open.end() ? nullptr : &it->second;
}

host::error open(const char* name, bool for_writing, host::file& f) {
    // Existence is checked before read_only, so a missing file gives ENOENT even when opened for
    // writing. Ids only grow and are never reused, and most_open keeps the peak count of handles.
    auto it = disk().files.find(name);
    if (it == disk().files.end()) {
        return host::from_system(ENOENT);
    }
    if (for_writing && it->second.read_only) {
        return host::from_system(EACCES);
    }
    f.id = disk().next_id++;
    disk().open[f.id] = open_file{name, for_writing};
    disk().most_open = std::max(disk().most_open, disk().open.size());
    return host::ok;
}

// Waits until a read from `position` or further on has been made, or a
// generous time has passed.
void wait_for_read_from(std::int64_t position) {
    // The lock is taken only for each check and released between checks, so other threads' reads
    // can advance furthest_read. After 60 seconds it returns anyway, and the held read then goes
    // on.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        {
            const std::lock_guard<std::mutex> held(lock());
            if (disk().furthest_read >= position) {
                return;
            }
        }
        if (std::chrono::steady_clock::now() >= limit) {
            return;
        }
        std::this_thread::yield();
    }
}

// The file under `name` moves to a name no one opens, where the handles open
// on it find it still, and `renamed_over` takes its place.
void rename_over(const std::string& name) {
    const std::string gone = name + " (renamed over)";
    // The file keeps its place in the map, which is its identity; only its
    // key changes.
    auto moved = disk().files.extract(name);
    // The node is reinserted rather than copied, so its address, and with it what identify()
    // reports, follows the old file to its new key.
    moved.key() = gone;
    disk().files.insert(std::move(moved));
    // The newcomer gets the renamed_over bytes, is writable and has no attributes_of. Clearing
    // renamed_over makes every trigger, which tests it is non-empty, fire only once.
    disk().files[name] = stored_file{disk().renamed_over, false, {}};
    disk().renamed_over.clear();
    // Handles already open are pointed at the moved file, so they keep reading the bytes they
    // opened.
    for (auto& [id, h] : disk().open) {
        if (h.name == name) {
            h.name = gone;
        }
    }
}

}  // namespace

}  // namespace memory_host

namespace host {

using memory_host::disk;
using memory_host::op;

namespace {

using guard = std::lock_guard<std::mutex>;

}  // namespace

bool exists(const char* name) {
    const guard held(memory_host::lock());
    return disk().files.count(name) != 0;
}

bool writable(const char* name) {
    const guard held(memory_host::lock());
    auto it = disk().files.find(name);
    return it != disk().files.end() && !it->second.read_only;
}

// The simulated disk holds regular files only.
bool not_a_regular_file(const char* /*name*/) {
    return false;
}

error open_read(const char* name, file& f) {
    const guard held(memory_host::lock());
    // The fault check runs before the lookup, so a planted open fault wins over ENOENT.
    if (const error e = memory_host::scheduled(op::open_read, false); e != ok) {
        return e;
    }
    const error e = memory_host::open(name, false, f);
    // With renamed_before_patch at 0, the rename follows the first successful open for reading.
    // The handle just opened is retargeted too, so it reads the old file.
    if (e == ok && !disk().renamed_over.empty() && disk().renamed_before_patch == 0) {
        memory_host::rename_over(name);
    }
    return e;
}

error open_write(const char* name, file& f) {
    const guard held(memory_host::lock());
    if (const error e = memory_host::scheduled(op::open_write, true); e != ok) {
        return e;
    }
    // Each refused open uses up one of busy_opens, after any scheduled fault has had its turn.
    if (disk().busy_opens > 0) {
        --disk().busy_opens;
        return host::busy;
    }
    // With -1 the rename comes before the open, so this open for writing gets the newcomer.
    if (!disk().renamed_over.empty() && disk().renamed_before_patch == -1) {
        memory_host::rename_over(name);
    }
    return memory_host::open(name, true, f);
}

moved read_at(file f, std::int64_t position, char* into, std::size_t want) {
    // Both waits come before the lock is taken, so other threads' reads can go on while this one
    // is held.
    if (disk().hold_read && position == disk().hold_read_at) {
        disk().hold_read();
    }
    // Only the read starting exactly at reads_fail.from waits, and only when held_until is set.
    if (position == disk().reads_fail.from && disk().reads_fail.held_until >= 0) {
        memory_host::wait_for_read_from(disk().reads_fail.held_until);
    }
    const guard held(memory_host::lock());
    std::size_t got = 0;
    // furthest_read rises before any fault is checked, so a read that then fails still counts as
    // reached.
    disk().furthest_read = std::max(disk().furthest_read, position);
    const memory_host::open_file* h = memory_host::find(f);
    if (h != nullptr && h->for_writing) {
        ++disk().reads_for_writing;
        // The change comes before this read copies anything, so the patch's read-back already sees
        // the changed bytes.
        if (disk().reads_for_writing == disk().changes_before_patch) {
            disk().change(disk().files.at(h->name).bytes);
        }
        if (disk().reads_for_writing == disk().renamed_before_patch && !disk().renamed_over.empty()) {
            memory_host::rename_over(h->name);
        }
    }
    // A handle that is not found counts on the reading side.
    if (const error e = memory_host::scheduled(op::read, h != nullptr && h->for_writing); e != ok) {
        return {got, e};
    }
    if (h == nullptr) {
        return {got, host::from_system(EBADF)};
    }
    // reading_calls was just raised by scheduled(), so after_reads 3 stops the run on the scan's
    // third read.
    if (!h->for_writing && disk().reading_calls[op::read] == disk().stop.after_reads) {
        disk().stop_signal = disk().stop.signal;
    }
    if (position < 0) {
        return {got, host::from_system(EINVAL)};
    }
    const memory_host::state::failing_reads& failing = disk().reads_fail;
    // For example, with from 100: a read at 100 fails, a read at 150 fails unless only_there is
    // set, and a read at 40 wanting 100 bytes gets 60.
    if (position == failing.from || (position > failing.from && !failing.only_there)) {
        return {got, host::from_system(failing.error)};
    }
    // The first position from which the read would fail.
    const std::int64_t fails = failing.from > position ? failing.from : memory_host::never;
    const std::string& bytes = disk().files.at(h->name).bytes;
    const auto at = static_cast<std::size_t>(position);
    // A read at or past the end gets 0 bytes with ok, which is what the end of the file looks
    // like.
    if (at < bytes.size()) {
        got =
            std::min({want, disk().max_read, bytes.size() - at, static_cast<std::size_t>(fails - position)});
        std::memcpy(into, bytes.data() + at, got);
    }
    // bytes_read sums only the scan's reads, so bytes asked for twice count twice.
    if (!h->for_writing) {
        disk().bytes_read += static_cast<std::int64_t>(got);
    }
    return {got, ok};
}

error open_same(file f, file& same) {
    const guard held(memory_host::lock());
    // The handle is looked up before the fault check, but EBADF is reported only after it.
    const memory_host::open_file* h = memory_host::find(f);
    if (const error e = memory_host::scheduled(op::open_same, false); e != ok) {
        return e;
    }
    if (h == nullptr) {
        return host::from_system(EBADF);
    }
    // Without a new handle, `same` is `f` itself, and close_same then sees equal ids and closes
    // nothing.
    if (!disk().same_is_new_handle) {
        same = f;
        return ok;
    }
    same.id = disk().next_id++;
    // The extra handle is always a reading one, so its calls count on the scan's side.
    disk().open[same.id] = memory_host::open_file{h->name, false};
    disk().most_open = std::max(disk().most_open, disk().open.size());
    return ok;
}

void close_same(file f, file same) {
    if (same.id != f.id) {
        static_cast<void>(close(same));
    }
}

error size(file f, std::int64_t& bytes) {
    const guard held(memory_host::lock());
    const memory_host::open_file* h = memory_host::find(f);
    if (const error e = memory_host::scheduled(op::size, h != nullptr && h->for_writing); e != ok) {
        return e;
    }
    if (h == nullptr) {
        return host::from_system(EBADF);
    }
    std::string& stored = disk().files.at(h->name).bytes;
    bytes = static_cast<std::int64_t>(stored.size());
    // The growth is appended after the size is reported, so the scan works from the old size.
    // Clearing it makes this happen once, and only through a reading handle.
    if (!h->for_writing) {
        stored += disk().grows_after_size;
        disk().grows_after_size.clear();
    }
    return ok;
}

error truncate(file f, std::int64_t bytes) {
    const guard held(memory_host::lock());
    const memory_host::open_file* h = memory_host::find(f);
    if (h == nullptr || !h->for_writing) {
        return host::from_system(EBADF);
    }
    // No fault reaches truncate; growing pads with zero bytes.
    disk().files.at(h->name).bytes.resize(static_cast<std::size_t>(bytes));
    return ok;
}

bool held_in_memory(file /*f*/, std::int64_t /*size*/) {
    const guard held(memory_host::lock());
    return disk().held_in_memory;
}

moved write_at(file f, std::int64_t position, const char* from, std::size_t count) {
    const guard held(memory_host::lock());
    std::size_t put = 0;
    // calls is raised only inside scheduled(), hence the + 1: with after_writes 2, the second
    // write sees 1 + 1. The signal is set even if that write then fails.
    if (disk().calls[op::write] + 1 == disk().stop.after_writes) {
        disk().stop_signal = disk().stop.signal;
    }
    if (const error e = memory_host::scheduled(op::write, true); e != ok) {
        return {put, e};
    }
    const memory_host::open_file* h = memory_host::find(f);
    if (h == nullptr || !h->for_writing) {
        return {put, host::from_system(EBADF)};
    }
    if (position < 0) {
        return {put, host::from_system(EINVAL)};
    }
    // The fired entry carries the current count, and the call reports 0 bytes with ok.
    if (disk().writes_store_nothing) {
        disk().fired.push_back({op::write, true, disk().calls[op::write]});
        return {put, ok};
    }
    // calls is at least 1 by now, so an nth of 0 never matches, here or for partial below.
    if (disk().cut_before_write.nth == disk().calls[op::write]) {
        disk().files.at(h->name).bytes.resize(disk().cut_before_write.to);
    }
    std::size_t stored = std::min(count, disk().max_write);
    const memory_host::state::partial_write& partial = disk().partial;
    const bool fails = disk().calls[op::write] == partial.nth;
    if (fails) {
        stored = std::min(count, partial.stored);
        disk().fired.push_back({op::write, true, partial.nth});
    }
    // Like a real file, a write past the end extends it, so a test sees any
    // write that strays beyond the data.
    std::string& bytes = disk().files.at(h->name).bytes;
    const auto at = static_cast<std::size_t>(position);
    // For example, a 4-byte write at 20 into a 10-byte file makes it 24 bytes, with bytes 10 to 19
    // zero.
    if (bytes.size() < at + stored) {
        bytes.resize(at + stored, '\0');
    }
    bytes.replace(at, stored, from, stored);
    if (fails) {
        // The bytes stay written even when the call reports none stored.
        put = partial.tells_stored ? stored : 0;
        return {put, host::from_system(partial.error)};
    }
    put = stored;
    return {put, ok};
}

error flush(file f) {
    const guard held(memory_host::lock());
    const memory_host::open_file* h = memory_host::find(f);
    if (const error e = memory_host::scheduled(op::flush, h != nullptr && h->for_writing); e != ok) {
        return e;
    }
    return h != nullptr ? ok : host::from_system(EBADF);
}

// A stored file is told apart by its place in the map, which it keeps when
// renamed: a newcomer under its old name has a place of its own.
error identify(file f, file_id& id) {
    const guard held(memory_host::lock());
    const memory_host::open_file* h = memory_host::find(f);
    if (h == nullptr) {
        return host::from_system(EBADF);
    }
    // The lookup goes by the handle's current name, so a handle open across rename_over still
    // gives the old node's address, which differs from what a lookup of the name now gives.
    id = {0, std::bit_cast<std::uintptr_t>(&disk().files.at(h->name))};
    return ok;
}

error identify(const char* name, file_id& id) {
    const guard held(memory_host::lock());
    const auto it = disk().files.find(name);
    if (it == disk().files.end()) {
        return host::from_system(ENOENT);
    }
    id = {0, std::bit_cast<std::uintptr_t>(&it->second)};
    return ok;
}

// The simulated disk has no directories, and its shell expands nothing.
// The scanner never asks; only the driver guards the program's own file.
bool is_this_program(const char* /*name*/) {
    return false;
}

bool is_directory(const char* /*name*/) {
    return false;
}

char separator() {
    return '/';
}

int expand(const char* /*pattern*/, void (* /*each*/)(const char*, void*), void* /*context*/) {
    return -1;
}

error create_new(const char* name, file& f) {
    const guard held(memory_host::lock());
    if (const error e = memory_host::scheduled(op::create, true); e != ok) {
        return e;
    }
    // A fault is checked first; then the name must be free, and the new empty file comes back open
    // for writing.
    if (disk().files.count(name) != 0) {
        return host::already_exists;
    }
    disk().files[name] = memory_host::stored_file{};
    f.id = disk().next_id++;
    disk().open[f.id] = memory_host::open_file{name, true};
    disk().most_open = std::max(disk().most_open, disk().open.size());
    return ok;
}

error keep_attributes(file from, file to) {
    const guard held(memory_host::lock());
    if (const error e = memory_host::scheduled(op::attributes, true); e != ok) {
        return e;
    }
    const memory_host::open_file* source = memory_host::find(from);
    const memory_host::open_file* target = memory_host::find(to);
    if (source == nullptr || target == nullptr) {
        return host::from_system(EBADF);
    }
    // Only the source's name is recorded on the target; no bytes or flags change.
    disk().files.at(target->name).attributes_of = source->name;
    return ok;
}

error publish(const char* draft, const char* name) {
    const guard held(memory_host::lock());
    if (const error e = memory_host::scheduled(op::publish, true); e != ok) {
        return e;
    }
    // The existing-name check comes before the extract, so on refusal the draft stays where it
    // was. On success the node moves whole and keeps its identity.
    if (disk().files.count(name) != 0) {
        return host::already_exists;
    }
    auto moved = disk().files.extract(draft);
    if (moved.empty()) {
        return host::from_system(ENOENT);
    }
    moved.key() = name;
    disk().files.insert(std::move(moved));
    return ok;
}

// No fast copy here: the scanner's own copy through its buffer is what the
// tests' faults reach.
error copy_fast(file /*from*/, file /*to*/) {
    return host::unsupported;
}

error lock(file /*f*/) {
    const guard held(memory_host::lock());
    // Counted directly rather than through scheduled(), so no planted fault reaches lock(); each
    // busy answer uses up one of busy_locks.
    ++disk().calls[op::lock];
    if (disk().busy_locks > 0) {
        --disk().busy_locks;
        return host::busy;
    }
    return ok;
}

void pause() {
    const guard held(memory_host::lock());
    ++disk().pauses;
    // pauses is at least 1 here, so a pause of 0 never stops the run.
    if (disk().pauses == disk().stop_at_pause.pause) {
        disk().stop_signal = disk().stop_at_pause.signal;
    }
}

error remove(const char* name) {
    const guard held(memory_host::lock());
    if (const error e = memory_host::scheduled(op::remove, true); e != ok) {
        return e;
    }
    return disk().files.erase(name) == 1 ? ok : host::from_system(ENOENT);
}

int interrupted() {
    const guard held(memory_host::lock());
    return disk().stop_signal;
}

// The scanner never asks; the answer is the POSIX layer's.
bool slash_options() {
    return false;
}

unsigned processors() {
    const guard held(memory_host::lock());
    return disk().processors;
}

void prefault(char* /*at*/, std::size_t /*size*/) {}

console::console() = default;

// Like the real layers, lines given after standard output was closed are
// lost.
void console::put_progress(std::string_view line) {
    const guard held(memory_host::lock());
    if (!out_closed_) {
        disk().out.append(line) += '\n';
    }
}

void console::put_problem(std::string_view line) {
    const guard held(memory_host::lock());
    disk().err.append(line) += '\n';
}

error console::close_output() {
    // From here on put_progress drops its lines, while put_problem still appends to err.
    out_closed_ = true;
    return out_error_;
}

void console::flush_output() {}

error close(file f) {
    const guard held(memory_host::lock());
    // The handle is gone even when the close reports a failure.
    const memory_host::open_file* h = memory_host::find(f);
    const bool known = h != nullptr;
    // for_writing is read before the erase because h points into the entry being erased. The close
    // still counts on the right side for scheduled().
    const bool for_writing = known && h->for_writing;
    disk().open.erase(f.id);
    if (const error e = memory_host::scheduled(op::close, for_writing); e != ok) {
        return e;
    }
    return known ? ok : host::from_system(EBADF);
}

}  // namespace host

namespace host {

// Names on the simulated disk are matched exactly, as on POSIX.
bool name_in_other_case(const char* /*dir*/, const char* name, char* found, std::size_t room) {
    const guard held(memory_host::lock());
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const std::string wanted(name);
    // Returns the first stored name in map order that differs from `name` but equals it ignoring
    // ASCII case, copied with its terminator only when it fits in `room`.
    for (const auto& [stored, file] : disk().files) {
        if (stored != wanted && stored.size() == wanted.size() && stored.size() < room &&
            std::equal(stored.begin(), stored.end(), wanted.begin(),
                       [&](char x, char y) { return lower(x) == lower(y); })) {
            std::memcpy(found, stored.c_str(), stored.size() + 1);
            return true;
        }
    }
    return false;
}

}  // namespace host
