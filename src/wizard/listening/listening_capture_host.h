#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace RezovErizo::Wizard
{
struct MultiTakeProfile;

/** What a listening position's capture (ListeningCapture) reaches of the rest of the wizard: the
    page and the log, the capture start's guards and refusals, the speaker table's enabled and
    subwoofer outputs, the measurement engine's set-up, start and stop, the loopback marker and
    mapping, the input-silence watch, the processing jobs' pending takes and busy flag, the
    position's completion, the diagnostic records and the poll timer. The page controller
    implements it. Every member is called on the message thread only. */
class ListeningCaptureHost
{
public:
    virtual ~ListeningCaptureHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** An event without a payload. */
    virtual void pushToPage (const juce::String& event) = 0;

    /** The guards every capture start shares: true when the start must not go ahead (the
        refusal logged and the page told). */
    virtual bool refuseWhileBusy (const char* native) = 0;
    virtual bool refuseIfDeviceUnusable (const juce::String& what) = 0;
    virtual bool refuseIfClockGateMissing (const juce::String& what) = 0;
    /** The pair's clock check has no pass for its current epoch. */
    virtual bool clockGatePassMissing() const = 0;
    /** The streaming upload's grid ordinals handed out so far. */
    virtual int uploadGridHighWater() const = 0;
    /** The resumed measurement's saved recordings could not be listed; rebuildImportedPositions asks again. */
    virtual bool serverFileListUnknown() const = 0;
    virtual void rebuildImportedPositions() = 0;

    /** The speaker table's rows: enabled, and played as a subwoofer. */
    virtual const std::vector<bool>& enabledOutputs() const = 0;
    virtual const std::vector<bool>& subwooferOutputs() const = 0;
    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    virtual bool twoDevicePair() const = 0;
    /** The device's current sample rate in Hz; 0 without one. */
    virtual double deviceRateHz() const = 0;
    /** The pre-roll of every channel after the position's first, in seconds. */
    virtual double preRollSeconds() const = 0;

    /** Live localization is stopped when it runs; whether it ran. */
    virtual bool stopLocalizationIfRunning() = 0;
    /** The measurement engine exists. */
    virtual bool engineAvailable() const = 0;
    /** The engine records from the microphone input in the session's take mode with its frozen profile. */
    virtual void prepareEngineForPosition (bool multiTake, const MultiTakeProfile* frozen) = 0;
    /** The engine plays at gain (linear) and may use the long baseline again. */
    virtual void prepareEngineForChannel (float gain) = 0;
    /** Starts a channel's capture with this many takes; false when it did not start. */
    virtual bool startChannelMeasurement (int channel, int takes) = 0;
    virtual void stopEngine() = 0;
    virtual void switchEngineToMonitoring() = 0;
    /** The loopback controller maps its positions through the device pair. */
    virtual void routeLoopbackThroughPair() = 0;
    /** The loopback marker of a position's start, when the loopback reference serves it. */
    virtual void placeLoopbackMarker() = 0;

    /** The session rate is latched at the first capture; the OS input level is folded in. */
    virtual void latchSessionRateAtFirstCapture() = 0;
    virtual void captureOsInputLevel() = 0;
    /** A silent input is reported again, and the input-silence watch is armed unless it is. */
    virtual void armInputSilenceWatch() = 0;
    virtual void disarmInputSilenceWatch() = 0;
    /** The pending diagnostic records of the listening captures are archived with this disposition. */
    virtual void archiveListeningRecords (int disposition) = 0;

    /** A processing job runs or waits. */
    virtual bool processingBusy() const = 0;
    virtual void discardPendingTakes() = 0;
    /** The position's every channel is processed: its files, arrivals and the page's report. */
    virtual void finishPositionRecording() = 0;
    /** The sweep-end notice, with its reason when there is one. */
    virtual void pushSweepProcessing (const juce::String& reason) = 0;

    /** The poll runs at this period, or stops once nothing needs it. */
    virtual void startPoll (int periodMs) = 0;
    virtual void stopPollIfIdle() = 0;
};
} // namespace RezovErizo::Wizard
