#pragma once

#include "wizard/capture_processing/diag_record.h"
#include "wizard/capture_processing/dsp_job_runner.h"
#include "wizard/dsp/multi_take_processor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <optional>

namespace RezovErizo::Wizard
{
class MeasurementManager;
class WizardDebugLogger;
struct GeoSweepSpec;

/** What a nearfield play's saves and multi-take commit (GeoRowTakeCommit) reach of the rest of
    the wizard: the page and the log, the session's level and take mode, the device pair, the
    measurement engine with its two-stream snapshots and the play's restart, the DSP jobs, the
    diagnostic records, the capture file names, the Left timing reference with the cross-session
    offset and the canonical timeline, the upload queue, the row's roll-back and end, and the
    start-offset capture's result. The page controller implements it. Every member is called on
    the message thread only. */
class GeoRowTakeCommitHost
{
public:
    virtual ~GeoRowTakeCommitHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;

    /** The session's playback level (linear) and whether its captures take several takes. */
    virtual float headroomGain() const = 0;
    virtual bool multiTakeSession() const = 0;
    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    virtual bool twoDevicePair() const = 0;
    /** A two-device pair is open. */
    virtual bool pairOpen() const = 0;
    /** The device's current sample rate in Hz; 0 without one. */
    virtual double deviceRateHz() const = 0;

    /** The measurement engine; null without one. Its export runs on a DSP job's thread. */
    virtual MeasurementManager* engine() = 0;
    /** Starts a play's capture on the engine; false when it did not start (or there is no engine). */
    virtual bool startPlayCapture (int channel, const GeoSweepSpec& plan, int takes, float gain) = 0;
    /** The poll runs at this period. */
    virtual void startPoll (int periodMs) = 0;
    /** Copies of the engine's two-stream capture; all empty without one. */
    virtual void makeCaptureSnapshots (std::shared_ptr<const juce::AudioBuffer<float>>& recording,
                                       std::shared_ptr<const MultiTakeProcessor::CaptureAlign>& align,
                                       std::shared_ptr<const MultiTakeProcessor::CaptureIntegrity>& integrity) = 0;
    /** The job on the DSP pool, then its completion on the message thread unless a newer
        generation cancelled it. */
    virtual void runDspJob (DspJobRunner::Job job, std::function<void()> completion, bool announce) = 0;
    /** The logger a job may write to from its thread; may be null. */
    virtual WizardDebugLogger* jobLogger() = 0;

    // The diagnostic records.
    virtual std::optional<DiagRecord> makeDiagRecord (const juce::String& kind) = 0;
    virtual void archiveDiagCapture (DiagRecord record, const juce::AudioBuffer<float>& recording) = 0;
    /** The pending record of the row with this serial; null when there is none. */
    virtual DiagRecord* pendingGeoRecord (int rowSerial) = 0;
    /** The pending records of the row's capture are archived with this disposition. */
    virtual void archiveGeoRecords (int disposition) = 0;

    /** The row's capture file, a shadow name while a re-measure keeps the old row. */
    virtual juce::File captureFile (int row, int channel, bool shadow) = 0;

    // The Left timing reference and the cross-session offset.
    /** The stored reference's Left channel while it is still a main speaker, else -1. */
    virtual int leftTimingReferenceChannel() const = 0;
    /** The output channel whose name says Left, else -1. */
    virtual int findLeftOutputChannel() const = 0;
    /** The session's stored reference (value, mode); false when it has none. */
    virtual bool readTimingReference (double& value, juce::String& mode) const = 0;
    /** The cross-session offset worked out again from the canonical Left reference. */
    virtual void applyCrossSessionOffset() = 0;
    /** The page's session rate state is sent again. */
    virtual void pushSessionRateState() = 0;
    /** The current audio stream's epoch. */
    virtual int streamEpoch() const = 0;
    /** The capture shifted onto the session's canonical timeline. */
    virtual void advanceOntoCanonicalTimeline (juce::AudioBuffer<float>& buffer, const char* kind) = 0;

    /** Queues every geo capture file that is neither queued nor held by the row in progress. */
    virtual void queuePendingGeoCaptureUploads() = 0;

    /** The row in flight goes back to what it was before. */
    virtual void rollBackRow() = 0;
    /** The sweep-end notice, with its reason when there is one. */
    virtual void pushSweepProcessing (const juce::String& reason) = 0;
    /** The page's text for a play refused as silent. */
    virtual juce::String noSoundMessage (int channel) const = 0;
    /** Live locating stops with the row, the page told when it was running. */
    virtual void endLiveLocatingWithRow() = 0;
    /** The take analysis is reset (deferred while a job may read it). */
    virtual void resetTakeAnalysisState() = 0;
    /** The poll stops unless something still needs it. */
    virtual void stopTimerIfIdle() = 0;
    /** The engine goes back to monitoring; nothing without one. */
    virtual void switchToMonitoringMode() = 0;
    /** The start-offset measurement's result for the page. */
    virtual void reportStartOffsetResult (int kind, const juce::String& message, const juce::String& detail) = 0;
};
} // namespace RezovErizo::Wizard
