// The prefilter's copies by name, for the suites that run a test with each.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "prefilter/prefilter.h"

namespace copies {

// The prefilter copies by name; a test of one the processor lacks (or this
// target does not build) is skipped.
inline const std::vector<std::string> copy_names = {"avx512", "avx2", "sse2", "portable"};

inline prefilter::finder find_copy(const std::string& copy) {
    const prefilter::copy* c = prefilter::copy_named(copy);
    return c != nullptr && prefilter::runs_here(*c) ? c->search : nullptr;
}

#define USE_COPY_OR_SKIP(finder, copy)                                                                \
    const prefilter::finder finder = copies::find_copy(copy);                                         \
    if ((finder) == nullptr) {                                                                        \
        GTEST_SKIP() << "the " << (copy) << " prefilter is not built here or the processor lacks it"; \
    }

}  // namespace copies
