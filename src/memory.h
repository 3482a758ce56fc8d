// Memory from malloc, owned by a unique_ptr. Not new (std::nothrow): the C++
// library makes that new throw and catch an exception inside, and with
// memory too short for the exception too (ulimit -v), it ends the program
// instead of answering null; the MS-DOS build has no exceptions at all.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

// Gives back what malloc gave.
struct memory_release {
    void operator()(void* p) const {
        std::free(p);  // NOLINT(*-no-malloc, *-owning-memory)
    }
};

template <class T>
using owned = std::unique_ptr<T, memory_release>;

// `size` bytes for a T that needs no constructor, or null.
template <class T>
owned<T> allocate(std::size_t size = sizeof(T)) {
    return owned<T>(static_cast<T*>(std::malloc(size)));  // NOLINT(*-no-malloc)
}
