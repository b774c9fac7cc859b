// FFT cross-correlation: lag sign, sub-sample refinement, coefficient, the
// peak-to-noise ratio, and the inputs without a search or without energy.

#include "wizard/dsp/correlation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{
using namespace RezovErizo;

// Gaussian noise, and the same noise delayed by `delay` samples (the samples shifted
// in at the start are noise of their own, as in a real recording).
struct DelayedNoise
{
    std::vector<double> x, y;

    DelayedNoise (int count, int delay, unsigned seed)
    {
        std::mt19937_64 random (seed);
        std::normal_distribution<double> normal (0.0, 1.0);
        std::vector<double> source (static_cast<std::size_t> (count + delay));
        for (auto& v : source)
            v = normal (random);
        x.assign (source.begin() + delay, source.end());
        y.assign (source.begin(), source.begin() + count);
    }
};

struct DelayCase
{
    const char* name;
    int count;
    int maxLag;
    bool swapped;
    bool withRatio;
    double lag;
    double minimumCoefficient; // the overlap of the two copies: (count - 7) / count
};

class CorrelationOfDelayedNoise : public ::testing::TestWithParam<DelayCase>
{
};

TEST_P (CorrelationOfDelayedNoise, FindsTheDelayWithItsSign)
{
    const auto& c = GetParam();
    const DelayedNoise noise (c.count, 7, 42);
    const auto& a = c.swapped ? noise.y : noise.x;
    const auto& b = c.swapped ? noise.x : noise.y;

    double lag = 0.0, coefficient = 0.0, ratio = 0.0;
    Wizard::correlateByFft (a.data(), b.data(), c.count, c.maxLag, lag, coefficient, c.withRatio ? &ratio : nullptr);

    EXPECT_NEAR (lag, c.lag, 0.01);
    EXPECT_GT (coefficient, c.minimumCoefficient);
    EXPECT_LE (coefficient, 1.0 + 1e-12);
    if (c.withRatio)
        EXPECT_GT (ratio, 20.0); // the peak stands far above the correlation's noise
}

INSTANTIATE_TEST_SUITE_P (
    Cases, CorrelationOfDelayedNoise,
    ::testing::Values (DelayCase { "delayed", 8192, 32, false, false, 7.0, 0.99 },
                       DelayCase { "swapped", 8192, 32, true, false, -7.0, 0.99 },
                       DelayCase { "delayedWithRatio", 8192, 32, false, true, 7.0, 0.99 },
                       DelayCase { "swappedWithRatio", 8192, 32, true, true, -7.0, 0.99 },
                       // 12 * maxLag + 2 > count: the noise blocks move closer.
                       DelayCase { "shortWithRatio", 300, 30, false, true, 7.0, 0.97 },
                       DelayCase { "lagAtTheWindowEdge", 4096, 7, false, true, 7.0, 0.99 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (CorrelationWithoutEnergy, AllZeroInputsGiveTheMostNegativeLagAndZeros)
{
    const std::vector<double> zeros (1000, 0.0);
    for (const int maxLag : { 1, 5, 40 })
    {
        SCOPED_TRACE (maxLag);
        double lag = 1.0, coefficient = 1.0, ratio = 1.0;
        Wizard::correlateByFft (zeros.data(), zeros.data(), 1000, maxLag, lag, coefficient, &ratio);
        EXPECT_EQ (lag, -maxLag);
        EXPECT_EQ (coefficient, 0.0);
        EXPECT_EQ (ratio, 0.0);
    }
}

TEST (CorrelationWithoutEnergy, AConstantSignalHasNoEnergyAfterTheMean)
{
    const std::vector<double> constant (500, 0.25);
    const DelayedNoise noise (500, 7, 3);
    double lag = 0.0, coefficient = 1.0;
    Wizard::correlateByFft (constant.data(), noise.y.data(), 500, 10, lag, coefficient);
    EXPECT_EQ (coefficient, 0.0);
}

// maxLag below 1 searches nothing: lag 0, the coefficient at lag 0, ratio 0, and never
// a division by the lag window.
TEST (CorrelationWithoutSearch, MaxLagBelowOneReadsLagZero)
{
    const DelayedNoise noise (4096, 7, 5);
    for (const int maxLag : { 0, -1, -50 })
    {
        SCOPED_TRACE (maxLag);
        double lag = 9.0, coefficient = 0.0, ratio = 9.0;
        Wizard::correlateByFft (noise.x.data(), noise.x.data(), 4096, maxLag, lag, coefficient, &ratio);
        EXPECT_EQ (lag, 0.0);
        EXPECT_NEAR (coefficient, 1.0, 1e-12);
        EXPECT_EQ (ratio, 0.0);

        // Against the delayed copy the coefficient at lag 0 is that of unrelated noise.
        Wizard::correlateByFft (noise.x.data(), noise.y.data(), 4096, maxLag, lag, coefficient, &ratio);
        EXPECT_EQ (lag, 0.0);
        EXPECT_LT (std::abs (coefficient), 0.1);
        EXPECT_EQ (ratio, 0.0);
    }
}

TEST (CorrelationWithoutSearch, NoSamplesReadsAsSilence)
{
    double lag = 1.0, coefficient = 1.0, ratio = 1.0;
    Wizard::correlateByFft (nullptr, nullptr, 0, 4, lag, coefficient, &ratio);
    EXPECT_EQ (lag, -4.0);
    EXPECT_EQ (coefficient, 0.0);
    EXPECT_EQ (ratio, 0.0);
}

} // namespace
