#pragma once

#include "wizard/capture_processing/dsp_job_runner.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>

namespace RezovErizo::Wizard
{
class MeasurementManager;
class WizardDebugLogger;
struct ChannelCaptureState;

/** What the listening channels' commit (ListeningTakeCommit) reaches of the rest of the wizard:
    the page and the log, the measurement engine, the device's rate and pair, the speaker table's
    subwoofers, the session's "Positions" folder, the DSP jobs, the Left timing reference, the
    canonical timeline shift, the session rate's state on the page, and the listening loop's
    channel states, next capture, completion check and stop. The page controller implements it.
    Every member is called on the message thread only. */
class ListeningTakeCommitHost
{
public:
    virtual ~ListeningTakeCommitHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** The logger the combine jobs write to; null without one. */
    virtual WizardDebugLogger* logger() const = 0;

    /** The measurement engine; null without one. A save's job uses it off the message thread
        while it runs (the engine outlives the jobs). */
    virtual MeasurementManager* engine() = 0;
    /** The device's current sample rate in Hz; 0 without one. */
    virtual double deviceRateHz() const = 0;
    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    virtual bool twoDevicePair() const = 0;
    /** The speaker table marks this output as a subwoofer. */
    virtual bool isSubwoofer (int channel) const = 0;
    /** The session's folder of listening recordings. */
    virtual juce::File positionsFolder() = 0;

    /** Runs job on the DSP pool, then completion here unless a newer generation cancelled it. */
    virtual void runDspJob (DspJobRunner::Job job, std::function<void()> completion, bool announce) = 0;

    /** The session's timing reference and its mode; false without one. */
    virtual bool readTimingReference (double& reference, juce::String& mode) = 0;
    /** The Left speaker is known: a Left timing reference channel, or an output named Left. */
    virtual bool leftSpeakerKnown() = 0;
    /** Moves a committed capture onto the session's canonical timeline. */
    virtual void advanceOntoCanonicalTimeline (juce::AudioBuffer<float>& buffer, const char* kind) = 0;
    /** The session rate's state goes to the page again. */
    virtual void pushSessionRateState() = 0;

    /** The channel's capture state, made when it has none. */
    virtual ChannelCaptureState& channelCaptureState (int channel) = 0;
    /** Starts the listening capture under the cursor (a retried channel, once every listed one started). */
    virtual void startListeningChannelCapture() = 0;
    /** A channel's save ended: the position completes once every channel's has. */
    virtual void checkPositionComplete() = 0;
    /** The position is given up, as when the engine stops. */
    virtual void stopPosition() = 0;
};
} // namespace RezovErizo::Wizard
