#include "plugin/engine/block_peak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using RezovErizo::blockPeak;
using RezovErizo::scaleAndPeak;

namespace
{
/** Every length around the vector widths, with the peak at every position: the wide
    loop, the four-sample loop and the scalar tail must each see it. */
TEST (BlockPeakTest, FindsTheLargestMagnitudeWhereverItLies)
{
    for (const int count : { 1, 3, 4, 5, 15, 16, 17, 31, 33, 127, 128, 129 })
    {
        for (int at = 0; at < count; ++at)
        {
            for (const float peak : { 0.75f, -0.75f })
            {
                std::vector<float> samples ((size_t) count);
                for (int i = 0; i < count; ++i)
                    samples[(size_t) i] = (i % 2 == 0 ? 0.25f : -0.5f) * float (i % 7) / 7.0f;
                samples[(size_t) at] = peak;
                EXPECT_EQ (blockPeak (samples.data(), count), 0.75f) << "count " << count << " at " << at;
            }
        }
    }
}

TEST (BlockPeakTest, ZeroOnlyForSilence)
{
    EXPECT_EQ (blockPeak (nullptr, 16), 0.0f);
    const std::vector<float> zeros (128, -0.0f);
    EXPECT_EQ (blockPeak (zeros.data(), 0), 0.0f);
    EXPECT_EQ (blockPeak (zeros.data(), 128), 0.0f);

    auto tiny = zeros;
    tiny[77] = -std::numeric_limits<float>::denorm_min();
    EXPECT_GT (blockPeak (tiny.data(), 128), 0.0f); // not silent, however small
    auto infinite = zeros;
    infinite[3] = -std::numeric_limits<float>::infinity();
    EXPECT_EQ (blockPeak (infinite.data(), 128), std::numeric_limits<float>::infinity());
}

/** A NaN anywhere, among zeros or larger samples, makes the peak NaN: a silence test on
    the peak must never take such a block for silence. */
TEST (BlockPeakTest, NaNAnywhereIsNeverLost)
{
    for (const int count : { 1, 4, 16, 20, 128, 131 })
    {
        for (int at = 0; at < count; ++at)
        {
            std::vector<float> samples ((size_t) count, 0.0f);
            samples[(size_t) ((at + 1) % count)] = 0.5f;
            samples[(size_t) at] = std::numeric_limits<float>::quiet_NaN();
            EXPECT_TRUE (std::isnan (blockPeak (samples.data(), count))) << "count " << count << " at " << at;
        }
    }
}
/** The gain stage's pass: every sample scaled exactly as a plain multiply scales it, and
    the peak of what it wrote, NaN included. */
TEST (BlockPeakTest, ScaleAndPeakScalesEverySampleAndMetersTheResult)
{
    for (const int count : { 1, 3, 4, 7, 16, 17, 128, 130 })
    {
        std::vector<float> samples ((size_t) count);
        for (int i = 0; i < count; ++i)
            samples[(size_t) i] = std::sin (0.37f * float (i + 1)) * (i == count / 2 ? 1.5f : 1.0f);
        auto expected = samples;
        float expectedPeak = 0.0f;
        for (auto& value : expected)
        {
            value *= 0.3f;
            expectedPeak = std::max (expectedPeak, std::abs (value));
        }
        EXPECT_EQ (scaleAndPeak (samples.data(), 0.3f, count), expectedPeak) << "count " << count;
        EXPECT_EQ (samples, expected) << "count " << count;

        samples[(size_t) (count - 1)] = std::numeric_limits<float>::quiet_NaN();
        EXPECT_TRUE (std::isnan (scaleAndPeak (samples.data(), 1.0f, count))) << "count " << count;
    }
    EXPECT_EQ (scaleAndPeak (nullptr, 2.0f, 8), 0.0f);
}
} // namespace
