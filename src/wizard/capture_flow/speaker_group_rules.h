#pragma once

#include "wizard/shell/wizard_neighbours.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace RezovErizo::Wizard
{
/** The most groups the groups page may hold. */
inline constexpr int maxSpeakerGroups = 32;

/** The group default-name rule: a group that is neither the LFE group nor named by the user, and
    has a main loudspeaker, takes that loudspeaker's name, or its default channel name when the
    name is empty or missing. Pure; any thread. */
void syncGroupNameFromMain (WizardState::SpeakerGroup& group, const WizardState::SpeakerTable& table);

/** A new group from the page's object; missing keys (or a value that is not an object) take
    the defaults: "Group", no main, not LFE, no support, no timing reference, not locked. The
    name is kept as sent. */
WizardState::SpeakerGroup speakerGroupFromPage (const juce::var& object);

/** The keys the page sent, in the page's order of precedence: groupNameUserLocked, name, main,
    isLfe, the support list when it is an array, lfeTimingRef. Absent keys keep their field. */
void applySpeakerGroupEdit (WizardState::SpeakerGroup& group, const juce::var& object);

/** The groups in the order the page asked for, or the refusal's log line when the order is
    not a permutation of the current indices. */
struct SpeakerGroupReorder
{
    bool accepted = false;
    std::vector<WizardState::SpeakerGroup> groups; // only when accepted
    juce::String refusal;                          // only when not accepted
};
SpeakerGroupReorder reorderSpeakerGroups (const std::vector<WizardState::SpeakerGroup>& groups,
                                          const juce::Array<juce::var>& order);

/** One group per enabled non-subwoofer loudspeaker, ascending, each supported by every other
    enabled loudspeaker (subwoofers included); at most maxSpeakerGroups. */
std::vector<WizardState::SpeakerGroup> defaultSpeakerGroups (const WizardState::SpeakerTable& table);
} // namespace RezovErizo::Wizard
