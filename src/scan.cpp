#include "scan.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "host.h"
#include "text.h"

namespace {

constexpr std::size_t window = old_nul.size();

static_assert(carry_size >= window - 1, "a window starting in a block must end within its carry");
static_assert(read_size % block_size == 0);

// What one call of scan knows about the file it works on.
struct target {
    const char* name = nullptr;
    host::console& to;
    bool found = false;   // an occurrence was seen, whether or not its patch landed
    bool failed = false;  // a failure has been reported
};

// Writes new_nul at `position` through a read-write handle of its own, which
// is closed again before the scan reads on. A short write is continued until
// all ten bytes have landed.
host::error apply(const char* name, std::int64_t position) {
    host::file fw;
    host::error e = host::open_write(name, fw);
    if (e != host::ok) {
        return e;
    }
    e = host::seek(fw, position);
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

void patch(target& t, std::int64_t position) {
    const hex at{static_cast<std::uint64_t>(position)};
    t.to.progress((line() << "Applying patch at 0x" << at).view());
    t.found = true;
    const host::error e = apply(t.name, position);
    if (e != host::ok) {
        t.to.problem(
            (line() << "Can't write patch at 0x" << at << " in " << t.name << " - " << host::describe(e))
                .view());
        t.failed = true;
    }
}

// True when some position below `count` may start an occurrence: its first
// byte is the slash and its tenth the zero. Testing just those two bytes is a
// loop the compiler turns into vector compares of many positions at once, and
// it clears nearly every block of a compiler binary or of random data, so the
// exact comparison runs on few blocks.
inline bool may_match_any(const char* p, std::size_t count) {
    unsigned char hits = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // All-ones masks, as the vector compare produces them.
        const unsigned char first = p[i] == old_nul[0] ? 0xffU : 0U;
        const unsigned char last = p[i + window - 1] == old_nul[window - 1] ? 0xffU : 0U;
        hits |= static_cast<unsigned char>(first & last);
    }
    return hits != 0;
}

#ifdef NULPATCH_HAVE_AVX2_DISPATCH
// The same loop built for AVX2, which compares 32 positions per instruction
// instead of 16, used where the processor has it.
[[gnu::target("avx2")]] bool may_match_avx2(const char* p, std::size_t count) {
    return may_match_any(p, count);
}

bool may_match(const char* p, std::size_t count) {
    return __builtin_cpu_supports("avx2") ? may_match_avx2(p, count) : may_match_any(p, count);
}
#else
bool may_match(const char* p, std::size_t count) {
    return may_match_any(p, count);
}
#endif

// Compares the windows starting at base[0] to base[count - 1], in ascending
// order, and patches each occurrence; `offset` is the file position of
// base[0]. Every window compared lies wholly in `base`, which the caller
// guarantees holds count + window - 1 bytes of file data.
void compare(target& t, const char* base, std::size_t count, std::int64_t offset) {
    if (!may_match(base, count)) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (base[i] == old_nul[0] && std::memcmp(base + i, old_nul.data(), window) == 0) {
            patch(t, offset + static_cast<std::int64_t>(i));
        }
    }
}

struct filled {
    std::size_t got;
    host::error e;
};

// Reads until `want` bytes have arrived, the file has ended or the host has
// failed; a short count alone says nothing, as the host may return less than
// asked anywhere in the file.
filled fill(host::file f, char* to, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
        std::size_t n = 0;
        const host::error e = host::read(f, to + got, want - got, n);
        if (e != host::ok) {
            return {got, e};
        }
        if (n == 0) {
            break;
        }
        got += n;
    }
    return {got, host::ok};
}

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

enum class outcome { read_to_end, read_failed, unix_program };

struct ending {
    outcome how;
    host::error e;
};

// Reads the file through one fixed buffer and compares every position whose
// ten bytes lie within the file, each once and in ascending order. A read
// error ends the reading early; the bytes read before it are still compared.
ending read_all(target& t, host::file fr) {
    // The carry, then room for one read. Block k of a read starts at
    // buf[carry_size + k * block_size], so the carry_size + block_size bytes
    // from buf[k * block_size] are that block led by its carry: the last bytes
    // of the block before, whose positions it compares first.
    std::array<char, carry_size + read_size> buf;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    std::int64_t offset = 0;                       // file position of buf[0]

    // Bytes of file data from buf[pending_at] on whose positions have not
    // been compared yet.
    // The prime, in two steps: a Unix program is known by its first bytes,
    // and nothing past them is read.
    filled primed = fill(fr, buf.data(), magic_size);
    if (primed.got == magic_size && is_unix_program(buf.data())) {
        return {outcome::unix_program, host::ok};
    }
    if (primed.e == host::ok && primed.got == magic_size) {
        const filled rest = fill(fr, buf.data() + magic_size, carry_size - magic_size);
        primed = {magic_size + rest.got, rest.e};
    }
    std::size_t pending = primed.got;
    host::error e = primed.e;
    std::size_t pending_at = 0;
    bool more = e == host::ok && pending == carry_size;
    while (more) {
        const filled data = fill(fr, buf.data() + carry_size, read_size);
        const std::size_t got = data.got;
        e = data.e;
        std::size_t next = 0;  // start of the next block within buf
        for (; next < got; next += block_size) {
            const std::size_t rsize = std::min(block_size, got - next);
            // Positions below block_size whose window ends within the data.
            const std::size_t rlim = std::min(block_size, carry_size + rsize - (window - 1));
            compare(t, buf.data() + next, rlim, offset);
            offset += static_cast<std::int64_t>(block_size);
        }
        const std::size_t data_end = carry_size + got;
        pending_at = next;
        pending = data_end > next ? data_end - next : 0;
        more = e == host::ok && got == read_size;
        if (more) {
            std::memcpy(buf.data(), buf.data() + read_size, carry_size);
            pending_at = 0;
        }
    }
    // The tail: a file no longer than the carry, or the bytes carried past
    // the last block.
    if (pending >= window) {
        compare(t, buf.data() + pending_at, pending - (window - 1), offset);
    }
    return {e == host::ok ? outcome::read_to_end : outcome::read_failed, e};
}

}  // namespace

bool scan(const char* name, host::console& to) {
    target t{name, to};
    host::file fr;
    const host::error opened = host::open_read(name, fr);
    to.progress((line() << "Scanning " << name << " . . .").view());
    if (opened != host::ok) {
        to.problem((line() << "Can't open " << name << " for reading - " << host::describe(opened)).view());
        return false;
    }
    const ending end = read_all(t, fr);
    // Nothing was written through this handle, so a failure to close it
    // loses nothing and is not worth a message.
    static_cast<void>(host::close(fr));
    switch (end.how) {
    case outcome::unix_program:
        to.problem(
            (line() << "Leaving " << name << " alone - it is a Unix program, which needs " << old_nul.data())
                .view());
        break;
    case outcome::read_failed:
        to.problem((line() << "Can't read " << name << " - " << host::describe(end.e)).view());
        t.failed = true;
        break;
    case outcome::read_to_end:
        if (!t.found) {
            to.problem((line() << "Can't find " << old_nul.data() << " in " << name
                               << " - program probably correct.")
                           .view());
        }
        break;
    }
    return !t.failed;
}
