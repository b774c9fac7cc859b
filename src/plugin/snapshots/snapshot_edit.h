#pragma once

#include "plugin/snapshots/snapshots_document.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace RezovErizo
{
/** One queued change of the snapshots document. Edits are operations (set one
    field, replace one slot), not whole documents, so that edits of other
    slots made by other processes survive when the queue is applied on top of
    the newest file content. */
struct SnapshotEdit
{
    enum Kind : std::int32_t
    {
        save = 0,
        rename = 1,
        setColor = 2,
        setVolumeMode = 3,
        clear = 4,
        import = 5,
        setSetting = 6,
        setMuteSoloMode = 7,
        setLoudnessOffset = 8,
    };

    std::int32_t kind = save;
    std::int32_t slot = -1;            // 0 to 15; -1 for a setting edit
    SnapshotSlot record;               // save and import
    juce::String text;                 // rename: the name; setSetting: the setting key
    std::int32_t colorIndex = 0;
    std::int32_t volumeMode = SnapshotSlot::volumeRecall;
    std::int32_t muteSoloMode = SnapshotSlot::muteSoloLeave;
    double loudnessOffsetDb = 0.0;
    juce::var value;                   // setSetting: the value

    static SnapshotEdit makeSetting (const juce::String& key, const juce::var& value);
};

/** What applying edits changed. */
struct EditsOutcome
{
    std::uint32_t slotMask = 0;   // bit i: slot i was set
    bool settingsChanged = false; // a known setting was set (whether or not its value differed)
};

/** Applies edits in order. An edit that would leave its slot breaking the
    slot bounds leaves the slot as it was and sets no bit. */
EditsOutcome applyEdits (SnapshotsDocument& document, const std::vector<SnapshotEdit>& edits);

/** Bit i set where the two documents' slots i differ. */
std::uint32_t changedSlots (const SnapshotsDocument& a, const SnapshotsDocument& b);
} // namespace RezovErizo
