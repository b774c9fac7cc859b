// The MIDI mapping model: the stored "midi" object read back in its rebuilt one-line form for
// the reader's edge rows, source keys and texts, the replacing rule and the edit checks.

#include "desktop/midi/midi_mapping.h"

#include "common/text/strict_json.h"

#include <gtest/gtest.h>

namespace
{
using namespace velko::vasq::midi;

// A literal that strict parsing rejects fails the test with its own text. EXPECT does not stop the
// test, so the caller still gets whatever v holds by then.
juce::var parse (const juce::String& text)
{
    juce::var v;
    EXPECT_TRUE (RezovErizo::parseStrictJson (text, v).wasOk()) << text;
    return v;
}

// Sends the stored text through the reader and then the writer, so one string comparison covers
// both. A changed default, a dropped row or a new key order each show up as a different line.
juce::String rebuilt (const juce::String& stored)
{
    const auto s = readSettings (parse (stored));
    return settingsText (settingsVar (s.devices, s.mappings));
}

// Spells a mapping in the writer's exact key order and spacing, because the results are compared
// as whole strings. Leaving out the device gives "device": "", which is what a mapping stored
// without one reads back as.
juce::String mappingJson (const juce::String& target, const juce::String& type, int channel, int number, const juce::String& mode,
                          bool soft, const juce::String& device = {})
{
    return "{\"target\": \"" + target + "\", \"type\": \"" + type + "\", \"channel\": " + juce::String (channel)
         + ", \"number\": " + juce::String (number) + ", \"mode\": \"" + mode + "\", \"softTakeover\": "
         + (soft ? "true" : "false") + ", \"device\": \"" + device + "\"}";
}

// Bad input is repaired or dropped entry by entry instead of failing the whole read. Modes show
// the difference: a missing one takes the target's default, "toggle" on volume turns into
// absolute, and "momentary" on volume or the misspelt "Toggle" costs the mapping.
TEST (MidiMappingModel, TheStoredObjectReadsBackInItsRebuiltForm)
{
    struct Case
    {
        const char* what;
        juce::String stored;
        juce::String expected;
    };
    // Expected both when the stored value is no object at all and when each of its mappings is
    // dropped, so the two lists are written even when empty.
    const juce::String none = R"({"devices": [], "mappings": []})";
    // Wraps stored bodies and expected ones alike. The body may hold several mappings, which must
    // bring their own commas.
    const auto vol = [] (const juce::String& body) { return R"({"devices": [], "mappings": [)" + body + "]}"; };
    // Mappings come back in target order, not stored order: snapshot.2, bypass, volume return as
    // volume, bypass, snapshot.2, and the pitch bend without a number gets 0. A device's
    // occurrence is clamped (300 gives 255, -5 gives 0), but a mapping with channel 17 or cc7
    // number 128 is dropped. A 14-bit control on CC 1 also occupies 1 + 32 = 33, so a later cc7 on
    // 33 of the same channel removes it. The same pairing limits cc14 numbers to 0..31, which is
    // why 32 is dropped.
    const Case cases[] = {
        { "not an object", "[1, 2]", none },
        { "a number", "5", none },
        { "mappings without devices", R"({"mappings": [{"target": "volume", "type": "cc7", "channel": 1, "number": 7}]})",
          vol (mappingJson ("volume", "cc7", 1, 7, "absolute", true)) },
        { "occurrence 300 is 255, 2.5 and \"2\" are 0, \"no\" is enabled",
          R"({"devices": [{"id": "a", "name": "A", "occurrence": 300}, {"id": "b", "name": "B", "occurrence": "2", "enabled": "no"},
                          {"id": "c", "name": "C", "occurrence": 2.5}, {"id": "d", "name": "D", "occurrence": -5, "enabled": false},
                          {"id": "", "name": "E"}, {"id": "f", "name": 3}]})",
          R"({"devices": [{"id": "a", "name": "A", "occurrence": 255, "enabled": true}, {"id": "b", "name": "B", "occurrence": 0, "enabled": true}, )"
          R"({"id": "c", "name": "C", "occurrence": 0, "enabled": true}, {"id": "d", "name": "D", "occurrence": 0, "enabled": false}], "mappings": []})" },
        { "a later device with the same id overwrites in place",
          R"({"devices": [{"id": "a", "name": "A"}, {"id": "b", "name": "B"}, {"id": "a", "name": "A2", "occurrence": 1}]})",
          R"({"devices": [{"id": "a", "name": "A2", "occurrence": 1, "enabled": true}, {"id": "b", "name": "B", "occurrence": 0, "enabled": true}], "mappings": []})" },
        { "\"Toggle\" drops the mapping", vol (R"({"target": "bypass", "type": "cc7", "channel": 1, "number": 1, "mode": "Toggle"})"), none },
        { "\"toggle\" on volume becomes absolute",
          vol (R"({"target": "volume", "type": "cc7", "channel": 1, "number": 7, "mode": "toggle"})"),
          vol (mappingJson ("volume", "cc7", 1, 7, "absolute", true)) },
        { "\"momentary\" on volume drops it", vol (R"({"target": "volume", "type": "cc7", "channel": 1, "number": 7, "mode": "momentary"})"), none },
        { "missing modes take the defaults",
          vol (R"({"target": "snapshot.2", "type": "note", "channel": 1, "number": 60}, {"target": "bypass", "type": "cc7", "channel": 1, "number": 1},
                  {"target": "volume", "type": "pitchBend", "channel": 3, "softTakeover": false})"),
          vol (mappingJson ("volume", "pitchBend", 3, 0, "absolute", false) + ", " + mappingJson ("bypass", "cc7", 1, 1, "toggle", false)
               + ", " + mappingJson ("snapshot.2", "note", 1, 60, "momentary", false)) },
        { "soft takeover only for absolute volume",
          vol (R"({"target": "bypass", "type": "cc7", "channel": 1, "number": 1, "softTakeover": true})"),
          vol (mappingJson ("bypass", "cc7", 1, 1, "toggle", false)) },
        { "out of range and non-integer fields drop the mapping",
          vol (R"({"target": "volume", "type": "cc14", "channel": 1, "number": 32}, {"target": "volume", "type": "cc7", "channel": 1, "number": 128},
                  {"target": "volume", "type": "cc7", "channel": 0, "number": 1}, {"target": "volume", "type": "cc7", "channel": 17, "number": 1},
                  {"target": "volume", "type": "cc7", "channel": "3", "number": 1}, {"target": "volume", "type": "cc7", "channel": 2.5, "number": 1},
                  {"target": "snapshot.1", "type": "cc14", "channel": 1, "number": 1}, {"target": "volume", "type": "note", "channel": 1, "number": 1},
                  {"target": "Volume", "type": "cc7", "channel": 1, "number": 1}, 7)"),
          none },
        { "cc7 CC 33 after cc14 CC 1 on channel 1 replaces it",
          vol (R"({"target": "volume", "type": "cc14", "channel": 1, "number": 1}, {"target": "dim", "type": "cc7", "channel": 1, "number": 33})"),
          vol (mappingJson ("dim", "cc7", 1, 33, "toggle", false)) },
        { "on channel 2 both stay",
          vol (R"({"target": "volume", "type": "cc14", "channel": 1, "number": 1}, {"target": "dim", "type": "cc7", "channel": 2, "number": 33})"),
          vol (mappingJson ("volume", "cc14", 1, 1, "absolute", true) + ", " + mappingJson ("dim", "cc7", 2, 33, "toggle", false)) },
        { "two mappings of one target: the later survives",
          vol (R"({"target": "mute", "type": "cc7", "channel": 1, "number": 1}, {"target": "mute", "type": "note", "channel": 4, "number": 9, "device": "Pad"})"),
          vol (mappingJson ("mute", "note", 4, 9, "toggle", false, "Pad")) },
    };
    for (const auto& c : cases)
        EXPECT_EQ (rebuilt (c.stored), c.expected) << c.what;
}

// The limits count stored entries, not surviving ones. The first 1024 mappings are identical and
// collapse into one, yet they still use up the whole allowance.
TEST (MidiMappingModel, OnlyTheFirst1024MappingsAnd256DevicesAreRead)
{
    juce::String mappings, devices;
    // Each entry ends with a comma so that the one after the loop can be appended as it is.
    for (int i = 0; i < 1024; ++i)
        mappings << R"({"target": "snapshot.1", "type": "note", "channel": 1, "number": 1}, )";
    mappings << R"({"target": "volume", "type": "cc7", "channel": 1, "number": 7})"; // the 1025th
    // The ids differ so that no device overwrites another and the number kept is exactly the
    // limit.
    for (int i = 0; i < 300; ++i)
        devices << (i > 0 ? ", " : "") << R"({"id": "id)" << i << R"(", "name": "N"})";
    const auto s = readSettings (parse ("{\"devices\": [" + devices + "], \"mappings\": [" + mappings + "]}"));
    ASSERT_EQ (s.mappings.size(), 1u);
    // Had the last entry been read, volume would be here as well, ahead of the snapshot.
    EXPECT_EQ (s.mappings[0].target, "snapshot.1");
    ASSERT_EQ (s.devices.size(), 256u);
    EXPECT_EQ (s.devices.back().id, "id255");
    // One mapping past 1024 plus 300 - 256 = 44 devices. The 1023 mappings replaced by their own
    // duplicates are not counted as unreadable.
    EXPECT_EQ (s.unreadable, 1 + 44);
}

TEST (MidiMappingModel, SourcesHaveTheirKeysAndTexts)
{
    struct Case
    {
        Source source;
        const char* key;
        const char* text;
    };
    // Channels are written 1-based in keys and texts. The 14-bit text names both controllers, 1
    // and 1 + 32 = 33, while its key holds only the first. Pitch bend keeps a 0 in its key so that
    // it has three parts like the others, though its text leaves the number out.
    const Case cases[] = {
        { { SourceType::cc7, 1, 7 }, "cc7/1/7", "CC 7 ch 1" },
        { { SourceType::cc14, 1, 1 }, "cc14/1/1", "CC 1+33 ch 1 (14-bit)" },
        { { SourceType::note, 10, 60 }, "note/10/60", "Note 60 ch 10" },
        { { SourceType::pitchBend, 2, 0 }, "pitchBend/2/0", "Pitch bend ch 2" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (sourceKey (c.source), c.key);
        EXPECT_EQ (sourceText (c.source), c.text);
    }
}

TEST (MidiMappingModel, TheTargetTableHasTwentyRowsInOrder)
{
    const auto& table = buildTargetTable();
    ASSERT_EQ (table.size(), 20u);
    EXPECT_EQ (table[0].id, "volume");
    EXPECT_EQ (table[19].id, "snapshot.16");
    EXPECT_EQ (table[19].name, "Recall snapshot 16");
    // Slots count from 0 while ids and names count from 1, so snapshot.16 is slot 15. At row 19
    // that puts snapshot.1 at row 19 - 15 = 4.
    EXPECT_EQ (table[19].snapshotSlot, 15);
    EXPECT_EQ (targetIndex ("Volume"), -1);
    // An unknown id still gets a kind, so targetKind cannot tell whether a target exists. The -1
    // from targetIndex can.
    EXPECT_EQ (targetKind ("nonsense"), TargetKind::continuous);
}

TEST (MidiMappingModel, EditsAreCheckedInOrderWithTheirTexts)
{
    // The device is not empty so that the check that an edit keeps it has something to lose.
    const Mapping volumeCc7 { "volume", SourceType::cc7, 1, 7, Mode::relative2, false, "Dev" };
    // Number 40 is above 31 and so cannot be the first controller of a 14-bit pair, unlike the 7
    // it is copied from.
    auto volumeOn40 = volumeCc7;
    volumeOn40.number = 40;
    volumeOn40.mode = Mode::absolute;
    const Mapping note { "bypass", SourceType::note, 1, 60, Mode::toggle, false, "" };
    const Mapping bypass { "bypass", SourceType::cc7, 1, 1, Mode::toggle, false, "" };
    const Mapping snapshot { "snapshot.1", SourceType::cc7, 1, 1, Mode::momentary, false, "" };
    auto absoluteVolume = volumeOn40;
    absoluteVolume.softTakeover = true;

    struct Case
    {
        // A reference, so the mappings named above must stay alive for as long as the table does.
        const Mapping& mapping;
        juce::String changes;
        juce::String error;
        juce::String expected; // type/mode/soft after a success
    };
    // The refusals fix the order of the checks: for a note, type "note" is refused for its wording
    // before anyone asks whether the control could be 14-bit. Successful edits pull dependent
    // fields along. Going from relative2 to cc14 gives cc14/absolute/1, because 14-bit forces
    // absolute and absolute volume starts with soft takeover on, and going from absolute to
    // relative1 switches soft takeover off. On bypass, turning it on is refused but turning it off
    // is accepted and changes nothing.
    const Case cases[] = {
        { volumeCc7, "[1]", "Nothing to change", "" },
        { volumeCc7, R"({"type": "cc14"})", "", "cc14/absolute/1" },
        { volumeOn40, R"({"type": "cc14"})", "This control cannot be 14-bit", "" },
        { note, R"({"type": "note"})", "The type can only be cc7 or cc14", "" },
        { note, R"({"type": "cc7"})", "This control cannot be 14-bit", "" },
        { snapshot, R"({"type": "cc14"})", "This control cannot be 14-bit", "" },
        { volumeCc7, R"({"mode": "Absolute"})", "Unknown mode: Absolute", "" },
        { volumeCc7, R"({"mode": "toggle"})", "That mode does not apply to this mapping", "" },
        { volumeCc7, R"({"softTakeover": 1})", "softTakeover must be true or false", "" },
        { bypass, R"({"softTakeover": true})", "Soft takeover does not apply to this mode", "" },
        { bypass, R"({"softTakeover": false})", "", "cc7/toggle/0" },
        { bypass, "{}", "", "cc7/toggle/0" },
        { absoluteVolume, R"({"mode": "relative1"})", "", "cc7/relative1/0" },
        { volumeCc7, R"({"mode": "absolute"})", "", "cc7/absolute/1" },
        { absoluteVolume, R"({"softTakeover": false})", "", "cc7/absolute/0" },
    };
    for (const auto& c : cases)
    {
        Mapping edited;
        const auto error = applyMappingChanges (c.mapping, parse (c.changes), edited);
        EXPECT_EQ (error, c.error) << c.changes;
        // An empty text means success, and edited is looked at only then.
        if (error.isEmpty())
        {
            EXPECT_EQ (typeText (edited.type) + "/" + modeText (edited.mode) + "/" + (edited.softTakeover ? "1" : "0"), c.expected) << c.changes;
            EXPECT_EQ (edited.device, c.mapping.device);
            EXPECT_EQ (edited.number, c.mapping.number);
        }
    }
}

TEST (MidiMappingModel, ReplacingKeepsTargetOrder)
{
    std::vector<Mapping> list { { "mute", SourceType::cc7, 1, 3, Mode::toggle, false, "" },
                                { "snapshot.4", SourceType::note, 1, 40, Mode::momentary, false, "" } };
    replaceMapping (list, { "volume", SourceType::cc7, 2, 7, Mode::absolute, true, "" });
    ASSERT_EQ (list.size(), 3u);
    // Volume was added last but comes first, since the list is kept in the order of the target
    // table.
    EXPECT_EQ (list[0].target, "volume");
    EXPECT_EQ (list[1].target, "mute");
    // The same control learned from another device is the same control.
    replaceMapping (list, { "dim", SourceType::cc7, 1, 3, Mode::toggle, false, "Other" });
    // Dim uses mute's control, cc7 on channel 1 number 3, so mute goes and dim comes in: 3 - 1 + 1
    // = 3. It lands at index 1, between volume and snapshot.4.
    ASSERT_EQ (list.size(), 3u);
    EXPECT_EQ (list[1].target, "dim");
}
} // namespace
