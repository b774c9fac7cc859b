#pragma once

#include "wizard/capture_flow/speaker_groups_page_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
struct WizardState;

/** The groups page: the page builds the loudspeaker groups and mirrors each change here; every
    change sends the whole list back, and a refused create sends it too so that the page
    re-synchronises. Also the page's channel order (logged only) and the THX crossover choice. The
    channel numbers are the page's to keep sensible.

    The groups are the wizard state's; this object keeps nothing of its own.

    Threads: every member belongs to the message thread; no lock. The host and the wizard state
    outlive this object. */
class SpeakerGroupsPage
{
public:
    using Host = SpeakerGroupsPageHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    SpeakerGroupsPage (Host& hostToUse, WizardState& state) : host (hostToUse), wizardState (state) {}

    // The page's calls; each completes with no value.
    void nativeCreateGroup (const juce::Array<juce::var>& args, Completion completion);
    void nativeUpdateGroup (const juce::Array<juce::var>& args, Completion completion);
    void nativeDeleteGroup (const juce::Array<juce::var>& args, Completion completion);
    void nativeReorderGroups (const juce::Array<juce::var>& args, Completion completion);
    void nativeClearAllGroups (const juce::Array<juce::var>& args, Completion completion);
    void nativeResetSpeakerGroupsForNewMeasureFlow (const juce::Array<juce::var>& args, Completion completion);
    void nativeUseDefaultGroups (const juce::Array<juce::var>& args, Completion completion);
    void nativeSetChannelOrder (const juce::Array<juce::var>& args, Completion completion);
    void nativeSetUseThxCrossovers (const juce::Array<juce::var>& args, Completion completion);

private:
    Host& host;
    WizardState& wizardState;
};
} // namespace RezovErizo::Wizard
