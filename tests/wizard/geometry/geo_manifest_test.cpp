/*
 * Builds manifests, sidecars and envelope previews from small hand-made inputs and checks the JSON
 * that comes out. Captures and speaker rows go into the manifest builder, and the resulting value
 * is examined directly or first turned into file text. Key lists are compared as joined strings,
 * so the order of the keys counts as much as their presence. Optional keys are tested by changing
 * one field of a common baseline capture. Speaker rows and previews are updated in place, so the
 * later checks in those tests depend on the earlier calls.
 */
#include "wizard/geometry/geo_manifest.h"
#include "wizard/geometry/session_sidecars.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
// Returns the property names in the order in which they were set, which is the order JUCE writes
// them in. A value that is no object gives an empty list, so comparing the result with a list of
// keys also fails for a missing object.
juce::StringArray keysOf (const juce::var& value)
{
    juce::StringArray keys;
    if (auto* object = value.getDynamicObject())
        for (const auto& property : object->getProperties())
            keys.add (property.name.toString());
    return keys;
}

// A complete baseline capture in which the row number doubles as the output channel. Fields not
// set here keep their defaults; tests that need a cap, a band high-pass or multi-take data add
// them to the returned copy.
GeoCapture hfCapture (int row)
{
    GeoCapture capture;
    capture.row = row;
    capture.outputChannel = row;
    capture.captureRateHz = 48000;
    capture.fStart = 200.0;
    capture.fEnd = 24000.0;
    capture.lengthSamples = 262144;
    capture.fadeInS = 0.005;
    capture.fadeOutS = 0.005;
    capture.preSilenceS = 0.5;
    capture.postSilenceS = 1.0;
    capture.standoffMm = 250.0;
    capture.autoTrimDb = 6.0;
    capture.outputGainDb = -12.0;
    return capture;
}

TEST (GeoManifest, RootCaptureSpeakerAndRecordingKeysComeInTheServiceOrder)
{
    juce::Array<GeoSpeakerRow> rows;
    // After the name the flags mean enabled, height and sub. The second speaker has no name and is
    // a sub, which leads to the name CH1 and the role "sub" further down.
    refreshSpeakerRows (rows, { { "Left", true, false, false }, { "", true, false, true } });
    auto capture = hfCapture (0);
    // The high-pass flag and a cap of 0 dB bring in the two optional keys, band_hpf and
    // auto_trim_cap_db, so that the recording's full key order can be checked.
    capture.bandHighPass = true;
    capture.autoTrimCapDb = 0.0;
    GeoManifestInputs inputs;
    inputs.deviceRateHz = 47999.6;
    inputs.playbackDevice = "Out";
    inputs.micDevice = "Mic";
    inputs.clockLocked = true;

    const auto manifest = buildGeoManifest (inputs, rows, { capture });
    EXPECT_EQ (keysOf (manifest).joinIntoString (","), "schema,fs,speed_of_sound_prior,temperature_c,scale_anchor,capture,speakers,recordings");
    EXPECT_EQ (manifest["schema"].toString(), "geo/v3");
    // The type matters as well as the value: a double would be written with a decimal point, while
    // the rate has to appear as a whole number.
    EXPECT_TRUE (manifest["fs"].isInt64() || manifest["fs"].isInt());
    EXPECT_EQ (static_cast<juce::int64> (manifest["fs"]), 48000);
    // The key stays in the manifest even though no temperature was given; only its value is void.
    EXPECT_TRUE (manifest["temperature_c"].isVoid());
    EXPECT_EQ (keysOf (manifest["scale_anchor"]).joinIntoString (","), "type,value_m,detail");
    EXPECT_EQ (keysOf (manifest["capture"]).joinIntoString (","),
               "playback_device,mic_device,clock_locked,correction_defeated,routing_matched_to_optimization,multi_take");
    EXPECT_EQ (keysOf (manifest["capture"]["multi_take"]).joinIntoString (","), "enabled,default_takes,cap,length");

    const auto& speakers = *manifest["speakers"].getArray();
    ASSERT_EQ (speakers.size(), 2);
    EXPECT_EQ (keysOf (speakers[0]).joinIntoString (","),
               "ch,name,role,is_sub,measured,standoff_mm,driver_type,acoustic_center_depth_mm_prior,hf_capable,"
               "localized_by_neighbors,bass_management");
    EXPECT_EQ (speakers[1]["name"].toString(), "CH1");
    EXPECT_EQ (speakers[1]["role"].toString(), "sub");
    EXPECT_FALSE (static_cast<bool> (speakers[1]["hf_capable"]));
    EXPECT_TRUE (static_cast<bool> (speakers[1]["localized_by_neighbors"]));

    const auto& recording = (*manifest["recordings"].getArray())[0];
    EXPECT_EQ (keysOf (recording).joinIntoString (","),
               "pos_ch,out_ch,sweep,fs,f_start,f_end,length_samples,fade_in_s,fade_out_s,pre_silence_s,post_silence_s,"
               "standoff_mm,auto_trim_db,output_gain_db,auto_trim_cap_db,band_hpf");
    EXPECT_EQ (keysOf (recording["band_hpf"]).joinIntoString (","), "type,order,fc_hz,excitation,input");
    // The corner is the capture's own start frequency, 200 Hz in the baseline.
    EXPECT_DOUBLE_EQ (static_cast<double> (recording["band_hpf"]["fc_hz"]), 200.0);
}

TEST (GeoManifest, RateIsRoundedHalfAwayFromZeroAndZeroWithoutADevice)
{
    // A half goes up, so 44100.5 becomes 44101 while 44100.4 stays at 44100. Zero, negative, NaN
    // and infinite rates give 0, so a rate that can't be used never reaches an integer conversion
    // as a strange number.
    const struct
    {
        double rate;
        std::int64_t fs;
    } cases[] = {
        { 47999.6, 48000 }, { 44100.5, 44101 }, { 44100.4, 44100 }, { 0.0, 0 }, { -48000.0, 0 },
        { std::numeric_limits<double>::quiet_NaN(), 0 }, { std::numeric_limits<double>::infinity(), 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (manifestRateHz (c.rate), c.fs) << c.rate;
}

TEST (GeoManifest, AutoTrimCapIsWrittenOnlyForACapOfZeroOrMore)
{
    // Zero is a real cap and must be written. A negative number or NaN stands for no cap and
    // leaves the key out altogether, instead of writing it as null.
    const struct
    {
        double cap;
        bool present;
    } cases[] = { { -1.0, false }, { std::numeric_limits<double>::quiet_NaN(), false }, { 0.0, true }, { 3.5, true } };
    for (const auto& c : cases)
    {
        auto capture = hfCapture (0);
        capture.autoTrimCapDb = c.cap;
        const auto manifest = buildGeoManifest ({}, {}, { capture });
        const auto& recording = (*manifest["recordings"].getArray())[0];
        EXPECT_EQ (recording.hasProperty ("auto_trim_cap_db"), c.present) << c.cap;
    }
}

TEST (GeoManifest, MultiTakeRecordLosesItsClockMapAndCountsStandInWithoutOne)
{
    auto withRecord = hfCapture (0);
    withRecord.isMultiTake = true;
    // The object is reference counted: the var built from it below takes ownership, so it needs no
    // delete.
    auto* record = new juce::DynamicObject();
    record->setProperty ("takes", 3);
    record->setProperty ("clock_map", juce::Array<juce::var> { 1, 2 });
    record->setProperty ("drift_ppm", 1.5);
    withRecord.multiTakeInfo = juce::var (record);

    // This capture has no ready record, so its multi_take entry is built from the counters. Its
    // drift is unknown and comes out as a void value, which the file text shows as null.
    auto counted = hfCapture (1);
    counted.isMultiTake = true;
    counted.takesCaptured = 3;
    counted.takesUsed = 2;
    counted.escalated = true;

    GeoManifestInputs v2;
    // Turning the session flag off changes the schema to geo/v2 and removes the session-wide
    // multi_take block, but each multi-take recording keeps its own entry.
    v2.multiTakeSession = false;
    const auto manifest = buildGeoManifest (v2, {}, { withRecord, counted });
    EXPECT_EQ (manifest["schema"].toString(), "geo/v2");
    EXPECT_FALSE (manifest["capture"].hasProperty ("multi_take"));
    const auto& recordings = *manifest["recordings"].getArray();
    EXPECT_EQ (keysOf (recordings[0]["multi_take"]).joinIntoString (","), "takes,drift_ppm");
    EXPECT_EQ (keysOf (recordings[1]["multi_take"]).joinIntoString (","), "takes_captured,takes_used,escalated,contaminated,drift_ppm");
    EXPECT_TRUE (recordings[1]["multi_take"]["drift_ppm"].isVoid());
    // The clock map was given with the first record, so this shows that it is gone from the
    // finished text and not just from the value looked at above.
    EXPECT_FALSE (sessionFileText (manifest, true).contains ("clock_map"));
    EXPECT_TRUE (sessionFileText (manifest, true).contains ("\"drift_ppm\": null"));

    // Anything but an object with the property passes unchanged.
    EXPECT_EQ (withoutClockMap (juce::var (5)), juce::var (5));
    EXPECT_TRUE (withoutClockMap ({}).isVoid());
}

TEST (GeoManifest, SpeakerRowsKeepTheirSubRoleAndFollowTheHeightFlagOtherwise)
{
    juce::Array<GeoSpeakerRow> rows;
    // The disabled speaker gets no row, so row 1 belongs to channel 2. A row's index therefore
    // can't be used as its channel number.
    refreshSpeakerRows (rows, { { "", true, false, false }, { "Off", false, false, false }, { "Sub", true, false, true } });
    ASSERT_EQ (rows.size(), 2);
    EXPECT_EQ (rows[0].name, "CH0");
    EXPECT_EQ (rows[0].role, "front");
    EXPECT_EQ (rows[1].channel, 2);

    // Later: speaker 0 becomes a height and a sub, speaker 2 a height, speaker 1 enabled;
    // a disabled speaker keeps its row.
    refreshSpeakerRows (rows, { { "", true, true, true }, { "Off", true, false, false }, { "Sub", false, true, true } });
    ASSERT_EQ (rows.size(), 3);
    EXPECT_EQ (rows[0].role, "height");
    EXPECT_FALSE (rows[0].isSub);
    EXPECT_EQ (rows[1].role, "sub");
    EXPECT_EQ (rows[2].name, "Off");
}

TEST (SessionFileText, LineBreaksAreCrLfWithoutAFinalOneAndSidecarsAreOneLine)
{
    const auto manifest = sessionFileText (buildGeoManifest ({}, {}, { hfCapture (0) }), true);
    EXPECT_TRUE (manifest.contains ("\r\n"));
    // Once the CR LF pairs are removed, any CR or LF still left would be a lone one.
    EXPECT_FALSE (manifest.replace ("\r\n", "").containsAnyOf ("\r\n"));
    EXPECT_FALSE (manifest.endsWith ("\n"));
    EXPECT_TRUE (manifest.contains ("\"speakers\": []"));

    const auto arrivals = sessionFileText (buildArrivalsSidecar ({}, {}), false);
    // The second argument chooses the layout: true spreads the text over several lines, false
    // keeps it on one.
    EXPECT_FALSE (arrivals.containsAnyOf ("\r\n"));
    const auto parsed = juce::JSON::parse (arrivals);
    EXPECT_EQ (keysOf (parsed).joinIntoString (","), "version,time_ref,onset_rule_version,refusal_rule_version,geo,positions");
    EXPECT_EQ (parsed["time_ref"].toString(), "emission");
    EXPECT_EQ (static_cast<int> (parsed["onset_rule_version"]), 3);
    EXPECT_EQ (static_cast<int> (parsed["refusal_rule_version"]), 3);
}

TEST (HydratedEnvelopes, LocalPreviewsWinAndInvalidItemsAreSkipped)
{
    juce::HashMap<juce::String, juce::var> previews;
    // A preview that exists locally before the answer arrives. The answer brings [9] for the same
    // name, which is reported as accepted but doesn't replace the stored [1].
    previews.set ("pos1.wav", juce::Array<juce::var> { 1 });
    const auto answer = juce::JSON::parse (R"({"items": [
        {"name": "pos1.wav", "env": [9]}, {"name": "pos2.wav", "env": [2, 3]},
        {"name": "", "env": [4]}, {"name": "pos3.wav", "env": "flat"}, {"env": [5]}]})");
    // Of the five items two survive: an empty name, an envelope that is no array and a missing
    // name each rule an item out.
    const auto accepted = mergeHydratedEnvelopes (answer, previews);
    ASSERT_EQ (accepted.size(), 2);
    EXPECT_EQ (accepted[0]["name"].toString(), "pos1.wav");
    EXPECT_EQ (juce::JSON::toString (accepted[0]["env"], true), "[9]");
    EXPECT_EQ (juce::JSON::toString (previews["pos1.wav"], true), "[1]");
    EXPECT_EQ (juce::JSON::toString (previews["pos2.wav"], true), "[2, 3]");
    EXPECT_FALSE (previews.contains ("pos3.wav"));
    // A void answer is treated as one without items; it yields an empty list and leaves the
    // previews alone.
    EXPECT_TRUE (mergeHydratedEnvelopes ({}, previews).isEmpty());

    const auto sidecar = juce::JSON::parse (sessionFileText (buildEnvelopesSidecar (previews), false));
    EXPECT_EQ (static_cast<int> (sidecar["version"]), 1);
    // The sidecar is built from the stored previews, the local pos1.wav and the merged pos2.wav,
    // and not from the accepted list.
    EXPECT_EQ (sidecar["items"].size(), 2);
}
} // namespace
} // namespace RezovErizo::Wizard
