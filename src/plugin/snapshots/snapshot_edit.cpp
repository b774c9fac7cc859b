/*
 * Applies queued edits, in order, to an in-memory snapshots document and reports which slots were
 * set and whether a setting was. Setting edits take their own short path. Slot edits change the
 * slot in place, are then checked against the slot bounds and are undone when they break them.
 * Comparing two documents is independent of this and yields the same kind of bit mask.
 */
#include "plugin/snapshots/snapshot_edit.h"


namespace RezovErizo
{
namespace
{
bool applySetting (SnapshotSettings& settings, const SnapshotEdit& edit)
{
    namespace Keys = SnapshotsJsonKeys;
    // Only the on/off settings use this; hostParamMode reads the value as text instead.
    const auto flag = (bool) edit.value;

    if (edit.text == Keys::keepInMemory)           settings.keepInMemory = flag;
    else if (edit.text == Keys::constantLatency)   settings.constantLatency = flag;
    else if (edit.text == Keys::slimParsedConfigs) settings.slimParsedConfigs = flag;
    else if (edit.text == Keys::shareMemory)       settings.shareMemory = flag;
    else if (edit.text == Keys::hostParamMode)     settings.hostParamMode = SnapshotSettings::hostParamModeFromText (edit.value.toString());
    else                                           return false;

    return true;
}

// Sets the one field of a field edit on a non-empty slot; false when nothing is to be set.
bool applyFieldEdit (SnapshotSlot& slot, const SnapshotEdit& edit)
{
    // An empty slot has no content to edit, so a rename queued behind a clear of the same slot
    // does nothing.
    if (slot.empty)
        return false;

    switch (edit.kind)
    {
        case SnapshotEdit::rename:
            slot.name = edit.text;
            return true;
        case SnapshotEdit::setColor:
            if (edit.colorIndex < 0 || edit.colorIndex > SnapshotSlot::maxColorIndex)
                return false;
            slot.colorIndex = edit.colorIndex;
            return true;
        case SnapshotEdit::setVolumeMode:
            slot.volumeMode = edit.volumeMode;
            return true;
        case SnapshotEdit::setMuteSoloMode:
            slot.muteSoloMode = edit.muteSoloMode;
            return true;
        case SnapshotEdit::setLoudnessOffset:
            // Stored without a check: applyEdits runs isValid afterwards, so 30.0 is put in here
            // and taken back there, because the limit is 24.
            slot.loudnessOffsetDb = edit.loudnessOffsetDb;
            return true;
        default:
            return false;
    }
}
} // namespace

SnapshotEdit SnapshotEdit::makeSetting (const juce::String& key, const juce::var& settingValue)
{
    SnapshotEdit edit;
    edit.kind = setSetting;
    edit.slot = -1;
    edit.text = key;
    edit.value = settingValue;
    return edit;
}

EditsOutcome applyEdits (SnapshotsDocument& document, const std::vector<SnapshotEdit>& edits)
{
    EditsOutcome outcome;

    for (const auto& edit : edits)
    {
        if (edit.kind == SnapshotEdit::setSetting)
        {
            if (applySetting (document.settings, edit))
                outcome.settingsChanged = true;
            continue;
        }

        if (! SnapshotSlotTable::isSlotIndex (edit.slot))
            continue;

        auto& slot = document.slots[edit.slot];
        const auto before = slot;

        switch (edit.kind)
        {
            case SnapshotEdit::save:
            case SnapshotEdit::import:
                // This continue belongs to the for loop, not the switch, so a refused record
                // neither touches the slot nor sets its bit.
                if (! edit.record.isValid())
                    continue;
                slot = edit.record;
                break;
            case SnapshotEdit::rename:
            case SnapshotEdit::setColor:
            case SnapshotEdit::setVolumeMode:
            case SnapshotEdit::setMuteSoloMode:
            case SnapshotEdit::setLoudnessOffset:
                if (! applyFieldEdit (slot, edit))
                    continue;
                break;
            case SnapshotEdit::clear:
                slot = SnapshotSlot {};
                break;
            default:
                break;
        }

        // A rename to 300 characters fails isValid, whose limit is 256, and the copy is put back;
        // a bit set by an earlier edit of that slot stays. An accepted edit of slot 3 sets the bit
        // with value 8.
        if (slot.empty || slot.isValid())
            outcome.slotMask |= 1u << edit.slot;
        else
            slot = before;
    }

    return outcome;
}

std::uint32_t changedSlots (const SnapshotsDocument& a, const SnapshotsDocument& b)
{
    std::uint32_t mask = 0;
    // Slot comparison ignores extras, so a difference only there gives no bit. If slots 0 and 4
    // differ, the mask is 1 + 16 = 17.
    for (int i = 0; i < SnapshotSlotTable::slotCount; ++i)
        if (a.slots[i] != b.slots[i])
            mask |= 1u << i;
    return mask;
}
} // namespace RezovErizo
