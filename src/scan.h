// The scanner: finds every "/dev/null" string in a file and rewrites it in
// place as "nul", the null device of Windows and MS-DOS.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>

// The search pattern: "/dev/null" and its terminating zero byte. All ten bytes
// are compared, so "/dev/nullx" or a longer path is not matched.
inline constexpr std::array<char, 10> old_nul = {'/', 'd', 'e', 'v', '/', 'n', 'u', 'l', 'l', '\0'};

// The replacement: "nul" padded with zero bytes to the same ten bytes, so the
// file keeps its length and the string stays terminated.
inline constexpr std::array<char, 10> new_nul = {'n', 'u', 'l', '\0', '\0', '\0', '\0', '\0', '\0', '\0'};

// The file is read in blocks of `block_size` bytes, each led by the last
// `carry_size` bytes of the block before, so that a match straddling two
// blocks is still wholly in the buffer when its first byte is compared.
inline constexpr std::size_t carry_size = 16;
inline constexpr std::size_t block_size = 512;

// The host is asked for many blocks per read, so that the cost of a system
// call is paid per 128 KiB rather than per block. The blocks are then taken
// from the buffer one by one, each led by its carry, exactly as if each had
// been read on its own.
inline constexpr std::size_t read_size = block_size * 256;

// Where messages go: progress to `out`, problems to `err`.
struct report {
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
    // Why `out` could first not be written, or 0. Output is buffered, so the
    // reason is only known when a flush fails, and is kept for the final word.
    int out_error = 0;
};

// Called before each problem line: flushes progress, so that both streams
// keep their order where they go to one file.
void flush_progress(report& to);

// Scans the file `name` from start to end and replaces every occurrence of
// `old_nul` with `new_nul`, reporting to `to`. Returns false when a failure
// was reported: the file could not be opened or read to its end, or a patch
// could not be written.
[[nodiscard]] bool scan(const char* name, report& to);
