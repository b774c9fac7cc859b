#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace RezovErizo::Wizard
{
struct GeoSweepSpec;

/** What the nearfield row's capture (GeoRowCapture) reaches of the rest of the wizard: the page
    and the log, the session's level and take mode, the device pair, the measurement engine's
    recording and its play start, the row's roll-back and the sweep-end notice, the take set's
    start, the diagnostic records, the input-silence watch and the poll timer. The page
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
    /** Starts a play's capture on the engine (the long baseline allowed again); false when it did not start. */
    virtual bool startPlayCapture (int channel, const GeoSweepSpec& plan, int takes, float gain) = 0;
    /** The play's take set begins afresh. */
    virtual void beginTakeSet() = 0;

    /** The row in flight goes back to what it was before (its files, its snapshot). */
    virtual void rollBackRow() = 0;
    /** The sweep-end notice, with its reason when there is one. */
    virtual void pushSweepProcessing (const juce::String& reason) = 0;
    /** The pending diagnostic records of the row's capture are archived with this disposition. */
    virtual void archiveGeoRecords (int disposition) = 0;
    /** The input-silence watch is armed unless it already is. */
    virtual void armInputSilenceWatch() = 0;
    /** The poll runs at this period. */
    virtual void startPoll (int periodMs) = 0;
};
} // namespace RezovErizo::Wizard
