// The prefilter on its own: each copy the processor runs, on buffers of
// exactly the bytes it may read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "copies.h"
#include "prefilter/prefilter.h"

namespace {

constexpr std::size_t w = prefilter::last_at + 1;

class each_copy : public ::testing::TestWithParam<std::string> {};

// Each copy of the prefilter on its own, on buffers of exactly the bytes it
// may read (so a sanitizer build catches a read past them): with one
// candidate anywhere, it names the first; a slash without its zero, or a zero
// without its slash, is no candidate.
TEST_P(each_copy, prefilter_names_the_first_candidate) {
    USE_COPY_OR_SKIP(finder, GetParam());
    for (std::size_t count = 0; count <= 300; ++count) {
        std::vector<char> bytes(count + w - 1, 'x');
        ASSERT_EQ(finder(bytes.data(), count), count) << "count " << count;
        for (std::size_t at = 0; at < count; ++at) {
            bytes[at] = '/';
            ASSERT_EQ(finder(bytes.data(), count), count) << "a slash alone at " << at << " of " << count;
            bytes[at + w - 1] = '\0';
            ASSERT_EQ(finder(bytes.data(), count), at) << "at " << at << " of " << count;
            // A second candidate further on (not on this one's zero) changes nothing.
            if (at + 1 < count && count - 1 != at + w - 1) {
                bytes[count - 1] = '/';
                bytes[count + w - 2] = '\0';
                ASSERT_EQ(finder(bytes.data(), count), at) << "two candidates, the first at " << at;
            }
            std::fill(bytes.begin(), bytes.end(), 'x');
            bytes[at + w - 1] = '\0';
            ASSERT_EQ(finder(bytes.data(), count), count) << "a zero alone after " << at << " of " << count;
            bytes[at + w - 1] = 'x';
        }
    }
}

INSTANTIATE_TEST_SUITE_P(prefilter, each_copy, ::testing::ValuesIn(copies::copy_names),
                         [](const auto& p) { return p.param; });

}  // namespace
