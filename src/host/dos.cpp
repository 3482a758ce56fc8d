// The host file layer and the console on MS-DOS, through int 21h. The
// program is a tiny-model .COM file: DS is its one segment, so a pointer's
// value is the offset DOS wants in DX.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/host.h"

// The path of the program's own file, from the start-up code
// (dos_start.cpp), which reads the environment.
extern "C" bool dos_program_path(char* into, std::size_t room);

namespace host {

namespace {

// The DOS error codes that this layer tells apart.
constexpr std::uint16_t invalid_function = 1;
constexpr std::uint16_t access_denied = 5;
// Create-new (AH=5Bh) found the name taken.
constexpr std::uint16_t file_exists = 80;

// What interrupted() answers once Ctrl-C has been seen: SIGINT's number.
constexpr int sigint = 2;

constexpr std::uint16_t standard_output = 1;
constexpr std::uint16_t standard_error = 2;

constexpr std::uint16_t attribute_read_only = 0x01;
constexpr std::uint16_t attribute_directory = 0x10;
constexpr std::uint16_t device_info_is_device = 0x80;

struct registers {
    std::uint16_t ax = 0;
    std::uint16_t bx = 0;
    std::uint16_t cx = 0;
    std::uint16_t dx = 0;
};

// Calls int 21h; returns false when DOS sets the carry flag, with the error
// code in r.ax (failed() makes it an error).
bool dos(registers& r) {
    bool carry = false;
    asm volatile("int $0x21" : "=@ccc"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx) : : "memory");
    return !carry;
}

// The error DOS told in r.ax.
error failed(const registers& r) {
    return from_system(r.ax);
}

std::uint16_t offset_of(const void* p) {
    // A pointer here is an offset in the one segment, which is what DOS wants.
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));  // NOLINT(*-reinterpret-cast)
}

std::uint16_t handle_of(file f) {
    return static_cast<std::uint16_t>(f.id);
}

// The attributes of `name` (AX=4300h), or false when it cannot be found.
bool attributes(const char* name, std::uint16_t& attr) {
    registers r{.ax = 0x4300, .dx = offset_of(name)};
    if (!dos(r)) {
        return false;
    }
    attr = r.cx;
    return true;
}

error close_handle(std::uint16_t handle) {
    registers r{.ax = 0x3e00, .bx = handle};
    return dos(r) ? ok : failed(r);
}

// Opens `name` (AH=3Dh; mode 0 reads, 2 reads and writes), accepting only a
// regular file. A directory has its attribute; a character device such as
// NUL or CON, which DOS finds under its name in any directory, is told by
// AX=4400h after the open.
error open_regular(const char* name, std::uint8_t mode, file& f) {
    if (is_directory(name)) {
        return not_regular;
    }
    registers r{.ax = static_cast<std::uint16_t>(0x3d00U | mode), .dx = offset_of(name)};
    if (!dos(r)) {
        return failed(r);
    }
    const std::uint16_t handle = r.ax;
    registers info{.ax = 0x4400, .bx = handle};
    error e = ok;
    if (!dos(info)) {
        e = failed(info);
    } else if ((info.dx & device_info_is_device) != 0) {
        e = not_regular;
    }
    if (e != ok) {
        static_cast<void>(close_handle(handle));
        return e;
    }
    f.id = handle;
    return ok;
}

// AX=4200h takes the position as 32 bits in CX:DX; one past that range is
// refused here rather than cut to the low 32 bits.
error seek(file f, std::int64_t position) {
    if (position < 0 || position > 0xffffffffLL) {
        return past_4_gib;
    }
    const auto p = static_cast<std::uint32_t>(position);
    registers r{.ax = 0x4200,
                .bx = handle_of(f),
                .cx = static_cast<std::uint16_t>(p >> 16U),
                .dx = static_cast<std::uint16_t>(p & 0xffffU)};
    return dos(r) ? ok : failed(r);
}

// Writes at the handle's position; a count of zero is never passed to DOS:
// it would cut the file there. On a full disk DOS stores what fits and tells
// the short count.
error write_handle(std::uint16_t handle, const char* from, std::size_t count, std::size_t& put) {
    put = 0;
    if (count == 0) {
        return ok;
    }
    registers r{.ax = 0x4000,
                .bx = handle,
                .cx = static_cast<std::uint16_t>(count < 0xffffU ? count : 0xffffU),
                .dx = offset_of(from)};
    if (!dos(r)) {
        return failed(r);
    }
    put = r.ax;
    return ok;
}

// Writes `text` to a standard handle. DOS stores fewer bytes than asked only
// when the disk is full, so a short count is a failure, not a reason to try
// again.
error write_text(std::uint16_t handle, std::string_view text) {
    std::size_t put = 0;
    const error e = write_handle(handle, text.data(), text.size(), put);
    return e != ok ? e : put < text.size() ? disk_full : ok;
}

error write_line(std::uint16_t handle, std::string_view line) {
    const error e = write_text(handle, line);
    return e != ok ? e : write_text(handle, "\r\n");
}

}  // namespace

// Ctrl-C and Ctrl-Break: DOS calls int 23h when it sees either in a call of
// int 21h (on console input and output, or on any call with BREAK ON). Its
// own handler ends the program there, midway through a patch perhaps; this
// one only sets dos_break_seen and returns with IRET, which has DOS carry on
// with the call it was making, and the run stops at its next check. It is
// reached with the caller's DS, so the flag is written through CS, which in
// the tiny model is the same segment. The code is .code16gcc: IRETW is the
// 16-bit IRET (0xCF) that pops what the interrupt pushed. DOS puts back the
// handler it replaced, kept in the PSP, when the program ends. The flag is
// marked used: the link-time optimizer does not see the handler write it.
// NOLINTBEGIN(*-avoid-c-arrays,*-non-const-global-variables)
extern "C" {
[[gnu::used]] volatile std::uint8_t dos_break_seen = 0;
extern char dos_break_handler[];
}
// NOLINTEND(*-avoid-c-arrays,*-non-const-global-variables)

asm(R"(
    .text
    .globl dos_break_handler
dos_break_handler:
    movb $1, %cs:dos_break_seen
    iretw
)");

bool exists(const char* name) {
    std::uint16_t attr = 0;
    return attributes(name, attr);
}

// On MS-DOS the read-only attribute is what refuses a write, and it is tested
// first. DOSBox never shows that attribute for a file of the machine it runs
// on; it refuses the open for writing instead when that file is not
// writable there. So a file whose attribute allows writing is also opened for
// reading and writing, and closed again at once: writable unless that open
// is refused. Any other failure of it (no free handle, say) is left for the
// real open to report. A directory is left to open_read to refuse, as on the
// other systems.
bool writable(const char* name) {
    std::uint16_t attr = 0;
    if (!attributes(name, attr) || (attr & attribute_read_only) != 0) {
        return false;
    }
    if ((attr & attribute_directory) != 0) {
        return true;
    }
    registers r{.ax = 0x3d02, .dx = offset_of(name)};
    if (!dos(r)) {
        return r.ax != access_denied;
    }
    static_cast<void>(close_handle(r.ax));
    return true;
}

// A directory. A device answers only to its own names (NUL, CON and the
// like), which no candidate has.
bool not_a_regular_file(const char* name) {
    return is_directory(name);
}

error open_read(const char* name, file& f) {
    return open_regular(name, 0, f);
}

error open_write(const char* name, file& f) {
    return open_regular(name, 2, f);
}

// DOS moves at most 65535 bytes per call (AH=3Fh); the scanner asks again
// for the rest.
moved read_at(file f, std::int64_t position, char* into, std::size_t want) {
    if (const error e = seek(f, position); e != ok) {
        return {0, e};
    }
    registers r{.ax = 0x3f00,
                .bx = handle_of(f),
                .cx = static_cast<std::uint16_t>(want < 0xffffU ? want : 0xffffU),
                .dx = offset_of(into)};
    if (!dos(r)) {
        return {0, failed(r)};
    }
    return {r.ax, ok};
}

// No threads read beside the scan on DOS; the handle serves as it is.
error open_same(file f, file& same) {
    same = f;
    return ok;
}

void close_same(file /*f*/, file /*same*/) {}

// No file is split on DOS; there is nothing to tell.
bool held_in_memory(file /*f*/, std::int64_t /*size*/) {
    return true;
}

// A file's write stores fewer bytes than asked only where the disk is full:
// said so, rather than left for the caller to try again and find no byte
// stored.
moved write_at(file f, std::int64_t position, const char* from, std::size_t count) {
    std::size_t put = 0;
    error e = seek(f, position);
    if (e == ok) {
        e = write_handle(handle_of(f), from, count, put);
    }
    if (e == ok && put < count && put < 0xffffU) {
        e = disk_full;
    }
    return {put, e};
}

// Not told: one program runs at a time, so no other can change the size of
// a file meanwhile, which is all a patch asks it for; and the way to learn
// it, placing a handle at the file's end, made DOSBox's FAT code drop a
// patch that handle had just written.
error size(file /*f*/, std::int64_t& /*bytes*/) {
    return unsupported;
}

// A write of no bytes (AH=40h, CX=0) cuts the file at the handle's place.
error truncate(file f, std::int64_t bytes) {
    const error e = seek(f, bytes);
    if (e != ok) {
        return e;
    }
    registers r{.ax = 0x4000, .bx = handle_of(f), .cx = 0};
    return dos(r) ? ok : failed(r);
}

// AH=68h, commit, came with DOS 3.3; an older DOS refuses the function,
// and closing the handle then writes its buffers out.
error flush(file f) {
    registers r{.ax = 0x6800, .bx = handle_of(f)};
    return dos(r) || r.ax == invalid_function ? ok : failed(r);
}

// DOS keeps no number that tells one file from another.
error identify(file /*f*/, file_id& id) {
    id = {};
    return ok;
}

error identify(const char* /*name*/, file_id& id) {
    id = {};
    return ok;
}

error close(file f) {
    return close_handle(handle_of(f));
}

namespace {

// A full path as TRUENAME gives it: DOS's buffer is 128 bytes.
using full_path = std::array<char, 128>;

// TRUENAME (AH=60h, DOS 3.0 and later): the canonical full path of `name`,
// with its drive, through any SUBST or JOIN; the file need not exist. ok,
// or DOS's error.
error truename(const char* name, full_path& into) {
    std::uint16_t ax = 0x6000;
    bool carry = false;
    asm volatile("int $0x21"
                 : "=@ccc"(carry), "+a"(ax)
                 : "S"(offset_of(name)), "D"(offset_of(into.data()))
                 : "bx", "cx", "dx", "memory");
    return carry ? from_system(ax) : ok;
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

// Both names made canonical by TRUENAME and compared without regard to
// case, as DOS matches names. Before DOS 3.0 there is neither the path nor
// TRUENAME, and no name is taken for the program's.
bool is_this_program(const char* name) {
    full_path path{};
    full_path program{};
    full_path given{};
    if (!dos_program_path(path.data(), path.size()) || truename(path.data(), program) != ok ||
        truename(name, given) != ok) {
        return false;
    }
    for (std::size_t i = 0; i < program.size(); ++i) {
        if (upper(program[i]) != upper(given[i])) {
            return false;
        }
        if (program[i] == '\0') {
            return true;
        }
    }
    return false;
}

int interrupted() {
    return dos_break_seen != 0 ? sigint : 0;
}

namespace {

// DOS's codes that have words of their own here, or null.
const char* dos_words(int code) {
    switch (code) {
    case 2:
        return "File not found";
    case 3:
        return "Path not found";
    case 4:
        return "Too many open files";
    case access_denied:
        return "Access denied";
    case 6:
        return "Invalid handle";
    case file_exists:
        return "File exists";
    default:
        return nullptr;
    }
}

}  // namespace

words describe(error e) {
    const char* known = origin_of(e) == origin::program ? own_words(e) : dos_words(code_of(e));
    if (known != nullptr) {
        return words_of(known);
    }
    // Any other code by its number, made here rather than kept as a table
    // of 256 texts, which took 3.5 KB of the 64 KiB segment.
    words w = words_of("DOS error ");
    std::size_t at = 10;
    const auto code = static_cast<unsigned>(code_of(e));
    for (unsigned place = 10000; place > 0; place /= 10) {
        if (code >= place || place == 1) {
            w.text[at++] = static_cast<char>('0' + code / place % 10);
        }
    }
    return w;
}

bool slash_options() {
    return true;
}

bool is_directory(const char* name) {
    std::uint16_t attr = 0;
    return attributes(name, attr) && (attr & attribute_directory) != 0;
}

char separator() {
    return '\\';
}

namespace {

// Where the extension of the last part of `name` starts, at its dot (DOS
// takes one extension, after the first dot), or the name's end where there
// is none; the end in `end`.
std::size_t extension_at(const char* name, std::size_t& end) {
    std::size_t dot = 0;
    bool in_extension = false;
    for (end = 0; name[end] != '\0'; ++end) {
        const char c = name[end];
        if (c == '\\' || c == '/' || c == ':') {
            in_extension = false;
        } else if (c == '.' && !in_extension) {
            in_extension = true;
            dot = end;
        }
        if (!in_extension) {
            dot = end + 1;
        }
    }
    return dot;
}

constexpr char backup_mark = '~';

}  // namespace

// DOS takes an extension of at most three letters, so the backup's name
// marks it by a tilde in its first place, and keeps what it can of the
// file's own: NAME.EXE becomes NAME.~XE, NAME.C NAME.~C, NAME NAME.~, so
// that CC1PLUS.EXE and CC1PLUS get backups of their own. Names whose
// extensions end alike (A.EXE and A.AXE) still share one: the second then
// finds it taken and is not patched. The case is the file's own.
bool backup_name(const char* name, char* into, std::size_t room) {
    std::size_t end = 0;
    const std::size_t dot = extension_at(name, end);
    // The extension's letters after the dot: a third is dropped for the mark.
    const std::size_t kept_from = end - dot > 3 ? dot + 2 : dot + 1;
    const std::size_t total = dot + 2 + (end > kept_from ? end - kept_from : 0);
    if (total >= room) {
        return false;
    }
    for (std::size_t i = 0; i < dot; ++i) {
        into[i] = name[i];
    }
    into[dot] = '.';
    into[dot + 1] = backup_mark;
    for (std::size_t i = kept_from; i < end; ++i) {
        into[dot + 2 + i - kept_from] = name[i];
    }
    into[total] = '\0';
    return true;
}

bool is_backup_name(const char* name) {
    std::size_t end = 0;
    const std::size_t dot = extension_at(name, end);
    return dot < end && name[dot + 1] == backup_mark;
}

// The backup's name with the extension "~$$": a backup's name itself, as
// its extension starts with the mark, and the backup of no file, as no
// extension of a file starts with "$$".
bool draft_name(const char* backup, char* into, std::size_t room) {
    constexpr std::string_view extension = ".~$$";
    std::size_t end = 0;
    const std::size_t dot = extension_at(backup, end);
    if (dot + extension.size() >= room) {
        return false;
    }
    for (std::size_t i = 0; i < dot; ++i) {
        into[i] = backup[i];
    }
    for (std::size_t i = 0; i < extension.size(); ++i) {
        into[dot + i] = extension[i];
    }
    into[dot + extension.size()] = '\0';
    return true;
}

// AH=5Bh creates a file only where none has the name (DOS 3.0 and later).
error create_new(const char* name, file& f) {
    registers r{.ax = 0x5b00, .cx = 0, .dx = offset_of(name)};
    if (!dos(r)) {
        return r.ax == file_exists ? already_exists : failed(r);
    }
    f.id = r.ax;
    return ok;
}

// AH=56h renames a file, with the new name in ES:DI (ES is DS in a .COM
// program). DOS refuses a name that is taken, as "access denied": that is
// told apart first, and no other program runs meanwhile.
error publish(const char* draft, const char* name) {
    if (exists(name)) {
        return already_exists;
    }
    std::uint16_t ax = 0x5600;
    bool carry = false;
    asm volatile("int $0x21"
                 : "=@ccc"(carry), "+a"(ax)
                 : "d"(offset_of(draft)), "D"(offset_of(name))
                 : "memory");
    return carry ? from_system(ax) : ok;
}

// DOS copies nothing itself.
error copy_fast(file /*from*/, file /*to*/) {
    return unsupported;
}

// One program runs at a time: no other run can hold the file.
error lock(file /*f*/) {
    return ok;
}

// Nothing ever gives busy here, so nothing waits.
void pause() {}

// DOS keeps one time per file, its last change (AX=5700h), and no
// permissions but the attributes, which a copy to be written keeps clear.
error keep_attributes(file from, file to) {
    registers get{.ax = 0x5700, .bx = handle_of(from)};
    if (!dos(get)) {
        return failed(get);
    }
    registers set{.ax = 0x5701, .bx = handle_of(to), .cx = get.cx, .dx = get.dx};
    return dos(set) ? ok : failed(set);
}

error remove(const char* name) {
    registers r{.ax = 0x4100, .dx = offset_of(name)};
    return dos(r) ? ok : failed(r);
}

namespace {

// What find first and find next (AH=4Eh, 4Fh) leave in the disk transfer
// area: DOS's own state for the next call, then the entry found.
struct [[gnu::packed]] found_entry {
    std::array<char, 21> search{};
    std::uint8_t attributes = 0;
    std::uint16_t time = 0;
    std::uint16_t date = 0;
    std::uint32_t size = 0;
    std::array<char, 13> name{};  // NAME.EXT and its zero
};
static_assert(sizeof(found_entry) == 43);

// Find first (AH=4Eh) of `pattern` with the search attributes `attr`, or,
// where `pattern` is null, find next (AH=4Fh), into `record`, which is made
// the disk transfer area first: DOS writes the match there and keeps its
// place in the folder in it, and each search has a record of its own, while
// between its calls others may search, or set the area for a file's I/O.
// False at the end or on failure, with DOS's code in r.ax.
bool find(void* record, const char* pattern, std::uint16_t attr, registers& r) {
    registers transfer{.ax = 0x1a00, .dx = offset_of(record)};
    static_cast<void>(dos(transfer));
    r = pattern != nullptr ? registers{.ax = 0x4e00, .cx = attr, .dx = offset_of(pattern)}
                           : registers{.ax = 0x4f00};
    return dos(r);
}

// Whether `a` comes before `b` in byte order.
bool before(const char* a, const char* b) {
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}

}  // namespace

// DOS hands out the matches in the order of the directory's entries and keeps
// the search's state in the disk transfer area. Rather than keep the names,
// which would take memory the 64 KiB segment lacks, the directory is searched
// once more for each name: the least one after the last given is next. The
// callback may call DOS and even create files, so the transfer area is set
// again before each call (find()).
int expand(const char* pattern, void (*each)(const char*, void*), void* context) {
    // The last part starts after the last separator or a drive's colon.
    std::size_t base = 0;
    bool wild = false;
    for (std::size_t i = 0; pattern[i] != '\0'; ++i) {
        const char c = pattern[i];
        if (c == '\\' || c == '/' || c == ':') {
            base = i + 1;
            wild = false;
        } else if (c == '*' || c == '?') {
            wild = true;
        }
    }
    if (!wild) {
        return -1;
    }
    // The directory part as written, then each name found: the name last
    // given, empty before the first, which every name comes after. DOS
    // takes a path of at most 128 characters (TRUENAME's buffer); a longer
    // folder, which a command line from CMDLINE can hold, matches nothing.
    std::array<char, 128 + sizeof found_entry::name> path{};
    if (base + sizeof found_entry::name > path.size()) {
        return 0;
    }
    for (std::size_t i = 0; i < base; ++i) {
        path[i] = pattern[i];
    }
    char* const last = path.data() + base;
    found_entry entry;
    for (int count = 0;; ++count) {
        // Attribute 0: no directory, hidden or system file, nor the label;
        // a directory is passed over all the same, should a DOS show one.
        registers r;
        std::array<char, sizeof found_entry::name> next{};
        for (const char* first = pattern; find(&entry, first, 0, r); first = nullptr) {
            const char* const found = entry.name.data();
            if ((entry.attributes & attribute_directory) == 0 && before(last, found) &&
                (next[0] == '\0' || before(found, next.data()))) {
                next = entry.name;
            }
        }
        if (next[0] == '\0') {
            return count;
        }
        for (std::size_t i = 0; i < next.size(); ++i) {
            last[i] = next[i];
        }
        each(path.data(), context);
    }
}

namespace {

// DOS's code for the end of a search (find next found no more).
constexpr std::uint16_t no_more_files = 18;
constexpr std::size_t attributes_at = offsetof(found_entry, attributes);
constexpr std::size_t name_at = offsetof(found_entry, name);

}  // namespace

// The folder is searched by its full path, from TRUENAME. DOS keeps a
// folder's path in 67 bytes (the current directory's text in its table of
// drives: "C:", then from the first backslash at most 64 characters, and the
// zero; AH=47h gives it without drive and first backslash in 64 bytes), so a
// full path past 66 characters, the drive's two included, is a folder DOS
// cannot reach as a current directory, and is refused here as too long. The
// search takes folders, read-only files and plain ones (attribute 10h), not
// hidden or system files, nor the volume's label, which only a search with
// attribute 08h finds; "." and ".." are passed over. The first entry is
// found here, which tells a folder that cannot be read, and given by the
// first next(); a record whose name is empty has no more to give.
error listing::open(const char* dir) {
    static_assert(sizeof record_ == sizeof(found_entry));
    full_path pattern{};
    error e = truename(dir, pattern);
    std::size_t end = 0;
    while (pattern[end] != '\0') {
        ++end;
    }
    if (e == ok && end > 66) {
        e = name_too_long;
    }
    if (e != ok) {
        return e;
    }
    if (pattern[end - 1] == '\\') {
        --end;
    }
    for (const char c : {'\\', '*', '.', '*', '\0'}) {
        pattern[end++] = c;
    }
    failure_ = ok;
    started_ = false;
    registers r;
    if (!find(record_.data(), pattern.data(), attribute_directory, r)) {
        // No entry at all (a root folder holds no "." or ".."), told as
        // no more files or as file not found (2), or the folder cannot be
        // read.
        record_[name_at] = '\0';
        if (r.ax != no_more_files && r.ax != 2) {
            return failed(r);
        }
    }
    return ok;
}

bool listing::next(const char*& name, entry_kind& kind) {
    for (;;) {
        char* const found = record_.data() + name_at;
        if (*found == '\0') {
            return false;
        }
        registers r;
        if (started_ && !find(record_.data(), nullptr, 0, r)) {
            *found = '\0';
            failure_ = r.ax == no_more_files ? ok : failed(r);
            return false;
        }
        started_ = true;
        const auto attr = static_cast<std::uint8_t>(record_[attributes_at]);
        if (*found != '.') {
            name = found;
            kind = (attr & attribute_directory) != 0 ? entry_kind::folder : entry_kind::file;
            return true;
        }
    }
}

arguments::arguments(int argc, char** argv)
    : list_(argc > 1 ? argv + 1 : nullptr), count_(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0) {}

unsigned processors() {
    return 1;
}

// Real-mode memory has no pages to supply.
void prefault(char* /*at*/, std::size_t /*size*/) {}

void keep_window_open() {}

// DOS has no signals to ignore: a write to standard output that fails says
// so. Ctrl-C and Ctrl-Break are caught (AX=2523h sets int 23h's handler from
// DS:DX), so that they stop the run between patches.
console::console() {
    registers r{.ax = 0x2523, .dx = offset_of(static_cast<const char*>(dos_break_handler))};
    static_cast<void>(dos(r));
}

// Lines are written straight to handles 1 and 2, unbuffered, so there is
// nothing to flush before a problem line.
void console::flush_output() {}

void console::put_progress(std::string_view line) {
    if (out_closed_) {
        return;
    }
    const error e = write_line(standard_output, line);
    if (e != ok && out_error_ == ok) {
        out_error_ = e;
    }
}

void console::put_problem(std::string_view line) {
    flush_output();
    static_cast<void>(write_line(standard_error, line));
}

error console::close_output() {
    out_closed_ = true;
    const error closed = close_handle(standard_output);
    return out_error_ != ok ? out_error_ : closed;
}

// DOS matches file names without regard to case: CC1PLUS.EXE is found as
// cc1plus.exe.
bool name_in_other_case(const char* /*dir*/, const char* /*name*/, char* /*found*/, std::size_t /*room*/) {
    return false;
}

}  // namespace host
