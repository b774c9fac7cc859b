/*
 * Takes one loudspeaker out of the session records held in memory and reports what the caller must
 * follow up. Pruning a position turns the channel into an index in its channel list, then into a
 * slot shared by the per-file lists. The deleted name and renames it returns are in the form
 * applyEnvelopeRenames takes, so that preview keys can follow the stored names. Nearfield keys and
 * arrival rows are handled separately and need no earlier call.
 */
#include "wizard/resume/session_prune.h"

#include "wizard/resume/imported_positions.h"

namespace RezovErizo::Wizard
{
namespace
{
// The per-slot lists can differ in length, so a slot past the end of one leaves that list as it
// is.
template <typename List>
void removeAtIfInside (List& list, int index)
{
    if (index >= 0 && index < list.size())
        list.remove (index);
}
} // namespace

PositionPrune pruneChannelFromPosition (RecordedPosition& position, int channel, int compactIndex)
{
    PositionPrune result;
    auto& channels = position.channels;
    int m = channels.indexOf (channel);
    if (m < 0)
    {
        if (compactIndex < 0 || compactIndex >= channels.size() || channels[compactIndex] != compactIndex)
            return result;
        m = compactIndex;
    }
    result.touched = true;

    auto& order = position.fileChannelIndexes;
    // Without a slot order, slots follow the channel list; otherwise the slot is the place where
    // the order holds m. With order {2, 0, 1} and m = 0 the slot is 1.
    const int slot = order.isEmpty() ? m : order.indexOf (m);
    if (slot >= 0)
    {
        if (slot < position.files.size())
        {
            result.deletedFile = position.files[slot];
            position.files.remove (slot);
        }
        removeAtIfInside (order, slot);
        removeAtIfInside (position.envelopes, slot);
        removeAtIfInside (position.streamStarts, slot);
        removeAtIfInside (position.captureRecords, slot);
        if (slot < position.uploadNames.size())
        {
            const auto name = position.uploadNames[slot];
            if (name.isNotEmpty())
            {
                result.deletedName = name;
                result.cancelledUploadKey = "pos" + juce::String (position.stableId) + "_ch" + juce::String (slot);
            }
            position.uploadNames.remove (slot);
        }
    }
    channels.remove (m);
    // Indexes above m move down with the channel list: once m = 0 is gone, the order {2, 1}
    // becomes {1, 0}.
    for (auto& value : order)
        if (value > m)
            --value;

    for (int k = 0; k < position.uploadNames.size(); ++k)
    {
        const auto name = position.uploadNames[k];
        const int number = parseGeoCaptureIndex (name);
        if (number < 0)
        {
            if (name.isNotEmpty())
                result.keptNames.add (name);
            continue;
        }
        // Both lists have already closed up here. If channel 1 of {0, 1, 2} went and there is no
        // order, "004002.wav" now sits at k = 1 and becomes "004001.wav", the very name just
        // deleted.
        const int channelSlot = k < order.size() ? order[k] : k;
        const auto renamed = juce::String::formatted ("%03d%03d.wav", number, channelSlot);
        if (renamed != name)
        {
            position.uploadNames.set (k, renamed);
            result.renames.emplace_back (name, renamed);
        }
        result.keptNames.add (renamed);
    }
    return result;
}

void applyEnvelopeRenames (juce::HashMap<juce::String, juce::var>& previews, const juce::StringArray& deletedNames,
                           const std::vector<std::pair<juce::String, juce::String>>& renames)
{
    // Deletions come first because a rename may reuse a deleted name; done later, they would
    // remove the preview just moved there.
    for (const auto& name : deletedNames)
        previews.remove (name);
    // Values are taken before any is removed: a renumbered name may take the place of one
    // that is itself renamed.
    std::vector<juce::var> values;
    for (const auto& rename : renames)
        values.push_back (previews.contains (rename.first) ? previews[rename.first] : juce::var());
    for (const auto& rename : renames)
        previews.remove (rename.first);
    for (std::size_t i = 0; i < renames.size(); ++i)
        if (values[i].isArray())
            previews.set (renames[i].second, values[i]);
}

bool isGeoEnvelopeKeyOfChannel (const juce::String& key, int channel)
{
    if (! key.startsWith ("geo/"))
        return false;
    // For channel 2 both "geo/002005.wav" and "geo/005002.wav" match.
    return key.startsWith ("geo/" + juce::String::formatted ("%03d", channel))
           || key.endsWith (juce::String::formatted ("%03d.wav", channel));
}

bool dropChannelArrivals (int channel, juce::var& record)
{
    auto* object = record.getDynamicObject();
    if (object == nullptr)
        return false;
    const auto* arrivals = object->getProperty ("arrivals").getArray();
    if (arrivals == nullptr)
        return false;
    juce::Array<juce::var> kept;
    for (const auto& entry : *arrivals)
    {
        const auto outChannel = entry.isObject() && entry.getDynamicObject()->hasProperty ("out_ch") ? static_cast<int> (entry["out_ch"]) : -1;
        if (outChannel != channel)
            kept.add (entry);
    }
    if (kept.size() == arrivals->size())
        return false;
    // The property is replaced only after the loop, since arrivals points into the old value.
    // Other holders of the same object see the change too.
    object->setProperty ("arrivals", kept);
    return true;
}
} // namespace RezovErizo::Wizard
