/*
 * Turns the service's recording names into listening positions in three steps. A name yields its
 * file number, consecutive names form rounds, and the rounds are merged with the positions
 * recorded in this run. Nothing is kept between calls. A list that breaks the pattern anywhere
 * yields no rounds at all, so the caller can keep what it has.
 */
#include "wizard/resume/imported_positions.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
namespace
{
int entryIndex (const juce::var& entry)
{
    // An index held as text or as a double gives -1.
    const auto& value = entry["index"];
    return value.isInt() || value.isInt64() ? static_cast<int> (value) : -1;
}
} // namespace

int parseGeoCaptureIndex (const juce::String& name)
{
    if (name.length() != 10 || ! name.endsWithIgnoreCase (".wav") || ! name.substring (0, 6).containsOnly ("0123456789"))
        return -1;
    return name.substring (0, 3).getIntValue();
}

std::optional<std::vector<ImportedRound>> groupImportedRounds (const juce::StringArray& names, int channelCount)
{
    std::vector<ImportedRound> rounds;
    for (const auto& name : names)
    {
        const int number = parseGeoCaptureIndex (name);
        if (number < 0 || (! rounds.empty() && number < rounds.back().number))
            return std::nullopt;
        // The slot must equal the count of names already in the round, so a gap or a duplicate
        // fails: after 004000 and 004001 only slot 2 or a higher number fits.
        const int slot = name.substring (3, 6).getIntValue();
        if (rounds.empty() || number != rounds.back().number)
        {
            if (slot != 0)
                return std::nullopt;
            rounds.push_back ({ number, {} });
        }
        else if (slot != rounds.back().names.size())
        {
            return std::nullopt;
        }
        rounds.back().names.add (name);
    }
    // The slots are known to run from 0 without gaps here, so comparing the count is enough to
    // prove a round whole.
    if (rounds.empty()
        || std::any_of (rounds.begin(), rounds.end(), [&] (const ImportedRound& round) { return round.names.size() != channelCount; }))
        return std::nullopt;
    return rounds;
}

RebuiltPositions rebuildImportedPositions (const juce::Array<RecordedPosition>& existing,
                                           const std::vector<ImportedRound>& rounds, const juce::Array<int>& enabledChannels,
                                           const juce::Array<juce::var>& positionEntries)
{
    juce::Array<RecordedPosition> kept;
    // New ids continue after the highest kept one: with 3 and 5 kept, the first imported position
    // gets 6.
    int lastId = 0;
    for (const auto& position : existing)
        if (! position.imported)
        {
            kept.add (position);
            lastId = std::max (lastId, position.stableId);
        }

    RebuiltPositions rebuilt;
    for (const auto& round : rounds)
    {
        const bool held = std::any_of (kept.begin(), kept.end(),
                                       [&] (const RecordedPosition& position) { return position.uploadOrdinal == round.number; });
        if (held)
            continue;
        RecordedPosition position;
        position.stableId = ++lastId;
        position.uploadOrdinal = round.number;
        position.type = "main";
        position.channels = enabledChannels;
        position.uploadNames = round.names;
        position.imported = true;
        rebuilt.positions.add (std::move (position));
    }
    const int importedCount = rebuilt.positions.size();
    // displayIndex still holds the old number until the loop below renumbers the list. With three
    // imported positions, the first kept one becomes 4. The entry is cloned so that the caller's
    // object keeps its index.
    for (int k = 0; k < kept.size(); ++k)
    {
        // The first arrivals entry of the kept position's old index follows it to its new one.
        const int previousIndex = kept.getReference (k).displayIndex;
        for (const auto& entry : positionEntries)
            if (auto* object = entry.getDynamicObject(); object != nullptr && entryIndex (entry) == previousIndex)
            {
                juce::var moved (object->clone().release());
                moved.getDynamicObject()->setProperty ("index", importedCount + k + 1);
                rebuilt.positionEntries.add (moved);
                break;
            }
        rebuilt.positions.add (kept.getReference (k));
    }
    for (int i = 0; i < rebuilt.positions.size(); ++i)
        rebuilt.positions.getReference (i).displayIndex = i + 1;
    rebuilt.lastStableId = lastId;
    return rebuilt;
}
} // namespace RezovErizo::Wizard
