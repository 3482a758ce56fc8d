// The host file layer: the only way the scanner and the driver reach the file
// system. One implementation per platform is linked in, and tests link an
// in-memory one with scheduled faults in its place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// 0 on success; otherwise a C library errno value, or one of the layer's own
// codes below (all negative so they can never collide with errno values).
using error = int;

inline constexpr error ok = 0;
// The name exists but is a FIFO, device or socket: reading it could block or
// have side effects, so it is refused before any read.
inline constexpr error not_regular = -1;
// A write call reported success but stored no byte; retrying could loop
// forever.
inline constexpr error no_progress = -2;

// An open file. The meaning of `id` belongs to the layer.
struct file {
    std::intptr_t id = -1;
};

// True when `name` exists.
bool exists(const char* name);

// True when `name` exists and the current user may write it.
bool writable(const char* name);

// Opens an existing regular file for reading, in binary mode.
error open_read(const char* name, file& f);

// Opens an existing regular file for reading and writing, in binary mode,
// without creating or truncating it.
error open_write(const char* name, file& f);

// Reads at most `want` bytes; `got` is 0 with `ok` only at end of file. A
// short count is allowed anywhere.
error read(file f, char* to, std::size_t want, std::size_t& got);

// Moves to `position` bytes from the start of the file.
error seek(file f, std::int64_t position);

// Writes at most `count` bytes; `put` may be short.
error write(file f, const char* from, std::size_t count, std::size_t& put);

// Closes the file; the handle is gone whatever the result.
error close(file f);

// The system's own words for an error, for messages.
const char* describe(error e);

}  // namespace host
