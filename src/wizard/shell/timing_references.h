#pragma once

#include "wizard/shell/timing_references_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;
class SessionTiming;
class LoopbackEngineSetup;
struct WizardState;

/** The session's choice of timing reference as the page makes it: the loopback (a cable from a
    spare output to a spare input) or the Left loudspeaker's nearfield arrival; the channel lists the
    page offers for both; the loopback channels, refused when they collide with an enabled speaker
    output or the microphone input (the previous selection stands); and which channel is Left (the
    stored reference's while it is still a main speaker, else the channel whose name says Left).
    The choice and the channels are the session timing's (TimingState), which capture, the poll and
    the upload metadata read too.

    Threads: every member belongs to the message thread; no lock. The host, the device layer, the
    wizard state, the session timing and the loopback engine's set-up outlive this object. */
class TimingReferences
{
public:
    using Host = TimingReferencesHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    TimingReferences (Host& host, WizardAudioDeviceManager& devices, const WizardState& wizardState, SessionTiming& timing,
                      LoopbackEngineSetup& loopbackEngine);

    /** An enabled loudspeaker of the speaker table. */
    bool isEnabledSpeaker (int channel) const;
    /** The stored reference's Left channel, else the channel whose name says Left; -1 when neither. */
    int leftChannelCandidate() const;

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
    Host& host;
    WizardAudioDeviceManager& devices;
    const WizardState& wizardState;
    SessionTiming& timing;
    LoopbackEngineSetup& loopbackEngine;

    JUCE_DECLARE_NON_COPYABLE (TimingReferences)
};
} // namespace RezovErizo::Wizard
