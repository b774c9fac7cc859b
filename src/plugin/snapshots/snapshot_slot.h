#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

namespace RezovErizo
{
/** One stored listening setup that an instance recalls in one step: its
    calibration, user EQ, volume and mute/solo handling and loudness data.
    A value type; `extras` keeps the JSON members this version does not know,
    so that a later write puts them back. */
struct SnapshotSlot
{
    enum VolumeMode : std::int32_t { volumeMatch = 0, volumeRecall = 1, volumeLeave = 2 };
    enum MuteSoloMode : std::int32_t { muteSoloLeave = 0, muteSoloRecall = 1 };

    static constexpr int maxNameChars = 256;
    static constexpr int maxCalPathChars = 32768;
    static constexpr int maxUuidChars = 128;
    static constexpr int maxCalibrationIdChars = 128;
    static constexpr int maxDisplayNameChars = 256;
    static constexpr int maxLoudnessGroupChars = 128;
    static constexpr int maxMeasurementIdChars = 128;
    static constexpr int maxEqJsonChars = 1024 * 1024;
    static constexpr int maxColorIndex = 9;
    static constexpr double maxAbsVolumeDb = 400.0;
    static constexpr double maxAbsOffsetDb = 24.0;
    static constexpr double maxAbsRefLoudnessDb = 400.0;

    bool empty = true;
    juce::String name;
    std::int32_t colorIndex = 0;
    juce::String calPath;
    juce::String calFileUuid;
    juce::String calibrationId;
    juce::String calDisplayName;
    juce::String eqJson;
    double volumeDb = 0.0;
    std::int32_t volumeMode = volumeRecall;
    double loudnessOffsetDb = 0.0;
    double savedVolumeOffsetDb = 0.0;
    juce::String muteSoloJson;
    std::int32_t muteSoloMode = muteSoloLeave;
    bool hasRefLoudness = false;
    double refLoudnessDb = 0.0;
    juce::String loudnessGroup;
    juce::String measurementId;
    juce::var extras;

    /** True when every bound holds (empty slots included). */
    bool isValid() const;

    /** Compares the content, not `extras`; `refLoudnessDb` only when both have one. */
    bool operator== (const SnapshotSlot& other) const;
    bool operator!= (const SnapshotSlot& other) const { return ! operator== (other); }

    /** "match" gives 0, "leave" 2, anything else 1 (trimmed, any letter case). */
    static std::int32_t volumeModeFromString (const juce::String& text);
    static juce::String volumeModeToString (std::int32_t mode);
    /** Exactly "recall" gives 1, anything else 0. */
    static std::int32_t muteSoloModeFromString (const juce::String& text);
    static juce::String muteSoloModeToString (std::int32_t mode);
};

/** The fixed table of the 16 shared slots, indexed 0 to 15 (numbered 1 to 16
    in files and texts shown to the user). */
struct SnapshotSlotTable
{
    static constexpr int slotCount = 16;

    std::array<SnapshotSlot, slotCount> slots;

    SnapshotSlot& operator[] (int index) { return slots[(size_t) index]; }
    const SnapshotSlot& operator[] (int index) const { return slots[(size_t) index]; }

    static bool isSlotIndex (int index) noexcept { return (unsigned) index < (unsigned) slotCount; }
};
} // namespace RezovErizo
