// The prefilter for AVX2: 32 positions per compare. This file alone is built
// with -mavx2 and runs only where the processor has it.

#include <immintrin.h>

#include <cstddef>

#include "prefilter/bytes.h"
#include "prefilter/x86.h"

namespace prefilter {

namespace {

// All-ones in each byte whose position may start an occurrence.
inline __m256i hits(const char* p) {
    const __m256i head =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + slash_at));  // NOLINT(*-reinterpret-cast)
    const __m256i tail =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + last_at));  // NOLINT(*-reinterpret-cast)
    return _mm256_and_si256(_mm256_cmpeq_epi8(head, _mm256_set1_epi8(slash)),
                            _mm256_cmpeq_epi8(tail, _mm256_setzero_si256()));
}

}  // namespace

std::size_t avx2(const char* p, std::size_t count) {
    constexpr std::size_t width = 32;
    std::size_t i = 0;
    // Four vectors per test while nothing turns up, which is nearly always.
    for (; i + 4 * width <= count; i += 4 * width) {
        const __m256i any =
            _mm256_or_si256(_mm256_or_si256(hits(p + i), hits(p + i + width)),
                            _mm256_or_si256(hits(p + i + 2 * width), hits(p + i + 3 * width)));
        if (_mm256_testz_si256(any, any) == 0) {
            break;  // the loop below finds it within these four vectors
        }
    }
    for (; i + width <= count; i += width) {
        const auto bits = static_cast<unsigned>(_mm256_movemask_epi8(hits(p + i)));
        if (bits != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(bits));
        }
    }
    // Fewer than 32 positions left: SSE2 for 16 of them, then byte by byte.
    return i + sse2(p + i, count - i);
}

}  // namespace prefilter
