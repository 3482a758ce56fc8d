// Checks of the DOS host layer that the program's own runs cannot reach,
// run in DOSBox: HOSTCHK.COM in a directory C:\C1NN holding FILE.BIN (20
// bytes), the directory SUBDIR, which holds B.TXT, A.TXT and the directory
// INNER, and the folders AAAAAAAA\BBBBBBBB\CCCCCCCC\DDDDDDDD\EEEEEEEE\FFFFFFFF,
// which holds GGGG and GGGGG, each holding X.EXE. Its first check raises
// Ctrl-C (int 23h) itself. Prints one line per check, "ok NAME" or "FAIL
// NAME ...", and exits 1 when any failed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "checks.h"
#include "host/host.h"
#include "text.h"

namespace {

// The bytes of `name` through a fresh handle, up to 64.
std::size_t length_of(const char* name) {
    host::file f;
    if (host::open_read(name, f) != host::ok) {
        return 0xffff;
    }
    std::array<char, 64> bytes{};
    std::size_t total = 0;
    for (;;) {
        const host::moved read =
            host::read_at(f, static_cast<std::int64_t>(total), bytes.data(), bytes.size());
        if (read.e != host::ok || read.count == 0) {
            break;
        }
        total += read.count;
    }
    static_cast<void>(host::close(f));
    return total;
}

// Appends the next entry of `l`, if any, to `to` as its name, a mark of its
// kind ("/" a folder, "?" neither folder nor file) and ";"; false after the
// last.
bool take(host::listing& l, line& to) {
    const char* name = nullptr;
    host::entry_kind kind = host::entry_kind::other;
    if (!l.next(name, kind)) {
        return false;
    }
    to << name << (kind == host::entry_kind::folder ? "/" : kind == host::entry_kind::file ? "" : "?") << ";";
    return true;
}

// Whether `listed` holds each of `entries` (as take() writes them) once,
// and nothing else, in any order: DOS gives a folder's own.
bool holds_only(std::string_view listed, std::initializer_list<std::string_view> entries) {
    std::size_t length = 0;
    for (const std::string_view entry : entries) {
        length += entry.size();
        const std::size_t at = listed.find(entry);
        if (at == std::string_view::npos || (at > 0 && listed[at - 1] != ';') ||
            listed.find(entry, at + 1) != std::string_view::npos) {
            return false;
        }
    }
    return listed.size() == length;
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
    host::console to;
    checks c(to);

    // Ctrl-C as DOS reports it, through int 23h: the console's handler
    // records it as SIGINT and returns, and the program goes on (the checks
    // below run), where DOS's own handler would have ended it.
    {
        const int before = host::interrupted();
        asm volatile("int $0x23" : : : "memory");
        const int after = host::interrupted();
        c.expect(before == 0 && after == 2, "Ctrl-C (int 23h) is recorded as SIGINT and the program goes on",
                 (line() << "before 0x" << hex{static_cast<unsigned>(before)} << ", after 0x"
                         << hex{static_cast<unsigned>(after)})
                     .view());
    }

    // A position past DOS's 32-bit seek must fail, not wrap to its low bits.
    {
        host::file f;
        const bool opened = host::open_write("FILE.BIN", f) == host::ok;
        std::array<char, 1> byte{};
        const host::error past = host::read_at(f, 0x100000005LL, byte.data(), byte.size()).e;
        const host::error below = host::read_at(f, -1, byte.data(), byte.size()).e;
        const host::moved at_last = host::read_at(f, 0xffffffffLL, byte.data(), byte.size());
        const host::error last = at_last.e;
        const std::size_t got = at_last.count;
        static_cast<void>(host::close(f));
        c.expect(opened && past != host::ok &&
                     std::string_view(host::describe(past).c_str()) == "Position past 4 GiB",
                 "a read past 4 GiB is refused", host::describe(past).c_str());
        c.expect(opened && below != host::ok, "a read before the start is refused");
        c.expect(opened && last == host::ok && got == 0, "a read at 4 GiB - 1 finds the end of the file",
                 host::describe(last).c_str());
    }

    // DOS cuts a file at the current position when asked to write 0 bytes.
    {
        host::file f;
        const bool opened = host::open_write("FILE.BIN", f) == host::ok;
        const host::moved written = host::write_at(f, 5, "", 0);
        const host::error e = written.e;
        const std::size_t put = written.count;
        static_cast<void>(host::close(f));
        c.expect(opened && e == host::ok && put == 0 && length_of("FILE.BIN") == 20,
                 "writing 0 bytes leaves the file whole");
    }

    // Commit (AH=68h) of a handle open for writing succeeds; of a handle not
    // open it fails with DOS's own error, so DOS carries the function out
    // rather than refusing it as unknown (which flush would take as done).
    {
        host::file f;
        const bool opened = host::open_write("FILE.BIN", f) == host::ok;
        const host::error e = host::flush(f);
        static_cast<void>(host::close(f));
        c.expect(opened && e == host::ok, "flush commits a handle open for writing",
                 host::describe(e).c_str());
        host::file closed;
        closed.id = 19;
        const host::error bad = host::flush(closed);
        c.expect(bad == host::from_system(6), "flush of a handle not open fails as DOS tells",
                 host::describe(bad).c_str());
    }

    // DOS keeps nothing that tells files apart: every file has the same id.
    {
        host::file f;
        const bool opened = host::open_read("FILE.BIN", f) == host::ok;
        host::file_id by_handle{.volume = 1, .index = 1};
        host::file_id by_name{.volume = 2, .index = 2};
        const bool known = opened && host::identify(f, by_handle) == host::ok &&
                           host::identify("SUBDIR", by_name) == host::ok;
        static_cast<void>(host::close(f));
        c.expect(known && by_handle == host::file_id{} && by_name == host::file_id{},
                 "identify gives every file the same id");
    }

    // Devices and directories are not regular files.
    for (const char* name : {"NUL", "CON", "SUBDIR"}) {
        host::file f;
        const host::error e = host::open_read(name, f);
        if (e == host::ok) {
            static_cast<void>(host::close(f));
        }
        c.expect(e == host::not_regular, (line() << "open_read refuses " << name).view(),
                 host::describe(e).c_str());
    }

    // A write through a handle opened for reading is refused and says why.
    {
        host::file f;
        const bool opened = host::open_read("FILE.BIN", f) == host::ok;
        const host::moved written = host::write_at(f, 0, "x", 1);
        const host::error e = written.e;
        const std::size_t put = written.count;
        static_cast<void>(host::close(f));
        c.expect(opened && e != host::ok && put == 0, "write through a read handle is refused",
                 host::describe(e).c_str());
    }

    // With no handle free, the test open of writable fails for want of a
    // handle, not because the file refuses writing: the file still counts
    // as writable, and the real open says what is wrong.
    {
        std::array<host::file, 20> held{};
        std::size_t n = 0;
        while (n < held.size() && host::open_read("FILE.BIN", held[n]) == host::ok) {
            ++n;
        }
        const bool still_writable = host::writable("FILE.BIN");
        host::file f;
        const host::error e = host::open_read("FILE.BIN", f);
        while (n > 0) {
            static_cast<void>(host::close(held[--n]));
        }
        c.expect(still_writable, "writable is not fooled by a full handle table");
        c.expect(e == host::from_system(4), "open_read reports the full handle table",
                 host::describe(e).c_str());
    }

    struct text_case {
        host::error e;
        std::string_view text;
    };
    constexpr std::array<text_case, 15> texts = {{
        {host::from_system(2), "File not found"},
        {host::from_system(3), "Path not found"},
        {host::from_system(4), "Too many open files"},
        {host::from_system(5), "Access denied"},
        {host::from_system(6), "Invalid handle"},
        {host::from_system(80), "File exists"},
        {host::from_system(0), "DOS error 0"},
        // Every digit of the codes without words, at each length.
        {host::from_system(10), "DOS error 10"},
        {host::from_system(29), "DOS error 29"},
        {host::from_system(99), "DOS error 99"},
        {host::from_system(100), "DOS error 100"},
        {host::from_system(255), "DOS error 255"},
        // The program's own, the host layer's and the scanner's alike.
        {host::not_regular, "Not a regular file"},
        {host::disk_full, "Disk full"},
        {host::changed, "the file changed while it was read"},
    }};
    for (const text_case& t : texts) {
        c.expect(std::string_view(host::describe(t.e).c_str()) == t.text,
                 (line() << "describe " << t.text).view(), host::describe(t.e).c_str());
    }

    // Wildcards: the files a pattern's last part matches, never a directory,
    // each with the folder as the pattern writes it; -1 where the last part
    // has none, and 0 for a pattern longer than any command line can give.
    struct expand_case {
        const char* pattern;
        int count;
        std::string_view names;
    };
    static constexpr std::array<char, 160> long_pattern = [] {
        std::array<char, 160> p{};
        for (std::size_t i = 0; i + 7 < p.size(); ++i) {
            p[i] = i % 9 == 8 ? '\\' : 'A';
        }
        for (std::size_t i = 0; i < 6; ++i) {
            p[p.size() - 7 + i] = "\\*.BIN"[i];
        }
        return p;
    }();
    const std::array<expand_case, 8> expansions = {{
        {"*.BIN", 1, "FILE.BIN;"},
        {".\\F?LE.*", 1, ".\\FILE.BIN;"},
        {"SUBDIR\\*.*", 2, "SUBDIR\\A.TXT;SUBDIR\\B.TXT;"},
        {"SUBDI?", 0, ""},
        {"*.NONE", 0, ""},
        {"FILE.BIN", -1, ""},
        {"SUB*\\A.TXT", -1, ""},
        {long_pattern.data(), 0, ""},
    }};
    for (const expand_case& x : expansions) {
        line names;
        const int count = host::expand(
            x.pattern, [](const char* name, void* into) { *static_cast<line*>(into) << name << ";"; },
            &names);
        c.expect(count == x.count && names.view() == x.names, (line() << "expand " << x.pattern).view(),
                 (line() << "0x" << hex{static_cast<unsigned>(count)} << " " << names.view()).view());
    }

    // The program's own file, by any name that leads to it; it runs as
    // C:\HOSTCHK.COM from a folder of its own.
    struct program_case {
        const char* name;
        bool is;
    };
    constexpr std::array<program_case, 6> programs = {{
        {"C:\\HOSTCHK.COM", true},
        {"..\\HOSTCHK.COM", true},
        {"\\hostchk.com", true},
        {"HOSTCHK.COM", false},
        {"FILE.BIN", false},
        {"C:\\NULPATCH.COM", false},
    }};
    for (const program_case& p : programs) {
        c.expect(host::is_this_program(p.name) == p.is,
                 (line() << "is_this_program " << p.name << (p.is ? " is" : " is not")).view());
    }

    // Backup names: the extension's first letter gives way to a tilde, so
    // that the names of one folder, CC1PLUS.EXE and CC1PLUS among them, get
    // backups of their own, each a backup's name and none a name of theirs.
    struct backup_case {
        const char* name;
        std::string_view backup;
    };
    constexpr std::array<backup_case, 9> backups = {{
        {"CC1PLUS.EXE", "CC1PLUS.~XE"},
        {"CC1PLUS", "CC1PLUS.~"},
        {"CC1PLUS.C", "CC1PLUS.~C"},
        {"CC1PLUS.CC", "CC1PLUS.~CC"},
        {"CC1PLUS.COM", "CC1PLUS.~OM"},
        {"CC1PLUS.DLL", "CC1PLUS.~LL"},
        {"cc1plus.exe", "cc1plus.~xe"},
        {"V4.7\\CC1PLUS", "V4.7\\CC1PLUS.~"},
        {"..\\GCC\\X.BAT", "..\\GCC\\X.~AT"},
    }};
    std::array<std::array<char, 24>, backups.size()> made{};
    for (std::size_t i = 0; i < backups.size(); ++i) {
        const backup_case& b = backups[i];
        const bool done = host::backup_name(b.name, made[i].data(), made[i].size());
        // The first six are the names of one folder.
        bool apart = true;
        for (std::size_t k = 0; k < i && i < 6; ++k) {
            apart = apart && std::string_view(made[k].data()) != made[i].data() &&
                    std::string_view(backups[k].name) != made[i].data();
        }
        c.expect(done && std::string_view(made[i].data()) == b.backup &&
                     host::is_backup_name(made[i].data()) && !host::is_backup_name(b.name) && apart,
                 (line() << "backup_name " << b.name).view(), made[i].data());
    }
    std::array<char, 11> short_room{};
    c.expect(!host::backup_name("CC1PLUS.EXE", short_room.data(), short_room.size()),
             "backup_name refuses a room one short");
    for (const char* name : {"V4.~\\CC1PLUS", "CC1PLUS.X~", "CC1PLUS.", "~"}) {
        c.expect(!host::is_backup_name(name), (line() << "is_backup_name " << name << " is not").view());
    }

    // A folder's entries, folders told from files, never "." or "..".
    {
        host::listing l;
        line got;
        const host::error e = l.open("SUBDIR");
        while (e == host::ok && take(l, got)) {
        }
        c.expect(e == host::ok && l.failure() == host::ok &&
                     holds_only(got.view(), {"A.TXT;", "B.TXT;", "INNER/;"}),
                 "listing SUBDIR", got.view());
    }

    // Two listings at once, as a walk has one open at each level, with
    // another search between their calls: each keeps its own place.
    {
        host::listing here;
        host::listing sub;
        line got_here;
        line got_sub;
        const bool opened = here.open(".") == host::ok && sub.open("SUBDIR") == host::ok;
        bool more_here = opened;
        bool more_sub = opened;
        while (more_here || more_sub) {
            more_here = more_here && take(here, got_here);
            static_cast<void>(host::expand(
                "SUBDIR\\*.TXT", [](const char*, void*) {}, nullptr));
            more_sub = more_sub && take(sub, got_sub);
        }
        c.expect(opened && holds_only(got_here.view(), {"FILE.BIN;", "SUBDIR/;", "AAAAAAAA/;"}) &&
                     holds_only(got_sub.view(), {"A.TXT;", "B.TXT;", "INNER/;"}),
                 "listing of two folders at once",
                 (line() << got_here.view() << " " << got_sub.view()).view());
    }

    // DOS's limit on a folder's full path: 66 characters, its drive's two
    // among them, are listed; 67 are too long. Folders that cannot be read
    // say why as DOS does.
    struct listing_case {
        const char* dir;
        host::error e;
        std::string_view entries;
        std::string_view name;
    };
    const std::array<listing_case, 4> listings = {{
        {"AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGG", host::ok, "X.EXE;",
         "listing of a folder at DOS's limit"},
        {"AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGGG", host::name_too_long, "",
         "listing of a folder past DOS's limit"},
        {"NOPE", host::from_system(3), "", "listing of NOPE"},
        {"FILE.BIN", host::from_system(3), "", "listing of FILE.BIN"},
    }};
    for (const listing_case& x : listings) {
        host::listing l;
        line got;
        const host::error e = l.open(x.dir);
        while (e == host::ok && take(l, got)) {
        }
        c.expect(e == x.e && l.failure() == host::ok && got.view() == x.entries, x.name,
                 (line() << host::describe(e).c_str() << " " << got.view()).view());
    }

    const bool lost = to.close_output() != host::ok;
    return c.failed() || lost ? 1 : 0;
}
