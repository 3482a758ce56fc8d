// The prefilter for AVX-512BW: 64 positions per compare, each giving one bit
// of a mask. This file alone is built with -mavx512f -mavx512bw and runs only
// where the processor has them.

#include <immintrin.h>

#include <cstddef>

#include "prefilter/bytes.h"
#include "prefilter/x86.h"

namespace prefilter {

namespace {

constexpr std::size_t width = 64;

// One bit for each of the `live` positions from p whose byte at slash_at is
// the slash and whose last is zero. Bytes past the live positions are not loaded
// (a masked load does not touch them), so the tail of the data needs no loop
// of its own and nothing is read beyond it.
inline __mmask64 hits(const char* p, __mmask64 live) {
    const __m512i head = _mm512_maskz_loadu_epi8(live, p + slash_at);
    const __m512i tail = _mm512_maskz_loadu_epi8(live, p + last_at);
    const __mmask64 first = _mm512_mask_cmpeq_epi8_mask(live, head, _mm512_set1_epi8(slash));
    return _mm512_mask_cmpeq_epi8_mask(first, tail, _mm512_setzero_si512());
}

inline __mmask64 hits(const char* p) {
    const __m512i head = _mm512_loadu_si512(p + slash_at);
    const __m512i tail = _mm512_loadu_si512(p + last_at);
    const __mmask64 first = _mm512_cmpeq_epi8_mask(head, _mm512_set1_epi8(slash));
    return _mm512_mask_cmpeq_epi8_mask(first, tail, _mm512_setzero_si512());
}

}  // namespace

std::size_t avx512(const char* p, std::size_t count) {
    std::size_t i = 0;
    // Two vectors per test while nothing turns up, which is nearly always.
    for (; i + 2 * width <= count; i += 2 * width) {
        if ((hits(p + i) | hits(p + i + width)) != 0) {
            break;  // the loop below finds it within these two vectors
        }
    }
    for (; i + width <= count; i += width) {
        const __mmask64 bits = hits(p + i);
        if (bits != 0) {
            return i + static_cast<std::size_t>(__builtin_ctzll(bits));
        }
    }
    if (i < count) {
        const __mmask64 live = (__mmask64{1} << (count - i)) - 1;
        const __mmask64 bits = hits(p + i, live);
        if (bits != 0) {
            return i + static_cast<std::size_t>(__builtin_ctzll(bits));
        }
    }
    return count;
}

}  // namespace prefilter
