#include "scan/scan.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "host/host.h"
#include "prefilter/prefilter.h"
#include "scan/core.h"
#include "text.h"

namespace {

using scan_core::target;
using scan_core::window;

static_assert(read_size % block_size == 0);

// Reads the ten bytes at `position` through `fw`, which stands there, and
// moves back to it when they are still an occurrence. The file may have been
// changed or cut since the scan read them: a split scan finds positions long
// before it patches them, and even one thread patches a read later. A patch
// lands only on the bytes it replaces, never past the end of the file.
host::error still_there(host::file fw, std::int64_t position) {
    std::array<char, window> now{};
    const scan_core::filled got = scan_core::fill(fw, now.data(), now.size());
    if (got.e != host::ok) {
        return got.e;
    }
    if (got.got < now.size() || now != old_nul) {
        return host::changed;
    }
    return host::seek(fw, position);
}

// Writes new_nul at `position` through a read-write handle of its own, which
// is closed again before the scan reads on, once the bytes there are found
// to be an occurrence still. A short write is continued until all ten bytes
// have landed.
host::error apply(const char* name, std::int64_t position) {
    host::file fw;
    host::error e = host::open_write(name, fw);
    if (e != host::ok) {
        return e;
    }
    e = host::seek(fw, position);
    if (e == host::ok) {
        e = still_there(fw, position);
    }
    std::size_t done = 0;
    while (e == host::ok && done < window) {
        std::size_t put = 0;
        e = host::write(fw, new_nul.data() + done, window - done, put);
        if (e == host::ok && put == 0) {
            e = host::no_progress;
        }
        done += put;
    }
    // A failed close can mean the bytes never reached the file.
    const host::error closed = host::close(fw);
    return e != host::ok ? e : closed;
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
    const host::error e = apply(t.name, position);
    if (e != host::ok) {
        t.to.problem(
            (line() << "Can't write patch at 0x" << at << " in " << t.name << " - " << host::describe(e))
                .view());
        t.failed = true;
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
ending read_all(target& t, host::file fr, const scan_settings& settings) {
    const prefilter::finder prefilter =
        settings.prefilter != nullptr ? settings.prefilter : prefilter::chosen();
    scan_core::buffer buf;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    // The prime, in two steps: a Unix program is known by its first bytes,
    // and nothing past them is read.
    scan_core::filled primed = scan_core::fill(fr, buf.bytes.data(), magic_size);
    if (primed.got == magic_size && is_unix_program(buf.bytes.data())) {
        return {outcome::unix_program, host::ok};
    }
    if (primed.e == host::ok && primed.got == magic_size) {
        const scan_core::filled rest =
            scan_core::fill(fr, buf.bytes.data() + magic_size, carry_size - magic_size);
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
    const ending end = read_all(t, fr, settings);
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
    const scan_core::filled got = scan_core::fill(f, head.data(), head.size());
    static_cast<void>(host::close(f));  // only read
    if (got.got != magic_size || !is_unix_program(head.data())) {
        return false;
    }
    report_unix_program(name, to);
    return true;
}
