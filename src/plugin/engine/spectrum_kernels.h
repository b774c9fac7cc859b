#pragma once

#include <cstddef>

namespace fftconvolver
{
/** accRe[i] += aRe[i] bRe[i] - aIm[i] bIm[i]; accIm[i] += aRe[i] bIm[i] + aIm[i] bRe[i]. */
using ComplexMultiplyAccumulateFn = void (*) (float* accRe, float* accIm, const float* aRe, const float* aIm,
                                              const float* bRe, const float* bIm, std::size_t n);
/** outRe[i] = addRe[i] + aRe[i] bRe[i] - aIm[i] bIm[i]; outIm[i] = addIm[i] + aRe[i] bIm[i] + aIm[i] bRe[i].
    out may be add; the result is then exactly what complexMultiplyAccumulate gives. */
using ComplexMultiplyAddFn = void (*) (float* outRe, float* outIm, const float* addRe, const float* addIm, const float* aRe,
                                       const float* aIm, const float* bRe, const float* bIm, std::size_t n);
/** The products of a uniform convolver's older partitions with the input blocks they meet:
    acc[k] = sum over p = 1 ... partitions - 1 of a_p[k] b_p[k], summed in ascending p, where
    partition p's spectrum starts at aRe / aIm + p n and its input block lies in ring slot
    (newest + p) mod slots, at bRe / bIm + slot n. Each bin is rounded exactly as
    multiply-accumulates of one partition after the other from zero would round it; acc is
    all zero for fewer than two partitions. */
using RingProductSumFn = void (*) (float* accRe, float* accIm, const float* aRe, const float* aIm, const float* bRe,
                                   const float* bIm, std::size_t n, std::size_t partitions, std::size_t newest, std::size_t slots);
/** out[i] = a[i] + b[i]; out may be a or b. */
using AddVectorsFn = void (*) (float* out, const float* a, const float* b, std::size_t n);
/** out[i] = (a[i] + b[i]) scale; out may be a or b. */
using AddScaledVectorsFn = void (*) (float* out, const float* a, const float* b, float scale, std::size_t n);

/** Hints that the count floats at p will soon be read (prefetchRead) or written
    (prefetchWrite): one hint per 64-byte line, the last line included. No effect on the
    values; null or count 0 does nothing. */
inline void prefetchRead (const float* p, std::size_t count) noexcept
{
    if (p == nullptr || count == 0)
        return;
    for (std::size_t i = 0; i < count; i += 16)
        __builtin_prefetch (p + i, 0, 3);
    __builtin_prefetch (p + count - 1, 0, 3);
}

inline void prefetchWrite (float* p, std::size_t count) noexcept
{
    if (p == nullptr || count == 0)
        return;
    for (std::size_t i = 0; i < count; i += 16)
        __builtin_prefetch (p + i, 1, 3);
    __builtin_prefetch (p + count - 1, 1, 3);
}

/** Instruction-set variants of the spectrum kernels, from the portable loops up. */
enum class KernelTier
{
    portable, // plain loops, any processor
    sse,      // 4 lanes, no fused multiply-add
    avx2,     // 8 lanes with fused multiply-add
    avx512,   // 16 lanes with fused multiply-add
};

/** One set of kernels. Every tier takes any n and unaligned pointers; tiers differ only
    in rounding. */
struct SpectrumKernels
{
    KernelTier tier;
    ComplexMultiplyAccumulateFn complexMultiplyAccumulate;
    ComplexMultiplyAddFn complexMultiplyAdd;
    RingProductSumFn ringProductSum;
    AddVectorsFn addVectors;
    AddScaledVectorsFn addScaledVectors;
};

/** The kernels of this process: chosen once, on first use, from the processor's features
    (the widest tier it runs). Safe from any thread; after the first call it only reads. */
const SpectrumKernels& selectSpectrumKernels() noexcept;

/** The kernels of one tier, or null when this processor cannot run them. */
const SpectrumKernels* spectrumKernelsForTier (KernelTier tier) noexcept;

const char* kernelTierName (KernelTier tier) noexcept;
} // namespace fftconvolver
