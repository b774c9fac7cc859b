#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_flow/speaker_group_rules.h"

namespace RezovErizo::Wizard
{
// The groups page's natives: the page builds the groups and mirrors each change here; every
// change sends the whole list back as "onSpeakerGroups", which the page re-renders from. The
// channel numbers are the page's to keep sensible. Message thread; each completes with no value.

namespace
{
using Log = WizardDebugLogger;
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
} // namespace

void WebWizardController::nativeCreateGroup (const juce::Array<juce::var>& args, Completion completion)
{
    auto& groups = wizardState.speakerGroups;
    if ((int) groups.size() >= maxSpeakerGroups)
        log (Log::warning, juce::String::fromUTF8 ("WebWizard: createGroup refused \xe2\x80\x94 at the 32-group maximum"));
    else
        groups.push_back (speakerGroupFromPage (args[0]));
    pushSpeakerGroups(); // also re-synchronises the page after a refusal
    completion (juce::var());
}

void WebWizardController::nativeUpdateGroup (const juce::Array<juce::var>& args, Completion completion)
{
    const auto& o = args[0];
    const int index = (int) o.getProperty ("index", -1);
    auto& groups = wizardState.speakerGroups;
    if (index >= 0 && index < (int) groups.size())
    {
        auto& group = groups[(size_t) index];
        applySpeakerGroupEdit (group, o);
        // A group that follows its main loudspeaker keeps that name whatever the page sent.
        syncGroupNameFromMain (group, wizardState.speakerTable);
        pushSpeakerGroups();
    }
    completion (juce::var());
}

void WebWizardController::nativeDeleteGroup (const juce::Array<juce::var>& args, Completion completion)
{
    // No index is no group: a missing argument must not read as group 0.
    const bool given = ! args[0].isVoid() && ! args[0].isUndefined();
    const int index = (int) args[0];
    auto& groups = wizardState.speakerGroups;
    if (given && index >= 0 && index < (int) groups.size())
    {
        groups.erase (groups.begin() + index);
        pushSpeakerGroups();
    }
    completion (juce::var());
}

void WebWizardController::nativeReorderGroups (const juce::Array<juce::var>& args, Completion completion)
{
    if (const auto* order = args[0].getArray())
    {
        auto reordered = reorderSpeakerGroups (wizardState.speakerGroups, *order);
        if (reordered.accepted)
        {
            wizardState.speakerGroups = std::move (reordered.groups);
            pushSpeakerGroups();
        }
        else
        {
            log (Log::warning, reordered.refusal);
        }
    }
    completion (juce::var());
}

void WebWizardController::nativeClearAllGroups (const juce::Array<juce::var>&, Completion completion)
{
    wizardState.speakerGroups.clear();
    pushSpeakerGroups();
    completion (juce::var());
}

void WebWizardController::nativeResetSpeakerGroupsForNewMeasureFlow (const juce::Array<juce::var>&, Completion completion)
{
    resetSpeakerGroups();
    completion (juce::var());
}

void WebWizardController::nativeUseDefaultGroups (const juce::Array<juce::var>&, Completion completion)
{
    wizardState.speakerGroups = defaultSpeakerGroups (wizardState.speakerTable);
    pushSpeakerGroups();
    completion (juce::var());
}

void WebWizardController::nativeSetChannelOrder (const juce::Array<juce::var>& args, Completion completion)
{
    // The page applies the order to its own group order; nothing is kept here.
    log (Log::info, "WebWizard: setChannelOrder = " + args[0].toString());
    completion (juce::var());
}

void WebWizardController::nativeSetUseThxCrossovers (const juce::Array<juce::var>& args, Completion completion)
{
    wizardState.useThxCrossovers = (bool) args[0];
    log (Log::info, juce::String ("WebWizard: setUseThxCrossovers = ") + (wizardState.useThxCrossovers ? "true" : "false"));
    completion (juce::var());
}
} // namespace RezovErizo::Wizard
