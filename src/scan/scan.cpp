// The scan of one file: its opening, the first bytes that tell a Unix
// program, the reading (by one thread, or split), and the report at the end.

#include "scan/scan.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "host/host.h"
#include "memory.h"
#include "prefilter/prefilter.h"
#include "scan/core.h"
#include "text.h"

namespace {

using scan_core::target;

// The first bytes of the programs that are built for a Unix host: ELF, and
// Mach-O in both byte orders, 32 and 64 bits, and universal.
constexpr std::size_t magic_size = 4;
constexpr std::array<std::array<unsigned char, magic_size>, 6> unix_magic = {{
    {0x7f, 'E', 'L', 'F'},
    {0xfe, 0xed, 0xfa, 0xce},
    {0xfe, 0xed, 0xfa, 0xcf},
    {0xce, 0xfa, 0xed, 0xfe},
    {0xcf, 0xfa, 0xed, 0xfe},
    {0xca, 0xfe, 0xba, 0xbe},
}};
static_assert(magic_size <= carry_size, "the magic must lie in the first bytes read");

bool is_unix_program(const char* head) {
    return std::any_of(unix_magic.begin(), unix_magic.end(), [head](const auto& magic) {
        return std::memcmp(head, magic.data(), magic_size) == 0;
    });
}

// The mark at the start of every program and library for MS-DOS and
// Windows.
constexpr std::array<char, 2> dos_magic = {'M', 'Z'};
static_assert(dos_magic.size() <= magic_size);

bool is_dos_program(const char* head) {
    return std::memcmp(head, dos_magic.data(), dos_magic.size()) == 0;
}

enum class outcome { read_to_end, read_failed, unix_program, not_a_program, stopped };

struct ending {
    outcome how;
    host::error e;
};

// How the reading ended, where read_range or run_split returned `e`.
ending ended_by(host::error e) {
    if (e != host::ok) {
        return {outcome::read_failed, e};
    }
    return {scan_core::stopped() ? outcome::stopped : outcome::read_to_end, host::ok};
}

// The first carry_size bytes of the file, or as many as it has, read into
// the buffer, in two steps: a Unix program is known by its first bytes, and
// nothing past them is read.
struct prime {
    scan_core::reading held;                     // what the buffer holds from position 0 on
    outcome passed_over = outcome::read_to_end;  // or why nothing more is read
};

prime read_prime(host::file fr, scan_core::buffer& buf, bool programs_only) {
    host::moved got = scan_core::read_fully(fr, 0, buf.bytes.data(), magic_size);
    if (programs_only && (got.count < dos_magic.size() || !is_dos_program(buf.bytes.data()))) {
        return {.held = {}, .passed_over = outcome::not_a_program};
    }
    if (got.count == magic_size && is_unix_program(buf.bytes.data())) {
        return {.held = {}, .passed_over = outcome::unix_program};
    }
    if (got.e == host::ok && got.count == magic_size) {
        const host::moved rest =
            scan_core::read_fully(fr, magic_size, buf.bytes.data() + magic_size, carry_size - magic_size);
        got = {magic_size + rest.count, rest.e};
    }
    // A file that ended, or a read that failed, within the prime: the loop
    // compares what it holds and reads no more.
    scan_core::reading held = scan_core::empty_at(0);
    held.end = got.count;
    held.more = got.e == host::ok && got.count == carry_size;
    held.e = got.e;
    return {.held = held, .passed_over = outcome::read_to_end};
}

// Reads the file and compares every position whose ten bytes lie within the
// file, each once and in ascending order: split among threads where that
// pays, else by this thread through one buffer. A read error ends the
// reading early; the bytes read before it are still compared.
//
// Where the file goes on past the first bytes, the buffer's pages are
// supplied in one call (where a scan before wrote them, there is nothing
// left to do): one by one, as each was first written, they took 0.4 to 15 ms
// for the whole buffer on the virtual machine measured, in one call 0.2 to
// 1.6 ms.
ending read_all(target& t, host::file fr, scan_core::buffer& buf, const scan_settings& settings) {
    const prefilter::finder finder =
        settings.tuning.prefilter != nullptr ? settings.tuning.prefilter : prefilter::chosen();
    const prime head = read_prime(fr, buf, settings.options.programs_only);
    if (head.passed_over != outcome::read_to_end) {
        return {head.passed_over, host::ok};
    }
    if (head.held.more) {
        host::prefault(buf.bytes.data(), buf.bytes.size());
        const scan_core::split_result split = scan_core::run_split(t, buf, head.held, settings, finder);
        if (split.ran) {
            return ended_by(split.e);
        }
    }
    scan_core::patcher sink(t);
    return ended_by(scan_core::read_range(fr, buf, head.held, scan_core::to_end, finder, sink));
}

// Room for the reading buffer at a multiple of read_alignment: malloc gives
// no more than 16 bytes' alignment, and glibc gives a block this large a
// mapping of its own, its start 16 bytes into a page.
constexpr std::size_t buffer_room = sizeof(scan_core::buffer) + read_alignment - 1;

// The scan of the file `t` is open on as t.read, once `opened` told how the
// opening went, through `buf` (null where its memory could not be had), and
// the report of how it ended.
scan_report read_and_report(target& t, host::error opened, scan_core::buffer* buf,
                            const scan_settings& settings) {
    const char* const name = t.name;
    host::console& to = t.to;
    if (opened != host::ok) {
        to.problem(
            (line() << "Can't open " << shown{name} << " for reading - " << host::describe(opened)).view());
        return {.failed = true};
    }
    // The run's lock, before a byte is read, where the file may be patched:
    // another run patches it first, or after this one, never beside it, so
    // that each reads what the other left and a backup is of the file as
    // read. A dry run changes nothing, and takes none.
    if (!settings.options.dry_run &&
        scan_core::waited(name, to, [&t] { return host::lock(t.read); }) == host::busy) {
        static_cast<void>(host::close(t.read));  // asked to stop while it waited: nothing was read
        return {.stopped = true};
    }
    const ending end =
        buf != nullptr ? read_all(t, t.read, *buf, settings) : ending{outcome::read_failed, host::no_memory};
    scan_core::settle(t);
    // Nothing was written through this handle, so a failure to close it
    // loses nothing and is not worth a message.
    static_cast<void>(host::close(t.read));
    scan_report report;
    switch (end.how) {
    case outcome::unix_program:
        report.unix_program = true;
        if (!settings.options.quiet) {
            report_unix_program(name, to);
        }
        break;
    case outcome::not_a_program:
        report.not_a_program = true;
        break;
    case outcome::read_failed:
        to.problem((line() << "Can't read " << shown{name} << " - " << host::describe(end.e)).view());
        t.failed = true;
        break;
    case outcome::stopped:
        report.stopped = true;
        break;
    case outcome::read_to_end:
        if (!t.found_any && !settings.options.quiet) {
            to.problem((line() << "Can't find " << old_nul.text() << " in " << shown{name}
                               << " - program probably correct.")
                           .view());
        }
        break;
    }
    report.failed = t.failed;
    report.patches = t.landed;
    return report;
}

}  // namespace

// The reading buffer at a multiple of read_alignment in its block:
// bytes[k] holds file position offset + k, and the offset moves on by whole
// reads, so each read lands at the same place within a cache line as the
// file's bytes it asks for.
read_memory::read_memory() : block_(allocate<char>(buffer_room)) {
    void* start = block_.get();
    std::size_t room = buffer_room;
    if (start != nullptr && (read_alignment == 1 ||
                             std::align(read_alignment, sizeof(scan_core::buffer), start, room) != nullptr)) {
        start_ = static_cast<char*>(start);
        ::new (start) scan_core::buffer;  // its bytes left unwritten, as malloc gave them
    }
}

scan_report scan(const char* name, host::console& to, const scan_settings& settings) {
    read_memory memory;
    return scan(name, to, settings, memory);
}

scan_report scan(const char* name, host::console& to, const scan_settings& settings, read_memory& memory) {
    host::file fr;
    host::error opened = scan_core::waited(name, to, [name, &fr] { return host::open_read(name, fr); });
    if (opened == host::busy) {
        return {.not_read = true};  // asked to stop while it waited: nothing was read
    }
    target t{.name = name,
             .to = to,
             .read = fr,
             .dry_run = settings.options.dry_run,
             .backup = settings.options.backup,
             .write = {},
             .read_id = {}};
    // Kept until the scan ends, where it is held back (a walk): the console
    // writes it just before the first line about the file, if any.
    line scanning;
    scanning << "Scanning " << shown{name} << " . . .";
    if (settings.options.quiet) {
        to.hold(scanning.view());
    } else {
        to.progress(scanning.view());
    }
    // Off the stack, which may be small (ulimit -s): the buffer is the
    // largest thing the program holds.
    auto* const buf =
        std::launder(reinterpret_cast<scan_core::buffer*>(memory.start_));  // NOLINT(*-reinterpret-cast)
    const scan_report report = read_and_report(t, opened, buf, settings);
    to.hold({});
    return report;
}

void report_unix_program(const char* name, host::console& to) {
    to.problem((line() << "Leaving " << shown{name} << " alone - it is a Unix program, which needs "
                       << old_nul.text())
                   .view());
}

file_kind kind_of(const char* name) {
    host::file f;
    if (host::open_read(name, f) != host::ok) {
        return file_kind::other;
    }
    std::array<char, magic_size> head{};
    const host::moved got = scan_core::read_fully(f, 0, head.data(), head.size());
    static_cast<void>(host::close(f));  // only read
    if (got.count == magic_size && is_unix_program(head.data())) {
        return file_kind::unix_program;
    }
    return got.count >= dos_magic.size() && is_dos_program(head.data()) ? file_kind::dos_program
                                                                        : file_kind::other;
}
