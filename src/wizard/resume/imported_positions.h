#pragma once

#include "wizard/resume/resume_context.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
/** The positions a resumed measurement already holds on the service, rebuilt from the
    service's list of its recordings (PPPccc.wav: PPP the position file number, ccc the
    channel's slot in that position's round, from 000). Plain functions. */

/** The position file number of a stored recording name: the first three digits of a name
    of exactly ten characters, six digits and ".wav" in any case; -1 for any other name. */
int parseGeoCaptureIndex (const juce::String& name);

/** One position's recordings: its file number and its names in slot order. */
struct ImportedRound
{
    int number = 0;
    juce::StringArray names;
};

/** The names grouped into rounds, walked in the listed order; none when the list is empty,
    a name breaks the rule, numbers decrease, a slot is out of turn, or a round holds other
    than channelCount names. */
std::optional<std::vector<ImportedRound>> groupImportedRounds (const juce::StringArray& names, int channelCount);

struct RebuiltPositions
{
    juce::Array<RecordedPosition> positions; // new imported ones first, then the kept ones
    juce::Array<juce::var> positionEntries;      // the kept positions' arrivals entries, renumbered
    int lastStableId = 0;
};

/** Keeps every position recorded in this run (imported ones are dropped), makes an
    imported position for every round no kept position holds, numbers the list from 1, and
    renumbers the kept positions' arrivals entries (others are dropped). */
RebuiltPositions rebuildImportedPositions (const juce::Array<RecordedPosition>& existing,
                                           const std::vector<ImportedRound>& rounds, const juce::Array<int>& enabledChannels,
                                           const juce::Array<juce::var>& positionEntries);
} // namespace RezovErizo::Wizard
