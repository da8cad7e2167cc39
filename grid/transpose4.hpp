#pragma once
// The 4 x 4 tile both the grid transfers and the passes' row gathers move
// values in: whole SSE2 registers, values moved as bits.

#include <emmintrin.h>

#include <cstddef>

namespace vellara {

// The 4 x 4 values at `from` (rows `from_stride` apart) stored transposed at
// `to` (rows `to_stride` apart).
inline void transpose4(const float* from, std::size_t from_stride, float* to, std::size_t to_stride) {
    __m128 r0 = _mm_loadu_ps(from), r1 = _mm_loadu_ps(from + from_stride);
    __m128 r2 = _mm_loadu_ps(from + 2 * from_stride), r3 = _mm_loadu_ps(from + 3 * from_stride);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(to, r0);
    _mm_storeu_ps(to + to_stride, r1);
    _mm_storeu_ps(to + 2 * to_stride, r2);
    _mm_storeu_ps(to + 3 * to_stride, r3);
}

}  // namespace vellara
