// Checks of the DOS build's prefilter copies, run in DOSBox: PRECHK.COM.
// The copy on the string instructions runs only in 16-bit code, so it is
// tested here rather than natively: the cases at the ends of the bytes it is
// given, at an even and an odd address, and random bytes dense in slashes
// and zeros against the portable copy, the plain loop. Prints one line per
// check, "ok NAME" or "FAIL NAME ...", and exits 1 when any failed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "checks.h"
#include "host/host.h"
#include "prefilter/prefilter.h"
#include "text.h"

namespace {

constexpr std::size_t w = prefilter::last_at + 1;

prefilter::finder copy_named(std::string_view name) {
    for (const prefilter::copy& c : prefilter::copies()) {
        if (name == c.name) {
            return c.search;
        }
    }
    return nullptr;
}

struct edge_case {
    std::string_view name;
    std::size_t count;
    char filler;           // every byte, before the slashes and zeros below
    std::size_t slash_at;  // the byte made a slash; ~0 for none
    std::size_t zero_at;   // the byte made a zero; ~0 for none
    std::size_t want;
};

constexpr std::size_t none = ~std::size_t{0};

// Slashes every 7 bytes, from the first byte (before the first position's
// slash) to the last one read, and a zero where the position past the last
// has its zero, which no position tested reaches.
void slashes_without_zero(char* p, std::size_t count) {
    for (std::size_t i = 0; i < count + w - 1; i += 7) {
        p[i] = '/';
    }
    p[count + w - 1] = '\0';
}

// xorshift32: the same numbers on every run.
class random_numbers {
public:
    std::uint32_t next() {
        state_ ^= state_ << 13U;
        state_ ^= state_ >> 17U;
        state_ ^= state_ << 5U;
        return state_;
    }

private:
    std::uint32_t state_ = 0x2545f491;
};

// The ends of the bytes given, and runs of slashes or zeros, at an even and
// an odd address. Position i is a candidate when byte i + slash_at (4) is a
// slash and byte i + last_at (9) a zero. The search stops one past a slash
// in the last position with its count at zero, just as when it finds no
// slash; and a search of no bytes leaves the flags as they were.
void check_edges(checks& c, prefilter::finder scasb, prefilter::finder portable) {
    constexpr std::size_t s = prefilter::slash_at;
    constexpr std::size_t z = prefilter::last_at;
    constexpr std::array<edge_case, 14> edges = {{
        {"no positions", 0, 'x', s, z, 0},
        {"one position, a candidate", 1, 'x', s, z, 0},
        {"a candidate in the first position", 300, 'x', s, z, 0},
        {"a slash in the last position, its zero after it", 300, 'x', 299 + s, 299 + z, 299},
        {"a slash in the last position without its zero", 300, 'x', 299 + s, none, 300},
        {"a slash past the last position", 300, 'x', 300 + s, 300 + z, 300},
        {"a slash before the first position's", 300, 'x', s - 1, z - 1, 300},
        {"a slash at the start, a zero at the first position's", 300, 'x', 0, z, 300},
        {"a zero without its slash", 300, 'x', none, 200, 300},
        {"only slashes", 1000, '/', none, none, 1000},
        {"only slashes, a zero after the last", 1000, '/', none, 999 + z, 999},
        {"only slashes, a zero in the middle", 1000, '/', none, 500 + z, 500},
        {"only zeros", 1000, '\0', none, none, 1000},
        {"a candidate past 255 bytes", 1100, 'x', 1050 + s, 1050 + z, 1050},
    }};
    // The longest case, the bytes after its last position and the offset.
    std::array<char, 1200> bytes{};
    for (const std::size_t offset : {std::size_t{0}, std::size_t{1}}) {
        const std::string_view odd = offset == 0 ? "" : ", at an odd address";
        char* const p = bytes.data() + offset;
        for (const edge_case& e : edges) {
            bytes.fill(e.filler);
            if (e.slash_at != none) {
                p[e.slash_at] = '/';
            }
            if (e.zero_at != none) {
                p[e.zero_at] = '\0';
            }
            const std::size_t got = scasb(p, e.count);
            c.expect(got == e.want && portable(p, e.count) == e.want, (line() << e.name << odd).view(),
                     (line() << "gave 0x" << hex{got} << ", not 0x" << hex{e.want}).view());
        }
        bytes.fill('x');
        slashes_without_zero(p, 1000);
        c.expect(scasb(p, 1000) == 1000 && portable(p, 1000) == 1000,
                 (line() << "slashes without the zero" << odd).view());
    }
}

// Random bytes, each a slash, a zero or neither, in one of three densities;
// every candidate named in turn, as the scanner asks for them.
void check_random(checks& c, prefilter::finder scasb, prefilter::finder portable) {
    constexpr std::array<std::uint32_t, 3> one_in = {2, 8, 64};
    std::array<char, 1024 + 3> bytes{};
    random_numbers random;
    std::size_t found = 0;
    std::size_t differ = 0;
    std::size_t first_difference = 0;
    for (std::size_t trial = 0; trial < 3000; ++trial) {
        const std::size_t offset = random.next() % 4;
        const std::size_t length = random.next() % 1000;
        const std::uint32_t density = one_in[trial % one_in.size()];
        char* const p = bytes.data() + offset;
        for (std::size_t i = 0; i < length + w - 1; ++i) {
            const std::uint32_t r = random.next() % (2 * density);
            p[i] = r == 0 ? '/' : r == 1 ? '\0' : static_cast<char>('a' + r % 26);
        }
        for (std::size_t i = 0; i < length;) {
            const std::size_t a = scasb(p + i, length - i);
            if (a != portable(p + i, length - i)) {
                first_difference = differ++ == 0 ? trial : first_difference;
                break;
            }
            found += a < length - i ? 1 : 0;
            i += a + 1;
        }
    }
    c.expect(differ == 0 && found > 1000, "random bytes: scasb names what portable names",
             (line() << "0x" << hex{differ} << " trials differ, the first 0x" << hex{first_difference}
                     << "; 0x" << hex{found} << " candidates")
                 .view());
}

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
    host::console to;
    checks c(to);
    const prefilter::finder scasb = copy_named("scasb");
    const prefilter::finder portable = copy_named("portable");
    const std::size_t count = prefilter::copies().size();
    c.expect(count == 2 && scasb != nullptr && portable != nullptr, "the build has scasb and portable");
    c.expect(scasb != nullptr && prefilter::chosen() == scasb, "scasb is chosen");
    if (scasb != nullptr && portable != nullptr) {
        check_edges(c, scasb, portable);
        check_random(c, scasb, portable);
    }
    const bool lost = to.close_output() != host::ok;
    return c.failed() || lost ? 1 : 0;
}
