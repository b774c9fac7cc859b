#pragma once

#include "plugin/snapshots/snapshot_settings.h"
#include "plugin/snapshots/snapshot_slot.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

namespace RezovErizo
{
/** The in-memory copy of the shared snapshot set: the 16 slots and the shared
    settings, with the revision and writer nonce of the file they belong to. */
struct SnapshotsDocument
{
    SnapshotSlotTable slots;
    SnapshotSettings settings;
    std::int64_t revision = 0;
    juce::String writerNonce;

    void reset();
};

/** What reading a snapshots document yields. When `error` is set the slots
    and settings are defaults and must not be adopted. */
struct SnapshotsLoadResult
{
    SnapshotSlotTable slots;
    SnapshotSettings settings;
    bool existed = false;
    bool error = false;
    bool futureVersion = false;
    std::int32_t loadedSlots = 0;
    std::int32_t rejectedSlots = 0;
    juce::String message;
    /** The whole root object of a readable version-1 document: the base of the
        next write, so members this version does not know survive. */
    juce::var rawRoot;
};

/** The document's JSON keys. */
namespace SnapshotsJsonKeys
{
constexpr const char* version = "version";
constexpr const char* revision = "revision";
constexpr const char* writerNonce = "writerNonce";
constexpr const char* settings = "settings";
constexpr const char* slots = "slots";

constexpr const char* keepInMemory = "keepInMemory";
constexpr const char* hostParamMode = "hostParamMode";
constexpr const char* constantLatency = "constantLatency";
constexpr const char* slimParsedConfigs = "slimParsedConfigs";
constexpr const char* shareMemory = "shareMemory";

constexpr const char* empty = "empty";
constexpr const char* name = "name";
constexpr const char* colorIndex = "colorIndex";
constexpr const char* calPath = "calPath";
constexpr const char* calFileUuid = "calFileUuid";
constexpr const char* calibrationId = "calibrationId";
constexpr const char* calDisplayName = "calDisplayName";
constexpr const char* eqJson = "eqJson";
constexpr const char* volumeDb = "volumeDb";
constexpr const char* recallVolume = "recallVolume";
constexpr const char* volumeMode = "volumeMode";
constexpr const char* loudnessOffsetDb = "loudnessOffsetDb";
constexpr const char* savedVolumeOffsetDb = "savedVolumeOffsetDb";
constexpr const char* refLoudnessDb = "refLoudnessDb";
constexpr const char* loudnessGroup = "loudnessGroup";
constexpr const char* measurementId = "measurementId";
constexpr const char* muteSoloJson = "muteSoloJson";
constexpr const char* muteSoloMode = "muteSoloMode";
} // namespace SnapshotsJsonKeys

/** The only document version this program reads and writes. */
constexpr int snapshotsDocumentVersion = 1;

/** Reads a snapshots document. Never throws; every problem is in the result. */
SnapshotsLoadResult parseSnapshotsJson (const juce::String& text);

/** The JSON text of a snapshots document: the members of `base` (when it is an
    object) with the slots of `slotMask` and, with includeSettings, the settings. */
juce::String writeSnapshotsJson (const juce::var& base,
                                 const SnapshotSlotTable& slots,
                                 const SnapshotSettings& settings,
                                 const std::array<bool, SnapshotSlotTable::slotCount>& slotMask,
                                 bool includeSettings);

/** A mask with every slot set. */
std::array<bool, SnapshotSlotTable::slotCount> allSlotsMask();
} // namespace RezovErizo
