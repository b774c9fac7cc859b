/*
 * Checks the vector kernels of every tier this processor can run, skipping tiers for which
 * spectrumKernelsForTier gives null. The checks build on each other: complexMultiplyAccumulate is
 * compared with a double-precision computation within a tolerance, and then serves as the exact
 * reference for complexMultiplyAdd and ringProductSum. Output arrays filled with 99 and one
 * element too long reveal writes past the end.
 */
#include "convolver_test_support.h"

#include "platform/cpu_features.h"
#include "plugin/engine/spectrum_kernels.h"

#include <gtest/gtest.h>

#include <cmath>

using fftconvolver::KernelTier;
using fftconvolver::SpectrumKernels;
using RezovErizo::Testing::noise;

namespace
{
// Ordered from narrowest to widest; the search for the widest tier below depends on it.
const KernelTier kAllTiers[] = { KernelTier::portable, KernelTier::sse, KernelTier::avx2, KernelTier::avx512 };

TEST (SpectrumKernels, ProcessUsesTheWidestTierThisProcessorRuns)
{
    const auto& chosen = fftconvolver::selectSpectrumKernels();
    // Compares addresses: a second selection must return the same kernel table, not an equal copy.
    EXPECT_EQ (&chosen, &fftconvolver::selectSpectrumKernels());
    // Each available tier overwrites the one before, so the last one left is the widest. If a
    // processor runs portable, sse and avx2, the result is avx2.
    KernelTier widest = KernelTier::portable;
    for (const auto tier : kAllTiers)
        if (fftconvolver::spectrumKernelsForTier (tier) != nullptr)
            widest = tier;
    EXPECT_EQ (chosen.tier, widest) << fftconvolver::kernelTierName (chosen.tier);

    const auto& cpu = RezovErizo::Platform::cpuFeatures();
    // Checked in both directions: the tier must exist when the processor has the feature and be
    // absent when it does not.
    EXPECT_EQ (fftconvolver::spectrumKernelsForTier (KernelTier::avx512) != nullptr, cpu.avx512f);
    EXPECT_NE (fftconvolver::spectrumKernelsForTier (KernelTier::portable), nullptr);
}

TEST (SpectrumKernels, EveryTierMatchesAPlainDoubleComputationForAnyLengthAndAlignment)
{
    for (const auto tier : kAllTiers)
    {
        const auto* kernels = fftconvolver::spectrumKernelsForTier (tier);
        if (kernels == nullptr)
            continue;
        // The lengths lie around multiples of 4, 8 and 16 floats, so whole vectors, remainders and
        // both together occur: 17 is one vector of 16 and one element over. Length 0 must leave
        // the arrays untouched.
        for (const std::size_t n : { 0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 33, 65, 1025 })
        {
            for (const std::size_t offset : { 0, 1, 3 })
            {
                // Offsets make every pointer unaligned for the vector widths.
                auto aRe = noise (n + offset, 1), aIm = noise (n + offset, 2);
                auto bRe = noise (n + offset, 3), bIm = noise (n + offset, 4);
                auto accRe = noise (n + offset, 5), accIm = noise (n + offset, 6);
                // The kernel accumulates in place, so the starting values are kept for the
                // reference computation and as the separate input of complexMultiplyAdd.
                const auto startRe = accRe, startIm = accIm;
                kernels->complexMultiplyAccumulate (accRe.data() + offset, accIm.data() + offset, aRe.data() + offset,
                                                    aIm.data() + offset, bRe.data() + offset, bIm.data() + offset, n);
                for (std::size_t i = offset; i < n + offset; ++i)
                {
                    // The complex product written out, with the products and sums in double. From
                    // a start of 0, a = 1 + 2i and b = 3 + 4i give re = 3 - 8 = -5 and im = 4 + 6
                    // = 10.
                    const double re = double (startRe[i]) + double (aRe[i]) * bRe[i] - double (aIm[i]) * bIm[i];
                    const double im = double (startIm[i]) + double (aRe[i]) * bIm[i] + double (aIm[i]) * bRe[i];
                    // The tolerance leaves room for the rounding of float arithmetic, which may
                    // differ between tiers.
                    ASSERT_NEAR (accRe[i], re, 1e-6) << fftconvolver::kernelTierName (tier) << " n " << n << " i " << i;
                    ASSERT_NEAR (accIm[i], im, 1e-6) << fftconvolver::kernelTierName (tier) << " n " << n << " i " << i;
                }
                // The elements ahead of the offset are not the kernel's to write; at offset 0
                // there are none to check.
                for (std::size_t i = 0; i < offset; ++i)
                    ASSERT_EQ (accRe[i], startRe[i]) << "wrote before the start";

                // The multiply-add into another array rounds exactly as the multiply-accumulate.
                std::vector<float> sumRe (n + offset + 1, 99.0f), sumIm (n + offset + 1, 99.0f);
                kernels->complexMultiplyAdd (sumRe.data() + offset, sumIm.data() + offset, startRe.data() + offset,
                                             startIm.data() + offset, aRe.data() + offset, aIm.data() + offset, bRe.data() + offset,
                                             bIm.data() + offset, n);
                for (std::size_t i = offset; i < n + offset; ++i)
                {
                    // Exact equality: callers may swap one kernel for the other within a tier
                    // without changing a single result.
                    ASSERT_EQ (sumRe[i], accRe[i]) << fftconvolver::kernelTierName (tier) << " n " << n << " i " << i;
                    ASSERT_EQ (sumIm[i], accIm[i]) << fftconvolver::kernelTierName (tier) << " n " << n << " i " << i;
                }
                ASSERT_EQ (sumRe[n + offset], 99.0f) << "wrote past the end";

                std::vector<float> out (n + offset + 1, 99.0f);
                kernels->addVectors (out.data() + offset, aRe.data() + offset, bRe.data() + offset, n);
                // A single float addition rounds the same way on every tier, so no tolerance is
                // needed.
                for (std::size_t i = offset; i < n + offset; ++i)
                    ASSERT_EQ (out[i], aRe[i] + bRe[i]);
                ASSERT_EQ (out[n + offset], 99.0f) << "wrote past the end";

                // The output array still holds the plain sums, so this also shows that the kernel
                // overwrites and does not add. The factor 0.125 is a power of two, which scales
                // ordinary values without rounding.
                kernels->addScaledVectors (out.data() + offset, aRe.data() + offset, bRe.data() + offset, 0.125f, n);
                for (std::size_t i = offset; i < n + offset; ++i)
                    ASSERT_EQ (out[i], (aRe[i] + bRe[i]) * 0.125f);
                ASSERT_EQ (out[n + offset], 99.0f) << "wrote past the end";
            }
        }
    }
}
} // namespace

namespace
{
TEST (SpectrumKernels, EveryTiersRingProductSumIsItsMultiplyAccumulatesBitForBit)
{
    for (const auto tier : kAllTiers)
    {
        const auto* kernels = fftconvolver::spectrumKernelsForTier (tier);
        if (kernels == nullptr)
            continue;
        // Bins that fill whole vectors and leave remainders; rings longer than the
        // partitions; the newest block anywhere in the ring.
        for (const std::size_t bins : { 1, 9, 17, 65, 129, 257 })
            for (const std::size_t partitions : { 0, 1, 2, 5, 16 })
                for (const std::size_t slots : { std::max<std::size_t> (partitions, 1), partitions + 3 })
                    for (const std::size_t newest : { std::size_t { 0 }, slots - 1 })
                    {
                        // Names the combination in every failure message, since the assertions
                        // below print only the bin.
                        SCOPED_TRACE (std::string (fftconvolver::kernelTierName (tier)) + " bins " + std::to_string (bins) + " partitions "
                                      + std::to_string (partitions) + " slots " + std::to_string (slots) + " newest "
                                      + std::to_string (newest));
                        // At least one partition is allocated even when the count is 0, so the
                        // pointers handed to the kernel stay valid. Partition p starts at p *
                        // bins, and the ring's slots are laid out the same way.
                        const auto aRe = noise (bins * std::max<std::size_t> (partitions, 1), 11);
                        const auto aIm = noise (bins * std::max<std::size_t> (partitions, 1), 12);
                        const auto bRe = noise (bins * slots, 13), bIm = noise (bins * slots, 14);

                        std::vector<float> expectedRe (bins, 0.0f), expectedIm (bins, 0.0f);
                        std::size_t slot = newest;
                        // The sum starts at partition 1, so partition 0 and the newest block never
                        // enter it. With 0 or 1 partitions the expected sum is all zeros.
                        for (std::size_t p = 1; p < partitions; ++p)
                        {
                            // The slot moves on before it is used and wraps to 0 at the end of the
                            // ring. With 5 partitions, 8 slots and newest 7, partitions 1 to 4
                            // meet slots 0 to 3; with newest 0 they meet slots 1 to 4.
                            slot = slot + 1 < slots ? slot + 1 : 0;
                            kernels->complexMultiplyAccumulate (expectedRe.data(), expectedIm.data(), aRe.data() + p * bins,
                                                                aIm.data() + p * bins, bRe.data() + slot * bins, bIm.data() + slot * bins,
                                                                bins);
                        }

                        // Filled with 99 and not 0, so a kernel that added to its output or
                        // skipped writing an empty sum would be caught.
                        std::vector<float> sumRe (bins + 1, 99.0f), sumIm (bins + 1, 99.0f);
                        kernels->ringProductSum (sumRe.data(), sumIm.data(), aRe.data(), aIm.data(), bRe.data(), bIm.data(), bins,
                                                 partitions, newest, slots);
                        for (std::size_t k = 0; k < bins; ++k)
                        {
                            // Float addition depends on its order, so equality here holds the
                            // kernel to adding the partitions in the same sequence and with the
                            // same rounding as the loop above, or to an equal result.
                            ASSERT_EQ (sumRe[k], expectedRe[k]) << k;
                            ASSERT_EQ (sumIm[k], expectedIm[k]) << k;
                        }
                        ASSERT_EQ (sumRe[bins], 99.0f) << "wrote past the end";
                    }
    }
}
} // namespace
