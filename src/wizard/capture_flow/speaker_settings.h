#pragma once

#include "wizard/capture_flow/speaker_settings_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
struct WizardState;
struct DeviceState;

/** The loudspeaker page: the edits of the speaker table (enabled, name, type), the list of
    loudspeakers switched off whose removal is still pending, the Left/Right pins and the identify
    tone that other pages' tests play too.

    It keeps no state of its own: the table and the groups are the wizard state's, the pins the
    session devices' (DeviceState), the pending list the speaker removal's; the tone plays at the
    capture state's headroomGain.

    Threads: every member belongs to the message thread; no lock. The host, the wizard state, the
    device state and the headroom gain outlive this object. */
class SpeakerSettings
{
public:
    using Host = SpeakerSettingsHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    SpeakerSettings (Host& host, WizardState& wizardState, DeviceState& device, const float& headroomGain);

    // The page's calls; each completes with no value and reports nothing to the page on a bad argument.
    void nativeToggleSpeaker (const juce::Array<juce::var>& args, Completion completion);
    void nativeSetSpeakerEnabled (const juce::Array<juce::var>& args, Completion completion);
    void nativeSetSpeakerName (const juce::Array<juce::var>& args, Completion completion);
    void nativeSetSpeakerType (const juce::Array<juce::var>& args, Completion completion);
    void nativeIdentifySpeaker (const juce::Array<juce::var>& args, Completion completion);
    void nativeStopIdentify (const juce::Array<juce::var>& args, Completion completion);
    void nativeSetLeftRightPin (const juce::Array<juce::var>& args, Completion completion);
    void nativePlayIdentifyTone (const juce::Array<juce::var>& args, Completion completion);

    /** Full-band pink noise on the channel at headroomGain; a geometry test sweep ends first. */
    void startIdentifyTone (int channel);
    /** monitorInput: the input meter keeps running while the tone plays (the geometry page). */
    void startIdentifyToneOn (int channel, bool monitorInput);
    /** Stops the test tone and takes it out of the playback mixer, which releases it. */
    void releaseTestTone();

private:
    Host& host;
    WizardState& wizardState;
    DeviceState& device;
    const float& headroomGain;
};
} // namespace RezovErizo::Wizard
