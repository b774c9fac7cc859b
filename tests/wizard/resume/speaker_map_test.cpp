// A stored measurement's loudspeakers, groups, microphone facts and headroom loaded into a
// recording stand-in of the wizard state, from JSON texts as the service returns them.

#include "common/text/strict_json.h"
#include "wizard/resume/speaker_map_from_meta.h"
#include "wizard/resume/stored_meta_values.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace RezovErizo::Wizard;

namespace
{
// Parses strictly and reports a bad text as a test failure. Otherwise a typing error in a case
// would give an empty value and look like metadata that lacks the field.
juce::var json (const juce::String& text)
{
    juce::var value;
    const auto result = RezovErizo::parseStrictJson (text, value);
    EXPECT_TRUE (result.wasOk()) << text << ": " << result.getErrorMessage();
    return value;
}

// Stands in for the wizard state: setters store what they are given, and page events and log lines
// are collected in order. The starting values differ from what the tests load, so a field that was
// never set can be told from one set to a default.
class RecordingTarget : public SpeakerMapTarget
{
public:
    const std::vector<SpeakerOutput>& speakerTable() const override { return table; }
    void setSpeakerTable (std::vector<SpeakerOutput> value) override { table = std::move (value); }
    void setSpeakerGroups (std::vector<SpeakerGroup> value) override { groups = std::move (value); }
    // Recorded under its event name in the same list as the other page events, but without a
    // payload.
    void pushSpeakerGroups() override { events.add ("onSpeakerGroups"); }
    int selectedInputChannel() const override { return selectedInput; }
    void setMicrophone (int channel, double gain, const juce::String& name) override
    {
        selectedInput = channel;
        micGainDb = gain;
        micName = name;
    }
    void setOsInputLevelRecord (const OsInputLevelRecord& record) override { osRecord = record; }
    void applyHeadroom (double db, float value) override
    {
        headroomDb = db;
        level = value;
    }
    int expectedOutputCount() const override { return recordedOutputs; }
    // The list keeps each event, while the payload map holds one entry per name, so a repeated
    // event leaves only its latest payload.
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        events.add (event);
        payloads.set (event, payload);
    }
    // The level is put in front of the text, so expected lines begin with "1 " for the warnings
    // and "2 " for the summary of what was loaded.
    void log (int level, const juce::String& message) override { logLines.add (juce::String (level) + " " + message); }

    std::vector<SpeakerOutput> table;
    std::vector<SpeakerGroup> groups;
    int selectedInput = 7;
    double micGainDb = 1.5;
    juce::String micName = "before";
    OsInputLevelRecord osRecord;
    double headroomDb = 1;
    // A linear gain is never negative, so -1 shows that no headroom was applied.
    float level = -1;
    // With 0 there is no recorded output count to compare the map with, and no warning is given.
    int recordedOutputs = 0;
    juce::StringArray events, logLines;
    juce::NamedValueSet payloads;
};

// Loads into a fresh target, so the groups returned come from this text alone.
std::vector<SpeakerGroup> groupsOf (const juce::String& metaText, bool loadGroups = true)
{
    RecordingTarget target;
    loadSpeakerMapFromMeta (target, json (metaText), "m1", loadGroups, nullptr);
    return target.groups;
}
} // namespace

TEST (StoredMetaValues, ChannelListsAndSingleLineNames)
{
    const std::pair<juce::String, std::vector<int>> lists[] {
        { "[0, 2, 5]", { 0, 2, 5 } },
        { "[0.0, 2, 999]", { 0, 2, 999 } },
        { "[2, 1, 3]", {} },
        { "[0, 0, 1]", {} },
        { "[0, 1]", {} },
        { "[0, 1, 2, 3]", {} },
        { "[-1, 1, 2]", {} },
        { "[0, 1, 1000]", {} },
        { "[0, 1.5, 2]", {} },
        { "[0, 1e300, 2]", {} },
        { "[0, \"1\", 2]", {} },
        { "{}", {} },
    };
    for (const auto& [text, expected] : lists)
    {
        const auto numbers = varArrayToIntArray (json (text), 3);
        EXPECT_EQ (std::vector<int> (numbers.begin(), numbers.end()), expected) << text;
    }
    // An expected length of 0 also gives an empty list, so the result alone does not tell an
    // accepted empty list from a refused one.
    EXPECT_TRUE (varArrayToIntArray (json ("[]"), 0).isEmpty());

    // Line breaks and runs of spaces become one space and the ends are trimmed. The result is cut
    // at 255 characters, so 300 come back as 255.
    EXPECT_EQ (normalizeSingleLineText ("  Studio\r\nmic   one "), "Studio mic one");
    EXPECT_EQ (normalizeSingleLineText (juce::String::repeatedString ("a", 300)).length(), 255);
}

TEST (SpeakerMapFromMeta, PlacesLoudspeakersOnTheirOutputs)
{
    struct Case
    {
        const char* what;
        juce::String meta;
        // Channels to use when the metadata's own list is refused. They must pass the same checks.
        juce::Array<int> fallback;
        std::vector<const char*> names; // "" for a disabled output
        std::vector<bool> subwoofers;
    };
    // In the third case [2, 1, 3] does not rise, so the fallback 1, 3, 4 places the names and the
    // table gets five rows. In the fourth, four channels do not fit three names and the fallback
    // 3, 1, 2 does not rise either, so the names fill outputs 0, 1 and 2.
    const Case cases[] {
        { "legacy form", R"({"speaker_names": ["L", "R", "Sub"], "is_subwoofer": [false, false, true]})", {}, { "L", "R", "Sub" }, { false, false, true } },
        { "physical form", R"({"speaker_names": ["L", "R", "Sub"], "speaker_channels": [0, 2, 5], "is_subwoofer": [false, false, true]})", {}, { "L", "", "R", "", "", "Sub" }, { false, false, false, false, false, true } },
        { "not increasing: the fallback", R"({"speaker_names": ["L", "R", "Sub"], "speaker_channels": [2, 1, 3]})", { 1, 3, 4 }, { "", "L", "", "R", "Sub" }, { false, false, false, false, false } },
        { "too many channels, bad fallback: legacy", R"({"speaker_names": ["L", "R", "Sub"], "speaker_channels": [0, 1, 2, 3]})", { 3, 1, 2 }, { "L", "R", "Sub" }, { true, true, true } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        RecordingTarget target;
        // The legacy form keeps role flags the metadata does not give.
        target.table.assign (4, SpeakerOutput { false, "old", true, true });
        loadSpeakerMapFromMeta (target, json (c.meta), "m1", true, c.fallback.isEmpty() ? nullptr : &c.fallback);
        ASSERT_EQ (target.table.size(), c.names.size());
        for (std::size_t p = 0; p < c.names.size(); ++p)
        {
            const auto& output = target.table[p];
            EXPECT_EQ (output.name, c.names[p]) << p;
            EXPECT_EQ (output.enabled, juce::String (c.names[p]).isNotEmpty()) << p;
            EXPECT_EQ (output.isSubwoofer, c.subwoofers[p]) << p;
        }
        EXPECT_TRUE (target.events.contains ("onSpeakerGroups"));
        // The count is of stored names, not of table rows: three speakers even where the table has
        // six outputs.
        EXPECT_TRUE (target.logLines.contains ("2 WebWizard: loaded 3 speakers, 0 groups (context: m1)"));
    }
}

// Output 4 is the fifth output, so a session with four recorded outputs gets the warning and one
// with five does not. The table has five rows in each case, so the warning never stops the
// loading.
TEST (SpeakerMapFromMeta, WarnsWhenTheMapNeedsMoreOutputsThanTheSessionRecorded)
{
    for (const auto recorded : { 0, 4, 5 })
    {
        RecordingTarget target;
        target.recordedOutputs = recorded;
        loadSpeakerMapFromMeta (target, json (R"({"speaker_names": ["L", "R"], "speaker_channels": [0, 4]})"), "m9", true, nullptr);
        const juce::String warning = "1 WebWizard: measurement speaker map needs output channel 4 but the original session recorded only 4 output(s) (context: m9)";
        EXPECT_EQ (target.logLines.contains (warning), recorded == 4) << recorded;
        EXPECT_EQ (target.table.size(), 5u);
    }
}

// Group members in the metadata are compact places and have to be turned into outputs. Entries
// without a usable member are dropped, but the names, flags and timing references beside them are
// still looked up by the original place in the list.
TEST (SpeakerMapFromMeta, GroupsThroughTheCompactMap)
{
    // Speakers on outputs 0, 2, 5: compact 0, 1, 2.
    const juce::String layout = R"("speaker_names": ["Left", "", "Sub"], "speaker_channels": [0, 2, 5])";

    // Place 0 becomes main output 0, the repeated 1 becomes output 2 twice, and 9 has no speaker
    // and is left out. The blank group name is replaced by the main speaker's name and does not
    // count as chosen by the user.
    auto groups = groupsOf ("{" + layout + R"(, "speaker_groups": [[0, 1, 1, 9]], "group_names": ["   "]})");
    ASSERT_EQ (groups.size(), 1u);
    EXPECT_EQ (groups[0].name, "Left");
    EXPECT_FALSE (groups[0].groupNameUserLocked);
    EXPECT_EQ (groups[0].main, 0);
    EXPECT_EQ (groups[0].support, (juce::Array<int> { 2, 2 }));
    EXPECT_EQ (groups[0].lfeTimingRef, -1);

    // The empty entry and the text "x" are dropped. The middle entry still takes the second name,
    // trimmed to "Mine", and is locked because that name was given.
    groups = groupsOf ("{" + layout + R"(, "speaker_groups": [[], [1, 0], "x"], "group_names": ["a", " Mine "]})");
    ASSERT_EQ (groups.size(), 1u);
    EXPECT_EQ (groups[0].name, "Mine");
    EXPECT_TRUE (groups[0].groupNameUserLocked);
    // Place 5 has no speaker. Place 1 has one with an empty name, so the numbered name is used.
    groups = groupsOf ("{" + layout + R"(, "speaker_groups": [[5], [1]]})");
    ASSERT_EQ (groups.size(), 1u);
    EXPECT_EQ (groups[0].name, "Group 2"); // counted with the dropped entry

    // An LFE group has no main here, so its members all go to support and main is -1. The first
    // entry has no valid member and is skipped with a warning. The timing reference is a compact
    // place as well: 2 becomes output 5, while the text "2" is refused and gives -1.
    RecordingTarget target;
    loadSpeakerMapFromMeta (target, json ("{" + layout + R"(, "speaker_groups": [[7, 8], [2], [2]], "is_lfe_group": [true, true, true],
        "lfe_timing_ref": [0, "2", 2], "group_names": ["", "", "Subs"]})"),
                            "m1", true, nullptr);
    ASSERT_EQ (target.groups.size(), 2u);
    EXPECT_EQ (target.groups[0].name, "LFE 2");
    EXPECT_FALSE (target.groups[0].groupNameUserLocked);
    EXPECT_TRUE (target.groups[0].isLfe);
    EXPECT_EQ (target.groups[0].main, -1);
    EXPECT_EQ (target.groups[0].support, (juce::Array<int> { 5 }));
    EXPECT_EQ (target.groups[0].lfeTimingRef, -1); // given as text
    EXPECT_EQ (target.groups[1].name, "Subs");
    EXPECT_EQ (target.groups[1].lfeTimingRef, 5);
    EXPECT_TRUE (target.logLines.contains ("1 WebWizard: skipped LFE group from meta (no valid speaker indices after compact map)"));
    EXPECT_TRUE (target.logLines.contains ("2 WebWizard: loaded 3 speakers, 2 groups (context: m1)"));

    // With group loading off the stored groups are ignored, yet the group left over from before
    // must still be cleared and the page told.
    target.groups.push_back ({});
    target.events.clear();
    loadSpeakerMapFromMeta (target, json ("{" + layout + R"(, "speaker_groups": [[0]]})"), "m1", false, nullptr);
    EXPECT_TRUE (target.groups.empty());
    EXPECT_TRUE (target.events.contains ("onSpeakerGroups"));

    // No loudspeakers stored: the table and groups stay as they were.
    target.groups.push_back ({});
    target.events.clear();
    loadSpeakerMapFromMeta (target, json (R"({"speaker_names": [], "speaker_groups": [[0]]})"), "m1", true, nullptr);
    EXPECT_EQ (target.groups.size(), 1u);
    EXPECT_EQ (target.table.size(), 6u);
    EXPECT_FALSE (target.events.contains ("onSpeakerGroups"));
}

// Once device_info is present, gain and name are replaced even when it does not give them: the
// gain becomes NaN and the name empty. The selected input keeps its old value of 7 unless a usable
// number is stored.
TEST (SpeakerMapFromMeta, MicrophoneFacts)
{
    struct Case
    {
        juce::String deviceInfo;
        int selected;
        double gain; // NaN: none
        juce::String name;
    };
    // NaN never equals itself, so the cases below compare with isnan and check the number only
    // when there is one.
    const double none = std::numeric_limits<double>::quiet_NaN();
    // Gains are rounded to one decimal, with -12.35 going to -12.4, and limited at the lower end,
    // so -150 becomes -99.9. A negative input becomes 0, while 1e300 is no usable channel and
    // leaves 7.
    const Case cases[] {
        { R"({"mic_gain_db": 12.345, "selected_input": 2})", 2, 12.3, "" },
        { R"({"mic_gain_db": -12.35})", 7, -12.4, "" },
        { R"({"mic_gain_db": -150, "selected_input": -3})", 0, -99.9, "" },
        { R"({"mic_gain_db": "12", "mic_name": "Studio\nmic"})", 7, none, "Studio mic" },
        { R"({"selected_input": 1e300})", 7, none, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.deviceInfo.toStdString());
        RecordingTarget target;
        loadSpeakerMapFromMeta (target, json (R"({"device_info": )" + c.deviceInfo + "}"), "m1", true, nullptr);
        EXPECT_EQ (target.selectedInput, c.selected);
        EXPECT_EQ (std::isnan (target.micGainDb), std::isnan (c.gain));
        if (! std::isnan (c.gain))
            EXPECT_DOUBLE_EQ (target.micGainDb, c.gain);
        EXPECT_EQ (target.micName, c.name);
        const auto event = target.payloads["onMeasurementMicMeta"];
        // The event carries the selected input each time, but gain and name only when there is a
        // value to show.
        EXPECT_EQ (static_cast<int> (event["selectedInput"]), c.selected);
        EXPECT_EQ (event.hasProperty ("micGainDb"), ! std::isnan (c.gain));
        EXPECT_EQ (event.hasProperty ("micName"), c.name.isNotEmpty());
        EXPECT_FALSE (target.events.contains ("onSpeakerGroups"));
    }

    // Without device_info the microphone fields stay and no event is sent. The input level record
    // is still replaced, by one whose reason is "legacy".
    RecordingTarget untouched;
    untouched.osRecord.readable = true;
    loadSpeakerMapFromMeta (untouched, json ("{}"), "m1", true, nullptr);
    EXPECT_EQ (untouched.selectedInput, 7);
    EXPECT_EQ (untouched.micName, "before");
    EXPECT_FALSE (untouched.events.contains ("onMeasurementMicMeta"));
    EXPECT_EQ (untouched.osRecord.reason, "legacy");
}

// The accepted range is -120 to 0 dB with both ends included. A value outside it, or one given as
// text, is ignored and not clamped, so neither the gain nor the page event appears.
TEST (SpeakerMapFromMeta, HeadroomWithinRangeOnly)
{
    const std::pair<const char*, bool> cases[] { { "-20", true }, { "0", true }, { "-120", true }, { "3", false }, { "-121", false }, { "\"-20\"", false } };
    for (const auto& [value, applied] : cases)
    {
        RecordingTarget target;
        loadSpeakerMapFromMeta (target, json (juce::String (R"({"headroom_db": )") + value + "}"), "m1", true, nullptr);
        EXPECT_EQ (target.events.contains ("onMeasurementHeadroomMeta"), applied) << value;
        EXPECT_EQ (target.level >= 0, applied) << value;
    }
    RecordingTarget target;
    loadSpeakerMapFromMeta (target, json (R"({"headroom_db": -20})"), "m1", true, nullptr);
    // 10^(-20/20) is 0.1, compared with a small tolerance because the gain is a float.
    EXPECT_NEAR (target.level, 0.1f, 1e-7f);
    EXPECT_EQ (target.headroomDb, -20.0);
    const auto event = target.payloads["onMeasurementHeadroomMeta"];
    EXPECT_EQ (static_cast<double> (event["headroomDb"]), -20.0);
    EXPECT_EQ (event.getDynamicObject()->getProperties().size(), 1);
}
