// The yardstick of the DOS benchmark (bench/dos.sh): reads the file named by
// its argument to the end in 32 KiB blocks, as nulpatch.com reads, through
// the same host layer, and does nothing with the bytes. Exit status 0 when
// the file was read through, 1 otherwise.

#include <array>
#include <cstddef>
#include <cstdint>

#include "host/host.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 1;
    }
    host::file f;
    if (host::open_read(argv[1], f) != host::ok) {
        return 1;
    }
    // On the stack: the link keeps room for it, where nulpatch.com has its
    // buffer from malloc.
    std::array<char, 32768> block;  // NOLINT(*-member-init): only ever written by DOS
    std::int64_t position = 0;
    std::size_t got = 0;
    host::error e = host::ok;
    do {
        const host::moved read = host::read_at(f, position, block.data(), block.size());
        e = read.e;
        got = read.count;
        position += static_cast<std::int64_t>(got);
    } while (e == host::ok && got != 0);
    static_cast<void>(host::close(f));
    return e == host::ok ? 0 : 1;
}
