// Writes a small stand-in for a compiler's cc1plus.exe, for trying nulpatch
// on: a Windows-style "MZ" start and, among a few strings such as a compiler
// keeps, "/dev/null" followed by a zero byte, as in a compiler built with a
// Unix host configuration. CMake cannot write zero bytes itself, hence this
// program.
//
// Usage: make_sample FILE

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("Usage: make_sample FILE\n", stderr);
        return 2;
    }
    std::string bytes(512, '\0');
    bytes.replace(0, 2, "MZ");
    constexpr std::string_view stub = "This program cannot be run in DOS mode.";
    bytes.replace(0x4e, stub.size(), stub);
    // Each string with its terminating zero, as a compiler's data holds them.
    constexpr std::array<std::string_view, 4> strings = {"cc1plus", "-quiet", "/dev/null", "-dumpbase"};
    for (const std::string_view s : strings) {
        bytes += s;
        bytes += '\0';
    }
    bytes.resize(1024, '\0');

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_sample: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
