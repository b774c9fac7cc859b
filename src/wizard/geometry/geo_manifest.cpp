/*
 * Builds the JSON tree that describes a session's geometry captures and turns such trees into
 * text. buildGeoManifest puts the root together from one record per speaker row and one per
 * capture, using the small object and set helpers, which keep properties in the order given.
 * refreshSpeakerRows brings the speaker rows in line with the speaker table, and sessionFileText
 * serialises a finished tree. Nothing is kept between calls.
 */
#include "wizard/geometry/geo_manifest.h"

#include "common/text/line_ends.h"

#include <cmath>
#include <initializer_list>
#include <utility>

namespace RezovErizo::Wizard
{
namespace
{
using Property = std::pair<const char*, juce::var>;

juce::var object (std::initializer_list<Property> properties)
{
    // The var below takes a reference-counted hold on this object, so it is freed with the last
    // var that refers to it and is never deleted by hand.
    auto* made = new juce::DynamicObject();
    for (const auto& [name, value] : properties)
        made->setProperty (name, value);
    return juce::var (made);
}

void set (juce::var& target, const char* name, const juce::var& value)
{
    // Precondition: target holds a DynamicObject, since getDynamicObject gives null for other
    // kinds of var.
    target.getDynamicObject()->setProperty (name, value);
}

juce::var speakerRecord (const GeoSpeakerRow& row)
{
    // hf_capable and localized_by_neighbors both follow from isSub, in opposite senses; the driver
    // type, depth prior and bass management are the same constants for each speaker.
    return object ({ { "ch", row.channel },
                     { "name", row.name },
                     { "role", row.role },
                     { "is_sub", row.isSub },
                     { "measured", row.measured },
                     { "standoff_mm", row.standoffMm },
                     { "driver_type", "unknown" },
                     { "acoustic_center_depth_mm_prior", 0 },
                     { "hf_capable", ! row.isSub },
                     { "localized_by_neighbors", row.isSub },
                     { "bass_management", "fullrange" } });
}

juce::var recordingRecord (const GeoCapture& capture)
{
    auto record = object ({ { "pos_ch", capture.row },
                            { "out_ch", capture.outputChannel },
                            { "sweep", capture.subSweep ? "sub" : "hf" },
                            { "fs", capture.captureRateHz },
                            { "f_start", capture.fStart },
                            { "f_end", capture.fEnd },
                            { "length_samples", capture.lengthSamples },
                            { "fade_in_s", capture.fadeInS },
                            { "fade_out_s", capture.fadeOutS },
                            { "pre_silence_s", capture.preSilenceS },
                            { "post_silence_s", capture.postSilenceS },
                            { "standoff_mm", capture.standoffMm },
                            { "auto_trim_db", capture.autoTrimDb },
                            { "output_gain_db", capture.outputGainDb } });
    // The key is left out when there is no cap; a cap of 0 dB is a real one and is written.
    if (capture.autoTrimCapDb >= 0.0) // NaN compares false too
        set (record, "auto_trim_cap_db", capture.autoTrimCapDb);
    // The filter's corner is the sweep's own start frequency: an fStart of 200 gives fc_hz 200.
    if (capture.bandHighPass)
        set (record, "band_hpf",
             object ({ { "type", "butterworth" }, { "order", 4 }, { "fc_hz", capture.fStart }, { "excitation", true }, { "input", true } }));
    if (capture.isMultiTake)
    {
        // A ready-made record wins; the single fields are used only when it is void. An unmeasured
        // drift is then written as null, so it cannot be read as a drift of 0 ppm.
        if (capture.multiTakeInfo.isVoid())
            set (record, "multi_take",
                 object ({ { "takes_captured", capture.takesCaptured },
                           { "takes_used", capture.takesUsed },
                           { "escalated", capture.escalated },
                           { "contaminated", capture.contaminated },
                           { "drift_ppm", capture.hasDrift ? juce::var (capture.driftPpm) : juce::var() } }));
        else
            set (record, "multi_take", withoutClockMap (capture.multiTakeInfo));
    }
    return record;
}
} // namespace

void refreshSpeakerRows (juce::Array<GeoSpeakerRow>& rows, const std::vector<GeoSpeakerEntry>& table)
{
    // The index is also the channel number, so a disabled entry still uses one up: with entry 1
    // disabled, entry 2 keeps channel 2.
    for (int index = 0; index < static_cast<int> (table.size()); ++index)
    {
        const auto& speaker = table[static_cast<std::size_t> (index)];
        if (! speaker.enabled)
            continue;
        GeoSpeakerRow* existing = nullptr;
        for (auto& row : rows)
            if (row.channel == index)
            {
                // This pointer into the array is never used after a row is added, which could move
                // the elements: adding happens only when it is null.
                existing = &row;
                break;
            }
        if (existing != nullptr)
        {
            // Only the role is refreshed; the row's name, standoff and measured flag stay as they
            // were.
            if (! existing->isSub)
                existing->role = speaker.height ? "height" : "front";
            continue;
        }
        GeoSpeakerRow row;
        row.channel = index;
        row.name = speaker.name.isNotEmpty() ? speaker.name : "CH" + juce::String (index);
        row.isSub = speaker.subwoofer;
        // The sub flag beats the height flag: an entry with both becomes "sub".
        row.role = row.isSub ? "sub" : (speaker.height ? "height" : "front");
        rows.add (row);
    }
}

juce::var withoutClockMap (const juce::var& record)
{
    const auto* source = record.getDynamicObject();
    // With nothing to remove, the caller gets the same var back, still sharing its object, and no
    // copy is made.
    if (source == nullptr || ! source->hasProperty ("clock_map") || source->getProperty ("clock_map").isMethod())
        return record;
    // Removal works on a new object because the source may have other holders, whose clock_map has
    // to stay. The copy is shallow: nested objects are shared with the source.
    auto* copy = new juce::DynamicObject();
    for (const auto& property : source->getProperties())
        if (property.name.toString() != "clock_map")
            copy->setProperty (property.name, property.value);
    return juce::var (copy);
}

std::int64_t manifestRateHz (double rateHz)
{
    // llround has no defined result for NaN or infinity, so both are caught first. A rate such as
    // 0.4 passes this test but still rounds to 0.
    if (! std::isfinite (rateHz) || rateHz <= 0.0)
        return 0;
    return static_cast<std::int64_t> (std::llround (rateHz));
}

juce::var buildGeoManifest (const GeoManifestInputs& inputs, const juce::Array<GeoSpeakerRow>& speakers,
                            const juce::Array<GeoCapture>& captures)
{
    auto capture = object ({ { "playback_device", inputs.playbackDevice },
                             { "mic_device", inputs.micDevice },
                             { "clock_locked", inputs.clockLocked },
                             { "correction_defeated", true },
                             { "routing_matched_to_optimization", true } });
    // The same flag selects the geo/v3 schema below, so this block and that name go together. The
    // cap equals geoTakeCap in the multi-take commit.
    if (inputs.multiTakeSession)
        set (capture, "multi_take", object ({ { "enabled", true }, { "default_takes", 2 }, { "cap", 6 }, { "length", "full" } }));

    juce::Array<juce::var> speakerRecords, recordings;
    for (const auto& row : speakers)
        speakerRecords.add (speakerRecord (row));
    for (const auto& recorded : captures)
        recordings.add (recordingRecord (recorded));

    // Unknown values are void vars, written as null, so their keys stay present. The rate is cast
    // because std::int64_t and juce::int64 can be different types, and var takes the latter.
    return object ({ { "schema", inputs.multiTakeSession ? "geo/v3" : "geo/v2" },
                     { "fs", static_cast<juce::int64> (manifestRateHz (inputs.deviceRateHz)) },
                     { "speed_of_sound_prior", 343 },
                     { "temperature_c", juce::var() },
                     { "scale_anchor",
                       object ({ { "type", "prior" }, { "value_m", juce::var() }, { "detail", "speed-of-sound prior (no measured reference edge)" } }) },
                     { "capture", capture },
                     { "speakers", speakerRecords },
                     { "recordings", recordings } });
}

// JUCE's second argument asks for everything on one line, hence the negation.
juce::String sessionFileText (const juce::var& root, bool multiLine)
{
    // Strings escape their own line breaks, so the only raw ones are the layout's.
    return withLineEnds (juce::JSON::toString (root, ! multiLine, 15).trimCharactersAtEnd ("\r\n"));
}
} // namespace RezovErizo::Wizard
