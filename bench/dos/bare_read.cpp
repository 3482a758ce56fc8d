// The yardstick of the DOS benchmark (bench/dos.sh): reads the file named by
// its argument to the end in 32 KiB blocks, as nulpatch.com reads, through
// the same host layer, and does nothing with the bytes. Exit status 0 when
// the file was read through, 1 otherwise.

#include <array>
#include <cstddef>

#include "host/host.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 1;
    }
    host::file f;
    if (host::open_read(argv[1], f) != host::ok) {
        return 1;
    }
    // On the stack, as nulpatch.com's buffer is: the link keeps room for it.
    std::array<char, 32768> block;  // NOLINT(*-member-init): only ever written by DOS
    std::size_t got = 0;
    host::error e = host::ok;
    do {
        e = host::read(f, block.data(), block.size(), got);
    } while (e == host::ok && got != 0);
    static_cast<void>(host::close(f));
    return e == host::ok ? 0 : 1;
}
