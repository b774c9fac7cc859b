// The completion handler's checks of a finished capture: the recording sanity check, the
// xrun gate against the start's baseline, and its errors and stops passed on to the status
// listener, which always hears of a completion whatever the checks found.

#include "measurement_harness.h"

#include "wizard/audio/capture/measurement_completion.h"
#include "wizard/audio/capture/sweep_resource_manager.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo::Wizard;
using namespace RezovErizo::Testing;

// A row's buffer holds one constant level, so its RMS is that level: 0.1 gives 20 * log10 (0.1) =
// -20 dB, and zeros are reported at a floor of -100.0 dB. Silence and clipping are logged but
// leave passed() true.
TEST (RecordingSanityCheck, FailsOnlyOnTheChannelOrSampleCount)
{
    constexpr std::int64_t expected = 716800;
    struct Case
    {
        const char* name;
        int channels;
        int samples;
        float level;
        bool passes;
        std::vector<juce::String> lines; // each logged once
    };
    // The first two rows sit on either side of the tolerance: 716800 + 1024 = 717824 still passes,
    // one sample more fails. The third shows that it holds downwards too, and that the logged
    // difference carries no sign.
    const Case cases[] = {
        { "1024 more than expected", 1, (int) expected + 1024, 0.1f, true,
          { "PASS: Channel count = 1 (mono)", "PASS: Sample count = 717824 (expected: 716800)", "Channel 0 (Mic) RMS: -20.0 dB",
            "=== SANITY CHECK PASSED ===" } },
        { "1025 more than expected", 1, (int) expected + 1025, 0.1f, false,
          { "FAIL: Expected ~716800 samples, got 717825 (difference: 1025)", "=== SANITY CHECK FAILED ===" } },
        { "1025 fewer than expected", 1, (int) expected - 1025, 0.1f, false,
          { "FAIL: Expected ~716800 samples, got 715775 (difference: 1025)" } },
        { "stereo", 2, (int) expected, 0.1f, false, { "FAIL: Expected 1 channel, got 2", "=== SANITY CHECK FAILED ===" } },
        { "all zeros", 1, (int) expected, 0.0f, true,
          { "Channel 0 (Mic) RMS: -100.0 dB", "WARNING: Channel 0 (Mic) appears silent (< -60 dB)", "=== SANITY CHECK PASSED ===" } },
        { "no channels", 0, 0, 0.0f, false, { "FAIL: Expected 1 channel, got 0", "=== SANITY CHECK FAILED ===" } },
        { "at the clip level", 1, (int) expected, 0.99f, true,
          { "Channel 0 clipping: 716800 samples (100.00%)", "=== SANITY CHECK PASSED ===" } },
    };
    for (const auto& c : cases)
    {
        // A fresh logger for each row, so that a count of 1 means this row wrote the line and
        // wrote it once.
        WizardDebugLogger logger;
        // The row without channels gives an empty buffer; the check has to report it without
        // reading a sample.
        juce::AudioBuffer<float> recording (c.channels, c.samples);
        for (int ch = 0; ch < c.channels; ++ch)
            juce::FloatVectorOperations::fill (recording.getWritePointer (ch), c.level, c.samples);

        const auto report = checkRecordingSanity (recording, expected, 48000.0, &logger);
        EXPECT_EQ (report.passed(), c.passes) << c.name;
        for (const auto& line : c.lines)
            EXPECT_EQ (countLines (logger, line), 1) << c.name << ": " << line;
        // What was expected is logged whatever the outcome, even for a buffer without channels.
        EXPECT_EQ (countLines (logger, "Expected: 716800 samples at 48000 Hz"), 1) << c.name;
    }

    // The other side of the clip level: 0.99f counted as clipped in the table above, 0.9899f does
    // not, and with no clipped sample the clipping line is left out.
    WizardDebugLogger logger;
    juce::AudioBuffer<float> nearlyClipped (1, 1000);
    nearlyClipped.clear();
    nearlyClipped.setSample (0, 10, 0.9899f);
    EXPECT_EQ (checkRecordingSanity (nearlyClipped, 1000, 48000.0, &logger).clippedSamples, 0);
    EXPECT_FALSE (hasLineStartingWith (logger, "Channel 0 clipping: "));
}

// The handler runs without a processor here. The sanity check therefore cannot run and says so,
// and the listener must still hear of the completion.
TEST (MeasurementCompletionHandler, GatesXrunsAgainstTheStartAndAlwaysReportsTheCompletion)
{
    struct Case
    {
        // An empty count stands for a device that reports no xruns, which is not the same as a
        // count of zero.
        std::optional<int> atStart, atEnd;
        std::optional<int> during;
        bool gateLine;
    };
    // Row one: 8 at the end less 5 at the start is 3, which is logged. Row two gives a known 0 and
    // no line. With either count missing the difference stays empty instead of being taken as 0 or
    // as the raw count.
    const Case cases[] = {
        { 5, 8, 3, true }, { 5, 5, 0, false }, { std::nullopt, 4, std::nullopt, false }, { 2, std::nullopt, std::nullopt, false },
    };
    for (const auto& c : cases)
    {
        WizardDebugLogger logger;
        FakeMeasurementDeviceLayer layer;
        RecordingStatusListener status;
        MeasurementCompletionHandler handler (&layer, &logger);
        handler.setStatusListener (&status);
        // Set before started(), which passes this channel on to the listener; completed() reports
        // the same one.
        handler.setCurrentOutputChannel (3);

        // The count is changed between the two calls, so the result shows that started() reads the
        // baseline and completed() reads the count again.
        layer.xruns = c.atStart;
        handler.started();
        layer.xruns = c.atEnd;
        handler.completed();

        EXPECT_EQ (handler.lastChecks().xrunsDuringCapture, c.during);
        EXPECT_EQ (countLines (logger, "Transfer-integrity gate: 3 xrun(s) during capture (log-only on this platform)"),
                   c.gateLine ? 1 : 0);
        EXPECT_EQ (countLines (logger, "Sanity check failed: no measurement processor"), 1);
        EXPECT_EQ (status.calls, (std::vector<juce::String> { "started 3", "completed 3" }));
    }
}

// The handler is both the processor's listener and the one that ends it on an error, so the
// processor's own callbacks arrive through the handler at the status listener.
TEST (MeasurementCompletionHandler, AnErrorAbortsTheProcessorBeforeTheListenerHearsOfIt)
{
    WizardDebugLogger logger;
    FakeMeasurementDeviceLayer layer;
    SweepResourceManager sweeps (&logger);
    RecordingStatusListener status;
    MeasurementCompletionHandler handler (&layer, &logger); // outlives the processor, which stops on destruction
    MeasurementAudioProcessor processor (&layer, &logger, &sweeps, {});
    handler.setStatusListener (&status);
    processor.setListener (&handler);

    // Without a processor: the channel is still reset and the listener told.
    handler.setCurrentOutputChannel (1);
    handler.error ("Input clipping detected");
    // -1 is the value for no channel being captured.
    EXPECT_EQ (handler.getCurrentOutputChannel(), -1);

    handler.setProcessor (&processor);
    handler.setCurrentOutputChannel (2);
    // The start calls back into the handler, which is where "started 2" in the list below comes
    // from. Without a running capture the isMeasuring() check after the error would prove nothing.
    ASSERT_TRUE (processor.startMeasurement (2, 1, nullptr));
    handler.error ("Audio error occurred");
    EXPECT_FALSE (processor.isMeasuring());
    EXPECT_EQ (handler.getCurrentOutputChannel(), -1);
    // No "stopped" stands between the start and the error: the abort ends the processor without
    // its stopped callback, so the listener gets one final word for the capture.
    EXPECT_EQ (status.calls, (std::vector<juce::String> { "error Input clipping detected", "started 2",
                                                          "error Audio error occurred" }));
    EXPECT_EQ (countLines (logger, "Measurement error callback: Audio error occurred"), 1);

    // An explicit stop does report, even after the error has ended the capture. The single
    // callback line confirms that the abort before it was silent.
    processor.stopMeasurement();
    EXPECT_EQ (status.calls.back(), "stopped");
    EXPECT_EQ (countLines (logger, "Measurement stopped callback"), 1);
}
} // namespace

namespace
{
TEST (CaptureRefusal, ATakeThatLostSamplesOrCameOutOfShapeIsRefusedWithTheReason)
{
    using RezovErizo::Wizard::CaptureCheckResults;
    // Builds a take that passes on every count and then applies the row's change, so that a
    // refusal can come from nothing but the fields the row names.
    const auto with = [] (auto change) {
        CaptureCheckResults checks;
        checks.transfer = { false, 48000, 48000, true };
        checks.sanity.ran = true;
        checks.sanity.channelCountPassed = checks.sanity.sampleCountPassed = true;
        checks.sanity.channels = 1;
        checks.sanity.samples = checks.sanity.expectedSamples = 48000;
        change (checks);
        return checks;
    };
    struct Case
    {
        const char* name;
        CaptureCheckResults checks;
        const char* reason; // empty: the take is used
    };
    // Xruns, silence and clipping do not refuse a take. The sanity flags count only if the check
    // ran, and a transfer of 47000 out of 48000 samples counts as short only once it is finalised:
    // the same numbers are refused with finalized true and accepted with it false.
    const Case cases[] = {
        { "a clean take", with ([] (auto&) {}), "" },
        { "xruns alone", with ([] (auto& c) { c.xrunsDuringCapture = 3; }), "" },
        { "silence and clipping", with ([] (auto& c) { c.sanity.rmsDb = -100.0; c.sanity.clippedSamples = 9; }), "" },
        { "no sanity check ran", with ([] (auto& c) { c.sanity.ran = false; c.sanity.channelCountPassed = false; }), "" },
        { "ring overflow", with ([] (auto& c) { c.transfer.ringOverflowed = true; }),
          "the computer did not keep up with the microphone and samples were lost" },
        { "short transfer", with ([] (auto& c) { c.transfer.transferredSamples = 47000; }), "only 47000 of 48000 samples were recorded" },
        { "short but not finalised", with ([] (auto& c) { c.transfer.transferredSamples = 47000; c.transfer.finalized = false; }), "" },
        { "two channels", with ([] (auto& c) { c.sanity.channels = 2; c.sanity.channelCountPassed = false; }),
          "the recording had 2 channels instead of 1" },
        { "wrong length", with ([] (auto& c) { c.sanity.samples = 40000; c.sanity.sampleCountPassed = false; }),
          "the recording had 40000 samples where 48000 were expected" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (RezovErizo::Wizard::captureRefusalReason (c.checks), juce::String (c.reason)) << c.name;
}
} // namespace
