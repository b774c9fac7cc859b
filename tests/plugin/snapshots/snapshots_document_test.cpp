/*
 * Checks how the snapshots JSON text is read into a slot table and settings, how it is written
 * back, and how slots are compared and fingerprinted. Most tests feed a small text to
 * parseSnapshotsJson and look at the flags, counts and slots of the result. The round-trip tests
 * also hand the parsed rawRoot, slots and settings to writeSnapshotsJson and read its output
 * again. Slot numbers in the text start at 1 while the table starts at 0, so slot "1" is slots[0]
 * throughout. The tests share no state, since each one builds its own documents and slots.
 */
#include "plugin/snapshots/snapshot_slot_fingerprint.h"
#include "plugin/snapshots/snapshots_document.h"

#include <gtest/gtest.h>

using namespace RezovErizo;

namespace
{
// A version-1 document whose slot 1 holds the given members.
juce::String documentWithSlot (const juce::String& slotMembers, int slotNumber = 1)
{
    // The members are pasted in unescaped, so the caller supplies valid JSON without the outer
    // braces. The three closing braces end the slot, the slots object and the root.
    return R"({"version": 1, "slots": {")" + juce::String (slotNumber) + R"(": {)" + slotMembers + "}}}";
}

SnapshotsLoadResult parseSlot (const juce::String& slotMembers)
{
    return parseSnapshotsJson (documentWithSlot (slotMembers));
}

// The two loudness offsets differ on purpose of the comparison: 1.5 against -2.0 shows up a reader
// or writer that mixes them up. The decibel values are exact in binary, so a round trip through
// text can be compared with plain equality.
SnapshotSlot filledSlot()
{
    SnapshotSlot slot;
    slot.empty = false;
    slot.name = "Near field";
    slot.colorIndex = 4;
    slot.calPath = "/Users/me/cal.tessaly-recipe";
    slot.calFileUuid = "ABC-123";
    slot.calibrationId = "cal-7";
    slot.calDisplayName = "Studio A";
    slot.eqJson = R"({"bands":[1,2]})";
    slot.volumeDb = -12.25;
    slot.volumeMode = SnapshotSlot::volumeLeave;
    slot.loudnessOffsetDb = 1.5;
    slot.savedVolumeOffsetDb = -2.0;
    slot.muteSoloJson = R"({"mute":[1]})";
    slot.muteSoloMode = SnapshotSlot::muteSoloRecall;
    slot.hasRefLoudness = true;
    slot.refLoudnessDb = -23.0;
    slot.loudnessGroup = "group-a";
    slot.measurementId = "m-9";
    return slot;
}
} // namespace

TEST (SnapshotsDocument, DocumentLevelProblemsGiveTheirMessages)
{
    struct Case { const char* text; bool error; bool future; const char* message; };
    // Empty text is no error, but it has no root either. A fractional version loses its fraction
    // before it is judged: 1.9 counts as 1 and loads, where rounding would give 2 and a future
    // version. A number too large for an int is held at 2147483647, so 1e300 is still reported as
    // a future version.
    const Case cases[] = {
        { "", false, false, "" },
        { "[1, 2]", true, false, "not a JSON object" },
        { "42", true, false, "not a JSON object" },
        { "{\"version\": 1, ", true, false, "not a JSON object" },
        { "{}", true, false, "missing version" },
        { "{\"version\": \"1\"}", true, false, "missing version" },
        { "{\"version\": true}", true, false, "missing version" },
        { "{\"version\": null}", true, false, "missing version" },
        { "{\"version\": 2}", true, true, "future schema version 2" },
        { "{\"version\": 0}", true, false, "unsupported version 0" },
        { "{\"version\": -3}", true, false, "unsupported version -3" },
        { "{\"version\": 1.9}", false, false, "" },
        { "{\"version\": 1e300}", true, true, "future schema version 2147483647" },
    };

    for (const auto& c : cases)
    {
        const auto result = parseSnapshotsJson (c.text);
        EXPECT_EQ (result.error, c.error) << c.text;
        EXPECT_EQ (result.futureVersion, c.future) << c.text;
        EXPECT_EQ (result.message, juce::String (c.message)) << c.text;
        EXPECT_EQ (result.loadedSlots, 0) << c.text;
        // A root is expected exactly when the text parsed and was not empty: "{\"version\": 1.9}"
        // has one, while "" and every failing text have none.
        EXPECT_EQ (result.rawRoot.isObject(), ! c.error && juce::String (c.text).isNotEmpty()) << c.text;
        if (c.error)
        {
            EXPECT_TRUE (result.slots[0].empty && result.slots[0].name.isEmpty());
        }
    }
}

TEST (SnapshotsDocument, DeeplyNestedTextIsRefusedWithoutExhaustingTheStack)
{
    // Gives balanced brackets, so nested (3) is "[[[]]]" and depth is the only thing that can make
    // the text unacceptable.
    const auto nested = [] (int depth) {
        return juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth);
    };

    // A parser that calls itself for each level would need a million stack frames here. The
    // refusal has to come before such a descent, and it carries the same message as malformed
    // text.
    const auto hostile = parseSnapshotsJson ("{\"version\": 1, \"x\": " + nested (1000000) + "}");
    EXPECT_TRUE (hostile.error);
    EXPECT_EQ (hostile.message, "not a JSON object");

    // A single-quoted string is no string to a strict reader, so its quote cannot hide brackets.
    const auto quoted = parseSnapshotsJson ("{\"version\":1,\"x\":['\"'," + nested (200000) + "]}");
    EXPECT_TRUE (quoted.error);
    EXPECT_EQ (quoted.message, "not a JSON object");

    // Brackets inside texts do not count; a future member nested a few hundred levels deep is kept.
    const auto fine = parseSnapshotsJson ("{\"version\": 1, \"text\": \"" + juce::String::repeatedString ("[{", 5000)
                                          + "\\\"\", \"future\": " + nested (200) + "}");
    // The text member holds 10000 opening brackets and ends in an escaped quote, so a depth count
    // has to skip string contents and must not take that quote for the end of the string.
    EXPECT_FALSE (fine.error) << fine.message;
    EXPECT_TRUE (fine.rawRoot.getDynamicObject()->hasProperty ("future"));
}

TEST (SnapshotsDocument, SlotsAreCountedAsLoadedRejectedOrAbsent)
{
    const auto result = parseSnapshotsJson (R"({"version": 1, "slots": {
        "1": {"empty": false, "name": "One"},
        "2": "not an object",
        "3": {},
        "4": {"empty": false, "colorIndex": 3.5},
        "17": {"empty": false, "name": "Seventeenth"},
        "x": 1 }})");

    EXPECT_FALSE (result.error);
    // Slots 1 and 3 load, because an object without members is a valid empty slot. Slots 2 and 4
    // are rejected, one for its type and one for its colorIndex. The keys "17" and "x" count as
    // neither.
    EXPECT_EQ (result.loadedSlots, 2);
    EXPECT_EQ (result.rejectedSlots, 2);
    EXPECT_EQ (result.slots[0].name, "One");
    EXPECT_TRUE (result.slots[2].empty);
    EXPECT_EQ (result.slots[2].volumeMode, SnapshotSlot::volumeMatch) << "neither volumeMode nor recallVolume";
    // A single bad member rejects the whole slot: "empty": false was readable, yet nothing of slot
    // 4 reaches the table.
    EXPECT_TRUE (result.slots[3].empty);
    EXPECT_EQ (result.slots[4].volumeMode, SnapshotSlot::volumeRecall) << "absent slots keep the reset default";
}

TEST (SnapshotsDocument, SlotFieldRulesAcceptAndRejectAtTheirBounds)
{
    const auto chars = [] (int count, juce::juce_wchar c) { return juce::String::repeatedString (juce::String::charToString (c), count); };

    struct Case { juce::String members; bool loaded; };
    // Bounds are inclusive: 400 dB and an offset of 24 load, 400.0001 and -24.5 do not. A null
    // colorIndex is treated as harmless, but a text or a boolean rejects the slot. The two offsets
    // are checked separately, so a savedVolumeOffsetDb of 30 fails beside a valid 20. Name length
    // is counted in characters: 256 times 0x00e9 takes 512 bytes in UTF-8 and still loads.
    const Case cases[] = {
        { R"("empty": false, "colorIndex": 3.0)", true },
        { R"("empty": false, "colorIndex": 3.5)", false },
        { R"("empty": false, "colorIndex": "3")", false },
        { R"("empty": false, "colorIndex": true)", false },
        { R"("empty": false, "colorIndex": 12)", false },
        { R"("empty": false, "colorIndex": -1)", false },
        { R"("empty": false, "colorIndex": null)", true },
        { R"("empty": false, "volumeDb": 400)", true },
        { R"("empty": false, "volumeDb": 400.0001)", false },
        { R"("empty": false, "loudnessOffsetDb": 24)", true },
        { R"("empty": false, "loudnessOffsetDb": -24.5)", false },
        { R"("empty": false, "loudnessOffsetDb": 20, "savedVolumeOffsetDb": 30)", false },
        { R"("empty": false, "refLoudnessDb": -401)", false },
        { R"("empty": false, "calFileUuid": "abc|def")", false },
        { R"("empty": false, "name": ")" + chars (256, 'n') + "\"", true },
        { R"("empty": false, "name": ")" + chars (257, 'n') + "\"", false },
        { R"("empty": false, "name": ")" + chars (256, 0x00e9) + "\"", true },
        { R"("empty": false, "calFileUuid": ")" + chars (129, 'u') + "\"", false },
        { R"("name": ")" + chars (257, 'n') + "\"", false }, // bounds apply to empty slots too
    };

    for (const auto& c : cases)
    {
        // Each document has one slot, so it must show up in exactly one of the two counts.
        const auto result = parseSlot (c.members);
        EXPECT_EQ (result.loadedSlots, c.loaded ? 1 : 0) << c.members.substring (0, 80);
        EXPECT_EQ (result.rejectedSlots, c.loaded ? 0 : 1) << c.members.substring (0, 80);
    }

    EXPECT_EQ (parseSlot (R"("empty": false, "colorIndex": 3.0)").slots[0].colorIndex, 3);
}

TEST (SnapshotsDocument, VolumeModeAndOffsetsFollowTheirReadingRules)
{
    struct Case { const char* members; int volumeMode; };
    // A text in volumeMode wins over recallVolume, after trimming and without regard to case:
    // "MATCH" beside "recallVolume": true gives match. An unknown word gives recall, not match.
    // With volumeMode null or absent, recallVolume decides: true or 1 gives recall, while false, a
    // text or no member gives match.
    const Case cases[] = {
        { R"("empty": false, "recallVolume": true)", SnapshotSlot::volumeRecall },
        { R"("empty": false, "recallVolume": 1)", SnapshotSlot::volumeRecall },
        { R"("empty": false, "recallVolume": false)", SnapshotSlot::volumeMatch },
        { R"("empty": false, "recallVolume": "yes")", SnapshotSlot::volumeMatch },
        { R"("empty": false)", SnapshotSlot::volumeMatch },
        { R"("empty": false, "volumeMode": "  Leave ")", SnapshotSlot::volumeLeave },
        { R"("empty": false, "volumeMode": "MATCH", "recallVolume": true)", SnapshotSlot::volumeMatch },
        { R"("empty": false, "volumeMode": "loud")", SnapshotSlot::volumeRecall },
        { R"("empty": false, "volumeMode": null, "recallVolume": true)", SnapshotSlot::volumeRecall },
    };
    for (const auto& c : cases)
        EXPECT_EQ (parseSlot (c.members).slots[0].volumeMode, c.volumeMode) << c.members;

    const auto offsets = parseSlot (R"("empty": false, "loudnessOffsetDb": 3.5, "muteSoloMode": "recall")").slots[0];
    EXPECT_EQ (offsets.savedVolumeOffsetDb, 3.5) << "a missing savedVolumeOffsetDb takes loudnessOffsetDb";
    EXPECT_EQ (offsets.muteSoloMode, SnapshotSlot::muteSoloRecall);
    EXPECT_FALSE (offsets.hasRefLoudness);

    // These members are converted instead of rejecting the slot: the number 12 becomes the name
    // "12", null an empty text, and a text in volumeDb gives 0. colorIndex is stricter and refuses
    // a text.
    const auto texts = parseSlot (R"("empty": 0, "name": 12, "calPath": null, "volumeDb": "loud")").slots[0];
    EXPECT_FALSE (texts.empty) << "a number gives its truth value";
    EXPECT_EQ (texts.name, "12");
    EXPECT_TRUE (texts.calPath.isEmpty());
    EXPECT_EQ (texts.volumeDb, 0.0);
}

TEST (SnapshotsDocument, SettingsAreReadWithTheirDefaultsAndReducedHostMode)
{
    // Settings that are not an object are no document error; they leave every setting at its
    // default.
    const auto defaults = parseSnapshotsJson (R"({"version": 1, "settings": "none"})").settings;
    EXPECT_EQ (defaults, SnapshotSettings {});
    EXPECT_TRUE (defaults.slimParsedConfigs && defaults.shareMemory && ! defaults.keepInMemory);

    const auto read = parseSnapshotsJson (R"({"version": 1, "settings": {"keepInMemory": 1, "constantLatency": true,
        "slimParsedConfigs": false, "shareMemory": "no", "hostParamMode": "TRIGGERS", "extra": 5}})");
    EXPECT_TRUE (read.settings.keepInMemory);
    EXPECT_TRUE (read.settings.constantLatency);
    EXPECT_FALSE (read.settings.slimParsedConfigs);
    EXPECT_TRUE (read.settings.shareMemory) << "a text leaves the default";
    // "TRIGGERS" reads as discrete although HostParamMode has a triggers value, and writing and
    // reading again must not change that.
    EXPECT_EQ (read.settings.hostParamMode, HostParamMode::discrete);

    const auto text = writeSnapshotsJson (read.rawRoot, read.slots, read.settings, allSlotsMask(), true);
    const auto again = parseSnapshotsJson (text);
    EXPECT_EQ (again.settings.hostParamMode, HostParamMode::discrete);
    // read.rawRoot still holds the old settings object with "extra" in it, so the writer has to
    // replace that object rather than merge into it.
    EXPECT_FALSE (text.contains ("extra")) << "unknown settings members are not kept";
}

TEST (SnapshotsDocument, WriteThenReadGivesTheSlotsBackAndKeepsUnknownMembers)
{
    const auto original = parseSnapshotsJson (R"({"version": 1, "futureTop": {"a": [1, 2]},
        "slots": {"2": {"empty": false, "name": "x", "futureSlotKey": "kept"}, "17": {"beyond": true}}})");
    ASSERT_FALSE (original.error);

    auto slots = original.slots;
    slots[0] = filledSlot();
    slots[1].name = "renamed";
    slots[3].empty = true;
    slots[3].name = "not written for an empty slot";

    // Unknown members survive by two routes. futureTop and slot "17" have no place in the table
    // and come back only through rawRoot, while futureSlotKey travels in the extras of slots[1].
    const auto text = writeSnapshotsJson (original.rawRoot, slots, SnapshotSettings {}, allSlotsMask(), true);
    const auto back = parseSnapshotsJson (text);
    ASSERT_FALSE (back.error) << text;

    EXPECT_EQ (back.slots[0], filledSlot());
    EXPECT_EQ (back.slots[1].name, "renamed");
    EXPECT_EQ (back.slots[1].extras.getProperty ("futureSlotKey", {}).toString(), "kept");
    EXPECT_TRUE (back.slots[3].empty);
    EXPECT_TRUE (back.slots[3].name.isEmpty());
    // An empty slot does not keep its mode: slot 4 was absent from the text and so began with
    // recall, but once written and read back it is a present slot and gets match.
    EXPECT_EQ (back.slots[3].volumeMode, SnapshotSlot::volumeMatch);

    auto* root = back.rawRoot.getDynamicObject();
    ASSERT_NE (root, nullptr);
    EXPECT_TRUE (root->getProperty ("futureTop").isObject());
    EXPECT_TRUE (root->getProperty ("slots").getDynamicObject()->hasProperty ("17"));
    EXPECT_EQ ((int) root->getProperty ("version"), 1);
}

TEST (SnapshotsDocument, WriterPutsMembersInTheirOrderAndOnlyWhatIsSet)
{
    SnapshotSlotTable slots;
    slots[0] = filledSlot();
    slots[0].extras = juce::JSON::parse (R"({"zFirst": 1})");
    slots[1] = filledSlot();
    slots[1].muteSoloJson = {};
    slots[1].hasRefLoudness = false;
    slots[1].loudnessGroup = {};
    slots[1].measurementId = {};
    slots[1].volumeMode = SnapshotSlot::volumeRecall;

    // The mask selects which slots are written. With only the first two set, the slots object must
    // have two members, although the table has more.
    std::array<bool, SnapshotSlotTable::slotCount> mask {};
    mask[0] = mask[1] = true;
    const auto root = juce::JSON::parse (writeSnapshotsJson ({}, slots, {}, mask, false));
    ASSERT_TRUE (root.isObject());
    EXPECT_FALSE (root.getDynamicObject()->hasProperty ("settings")) << "export writes no settings";

    auto* slotsObject = root.getProperty ("slots", {}).getDynamicObject();
    ASSERT_NE (slotsObject, nullptr);
    EXPECT_EQ (slotsObject->getProperties().size(), 2);

    // Members are listed in the order they stand in the text, which makes the order part of what
    // the writer promises: extras first, then the known members.
    juce::StringArray first;
    for (auto& m : slotsObject->getProperty ("1").getDynamicObject()->getProperties())
        first.add (m.name.toString());
    EXPECT_EQ (first.joinIntoString (","),
               "zFirst,empty,name,colorIndex,calPath,calFileUuid,calibrationId,calDisplayName,eqJson,volumeDb,"
               "volumeMode,muteSoloMode,muteSoloJson,recallVolume,loudnessOffsetDb,savedVolumeOffsetDb,"
               "refLoudnessDb,loudnessGroup,measurementId");

    auto* second = slotsObject->getProperty ("2").getDynamicObject();
    // refLoudnessDb is still -23 in this slot; the cleared hasRefLoudness alone keeps it out of
    // the text. The three texts are left out because they are empty.
    EXPECT_FALSE (second->hasProperty ("muteSoloJson"));
    EXPECT_FALSE (second->hasProperty ("refLoudnessDb"));
    EXPECT_FALSE (second->hasProperty ("loudnessGroup"));
    EXPECT_FALSE (second->hasProperty ("measurementId"));
    // The mode is written twice, as the volumeMode word and as the recallVolume flag, and the two
    // have to agree.
    EXPECT_TRUE ((bool) second->getProperty ("recallVolume"));
    EXPECT_EQ (second->getProperty ("volumeMode").toString(), "recall");
    EXPECT_EQ (slotsObject->getProperty ("1").getProperty ("muteSoloMode", {}).toString(), "recall");
}

TEST (SnapshotsDocument, SlotEqualityComparesContentButNotExtras)
{
    auto a = filledSlot();
    auto b = filledSlot();
    b.extras = juce::JSON::parse (R"({"k": 1})");
    EXPECT_EQ (a, b);

    // With both flags cleared, 1.0 against -23.0 makes no difference.
    a.hasRefLoudness = b.hasRefLoudness = false;
    a.refLoudnessDb = 1.0;
    EXPECT_EQ (a, b) << "refLoudnessDb counts only when both have one";

    b.volumeDb = std::numeric_limits<double>::quiet_NaN();
    // Both slots hold the same NaN and still differ, so a slot with a NaN volume is unequal even
    // to its own copy.
    a.volumeDb = b.volumeDb;
    EXPECT_NE (a, b) << "a NaN never equals anything";

    SnapshotSettings s1, s2;
    EXPECT_EQ (s1, s2);
    s2.hostParamMode = HostParamMode::triggers;
    EXPECT_NE (s1, s2);
}

TEST (SnapshotsDocument, FingerprintIsTheUuidAndTheSha256OfTheEqText)
{
    SnapshotSlot empty;
    empty.calFileUuid = "ignored";
    // The uuid of an empty slot is left out, so an empty slot has a blank fingerprint whatever its
    // other members hold.
    const SnapshotSlotFingerprint none (empty);
    EXPECT_TRUE (none.fileUuid.isEmpty() && none.eqHash.isEmpty());

    auto slot = filledSlot();
    slot.calFileUuid = " Mixed-Case ";
    slot.eqJson = {};
    const SnapshotSlotFingerprint noEq (slot);
    EXPECT_EQ (noEq.fileUuid, " Mixed-Case ") << "stored as is";
    EXPECT_TRUE (noEq.eqHash.isEmpty());

    slot.eqJson = "abc";
    // The hash covers just the three characters of the text and is given as lower-case hex.
    EXPECT_EQ (SnapshotSlotFingerprint (slot).eqHash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The text is hashed as it stands, not as parsed JSON, so one trailing space already gives
    // another fingerprint.
    auto spaced = slot;
    spaced.eqJson = "abc ";
    EXPECT_NE (SnapshotSlotFingerprint (spaced), SnapshotSlotFingerprint (slot));
}
