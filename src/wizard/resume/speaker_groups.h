#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{
/** One output of the wizard's physical speaker table. */
struct SpeakerOutput
{
    bool enabled = false;
    juce::String name;
    bool isSubwoofer = false;
    bool isHeight = false;
};

/** A group of loudspeakers by physical output index: an ordinary group has a main
    loudspeaker and support members, an LFE group only members. */
struct SpeakerGroup
{
    juce::String name;
    bool groupNameUserLocked = false; // the user named it; automatic names may change
    std::int32_t main = -1;           // -1 for an LFE group
    juce::Array<std::int32_t> support;
    bool isLfe = false;
    std::int32_t lfeTimingRef = -1;
};

/** The enabled outputs in ascending order: compact speaker index c stands for element c. */
std::vector<int> compactToPhysicalMap (const std::vector<SpeakerOutput>& table);

/** Stored group lists, as metadata and resume calibrations hold them: each an array (or
    not there). Groups refer to loudspeakers by compact index. */
struct StoredGroupLists
{
    juce::var groups;     // array of arrays of compact indices
    juce::var isLfe;      // array of booleans, one per group
    juce::var timingRefs; // array of compact indices, one per LFE group
    juce::var names;      // array of texts, one per group

    /** The lists under "speaker_groups", "is_lfe_group", "lfe_timing_ref", "group_names". */
    static StoredGroupLists fromObject (const juce::var& object);
};

/** The warnings a caller logs for groups it drops, so each caller keeps its own texts. */
struct GroupDropTexts
{
    juce::String lfeWithoutMembers; // an LFE group none of whose members maps to an output
    juce::String invalidMain;       // an ordinary group whose main index maps to no output
};

struct BuiltSpeakerGroups
{
    std::vector<SpeakerGroup> groups;
    juce::StringArray warnings; // one line per dropped group, in order
};

/** Turns stored groups into physical groups through the compact map. Entries that are not
    non-empty arrays are skipped silently; invalid members are dropped (duplicates kept);
    unnamed groups get "LFE", "LFE 2", ... or their main loudspeaker's name from the table,
    else "Group " + their place counted from 1. Plain function, any thread. */
/** How compact indexes are read: stored metadata holds whole JSON numbers only; a
    calibration's members may also be texts of digits or fractions (read towards zero),
    its timing references numbers of either kind. */
enum class CompactIndexReading
{
    wholeNumbers,
    calibration,
};

BuiltSpeakerGroups buildSpeakerGroups (const StoredGroupLists& lists, const std::vector<int>& compactToPhysical,
                                       const std::vector<SpeakerOutput>& table, const GroupDropTexts& texts,
                                       CompactIndexReading reading = CompactIndexReading::wholeNumbers);
} // namespace RezovErizo::Wizard
