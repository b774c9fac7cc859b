#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the groups page (SpeakerGroupsPage) reaches of the rest of the wizard: the log, the groups'
    push to the page and the reset of the speaker table with its groups. The page controller
    implements it (speaker_page_hooks.cpp). Message thread only. */
class SpeakerGroupsPageHost
{
public:
    virtual ~SpeakerGroupsPageHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    /** The whole list goes to the page ("onSpeakerGroups"), which re-renders from it. */
    virtual void pushSpeakerGroups() = 0;
    /** An empty speaker table without groups, then the groups and the table following the device
        pushed to the page. */
    virtual void resetSpeakerGroups() = 0;
};
} // namespace RezovErizo::Wizard
