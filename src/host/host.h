// The host layer: the only way the scanner and the driver reach the file
// system and the console. One implementation per platform is linked in, and
// tests link an in-memory one with scheduled faults in its place. Its calls
// follow the error convention of host/error.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "config.h"
#include "host/error.h"
#include "memory.h"

namespace host {

// What one read or write moved: `count` bytes, and the error that ended it,
// or ok.
struct moved {
    std::size_t count = 0;
    error e = ok;
};

// An open file. The meaning of `id` belongs to the layer.
struct file {
    std::intptr_t id = -1;
};

// True when `name` exists.
bool exists(const char* name);

// True when `name` exists and the current user may write it.
bool writable(const char* name);

// True when `name` exists but is not a regular file: a directory, FIFO,
// device or socket, or a symbolic link that leads to no file (dangling, or
// in a loop). Its permissions say nothing about whether it can be patched;
// open_read refuses it and says what it is.
bool not_a_regular_file(const char* name);

// Opens an existing regular file for reading, in binary mode. busy at once,
// rather than waiting, where another program holds a lease on it.
error open_read(const char* name, file& f);

// Opens an existing regular file for reading and writing, in binary mode,
// without creating or truncating it. busy at once, rather than waiting,
// where another program holds a lease on it.
error open_write(const char* name, file& f);

// Reads at most `want` bytes from file position `position` into `into`. A
// count of 0 with `ok` is the end of the file; a short count is allowed
// anywhere. The handle has no position of its own that other calls rely on.
moved read_at(file f, std::int64_t position, char* into, std::size_t want);

// A handle through which another thread reads, with read_at, the very file
// that `f` is open on, while this thread reads on through `f`: never the file
// found again by its name, which may be another one by now. On POSIX it is
// `f` itself, as positioned reads through one descriptor run side by side,
// so that threads need no descriptor more than one thread. On Windows, where
// the reads through one handle wait for one another, it is a new handle to
// the same file. Given back with close_same.
error open_same(file f, file& same);

// Gives back `same`, from open_same(f, same): closes it where it is a handle
// of its own, and leaves `f` open.
void close_same(file f, file same);

// The file's size in bytes; unsupported on MS-DOS, where no other program
// can change it meanwhile.
error size(file f, std::int64_t& bytes);

// Cuts the file `f` is open on for writing to `bytes`.
error truncate(file f, std::int64_t bytes);

// False where the system tells that parts of the file's first `size` bytes
// are not in memory (the page cache), so that reading them waits for the
// disk; true where they all seem to be, or where the system cannot tell. A
// few places are looked at, and nothing is read for them.
bool held_in_memory(file f, std::int64_t size);

// Writes at most `count` bytes at file position `position`; the count moved
// may be short. A write that fails may have stored some of its bytes: a
// partial write that the system refuses halfway is not always told as
// short, and the count that comes with an error says nothing. Where the
// system sets a limit on the size of the files a process writes, and tells
// it beforehand (RLIMIT_FSIZE on POSIX), a write that would cross it stores
// nothing and fails as the system would (EFBIG): the system would store the
// bytes below the limit and refuse the rest.
moved write_at(file f, std::int64_t position, const char* from, std::size_t count);

// Has the bytes written through `f` reach the disk, not only the system's
// cache, so that a power cut after it keeps them (POSIX fdatasync, Windows
// FlushFileBuffers, MS-DOS commit where DOS 3.3 or later has it; before it,
// closing the handle writes the cache out).
error flush(file f);

// Closes the file; the handle is gone whatever the result.
error close(file f);

// Which file a handle or a name leads to: equal for the same file, whatever
// names it has or had. Where the system keeps nothing that tells files
// apart (MS-DOS), every file's is the same.
struct file_id {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
};
inline bool operator==(const file_id& a, const file_id& b) {
    return a.volume == b.volume && a.index == b.index;
}
error identify(file f, file_id& id);
error identify(const char* name, file_id& id);

// How many processors this process may run on (started under taskset, or
// in a container, it may be fewer than the machine has); at least 1.
unsigned processors();

// Has the system supply the memory pages of [at, at + size) now, in one
// call, rather than one by one as each is first written, where it can; does
// nothing where it cannot. The bytes are left as they are. On a virtual
// machine the first write to a fresh page was seen to stop for 13 to 100 us.
void prefault(char* at, std::size_t size);

// True where the system's own programs take options written with a slash,
// such as /? and /N, whatever their case (MS-DOS and Windows); false where a
// slash starts a path and case matters (POSIX).
bool slash_options();

// Called last. Where the program has a console window of its own (on Windows,
// when started by a double-click), waits for Enter, so that the window does
// not close before its messages are read; elsewhere does nothing.
void keep_window_open();

// The program's arguments after its name, as UTF-8 where the system gives
// them in another form: on Windows they are read as UTF-16, not through the
// ANSI code page, whose best-fit mapping would turn a character it lacks
// into a look-alike ("-\u0144" into "-n") or into "?".
class arguments {
public:
    arguments(int argc, char** argv);
    [[nodiscard]] std::span<char* const> list() const {
        return {list_, count_};
    }

private:
    char* const* list_ = nullptr;
    std::size_t count_ = 0;
    // Where the layer made the text itself (Windows).
    std::unique_ptr<char[]> text_;    // NOLINT(*-avoid-c-arrays)
    std::unique_ptr<char*[]> words_;  // NOLINT(*-avoid-c-arrays)
};

// The number of the signal that asked the run to stop, once one has (POSIX
// SIGINT, SIGTERM, SIGHUP or SIGQUIT; Ctrl-C as SIGINT and Ctrl-Break as
// SIGBREAK on Windows; Ctrl-C as SIGINT on MS-DOS), else 0. The console's
// constructor sets up the catching, so that no such signal ends the program
// midway through a patch: the run stops at its next check. A signal the
// program was started with set to be ignored stays ignored, as for nohup.
int interrupted();

// Where messages go: progress lines to standard output, problem lines to
// standard error. Each call writes one whole line, given without its end; the
// layer ends it as the platform's console does. Standard output may be
// buffered, so it is flushed before every problem line: where both streams go
// to one place, the lines keep the order in which they happened.
class console {
public:
    // Sets up the run, before anything is written. On POSIX a reader of
    // standard output that has gone away (a closed pipe), or a patch past the
    // file size limit, would end the program by a signal, patches still to
    // come; with the signals ignored, the write fails instead and is reported
    // like any other failure. The signals that ask the run to stop are caught
    // (see interrupted()).
    console();

    void progress(std::string_view line) {
        release_held();
        put_progress(line);
    }
    void problem(std::string_view line) {
        release_held();
        put_problem(line);
    }

    // Keeps `line` back, to be written to standard output just before the
    // next line that is written, to either stream, and only then: a walk of
    // a tree names a file only where it has something to say about it. The
    // text must outlive the hold; a later hold replaces it, and an empty one
    // drops it.
    void hold(std::string_view line) {
        held_ = line;
    }

    // Flushes and closes standard output. Returns the first error that lost
    // any of the report (even one that a later write no longer shows), or ok.
    [[nodiscard]] error close_output();

private:
    // The platform's writing of one line to standard output or error.
    void put_progress(std::string_view line);
    void put_problem(std::string_view line);
    void release_held() {
        if (!held_.empty()) {
            const std::string_view line = held_;
            held_ = {};
            put_progress(line);
        }
    }
    void flush_output();
    std::string_view held_;
    // Why standard output could first not be written, or ok. Output is
    // buffered, so the reason may only show at a flush, long before the end.
    error out_error_ = ok;
    bool out_closed_ = false;
};

// Where names are matched exactly (POSIX): copies into `found`, which has
// room for `room` bytes, the name of an entry of the directory `dir` that
// differs from `name` only in the case of its letters (A to Z), with its
// terminating zero, and returns true; of several such names, the first in
// byte order. False when there is none or it does not fit, and always where
// names are matched without regard to case (MS-DOS, Windows), since there
// `name` itself would have found it. A compiler unpacked from a DOS archive
// holds CC1PLUS.EXE, which the driver names when it finds no candidate.
bool name_in_other_case(const char* dir, const char* name, char* found, std::size_t room);

// True when `name` is a directory (or a symbolic link to one).
bool is_directory(const char* name);

// What an entry of a folder is, as a walk of a tree sees it: a regular file,
// a folder to go down into, or anything else, which a walk passes over: a
// symbolic link (to a folder or a file) or a junction, whose following could
// lead out of the tree or round a loop, a device, a FIFO or a socket. The
// entry itself is told, never what a link leads to.
enum class entry_kind : std::uint8_t { file, folder, other };

// The entries of one folder, one at a time, for a walk of a tree
// (--recursive): never "." or "..". On POSIX and Windows every name is read
// when the listing is opened, and given in byte order of the names (UTF-8 on
// Windows), and the folder is closed again at once, so that a walk holds no
// handle for each level it is down; on MS-DOS they come in the folder's own
// order, as DIR shows them, from DOS's search record, which the listing holds
// (43 bytes a level, and no memory besides).
class listing {
public:
    listing() = default;
    listing(const listing&) = delete;
    listing& operator=(const listing&) = delete;
    listing(listing&&) = delete;
    listing& operator=(listing&&) = delete;
    ~listing() = default;

    // Starts the listing of the folder `dir`: the system's error where it
    // cannot be read (missing, not a folder, no permission), no_memory where
    // its names do not fit in the memory there is, name_too_long where the
    // folder's path is past what the system takes (MS-DOS: 64 characters).
    [[nodiscard]] error open(const char* dir);

    // The next entry: its name within the folder, valid until the next call,
    // and its kind. False after the last, and where the system failed
    // midway, which failure() then tells.
    [[nodiscard]] bool next(const char*& name, entry_kind& kind);

    // The error that cut the listing short, or ok.
    [[nodiscard]] error failure() const {
        return failure_;
    }

private:
    error failure_ = ok;
#ifdef NULPATCH_DOS
    // The search record (the disk transfer area of find first and find
    // next), which holds DOS's place in the folder between calls and the
    // entry last found, and whether that entry was given yet.
    std::array<char, 43> record_{};
    bool started_ = false;
#else
    // Empties the listing, as open() begins.
    void start_empty();
    // Keeps an entry read at open, after the others: false where the memory
    // cannot be had.
    [[nodiscard]] bool keep(entry_kind kind, std::string_view name);
    // Ends open() with `e`: where it is ok, puts the entries kept in byte
    // order of their names; otherwise, or where the memory for that order
    // cannot be had (no_memory), forgets every entry. Returns the error.
    [[nodiscard]] error finish_open(error e);

    // The entries read at open, each its kind in one byte, then its name
    // and zero, in `used_` bytes of room for `room_`, and where each starts,
    // in the names' order; how many there are, and how many were given.
    owned<char> names_;
    owned<std::size_t> order_;
    std::size_t used_ = 0;
    std::size_t room_ = 0;
    std::size_t count_ = 0;
    std::size_t at_ = 0;
#endif
};

// The separator the platform's users write between a directory and a name:
// '/' on POSIX, '\\' on MS-DOS and Windows.
char separator();

// Where the shell leaves wildcards to the program (MS-DOS, Windows): when
// the last part of `pattern` holds * or ?, calls each(name, context) for
// every file, not directory, whose name matches it, in name order, with the
// pattern's directory before it as written, and returns how many matched.
// Returns -1 where there is nothing to expand, and always on POSIX, whose
// shells expand wildcards themselves: a * there is part of a name.
int expand(const char* pattern, void (*each)(const char* name, void* context), void* context);

// The name of the copy that --backup keeps of `name`: `name` and ".orig",
// or on MS-DOS, whose names take one extension of three letters, `name` with
// its extension replaced by ".ORG". Written into `into`, which has room for
// `room` bytes; false where it does not fit.
bool backup_name(const char* name, char* into, std::size_t room);

// True when `name` leads to this very program's own file, under whatever
// name or path: the file the process was started from, told by its identity
// where the system keeps one (POSIX, Windows) and by its full name where it
// does not (MS-DOS). False where that file cannot be told. A run over the
// folder it was copied into must never patch itself.
bool is_this_program(const char* name);

// Whether `name` is one that backup_name gives: ending in ".orig" (on
// Windows, whose names match in any case, ".ORIG" too), or on
// MS-DOS with the extension ".ORG", in either case.
bool is_backup_name(const char* name);

// The name under which a backup is written until it is whole: `backup`
// and ".partial", or on MS-DOS `backup` with the extension "~$$". It is
// itself a backup's name (is_backup_name), so that no run ever patches it,
// and never the backup's own, so that no run ever takes it for the backup.
// Written into `into`, which has room for `room` bytes; false where it does
// not fit.
bool draft_name(const char* backup, char* into, std::size_t room);

// Creates the file `name` for writing, in binary mode, readable by its
// owner alone until keep_attributes; already_exists where a file of that
// name is there, so that nothing is ever written over.
error create_new(const char* name, file& f);

// Gives the file `draft`, written whole and flushed, the name `name` too,
// never over an existing file (already_exists where one is there, the
// draft left as it was), removes the draft's name, and has the names reach
// the disk (POSIX flushes the folder), so that after a power cut the backup
// is there whole or not at all.
error publish(const char* draft, const char* name);

// Copies the whole of `from` into `to`, new and empty, the fastest way the
// system has: blocks shared with the original where the file system can (a
// reflink, which costs no room), else copied by the kernel. unsupported
// where it has neither for these files, nothing written; the caller then
// copies through its own buffer.
error copy_fast(file from, file to);

// Takes the run's lock on the file `f` is open on, held until `f` is
// closed: every run that may patch a file takes it before it reads it, so
// that no two runs patch one file at once, and a backup is of the file as
// the run read it. busy where another run holds it; ok where the system
// has no such lock (MS-DOS runs one program at a time), or it cannot be had
// on this file system, whatever kept it from being taken.
error lock(file f);

// Waits a little (a twentieth of a second) before a call that gave `busy`
// is made again; a signal may end the wait early.
void pause();

// Gives `to` the permissions and the times of modification (and, where the
// system keeps it, of access) of `from`, and its owner and group where the
// user may give them (root): called once `to` is written. Where the owner or
// the group cannot be kept, the set-user-ID or set-group-ID bit is not
// either, so that a copy never runs with more rights than the original.
error keep_attributes(file from, file to);

// Removes the file `name`.
error remove(const char* name);

}  // namespace host
