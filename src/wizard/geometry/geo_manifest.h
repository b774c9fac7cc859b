#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{
/** The geometry manifest, "geo/manifest.json": what the service learns of a session's
    room-geometry captures (sample rate, capture conditions, one record per loudspeaker and
    one per geometry capture). It is rebuilt whole from the session's records each time it
    is written, so a later file supersedes an earlier one.

    Plain records and functions over juce::var trees: no state, no threads; safe from any
    thread. */

/** One loudspeaker that took part in geometry capture. */
struct GeoSpeakerRow
{
    int channel = 0; // index in the speaker table = output channel, 0-based
    juce::String name;
    juce::String role; // "front", "height" or "sub"
    bool isSub = false;
    double standoffMm = 0.0; // parked microphone to driver
    bool measured = false;   // its own geometry row has been captured
};

/** One committed geometry capture. */
struct GeoCapture
{
    int row = 0; // the channel at which the microphone was parked
    int outputChannel = 0;
    bool subSweep = false;
    int captureRateHz = 0;
    double fStart = 0.0, fEnd = 0.0; // Hz
    int lengthSamples = 0;
    double fadeInS = 0.0, fadeOutS = 0.0, preSilenceS = 0.0, postSilenceS = 0.0;
    double standoffMm = 0.0;
    double autoTrimDb = 0.0, outputGainDb = 0.0;
    double autoTrimCapDb = -1.0; // negative (or NaN): no cap
    bool bandHighPass = false;
    bool isMultiTake = false;
    int takesCaptured = 0, takesUsed = 0;
    bool escalated = false, contaminated = false;
    bool hasDrift = false;
    double driftPpm = 0.0;
    juce::var multiTakeInfo; // as the capture processing built it, or void
};

/** What refreshSpeakerRows reads of one entry of the speaker table. */
struct GeoSpeakerEntry
{
    juce::String name;
    bool enabled = false;
    bool height = false;
    bool subwoofer = false;
};

/** Brings the rows up to date with the table, in index order, for enabled speakers only:
    an existing row keeps its sub role and otherwise follows the height flag; a new row is
    appended ("CH" + index when unnamed). Rows are never removed. */
void refreshSpeakerRows (juce::Array<GeoSpeakerRow>& rows, const std::vector<GeoSpeakerEntry>& table);

/** The multi-take record as it goes to the service: without a "clock_map" property (the
    others in their order); anything else unchanged. */
juce::var withoutClockMap (const juce::var& record);

/** What the manifest's root reads besides the rows. */
struct GeoManifestInputs
{
    bool multiTakeSession = true;
    double deviceRateHz = 0.0;
    juce::String playbackDevice;
    juce::String micDevice;
    bool clockLocked = false;
};

/** The manifest's root object, keys in their order. */
juce::var buildGeoManifest (const GeoManifestInputs& inputs, const juce::Array<GeoSpeakerRow>& speakers,
                            const juce::Array<GeoCapture>& captures);

/** "fs": the rate rounded half away from zero (llround: 44100.5 gives 44101); 0 for a
    rate that is not positive or not finite. */
std::int64_t manifestRateHz (double rateHz);

/** A session file's text in the form the service reads: JUCE's JSON writer (at most 15
    decimals), multi-line or on one line, with CR LF line breaks and no final one. */
juce::String sessionFileText (const juce::var& root, bool multiLine);
} // namespace RezovErizo::Wizard
