#include "plugin/engine/block_peak.h"

#include <cmath>
#include <limits>

#if defined(__SSE2__) || defined(__x86_64__)
    #include <emmintrin.h>
    #define REZOVERIZO_PEAK_SSE 1
#elif defined(__ARM_NEON)
    #include <arm_neon.h>
    #define REZOVERIZO_PEAK_NEON 1
#endif

namespace RezovErizo
{
float blockPeak (const float* samples, int count) noexcept
{
    if (samples == nullptr || count <= 0)
        return 0.0f;
    int i = 0;
    float peak = 0.0f;
#if defined(REZOVERIZO_PEAK_SSE)
    // A NaN would vanish in a maximum; it is kept apart (a compare is unordered when
    // either operand is NaN) so that the block's peak is then NaN, never 0.
    const __m128 magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    __m128 a = _mm_setzero_ps(), b = a, c = a, d = a, nan = a;
    for (; i + 16 <= count; i += 16)
    {
        const __m128 x0 = _mm_loadu_ps (samples + i), x1 = _mm_loadu_ps (samples + i + 4);
        const __m128 x2 = _mm_loadu_ps (samples + i + 8), x3 = _mm_loadu_ps (samples + i + 12);
        a = _mm_max_ps (a, _mm_and_ps (magnitude, x0));
        b = _mm_max_ps (b, _mm_and_ps (magnitude, x1));
        c = _mm_max_ps (c, _mm_and_ps (magnitude, x2));
        d = _mm_max_ps (d, _mm_and_ps (magnitude, x3));
        nan = _mm_or_ps (nan, _mm_or_ps (_mm_cmpunord_ps (x0, x1), _mm_cmpunord_ps (x2, x3)));
    }
    for (; i + 4 <= count; i += 4)
    {
        const __m128 x = _mm_loadu_ps (samples + i);
        a = _mm_max_ps (a, _mm_and_ps (magnitude, x));
        nan = _mm_or_ps (nan, _mm_cmpunord_ps (x, x));
    }
    if (_mm_movemask_ps (nan) != 0)
        return std::numeric_limits<float>::quiet_NaN();
    a = _mm_max_ps (_mm_max_ps (a, b), _mm_max_ps (c, d));
    a = _mm_max_ps (a, _mm_shuffle_ps (a, a, _MM_SHUFFLE (1, 0, 3, 2)));
    a = _mm_max_ps (a, _mm_shuffle_ps (a, a, _MM_SHUFFLE (2, 3, 0, 1)));
    peak = _mm_cvtss_f32 (a);
#elif defined(REZOVERIZO_PEAK_NEON)
    float32x4_t a = vdupq_n_f32 (0.0f), b = a, c = a, d = a;
    for (; i + 16 <= count; i += 16)
    {
        a = vmaxq_f32 (a, vabsq_f32 (vld1q_f32 (samples + i)));
        b = vmaxq_f32 (b, vabsq_f32 (vld1q_f32 (samples + i + 4)));
        c = vmaxq_f32 (c, vabsq_f32 (vld1q_f32 (samples + i + 8)));
        d = vmaxq_f32 (d, vabsq_f32 (vld1q_f32 (samples + i + 12)));
    }
    for (; i + 4 <= count; i += 4)
        a = vmaxq_f32 (a, vabsq_f32 (vld1q_f32 (samples + i)));
    peak = vmaxvq_f32 (vmaxq_f32 (vmaxq_f32 (a, b), vmaxq_f32 (c, d)));
#endif
    for (; i < count; ++i)
    {
        const float value = std::abs (samples[i]);
        if (std::isnan (value))
            return value;
        peak = value > peak ? value : peak;
    }
    return peak;
}
} // namespace RezovErizo
