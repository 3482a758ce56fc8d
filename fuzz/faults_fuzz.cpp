// The scanner under fuzzed fault schedules: which host calls fail and with
// what, how short reads and writes are, which write stores part of its bytes
// and fails. Whatever happens, no byte outside an occurrence changes, each
// occurrence holds its ten old bytes or its ten new ones (unless a line says
// that a partial patch there could not be undone), the file keeps its
// length, no handle stays open, and a failure is reported (a message and a
// false result) exactly when one happened.
//
// The file is read by one thread or split into chunks among up to eight,
// whatever its size, so chunk edges fall everywhere in short inputs; the
// faults may then hit a helper's reading.
//
// Input: two fault slots of three bytes (operation, which call, error; the
// operation byte's top bit says whether a partial write tells its count), a
// byte whose low three bits give the read limit and whose high five the
// partial write, a byte whose low four bits give the write limit and whose
// high four the threads, then the contents.

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "memory_host.h"
#include "reference.h"
#include "scan/scan.h"

namespace {

constexpr std::size_t header = 8;
constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

bool is_failure_line(const std::string& line) {
    return line.rfind("Can't open cc1plus for reading - ", 0) == 0 ||
           line.rfind("Can't open cc1plus for writing - ", 0) == 0 ||
           line.rfind("Can't read cc1plus - ", 0) == 0 || line.rfind("Can't write patch at 0x", 0) == 0 ||
           line.rfind("Can't undo the partial patch at 0x", 0) == 0 ||
           line.rfind("Can't save the patches of cc1plus to disk - ", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < header) {
        return 0;
    }
    constexpr std::array<memory_host::op, 8> ops = {memory_host::op::open_read, memory_host::op::open_write,
                                                    memory_host::op::read,      memory_host::op::open_same,
                                                    memory_host::op::write,     memory_host::op::close,
                                                    memory_host::op::size,      memory_host::op::flush};
    constexpr std::array<int, 5> errors = {EIO, ENOSPC, EACCES, EINVAL, EFBIG};
    constexpr std::array<std::size_t, 6> read_limits = {unlimited, 1, 9, 100, 600, 70000};

    memory_host::reset();
    auto& disk = memory_host::disk();
    for (std::size_t slot = 0; slot < 2; ++slot) {
        const std::uint8_t* f = data + 3 * slot;
        if (f[0] % 10 < ops.size()) {  // the other values leave the slot empty
            disk.faults.push_back({ops[f[0] % 10], 1 + f[1] % 12, errors[f[2] % errors.size()]});
        }
    }
    disk.max_read = read_limits[data[6] % read_limits.size()];
    // A write that stores 1 to 8 bytes and fails, telling how many or not.
    disk.partial = {.nth = static_cast<int>((data[6] >> 3U) % 4U),
                    .stored = std::size_t{1} + (data[6] >> 5U),
                    .error = ENOSPC,
                    .tells_stored = (data[0] & 0x80U) == 0};
    // 0 stands for writes that store nothing at all; 1..10 for short writes.
    const std::size_t write_code = data[7] % 16;
    disk.writes_store_nothing = write_code == 0;
    disk.max_write = write_code <= 10 ? write_code : unlimited;

    const std::string bytes(reinterpret_cast<const char*>(data + header), size - header);
    disk.files["cc1plus"].bytes = bytes;

    scan_settings settings;
    settings.tuning.threads = 1 + (data[7] >> 4U) % 8;
    settings.tuning.split_from = settings.tuning.threads > 1 ? 0 : std::numeric_limits<std::int64_t>::max();

    host::console to;
    const bool ok = !scan("cc1plus", to, settings).failed;
    const std::string after = disk.files["cc1plus"].bytes;
    const reference::result expected = reference::naive(bytes);

    FUZZ_CHECK(after.size() == bytes.size(), "the file's length changed");
    // An occurrence (or a torn patch) holds the old bytes or the new, all
    // ten, unless a line says that a partial patch there could not be
    // undone.
    std::vector<bool> inside(bytes.size(), false);
    for (std::size_t p : expected.at) {
        const std::string old = bytes.substr(p, reference::pattern.size());
        const std::string now = after.substr(p, reference::pattern.size());
        const std::string line = reference::patch_line(p);
        const std::string at = line.substr(line.find("0x"), line.size() - line.find("0x") - 1);
        FUZZ_CHECK(now == old || now == reference::replacement ||
                       disk.err.find("Can't undo the partial patch at " + at + " ") != std::string::npos,
                   "an occurrence holds neither the old bytes nor the new, and no line says so");
        for (std::size_t k = 0; k < reference::pattern.size(); ++k) {
            inside[p + k] = true;
            FUZZ_CHECK(after[p + k] == old[k] || after[p + k] == reference::replacement[k],
                       "a byte of an occurrence is neither old nor new");
        }
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        FUZZ_CHECK(inside[i] || after[i] == bytes[i], "a byte outside every occurrence changed");
    }
    FUZZ_CHECK(disk.open.empty(), "a handle left open");

    // The patch lines name occurrences in order: all of them, or the first
    // few when reading stopped early.
    const std::string printed = memory_host::disk().out;
    std::string full = reference::scan_output("cc1plus", expected.at, false, expected.torn);
    FUZZ_CHECK(printed.empty() || full.rfind(printed, 0) == 0,
               "patch lines are not a prefix of the reference");

    // A failure is a fault that hit a patch or a read. Closing a read handle
    // loses nothing; a helper that cannot have the file to read, or a size
    // that cannot be had, means fewer threads or one, and for a patch, no
    // check for a file cut between its read-back and its write, which the
    // write itself then meets.
    bool failure = false;
    for (const memory_host::fired_fault& f : disk.fired) {
        const bool setup = f.what == memory_host::op::open_same || f.what == memory_host::op::size;
        failure = failure || (!setup && (f.for_writing || f.what != memory_host::op::close));
    }
    // The first four bytes decide, and nothing past them is read: a file
    // left alone had no failure on the way.
    if (memory_host::disk().err == reference::leaving_line("cc1plus")) {
        FUZZ_CHECK(reference::unix_program(bytes), "a file left alone that is no Unix program");
        FUZZ_CHECK(!failure, "a file left alone after a failure");
        FUZZ_CHECK(ok, "a file left alone reported a failure");
        FUZZ_CHECK(printed == reference::scanning_line("cc1plus"), "standard output for a Unix program");
        FUZZ_CHECK(after == bytes, "a Unix program changed");
        return 0;
    }
    std::istringstream lines(memory_host::disk().err);
    bool failure_reported = false;
    for (std::string line; std::getline(lines, line);) {
        failure_reported = failure_reported || is_failure_line(line);
    }
    FUZZ_CHECK(ok == !failure, "the result does not match whether a failure happened");
    FUZZ_CHECK(failure_reported == failure,
               "a failure went unreported, or one was reported that did not happen");
    if (!failure && reference::unix_program(bytes)) {
        FUZZ_CHECK(printed == reference::scanning_line("cc1plus"), "standard output for a Unix program");
        FUZZ_CHECK(after == bytes, "a Unix program changed");
    } else if (!failure) {
        FUZZ_CHECK(printed == full, "standard output of a scan without failures");
        FUZZ_CHECK(after == expected.patched, "bytes of a scan without failures");
    }
    return 0;
}
