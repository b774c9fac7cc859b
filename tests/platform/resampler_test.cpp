/*
 * Runs a sample-rate converter over synthetic signals and checks timing, level, latency, reset and
 * the refusal of bad rates. Signals go through convert, which pushes one input block and then
 * silence until the delayed output has come out. The latency and bad-rate tests call process
 * directly, since they count what single samples give back.
 */
#include "platform/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using RezovErizo::Platform::Resampler;

namespace
{
// The input goes in as one block, so callers give the resampler a third argument no smaller than
// the input. The loop ends only if process keeps yielding output: an invalid resampler returns 0
// and would hang here. The final resize cuts the surplus of the last silent block.
std::vector<double> convert (Resampler& resampler, const std::vector<double>& input, std::size_t wanted)
{
    std::vector<double> output;
    double* produced = nullptr;
    const int got = resampler.process (input.data(), static_cast<int> (input.size()), produced);
    output.assign (produced, produced + got);
    const std::vector<double> silence (4096, 0.0);
    while (output.size() < wanted)
    {
        const int more = resampler.process (silence.data(), 4096, produced);
        output.insert (output.end(), produced, produced + more);
    }
    output.resize (wanted);
    return output;
}

TEST (Resampler, OutputIsAlignedToTheInputForBothPhases)
{
    for (const auto phase : { Resampler::Phase::linear, Resampler::Phase::minimum })
    {
        Resampler resampler (44100.0, 48000.0, 20000, phase);
        ASSERT_TRUE (resampler.isValid());
        std::vector<double> input (20000, 0.0);
        input[4410] = 1.0; // 0.1 s
        // 20000 input samples last 20000 * 48000 / 44100 = 21768.7 output samples, rounded up to
        // 21769. The impulse at 4410 belongs at 4410 * 48000 / 44100 = 4800.
        const auto output = convert (resampler, input, 21769);
        const auto peak = std::max_element (output.begin(), output.end(), [] (double a, double b) { return std::abs (a) < std::abs (b); });
        const auto peakIndex = peak - output.begin();
        if (phase == Resampler::Phase::linear)
            EXPECT_EQ (peakIndex, 4800);
        else
            EXPECT_NEAR (double (peakIndex), 4800.0, 8.0);
    }
}

TEST (Resampler, KeepsTheAmplitudeOfAToneInItsPassband)
{
    Resampler resampler (96000.0, 48000.0, 48000, Resampler::Phase::linear);
    std::vector<double> input (48000);
    for (std::size_t n = 0; n < input.size(); ++n)
        input[n] = std::sin (2.0 * 3.14159265358979 * 21000.0 * double (n) / 96000.0);
    const auto output = convert (resampler, input, 24000);
    double peak = 0.0;
    // The first and last 4000 of the 24000 output samples are left out, as the tone's abrupt start
    // and end disturb the level there.
    for (std::size_t n = 4000; n < 20000; ++n)
        peak = std::max (peak, std::abs (output[n]));
    EXPECT_NEAR (peak, 1.0, 0.002);
}

TEST (Resampler, HoldsBackTheReportedInputBeforeItsFirstOutput)
{
    Resampler resampler (44100.0, 48000.0, 1, Resampler::Phase::linear);
    const int before = resampler.inputLengthBeforeFirstOutput();
    EXPECT_GT (before, 1);
    const double zero = 0.0;
    double* produced = nullptr;
    int total = 0;
    for (int i = 0; i < before - 1; ++i)
        total += resampler.process (&zero, 1, produced);
    EXPECT_EQ (total, 0);
    EXPECT_GT (resampler.process (&zero, 1, produced), 0);
}

TEST (Resampler, ClearForgetsTheSignal)
{
    Resampler resampler (48000.0, 96000.0, 4096, Resampler::Phase::linear);
    std::vector<double> loud (4096, 1.0);
    (void) convert (resampler, loud, 100);
    resampler.clear();
    // 4096 samples at double the rate make 8192, so 8000 stay within this block's span, where a
    // remnant of the loud signal would show.
    const auto quiet = convert (resampler, std::vector<double> (4096, 0.0), 8000);
    for (const double v : quiet)
        ASSERT_EQ (v, 0.0);
}

TEST (Resampler, RatesThatAreNotPositiveNumbersAreInvalid)
{
    for (const auto& rates : { std::pair { 0.0, 48000.0 }, std::pair { 48000.0, -1.0 }, std::pair { std::nan (""), 48000.0 },
                               std::pair { 48000.0, std::numeric_limits<double>::infinity() } })
    {
        Resampler resampler (rates.first, rates.second, 16, Resampler::Phase::linear);
        EXPECT_FALSE (resampler.isValid());
        const double one = 1.0;
        double* produced = nullptr;
        EXPECT_EQ (resampler.process (&one, 1, produced), 0);
        EXPECT_EQ (resampler.inputLengthBeforeFirstOutput(), 1);
    }
}
} // namespace
