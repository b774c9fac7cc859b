// The windowed-sinc resampler along capture anchors: a copy at slope 1, band-limited
// signals read at a drifting clock against their closed form, and piecewise anchors.

#include "dsp_fixture_files.h"

#include "wizard/dsp/anchor_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using namespace RezovErizo;
using Wizard::CaptureAnchor;
namespace Fixtures = Testing::DspFixtures;

// Four sines up to 0.4 of the sample rate, at any (fractional) sample position.
double multiSine (double t)
{
    // Frequencies are in cycles per sample, so the highest one stays under the limit of 0.5 and a
    // resampler can rebuild the sum between samples. Four sines of amplitude 0.25 keep the sum
    // within -1 to 1.
    const double frequencies[] = { 0.013, 0.1, 0.25, 0.4 };
    const double phases[] = { 0.3, 1.1, 2.0, 0.7 };
    double sum = 0.0;
    for (int m = 0; m < 4; ++m)
        sum += 0.25 * std::sin (2.0 * M_PI * frequencies[m] * t + phases[m]);
    return sum;
}

std::vector<float> sampled (int count)
{
    std::vector<float> x (static_cast<std::size_t> (count));
    for (int i = 0; i < count; ++i)
        x[static_cast<std::size_t> (i)] = static_cast<float> (multiSine (i));
    return x;
}

TEST (ResampleAlongAnchors, SlopeOneFromAnIntegerPositionCopiesTheInput)
{
    const auto noise = Fixtures::splitmixUniform (7, 2000);
    const std::vector<float> input (noise.begin(), noise.end());
    const auto out = Wizard::resampleAlongAnchors (input.data(), 2000, { { 0, 0.0 } }, 2000, 1.0);
    ASSERT_EQ (out.size(), input.size());
    // Floats of magnitude 1e-4 or more lie further than 1e-12 apart, so for them this tolerance
    // demands the identical value.
    for (std::size_t i = 0; i < input.size(); ++i)
        ASSERT_NEAR (out[i], input[i], 1e-12) << i;

    // From position 5 on: the input moved earlier, zeros past its end.
    const auto later = Wizard::resampleAlongAnchors (input.data(), 2000, { { 0, 5.0 } }, 2000, 1.0);
    // Written as i + 5 < size so that the last index read is 1999, at i = 1994.
    for (std::size_t i = 0; i + 5 < input.size(); ++i)
        ASSERT_NEAR (later[i], input[i + 5], 1e-12) << i;
    // Outputs 1995 to 1999 would read positions 2000 to 2004, outside the input, and must be
    // exactly zero rather than a faded tail.
    for (std::size_t i = input.size() - 5; i < input.size(); ++i)
        ASSERT_EQ (later[i], 0.0f) << i;
}

TEST (ResampleAlongAnchors, BandLimitedSignalsAtADriftingClockMatchTheirClosedForm)
{
    struct Case
    {
        double slope, start;
    };
    // At 500 ppm the read position drifts by 2.9 samples over 5800 outputs, so many fractional
    // positions are tried. The furthest read, 5799 * 1.0005 + 3.81, is about 5805.7 and stays
    // inside the 6000 inputs.
    const Case cases[] = { { 1.0 + 100e-6, 0.37 }, { 1.0 - 100e-6, 10.5 }, { 1.0 + 500e-6, 3.81 }, { 1.0 - 500e-6, 0.02 } };
    // The outer 100 outputs are not scored, since near the start the sinc reaches before sample 0,
    // where there is no signal.
    constexpr int count = 6000, outputs = 5800, edge = 100;
    const auto input = sampled (count);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "slope " << c.slope << " start " << c.start);
        const auto out = Wizard::resampleAlongAnchors (input.data(), count, { { 0, c.start } }, outputs, c.slope);
        double error = 0.0, power = 0.0;
        for (int k = edge; k < outputs - edge; ++k)
        {
            const double expected = multiSine (k * c.slope + c.start);
            error += (out[static_cast<std::size_t> (k)] - expected) * (out[static_cast<std::size_t> (k)] - expected);
            power += expected * expected;
        }
        // Both sums hold squares, hence the factor 10: -100 dB is a power ratio of 1e-10, an RMS
        // error of 1e-5 of the signal.
        EXPECT_LT (10.0 * std::log10 (error / power), -100.0);
    }
}

TEST (ResampleAlongAnchors, EachOutputSampleFollowsTheLastAnchorAtOrBeforeIt)
{
    constexpr int count = 6000;
    const auto input = sampled (count);
    // A clock step at output 2000: the capture skipped 40.25 samples there.
    const std::vector<CaptureAnchor> anchors { { 0, 12.5 }, { 2000, 2012.5 * 1.0002 + 40.25 } };
    // At output 2000 the first anchor would read 2000 * 1.0002 + 12.5 = 2012.9, while the second
    // reads 2053.1525.
    const auto out = Wizard::resampleAlongAnchors (input.data(), count, anchors, 5000, 1.0002);
    ASSERT_EQ (out.size(), 5000u);
    // Outputs 1999 and 2000 stand on either side of the step, so a switch one sample early or late
    // fails.
    for (int k : { 200, 1000, 1999, 2000, 2500, 4800 })
    {
        const auto& a = k < 2000 ? anchors[0] : anchors[1];
        EXPECT_NEAR (out[static_cast<std::size_t> (k)], multiSine ((k - a.outputOffset) * 1.0002 + a.captureFrame), 1e-5) << k;
    }
}

TEST (ResampleAlongAnchors, PositionsOutsideTheInputReadZero)
{
    const auto input = sampled (1000);
    struct Case
    {
        const char* name;
        double start, slope;
    };
    // Positions such as 1e300 or NaN have no integer index, so they must be ruled out while still
    // floating point.
    const Case cases[] = {
        { "far before", -1e6, 1.0 },
        { "far after", 1e7, 1.0 },
        { "not a number", std::nan (""), 1.0 },
        { "an infinite slope", 0.0, INFINITY },
        { "beyond any index", 1e300, 1.0 },
    };
    for (const auto& c : cases)
    {
        const auto out = Wizard::resampleAlongAnchors (input.data(), 1000, { { 0, c.start } }, 100, c.slope);
        ASSERT_EQ (out.size(), 100u) << c.name;
        // Output 0 is left out because the infinite slope gives 0 * INFINITY there, which is not a
        // number; later outputs lie at infinity.
        for (std::size_t k = 1; k < out.size(); ++k)
            ASSERT_EQ (out[k], 0.0f) << c.name << " " << k;
    }
    // Without anchors no position is defined, so the result is empty and not 100 zeros.
    EXPECT_TRUE (Wizard::resampleAlongAnchors (input.data(), 1000, {}, 100, 1.0).empty());
    EXPECT_TRUE (Wizard::resampleAlongAnchors (input.data(), 1000, { { 0, 0.0 } }, 0, 1.0).empty());
}
} // namespace
