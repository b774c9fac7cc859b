// The groups page's natives on a headless controller: the group list mirrored from the page,
// its default names, the reorder and size limits, the default groups and the two settings.

#include "../../wizard/shell/faked_session_controller.h"

#include <gtest/gtest.h>

#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;

// The expected warnings contain a three-byte dash. juce::String's constructor from a plain char
// pointer is meant for ASCII, so text with such bytes has to be decoded here to compare equal with
// the logged line.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// The var holds a counted reference to the DynamicObject, so nothing has to be deleted. An empty
// list gives an object without properties, which is how the tests send a request with all its keys
// missing.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto o = juce::var (new juce::DynamicObject());
    for (const auto& [key, value] : properties)
        o.getDynamicObject()->setProperty (key, value);
    return o;
}

juce::var list (std::initializer_list<int> values)
{
    juce::Array<juce::var> items;
    for (const int v : values)
        items.add (v);
    return items;
}

// Anything but an array reads as an empty list, so a missing key and an empty list look alike to
// the caller.
std::vector<int> ints (const juce::var& array)
{
    std::vector<int> out;
    if (const auto* items = array.getArray())
        for (const auto& item : *items)
            out.push_back ((int) item);
    return out;
}

class SpeakerGroupsTest : public FakedSessionController
{
protected:
    /** A speaker table of `rows` enabled rows with these names. */
    void speakers (int rows, juce::StringArray names = {}, std::vector<bool> subs = {})
    {
        // The lambda works on references to this function's parameters, so it relies on
        // runOnMessageThread returning only after the lambda has run. groupNames() relies on the
        // same when it fills its local vector.
        runOnMessageThread ([&] {
            auto& table = state.speakerTable;
            table.enabled.assign ((size_t) rows, true);
            // Pads a short list with false so that isSub has one entry per row. The names are
            // deliberately not padded: fewer names than rows is a case of its own, with {"L"} for
            // three rows.
            subs.resize ((size_t) rows, false);
            table.isSub = subs;
            table.isHeight.assign ((size_t) rows, false);
            table.names = names;
        });
    }

    /** Creates groups named after their number, with main = number. */
    void createGroups (int count)
    {
        // The name keeps the number a group was created with, so after a reorder or a delete it
        // still tells which group ended up where. The main number may exceed the table's rows:
        // thirty groups are created below over three loudspeakers.
        for (int i = 0; i < count; ++i)
            call ("createGroup", { object ({ { "name", "G" + juce::String (i) }, { "main", i } }) });
    }

    // The newest list sent since the last clearScripts(), or a void var when none was sent.
    juce::var lastGroups() const
    {
        const auto sent = events ("onSpeakerGroups");
        return sent.empty() ? juce::var() : sent.back();
    }

    // Reads the controller's own list instead of the last event, so it also works after a refused
    // request that sends nothing.
    std::vector<juce::String> groupNames() const
    {
        std::vector<juce::String> names;
        runOnMessageThread ([&] {
            for (const auto& g : state.speakerGroups)
                names.push_back (g.name);
        });
        return names;
    }
};

TEST_F (SpeakerGroupsTest, CreateTakesDefaultsForMissingKeysAndStopsAtThirtyTwo)
{
    // An object without keys still creates a group; -1 stands for no main loudspeaker and for no
    // timing reference.
    call ("createGroup", { object ({}) });
    auto sent = lastGroups();
    ASSERT_EQ (sent["groups"].size(), 1);
    const auto g = sent["groups"][0];
    EXPECT_EQ ((int) g["index"], 0);
    EXPECT_EQ (g["name"].toString(), "Group");
    EXPECT_EQ ((int) g["main"], -1);
    EXPECT_FALSE ((bool) g["isLfe"]);
    EXPECT_FALSE ((bool) g["groupNameUserLocked"]);
    EXPECT_EQ ((int) g["lfeTimingRef"], -1);
    EXPECT_TRUE (ints (g["support"]).empty());

    // A name is used as sent, even when a loudspeaker name would apply.
    speakers (3, { "Left", "Right", "Centre" });
    call ("createGroup", { object ({ { "name", "Mine" }, { "main", 0 }, { "support", list ({ 1, 2 }) } }) });
    EXPECT_EQ (lastGroups()["groups"][1]["name"].toString(), "Mine");
    EXPECT_EQ (ints (lastGroups()["groups"][1]["support"]), (std::vector<int> { 1, 2 }));

    // One group with defaults, one named Mine and these thirty make 32, so the next create is the
    // first over the limit.
    createGroups (30); // 32 groups now
    // Drops the events sent so far, so that the single event counted below can only come from the
    // refused create.
    clearScripts();
    const auto refusal = utf8 ("WebWizard: createGroup refused \xe2\x80\x94 at the 32-group maximum");
    EXPECT_EQ (linesStartingWith (refusal), 0);
    call ("createGroup", { object ({ { "name", "33rd" } }) });
    EXPECT_EQ (linesStartingWith (refusal), 1);
    ASSERT_EQ (events ("onSpeakerGroups").size(), 1u) << "the refusal re-synchronises the page";
    EXPECT_EQ (lastGroups()["groups"].size(), 32);
}

TEST_F (SpeakerGroupsTest, UpdateFollowsTheMainLoudspeakerUnlessLockedOrLfe)
{
    struct Case
    {
        const char* what;
        juce::StringArray names;
        bool locked;
        bool lfe;
        // The main loudspeaker is channel 2 in each case, so a fallback name counts from one:
        // channel 2 becomes "Speaker 3", both for an empty name and for a name list that is too
        // short.
        juce::String expected;
    };
    const std::vector<Case> cases {
        { "named loudspeaker", { "L", "R", "Centre" }, false, false, "Centre" },
        { "locked by the user", { "L", "R", "Centre" }, true, false, "Typed" },
        { "unnamed loudspeaker", { "L", "R", "" }, false, false, "Speaker 3" },
        { "no name entry", { "L" }, false, false, "Speaker 3" },
        { "the LFE group", { "L", "R", "Centre" }, false, true, "Typed" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Empties the list left by the previous case, so that index 0 is the group created just
        // below.
        call ("clearAllGroups");
        speakers (3, c.names);
        call ("createGroup", { object ({}) });
        clearScripts();
        call ("updateGroup", { object ({ { "index", 0 }, { "name", "Typed" }, { "main", 2 }, { "groupNameUserLocked", c.locked },
                                         { "isLfe", c.lfe } }) });
        ASSERT_EQ (events ("onSpeakerGroups").size(), 1u);
        EXPECT_EQ (lastGroups()["groups"][0]["name"].toString(), c.expected);
        EXPECT_EQ ((int) lastGroups()["groups"][0]["main"], 2);
    }

    // Keys not sent keep their values; a non-array support keeps the list.
    call ("updateGroup", { object ({ { "index", 0 }, { "support", list ({ 0, 1 }) }, { "lfeTimingRef", 1 } }) });
    // A string is no array, so the list { 0, 1 } from the call before must survive.
    call ("updateGroup", { object ({ { "index", 0 }, { "support", "none" } }) });
    EXPECT_EQ (ints (lastGroups()["groups"][0]["support"]), (std::vector<int> { 0, 1 }));
    EXPECT_EQ ((int) lastGroups()["groups"][0]["lfeTimingRef"], 1);
    // The flag comes from the last case of the loop, the LFE group, and neither later update sent
    // the key. Putting another case last would change this check.
    EXPECT_TRUE ((bool) lastGroups()["groups"][0]["isLfe"]);

    clearScripts();
    // One group exists, so 1 is the first index past the end and -1 the first before it.
    for (const int index : { -1, 1, 7 })
        call ("updateGroup", { object ({ { "index", index }, { "name", "X" } }) });
    call ("updateGroup", { "not an object" });
    EXPECT_TRUE (events ("onSpeakerGroups").empty());
}

// Each entry of the order is the old index of the group that moves to that place: { 2, 0, 1 } puts
// G2 first, then G0 and G1. A refused order leaves the list as it was.
TEST_F (SpeakerGroupsTest, ReorderAcceptsOnlyAPermutationOfTheCurrentIndices)
{
    struct Case
    {
        juce::var order;
        std::vector<juce::String> expected;
        const char* warning; // null: accepted
    };
    // The warning names the entry that failed: in { 0, 0, 1 } the second 0 is already used, in {
    // 0, 3, 1 } index 3 is past three groups. An order of the wrong length gets the size message
    // instead.
    const std::vector<Case> cases {
        { list ({ 2, 0, 1 }), { "G2", "G0", "G1" }, nullptr },
        { list ({ 0, 0, 1 }), { "G0", "G1", "G2" }, "WebWizard: reorderGroups ignored \xe2\x80\x94 invalid or duplicate index 0" },
        { list ({ 0, 3, 1 }), { "G0", "G1", "G2" }, "WebWizard: reorderGroups ignored \xe2\x80\x94 invalid or duplicate index 3" },
        { list ({ -1, 0, 1 }), { "G0", "G1", "G2" }, "WebWizard: reorderGroups ignored \xe2\x80\x94 invalid or duplicate index -1" },
        { list ({ 0, 1 }), { "G0", "G1", "G2" }, "WebWizard: reorderGroups ignored \xe2\x80\x94 size mismatch (expected 3, got 2)" },
        { juce::var ("2,0,1"), { "G0", "G1", "G2" }, "" }, // not an array: silently nothing
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.order.toString());
        call ("clearAllGroups");
        createGroups (3);
        clearScripts();
        // Lines are compared as a difference, since the same text may have been logged earlier.
        // The null and the empty warning are skipped because neither has a text to count.
        const int before = c.warning != nullptr && *c.warning != 0 ? linesStartingWith (utf8 (c.warning)) : 0;
        call ("reorderGroups", { c.order });
        EXPECT_EQ (groupNames(), c.expected);
        // Only an accepted order is sent back; unlike a refused create, a refused reorder does not
        // re-synchronise the page.
        EXPECT_EQ (events ("onSpeakerGroups").size(), c.warning == nullptr ? 1u : 0u);
        if (c.warning != nullptr && *c.warning != 0)
            EXPECT_EQ (linesStartingWith (utf8 (c.warning)), before + 1);
    }

    call ("clearAllGroups");
    clearScripts();
    call ("reorderGroups", { juce::var (juce::Array<juce::var>()) });
    EXPECT_EQ (events ("onSpeakerGroups").size(), 1u) << "an empty order of no groups is accepted";
}

TEST_F (SpeakerGroupsTest, DeleteRemovesOnlyAnExistingIndex)
{
    createGroups (3);
    clearScripts();
    call ("deleteGroup", { 5 });
    call ("deleteGroup", { -1 });
    call ("deleteGroup"); // no index is no group, not group 0
    EXPECT_TRUE (events ("onSpeakerGroups").empty());
    EXPECT_EQ (groupNames().size(), 3u);

    call ("deleteGroup", { 1 });
    EXPECT_EQ (groupNames(), (std::vector<juce::String> { "G0", "G2" }));
    // Indices are positions, not identities: G2 had index 2 and moves up to 1 once G1 is gone.
    EXPECT_EQ ((int) lastGroups()["groups"][1]["index"], 1);
}

TEST_F (SpeakerGroupsTest, DefaultGroupsAreOnePerEnabledMainLoudspeaker)
{
    speakers (5, { "Left", "", "Right" }, { false, false, false, true, false });
    // speakers() enables all rows, so the last is switched off afterwards. That leaves rows 0 to 2
    // as mains, row 3 as the enabled subwoofer and row 4 disabled.
    runOnMessageThread ([&] { state.speakerTable.enabled[4] = false; });
    // Two groups exist beforehand, so a count of three below shows that the defaults replace the
    // list rather than extend it.
    createGroups (2);
    call ("useDefaultGroups");
    const auto groups = lastGroups()["groups"];
    ASSERT_EQ (groups.size(), 3);
    const std::vector<juce::String> names { "Left", "Speaker 2", "Right" };
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ ((int) groups[i]["main"], i);
        EXPECT_EQ (groups[i]["name"].toString(), names[(size_t) i]);
        EXPECT_FALSE ((bool) groups[i]["isLfe"]);
        EXPECT_FALSE ((bool) groups[i]["groupNameUserLocked"]);
    }
    // A group is supported by the other enabled rows, without its own main: group 0 gets 1, 2 and
    // 3, group 2 gets 0, 1 and 3.
    EXPECT_EQ (ints (groups[0]["support"]), (std::vector<int> { 1, 2, 3 })) << "the subwoofer supports, the disabled row does not";
    EXPECT_EQ (ints (groups[2]["support"]), (std::vector<int> { 0, 1, 3 }));
    const auto listed = lastGroups()["speakers"];
    ASSERT_EQ (listed.size(), 4) << "only enabled loudspeakers are listed";
    EXPECT_TRUE ((bool) listed[3]["isSub"]);

    // Forty mains would need forty groups; the defaults stop at the same maximum of 32 as
    // createGroup.
    speakers (40);
    call ("useDefaultGroups");
    EXPECT_EQ (lastGroups()["groups"].size(), 32);
}

TEST_F (SpeakerGroupsTest, SettingsAreLoggedAndTheThxFlagRidesOnTheNextEvent)
{
    call ("setChannelOrder", { "smpte" });
    EXPECT_EQ (linesStartingWith ("WebWizard: setChannelOrder = smpte"), 1);

    clearScripts();
    call ("setUseThxCrossovers", { true });
    // Changing the flag sends no event by itself. The page sees it with the next list, here the
    // one sent by createGroup and later the one sent by clearAllGroups.
    EXPECT_TRUE (events ("onSpeakerGroups").empty());
    EXPECT_EQ (linesStartingWith ("WebWizard: setUseThxCrossovers = true"), 1);
    call ("createGroup", { object ({}) });
    EXPECT_TRUE ((bool) lastGroups()["useThxCrossovers"]);
    call ("setUseThxCrossovers", { false });
    EXPECT_EQ (linesStartingWith ("WebWizard: setUseThxCrossovers = false"), 1);
    call ("clearAllGroups");
    EXPECT_FALSE ((bool) lastGroups()["useThxCrossovers"]);
    EXPECT_EQ (lastGroups()["groups"].size(), 0);
}

TEST_F (SpeakerGroupsTest, ResetForANewMeasurementEmptiesTheTableAndTheGroups)
{
    speakers (3, { "L", "R", "C" });
    createGroups (2);
    call ("resetSpeakerGroupsForNewMeasureFlow");
    EXPECT_EQ (lastGroups()["groups"].size(), 0);
    runOnMessageThread ([&] {
        EXPECT_TRUE (state.speakerGroups.empty());
        EXPECT_EQ (state.speakerTable.rows(), 0) << "no device is open to size it again";
    });
}
} // namespace
} // namespace RezovErizo::Testing
