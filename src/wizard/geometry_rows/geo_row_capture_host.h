#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>

namespace RezovErizo::Wizard
{
struct GeoSweepSpec;

/** What the nearfield row's capture (GeoRowCapture) reaches of the rest of the wizard: the page
    and the log, the session's level and take mode, the device pair and its rate, the measurement
    engine's recording, settings and play start, the clock gate's refusal, the loopback's mapping,
    the row's end and roll-back and the sweep-end notice, the take set's start, the plays' commit
    and save, the take analysis, the diagnostic records, the input-silence watch and the poll timer. The page
    controller implements it. Every member is called on the message thread only. */
class GeoRowCaptureHost
{
public:
    virtual ~GeoRowCaptureHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** An event without a payload. */
    virtual void pushToPage (const juce::String& event) = 0;

    /** The session's playback level (linear) and whether its captures take several takes. */
    virtual float headroomGain() const = 0;
    virtual bool multiTakeSession() const = 0;
    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    virtual bool twoDevicePair() const = 0;

    /** The measurement engine exists. */
    virtual bool engineAvailable() const = 0;
    /** The engine's latest recording; null without an engine. */
    virtual const juce::AudioBuffer<float>* engineRecording() const = 0;
    /** The device's current sample rate in Hz; 0 without one. */
    virtual double deviceRateHz() const = 0;
    /** The engine's decision high-pass follows the play's lower band edge. */
    virtual void setDecisionHighPass (double cornerHz) = 0;
    /** The engine may use the long baseline again. */
    virtual void allowLongBaseline() = 0;
    /** Whether a capture must not start for want of the pair's clock check (refused: logged and the page
        told), and then whether a pass is what is missing. */
    struct ClockGateRefusal
    {
        bool refused = false;
        bool passNeeded = false;
    };
    virtual ClockGateRefusal refuseIfClockGateMissing() = 0;
    /** The loopback controller maps its positions through the device pair. */
    virtual void routeLoopbackThroughPair() = 0;
    /** Starts a play's capture on the engine; false when it did not start. */
    virtual bool startPlayCapture (int channel, const GeoSweepSpec& plan, int takes, float gain) = 0;
    /** The play's take set begins afresh. */
    virtual void beginTakeSet() = 0;
    /** The engine's recording (and its raw capture when cut) is high-passed at the play's lower
        band edge; nothing without a usable corner. */
    virtual void applyRecordingBandHighPass (double cornerHz) = 0;
    /** A multi-take session's play capture goes to the take commit. */
    virtual void commitMultiTakeCapture (int channel) = 0;
    /** A single-take session's play capture is saved; then done runs, unless the save was dropped. */
    virtual void saveRecording (int channel, std::function<void()> done) = 0;
    /** The take analysis is reset (deferred while a job may read it). */
    virtual void resetTakeAnalysisState() = 0;

    /** The row's last play is done: its files, arrivals and the page's report (the row's end). */
    virtual void finishRow() = 0;
    /** The row in flight goes back to what it was before (its files, its snapshot). */
    virtual void rollBackRow() = 0;
    /** The sweep-end notice, with its reason when there is one. */
    virtual void pushSweepProcessing (const juce::String& reason) = 0;
    /** The pending diagnostic records of the row's capture are archived with this disposition. */
    virtual void archiveGeoRecords (int disposition) = 0;
    /** The input-silence watch is armed unless it already is, or disarmed. */
    virtual void armInputSilenceWatch() = 0;
    virtual void disarmInputSilenceWatch() = 0;
    /** The poll runs at this period. */
    virtual void startPoll (int periodMs) = 0;
};
} // namespace RezovErizo::Wizard
