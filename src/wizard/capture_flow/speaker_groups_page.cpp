/*
 * Applies the page's group edits to the one list in the wizard state, with the rules themselves
 * left to the speaker group functions. Groups have no id: a group is its position in the list, so
 * an index from the page holds only until the next create, delete or reorder. Each method calls
 * its completion on every path, refusals included, because the page's call stays unresolved until
 * then.
 */
#include "wizard/capture_flow/speaker_groups_page.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_flow/speaker_group_rules.h"

namespace RezovErizo::Wizard
{
namespace
{
using Log = WizardDebugLogger;
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
} // namespace

void SpeakerGroupsPage::nativeCreateGroup (const juce::Array<juce::var>& args, Completion completion)
{
    auto& groups = wizardState.speakerGroups;
    // With 31 groups one more fits; with 32 the list stays as it is.
    if ((int) groups.size() >= maxSpeakerGroups)
        host.log (Log::warning, juce::String::fromUTF8 ("WebWizard: createGroup refused \xe2\x80\x94 at the 32-group maximum"));
    else
        groups.push_back (speakerGroupFromPage (args[0]));
    host.pushSpeakerGroups(); // also re-synchronises the page after a refusal
    completion (juce::var());
}

void SpeakerGroupsPage::nativeUpdateGroup (const juce::Array<juce::var>& args, Completion completion)
{
    const auto& o = args[0];
    // An argument that is not an object also yields -1, so the call changes nothing.
    const int index = (int) o.getProperty ("index", -1);
    auto& groups = wizardState.speakerGroups;
    if (index >= 0 && index < (int) groups.size())
    {
        auto& group = groups[(size_t) index];
        // The edit goes first: the name sync depends on the main, LFE and lock values it may
        // change.
        applySpeakerGroupEdit (group, o);
        // A group that follows its main loudspeaker keeps that name whatever the page sent.
        syncGroupNameFromMain (group, wizardState.speakerTable);
        host.pushSpeakerGroups();
    }
    completion (juce::var());
}

void SpeakerGroupsPage::nativeDeleteGroup (const juce::Array<juce::var>& args, Completion completion)
{
    // No index is no group: a missing argument must not read as group 0.
    const bool given = ! args[0].isVoid() && ! args[0].isUndefined();
    const int index = (int) args[0];
    auto& groups = wizardState.speakerGroups;
    if (given && index >= 0 && index < (int) groups.size())
    {
        groups.erase (groups.begin() + index);
        // Later groups move down one: after deleting 1 of 0, 1, 2, the old 2 answers to 1.
        host.pushSpeakerGroups();
    }
    completion (juce::var());
}

void SpeakerGroupsPage::nativeReorderGroups (const juce::Array<juce::var>& args, Completion completion)
{
    // The pointer outlives the temporary var because args still holds the same array.
    if (const auto* order = args[0].getArray())
    {
        auto reordered = reorderSpeakerGroups (wizardState.speakerGroups, *order);
        // With three groups, the order 0, 0, 2 is refused whole; the list keeps its order and
        // nothing is pushed.
        if (reordered.accepted)
        {
            wizardState.speakerGroups = std::move (reordered.groups);
            host.pushSpeakerGroups();
        }
        else
        {
            host.log (Log::warning, reordered.refusal);
        }
    }
    completion (juce::var());
}

void SpeakerGroupsPage::nativeClearAllGroups (const juce::Array<juce::var>&, Completion completion)
{
    // Unlike the reset below, this leaves the speaker table alone.
    wizardState.speakerGroups.clear();
    host.pushSpeakerGroups();
    completion (juce::var());
}

void SpeakerGroupsPage::nativeResetSpeakerGroupsForNewMeasureFlow (const juce::Array<juce::var>&, Completion completion)
{
    // The host does the pushing here.
    host.resetSpeakerGroups();
    completion (juce::var());
}

void SpeakerGroupsPage::nativeUseDefaultGroups (const juce::Array<juce::var>&, Completion completion)
{
    // Replaces every group, user-named ones too; without an enabled non-subwoofer loudspeaker the
    // list ends up empty.
    wizardState.speakerGroups = defaultSpeakerGroups (wizardState.speakerTable);
    host.pushSpeakerGroups();
    completion (juce::var());
}

void SpeakerGroupsPage::nativeSetChannelOrder (const juce::Array<juce::var>& args, Completion completion)
{
    // The page applies the order to its own group order; nothing is kept here.
    host.log (Log::info, "WebWizard: setChannelOrder = " + args[0].toString());
    completion (juce::var());
}

void SpeakerGroupsPage::nativeSetUseThxCrossovers (const juce::Array<juce::var>& args, Completion completion)
{
    // A missing argument reads as false.
    wizardState.useThxCrossovers = (bool) args[0];
    host.log (Log::info, juce::String ("WebWizard: setUseThxCrossovers = ") + (wizardState.useThxCrossovers ? "true" : "false"));
    completion (juce::var());
}
} // namespace RezovErizo::Wizard
