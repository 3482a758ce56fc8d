// Arbitrary file contents through the real scanner over the in-memory host,
// checked against the naive reference: the patched bytes, the reported
// positions and their order, and the messages.
//
// Input: one byte whose low three bits choose how many bytes a read may
// return (so the refill loop sees short counts), whose next three how many
// threads share the file, split whatever its size, and whose top two the size
// of its chunks; then the file's contents.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "check.h"
#include "memory_host.h"
#include "reference.h"
#include "scan/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    constexpr std::array<std::size_t, 8> read_limits = {
        std::numeric_limits<std::size_t>::max(), 1, 7, 16, 509, 512, 4099, 65536};
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    memory_host::reset();
    memory_host::disk().files["cc1plus"].bytes = bytes;
    memory_host::disk().max_read = read_limits[data[0] % read_limits.size()];

    scan_settings settings;
    settings.tuning.threads = 1 + (data[0] >> 3U) % 8;
    settings.tuning.split_from = settings.tuning.threads > 1 ? 0 : std::numeric_limits<std::int64_t>::max();
    // A thread's share of the file, or chunks so small that there are many
    // more of them than threads.
    constexpr std::array<std::int64_t, 4> chunk_sizes = {0, 1, 13, 600};
    settings.tuning.chunk_size = chunk_sizes[data[0] >> 6U];

    host::console to;
    const bool ok = !scan("cc1plus", to, settings).failed;

    FUZZ_CHECK(ok, "a fault-free scan reported a failure");
    FUZZ_CHECK(memory_host::disk().open.empty(), "a handle left open");
    if (reference::unix_program(bytes)) {
        FUZZ_CHECK(memory_host::disk().out == reference::scanning_line("cc1plus"), "standard output");
        FUZZ_CHECK(memory_host::disk().err == reference::leaving_line("cc1plus"), "standard error");
        FUZZ_CHECK(memory_host::disk().files["cc1plus"].bytes == bytes, "a Unix program changed");
        return 0;
    }
    const reference::result expected = reference::naive(bytes);
    FUZZ_CHECK(
        memory_host::disk().out == reference::scan_output("cc1plus", expected.at, false, expected.torn),
        "standard output");
    FUZZ_CHECK(memory_host::disk().err == (expected.at.empty() ? reference::not_found_line("cc1plus") : ""),
               "standard error");
    FUZZ_CHECK(memory_host::disk().files["cc1plus"].bytes == expected.patched, "patched bytes");
    return 0;
}
