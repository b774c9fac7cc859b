#include "plugin/snapshots/snapshot_slot_fingerprint.h"

#include "platform/crypto.h"

namespace RezovErizo
{
SnapshotSlotFingerprint::SnapshotSlotFingerprint (const SnapshotSlot& slot)
{
    if (slot.empty)
        return;

    fileUuid = slot.calFileUuid;

    if (slot.eqJson.isNotEmpty())
    {
        const auto digest = Platform::sha256OfUtf8 (slot.eqJson);
        // toHexString writes lowercase digits, most significant nibble first.
        eqHash = juce::String::toHexString (digest.getData(), (int) digest.getSize(), 0);
    }
}
} // namespace RezovErizo
