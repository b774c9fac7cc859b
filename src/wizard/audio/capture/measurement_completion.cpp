/*
 * Follows one capture from start to end, checks its recording and passes each event on to a status
 * listener. The start event clears the old results and notes the device's xrun count; the
 * completion event compares against that baseline, so the two have to come in this order for the
 * same capture. Completion collects the xruns, the transfer findings and the sanity report in one
 * set of results, which a separate function turns into a refusal text. Logger, device layer,
 * processor and status listener may each be null; the step that needs the absent one is then
 * skipped or logged as failed.
 */
#include "wizard/audio/capture/measurement_completion.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/measurement_log_numbers.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace RezovErizo::Wizard
{
using L = WizardDebugLogger;

namespace
{
    // Inclusive in both directions: with 480000 samples expected, 478976 to 481024 pass.
    constexpr std::int64_t sampleCountTolerance = 1024;
    // Leads to a logged warning only; captureRefusalReason does not look at the level.
    constexpr double silenceThresholdDb = -60.0;

    // Shared by every handler of the process; it only thins out the progress log.
    std::atomic<std::uint64_t> progressCalls { 0 };
} // namespace

// A failed check does not end the function, so one run can log several faults. The report is
// filled in the same way without a logger. deviceRate is only printed and decides nothing.
RecordingSanityReport checkRecordingSanity (const juce::AudioBuffer<float>& recording, std::int64_t expectedSamples,
                                            double deviceRate, WizardDebugLogger* logger)
{
    const auto info = [logger] (const juce::String& text) {
        if (logger != nullptr)
            logger->log (L::info, L::audio, text);
    };
    const auto fault = [logger] (const juce::String& text) {
        if (logger != nullptr)
            logger->log (L::error, L::gen, text);
    };

    RecordingSanityReport report;
    report.channels = recording.getNumChannels();
    report.samples = recording.getNumSamples();
    report.expectedSamples = expectedSamples;
    // Tells a check that failed from one that never took place; captureRefusalReason ignores the
    // pass flags unless this is set.
    report.ran = true;

    info ("Recording info: " + juce::String (report.channels) + " channels, " + juce::String (report.samples) + " samples");
    info ("Expected: " + juce::String (expectedSamples) + " samples at " + plainNumber (deviceRate) + " Hz");

    report.channelCountPassed = report.channels == 1;
    if (report.channelCountPassed)
        info ("PASS: Channel count = 1 (mono)");
    else
        fault ("FAIL: Expected 1 channel, got " + juce::String (report.channels));

    const auto difference = std::abs (report.samples - expectedSamples);
    report.sampleCountPassed = difference <= sampleCountTolerance;
    if (report.sampleCountPassed)
        info ("PASS: Sample count = " + juce::String (report.samples) + " (expected: " + juce::String (expectedSamples) + ")");
    else
        fault ("FAIL: Expected ~" + juce::String (expectedSamples) + " samples, got " + juce::String (report.samples)
               + " (difference: " + juce::String (difference) + ")");

    // The code below reads channel 0 and divides by the sample count, so an empty buffer has to
    // leave here. Level and clipping then keep their initial values.
    if (report.channels < 1 || report.samples < 1)
    {
        info ("=== SANITY CHECK FAILED ===");
        return report;
    }

    // Only the first channel is measured, even when the channel count check has failed.
    const float* samples = recording.getReadPointer (0);
    // Summed in double, since a long recording adds very small squares to an already large total.
    double sum = 0.0;
    for (std::int64_t i = 0; i < report.samples; ++i)
    {
        const float square = samples[i] * samples[i];
        sum += square;
        if (std::abs (samples[i]) >= MeasurementAudioProcessor::clipLevel)
            ++report.clippedSamples;
    }
    const double rms = std::sqrt (sum / (double) report.samples);
    // The logarithm of zero is minus infinity, so digital silence reports -100 dB instead. An rms
    // of 0.1 gives -20 dB, one of 0.0005 about -66 dB, which triggers the warning below.
    report.rmsDb = rms > 0.0 ? 20.0 * std::log10 (rms) : -100.0;
    info ("Channel 0 (Mic) RMS: " + juce::String (report.rmsDb, 1) + " dB");
    if (report.rmsDb < silenceThresholdDb)
        fault ("WARNING: Channel 0 (Mic) appears silent (< " + plainNumber (silenceThresholdDb) + " dB)");
    if (report.clippedSamples > 0)
        info ("Channel 0 clipping: " + juce::String (report.clippedSamples) + " samples ("
              + juce::String ((double) report.clippedSamples * 100.0 / (double) report.samples, 2) + "%)");

    info (juce::String ("=== SANITY CHECK ") + (report.passed() ? "PASSED" : "FAILED") + " ===");
    return report;
}

// An empty result means there were no xruns and tells completed() to log nothing. Otherwise the
// wording depends on whether the fit found at least as many steps as xruns on each side.
juce::String twoStreamXrunGateLine (const TwoStreamMapReport& report)
{
    const auto xrunsIn = (std::int32_t) report.xrunsIn;
    // An absent output count adds nothing to the total.
    const auto xrunsOut = report.xrunsOutPresent ? (std::int32_t) report.xrunsOut : 0;
    const auto total = xrunsIn + xrunsOut;
    if (total <= 0)
        return {};
    const auto stepsOn = [&report] (std::int32_t side) {
        return (std::int32_t) std::count_if (report.steps.begin(), report.steps.end(),
                                             [side] (const TwoStreamStep& s) { return s.side == side; });
    };
    // The sides are compared separately, so a surplus on one cannot hide a gap on the other. With
    // 2 input xruns, no output xruns and one step on each side, 1 < 2 selects the log-only text
    // although two steps were found.
    if (stepsOn (2) < xrunsIn || stepsOn (1) < xrunsOut)
        return "Transfer-integrity gate: " + juce::String (total) + " xrun(s) during capture (log-only on this platform)";
    return "Transfer-integrity gate: " + juce::String (total)
           + " xrun(s) on the two-stream pair, located by the capture's fit - a settled step in a take's span drops the "
             "capture's pair (D-7, R3-A); no discard";
}

//==============================================================================
MeasurementCompletionHandler::MeasurementCompletionHandler (IMeasurementDeviceLayer* layer, WizardDebugLogger* debugLogger)
    : deviceLayer (layer), logger (debugLogger)
{
}

void MeasurementCompletionHandler::log (int level, int channel, const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (level, channel, text);
}

void MeasurementCompletionHandler::started()
{
    log (L::info, L::audio, "Measurement started callback");
    // Results of the previous capture must not count towards this one.
    checks = {};
    const auto count = deviceLayer != nullptr ? deviceLayer->currentDeviceXRunCount() : std::nullopt;
    // -1 stands for no baseline, whether the device layer or its count is absent; completed() then
    // skips the comparison.
    xrunsAtStart = count.value_or (-1);
    if (count.has_value() && *count >= 0)
        log (L::info, L::audio, "Transfer-integrity baseline: xrun count = " + juce::String (*count));
    if (statusListener != nullptr)
        statusListener->measurementStarted (currentOutputChannel);
}

void MeasurementCompletionHandler::progress (double fraction)
{
    if (++progressCalls % 100 == 0)
        log (L::info, L::audio, "Measurement progress: " + juce::String (100.0 * fraction, 1) + "%");
    if (statusListener == nullptr)
        return;

    // Stays 0 unless a recording is running and has a sweep source.
    double frequency = 0.0;
    if (processor != nullptr && processor->isRecording())
        if (const auto* source = processor->getSweepSource())
        {
            const auto& m = source->getSweepMetadata();
            // A straight line between the sweep's ends: f1 = 20, f2 = 20000 and a progress of 0.5
            // report 10010 Hz.
            frequency = m.f1 + (m.f2 - m.f1) * source->getProgress();
        }
    statusListener->measurementProgress (fraction, frequency);
}

void MeasurementCompletionHandler::completed()
{
    log (L::info, L::audio, "Measurement completed callback");

    // A cut pair capture brings its own xrun counts for both streams in the map report, so the
    // baseline from started() is not used for it.
    if (processor != nullptr && processor->wasCut())
    {
        const auto& report = processor->getMapReport();
        checks.xrunsDuringCapture = (std::int32_t) report.xrunsIn + (report.xrunsOutPresent ? (std::int32_t) report.xrunsOut : 0);
        if (const auto line = twoStreamXrunGateLine (report); line.isNotEmpty())
            log (L::error, L::gen, line);
    }
    else if (xrunsAtStart >= 0 && deviceLayer != nullptr)
        if (const auto now = deviceLayer->currentDeviceXRunCount())
        {
            // The device count runs on across captures, so only the growth belongs to this one: 3
            // at the start and 5 now make 2. It is stored and logged, but captureRefusalReason
            // does not read it.
            const int delta = *now - xrunsAtStart;
            checks.xrunsDuringCapture = delta;
            if (delta > 0)
                log (L::error, L::gen, "Transfer-integrity gate: " + juce::String (delta)
                                           + " xrun(s) during capture (log-only on this platform)");
        }

    log (L::info, L::audio, "=== RECORDING SANITY CHECK ===");
    if (processor == nullptr)
        log (L::error, L::gen, "Sanity check failed: no measurement processor");
    else if (processor->getRecording().getNumSamples() < 1 || processor->getRecording().getNumChannels() < 1)
        log (L::error, L::gen, "Sanity check failed: no recording available");
    else
    {
        // Taken before the sanity check, so an exception there does not lose the transfer
        // findings.
        checks.transfer = processor->getCaptureFindings();
        try
        {
            // Copying allocates and may throw, which is why it happens inside the try. After an
            // exception the sanity report stays as started() reset it.
            const juce::AudioBuffer<float> copy (processor->getRecording());
            const double rate = deviceLayer != nullptr ? deviceLayer->getCurrentSampleRate() : 0.0;
            checks.sanity = checkRecordingSanity (copy, (std::int32_t) processor->getRenderLength(), rate, logger);
        }
        catch (const std::exception& e)
        {
            log (L::error, L::gen, juce::String ("Sanity check exception: ") + e.what());
        }
    }

    // Comes last, with the results already in place, and is sent whatever the checks found.
    if (statusListener != nullptr)
        statusListener->measurementCompleted (currentOutputChannel);
}

// Gives the first reason that applies, or an empty string when none does. Silence, clipping and
// xruns are no reason here.
juce::String captureRefusalReason (const CaptureCheckResults& checks)
{
    // Asked before the short transfer, because samples lost to a full ring can also leave the
    // recording short, and this text names the cause.
    if (checks.transfer.ringOverflowed)
        return "the computer did not keep up with the microphone and samples were lost";
    // Applies to a finalized capture only: 470000 transferred of 480000 reads "only 470000 of
    // 480000 samples were recorded".
    if (checks.transfer.transferShort())
        return "only " + juce::String (checks.transfer.transferredSamples) + " of " + juce::String (checks.transfer.recordingSamples)
               + " samples were recorded";
    if (checks.sanity.ran && ! checks.sanity.channelCountPassed)
        return "the recording had " + juce::String (checks.sanity.channels) + " channels instead of 1";
    if (checks.sanity.ran && ! checks.sanity.sampleCountPassed)
        return "the recording had " + juce::String (checks.sanity.samples) + " samples where "
               + juce::String (checks.sanity.expectedSamples) + " were expected";
    return {};
}

void MeasurementCompletionHandler::stopped()
{
    log (L::info, L::audio, "Measurement stopped callback");
    if (statusListener != nullptr)
        statusListener->measurementStopped();
}

void MeasurementCompletionHandler::error (const juce::String& message)
{
    log (L::error, L::gen, "Measurement error callback: " + message);
    // Abort resets the capture without telling its listener, so the status listener gets the error
    // without a stop event from this reset.
    if (processor != nullptr)
        processor->abortMeasurement();
    currentOutputChannel = -1;
    if (statusListener != nullptr)
        statusListener->measurementError (message);
}
} // namespace RezovErizo::Wizard
