// The part of host::listing that POSIX and Windows share: both read every
// entry of a folder at open, keep them here, and give them in byte order of
// their names. Only how the entries are read differs (posix.cpp, win32.cpp).

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "host/host.h"
#include "memory.h"

namespace host {

// Empties the listing: no entry kept, none given, nothing failed.
void listing::start_empty() {
    names_.reset();
    order_.reset();
    used_ = 0;
    room_ = 0;
    count_ = 0;
    at_ = 0;
    failure_ = ok;
}

// Each entry is its kind in one byte, then its name and a zero, after the
// last in names_, which grows where it does not fit.
bool listing::keep(entry_kind kind, std::string_view name) {
    const std::size_t bytes = name.size() + 2;
    if (room_ - used_ < bytes) {
        const std::size_t more = std::max({room_ * 2, used_ + bytes, std::size_t{4096}});
        owned<char> grown = allocate<char>(more);
        if (!grown) {
            return false;
        }
        std::copy_n(names_.get(), used_, grown.get());
        names_ = std::move(grown);
        room_ = more;
    }
    names_.get()[used_] = static_cast<char>(kind);
    name.copy(names_.get() + used_ + 1, name.size());
    names_.get()[used_ + bytes - 1] = '\0';
    used_ += bytes;
    ++count_;
    return true;
}

namespace {

// Where each of the `count` entries that keep() wrote in `names` starts, in
// byte order of their names, or null where the memory cannot be had.
owned<std::size_t> sorted(const char* names, std::size_t count) {
    owned<std::size_t> order = allocate<std::size_t>(count * sizeof(std::size_t));
    if (order) {
        for (std::size_t i = 0, at = 0; i < count; ++i, at += std::strlen(names + at + 1) + 2) {
            order.get()[i] = at;
        }
        std::sort(order.get(), order.get() + count, [names](std::size_t a, std::size_t b) {
            return std::strcmp(names + a + 1, names + b + 1) < 0;
        });
    }
    return order;
}

}  // namespace

error listing::finish_open(error e) {
    if (e == ok && count_ > 0) {
        order_ = sorted(names_.get(), count_);
        if (!order_) {
            e = no_memory;
        }
    }
    if (e != ok) {
        start_empty();
    }
    return e;
}

bool listing::next(const char*& name, entry_kind& kind) {
    if (at_ == count_) {
        return false;
    }
    const char* const entry = names_.get() + order_.get()[at_++];
    kind = static_cast<entry_kind>(*entry);
    name = entry + 1;
    return true;
}

}  // namespace host
