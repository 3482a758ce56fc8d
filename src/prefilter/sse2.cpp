// The prefilter for SSE2, which every x86-64 processor has: 16 positions per
// compare.

#include <emmintrin.h>

#include <cstddef>

#include "prefilter/bytes.h"
#include "prefilter/x86.h"

namespace prefilter {

namespace {

// All-ones in each byte whose position may start an occurrence.
inline __m128i hits(const char* p) {
    const __m128i head =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + slash_at));  // NOLINT(*-reinterpret-cast)
    const __m128i tail =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + last_at));  // NOLINT(*-reinterpret-cast)
    return _mm_and_si128(_mm_cmpeq_epi8(head, _mm_set1_epi8(slash)),
                         _mm_cmpeq_epi8(tail, _mm_setzero_si128()));
}

}  // namespace

std::size_t sse2(const char* p, std::size_t count) {
    constexpr std::size_t width = 16;
    std::size_t i = 0;
    // Four vectors per test while nothing turns up, which is nearly always.
    for (; i + 4 * width <= count; i += 4 * width) {
        const __m128i any = _mm_or_si128(_mm_or_si128(hits(p + i), hits(p + i + width)),
                                         _mm_or_si128(hits(p + i + 2 * width), hits(p + i + 3 * width)));
        if (_mm_movemask_epi8(any) != 0) {
            break;  // the loop below finds it within these four vectors
        }
    }
    for (; i + width <= count; i += width) {
        const auto bits = static_cast<unsigned>(_mm_movemask_epi8(hits(p + i)));
        if (bits != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(bits));
        }
    }
    return i + portable(p + i, count - i);
}

}  // namespace prefilter
