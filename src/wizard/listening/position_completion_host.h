#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;
struct RecordedPosition;

/** What a listening position's completion (PositionCompletion) reaches of the rest of the wizard:
    the page and the log, the capture's end (the input-silence watch, the OS input level, the poll,
    the engine's monitoring), the pending takes' discard and the sweep-end notice, the device's
    stream epoch and timing key, the loopback's stop marker, the uploads (the position's queueing,
    the measurement create, the held diagnostic captures), the kept measurement and the capture
    clock fields. The page controller implements it. Every member is called on the message thread
    only. */
class PositionCompletionHost
{
public:
    virtual ~PositionCompletionHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** The logger a dropped create is reported to; null without one. */
    virtual WizardDebugLogger* logger() const = 0;

    /** The capture is over: the input-silence watch disarmed, the microphone's OS input level
        folded into the session's tally, the poll stopped unless something else needs it, and the
        engine (when there is one) back to monitoring; in that order. */
    virtual void disarmInputSilenceWatch() = 0;
    virtual void captureOsInputLevel() = 0;
    virtual void stopTimerIfIdle() = 0;
    virtual void switchToMonitoringMode() = 0;

    /** The position's channel states and their files go (once no DSP job runs). */
    virtual void discardPendingTakes() = 0;
    /** The sweep-end notice, with its reason when there is one. */
    virtual void pushSweepProcessing (const juce::String& reason) = 0;

    /** The device layer's current stream epoch and its timing key. */
    virtual int streamEpochGeneration() const = 0;
    virtual juce::String timingEpochKey() const = 0;
    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    virtual bool twoDevicePair() const = 0;
    /** The session clock fields and the alignment verdict of the captures' records. */
    virtual void appendCaptureClockFields (juce::DynamicObject& object, bool twoStream, const juce::var* captureRecords,
                                           int count) = 0;

    /** A loopback controller runs and its reference can time a position. */
    virtual bool loopbackReferenceUsable() const = 0;
    /** Closes an earlier position's loopback recovery still pending. */
    virtual void closePendingLoopbackRecovery() = 0;
    /** The loopback's stop marker at the master stream's current position. */
    virtual void scheduleLoopbackStopMarker() = 0;
    /** The poll runs at this period. */
    virtual void startPoll (int periodMs) = 0;

    /** An upload manager exists, and then whether it has a server measurement. */
    virtual bool uploadsAvailable() const = 0;
    virtual bool hasActiveMeasurement() const = 0;
    /** The position's files go onto the streaming upload's queue. */
    virtual void queuePositionForUpload (RecordedPosition& position) = 0;
    /** Runs the measurement create on a one-off worker; its result comes back to
        PositionCompletion::handleStreamingCreateResult on the message thread. */
    virtual void launchStreamingCreate() = 0;
    /** The diagnostic captures held for the measurement go up now. */
    virtual void flushHeldDiagCaptures (const juce::String& measurementId) = 0;
    /** A measurement kept for a resubmit no longer matches. */
    virtual void markKeptMeasurementChanged() = 0;
};
} // namespace RezovErizo::Wizard
