#pragma once

#include "plugin/snapshots/snapshot_slot.h"

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** Tells whether a slot still holds the content an instance recalled or saved:
    the slot's calibration file UUID and the SHA-256 of its EQ text. */
struct SnapshotSlotFingerprint
{
    SnapshotSlotFingerprint() = default;
    explicit SnapshotSlotFingerprint (const SnapshotSlot& slot);

    juce::String fileUuid;
    /** 64 lowercase hexadecimal digits; empty when the EQ text is empty. */
    juce::String eqHash;

    bool operator== (const SnapshotSlotFingerprint& other) const
    {
        return fileUuid == other.fileUuid && eqHash == other.eqHash;
    }
    bool operator!= (const SnapshotSlotFingerprint& other) const { return ! operator== (other); }
};
} // namespace RezovErizo
