/*
 * Turns stored speaker groups, which name loudspeakers by compact index, into groups of physical
 * outputs. The compact map comes from the enabled entries of a speaker table, and the same table
 * should be passed to buildSpeakerGroups, which takes automatic names from it. Each stored index
 * goes through one reader that yields -1 for anything unusable, and the builder then decides
 * whether that costs a member, a timing reference or the whole group. No state is kept between
 * calls.
 */
#include "wizard/resume/speaker_groups.h"

#include "wizard/resume/stored_meta_values.h"

namespace RezovErizo::Wizard
{
namespace
{
// Gives null for a list that is not there, is not an array or is too short, so callers fall back
// to their defaults. The pointer is into the array and holds only while that array is unchanged.
const juce::var* elementAt (const juce::var& array, int index)
{
    const auto* elements = array.getArray();
    return elements != nullptr && index >= 0 && index < elements->size() ? &elements->getReference (index) : nullptr;
}

/** A JSON number as an integer, fractions towards zero; false for NaN, infinities and
    values outside the 32-bit range. */
bool readNumberTowardsZero (const juce::var& value, int& out)
{
    if (! isFiniteNumber (value))
        return false;
    const double number = static_cast<double> (value);
    // The limits allow for the cut towards zero: 2147483647.9 still fits as 2147483647, and
    // -2147483648.5 as -2147483648. Checking first matters because casting a double outside the
    // range of int is undefined.
    if (number <= -2147483649.0 || number >= 2147483648.0)
        return false;
    out = static_cast<int> (number);
    return true;
}

/** A text of an optional sign and digits, as the integer it spells. */
bool readDigitText (const juce::var& value, int& out)
{
    if (! value.isString())
        return false;
    const auto text = value.toString().trim();
    const auto digits = text.startsWithChar ('-') || text.startsWithChar ('+') ? text.substring (1) : text;
    // Nine digits at most keep the value within 999999999, so the conversion cannot overflow.
    if (digits.isEmpty() || digits.length() > 9 || ! digits.containsOnly ("0123456789"))
        return false;
    out = text.getIntValue();
    return true;
}

/** The physical output of a compact index; -1 when it is not one. */
int physicalOf (const juce::var& value, const std::vector<int>& map, CompactIndexReading reading, bool member)
{
    int compact = 0;
    bool read = false;
    if (reading == CompactIndexReading::wholeNumbers)
        read = readWholeInteger (value, compact);
    else
        read = readNumberTowardsZero (value, compact) || (member && readDigitText (value, compact));
    // A negative number can be read successfully, so the range is checked here for both readings.
    // With the map {0, 2, 5}, compact 1 gives output 2 and compact 3 gives -1. In the calibration
    // reading, -0.5 is cut to 0 and so counts as the first loudspeaker.
    if (! read || compact < 0 || compact >= static_cast<int> (map.size()))
        return -1;
    return map[static_cast<std::size_t> (compact)];
}

void addMembers (const juce::Array<juce::var>& entry, int first, const std::vector<int>& map, CompactIndexReading reading,
                 SpeakerGroup& group)
{
    for (int i = first; i < entry.size(); ++i)
        if (const auto physical = physicalOf (entry.getReference (i), map, reading, true); physical >= 0)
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
                                       const std::vector<SpeakerOutput>& table, const GroupDropTexts& texts,
                                       CompactIndexReading reading)
{
    BuiltSpeakerGroups built;
    const auto* entries = lists.groups.getArray();
    if (entries == nullptr)
        return built;

    int lfeOrdinal = 0;
    for (int g = 0; g < entries->size(); ++g)
    {
        // Skipped entries still use up their place g, which keeps the flags and names of later
        // groups aligned. They do not raise the LFE ordinal.
        const auto* entry = entries->getReference (g).getArray();
        if (entry == nullptr || entry->isEmpty())
            continue;

        SpeakerGroup group;
        const auto* lfeFlag = elementAt (lists.isLfe, g);
        group.isLfe = lfeFlag != nullptr && static_cast<bool> (*lfeFlag);
        const auto* givenName = elementAt (lists.names, g);
        group.name = givenName != nullptr ? givenName->toString().trim() : juce::String();
        // Set before an automatic name is filled in, so only a stored name that is not blank locks
        // the group.
        group.groupNameUserLocked = group.name.isNotEmpty();

        if (group.isLfe)
        {
            // The ordinal counts dropped LFE groups too, so names stay those the user saw.
            ++lfeOrdinal;
            if (group.name.isEmpty())
                group.name = lfeOrdinal == 1 ? juce::String ("LFE") : "LFE " + juce::String (lfeOrdinal);
            addMembers (*entry, 0, map, reading, group);
            // An unusable reference leaves -1 and does not drop the group. Texts are not accepted
            // here, unlike for members.
            if (const auto* reference = elementAt (lists.timingRefs, g))
                group.lfeTimingRef = physicalOf (*reference, map, reading, false);
            if (group.support.isEmpty())
            {
                built.warnings.add (texts.lfeWithoutMembers);
                continue;
            }
            built.groups.push_back (std::move (group));
            continue;
        }

        // Element 0 is the main loudspeaker and the rest are support. A bad main drops the group,
        // whereas bad support members are only left out, so a group with a main alone is kept.
        group.main = physicalOf (entry->getReference (0), map, reading, true);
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
        addMembers (*entry, 1, map, reading, group);
        built.groups.push_back (std::move (group));
    }
    return built;
}
} // namespace RezovErizo::Wizard
