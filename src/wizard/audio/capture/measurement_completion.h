#pragma once

#include "wizard/audio/capture/measurement_audio_processor.h"
#include "wizard/audio/capture/measurement_status_listener.h"

#include <cstdint>
#include <optional>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** What the recording sanity check found in one finished recording. */
struct RecordingSanityReport
{
    bool ran = false;               // a recording with frames was examined
    bool channelCountPassed = false;
    bool sampleCountPassed = false;
    int channels = 0;
    std::int64_t samples = 0;
    std::int64_t expectedSamples = 0;
    double rmsDb = -100.0;          // channel 0
    std::int64_t clippedSamples = 0; // channel 0, |x| >= 0.99

    bool passed() const noexcept { return ran && channelCountPassed && sampleCountPassed; }
};

/** Examines a finished recording: one channel, expectedSamples within 1024, its level and
    its clipping, logging each finding. Only the channel and sample counts fail it. */
RecordingSanityReport checkRecordingSanity (const juce::AudioBuffer<float>& recording, std::int64_t expectedSamples,
                                            double deviceRate, WizardDebugLogger* logger);

/** The transfer-integrity gate of a cut pair capture: the pair's xruns, and whether the
    capture's fit located a step for each of them (then a step in a take already dropped
    the take). The log line, empty without xruns. */
juce::String twoStreamXrunGateLine (const TwoStreamMapReport& report);

/** What one capture's completion checks found, kept until the next start. */
struct CaptureCheckResults
{
    std::optional<int> xrunsDuringCapture; // none: no baseline or no device; a pair: both streams' xruns
    RecordingSanityReport sanity;
    CaptureFindings transfer;
};

/** Why a take whose completion checks failed must not be analysed, in words for the user
    ("samples were lost ..."); empty when the take may be used. A lost or short transfer,
    or a recording of the wrong channel or sample count, refuses it; xruns alone (which the
    two-stream fit accounts for) and silence or clipping (judged later) do not. */
juce::String captureRefusalReason (const CaptureCheckResults& checks);

/** The processor's listener: logs each capture event, keeps the xrun baseline of the
    transfer-integrity gate, runs the sanity check on every finished recording, aborts the
    processor on errors and passes each event on to the status listener. The checks only
    log and are kept (lastChecks) for the caller to judge the take; measurementCompleted is
    always called.

    Threads: message thread, except stopped, which comes on the thread that stops the
    capture and touches only the log and the status listener. */
class MeasurementCompletionHandler final : public MeasurementAudioProcessor::MeasurementListener
{
public:
    /** deviceLayer and logger may be null; neither is owned. */
    MeasurementCompletionHandler (IMeasurementDeviceLayer* deviceLayer, WizardDebugLogger* logger);

    /** Borrowed; null: none. */
    void setProcessor (MeasurementAudioProcessor* newProcessor) { processor = newProcessor; }
    void setStatusListener (MeasurementStatusListener* newListener) { statusListener = newListener; }
    void setCurrentOutputChannel (int channel) noexcept { currentOutputChannel = channel; }
    int getCurrentOutputChannel() const noexcept { return currentOutputChannel; }
    const CaptureCheckResults& lastChecks() const noexcept { return checks; }

    void started() override;
    void progress (double fraction) override;
    void completed() override;
    void stopped() override;
    void error (const juce::String& message) override;

private:
    void log (int level, int channel, const juce::String& text) const;

    IMeasurementDeviceLayer* const deviceLayer;
    WizardDebugLogger* const logger;
    MeasurementAudioProcessor* processor = nullptr;
    MeasurementStatusListener* statusListener = nullptr;
    int currentOutputChannel = -1;
    int xrunsAtStart = -1; // -1: no count was read
    CaptureCheckResults checks;
};
} // namespace RezovErizo::Wizard
