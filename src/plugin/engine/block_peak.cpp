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
namespace
{
/** The peak pass; Scale: the samples are first multiplied by gain and stored back, so
    that a gain stage and its meter read the block once. */
template <bool Scale>
float peakPass (float* samples, float gain, int count) noexcept
{
    if (samples == nullptr || count <= 0)
        return 0.0f;
    int i = 0;
    float peak = 0.0f;
#if defined(REZOVERIZO_PEAK_SSE)
    // A NaN would vanish in a maximum; it is kept apart (a compare is unordered when
    // either operand is NaN) so that the block's peak is then NaN, never 0.
    const __m128 magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    const __m128 factor = _mm_set1_ps (gain);
    const auto load = [&] (int at) {
        __m128 x = _mm_loadu_ps (samples + at);
        if constexpr (Scale)
        {
            x = _mm_mul_ps (x, factor);
            _mm_storeu_ps (samples + at, x);
        }
        return x;
    };
    __m128 a = _mm_setzero_ps(), b = a, c = a, d = a, nan = a;
    for (; i + 16 <= count; i += 16)
    {
        const __m128 x0 = load (i), x1 = load (i + 4), x2 = load (i + 8), x3 = load (i + 12);
        a = _mm_max_ps (a, _mm_and_ps (magnitude, x0));
        b = _mm_max_ps (b, _mm_and_ps (magnitude, x1));
        c = _mm_max_ps (c, _mm_and_ps (magnitude, x2));
        d = _mm_max_ps (d, _mm_and_ps (magnitude, x3));
        nan = _mm_or_ps (nan, _mm_or_ps (_mm_cmpunord_ps (x0, x1), _mm_cmpunord_ps (x2, x3)));
    }
    for (; i + 4 <= count; i += 4)
    {
        const __m128 x = load (i);
        a = _mm_max_ps (a, _mm_and_ps (magnitude, x));
        nan = _mm_or_ps (nan, _mm_cmpunord_ps (x, x));
    }
    a = _mm_max_ps (_mm_max_ps (a, b), _mm_max_ps (c, d));
    a = _mm_max_ps (a, _mm_shuffle_ps (a, a, _MM_SHUFFLE (1, 0, 3, 2)));
    a = _mm_max_ps (a, _mm_shuffle_ps (a, a, _MM_SHUFFLE (2, 3, 0, 1)));
    peak = _mm_movemask_ps (nan) != 0 ? std::numeric_limits<float>::quiet_NaN() : _mm_cvtss_f32 (a);
#elif defined(REZOVERIZO_PEAK_NEON)
    // The NEON maximum keeps a NaN.
    const auto load = [&] (int at) {
        float32x4_t x = vld1q_f32 (samples + at);
        if constexpr (Scale)
        {
            x = vmulq_n_f32 (x, gain);
            vst1q_f32 (samples + at, x);
        }
        return x;
    };
    float32x4_t a = vdupq_n_f32 (0.0f), b = a, c = a, d = a;
    for (; i + 16 <= count; i += 16)
    {
        a = vmaxq_f32 (a, vabsq_f32 (load (i)));
        b = vmaxq_f32 (b, vabsq_f32 (load (i + 4)));
        c = vmaxq_f32 (c, vabsq_f32 (load (i + 8)));
        d = vmaxq_f32 (d, vabsq_f32 (load (i + 12)));
    }
    for (; i + 4 <= count; i += 4)
        a = vmaxq_f32 (a, vabsq_f32 (load (i)));
    peak = vmaxvq_f32 (vmaxq_f32 (vmaxq_f32 (a, b), vmaxq_f32 (c, d)));
#endif
    for (; i < count; ++i)
    {
        if constexpr (Scale)
            samples[i] *= gain;
        const float value = std::abs (samples[i]);
        peak = std::isnan (value) || std::isnan (peak) ? std::numeric_limits<float>::quiet_NaN() : (value > peak ? value : peak);
    }
    return peak;
}
} // namespace

float blockPeak (const float* samples, int count) noexcept
{
    return peakPass<false> (const_cast<float*> (samples), 1.0f, count); // reads only
}

float scaleAndPeak (float* samples, float gain, int count) noexcept
{
    return peakPass<true> (samples, gain, count);
}
} // namespace RezovErizo
