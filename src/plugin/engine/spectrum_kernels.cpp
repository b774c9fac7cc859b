/*
 * Complex multiply-add, vector addition and scaled addition over floats whose real and imaginary
 * parts sit in separate arrays, written once in plain C++ and again for three x86 vector widths.
 * Two templates build the accumulating product and the ring sum from a tier's multiply-add, and
 * one constant table per tier gathers the resulting function pointers. Callers either take the
 * widest table the CPU supports, chosen once per process, or ask for a given tier and get null
 * when the CPU lacks it. The kernels keep no state; the CPU test in front of the tables is what
 * keeps an unsupported instruction from being run.
 */
#include "plugin/engine/spectrum_kernels.h"

#include "platform/cpu_features.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
    #include <immintrin.h>
    // Defined as 1 or 0 on both branches, because the code below tests the value with #if and not
    // whether the name exists.
    #define REZOVERIZO_X86_KERNELS 1
#else
    #define REZOVERIZO_X86_KERNELS 0
#endif

namespace fftconvolver
{
namespace
{
    // Each tier's multiply-accumulate is its multiply-add with the accumulator as the
    // addend, so that both round alike.

    void complexMultiplyAddPortable (float* outRe, float* outIm, const float* addRe, const float* addIm, const float* aRe,
                                     const float* aIm, const float* bRe, const float* bIm, std::size_t n)
    {
        // Computes add + a * b for each bin. With add = 10, a = 1 + 2i and b = 3 + 4i the real
        // part is 10 + (3 - 8) = 5 and the imaginary part 0 + (4 + 6) = 10.
        for (std::size_t i = 0; i < n; ++i)
        {
            // Both parts are computed before either is stored, so the output may be the same
            // arrays as an input; the accumulating form passes the accumulator as output and
            // addend.
            const float re = addRe[i] + (aRe[i] * bRe[i] - aIm[i] * bIm[i]);
            const float im = addIm[i] + (aRe[i] * bIm[i] + aIm[i] * bRe[i]);
            outRe[i] = re;
            outIm[i] = im;
        }
    }

    void addVectorsPortable (float* out, const float* a, const float* b, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = a[i] + b[i];
    }

    void addScaledVectorsPortable (float* out, const float* a, const float* b, float scale, std::size_t n)
    {
        // The sum is taken first and scaled afterwards; the vector versions keep this order so
        // that their remainders, finished here, follow the same formula.
        for (std::size_t i = 0; i < n; ++i)
            out[i] = (a[i] + b[i]) * scale;
    }

#if REZOVERIZO_X86_KERNELS
    __attribute__ ((target ("sse2"))) void complexMultiplyAddSse (float* outRe, float* outIm, const float* addRe, const float* addIm,
                                                                   const float* aRe, const float* aIm, const float* bRe,
                                                                   const float* bIm, std::size_t n)
    {
        std::size_t i = 0;
        // Comparing i + 4 with n, not i with n - 4, keeps the unsigned arithmetic from wrapping
        // when n is below 4. For n = 10 the loop handles bins 0 to 7 and leaves 2.
        for (; i + 4 <= n; i += 4)
        {
            const __m128 ar = _mm_loadu_ps (aRe + i), ai = _mm_loadu_ps (aIm + i);
            const __m128 br = _mm_loadu_ps (bRe + i), bi = _mm_loadu_ps (bIm + i);
            // The two products are combined before the addend joins in, the same order as in the
            // portable loop that finishes the remainder.
            const __m128 re = _mm_sub_ps (_mm_mul_ps (ar, br), _mm_mul_ps (ai, bi));
            const __m128 im = _mm_add_ps (_mm_mul_ps (ar, bi), _mm_mul_ps (ai, br));
            // Unaligned loads and stores are used throughout, so callers need not align their
            // arrays.
            _mm_storeu_ps (outRe + i, _mm_add_ps (_mm_loadu_ps (addRe + i), re));
            _mm_storeu_ps (outIm + i, _mm_add_ps (_mm_loadu_ps (addIm + i), im));
        }
        // Every pointer moves on by i; the 0 to 3 bins left go through the plain loop, which does
        // nothing for a count of zero.
        complexMultiplyAddPortable (outRe + i, outIm + i, addRe + i, addIm + i, aRe + i, aIm + i, bRe + i, bIm + i, n - i);
    }

    __attribute__ ((target ("sse2"))) void addVectorsSse (float* out, const float* a, const float* b, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4)
            _mm_storeu_ps (out + i, _mm_add_ps (_mm_loadu_ps (a + i), _mm_loadu_ps (b + i)));
        addVectorsPortable (out + i, a + i, b + i, n - i);
    }

    __attribute__ ((target ("sse2"))) void addScaledVectorsSse (float* out, const float* a, const float* b, float scale, std::size_t n)
    {
        const __m128 s = _mm_set1_ps (scale);
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4)
            _mm_storeu_ps (out + i, _mm_mul_ps (_mm_add_ps (_mm_loadu_ps (a + i), _mm_loadu_ps (b + i)), s));
        addScaledVectorsPortable (out + i, a + i, b + i, scale, n - i);
    }

    __attribute__ ((target ("avx2,fma"))) void complexMultiplyAddAvx2Tail (float* outRe, float* outIm, const float* addRe,
                                                                            const float* addIm, const float* aRe, const float* aIm,
                                                                            const float* bRe, const float* bIm, std::size_t n)
    {
        // The remainder with the same fused operations as the vector loop.
        for (std::size_t i = 0; i < n; ++i)
        {
            // The inner step adds aRe * bRe to the addend with one rounding, the outer one
            // subtracts aIm * bIm with another. The real output is stored before the imaginary one
            // is computed, so the output may be the addend's arrays but must not overlap a or b.
            outRe[i] = __builtin_fmaf (-aIm[i], bIm[i], __builtin_fmaf (aRe[i], bRe[i], addRe[i]));
            outIm[i] = __builtin_fmaf (aIm[i], bRe[i], __builtin_fmaf (aRe[i], bIm[i], addIm[i]));
        }
    }

    __attribute__ ((target ("avx2,fma"))) void complexMultiplyAddAvx2 (float* outRe, float* outIm, const float* addRe,
                                                                        const float* addIm, const float* aRe, const float* aIm,
                                                                        const float* bRe, const float* bIm, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
        {
            const __m256 ar = _mm256_loadu_ps (aRe + i), ai = _mm256_loadu_ps (aIm + i);
            const __m256 br = _mm256_loadu_ps (bRe + i), bi = _mm256_loadu_ps (bIm + i);
            // fnmadd yields -(ai * bi) + c, where c is the already fused addRe + ar * br. Fusing
            // skips the rounding of the products, so the last bits can differ from the SSE and
            // portable tiers.
            const __m256 re = _mm256_fnmadd_ps (ai, bi, _mm256_fmadd_ps (ar, br, _mm256_loadu_ps (addRe + i)));
            const __m256 im = _mm256_fmadd_ps (ai, br, _mm256_fmadd_ps (ar, bi, _mm256_loadu_ps (addIm + i)));
            _mm256_storeu_ps (outRe + i, re);
            _mm256_storeu_ps (outIm + i, im);
        }
        // The fused tail, not the portable loop, takes the last 0 to 7 bins, so a bin's rounding
        // does not depend on whether it falls in a full vector or in the remainder.
        complexMultiplyAddAvx2Tail (outRe + i, outIm + i, addRe + i, addIm + i, aRe + i, aIm + i, bRe + i, bIm + i, n - i);
    }

    __attribute__ ((target ("avx2,fma"))) void addVectorsAvx2 (float* out, const float* a, const float* b, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_ps (out + i, _mm256_add_ps (_mm256_loadu_ps (a + i), _mm256_loadu_ps (b + i)));
        // A plain addition has nothing to fuse, so the portable loop can finish the remainder
        // here, unlike in the multiply-add.
        addVectorsPortable (out + i, a + i, b + i, n - i);
    }

    __attribute__ ((target ("avx2,fma"))) void addScaledVectorsAvx2 (float* out, const float* a, const float* b, float scale, std::size_t n)
    {
        const __m256 s = _mm256_set1_ps (scale);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            _mm256_storeu_ps (out + i, _mm256_mul_ps (_mm256_add_ps (_mm256_loadu_ps (a + i), _mm256_loadu_ps (b + i)), s));
        // An addition followed by a multiplication cannot become a fused multiply-add, so the
        // portable loop performs the same two operations on the remainder.
        addScaledVectorsPortable (out + i, a + i, b + i, scale, n - i);
    }

    __attribute__ ((target ("avx512f"))) void complexMultiplyAddAvx512 (float* outRe, float* outIm, const float* addRe,
                                                                         const float* addIm, const float* aRe, const float* aIm,
                                                                         const float* bRe, const float* bIm, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16)
        {
            const __m512 ar = _mm512_loadu_ps (aRe + i), ai = _mm512_loadu_ps (aIm + i);
            const __m512 br = _mm512_loadu_ps (bRe + i), bi = _mm512_loadu_ps (bIm + i);
            const __m512 re = _mm512_fnmadd_ps (ai, bi, _mm512_fmadd_ps (ar, br, _mm512_loadu_ps (addRe + i)));
            const __m512 im = _mm512_fmadd_ps (ai, br, _mm512_fmadd_ps (ar, bi, _mm512_loadu_ps (addIm + i)));
            _mm512_storeu_ps (outRe + i, re);
            _mm512_storeu_ps (outIm + i, im);
        }
        // Here 1 to 15 bins are left. For n = 20 the loop stops at i = 16, and (1 << 4) - 1 = 0xF
        // selects lanes 0 to 3.
        if (i < n)
        {
            // The remainder in one masked step, with the same fused operations.
            const __mmask16 m = static_cast<__mmask16> ((1u << (n - i)) - 1u);
            // Masked-out lanes are set to zero and their memory is not accessed, so these loads
            // cannot fault beyond the end of the arrays.
            const __m512 ar = _mm512_maskz_loadu_ps (m, aRe + i), ai = _mm512_maskz_loadu_ps (m, aIm + i);
            const __m512 br = _mm512_maskz_loadu_ps (m, bRe + i), bi = _mm512_maskz_loadu_ps (m, bIm + i);
            const __m512 re = _mm512_fnmadd_ps (ai, bi, _mm512_fmadd_ps (ar, br, _mm512_maskz_loadu_ps (m, addRe + i)));
            const __m512 im = _mm512_fmadd_ps (ai, br, _mm512_fmadd_ps (ar, bi, _mm512_maskz_loadu_ps (m, addIm + i)));
            // The masked store writes the selected lanes only; floats that follow the n bins in
            // memory keep their values.
            _mm512_mask_storeu_ps (outRe + i, m, re);
            _mm512_mask_storeu_ps (outIm + i, m, im);
        }
    }

    __attribute__ ((target ("avx512f"))) void addVectorsAvx512 (float* out, const float* a, const float* b, std::size_t n)
    {
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16)
            _mm512_storeu_ps (out + i, _mm512_add_ps (_mm512_loadu_ps (a + i), _mm512_loadu_ps (b + i)));
        addVectorsPortable (out + i, a + i, b + i, n - i);
    }

    __attribute__ ((target ("avx512f"))) void addScaledVectorsAvx512 (float* out, const float* a, const float* b, float scale, std::size_t n)
    {
        const __m512 s = _mm512_set1_ps (scale);
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16)
            _mm512_storeu_ps (out + i, _mm512_mul_ps (_mm512_add_ps (_mm512_loadu_ps (a + i), _mm512_loadu_ps (b + i)), s));
        addScaledVectorsPortable (out + i, a + i, b + i, scale, n - i);
    }
#endif

    template <ComplexMultiplyAddFn multiplyAdd>
    void complexMultiplyAccumulate (float* accRe, float* accIm, const float* aRe, const float* aIm, const float* bRe,
                                    const float* bIm, std::size_t n)
    {
        // The accumulator is both addend and output, which relies on the kernel reading an index's
        // addend before it writes that index.
        multiplyAdd (accRe, accIm, accRe, accIm, aRe, aIm, bRe, bIm, n);
    }

    /** One partition after the other through the tier's multiply-accumulate. Every tier
        walks the partitions in this order: each pass streams four planes front to back,
        which the hardware prefetchers follow, and the accumulator stays in the first-level
        cache. Keeping a stretch of bins in registers across all partitions instead (one
        store per bin) reads 4 x (partitions - 1) planes at once, more streams than the
        prefetchers track: a long tail's spectra, cold after the wait between tail blocks,
        then arrived line by line and took about twice as long. */
    template <ComplexMultiplyAddFn multiplyAdd>
    void ringProductSumByPartition (float* accRe, float* accIm, const float* aRe, const float* aIm, const float* bRe, const float* bIm,
                                    std::size_t n, std::size_t partitions, std::size_t newest, std::size_t slots)
    {
        // The accumulator is overwritten, not added to: whatever it held is lost, and with 0 or 1
        // partitions the result is all zeros.
        std::fill (accRe, accRe + n, 0.0f);
        std::fill (accIm, accIm + n, 0.0f);
        std::size_t slot = newest;
        // Partition 0 is left out of this sum; the loop starts at partition 1 and the slot after
        // newest.
        for (std::size_t p = 1; p < partitions; ++p)
        {
            // Partition p meets slot (newest + p) mod slots, given newest < slots. With newest = 2
            // and 4 slots, partitions 1, 2 and 3 use slots 3, 0 and 1.
            slot = slot + 1 < slots ? slot + 1 : 0;
            multiplyAdd (accRe, accIm, accRe, accIm, aRe + p * n, aIm + p * n, bRe + slot * n, bIm + slot * n, n);
        }
    }

    // The entries are positional and must follow the field order of SpectrumKernels. Both template
    // instances name the same multiply-add as the table's own entry, so all products of a tier
    // round by one rule.
    constexpr SpectrumKernels kPortable { KernelTier::portable, complexMultiplyAccumulate<complexMultiplyAddPortable>,
                                          complexMultiplyAddPortable, ringProductSumByPartition<complexMultiplyAddPortable>,
                                          addVectorsPortable, addScaledVectorsPortable };
#if REZOVERIZO_X86_KERNELS
    constexpr SpectrumKernels kSse { KernelTier::sse, complexMultiplyAccumulate<complexMultiplyAddSse>, complexMultiplyAddSse,
                                     ringProductSumByPartition<complexMultiplyAddSse>, addVectorsSse, addScaledVectorsSse };
    constexpr SpectrumKernels kAvx2 { KernelTier::avx2, complexMultiplyAccumulate<complexMultiplyAddAvx2>, complexMultiplyAddAvx2,
                                      ringProductSumByPartition<complexMultiplyAddAvx2>, addVectorsAvx2, addScaledVectorsAvx2 };
    constexpr SpectrumKernels kAvx512 { KernelTier::avx512, complexMultiplyAccumulate<complexMultiplyAddAvx512>,
                                        complexMultiplyAddAvx512, ringProductSumByPartition<complexMultiplyAddAvx512>, addVectorsAvx512,
                                        addScaledVectorsAvx512 };
#endif

    const SpectrumKernels& chooseKernels() noexcept
    {
#if REZOVERIZO_X86_KERNELS
        const auto& cpu = RezovErizo::Platform::cpuFeatures();
        // Widest first: a CPU with AVX-512 normally passes the narrower tests as well, so another
        // order would settle for less.
        if (cpu.avx512f)
            return kAvx512;
        // FMA is tested separately because these kernels are built with fused instructions; a CPU
        // with AVX2 but no FMA gets the SSE table.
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
    // A function-local static is initialised once even when several threads arrive together, and
    // the tables it can refer to have static storage, so the reference stays valid.
    static const SpectrumKernels& chosen = chooseKernels();
    return chosen;
}

const SpectrumKernels* spectrumKernelsForTier (KernelTier tier) noexcept
{
#if REZOVERIZO_X86_KERNELS
    // There is no fallback to a lower tier here, so a caller must check for null before using the
    // table. The conditions match those of chooseKernels and have to change together with them.
    const auto& cpu = RezovErizo::Platform::cpuFeatures();
    switch (tier)
    {
        case KernelTier::portable: return &kPortable;
        case KernelTier::sse: return cpu.sse2 ? &kSse : nullptr;
        case KernelTier::avx2: return (cpu.avx2 && cpu.fma && cpu.avx) ? &kAvx2 : nullptr;
        case KernelTier::avx512: return cpu.avx512f ? &kAvx512 : nullptr;
    }
    // Reached only by a value that is none of the listed tiers.
    return nullptr;
#else
    return tier == KernelTier::portable ? &kPortable : nullptr;
#endif
}

const char* kernelTierName (KernelTier tier) noexcept
{
    // The names are string literals, so the caller never frees them, and an unlisted value still
    // yields a printable string instead of null.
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
