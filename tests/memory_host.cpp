#include "memory_host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace memory_host {

state& disk() {
    static state s;
    return s;
}

void reset() {
    disk() = state{};
}

namespace {

// Counts the call and returns the fault scheduled for it, if any.
host::error scheduled(op what, bool for_writing) {
    const int n = ++disk().calls[what];
    for (const fault& f : disk().faults) {
        if (f.what == what && f.nth == n) {
            disk().fired.push_back({what, for_writing});
            return f.error;
        }
    }
    return host::ok;
}

open_file* find(host::file f) {
    auto it = disk().open.find(f.id);
    return it == disk().open.end() ? nullptr : &it->second;
}

host::error open(const char* name, bool for_writing, host::file& f) {
    auto it = disk().files.find(name);
    if (it == disk().files.end()) {
        return ENOENT;
    }
    if (for_writing && it->second.read_only) {
        return EACCES;
    }
    f.id = disk().next_id++;
    disk().open[f.id] = open_file{name, 0, for_writing};
    return host::ok;
}

}  // namespace

}  // namespace memory_host

namespace host {

using memory_host::disk;
using memory_host::op;

bool exists(const char* name) {
    return disk().files.count(name) != 0;
}

bool writable(const char* name) {
    auto it = disk().files.find(name);
    return it != disk().files.end() && !it->second.read_only;
}

error open_read(const char* name, file& f) {
    if (const error e = memory_host::scheduled(op::open_read, false); e != ok) {
        return e;
    }
    return memory_host::open(name, false, f);
}

error open_write(const char* name, file& f) {
    if (const error e = memory_host::scheduled(op::open_write, true); e != ok) {
        return e;
    }
    return memory_host::open(name, true, f);
}

error read(file f, char* to, std::size_t want, std::size_t& got) {
    got = 0;
    if (const error e = memory_host::scheduled(op::read, false); e != ok) {
        return e;
    }
    memory_host::open_file* h = memory_host::find(f);
    if (h == nullptr) {
        return EBADF;
    }
    const std::string& bytes = disk().files.at(h->name).bytes;
    const auto position = static_cast<std::size_t>(h->position);
    if (position < bytes.size()) {
        got = std::min({want, disk().max_read, bytes.size() - position});
        std::memcpy(to, bytes.data() + position, got);
        h->position += static_cast<std::int64_t>(got);
    }
    return ok;
}

error seek(file f, std::int64_t position) {
    if (const error e = memory_host::scheduled(op::seek, true); e != ok) {
        return e;
    }
    memory_host::open_file* h = memory_host::find(f);
    if (h == nullptr) {
        return EBADF;
    }
    if (position < 0) {
        return EINVAL;
    }
    h->position = position;
    return ok;
}

error write(file f, const char* from, std::size_t count, std::size_t& put) {
    put = 0;
    if (const error e = memory_host::scheduled(op::write, true); e != ok) {
        return e;
    }
    memory_host::open_file* h = memory_host::find(f);
    if (h == nullptr || !h->for_writing) {
        return EBADF;
    }
    if (disk().writes_store_nothing) {
        disk().fired.push_back({op::write, true});
        return ok;
    }
    put = std::min(count, disk().max_write);
    // Like a real file, a write past the end extends it, so a test sees any
    // write that strays beyond the data.
    std::string& bytes = disk().files.at(h->name).bytes;
    const auto position = static_cast<std::size_t>(h->position);
    if (bytes.size() < position + put) {
        bytes.resize(position + put, '\0');
    }
    bytes.replace(position, put, from, put);
    h->position += static_cast<std::int64_t>(put);
    return ok;
}

// Like the real layers, lines given after standard output was closed are
// lost.
void console::progress(std::string_view line) {
    if (!out_closed_) {
        disk().out.append(line) += '\n';
    }
}

void console::problem(std::string_view line) {
    disk().err.append(line) += '\n';
}

error console::close_output() {
    out_closed_ = true;
    return out_error_;
}

void console::flush_output() {}

error close(file f) {
    // The handle is gone even when the close reports a failure.
    const memory_host::open_file* h = memory_host::find(f);
    const bool known = h != nullptr;
    const bool for_writing = known && h->for_writing;
    disk().open.erase(f.id);
    if (const error e = memory_host::scheduled(op::close, for_writing); e != ok) {
        return e;
    }
    return known ? ok : EBADF;
}

}  // namespace host
