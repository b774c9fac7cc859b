// A stored measurement's metadata read back: its sweep profile and its OS input level
// record, from JSON texts as the service returns them.

#include "common/text/strict_json.h"
#include "wizard/resume/os_input_level_record.h"
#include "wizard/resume/stored_meta_values.h"
#include "wizard/resume/stored_sweep_profile.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace RezovErizo::Wizard;

namespace
{
// Parses strictly, so a typing slip in a test's text is reported with that text. The expectation
// does not stop the test, which goes on with whatever value holds.
juce::var json (const juce::String& text)
{
    juce::var value;
    const auto result = RezovErizo::parseStrictJson (text, value);
    EXPECT_TRUE (result.wasOk()) << text << ": " << result.getErrorMessage();
    return value;
}

// Builds metadata with multi_take enabled. The caller supplies the commas: rate ends with one and
// params starts with one. An empty rate leaves sampling_rate out, and the result is still valid
// JSON.
juce::String meta (const juce::String& rate, const juce::String& params)
{
    return "{" + rate + "\"sweep_params\": {\"multi_take\": {\"enabled\": true}" + params + "}}";
}
} // namespace

TEST (StoredSweepProfile, ReadsTheTimingAndFindsItsRowInEitherTable)
{
    // Row 1 of each table serves as its 48 kHz row. The cases compare pointers to these rows, so
    // the two assertions stop the test if a reordered table puts another start silence there.
    const auto* first48 = &currentMultiTakeTable[1];
    const auto* second48 = &earlierMultiTakeTable[1];
    ASSERT_EQ (first48->startSilence, 48000);
    ASSERT_EQ (second48->startSilence, 24000);
    struct Case
    {
        const char* name;
        juce::String text;
        // multiTake tells that the measurement was taken with multi_take enabled; known tells that
        // its three timing values could all be read. A known timing may still belong to no row,
        // and then profile is null.
        bool multiTake, known;
        int rate, start, stop, sweep;
        const MultiTakeProfile* profile;
    };
    const juce::String rate48 = "\"sampling_rate\": 48000, ";
    // Values are taken in order and reading ends at the first bad one: with stop silence "48256"
    // in quotes, start stays 48000 while stop and sweep are 0, although the sweep length itself is
    // good. Without an enabled multi_take even the sampling rate of 48000 is left at 0. A missing
    // or unusable rate does not spoil the timing, but it leaves no row to match.
    const Case cases[] {
        { "no sweep_params", "{\"sampling_rate\": 48000}", false, false, 0, 0, 0, 0, nullptr },
        { "multi_take not an object", "{\"sweep_params\": {\"multi_take\": true}}", false, false, 0, 0, 0, 0, nullptr },
        { "enabled false", "{\"sampling_rate\": 48000, \"sweep_params\": {\"multi_take\": {\"enabled\": false}, \"start_silence\": 48000}}", false, false, 0, 0, 0, 0, nullptr },
        { "the first table's row", meta (rate48, ", \"start_silence\": 48000, \"stop_silence\": 48256, \"sweep_length\": 262144"), true, true, 48000, 48000, 48256, 262144, first48 },
        { "the second table's row", meta (rate48, ", \"start_silence\": 24000, \"stop_silence\": 97856, \"sweep_length\": 262144"), true, true, 48000, 24000, 97856, 262144, second48 },
        { "a timing no row has", meta (rate48, ", \"start_silence\": 48000, \"stop_silence\": 48256, \"sweep_length\": 524288"), true, true, 48000, 48000, 48256, 524288, nullptr },
        { "stop silence in quotes", meta (rate48, ", \"start_silence\": 48000, \"stop_silence\": \"48256\", \"sweep_length\": 262144"), true, false, 48000, 48000, 0, 0, nullptr },
        { "stop silence -1", meta (rate48, ", \"start_silence\": 48000, \"stop_silence\": -1, \"sweep_length\": 262144"), true, false, 48000, 48000, 0, 0, nullptr },
        { "stop silence 48256.5", meta (rate48, ", \"start_silence\": 48000, \"stop_silence\": 48256.5, \"sweep_length\": 262144"), true, false, 48000, 48000, 0, 0, nullptr },
        { "stop silence beyond int32", meta (rate48, ", \"start_silence\": 48000, \"stop_silence\": 2147483648, \"sweep_length\": 262144"), true, false, 48000, 48000, 0, 0, nullptr },
        { "a silence as 48000.0", meta (rate48, ", \"start_silence\": 48000.0, \"stop_silence\": 48256, \"sweep_length\": 262144"), true, true, 48000, 48000, 48256, 262144, first48 },
        { "no sampling_rate", meta ("", ", \"start_silence\": 48000, \"stop_silence\": 48256, \"sweep_length\": 262144"), true, true, 0, 48000, 48256, 262144, nullptr },
        { "a rate of 1e300", meta ("\"sampling_rate\": 1e300, ", ", \"start_silence\": 48000, \"stop_silence\": 48256, \"sweep_length\": 262144"), true, true, 0, 48000, 48256, 262144, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto stored = readSweepParamsFromMeta (json (c.text));
        EXPECT_EQ (stored.multiTake, c.multiTake);
        EXPECT_EQ (stored.profileKnown, c.known);
        EXPECT_EQ (stored.samplingRate, c.rate);
        EXPECT_EQ (stored.startSilence, c.start);
        EXPECT_EQ (stored.stopSilence, c.stop);
        EXPECT_EQ (stored.sweepLength, c.sweep);
        // Compares addresses, not contents: the result must point into the right table, not to a
        // copy of its row.
        EXPECT_EQ (stored.profile, c.profile);
    }
    // Metadata that is absent altogether reads as no multi-take.
    EXPECT_FALSE (readSweepParamsFromMeta (juce::var()).multiTake);
}

TEST (StoredMetaValues, WholeNumbersAreCheckedBeforeTheyBecomeIntegers)
{
    const auto object = json ("{\"a\": 7, \"b\": 7.0, \"c\": 7.5, \"d\": -1, \"e\": \"7\", \"f\": true, \"g\": 2147483647,"
                              " \"h\": 2147483648, \"i\": 1e300, \"j\": 9223372036854775807, \"k\": null, \"t\": \"text\"}");
    // 7.0 passes because its value is whole, and 2147483647 is the largest int that fits.
    const std::pair<const char*, int> accepted[] { { "a", 7 }, { "b", 7 }, { "g", 2147483647 } };
    for (const auto& [name, value] : accepted)
    {
        // A negative start value cannot be mistaken for a result, since negative numbers are
        // refused.
        int out = -5;
        EXPECT_TRUE (readWholeNumberProperty (object, name, out)) << name;
        EXPECT_EQ (out, value) << name;
    }
    // Text, booleans, null and missing keys are refused as well as fractions and negatives. "h" is
    // one above the int range, and "j" fits 64 bits but not an int. A refusal must leave the
    // caller's variable as it was, here at -5.
    for (const auto* name : { "c", "d", "e", "f", "h", "i", "j", "k", "missing" })
    {
        int out = -5;
        EXPECT_FALSE (readWholeNumberProperty (object, name, out)) << name;
        EXPECT_EQ (out, -5) << name;
    }
    EXPECT_EQ (stringPropertyOrEmpty (object, "t"), "text");
    // A number is not turned into text: 7 gives an empty string, not "7".
    EXPECT_EQ (stringPropertyOrEmpty (object, "a"), "");
    // Finite is a wider test than whole: 1e300 passes here although it was refused as an integer
    // above.
    EXPECT_TRUE (isFiniteNumber (object["i"]));
    EXPECT_FALSE (isFiniteNumber (object["e"]));
    EXPECT_FALSE (isFiniteNumber (juce::var (std::nan (""))));
}

TEST (OsInputLevelRecord, EveryStoredFormAndItsRecord)
{
    const juce::String device = "\"input_device\": \"UMIK-1\", \"input_device_uid\": \"uid-1\"";
    // The decibel values carry a third decimal so that rounding to two shows in the result. The
    // cases edit this text by replacing exact pieces of it, so a change in its spelling or spacing
    // would leave them testing the unedited record.
    const juce::String readable = "\"v\": 1, \"n\": 3, \"n_unreadable\": 0, \"readable\": true, \"api\": \"alsa\", \"control\": \"Mic\","
                                  " \"gain_stage\": \"device\", \"att_db_lo\": -12.345, \"att_db_hi\": -0.004, \"min_db\": -20.004,"
                                  " \"max_db\": 30.005, \"any_muted\": false, \"changed\": true";
    // The separator is dropped along with empty device keys, so the text stays valid JSON.
    const auto withLevel = [&] (const juce::String& deviceKeys, const juce::String& level) {
        return "{" + deviceKeys + (deviceKeys.isEmpty() ? "" : ", ") + "\"os_input_level\": {" + level + "}}";
    };
    struct Case
    {
        const char* name;
        juce::String text; // "void": no device_info at all
        // legacy marks the cases that must fall back to a blank record; restored tells that
        // os_input_level was there and not null. The two are independent: the value 5 is unusable
        // but still counts as restored.
        bool legacy, readableRecord, restored;
        // A legacy record counts as one read, and that one unreadable.
        int readCount, unreadableCount;
        juce::String reason;
    };
    // A record that contradicts itself or has a wrong type is dropped as a whole instead of being
    // repaired, for example 3 as the low attenuation with 1 as the high. The exception is the
    // counts of an unreadable record, which are raised to agree: 4 reads with 0 unreadable become
    // 4 and 1, and 2 reads with 5 unreadable become 5 and 5. Without a reason it gets "error".
    const Case cases[] {
        { "no device_info", "void", true, false, false, 1, 1, "legacy" },
        { "os_input_level null", "{" + device + ", \"os_input_level\": null}", true, false, false, 1, 1, "legacy" },
        { "os_input_level not an object", "{" + device + ", \"os_input_level\": 5}", true, false, true, 1, 1, "legacy" },
        { "a readable record", withLevel (device, readable), false, true, true, 3, 0, "" },
        { "v 2", withLevel (device, readable.replace ("\"v\": 1", "\"v\": 2")), true, false, true, 1, 1, "legacy" },
        { "v as text", withLevel (device, readable.replace ("\"v\": 1", "\"v\": \"1\"")), true, false, true, 1, 1, "legacy" },
        { "n 3.0", withLevel (device, readable.replace ("\"n\": 3", "\"n\": 3.0")), true, false, true, 1, 1, "legacy" },
        { "n 0", withLevel (device, readable.replace ("\"n\": 3", "\"n\": 0")), true, false, true, 1, 1, "legacy" },
        { "n above a million", withLevel (device, readable.replace ("\"n\": 3", "\"n\": 1000001")), true, false, true, 1, 1, "legacy" },
        { "unreadable, no reason", withLevel (device, "\"v\": 1, \"n\": 4, \"n_unreadable\": 0, \"readable\": false"), false, false, true, 4, 1, "error" },
        { "unreadable with a reason", withLevel (device, "\"v\": 1, \"n\": 2, \"n_unreadable\": 5, \"readable\": false, \"reason\": \"no control\""), false, false, true, 5, 5, "no control" },
        { "readable but one unreadable", withLevel (device, readable.replace ("\"n_unreadable\": 0", "\"n_unreadable\": 1")), true, false, true, 1, 1, "legacy" },
        { "readable without a device", withLevel ("", readable), true, false, true, 1, 1, "legacy" },
        { "readable, device stage without max_db", withLevel (device, readable.replace (", \"max_db\": 30.005", "")), true, false, true, 1, 1, "legacy" },
        { "readable, no stage without max_db", withLevel (device, readable.replace (", \"max_db\": 30.005", "").replace ("\"device\"", "\"none\"")), false, true, true, 3, 0, "" },
        { "attenuation low above high", withLevel (device, readable.replace ("-12.345", "3").replace ("-0.004", "1")), true, false, true, 1, 1, "legacy" },
        { "hw_volume 1", withLevel (device, readable + ", \"hw_volume\": 1"), true, false, true, 1, 1, "legacy" },
        { "gain stage other", withLevel (device, readable.replace ("\"device\"", "\"os\"")), true, false, true, 1, 1, "legacy" },
        { "any_muted as 0", withLevel (device, readable.replace ("\"any_muted\": false", "\"any_muted\": 0")), true, false, true, 1, 1, "legacy" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto record = parseOsInputLevelRecord (c.text == "void" ? juce::var() : json (c.text));
        EXPECT_EQ (record.readable, c.readableRecord);
        EXPECT_EQ (record.restoredFromMeta, c.restored);
        EXPECT_EQ (record.readCount, c.readCount);
        EXPECT_EQ (record.unreadableCount, c.unreadableCount);
        EXPECT_EQ (record.reason, c.reason);
        // Nothing of a rejected record may leak through: the api is empty, the level is NaN and
        // the hardware volume is -1, even if the text held good values for them.
        if (c.legacy)
        {
            EXPECT_TRUE (record.api.isEmpty());
            EXPECT_TRUE (std::isnan (record.attenuationLowDb));
            EXPECT_EQ (record.hardwareVolume, -1);
        }
        // Reading from metadata must not pass for a capture made in this session, whatever the
        // record holds.
        EXPECT_FALSE (record.capturedThisSession);
    }

    // hw_volume counts as a boolean: true becomes 1 here, while the number 1 made the whole record
    // legacy above.
    const auto record = parseOsInputLevelRecord (json (withLevel (device, readable + ", \"hw_volume\": true")));
    EXPECT_EQ (record.deviceName, "UMIK-1");
    EXPECT_EQ (record.deviceUid, "uid-1");
    EXPECT_EQ (record.api, "alsa");
    EXPECT_EQ (record.control, "Mic");
    EXPECT_EQ (record.gainStage, "device");
    EXPECT_EQ (record.hardwareVolume, 1);
    // Halves round away from zero: -12.345 becomes -12.35, and 30.005 below becomes 30.01.
    EXPECT_DOUBLE_EQ (record.attenuationLowDb, -12.35);
    EXPECT_EQ (record.attenuationHighDb, 0.0);
    // Rounding -0.004 to two decimals could leave -0.0, which compares equal to 0.0, so the sign
    // needs its own check.
    EXPECT_FALSE (std::signbit (record.attenuationHighDb));
    EXPECT_DOUBLE_EQ (record.minDb, -20.0);
    EXPECT_DOUBLE_EQ (record.maxDb, 30.01);
    EXPECT_FALSE (record.anyMuted);
    EXPECT_TRUE (record.changed);
    // Without the key the value is -1, so an unknown hardware volume stays distinct from a stated
    // one.
    EXPECT_EQ (parseOsInputLevelRecord (json (withLevel (device, readable))).hardwareVolume, -1);

    // With gain stage "none" a missing max_db is allowed. It reads as NaN, and min_db is still
    // kept.
    const auto none = parseOsInputLevelRecord (json (withLevel (device, readable.replace (", \"max_db\": 30.005", "").replace ("\"device\"", "\"none\""))));
    EXPECT_DOUBLE_EQ (none.minDb, -20.0);
    EXPECT_TRUE (std::isnan (none.maxDb));

    // The interface names the device when the input device text is empty.
    const auto byInterface = parseOsInputLevelRecord (
        json ("{\"input_device\": \"\", \"interface\": \"Scarlett\", \"interface_uid\": \"uid-2\", \"input_device_uid\": \"x\"}"));
    EXPECT_EQ (byInterface.deviceName, "Scarlett");
    // The uid follows the name that was chosen: interface_uid is taken, although input_device_uid
    // holds "x".
    EXPECT_EQ (byInterface.deviceUid, "uid-2");
    EXPECT_EQ (byInterface.reason, "legacy");
    EXPECT_FALSE (byInterface.restoredFromMeta);

    // Works on a copy of the full record, so each field has something to lose. A reset record
    // differs from a legacy one: it has 0 reads instead of 1 and an empty reason.
    auto reset = record;
    resetOsInputLevelRecord (reset);
    EXPECT_EQ (reset.readCount, 0);
    EXPECT_TRUE (reset.reason.isEmpty());
    EXPECT_TRUE (reset.deviceName.isEmpty());
    EXPECT_EQ (reset.hardwareVolume, -1);
    EXPECT_TRUE (std::isnan (reset.maxDb));
}
