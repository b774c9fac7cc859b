#pragma once

#include "wizard/resume/resume_context.h"

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

namespace RezovErizo::Wizard
{
/** What removing one loudspeaker takes out of the local session's records: its recordings
    in each position (with the remaining stored names renumbered as the service renumbers
    its files), its arrival rows and its nearfield files. Plain functions over the records
    they are given; the caller (the page controller, message thread) deletes the files and
    cancels the uploads the results name. */

/** What pruning one position did. */
struct PositionPrune
{
    bool touched = false;
    juce::String deletedFile;       // the local recording to delete; empty when none
    juce::String deletedName;       // the stored name dropped; empty when none
    juce::String cancelledUploadKey; // "pos" + stable id + "_ch" + slot, with deletedName
    std::vector<std::pair<juce::String, juce::String>> renames; // old name, new name
    juce::StringArray keptNames;    // every remaining non-empty stored name
};

/** Takes a channel out of one position. The channel is found in the channel list, else
    (for lists of compact indexes) the entry at compactIndex when it holds compactIndex;
    otherwise the position is not touched. The channel's slot goes from every per-slot
    list (none when a non-empty slot order does not mention it); the remaining stored
    names "PPPccc.wav" take their slot's new channel index as ccc. */
PositionPrune pruneChannelFromPosition (RecordedPosition& position, int channel, int compactIndex);

/** The envelope previews after a prune: deleted names go; each renamed entry moves to its
    new name when it is an array, and is dropped otherwise. */
void applyEnvelopeRenames (juce::HashMap<juce::String, juce::var>& previews, const juce::StringArray& deletedNames,
                           const std::vector<std::pair<juce::String, juce::String>>& renames);

/** Whether an envelope preview key is a nearfield capture of the channel: "geo/" and
    either the row or the output is the channel ("geo/%03d..." or "...%03d.wav"). */
bool isGeoEnvelopeKeyOfChannel (const juce::String& key, int channel);

/** Drops the channel's entries ("out_ch", -1 when absent) from an arrivals record's
    "arrivals" array, in place; true when one was dropped. */
bool dropChannelArrivals (int channel, juce::var& record);
} // namespace RezovErizo::Wizard
