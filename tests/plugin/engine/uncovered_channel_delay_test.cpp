// The delay of the host channels no calibration output covers: its length, a new length
// gliding in without a click, the history a new ring carries, and a restart from silence.

#include "plugin/engine/uncovered_channel_delay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using RezovErizo::UncoveredChannelDelay;

// Sample rate that turns a frequency in hertz into a phase step per sample. At 48000, the 100 Hz
// sine of the glide test repeats every 480 samples.
constexpr double kRate = 48000.0;

std::vector<float> sineWave (std::size_t length, double frequency, std::size_t phaseOffset = 0)
{
    std::vector<float> s (length);
    for (std::size_t i = 0; i < length; ++i)
        s[i] = 0.5f * static_cast<float> (std::sin (2.0 * M_PI * frequency * double (i + phaseOffset) / kRate));
    return s;
}

/** Runs channels through the delay in blocks; before each block, between (its first sample) may act. */
std::vector<std::vector<float>> run (UncoveredChannelDelay& delay, std::vector<std::vector<float>> channels, int block,
                                     const std::function<void (std::size_t)>& between = {})
{
    // The first channel's length stands for all of them, so the list must not be empty and no
    // channel may be shorter than the first.
    const std::size_t length = channels[0].size();
    std::vector<float*> pointers (channels.size());
    for (std::size_t start = 0; start < length; start += std::size_t (block))
    {
        // Called before the block is processed, so a length set here is already in force for the
        // sample at start.
        if (between)
            between (start);
        // The delay works in place on this function's own copy of the channels, which leaves the
        // caller's input intact for comparison.
        for (std::size_t c = 0; c < channels.size(); ++c)
            pointers[c] = channels[c].data() + start;
        // The last block is cut to what remains: 500 samples in blocks of 64 make seven full
        // blocks and one of 52.
        delay.process (pointers.data(), int (pointers.size()), int (std::min (length - start, std::size_t (block))), false);
    }
    return channels;
}

TEST (UncoveredChannelDelay, DelaysEveryChannelItHoldsAndPassesTheOthers)
{
    UncoveredChannelDelay delay;
    // Two channels are asked for but three are run. 37 does not divide the block size, so the
    // delayed signal starts inside a block.
    delay.setLength (37, 2);
    const std::vector<std::vector<float>> in { sineWave (500, 300.0), sineWave (500, 700.0), sineWave (500, 900.0) };
    const auto out = run (delay, in, 64);
    for (std::size_t i = 0; i < 500; ++i)
    {
        // Exact equality holds because the first length applies at once, without a glide: output
        // 37 is input 0.
        EXPECT_EQ (out[0][i], i >= 37 ? in[0][i - 37] : 0.0f) << i;
        EXPECT_EQ (out[1][i], i >= 37 ? in[1][i - 37] : 0.0f) << i;
        EXPECT_EQ (out[2][i], in[2][i]) << "beyond the channels asked for";
    }
}

TEST (UncoveredChannelDelay, WithoutALengthOrWithLengthZeroTheChannelsPassAsTheyAre)
{
    const std::vector<std::vector<float>> in { sineWave (300, 300.0) };
    UncoveredChannelDelay never;
    EXPECT_EQ (run (never, in, 64), in);
    UncoveredChannelDelay zero;
    zero.setLength (0, 4);
    EXPECT_EQ (run (zero, in, 64), in);
}

// One change of delay, with both lengths in samples. The name becomes the suffix of the generated
// test's name.
struct LengthChange
{
    const char* name;
    int from;
    int to;
};

class UncoveredChannelDelayChange : public ::testing::TestWithParam<LengthChange>
{
};

TEST_P (UncoveredChannelDelayChange, GlidesToTheNewLengthWithoutAStep)
{
    const auto [name, from, to] = GetParam();
    constexpr std::size_t length = 8192;
    // Must be a multiple of the block size of 128, or the comparison with start below would never
    // be true and the length would not change.
    constexpr std::size_t changeAt = 4096;
    UncoveredChannelDelay delay;
    delay.setLength (from, 1);
    const std::vector<std::vector<float>> in { sineWave (length, 100.0) };
    // The init capture is needed because C++17 does not let a lambda capture a structured binding
    // directly.
    const auto out = run (delay, in, 128, [&delay, to = to] (std::size_t start) {
        if (start == changeAt)
            delay.setLength (to, 1);
    });

    // Between the two taps of one sine the output moves no faster than the sine itself and
    // the glide's weight allow.
    double sineStep = 0.0;
    for (std::size_t i = 1; i < length; ++i)
        sineStep = std::max (sineStep, double (std::abs (in[0][i] - in[0][i - 1])));
    // The sine spans -0.5 to 0.5, so the taps differ by at most 1. A weight that moves by 1 /
    // kGlideSamples per sample adds no more than that to the sine's own step; 1e-5 leaves room for
    // float rounding.
    const double allowed = sineStep + 1.0 / UncoveredChannelDelay::kGlideSamples + 1e-5;
    // Starts where both compared samples lie past the longer delay, for example at 961 for 480 to
    // 960.
    for (std::size_t i = std::size_t (std::max (from, to)) + 1; i < length; ++i)
        ASSERT_LE (std::abs (out[0][i] - out[0][i - 1]), allowed) << "sample " << i;

    // 1024 exceeds the longest starting length, 960, so the unsigned index cannot wrap below zero.
    for (std::size_t i = 1024; i < changeAt; ++i)
        ASSERT_EQ (out[0][i], in[0][i - std::size_t (from)]) << i;
    // From here on the expected input sample was itself fed after the glide had ended.
    for (std::size_t i = changeAt + UncoveredChannelDelay::kGlideSamples + std::size_t (to); i < length; ++i)
        ASSERT_EQ (out[0][i], in[0][i - std::size_t (to)]) << "after the glide, sample " << i;
}

INSTANTIATE_TEST_SUITE_P (Lengths, UncoveredChannelDelayChange,
                          ::testing::Values (LengthChange { "Longer", 480, 960 }, LengthChange { "Shorter", 960, 480 },
                                             LengthChange { "FromNone", 0, 480 }, LengthChange { "ToNone", 480, 0 },
                                             LengthChange { "BySamples", 480, 483 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (UncoveredChannelDelay, AShorterLengthReadsTheHistoryTheRingCarriedOver)
{
    UncoveredChannelDelay delay;
    delay.setLength (400, 1);
    std::vector<std::vector<float>> in { std::vector<float> (2048) };
    // Each sample holds its own index, so an output value tells which input it came from. Floats
    // hold these integers exactly.
    for (std::size_t i = 0; i < in[0].size(); ++i)
        in[0][i] = float (i);
    const auto out = run (delay, in, 64, [&delay] (std::size_t start) {
        if (start == 1024)
            delay.setLength (100, 1);
    });
    // Right after the change the glide starts on the old tap, with no gap of silence.
    EXPECT_EQ (out[0][1024], 1024.0f - 400.0f);
    // Once the glide is over only the new tap may sound, so each value lags its index by exactly
    // 100.
    for (std::size_t i = 1024 + UncoveredChannelDelay::kGlideSamples; i < 2048; ++i)
        ASSERT_EQ (out[0][i], float (i) - 100.0f) << i;
}

TEST (UncoveredChannelDelay, ARestartEmptiesWhatTheDelayHeld)
{
    UncoveredChannelDelay delay;
    delay.setLength (10, 1);
    std::vector<std::vector<float>> ones { std::vector<float> (64, 1.0f) };
    // Leaves ones in the ring. Without the restart they would come out in the first ten samples of
    // the second run.
    run (delay, ones, 64);
    delay.restart();
    const auto out = run (delay, ones, 64);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ (out[0][i], 0.0f) << i;
    // The length survives the restart: the first new sample appears after ten samples, as before.
    EXPECT_EQ (out[0][10], 1.0f);
}

TEST (UncoveredChannelDelay, AClearInputFeedsSilenceAndStillPlaysWhatTheRingHolds)
{
    UncoveredChannelDelay delay;
    delay.setLength (8, 1);
    std::vector<std::vector<float>> ones { std::vector<float> (16, 1.0f) };
    // With a delay of 8, the last eight of these 16 ones are still to be played.
    run (delay, ones, 16);
    std::vector<float> samples (16, 0.0f);
    float* pointer = samples.data();
    // The last argument marks the input as clear. The call must still return true here, since the
    // block receives the eight held ones before it falls silent.
    EXPECT_TRUE (delay.process (&pointer, 1, 16, true));
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ (samples[i], i < 8 ? 1.0f : 0.0f) << i;
}
} // namespace
