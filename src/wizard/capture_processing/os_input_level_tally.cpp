/*
 * Folds successive readings of the OS input level into one record for the session. The first
 * readable reading sets the baseline, and later ones widen the attenuation range or flag a change.
 * Unreadable readings are counted, and a mix of readable and unreadable ones also counts as a
 * change. The changed flag is set here and not cleared, so one deviation marks the rest of the
 * session.
 */
#include "wizard/capture_processing/os_input_level_tally.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

bool sameLevel (double a, double b)
{
    // NaN does not equal itself, so two missing limits must be matched here or each repeated
    // reading would look like a change.
    if (! std::isfinite (a) || ! std::isfinite (b))
        return ! std::isfinite (a) && ! std::isfinite (b);
    return a == b;
}
} // namespace

OsInputLevelReading notReadOsInputLevel()
{
    OsInputLevelReading reading;
    reading.readable = false;
    reading.reason = "not_read";
    reading.platform = "linux"; // the word the device layer's own readings carry
    reading.db = reading.minDb = reading.maxDb = reading.headroomDb = nan;
    reading.muted = false;
    return reading;
}

double roundToCentiDb (double x)
{
    if (! std::isfinite (x))
        return x;
    const double rounded = std::round (100.0 * x) / 100.0;
    // An x of -0.001 rounds to -0.0; this returns plain 0.0.
    return rounded == 0.0 ? 0.0 : rounded;
}

void foldOsInputLevel (OsInputLevelTally& tally, OsInputLevelReading reading, const juce::String& deviceName,
                       const juce::String& deviceId, bool sameDevice)
{
    // The tally adopts the first non-empty device name; until then sameDevice is not consulted.
    if (tally.deviceName.isEmpty())
    {
        tally.deviceName = deviceName;
        tally.deviceUid = deviceId;
    }
    else if (! sameDevice)
    {
        tally.changed = true;
    }

    if (reading.readable || reading.reason != "not_read")
        tally.capturedThisSession = true; // a read was attempted
    // Must come before the counting below, so that a reading without a usable headroom is counted
    // as unreadable and cannot enter the range.
    if (reading.readable && ! std::isfinite (reading.headroomDb))
    {
        reading.readable = false;
        reading.reason = "error";
    }

    const int before = tally.readCount;
    tally.readCount += 1;

    if (! reading.readable)
    {
        // More readings than unreadable ones means an earlier one succeeded: after 2 good readings
        // a failure sees 2 > 0 and flags the change. The opposite order is caught further down.
        if (before > tally.unreadableCount)
            tally.changed = true;
        tally.unreadableCount += 1;
        // The first failure's reason is kept; later ones do not replace it.
        if (tally.reason.isEmpty())
            tally.reason = reading.reason.isNotEmpty() ? reading.reason : juce::String ("error");
        return;
    }

    if (tally.unreadableCount > 0)
        tally.changed = true;
    tally.anyMuted = tally.anyMuted || reading.muted;
    // Rounding before the comparisons keeps differences that vanish at 0.01 dB from counting as
    // changes.
    const double att = roundToCentiDb (reading.headroomDb);
    const double minDb = roundToCentiDb (reading.minDb);
    const double maxDb = roundToCentiDb (reading.maxDb);
    // The device layer reports no hardware volume step.
    constexpr std::int32_t hardwareVolume = -1;

    if (tally.readable)
    {
        if (reading.api != tally.api || reading.element != tally.control || reading.gainStage != tally.gainStage
            || hardwareVolume != tally.hardwareVolume || ! sameLevel (minDb, tally.minDb) || ! sameLevel (maxDb, tally.maxDb))
            tally.changed = true;
        tally.attenuationLowDb = std::isnan (tally.attenuationLowDb) ? att : std::min (tally.attenuationLowDb, att);
        tally.attenuationHighDb = std::isnan (tally.attenuationHighDb) ? att : std::max (tally.attenuationHighDb, att);
        // Attenuations of 6.00 and then 6.50 give a range from 6.00 to 6.50, so the level has
        // moved.
        if (tally.attenuationLowDb < tally.attenuationHighDb)
            tally.changed = true;
        return;
    }

    tally.readable = true;
    tally.api = reading.api;
    tally.control = reading.element;
    tally.gainStage = reading.gainStage;
    tally.hardwareVolume = hardwareVolume;
    tally.minDb = minDb;
    tally.maxDb = maxDb;
    tally.attenuationLowDb = tally.attenuationHighDb = att;
}
} // namespace RezovErizo::Wizard
