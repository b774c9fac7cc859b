/*
 * Checks the delay, gain, biquad and transfer-function stages one at a time, against values worked
 * out by hand or a reference computed in the test. The stages work in place: a test builds one,
 * calls prepare where rate or block size matters, hands process a block and compares what was
 * overwritten. Delay and biquad carry samples or state from one call to the next, so their tests
 * cut one signal into uneven pieces, expect the result of an unbroken run, and check that reset
 * starts over. Gain and transfer function are tested as sample-by-sample mappings. Bad settings
 * are expected to give a neutral or default stage, not an error.
 */
#include "plugin/engine/biquad_processor_optimized.h"
#include "plugin/engine/gain_processor.h"
#include "plugin/engine/route_delay_processor_optimized.h"
#include "plugin/engine/transfer_function_processor.h"

#if defined(__x86_64__) || defined(__i386__)
    #include <xmmintrin.h>
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

using RezovErizo::BiquadProcessorOptimized;
using RezovErizo::GainProcessor;
using RezovErizo::RouteDelayProcessorOptimized;
using RezovErizo::TransferFunctionProcessor;

namespace
{
// Returns the SSE control and status register, which holds the flush-to-zero and
// denormals-are-zero bits. An equality check on it also covers the rounding mode and the sticky
// exception flags. On other processors the result is the constant 0, so a before/after comparison
// holds there whatever the stage does.
unsigned floatingPointMode()
{
#if defined(__x86_64__) || defined(__i386__)
    return _mm_getcsr();
#else
    return 0;
#endif
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The default start of 1 keeps zero out of the signal, so a zero in a delayed output can only come
// from the empty ring. Whole numbers this small are exact in float, which allows comparison with
// ==.
std::vector<float> ramp (int count, float start = 1.0f)
{
    std::vector<float> samples (static_cast<std::size_t> (count));
    for (int i = 0; i < count; ++i)
        samples[static_cast<std::size_t> (i)] = start + static_cast<float> (i);
    return samples;
}

// ---------------------------------------------------------------------------------------
// Delay

TEST (DelayStage, TenMillisecondsAt48kHzIs480SamplesInARingOf1024)
{
    // The unit picks the argument that counts: the first for "ms", the second for "samples". Here
    // 10 ms at 48 samples per ms gives 480.
    RouteDelayProcessorOptimized delay (10.0f, 0, "ms");
    delay.prepare (48000.0, 512);
    EXPECT_EQ (delay.getDelaySamples(), 480);
    EXPECT_EQ (delay.getLatencySamples(), 480);
    // 1024 is the first power of two that holds the 480 delayed samples together with a block of
    // 512 (992 in all).
    EXPECT_EQ (delay.getRingBufferLength(), 1024u);
    EXPECT_DOUBLE_EQ (delay.getTailLengthSeconds(), 0.01);
    EXPECT_EQ (delay.getDescription(), "Delay: 10.0ms");
    EXPECT_EQ (delay.getType(), "delay");
}

TEST (DelayStage, HalfASampleRoundsAwayFromZero)
{
    // 0.015625 is 1/64, exact in binary, and 32 kHz has 32 samples per ms, so the product is
    // exactly 0.5. Truncation or rounding to even would give 0 instead of 1.
    RouteDelayProcessorOptimized delay (0.015625f, 0, "ms");
    delay.prepare (32000.0, 64);
    EXPECT_EQ (delay.getDelaySamples(), 1);
}

TEST (DelayStage, ThreeSampleDelayShiftsAnImpulseAndStartsAgainAfterReset)
{
    RouteDelayProcessorOptimized delay (0.0f, 3, "samples");
    delay.prepare (48000.0, 8);
    EXPECT_EQ (delay.getDescription(), "Delay: 3 samples");

    // The second round must repeat the first, leading zeros included. If reset left the ring as it
    // was, round 1 would begin with 8, 9, 10, the last samples fed in round 0.
    for (int round = 0; round < 2; ++round)
    {
        std::vector<float> block { 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f };
        delay.process (block.data(), 8);
        EXPECT_EQ (block, (std::vector<float> { 0.0f, 0.0f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f })) << "round " << round;
        // A shorter second call gets 6 and 7, which were written by the call before: the delay
        // line runs on across calls.
        std::vector<float> next { 9.0f, 10.0f };
        delay.process (next.data(), 2);
        EXPECT_EQ (next, (std::vector<float> { 6.0f, 7.0f }));
        delay.reset();
    }
}

TEST (DelayStage, MatchesAShiftedCopyForAnyBlockPattern)
{
    // Blocks shorter, equal and longer than the prepared maximum, across ring wrap-arounds.
    const int delaySamples = 37;
    RouteDelayProcessorOptimized delay (0.0f, delaySamples, "samples");
    delay.prepare (44100.0, 16);

    const auto input = ramp (2000);
    std::vector<float> output = input;
    // The sizes add up to 312, so six full cycles cover 1872 of the 2000 samples. The seventh ends
    // early, its 200 cut down to the last 39. The 64 and 200 are well above the 16 given to
    // prepare.
    const int pattern[] = { 1, 16, 5, 64, 3, 200, 16, 7 };
    std::size_t done = 0;
    for (int i = 0; done < output.size(); ++i)
    {
        const auto count = std::min<std::size_t> (static_cast<std::size_t> (pattern[i % 8]), output.size() - done);
        delay.process (output.data() + done, static_cast<int> (count));
        done += count;
    }
    // The first 37 outputs are zero and output 37 is the first input, 1. The condition also keeps
    // n - delaySamples from being evaluated while it would wrap below zero.
    for (std::size_t n = 0; n < output.size(); ++n)
        ASSERT_EQ (output[n], n < delaySamples ? 0.0f : input[n - delaySamples]) << "sample " << n;
}

// One delay setting that must end up as no delay at all. A null description means that the text is
// not checked, as for the NaN, infinite and 1e12 ms cases.
struct NeutralDelayCase
{
    const char* name;
    float milliseconds;
    int samples;
    const char* unit;
    double sampleRate;
    const char* description;
};

class NeutralDelay : public ::testing::TestWithParam<NeutralDelayCase>
{
};

// A neutral delay must report zero for delay, latency and tail alike, and pass samples through bit
// for bit.
TEST_P (NeutralDelay, LeavesTheBlockUnchangedWithoutAHugeRing)
{
    const auto& c = GetParam();
    RouteDelayProcessorOptimized delay (c.milliseconds, c.samples, c.unit);
    delay.prepare (c.sampleRate, 512);
    EXPECT_EQ (delay.getDelaySamples(), 0);
    EXPECT_EQ (delay.getLatencySamples(), 0);
    EXPECT_EQ (delay.getTailLengthSeconds(), 0.0);
    // Bounds the memory as well as the delay: 60000 ms at 48 kHz would need 2,880,000 samples, and
    // a ring sized before the limit is applied would fail here.
    EXPECT_LE (delay.getRingBufferLength(), 512u);
    if (c.description != nullptr)
    {
        EXPECT_EQ (delay.getDescription(), c.description);
    }

    auto block = ramp (100);
    const auto original = block;
    delay.process (block.data(), 100);
    EXPECT_EQ (block, original);
}

// A delay over the limit becomes none; it is not shortened to the longest allowed. 1e12 ms would
// be 4.8e13 samples, far outside int, so the range has to be checked before the conversion. In
// "ms" the description repeats the requested time even when the delay is 0, while the other units
// show the sample count in effect. The names become part of the test names, so they must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P (
    DelayStage, NeutralDelay,
    ::testing::Values (NeutralDelayCase { "NegativeMilliseconds", -5.0f, 0, "ms", 48000.0, "Delay: -5.0ms" },
                       NeutralDelayCase { "OtherUnit", 10.0f, 48, "seconds", 48000.0, "Delay: 0 samples" },
                       NeutralDelayCase { "EmptyUnit", 10.0f, 48, "", 48000.0, "Delay: 0 samples" },
                       NeutralDelayCase { "NaNMilliseconds", kNaN, 0, "ms", 48000.0, nullptr },
                       NeutralDelayCase { "InfiniteMilliseconds", kInf, 0, "ms", 48000.0, nullptr },
                       NeutralDelayCase { "MillisecondsBeyondIntRange", 1.0e12f, 0, "ms", 48000.0, nullptr },
                       NeutralDelayCase { "MillisecondsBeyondTheLimit", 60000.0f, 0, "ms", 48000.0, "Delay: 60000.0ms" },
                       NeutralDelayCase { "SamplesBeyondTheLimit", 0.0f, RouteDelayProcessorOptimized::kMaxDelaySamples + 1, "samples", 48000.0, "Delay: 0 samples" },
                       NeutralDelayCase { "MaximumIntSamples", 0.0f, std::numeric_limits<int>::max(), "samples", 48000.0, "Delay: 0 samples" },
                       NeutralDelayCase { "NegativeSamples", 0.0f, -12, "samples", 48000.0, "Delay: 0 samples" },
                       NeutralDelayCase { "NaNSampleRate", 10.0f, 0, "ms", std::numeric_limits<double>::quiet_NaN(), "Delay: 10.0ms" }),
    [] (const auto& info) { return std::string (info.param.name); });

// The limit itself is still allowed; one sample more gives no delay, as the SamplesBeyondTheLimit
// case shows.
TEST (DelayStage, LongestAllowedDelayIsHonoured)
{
    RouteDelayProcessorOptimized delay (0.0f, RouteDelayProcessorOptimized::kMaxDelaySamples, "samples");
    delay.prepare (48000.0, 512);
    EXPECT_EQ (delay.getDelaySamples(), RouteDelayProcessorOptimized::kMaxDelaySamples);
}

// The requested count takes effect in prepare. Until then the description reads 0 samples,
// although 3 were asked for, and process must leave the block as it is.
TEST (DelayStage, PassesAudioUnchangedBeforePrepare)
{
    RouteDelayProcessorOptimized delay (0.0f, 3, "samples");
    auto block = ramp (10);
    const auto original = block;
    delay.process (block.data(), 10);
    EXPECT_EQ (block, original);
    EXPECT_EQ (delay.getDescription(), "Delay: 0 samples");
}

// A block size of 0 says nothing about the calls to come: the five samples that follow must still
// be delayed by two.
TEST (DelayStage, NonPositiveBlockSizeStillDelaysCorrectly)
{
    RouteDelayProcessorOptimized delay (0.0f, 2, "samples");
    delay.prepare (48000.0, 0);
    std::vector<float> block { 1.0f, 2.0f, 3.0f, 4.0f, 5.0f };
    delay.process (block.data(), 5);
    EXPECT_EQ (block, (std::vector<float> { 0.0f, 0.0f, 1.0f, 2.0f, 3.0f }));
}

// ---------------------------------------------------------------------------------------
// Gain

TEST (GainStage, ScalesThenClipsToTen)
{
    // The limit applies after the multiplication: 6 x 2 = 12 becomes 10, while 1.5 x 2 = 3 stays.
    // The label's 6.0dB is 20 log10(2) = 6.02.
    GainProcessor gain (2.0f);
    std::vector<float> block { 6.0f, -6.0f, 1.5f };
    gain.process (block.data(), 3);
    EXPECT_EQ (block, (std::vector<float> { 10.0f, -10.0f, 3.0f }));
    EXPECT_EQ (gain.getDescription(), "Gain: 2.00 (6.0dB)");
    EXPECT_EQ (gain.getType(), "gain");
    EXPECT_EQ (gain.getLatencySamples(), 0);
    EXPECT_EQ (gain.getTailLengthSeconds(), 0.0);
}

TEST (GainStage, ZeroGainSilencesAndReadsMinusEightyDecibels)
{
    GainProcessor gain (0.0f);
    std::vector<float> block { 6.0f, -1.0f };
    gain.process (block.data(), 2);
    EXPECT_EQ (block, (std::vector<float> { 0.0f, 0.0f }));
    // The logarithm of a zero gain is minus infinity, so the text needs a floor, which is -80 dB.
    EXPECT_EQ (gain.getDescription(), "Gain: 0.00 (-80.0dB)");
    EXPECT_EQ (GainProcessor (0.5f).getDescription(), "Gain: 0.50 (-6.0dB)");
}

TEST (GainStage, NonFiniteFactorIsUnityAndNegativeCountsByMagnitude)
{
    // Finiteness is decided before the sign is dropped: minus infinity gives 1, not an infinite
    // factor, while -3 gives 3.
    EXPECT_EQ (GainProcessor (kNaN).getFactor(), 1.0f);
    EXPECT_EQ (GainProcessor (-kInf).getFactor(), 1.0f);
    EXPECT_EQ (GainProcessor (-3.0f).getFactor(), 3.0f);
}

TEST (GainStage, IgnoresNullAndEmptyBlocks)
{
    // A null block must not be touched even when its count is 10, and a count of 0 must leave a
    // valid sample alone.
    GainProcessor gain (2.0f);
    gain.process (nullptr, 10);
    float sample = 1.0f;
    gain.process (&sample, 0);
    EXPECT_EQ (sample, 1.0f);
}

// ---------------------------------------------------------------------------------------
// Biquad

std::complex<double> biquadResponse (const std::vector<float>& c, double frequency, double rate)
{
    // z1 is the one-sample delay on the unit circle at this frequency. The coefficients are
    // ordered b0, b1, b2, a1, a2, with a0 taken as 1, hence the constant 1.0 in the denominator
    // below.
    const auto z1 = std::polar (1.0, -2.0 * std::numbers::pi * frequency / rate);
    const auto z2 = z1 * z1;
    return (double (c[0]) + double (c[1]) * z1 + double (c[2]) * z2) / (1.0 + double (c[3]) * z1 + double (c[4]) * z2);
}

// Designs a peaking section as b0, b1, b2, a1, a2, divided through by a0 so that a0 need not be
// stored. The gain at the centre frequency is a squared, which is why the decibels are divided by
// 40: 12 dB gives a = 1.995 and a peak of 3.98.
std::vector<float> peakingSection (double rate, double frequency, double gainDb, double q)
{
    const double a = std::pow (10.0, gainDb / 40.0);
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    const double alpha = std::sin (w) / (2.0 * q);
    const double a0 = 1.0 + alpha / a;
    return { float ((1.0 + alpha * a) / a0), float (-2.0 * std::cos (w) / a0), float ((1.0 - alpha * a) / a0),
             float (-2.0 * std::cos (w) / a0), float ((1.0 - alpha / a) / a0) };
}

TEST (BiquadStage, PassThroughSectionLeavesEvenLoudSamplesAlone)
{
    const std::vector<float> passThrough { 1.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    BiquadProcessorOptimized biquad (passThrough);
    EXPECT_TRUE (biquad.isPassThrough());
    // Both samples lie beyond the limit of 10 that other sections apply, so they survive only if a
    // pass-through section skips the clipping too.
    std::vector<float> block { 20.0f, -30.0f };
    biquad.process (block.data(), 2);
    EXPECT_EQ (block, (std::vector<float> { 20.0f, -30.0f }));
}

TEST (BiquadStage, OutputIsClippedToTen)
{
    const std::vector<float> doubling { 2.0f, 0.0f, 0.0f, 0.0f, 0.0f };
    BiquadProcessorOptimized biquad (doubling);
    std::vector<float> block { 6.0f, 1.0f };
    biquad.process (block.data(), 2);
    EXPECT_EQ (block, (std::vector<float> { 10.0f, 2.0f }));
    // The "a: 1.0" is the implied a0, which is not among the five coefficients passed in.
    EXPECT_EQ (biquad.getDescription(), "Biquad b: 2.000000 0.000000 0.000000 a: 1.0 0.000000 0.000000");
    EXPECT_EQ (biquad.getType(), "biquad");
}

TEST (BiquadStage, IncompleteOrNonFiniteCoefficientsGiveThePassThroughSection)
{
    // The leading 2.0 in these sets would double the signal, so keeping even the valid part of a
    // bad set would not count as pass-through. The whole set has to be dropped.
    const std::vector<float> four { 2.0f, 0.1f, 0.1f, 0.1f };
    const std::vector<float> withNaN { 2.0f, 0.1f, kNaN, 0.1f, 0.1f };
    const std::vector<float> withInf { 2.0f, 0.1f, 0.1f, 0.1f, kInf };
    for (const auto* c : { &four, &withNaN, &withInf })
        EXPECT_TRUE (BiquadProcessorOptimized (*c).isPassThrough());

    // Only the first five values count. A NaN in sixth place must neither spoil the section nor
    // turn it into a pass-through.
    const std::vector<float> extra { 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, kNaN };
    EXPECT_FALSE (BiquadProcessorOptimized (extra).isPassThrough());
}

TEST (BiquadStage, RunsTheTransposedDirectFormInBlocksOfAnySize)
{
    const auto c = peakingSection (48000.0, 1000.0, 6.0, 0.7);
    // Reference in double precision over a noise-like input.
    std::vector<float> input (1003);
    // The input stays within 0.75 and a 6 dB boost roughly doubles it, which leaves it far below
    // the clip at 10. The reference can therefore do without clipping.
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = 0.5f * std::sin (0.37f * float (i)) + 0.25f * std::cos (1.91f * float (i));
    std::vector<double> expected (input.size());
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i)
    {
        // The order matters: y needs the old s1, the new s1 needs the old s2, and s2 is
        // overwritten last. Updating s2 first would feed this sample into s1 one step early.
        const double x = input[i];
        const double y = c[0] * x + s1;
        s1 = c[1] * x - c[3] * y + s2;
        s2 = c[2] * x - c[4] * y;
        expected[i] = y;
    }

    BiquadProcessorOptimized biquad (c);
    biquad.prepare (48000.0, 64);
    auto output = input;
    // The sizes add up to 86: eleven full cycles cover 946 of the 1003 samples, and the last call
    // is cut from 64 to 42. State has to carry over after calls of one, two or three samples as
    // well.
    const int pattern[] = { 1, 2, 3, 4, 5, 64, 7 };
    std::size_t done = 0;
    for (int i = 0; done < output.size(); ++i)
    {
        const auto count = std::min<std::size_t> (static_cast<std::size_t> (pattern[i % 7]), output.size() - done);
        biquad.process (output.data() + done, static_cast<int> (count));
        done += count;
    }
    // The stage works in float and the reference in double, so a small rounding difference is
    // allowed.
    for (std::size_t i = 0; i < output.size(); ++i)
        ASSERT_NEAR (output[i], expected[i], 1e-5) << "sample " << i;

    biquad.reset();
    EXPECT_EQ (biquad.getStateS1(), 0.0f);
    EXPECT_EQ (biquad.getStateS2(), 0.0f);
}

TEST (BiquadStage, RemappedPeakStaysAtItsFrequencyAndGain)
{
    const auto designed = peakingSection (48000.0, 1000.0, 12.0, 2.0);
    // Used unchanged at 96 kHz, the 48 kHz coefficients would put the peak at 2000 Hz, because a
    // section only knows frequency relative to the sample rate. Remapping has to bring it back to
    // 1000 Hz.
    const auto remapped = BiquadProcessorOptimized::remapCoefficients (designed, 48000.0, 96000.0);
    ASSERT_EQ (remapped.size(), 5u);

    // Run the stage at 96 kHz and read its impulse response's spectrum.
    BiquadProcessorOptimized biquad (remapped);
    biquad.prepare (96000.0, 512);
    // One second of output, long after this section's ringing has died away, so the sum below
    // misses practically nothing. 96000 is not a multiple of 512, and the last call takes the
    // remaining 256 samples.
    std::vector<float> impulse (96000, 0.0f);
    impulse[0] = 1.0f;
    for (std::size_t done = 0; done < impulse.size(); done += 512)
        biquad.process (impulse.data() + done, static_cast<int> (std::min<std::size_t> (512, impulse.size() - done)));

    // Evaluates the spectrum at a single frequency by summing the impulse response against a
    // rotating phasor. This measures what process really does, not what the coefficients promise.
    const auto magnitudeDb = [&] (double frequency) {
        std::complex<double> sum = 0.0;
        for (std::size_t n = 0; n < impulse.size(); ++n)
            sum += double (impulse[n]) * std::polar (1.0, -2.0 * std::numbers::pi * frequency * double (n) / 96000.0);
        return 20.0 * std::log10 (std::abs (sum));
    };
    EXPECT_NEAR (magnitudeDb (1000.0), 12.0, 0.05);
    // The peak: above both neighbours 20 Hz away.
    EXPECT_GT (magnitudeDb (1000.0), magnitudeDb (980.0));
    EXPECT_GT (magnitudeDb (1000.0), magnitudeDb (1020.0));
    // The analog response is kept across the band, not only at the peak.
    for (double f : { 100.0, 500.0, 2000.0, 5000.0 })
        EXPECT_NEAR (std::abs (biquadResponse (remapped, f, 96000.0)), std::abs (biquadResponse (designed, f, 48000.0)),
                     0.02 * std::abs (biquadResponse (designed, f, 48000.0)))
            << f << " Hz";
}

TEST (BiquadStage, CloseRatesAndBadInputsAreNotRemapped)
{
    const auto designed = peakingSection (48000.0, 1000.0, 12.0, 2.0);
    // Rates half a hertz apart count as equal, and a zero, negative or infinite rate cannot be
    // mapped. In these cases the very same coefficients must come back, so the comparison is
    // exact.
    EXPECT_EQ (BiquadProcessorOptimized::remapCoefficients (designed, 48000.0, 48000.5), designed);
    EXPECT_EQ (BiquadProcessorOptimized::remapCoefficients (designed, 48000.0, 0.0), designed);
    EXPECT_EQ (BiquadProcessorOptimized::remapCoefficients (designed, -48000.0, 96000.0), designed);
    EXPECT_EQ (BiquadProcessorOptimized::remapCoefficients (designed, std::numeric_limits<double>::infinity(), 96000.0), designed);
    // An incomplete set is handed back at its own length of four, not padded. A set that is too
    // long is cut to five.
    const std::vector<float> four { 1.0f, 0.5f, 0.25f, 0.1f };
    EXPECT_EQ (BiquadProcessorOptimized::remapCoefficients (four, 48000.0, 96000.0), four);
    const std::vector<float> six { 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 7.0f };
    EXPECT_EQ (BiquadProcessorOptimized::remapCoefficients (six, 48000.0, 96000.0).size(), 5u);
}

TEST (BiquadStage, TinyStateIsFlushedToZeroAfterABlock)
{
    // With a1 = -0.5, s1 is half of each output. An input of 1e-14 leaves s1 at 5e-15, 2.5e-15,
    // 1.25e-15 and then 6.25e-16 after the fourth sample. That is still a normal float, so the
    // processor's denormal flushing would not clear it; the stage has to compare it with a
    // threshold itself.
    const std::vector<float> decaying { 1.0f, 0.0f, 0.0f, -0.5f, 0.0f };
    BiquadProcessorOptimized biquad (decaying);
    biquad.prepare (48000.0, 512);
    std::vector<float> block (4, 0.0f);
    block[0] = 1e-14f;
    biquad.process (block.data(), 4);
    // s1 = 0.5 y keeps decaying below 1e-15 within the block.
    EXPECT_EQ (biquad.getStateS1(), 0.0f);
    EXPECT_EQ (biquad.getStateS2(), 0.0f);
}

TEST (BiquadStage, FlushesDenormalsWhileProcessingAndRestoresTheCallersMode)
{
    const std::vector<float> scaling { 1.5f, 0.0f, 0.0f, 0.0f, 0.0f };
    BiquadProcessorOptimized biquad (scaling);
    const auto before = floatingPointMode();
    // 64 times the smallest denormal is still denormal, and 1.5 times that is exactly
    // representable, so without flushing the output would not be zero. The 1.0 beside it shows
    // that ordinary samples are still scaled.
    std::vector<float> block { std::numeric_limits<float>::denorm_min() * 64.0f, 1.0f };
    biquad.process (block.data(), 2);
    EXPECT_EQ (block[0], 0.0f);
    EXPECT_EQ (block[1], 1.5f);
    // The flushing mode belongs to the calling thread, so process must put it back before it
    // returns.
    EXPECT_EQ (floatingPointMode(), before);
}

// ---------------------------------------------------------------------------------------
// Transfer function

TEST (TransferFunctionStage, DefaultCurveIsHalfTheInputWithBentEnds)
{
    // An empty list selects the default curve of five points.
    TransferFunctionProcessor curve (std::vector<float> {});
    ASSERT_TRUE (curve.isInitialized());
    EXPECT_FLOAT_EQ (curve.getInputMinimum(), -2.0f);
    EXPECT_FLOAT_EQ (curve.getInputMaximum(), 2.0f);

    std::vector<float> block { 0.0f, 0.5f, 1.0f, -1.0f, 2.0f, -2.0f, 100.0f, -7.5f };
    curve.process (block.data(), static_cast<int> (block.size()));
    // The uniform cubic B-spline weighs neighbouring points 1, 4, 1 over 6 at a knot. With a last
    // point of 1 repeated past the end, that gives (0.5 + 4 + 1) / 6 = 11/12 instead of the
    // straight line's 1. Inputs beyond the range, such as 100 and -7.5, take these end values.
    const float end = 11.0f / 12.0f;
    const std::vector<float> expected { 0.0f, 0.25f, 0.5f, -0.5f, end, -end, end, -end };
    for (std::size_t i = 0; i < block.size(); ++i)
        EXPECT_NEAR (block[i], expected[i], 1e-5f) << "sample " << i;
    EXPECT_EQ (curve.getDescription(), "Transfer Function: 5 points (B-spline)");
    EXPECT_EQ (curve.getType(), "transfer_function");
}

TEST (TransferFunctionStage, InvalidControlPointsGiveTheDefaultCurve)
{
    // Three points are too few (four are accepted), 101 are too many, and a single NaN rejects the
    // whole set.
    const std::vector<float> three { 0.0f, 1.0f, 2.0f };
    const std::vector<float> tooMany (101, 0.25f);
    const std::vector<float> withNaN { 0.0f, 1.0f, kNaN, 2.0f, 3.0f };
    for (const auto* points : { &three, &tooMany, &withNaN })
    {
        TransferFunctionProcessor curve (*points);
        EXPECT_EQ (curve.getControlPointCount(), 5u);
        EXPECT_EQ (curve.getDescription(), "Transfer Function: 5 points (B-spline)");
        // An input of 1 must give 0.5, as on the default curve. A curve really built from the 101
        // equal points would give 0.25.
        float sample = 1.0f;
        curve.process (&sample, 1);
        EXPECT_NEAR (sample, 0.5f, 1e-5f);
    }
}

TEST (TransferFunctionStage, NinePointsOnTheDiagonalGiveTheIdentityBetweenMinusOneAndOne)
{
    // Points a third apart on the diagonal reproduce a straight line wherever the spline uses only
    // real points, here from -1 to 1. Nearer the ends the curve bends away, so the loop stops at 1
    // although the range reaches 4/3.
    std::vector<float> points;
    for (int i = -4; i <= 4; ++i)
        points.push_back (float (i) / 3.0f);
    TransferFunctionProcessor curve (points);
    EXPECT_NEAR (curve.getInputMinimum(), -4.0f / 3.0f, 1e-6f);
    EXPECT_NEAR (curve.getInputMaximum(), 4.0f / 3.0f, 1e-6f);
    // The step is 1/32, exact in float, so the loop lands on 1.0 and tests both ends.
    for (float x = -1.0f; x <= 1.0f; x += 0.03125f)
    {
        float sample = x;
        curve.process (&sample, 1);
        EXPECT_NEAR (sample, x, 2e-5f) << "input " << x;
    }
}

TEST (TransferFunctionStage, FourPointsSpanMinusThreeToThree)
{
    // Fewer points give a wider range: n points reach (n - 1) / (n - 3), which is 3 for four, 2
    // for five and 4/3 for nine.
    const std::vector<float> points { -1.0f, -0.25f, 0.25f, 1.0f };
    TransferFunctionProcessor curve (points);
    EXPECT_FLOAT_EQ (curve.getInputMinimum(), -3.0f);
    EXPECT_FLOAT_EQ (curve.getInputMaximum(), 3.0f);
    EXPECT_EQ (curve.getDescription(), "Transfer Function: 4 points (B-spline)");
}

TEST (TransferFunctionStage, TableFollowsTheSplineAndClampsOutsideTheRange)
{
    const std::vector<float> points { -0.9f, -0.7f, -0.2f, 0.1f, 0.15f, 0.6f, 0.95f };
    TransferFunctionProcessor curve (points);
    // evaluateSpline is the reference for what process returns. The tolerance leaves room for the
    // table's approximation between its entries.
    for (float x = -3.0f; x <= 3.0f; x += 0.01f)
    {
        float sample = x;
        curve.process (&sample, 1);
        ASSERT_NEAR (sample, curve.evaluateSpline (x), 1e-4f) << "input " << x;
    }
    // Far outside and exactly on the upper edge must give the identical value, so this comparison
    // has no tolerance.
    float outside = 100.0f, edge = curve.getInputMaximum();
    curve.process (&outside, 1);
    curve.process (&edge, 1);
    EXPECT_EQ (outside, edge);
}

TEST (TransferFunctionStage, NotANumberBecomesSilenceAndInfinityIsClamped)
{
    TransferFunctionProcessor curve (std::vector<float> {});
    // A NaN compares false with both limits, so clamping alone would not catch it; it has to come
    // out as 0. The infinities are ordered and end up at the curve's ends.
    std::vector<float> block { kNaN, kInf, -kInf };
    curve.process (block.data(), 3);
    EXPECT_EQ (block[0], 0.0f);
    EXPECT_NEAR (block[1], 11.0f / 12.0f, 1e-5f);
    EXPECT_NEAR (block[2], -11.0f / 12.0f, 1e-5f);
}

// The curve depends on neither past samples nor the sample rate, so the same input must give
// exactly the same output after reset and after prepare with another rate.
TEST (TransferFunctionStage, ResetAndPrepareLeaveTheMappingAlone)
{
    TransferFunctionProcessor curve (std::vector<float> {});
    float before = 0.5f;
    curve.process (&before, 1);
    curve.reset();
    curve.prepare (96000.0, 64);
    float after = 0.5f;
    curve.process (&after, 1);
    EXPECT_EQ (before, after);
    EXPECT_EQ (curve.getLatencySamples(), 0);
    EXPECT_EQ (curve.getTailLengthSeconds(), 0.0);
}
} // namespace
