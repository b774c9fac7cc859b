// The arrival and SNR analysis of a capture: a room path rendered by convolving the
// synchronized sweep with a delayed tap in deterministic noise, silence, clipping, the raw
// mode's window, the refusal rules' segment counts and critical level, and the double FFT.

#include "wizard/capture_processing/recording_analysis.h"
#include "wizard/capture_processing/synchronized_sweep.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <utility>
#include <vector>

namespace RezovErizo::Wizard
{
namespace
{
// The single-take profile row at 44.1 kHz: 1 s before the sweep, 134076 samples after it.
constexpr int rate = 44100;
constexpr int sweepSamples = 524288;
constexpr int startSilence = 44100;
constexpr int total = 702464;
constexpr double f1 = 2.995762805234497;
constexpr double f2 = 22050.0;

/** The capture of a loudspeaker at `delay` samples after the sweep start, in white noise of
    the given RMS (a fixed seed). Its path is a tap of `gain` with the gentle top-octave roll-off
    of a real loudspeaker and microphone (the kernel 1/4, 1/2, 1/4 around the tap). */
std::vector<float> capture (double gain, int delay, double noiseRms, int count = total)
{
    const auto sweep = generateSSSCustom (rate, sweepSamples, f1, f2, 0.0, 0.0, 0.0, 0.0);
    std::vector<float> out ((size_t) count, 0.0f);
    for (const auto& [offset, weight] : { std::pair { -1, 0.25 }, std::pair { 0, 0.5 }, std::pair { 1, 0.25 } })
        for (int i = 0; i < sweepSamples && startSilence + delay + offset + i < count; ++i)
            out[(size_t) (startSilence + delay + offset + i)] += (float) (gain * weight * sweep[(size_t) i]);
    juce::Random random (1234);
    for (auto& sample : out)
        sample += (float) (noiseRms * std::sqrt (3.0) * (2.0 * random.nextDouble() - 1.0));
    return out;
}

RecordingAnalysis analyse (const std::vector<float>& samples, bool raw = false, int silence = startSilence, int sampleRate = rate)
{
    return analyzeRecording (samples.data(), (int) samples.size(), sweepSamples, silence, raw, sampleRate, f1, f2, 0.0, 0.0, 0.0, true);
}

TEST (RecordingAnalysis, ADelayedTapIsFoundToASampleWithItsSnrAndAnOkVerdict)
{
    const auto result = analyse (capture (0.5, 480, 1e-4));
    ASSERT_TRUE (result.valid);
    EXPECT_NEAR (result.arrivalSamples, 480.0, 0.5);
    EXPECT_GE (result.snrDb, 40.0);
    EXPECT_FALSE (result.clipped);
    ASSERT_TRUE (result.hasRefusal);
    EXPECT_EQ (result.refusal.refusalClass, ArrivalRefusal::ok);
    EXPECT_FALSE (result.refusal.refused);
    EXPECT_EQ (result.refusal.ruleVersion, 3);
    // The segments of rule 2: a 1 s noise window and a 134076-sample search window.
    EXPECT_EQ (result.refusal.nseg, 1024);
    EXPECT_EQ (result.refusal.mN, 42);
    EXPECT_EQ (result.refusal.mR, 260);
    EXPECT_TRUE (result.refusal.hasRule1);
    EXPECT_TRUE (result.refusal.hasRule2);
    EXPECT_GE (result.refusal.nUp, 30);
    EXPECT_TRUE (std::isfinite (result.mlpPeakLinear));
    EXPECT_GT (result.mlpPeakLinear, 0.0);
}

TEST (RecordingAnalysis, ALouderClickAfterTheArrivalMakesItUnreliable)
{
    // A faint loudspeaker, then a knock in the end silence that stands far above it once the
    // sweep's processing gain is taken into account: the arrival can no longer be trusted.
    auto samples = capture (0.002, 480, 1e-5);
    for (int i = 0; i < 8; ++i)
        samples[(size_t) (startSilence + sweepSamples + 60000 + i)] += (i % 2 == 0 ? 0.9f : -0.9f);
    const auto result = analyse (samples);
    ASSERT_TRUE (result.valid);
    ASSERT_TRUE (result.refusal.hasRule2);
    EXPECT_EQ (result.refusal.refusalClass, ArrivalRefusal::unreliable);
    EXPECT_TRUE (result.refusal.refused);
    EXPECT_EQ (result.refusal.cause, 1);
    EXPECT_GT (result.refusal.eventOverDelta, 1.0);
    EXPECT_GT (result.refusal.peakOverSigmaEvent, result.refusal.peakOverSigma);
}

TEST (RecordingAnalysis, SilenceAndBadParametersAreInvalid)
{
    const std::vector<float> silence ((size_t) total, 0.0f);
    const auto quiet = analyse (silence);
    EXPECT_FALSE (quiet.valid);
    EXPECT_FALSE (quiet.clipped);
    EXPECT_TRUE (std::isnan (quiet.mlpPeakLinear));

    const auto samples = capture (0.5, 0, 1e-4);
    EXPECT_FALSE (analyzeRecording (samples.data(), 0, sweepSamples, startSilence, false, rate, f1, f2, 0, 0, 0, false).valid);
    EXPECT_FALSE (analyzeRecording (nullptr, total, sweepSamples, startSilence, false, rate, f1, f2, 0, 0, 0, false).valid);
    EXPECT_FALSE (analyzeRecording (samples.data(), total, sweepSamples, startSilence, false, rate, f2, f1, 0, 0, 0, false).valid);
    EXPECT_FALSE (analyzeRecording (samples.data(), total, sweepSamples, startSilence, false, 0.0, f1, f2, 0, 0, 0, false).valid);
    // A capture no longer than its sweep leaves no search window.
    EXPECT_FALSE (analyzeRecording (samples.data(), sweepSamples, sweepSamples, startSilence, false, rate, f1, f2, 0, 0, 0, false).valid);
}

TEST (RecordingAnalysis, ClippingStartsAtNinetyNinePercentOfFullScale)
{
    const struct
    {
        float sample;
        bool clipped;
    } cases[] = { { 0.99f, true }, { -0.99f, true }, { 0.9899f, false }, { 1.5f, true } };
    // A short sweep will do: clipping is read before anything else.
    for (const auto& c : cases)
    {
        std::vector<float> samples (8192, 0.0f);
        samples[10] = c.sample;
        EXPECT_EQ (analyzeRecording (samples.data(), 8192, 2048, 1000, false, rate, f1, f2, 0, 0, 0, false).clipped, c.clipped)
            << c.sample;
    }
}

TEST (RecordingAnalysis, AShortStartSilenceLeavesTheVerdictUntestable)
{
    const auto result = analyse (capture (0.5, 200, 1e-4), false, 1);
    ASSERT_TRUE (result.valid);
    EXPECT_EQ (result.refusal.refusalClass, ArrivalRefusal::untestable);
    EXPECT_FALSE (result.refusal.refused);
    EXPECT_EQ (result.refusal.nUp, 0);
    EXPECT_FALSE (result.refusal.hasRule1);
    EXPECT_FALSE (result.refusal.hasRule2);
}

TEST (RecordingAnalysis, RawModeSearchesTheFirst200MillisecondsWithoutANoiseEstimate)
{
    // No start silence: the window is the whole capture, there is no noise and the SNR is 80 dB.
    const auto sweep = generateSSSCustom (48000, sweepSamples, f1, f2, 0.0, 0.0, 0.0, 0.0);
    std::vector<float> samples ((size_t) sweepSamples + 20000, 0.0f);
    for (int i = 0; i < sweepSamples; ++i)
        samples[(size_t) (300 + i)] = 0.25f * sweep[(size_t) i];
    const auto result = analyzeRecording (samples.data(), (int) samples.size(), sweepSamples, 0, true, 48000.0, f1, f2, 0, 0, 0, true);
    ASSERT_TRUE (result.valid);
    EXPECT_NEAR (result.arrivalSamples, 300.0, 0.5);
    EXPECT_EQ (result.snrDb, 80.0);
    EXPECT_FALSE (result.hasRefusal);
    EXPECT_TRUE (std::isnan (result.mlpPeakLinear));
}

TEST (RecordingAnalysis, ANoiseOnlyCaptureIsNotAcceptedAsAnArrival)
{
    const auto result = analyse (capture (0.0, 0, 1e-3));
    ASSERT_TRUE (result.valid);
    EXPECT_TRUE (result.refusal.refused);
    EXPECT_NE (result.refusal.refusalClass, ArrivalRefusal::ok);
}

TEST (RecordingAnalysis, TheCriticalLevelSolvesTheFalseAlarmEquation)
{
    constexpr double alpha = 0.0010005003335835344;
    for (const double lambda : { 0.5, 3.0, 100.0, 1e5 })
    {
        const double x = refusalCriticalLevel (lambda);
        EXPECT_NEAR (lambda * x * std::exp (-x * x / 2.0), alpha, 1e-9 * alpha) << lambda;
    }
}

TEST (RecordingAnalysis, TheDoubleFftIsTheForwardDft)
{
    for (const int n : { 2, 16, 256 })
    {
        std::vector<double> re ((size_t) n), im ((size_t) n);
        juce::Random random (n);
        for (int i = 0; i < n; ++i)
        {
            re[(size_t) i] = random.nextDouble() - 0.5;
            im[(size_t) i] = random.nextDouble() - 0.5;
        }
        std::vector<std::complex<double>> expected ((size_t) n);
        for (int k = 0; k < n; ++k)
            for (int t = 0; t < n; ++t)
                expected[(size_t) k] += std::complex<double> (re[(size_t) t], im[(size_t) t])
                                        * std::polar (1.0, -2.0 * juce::MathConstants<double>::pi * k * t / n);
        fftDoubleInPlace (re.data(), im.data(), n);
        for (int k = 0; k < n; ++k)
        {
            EXPECT_NEAR (re[(size_t) k], expected[(size_t) k].real(), 1e-9) << n << " " << k;
            EXPECT_NEAR (im[(size_t) k], expected[(size_t) k].imag(), 1e-9) << n << " " << k;
        }
    }
}
} // namespace
} // namespace RezovErizo::Wizard
