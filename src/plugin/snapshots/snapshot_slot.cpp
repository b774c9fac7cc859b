/*
 * Checks a slot against its bounds, compares two slots by content and converts the volume and
 * mute/solo modes to and from the words used in JSON. Both the JSON reader and the edit code call
 * isValid to accept or refuse a slot as a whole, so an out-of-range value is not clamped.
 */
#include "plugin/snapshots/snapshot_slot.h"

#include <cmath>

namespace RezovErizo
{
namespace
{
bool withinAbs (double value, double limit) noexcept
{
    // NaN and both infinities fail. The limit itself passes, so with 24.0 both -24.0 and 24.0 are
    // accepted.
    return std::isfinite (value) && std::abs (value) <= limit;
}
} // namespace

bool SnapshotSlot::isValid() const
{
    // Lengths count characters, not UTF-8 bytes. refLoudnessDb is held to its limit only when
    // hasRefLoudness says there is a value.
    return name.length() <= maxNameChars
        && calPath.length() <= maxCalPathChars
        && calFileUuid.length() <= maxUuidChars
        && ! calFileUuid.containsChar ('|')
        && calibrationId.length() <= maxCalibrationIdChars
        && calDisplayName.length() <= maxDisplayNameChars
        && loudnessGroup.length() <= maxLoudnessGroupChars
        && measurementId.length() <= maxMeasurementIdChars
        && eqJson.length() <= maxEqJsonChars
        && colorIndex >= 0 && colorIndex <= maxColorIndex
        && withinAbs (volumeDb, maxAbsVolumeDb)
        && withinAbs (loudnessOffsetDb, maxAbsOffsetDb)
        && withinAbs (savedVolumeOffsetDb, maxAbsOffsetDb)
        && (! hasRefLoudness || withinAbs (refLoudnessDb, maxAbsRefLoudnessDb));
}

bool SnapshotSlot::operator== (const SnapshotSlot& other) const
{
    // Doubles are compared exactly, without a tolerance. Empty slots get no shortcut: two of them
    // with different names are unequal.
    return empty == other.empty
        && name == other.name
        && colorIndex == other.colorIndex
        && calPath == other.calPath
        && calFileUuid == other.calFileUuid
        && calibrationId == other.calibrationId
        && calDisplayName == other.calDisplayName
        && eqJson == other.eqJson
        && volumeDb == other.volumeDb
        && volumeMode == other.volumeMode
        && loudnessOffsetDb == other.loudnessOffsetDb
        && savedVolumeOffsetDb == other.savedVolumeOffsetDb
        && hasRefLoudness == other.hasRefLoudness
        && (! (hasRefLoudness && other.hasRefLoudness) || refLoudnessDb == other.refLoudnessDb)
        && loudnessGroup == other.loudnessGroup
        && measurementId == other.measurementId
        && muteSoloJson == other.muteSoloJson
        && muteSoloMode == other.muteSoloMode;
}

std::int32_t SnapshotSlot::volumeModeFromString (const juce::String& text)
{
    const auto word = text.trim().toLowerCase();
    if (word == "match")
        return volumeMatch;
    if (word == "leave")
        return volumeLeave;
    return volumeRecall;
}

juce::String SnapshotSlot::volumeModeToString (std::int32_t mode)
{
    if (mode == volumeMatch)
        return "match";
    if (mode == volumeLeave)
        return "leave";
    return "recall";
}

std::int32_t SnapshotSlot::muteSoloModeFromString (const juce::String& text)
{
    // Unlike the volume mode, this text is not trimmed or lower-cased, so "Recall" gives
    // muteSoloLeave.
    return text == "recall" ? muteSoloRecall : muteSoloLeave;
}

juce::String SnapshotSlot::muteSoloModeToString (std::int32_t mode)
{
    return mode == muteSoloRecall ? "recall" : "leave";
}
} // namespace RezovErizo
