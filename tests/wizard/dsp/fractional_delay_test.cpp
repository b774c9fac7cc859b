// Band-limited fractional shifts of a Hann-tapered multi-sine against the analytic
// signal at n + d.

#include "wizard/dsp/fractional_delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using namespace RezovErizo;

constexpr double kRate = 48000.0;
constexpr int kCount = 4096;

// A sum of sines up to 19 kHz under a Hann window spanning samples 0 .. kCount - 1,
// evaluated at any real position (0 outside the window).
double multiSine (double t)
{
    if (t < 0.0 || t > kCount - 1)
        return 0.0;
    struct Tone
    {
        double hz, amplitude, phase;
    };
    static constexpr Tone tones[] = { { 220.0, 0.5, 0.1 }, { 1000.0, 0.3, 1.3 }, { 4567.8, 0.2, 2.0 },
                                      { 11000.0, 0.15, -0.7 }, { 19000.0, 0.1, 0.4 } };
    double sum = 0.0;
    for (const auto& tone : tones)
        sum += tone.amplitude * std::sin (2.0 * M_PI * tone.hz * t / kRate + tone.phase);
    const double window = 0.5 - 0.5 * std::cos (2.0 * M_PI * t / (kCount - 1));
    return window * sum;
}

class FractionalDelay : public ::testing::TestWithParam<double>
{
};

TEST_P (FractionalDelay, ShiftsToTheAnalyticSignalAtNPlusD)
{
    const double d = GetParam();
    std::vector<double> input (kCount);
    for (int n = 0; n < kCount; ++n)
        input[static_cast<std::size_t> (n)] = multiSine (n);

    std::vector<double> out;
    Wizard::fractionalDelayFft (out, input.data(), kCount, d);
    ASSERT_EQ (out.size(), input.size());

    double worst = 0.0;
    for (int n = 0; n < kCount; ++n)
        worst = std::max (worst, std::abs (out[static_cast<std::size_t> (n)] - multiSine (n + d)));
    EXPECT_LE (worst, 1e-6);
}

// 0 and 1 are whole shifts: the input itself, and the input advanced by one sample.
INSTANTIATE_TEST_SUITE_P (Shifts, FractionalDelay, ::testing::Values (0.3, -0.3, 12.6, -12.6, 0.0, 1.0));

TEST (FractionalDelayWholeSamples, OneSampleAdvancesAndPadsWithZero)
{
    const std::vector<double> input { 1.0, -2.0, 3.0, 0.5, -1.5 };
    std::vector<double> out;
    Wizard::fractionalDelayFft (out, input.data(), 5, 1.0);
    ASSERT_EQ (out.size(), 5u);
    for (std::size_t n = 0; n + 1 < input.size(); ++n)
        EXPECT_NEAR (out[n], input[n + 1], 1e-12);
    EXPECT_NEAR (out[4], 0.0, 1e-12);

    Wizard::fractionalDelayFft (out, input.data(), 0, 0.5);
    EXPECT_TRUE (out.empty());
}

} // namespace
