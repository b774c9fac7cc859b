/*
 * These functions turn the page's group objects into speaker groups, apply partial edits, reorder
 * the list and build a default set from the speaker table. They keep no state of their own: each
 * works on its arguments and either changes the group it is given or returns a new value. Speaker
 * numbers in a group are row indices of the table, with -1 for none.
 */
#include "wizard/capture_flow/speaker_group_rules.h"

namespace RezovErizo::Wizard
{
namespace
{
// Anything that is not an array gives an empty list; entries keep their order and are converted to
// int as they stand.
std::vector<std::int32_t> intList (const juce::var& list)
{
    std::vector<std::int32_t> out;
    if (const auto* items = list.getArray())
        for (const auto& item : *items)
            out.push_back ((int) item);
    return out;
}
} // namespace

void syncGroupNameFromMain (WizardState::SpeakerGroup& group, const WizardState::SpeakerTable& table)
{
    // A low-frequency group, a name the user locked and a group without a main speaker all keep
    // their present name.
    if (group.isLfe || group.nameLockedByUser || group.mainSpeaker < 0)
        return;
    group.name = table.shownName (group.mainSpeaker);
}

WizardState::SpeakerGroup speakerGroupFromPage (const juce::var& o)
{
    WizardState::SpeakerGroup group;
    group.name = o.getProperty ("name", "Group").toString();
    group.mainSpeaker = (int) o.getProperty ("main", -1);
    group.isLfe = (bool) o.getProperty ("isLfe", false);
    group.supportSpeakers = intList (o.getProperty ("support", {}));
    group.lfeTimingReference = (int) o.getProperty ("lfeTimingRef", -1);
    group.nameLockedByUser = (bool) o.getProperty ("groupNameUserLocked", false);
    return group;
}

void applySpeakerGroupEdit (WizardState::SpeakerGroup& group, const juce::var& o)
{
    // A key that is absent leaves its field untouched, so the page can send only what changed.
    if (o.hasProperty ("groupNameUserLocked"))
        group.nameLockedByUser = (bool) o["groupNameUserLocked"];
    if (o.hasProperty ("name"))
        group.name = o["name"].toString();
    if (o.hasProperty ("main"))
        group.mainSpeaker = (int) o["main"];
    if (o.hasProperty ("isLfe"))
        group.isLfe = (bool) o["isLfe"];
    // Tests for an array rather than for the key: a null support leaves the list alone, while an
    // empty array clears it.
    if (o["support"].isArray())
        group.supportSpeakers = intList (o["support"]);
    if (o.hasProperty ("lfeTimingRef"))
        group.lfeTimingReference = (int) o["lfeTimingRef"];
}

SpeakerGroupReorder reorderSpeakerGroups (const std::vector<WizardState::SpeakerGroup>& groups,
                                          const juce::Array<juce::var>& order)
{
    SpeakerGroupReorder result;
    const int n = (int) groups.size();
    // With equal sizes, in-range indices and no duplicates, the order must be a full permutation,
    // so no group can be lost.
    if (order.size() != n)
    {
        result.refusal = juce::String::fromUTF8 ("WebWizard: reorderGroups ignored \xe2\x80\x94 size mismatch (expected ")
                         + juce::String (n) + ", got " + juce::String (order.size()) + ")";
        return result;
    }
    std::vector<bool> taken ((size_t) n, false);
    for (const auto& entry : order)
    {
        const int index = (int) entry;
        // The range is tested first, so taken is never indexed out of bounds.
        if (index < 0 || index >= n || taken[(size_t) index])
        {
            result.refusal = juce::String::fromUTF8 ("WebWizard: reorderGroups ignored \xe2\x80\x94 invalid or duplicate index ")
                             + juce::String (index);
            // Drops the groups copied so far, so a refused result carries no partial list.
            result.groups.clear();
            return result;
        }
        taken[(size_t) index] = true;
        // The order lists old positions: [2, 0, 1] puts the third group first.
        result.groups.push_back (groups[(size_t) index]);
    }
    result.accepted = true;
    return result;
}

std::vector<WizardState::SpeakerGroup> defaultSpeakerGroups (const WizardState::SpeakerTable& table)
{
    std::vector<WizardState::SpeakerGroup> groups;
    const int rows = table.rows();
    for (int c = 0; c < rows; ++c)
    {
        // A sub never becomes a main speaker, but the inner loop tests only the enabled flag, so
        // it can still support. With rows 0 and 1 as enabled mains and row 2 an enabled sub, the
        // groups are 0 with {1, 2} and 1 with {0, 2}.
        if (! WizardState::SpeakerTable::flagAt (table.enabled, c) || WizardState::SpeakerTable::flagAt (table.isSub, c))
            continue;
        if ((int) groups.size() >= maxSpeakerGroups)
            break;
        WizardState::SpeakerGroup group;
        group.name = table.shownName (c);
        group.mainSpeaker = c;
        for (int other = 0; other < rows; ++other)
            if (other != c && WizardState::SpeakerTable::flagAt (table.enabled, other))
                group.supportSpeakers.push_back (other);
        groups.push_back (std::move (group));
    }
    return groups;
}
} // namespace RezovErizo::Wizard
