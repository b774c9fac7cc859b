#include "plugin/engine/spectrum_kernels.h"

#include "platform/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
    #include <immintrin.h>
    #define REZOVERIZO_X86_KERNELS 1
#else
    #define REZOVERIZO_X86_KERNELS 0
#endif

namespace fftconvolver
{
namespace
{
    void complexMultiplyAccumulatePortable (float* accRe, float* accIm, const float* aRe, const float* aIm,
                                            const float* bRe, const float* bIm, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
        {
            accRe[i] += aRe[i] * bRe[i] - aIm[i] * bIm[i];
            accIm[i] += aRe[i] * bIm[i] + aIm[i] * bRe[i];
        }
    }

    void addVectorsPortable (float* out, const float* a, const float* b, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = a[i] + b[i];
    }

#if REZOVERIZO_X86_KERNELS
    __attribute__ ((target ("sse2"))) void complexMultiplyAccumulateSse (float* accRe, float* accIm, const float* aRe, const float* aIm,
                                                                          const float* bRe, const float* bIm, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4)
        {
            const __m128 ar = _mm_loadu_ps (aRe + i), ai = _mm_loadu_ps (aIm + i);
            const __m128 br = _mm_loadu_ps (bRe + i), bi = _mm_loadu_ps (bIm + i);
            const __m128 re = _mm_sub_ps (_mm_mul_ps (ar, br), _mm_mul_ps (ai, bi));
            const __m128 im = _mm_add_ps (_mm_mul_ps (ar, bi), _mm_mul_ps (ai, br));
            _mm_storeu_ps (accRe + i, _mm_add_ps (_mm_loadu_ps (accRe + i), re));
            _mm_storeu_ps (accIm + i, _mm_add_ps (_mm_loadu_ps (accIm + i), im));
        }
        complexMultiplyAccumulatePortable (accRe + i, accIm + i, aRe + i, aIm + i, bRe + i, bIm + i, n - i);
    }

    __attribute__ ((target ("sse2"))) void addVectorsSse (float* out, const float* a, const float* b, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4)
            _mm_storeu_ps (out + i, _mm_add_ps (_mm_loadu_ps (a + i), _mm_loadu_ps (b + i)));
        addVectorsPortable (out + i, a + i, b + i, n - i);
    }

    __attribute__ ((target ("avx2,fma"))) void complexMultiplyAccumulateAvx2 (float* accRe, float* accIm, const float* aRe, const float* aIm,
                                                                               const float* bRe, const float* bIm, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
        {
            const __m256 ar = _mm256_loadu_ps (aRe + i), ai = _mm256_loadu_ps (aIm + i);
            const __m256 br = _mm256_loadu_ps (bRe + i), bi = _mm256_loadu_ps (bIm + i);
            __m256 re = _mm256_loadu_ps (accRe + i);
            __m256 im = _mm256_loadu_ps (accIm + i);
            re = _mm256_fnmadd_ps (ai, bi, _mm256_fmadd_ps (ar, br, re));
            im = _mm256_fmadd_ps (ai, br, _mm256_fmadd_ps (ar, bi, im));
            _mm256_storeu_ps (accRe + i, re);
            _mm256_storeu_ps (accIm + i, im);
        }
        complexMultiplyAccumulatePortable (accRe + i, accIm + i, aRe + i, aIm + i, bRe + i, bIm + i, n - i);
    }

    __attribute__ ((target ("avx2,fma"))) void addVectorsAvx2 (float* out, const float* a, const float* b, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_ps (out + i, _mm256_add_ps (_mm256_loadu_ps (a + i), _mm256_loadu_ps (b + i)));
        addVectorsPortable (out + i, a + i, b + i, n - i);
    }

    __attribute__ ((target ("avx512f"))) void complexMultiplyAccumulateAvx512 (float* accRe, float* accIm, const float* aRe, const float* aIm,
                                                                                const float* bRe, const float* bIm, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16)
        {
            const __m512 ar = _mm512_loadu_ps (aRe + i), ai = _mm512_loadu_ps (aIm + i);
            const __m512 br = _mm512_loadu_ps (bRe + i), bi = _mm512_loadu_ps (bIm + i);
            __m512 re = _mm512_loadu_ps (accRe + i);
            __m512 im = _mm512_loadu_ps (accIm + i);
            re = _mm512_fnmadd_ps (ai, bi, _mm512_fmadd_ps (ar, br, re));
            im = _mm512_fmadd_ps (ai, br, _mm512_fmadd_ps (ar, bi, im));
            _mm512_storeu_ps (accRe + i, re);
            _mm512_storeu_ps (accIm + i, im);
        }
        complexMultiplyAccumulatePortable (accRe + i, accIm + i, aRe + i, aIm + i, bRe + i, bIm + i, n - i);
    }

    __attribute__ ((target ("avx512f"))) void addVectorsAvx512 (float* out, const float* a, const float* b, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16)
            _mm512_storeu_ps (out + i, _mm512_add_ps (_mm512_loadu_ps (a + i), _mm512_loadu_ps (b + i)));
        addVectorsPortable (out + i, a + i, b + i, n - i);
    }
#endif

    constexpr SpectrumKernels kPortable { KernelTier::portable, complexMultiplyAccumulatePortable, addVectorsPortable };
#if REZOVERIZO_X86_KERNELS
    constexpr SpectrumKernels kSse { KernelTier::sse, complexMultiplyAccumulateSse, addVectorsSse };
    constexpr SpectrumKernels kAvx2 { KernelTier::avx2, complexMultiplyAccumulateAvx2, addVectorsAvx2 };
    constexpr SpectrumKernels kAvx512 { KernelTier::avx512, complexMultiplyAccumulateAvx512, addVectorsAvx512 };
#endif

    const SpectrumKernels& chooseKernels() noexcept
    {
#if REZOVERIZO_X86_KERNELS
        const auto& cpu = RezovErizo::Platform::cpuFeatures();
        if (cpu.avx512f)
            return kAvx512;
        if (cpu.avx2 && cpu.fma && cpu.avx)
            return kAvx2;
        if (cpu.sse2)
            return kSse;
#endif
        return kPortable;
    }
} // namespace

const SpectrumKernels& selectSpectrumKernels() noexcept
{
    static const SpectrumKernels& chosen = chooseKernels();
    return chosen;
}

const SpectrumKernels* spectrumKernelsForTier (KernelTier tier) noexcept
{
#if REZOVERIZO_X86_KERNELS
    const auto& cpu = RezovErizo::Platform::cpuFeatures();
    switch (tier)
    {
        case KernelTier::portable: return &kPortable;
        case KernelTier::sse: return cpu.sse2 ? &kSse : nullptr;
        case KernelTier::avx2: return (cpu.avx2 && cpu.fma && cpu.avx) ? &kAvx2 : nullptr;
        case KernelTier::avx512: return cpu.avx512f ? &kAvx512 : nullptr;
    }
    return nullptr;
#else
    return tier == KernelTier::portable ? &kPortable : nullptr;
#endif
}

const char* kernelTierName (KernelTier tier) noexcept
{
    switch (tier)
    {
        case KernelTier::portable: return "portable";
        case KernelTier::sse: return "sse";
        case KernelTier::avx2: return "avx2";
        case KernelTier::avx512: return "avx512";
    }
    return "unknown";
}
} // namespace fftconvolver
