// The prefilter on its own: each copy the processor runs, on buffers of
// exactly the bytes it may read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "copies.h"
#include "prefilter/prefilter.h"
#if NULPATCH_X86_COPIES_BUILT
#include "prefilter/choose_x86.h"
#endif

namespace {

constexpr std::size_t w = prefilter::last_at + 1;

class each_copy : public ::testing::TestWithParam<std::string> {};

// Each copy of the prefilter on its own, on buffers of exactly the bytes it
// may read (so a sanitizer build catches a read past them): with one
// candidate anywhere, it names the first; a slash without its zero, or a zero
// without its slash, is no candidate.
TEST_P(each_copy, prefilter_names_the_first_candidate) {
    USE_COPY_OR_SKIP(finder, GetParam());
    constexpr std::size_t s = prefilter::slash_at;
    for (std::size_t count = 0; count <= 300; ++count) {
        std::vector<char> bytes(count + w - 1, 'x');
        ASSERT_EQ(finder(bytes.data(), count), count) << "count " << count;
        for (std::size_t at = 0; at < count; ++at) {
            bytes[at + s] = '/';
            ASSERT_EQ(finder(bytes.data(), count), count) << "a slash alone at " << at << " of " << count;
            bytes[at + w - 1] = '\0';
            ASSERT_EQ(finder(bytes.data(), count), at) << "at " << at << " of " << count;
            // A second candidate further on (not on this one's bytes) changes nothing.
            if (at + w <= count - 1) {
                bytes[count - 1 + s] = '/';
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

INSTANTIATE_TEST_SUITE_P(prefilter_copies, each_copy, ::testing::ValuesIn(copies::copy_names),
                         [](const auto& p) { return p.param; });

std::vector<std::string> built_copies() {
    std::vector<std::string> names;
    for (const prefilter::copy& c : prefilter::copies()) {
        names.emplace_back(c.name);
    }
    return names;
}

bool runs_here(const std::string& name) {
    const prefilter::copy* c = prefilter::copy_named(name);
    return c != nullptr && prefilter::runs_here(*c);
}

// The copies a test of each copy skips when they are missing must be there:
// the portable one everywhere, and on x86-64 every copy, widest first, of
// which SSE2 (part of x86-64) and the portable one always run.
TEST(prefilter_copies, every_target_builds_the_copies_it_must) {
    const std::vector<std::string> names = built_copies();
#if defined(__x86_64__)
    EXPECT_EQ(names, (std::vector<std::string>{"avx512", "avx2", "sse2", "portable"}));
    EXPECT_TRUE(runs_here("sse2"));
#else
    EXPECT_NE(std::find(names.begin(), names.end(), "portable"), names.end());
#endif
    EXPECT_TRUE(runs_here("portable"));
    EXPECT_EQ(names.back(), "portable") << "the portable copy is the last resort";
}

#if NULPATCH_X86_COPIES_BUILT
prefilter::finder copy_named(std::string_view name) {
    const prefilter::copy* c = prefilter::copy_named(name);
    return c != nullptr ? c->search : nullptr;
}

// The choice for processors other than this one: the widest copy whose every
// instruction the processor has, or the one the build pins where it runs.
TEST(prefilter_choice, the_widest_copy_the_processor_runs) {
    struct choice_case {
        const char* processor;
        prefilter::has_feature has;
        std::string_view pinned;
        std::string_view chosen;
    };
    const choice_case cases[] = {
        {"nothing", [](std::string_view) { return false; }, "", "portable"},
        {"SSE2", [](std::string_view f) { return f == "sse2"; }, "", "sse2"},
        {"AVX2", [](std::string_view f) { return f == "sse2" || f == "avx2"; }, "", "avx2"},
        // The AVX-512 copy compares bytes, which needs AVX-512BW.
        {"AVX-512F without BW", [](std::string_view f) { return f != "avx512bw"; }, "", "avx2"},
        {"AVX-512BW without F", [](std::string_view f) { return f != "avx512f"; }, "", "avx2"},
        {"AVX-512F and BW", [](std::string_view) { return true; }, "", "avx512"},
        {"AVX-512, SSE2 pinned", [](std::string_view) { return true; }, "sse2", "sse2"},
        {"AVX-512F alone, AVX-512 pinned", [](std::string_view f) { return f != "avx512bw"; }, "avx512",
         "avx2"},
        {"SSE2, AVX2 pinned", [](std::string_view f) { return f == "sse2"; }, "avx2", "sse2"},
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(std::string(c.processor) + ", pinned \"" + std::string(c.pinned) + "\"");
        ASSERT_NE(copy_named(c.chosen), nullptr);
        EXPECT_EQ(prefilter::choose(c.has, c.pinned), copy_named(c.chosen));
    }
}
#endif

}  // namespace
