#include "wizard/resume/speaker_groups.h"

#include "wizard/resume/stored_meta_values.h"

namespace RezovErizo::Wizard
{
namespace
{
const juce::var* elementAt (const juce::var& array, int index)
{
    const auto* elements = array.getArray();
    return elements != nullptr && index >= 0 && index < elements->size() ? &elements->getReference (index) : nullptr;
}

/** The physical output of a compact index given as a whole JSON number; -1 otherwise. */
int physicalOf (const juce::var& value, const std::vector<int>& map)
{
    int compact = 0;
    if (! readWholeInteger (value, compact) || compact < 0 || compact >= static_cast<int> (map.size()))
        return -1;
    return map[static_cast<std::size_t> (compact)];
}

void addMembers (const juce::Array<juce::var>& entry, int first, const std::vector<int>& map, SpeakerGroup& group)
{
    for (int i = first; i < entry.size(); ++i)
        if (const auto physical = physicalOf (entry.getReference (i), map); physical >= 0)
            group.support.add (physical);
}
} // namespace

std::vector<int> compactToPhysicalMap (const std::vector<SpeakerOutput>& table)
{
    std::vector<int> map;
    for (std::size_t output = 0; output < table.size(); ++output)
        if (table[output].enabled)
            map.push_back (static_cast<int> (output));
    return map;
}

StoredGroupLists StoredGroupLists::fromObject (const juce::var& object)
{
    return { object["speaker_groups"], object["is_lfe_group"], object["lfe_timing_ref"], object["group_names"] };
}

BuiltSpeakerGroups buildSpeakerGroups (const StoredGroupLists& lists, const std::vector<int>& map,
                                       const std::vector<SpeakerOutput>& table, const GroupDropTexts& texts)
{
    BuiltSpeakerGroups built;
    const auto* entries = lists.groups.getArray();
    if (entries == nullptr)
        return built;

    int lfeOrdinal = 0;
    for (int g = 0; g < entries->size(); ++g)
    {
        const auto* entry = entries->getReference (g).getArray();
        if (entry == nullptr || entry->isEmpty())
            continue;

        SpeakerGroup group;
        const auto* lfeFlag = elementAt (lists.isLfe, g);
        group.isLfe = lfeFlag != nullptr && static_cast<bool> (*lfeFlag);
        const auto* givenName = elementAt (lists.names, g);
        group.name = givenName != nullptr ? givenName->toString().trim() : juce::String();
        group.groupNameUserLocked = group.name.isNotEmpty();

        if (group.isLfe)
        {
            // The ordinal counts dropped LFE groups too, so names stay those the user saw.
            ++lfeOrdinal;
            if (group.name.isEmpty())
                group.name = lfeOrdinal == 1 ? juce::String ("LFE") : "LFE " + juce::String (lfeOrdinal);
            addMembers (*entry, 0, map, group);
            if (const auto* reference = elementAt (lists.timingRefs, g))
                group.lfeTimingRef = physicalOf (*reference, map);
            if (group.support.isEmpty())
            {
                built.warnings.add (texts.lfeWithoutMembers);
                continue;
            }
            built.groups.push_back (std::move (group));
            continue;
        }

        group.main = physicalOf (entry->getReference (0), map);
        if (group.main < 0)
        {
            built.warnings.add (texts.invalidMain);
            continue;
        }
        if (group.name.isEmpty())
        {
            const auto main = static_cast<std::size_t> (group.main);
            group.name = main < table.size() && table[main].name.isNotEmpty() ? table[main].name
                                                                              : "Group " + juce::String (g + 1);
        }
        addMembers (*entry, 1, map, group);
        built.groups.push_back (std::move (group));
    }
    return built;
}
} // namespace RezovErizo::Wizard
