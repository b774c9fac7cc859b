#pragma once

#include "wizard/clock/timing_references_host.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;
class SessionTiming;
class LoopbackEngineSetup;
struct DeviceState;
struct SessionFilesState;
struct WizardState;
struct TimingState;

/** The standoff (mm) the nearfield row of channel was measured at: its speaker row's, else its
    latest capture record's, else the one kept with the session's canonical Left reference when
    channel is that reference's; 0 when none is known. */
double storedStandoffMm (const SessionFilesState& files, const TimingState& timing, int channel);

/** The largest cross-session offset (samples) a reopen of the pair can explain: the pair maps
    both streams by their time stamps, so what a reopen moves past them is at most the devices'
    reported latencies (a driver whose report is off by all of it), one 1 ms bus frame per device,
    and the Left speaker's flight across twice the standoff (the microphone parked again at the
    standoff, on either side of where it stood). 0 when the rate is not known (no bound). */
double crossSessionOffsetBound (double sampleRateHz, int inputLatencySamples, int outputLatencySamples, double standoffMm);

/** The session's choice of timing reference as the page makes it: the loopback (a cable from a
    spare output to a spare input) or the Left loudspeaker's nearfield arrival; the channel lists the
    page offers for both; the loopback channels, refused when they collide with an enabled speaker
    output or the microphone input (the previous selection stands); and which channel is Left (the
    stored reference's while it is still a main speaker, else the channel whose name says Left).

    The Left timing reference's own rules are here as well: its state as the page shows it and
    whether the start offset can be measured, its record as the canonical one before an in-session
    reopen, its invalidation, and the cross-session offset that moves later captures onto the
    canonical Left arrival's timeline. The choice, the channels, the references and the offset are
    the session timing's (TimingState), which capture, the poll and the upload metadata read too.

    Threads: every member belongs to the message thread; no lock. The host, the device layer, the
    wizard state, the session timing, the loopback engine's set-up, the device state and the session
    files' state outlive this object. */
class TimingReferences
{
public:
    using Host = TimingReferencesHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    TimingReferences (Host& host, WizardAudioDeviceManager& devices, const WizardState& wizardState, SessionTiming& timing,
                      LoopbackEngineSetup& loopbackEngine, const DeviceState& device, const SessionFilesState& files);

    /** An enabled loudspeaker of the speaker table. */
    bool isEnabledSpeaker (int channel) const;
    /** The stored reference's Left channel, else the channel whose name says Left; -1 when neither. */
    int leftChannelCandidate() const;

    // The Left timing reference.
    /** The start offset can be measured now; offerable (when given): the page may offer it. */
    bool canMeasureStartOffset (bool* offerable) const;
    /** The page's view {state, channel, label, standoffMm, canRemeasure}. */
    void buildLeftTimingRefState (juce::var& out) const;
    /** The canonical record's Left channel while it is still a main speaker, else -1. */
    int leftTimingReferenceChannel() const;
    /** The output channel that is the Left speaker (a usable pin wins), else -1. */
    int findLeftOutputChannel() const;
    /** The speaker's name as every screen shows it: the user's, else "Speaker <channel + 1>". */
    juce::String outputChannelLabel (int channel) const;
    /** Before an in-session reopen: this session's valid Left reference becomes the canonical record
        a Left measured again is compared with (logged either way once there are captures). */
    void recordCanonicalLeftReference();
    /** The Left nearfield reference invalid, its mode gone, and the cross-session offset cleared, without a word. */
    void dropLeftReferenceAndCrossSessionOffset();
    /** As dropLeftReferenceAndCrossSessionOffset, logged with reason and the page's rate state told;
        nothing when neither was valid. */
    void invalidateLeftTimingReference (const juce::String& reason);
    /** The cross-session offset worked out again from the canonical Left reference; none without one.
        An offset past crossSessionOffsetBound means the microphone was not in front of the Left
        speaker (or the capture is corrupted): it is refused, the Left reference goes with it, and
        the timing state's crossSessionOffsetRefusal says what to do. */
    void applyCrossSessionOffset();
    /** Shifts a multi-take capture by the cross-session offset when one applies; warns when a
        canonical Left reference is present but this session has none yet. */
    void advanceCaptureOntoCanonicalTimeline (juce::AudioBuffer<float>& buffer, const char* kind);

    // The page's functions.
    /** true: the loopback is the reference, its engine set up; false: the engine silent. Answers nothing. */
    void nativeSetUseLoopback (const juce::Array<juce::var>& args, Completion completion);
    /** The open device's outputs {index, name (the speaker's own when it has one), hardwareName}; void without a device. */
    void nativeGetOutputChannelList (const juce::Array<juce::var>& args, Completion completion);
    /** The recording device's inputs {index, name}; void without a device. */
    void nativeGetLoopbackInputChannelList (const juce::Array<juce::var>& args, Completion completion);
    /** Whether the channel was taken: not an enabled speaker output. */
    void nativeSelectLoopbackOutputChannel (const juce::Array<juce::var>& args, Completion completion);
    /** Whether the channel was taken: not the microphone input. */
    void nativeSelectLoopbackInputChannel (const juce::Array<juce::var>& args, Completion completion);
    /** (outputSide, channel): whether a selection of that channel would be taken. */
    void nativeIsLoopbackChannelFree (const juce::Array<juce::var>& args, Completion completion);
    void nativeAutoSelectLeftChannel (const juce::Array<juce::var>& args, Completion completion);
    /** The Left channel when a cross-session offset is owed against a stored Left reference, else -1. */
    void nativeCrossSessionResumeLeftFirstChannel (const juce::Array<juce::var>& args, Completion completion);
    /** The Left nearfield arrival is the reference, on the channel given; the engine silent. */
    void nativeSetLeftTimingReferenceChannel (const juce::Array<juce::var>& args, Completion completion);
    /** Refused (logged): the Left fiducial comes from the nearfield pass only. Answers false. */
    void nativeComputeLeftTimingReferenceFiducial (const juce::Array<juce::var>& args, Completion completion);
    void nativeHasSessionCaptures (const juce::Array<juce::var>& args, Completion completion);

private:
    /** A main speaker: inside the speaker table, enabled, neither subwoofer nor height. */
    bool isMainSpeakerChannel (int channel) const;

    Host& host;
    WizardAudioDeviceManager& devices;
    const WizardState& wizardState;
    SessionTiming& timing;
    LoopbackEngineSetup& loopbackEngine;
    const DeviceState& device;      // the Left pin and whether the page is in the measurement flow
    const SessionFilesState& files; // the nearfield rows' standoffs

    JUCE_DECLARE_NON_COPYABLE (TimingReferences)
};
} // namespace RezovErizo::Wizard
