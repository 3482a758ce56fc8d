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
#include "prefilter/prefilter.h"
#include "scan/core.h"
#include "text.h"

namespace {

using scan_core::target;
using scan_core::window;

static_assert(read_size % block_size == 0);

using ten_bytes = std::array<char, window>;

// Writes bytes[0] to bytes[count - 1] at `position`, going on after a short
// write until all have landed or the host has failed.
host::error put_all(host::file fw, std::int64_t position, const char* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        std::size_t put = 0;
        const host::error e =
            host::write_at(fw, position + static_cast<std::int64_t>(done), bytes + done, count - done, put);
        if (e != host::ok) {
            return e;
        }
        if (put == 0) {
            return host::no_progress;
        }
        done += put;
    }
    return host::ok;
}

// Puts back `old`, the bytes at `position` before a write that failed, where
// the file no longer holds them. Read back first, as a failed write may
// have stored more than it told (a C runtime that reports a short write as
// a failure, with no count); where that read fails, all ten go back.
host::error undo(host::file fw, std::int64_t position, const ten_bytes& old) {
    ten_bytes now{};
    const scan_core::filled back = scan_core::fill(fw, position, now.data(), now.size());
    std::size_t reach = window;
    if (back.e == host::ok) {
        // Up to the last byte that differs.
        reach = back.got;
        while (reach > 0 && *(now.data() + reach - 1) == *(old.data() + reach - 1)) {
            --reach;
        }
    }
    return put_all(fw, position, old.data(), reach);
}

// How a patch went: why it did not land, and, where its bytes could not be
// put back as they were, why not.
struct applied {
    host::error e = host::ok;
    host::error undo = host::ok;
};

// Writes new_nul at `position` through a read-write handle of its own,
// which is closed again before the scan reads on. The ten bytes there are
// read again first: the file may have been changed or cut since the scan
// read them (a split scan finds positions long before it patches them, and
// even one thread patches a read later), and a patch lands only on the bytes
// it replaces, never past the end of the file. A write that fails partway is
// undone, so that the file holds the old bytes or the new, never a mix.
applied apply(const char* name, std::int64_t position) {
    host::file fw;
    applied result;
    result.e = host::open_write(name, fw);
    if (result.e != host::ok) {
        return result;
    }
    ten_bytes old{};
    const scan_core::filled got = scan_core::fill(fw, position, old.data(), old.size());
    result.e = got.e;
    if (result.e == host::ok && (got.got < old.size() || old != old_nul)) {
        result.e = host::changed;
    }
    if (result.e == host::ok) {
        result.e = put_all(fw, position, new_nul.data(), new_nul.size());
        if (result.e != host::ok) {
            result.undo = undo(fw, position, old);
        }
    }
    // A failed close can mean the bytes never reached the file.
    const host::error closed = host::close(fw);
    if (result.e == host::ok) {
        result.e = closed;
    }
    return result;
}

}  // namespace

void scan_core::patch(target& t, std::int64_t position) {
    const hex at{static_cast<std::uint64_t>(position)};
    t.found_any = true;
    if (t.dry_run) {
        t.to.progress((line() << "Would apply patch at 0x" << at).view());
        return;
    }
    t.to.progress((line() << "Applying patch at 0x" << at).view());
    const applied result = apply(t.name, position);
    if (result.e == host::ok) {
        return;
    }
    t.failed = true;
    t.to.problem(
        (line() << "Can't write patch at 0x" << at << " in " << t.name << " - " << host::describe(result.e))
            .view());
    if (result.undo != host::ok) {
        t.to.problem((line() << "Can't undo the partial patch at 0x" << at << " in " << t.name << " - "
                             << host::describe(result.undo) << "; it holds neither " << old_nul.data()
                             << " nor " << new_nul.data() << " there now: restore " << t.name
                             << " from its archive")
                         .view());
    }
}

namespace {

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

void report_unix_program(const char* name, host::console& to) {
    to.problem(
        (line() << "Leaving " << name << " alone - it is a Unix program, which needs " << old_nul.data())
            .view());
}

enum class outcome { read_to_end, read_failed, unix_program };

struct ending {
    outcome how;
    host::error e;
};

// Reads the file and compares every position whose ten bytes lie within the
// file, each once and in ascending order: split among threads where it is
// large enough, else through one fixed buffer. A read error ends the reading
// early; the bytes read before it are still compared.
ending read_all(target& t, host::file fr, scan_core::buffer& buf, const scan_settings& settings) {
    const prefilter::finder prefilter =
        settings.prefilter != nullptr ? settings.prefilter : prefilter::chosen();
    // The prime, in two steps: a Unix program is known by its first bytes,
    // and nothing past them is read.
    scan_core::filled primed = scan_core::fill(fr, 0, buf.bytes.data(), magic_size);
    if (primed.got == magic_size && is_unix_program(buf.bytes.data())) {
        return {outcome::unix_program, host::ok};
    }
    if (primed.e == host::ok && primed.got == magic_size) {
        const scan_core::filled rest =
            scan_core::fill(fr, magic_size, buf.bytes.data() + magic_size, carry_size - magic_size);
        primed = {magic_size + rest.got, rest.e};
    }
    const bool more = primed.e == host::ok && primed.got == carry_size;
    host::error e = host::ok;
    if (!(more && scan_core::find_split(t, fr, buf, settings, prefilter, e))) {
        scan_core::patcher to(t);
        e = scan_core::find(fr, buf, primed.got, more, 0, scan_core::to_end, prefilter, to);
        if (primed.e != host::ok) {
            e = primed.e;
        }
    }
    return {e == host::ok ? outcome::read_to_end : outcome::read_failed, e};
}

}  // namespace

bool scan(const char* name, host::console& to) {
    return scan(name, to, scan_settings{});
}

bool scan(const char* name, host::console& to, const scan_settings& settings) {
    target t{.name = name, .to = to, .dry_run = settings.dry_run};
    host::file fr;
    const host::error opened = host::open_read(name, fr);
    to.progress((line() << "Scanning " << name << " . . .").view());
    if (opened != host::ok) {
        to.problem((line() << "Can't open " << name << " for reading - " << host::describe(opened)).view());
        return false;
    }
    // Off the stack, which may be small (ulimit -s): the buffer is the
    // largest thing the program holds.
    const std::unique_ptr<scan_core::buffer> buf(new (std::nothrow) scan_core::buffer);
    const ending end =
        buf != nullptr ? read_all(t, fr, *buf, settings) : ending{outcome::read_failed, host::no_memory};
    // Nothing was written through this handle, so a failure to close it
    // loses nothing and is not worth a message.
    static_cast<void>(host::close(fr));
    switch (end.how) {
    case outcome::unix_program:
        report_unix_program(name, to);
        break;
    case outcome::read_failed:
        to.problem((line() << "Can't read " << name << " - " << host::describe(end.e)).view());
        t.failed = true;
        break;
    case outcome::read_to_end:
        if (!t.found_any) {
            to.problem((line() << "Can't find " << old_nul.data() << " in " << name
                               << " - program probably correct.")
                           .view());
        }
        break;
    }
    return !t.failed;
}

bool report_if_unix_program(const char* name, host::console& to) {
    host::file f;
    if (host::open_read(name, f) != host::ok) {
        return false;
    }
    std::array<char, magic_size> head{};
    const scan_core::filled got = scan_core::fill(f, 0, head.data(), head.size());
    static_cast<void>(host::close(f));  // only read
    if (got.got != magic_size || !is_unix_program(head.data())) {
        return false;
    }
    report_unix_program(name, to);
    return true;
}
