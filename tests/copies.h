// The prefilter's copies by name, for the suites that run a test with each.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prefilter/prefilter.h"

namespace copies {

// The prefilter copies by name; a test of one the processor lacks (or this
// target does not build) is skipped.
inline const std::vector<std::string> copy_names = {"avx512", "avx2", "sse2", "portable"};

// The copy built into this program under `name`, or null.
inline const prefilter::copy* copy_named(std::string_view name) {
    const std::span<const prefilter::copy> all = prefilter::copies();
    const auto found = std::ranges::find_if(all, [name](const prefilter::copy& c) { return name == c.name; });
    return found != all.end() ? &*found : nullptr;
}

inline prefilter::finder find_copy(const std::string& copy) {
    const prefilter::copy* c = copy_named(copy);
    return c != nullptr && prefilter::runs_here(*c) ? c->search : nullptr;
}

#define USE_COPY_OR_SKIP(finder, copy)                                                                \
    const prefilter::finder finder = copies::find_copy(copy);                                         \
    if ((finder) == nullptr) {                                                                        \
        GTEST_SKIP() << "the " << (copy) << " prefilter is not built here or the processor lacks it"; \
    }

}  // namespace copies
