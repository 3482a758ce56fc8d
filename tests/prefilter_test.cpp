// The prefilter on its own: each copy the processor runs, on buffers of
// exactly the bytes it may read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <span>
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
    const prefilter::copy* c = copies::copy_named(name);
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
    const prefilter::copy* c = copies::copy_named(name);
    return c != nullptr ? c->search : nullptr;
}

// The name of the copy built in as `finder`, or "none".
std::string_view name_of(prefilter::finder finder) {
    for (const prefilter::copy& c : prefilter::copies()) {
        if (c.search == finder) {
            return c.name;
        }
    }
    return "none";
}

// A processor that answers yes for `features` and no for the other
// extensions a copy may need.
std::vector<prefilter::feature_answer> having(std::initializer_list<std::string_view> features) {
    std::vector<prefilter::feature_answer> answers;
    for (const std::string_view f : {"sse2", "avx2", "avx512f", "avx512bw"}) {
        answers.push_back({f, std::find(features.begin(), features.end(), f) != features.end()});
    }
    return answers;
}

// The choice for processors other than this one, from what they answer:
// the widest copy whose every instruction the processor has, or the one the
// build pins where it runs.
TEST(prefilter_choice, the_widest_copy_the_processor_runs) {
    struct choice_case {
        const char* processor;
        std::vector<prefilter::feature_answer> answers;
        std::string_view pinned;
        std::string_view chosen;
    };
    const std::vector<prefilter::feature_answer> all = having({"sse2", "avx2", "avx512f", "avx512bw"});
    const std::vector<prefilter::feature_answer> avx512f_alone = having({"sse2", "avx2", "avx512f"});
    const choice_case cases[] = {
        {"nothing", having({}), "", "portable"},
        {"SSE2", having({"sse2"}), "", "sse2"},
        {"AVX2", having({"sse2", "avx2"}), "", "avx2"},
        // The AVX-512 copy compares bytes, which needs AVX-512BW.
        {"AVX-512F without BW", avx512f_alone, "", "avx2"},
        {"AVX-512BW without F", having({"sse2", "avx2", "avx512bw"}), "", "avx2"},
        {"AVX-512F and BW", all, "", "avx512"},
        {"AVX-512F, never asked about BW", {{"sse2", true}, {"avx2", true}, {"avx512f", true}}, "", "avx2"},
        {"AVX-512, SSE2 pinned", all, "sse2", "sse2"},
        {"AVX-512F alone, AVX-512 pinned", avx512f_alone, "avx512", "avx2"},
        {"SSE2, AVX2 pinned", having({"sse2"}), "avx2", "sse2"},
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(std::string(c.processor) + ", pinned \"" + std::string(c.pinned) + "\"");
        ASSERT_NE(copy_named(c.chosen), nullptr);
        EXPECT_EQ(name_of(prefilter::choose(c.answers, c.pinned)), c.chosen);
    }
}

// This processor is asked about every extension a copy needs: one it was
// not asked about counts as missing, and the copy would never run.
TEST(prefilter_choice, this_processor_is_asked_all_that_a_copy_needs) {
    const std::span<const prefilter::feature_answer> answers = prefilter::this_processor();
    for (const prefilter::copy& c : prefilter::copies()) {
        for (const std::string_view need : c.needs) {
            EXPECT_TRUE(need.empty() ||
                        std::ranges::find(answers, need, &prefilter::feature_answer::feature) !=
                            answers.end())
                << c.name << " needs " << need;
        }
    }
}
#endif

}  // namespace
