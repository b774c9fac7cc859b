/*
 * Turns page calls into edits of the shared snapshot store. An argument array is first reduced to
 * a slot index, then a SnapshotEdit carries the kind, the slot and one changed field, or a whole
 * record for a save, to the store; a page refresh follows a change that was taken. The setters for
 * name, colour and modes share editOccupiedSlot, while loudness offsets go through
 * setSnapshotLoudnessOffset. Clearing and saving also touch the active slot number and its
 * identity in SnapshotPosition, which have to change together.
 */
#include "plugin/processor/snapshot_slot_functions.h"

#include "plugin/processor/audio_controls.h"
#include "plugin/processor/calibration_core.h"
#include "plugin/processor/engine_residency.h"
#include "plugin/processor/host_parameters.h"
#include "plugin/processor/linked_instances.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/snapshot_position.h"
#include "plugin/processor/snapshot_recall.h"
#include "plugin/snapshots/detail/json_values.h"
#include "plugin/snapshots/linked_state_rules.h"
#include "plugin/snapshots/shared_snapshot_store.h"
#include "plugin/snapshots/snapshot_slot_fingerprint.h"

#include <array>
#include <cmath>
#include <utility>

using RezovErizo::SnapshotSlotFunctions;
using RezovErizo::SnapshotEdit;
using RezovErizo::SnapshotSlot;
using RezovErizo::SnapshotSlotTable;

SnapshotSlotFunctions::SnapshotSlotFunctions (CalibrationCore& calibrationToUse, AudioControls& controlsToUse, HostParameters& hostParamsToUse,
                                              SnapshotPosition& positionToUse, PageNotices& noticesToUse, SnapshotRecall& recallToUse,
                                              EngineResidency& residencyToUse)
    : calibration (calibrationToUse),
      controls (controlsToUse),
      hostParams (hostParamsToUse),
      position (positionToUse),
      notices (noticesToUse),
      recall (recallToUse),
      residency (residencyToUse)
{
}

namespace
{
// Clamps while the value is still a double, because converting a double outside int's range to int
// is undefined. The cast then truncates toward zero: 15.9 gives 15, and 1e12 gives 1000000.
int clampedSlot (double value)
{
    return static_cast<int> (juce::jlimit (-1.0, static_cast<double> (SnapshotSlotFunctions::kSlotArgumentMax), value));
}

/** The four flag sets with their keys, in the order the text holds them. */
template <typename Controls>
auto muteSoloLists (Controls& controls)
{
    // The parameter type is deduced, so const controls give pointers to const flags. The deduced
    // std::array needs one element type, so the four flag sets must share a type. The keys go into
    // the text a slot stores, so changing one changes the saved form.
    return std::array { std::pair { "im", &controls.inputMuteFlags }, std::pair { "is", &controls.inputSoloFlags },
                        std::pair { "om", &controls.outputMuteFlags }, std::pair { "os", &controls.outputSoloFlags } };
}
} // namespace

bool SnapshotSlotFunctions::readSlotArgument (const juce::var& args, int& slot)
{
    const auto* list = args.getArray();
    if (list == nullptr || list->isEmpty())
        return false;
    const auto& value = list->getReference (0);

    if (value.isInt() || value.isInt64())
    {
        // Clamped in 64 bits before narrowing: 4294967297 cast straight to int would typically
        // become 1 and name a real slot, while here it becomes 1000000.
        const auto index = static_cast<juce::int64> (value);
        slot = static_cast<int> (juce::jlimit<juce::int64> (-1, kSlotArgumentMax, index));
        return true;
    }
    if (value.isDouble())
    {
        const double index = value;
        // A NaN fails each comparison, so the clamp would let it through and the cast to int would
        // be undefined.
        if (! std::isfinite (index))
            return false;
        slot = clampedSlot (index);
        return true;
    }
    if (value.isString())
    {
        const auto text = value.toString().trim();
        // Signs, points and exponents are refused, so "-1" and "3.5" give false, while " 7 " was
        // trimmed and gives 7. containsOnly accepts an empty text, which is why the next step has
        // a case for it.
        if (! text.containsOnly ("0123456789"))
            return false;
        slot = clampedSlot (text.isEmpty() ? 0.0 : text.getDoubleValue());
        return true;
    }
    return false;
}

juce::String SnapshotSlotFunctions::muteSoloText (const AudioControls& controls)
{
    auto* object = new juce::DynamicObject();
    // The var takes a reference to the object at once, so the object is released even when a later
    // step throws; the raw pointer is for filling it while text lives.
    const juce::var text (object);
    for (const auto& [key, flags] : muteSoloLists (controls))
    {
        juce::Array<juce::var> channels;
        for (int c = 0; c < AudioControls::kChannels; ++c)
            if ((*flags)[(size_t) c].load())
                channels.add (c);
        // Set for an empty list too, so the text has all four keys whatever the flags are. With
        // only input channels 0 and 2 muted, "im" holds [0, 2] and the other three hold [].
        object->setProperty (key, channels);
    }
    return juce::JSON::toString (text, true, 15);
}

bool SnapshotSlotFunctions::readSecondArgument (const juce::var& args, juce::var& value)
{
    const auto* list = args.getArray();
    if (list == nullptr || list->size() < 2)
        return false;
    value = list->getReference (1);
    return true;
}

bool SnapshotSlotFunctions::isOccupied (int slot) const
{
    // The order matters: getSlot is reached only with an index in range and a store present. A
    // true answer therefore also tells the caller that snapshotStore can be dereferenced.
    return SnapshotSlotTable::isSlotIndex (slot) && position.snapshotStore != nullptr && ! position.snapshotStore->getSlot (slot).empty;
}

//==============================================================================
bool SnapshotSlotFunctions::snapshotRecall (const juce::var& args)
{
    // A user action: what starting the recall publishes reaches the linked instances.
    const LinkedUserEditScope userAction;
    int slot = -1;
    if (! readSlotArgument (args, slot) || ! recall.snapshotBeginRecallAs (slot, false))
        return false;
    // Reported only once the recall has begun. The name counts from 1, so slot 2 is reported as
    // "snapshot.3".
    notices.userParameterEdited ("snapshot." + juce::String (slot + 1));
    return true;
}

bool SnapshotSlotFunctions::snapshotSave (const juce::var& args)
{
    int slot = -1;
    return readSlotArgument (args, slot) && snapshotSaveAs (slot);
}

bool SnapshotSlotFunctions::snapshotClear (const juce::var& args)
{
    int slot = -1;
    // The null check has to stand here: storeRefuses answers false when there is no store, and
    // applySlotEdit below goes through the pointer.
    if (! readSlotArgument (args, slot) || position.recallInFlight.load() != 0 || position.snapshotStore == nullptr)
        return false;

    if (storeRefuses (kSnapshotNotChangedTitle))
        return false;

    SnapshotEdit edit;
    edit.kind = SnapshotEdit::clear;
    edit.slot = slot;
    if (! position.snapshotStore->applySlotEdit (edit))
        return false;

    recall.refreshSnapshotCalibrationSets();
    // With the active slot cleared, none is current. The number is stored inside the identity's
    // update so that the two change under one guard; clearing another slot leaves both alone.
    if (position.activeSnapshotSlot.load() == slot)
    {
        position.activeSnapshotIdentity.update ([this] (SnapshotPosition::SnapshotIdentity& identity) {
            position.activeSnapshotSlot.store (-1);
            identity = {};
        });
        position.snapshotUiDirty.store (true);
    }
    notices.refreshSnapshotUi();
    return true;
}

// Arguments and occupancy are checked first, so a bad call gets a plain false, and the warning
// dialog is kept for a store that cannot take edits. When fill answers false, applySlotEdit is not
// reached, so a half-filled edit does no harm to the slot.
template <typename Fill>
bool SnapshotSlotFunctions::editOccupiedSlot (const juce::var& args, std::int32_t kind, Fill&& fill)
{
    int slot = -1;
    juce::var value;
    if (! readSlotArgument (args, slot) || ! readSecondArgument (args, value) || ! isOccupied (slot))
        return false;
    if (storeRefuses (kSnapshotNotChangedTitle))
        return false;

    SnapshotEdit edit;
    edit.kind = kind;
    edit.slot = slot;
    if (! fill (value, edit) || ! position.snapshotStore->applySlotEdit (edit))
        return false;
    notices.refreshSnapshotUi();
    return true;
}

bool SnapshotSlotFunctions::snapshotRename (const juce::var& args)
{
    // The name as the page sent it, blanks included; the store refuses one too long.
    return editOccupiedSlot (args, SnapshotEdit::rename, [] (const juce::var& value, SnapshotEdit& edit) {
        edit.text = value.toString();
        return true;
    });
}

bool SnapshotSlotFunctions::snapshotSetColor (const juce::var& args)
{
    // Saturating: a real or a 64-bit number far outside the colours stays outside them.
    return editOccupiedSlot (args, SnapshotEdit::setColor, [] (const juce::var& value, SnapshotEdit& edit) {
        edit.colorIndex = detail::toInt32 (value);
        return true;
    });
}

bool SnapshotSlotFunctions::snapshotSetVolumeMode (const juce::var& args)
{
    return editOccupiedSlot (args, SnapshotEdit::setVolumeMode, [] (const juce::var& value, SnapshotEdit& edit) {
        const auto word = value.toString().trim();
        // Checked by a round trip: "foo" is read as the recall mode, whose own word is not "foo",
        // so the answer is false and the edit, though its field is set, is not applied.
        edit.volumeMode = SnapshotSlot::volumeModeFromString (word);
        // The reader takes any other word for "recall": only the three words themselves count.
        return word.equalsIgnoreCase (SnapshotSlot::volumeModeToString (edit.volumeMode));
    });
}

bool SnapshotSlotFunctions::snapshotSetMuteSoloMode (const juce::var& args)
{
    return editOccupiedSlot (args, SnapshotEdit::setMuteSoloMode, [] (const juce::var& value, SnapshotEdit& edit) {
        const auto word = value.toString().trim();
        // A word other than "recall" is provisionally taken as leave and then compared with that
        // mode's own word, so "foo" is refused here as well. Letter case and outer blanks do not
        // count.
        edit.muteSoloMode = word.equalsIgnoreCase ("recall") ? SnapshotSlot::muteSoloRecall : SnapshotSlot::muteSoloLeave;
        return word.equalsIgnoreCase (SnapshotSlot::muteSoloModeToString (edit.muteSoloMode));
    });
}

bool SnapshotSlotFunctions::snapshotSetLoudnessOffset (const juce::var& args)
{
    int slot = -1;
    juce::var value;
    return readSlotArgument (args, slot) && readSecondArgument (args, value) && setSnapshotLoudnessOffset (slot, static_cast<double> (value));
}

// Checks occupancy itself, so callers may pass an index straight from readSlotArgument, -1 and
// 1000000 included.
bool SnapshotSlotFunctions::setSnapshotLoudnessOffset (int slot, double offsetDb)
{
    if (! isOccupied (slot))
        return false;
    SnapshotEdit edit;
    edit.kind = SnapshotEdit::setLoudnessOffset;
    edit.slot = slot;
    edit.loudnessOffsetDb = offsetDb; // the store refuses one that is not finite or beyond 24 dB
    if (! position.snapshotStore->applySlotEdit (edit))
        return false;
    notices.refreshSnapshotUi();
    return true;
}

// Edits the named slot, then the other occupied slots with the same measurementId. If slots 2, 5
// and 9 share one, a call on slot 2 makes three edits. True means that at least one was taken, not
// that all were.
bool SnapshotSlotFunctions::snapshotApplyLoudnessOffsetToMeasurement (const juce::var& args)
{
    int slot = -1;
    juce::var value;
    if (! readSlotArgument (args, slot) || ! readSecondArgument (args, value) || ! isOccupied (slot))
        return false;
    const double offsetDb = value;
    const auto measurementId = position.snapshotStore->getSlot (slot).measurementId; // of the slot as it is before the edit

    bool result = setSnapshotLoudnessOffset (slot, offsetDb);
    // Matching on an empty id would spread the offset to the other occupied slots that have no
    // measurement id.
    if (measurementId.isEmpty())
        return result;

    // The same measurement exactly (letter case counts); each slot is edited on its own.
    const auto slots = position.snapshotStore->getSlots();
    for (int i = 0; i < SnapshotSlotTable::slotCount; ++i)
    {
        if (i == slot || slots[i].empty || slots[i].measurementId != measurementId)
            continue;
        SnapshotEdit edit;
        edit.kind = SnapshotEdit::setLoudnessOffset;
        edit.slot = i;
        edit.loudnessOffsetDb = offsetDb;
        // applySlotEdit stands on the left of || on purpose: with result first, one success would
        // short-circuit the expression and the remaining slots would not be edited.
        result = position.snapshotStore->applySlotEdit (edit) || result;
    }
    notices.refreshSnapshotUi();
    return result;
}

//==============================================================================
bool SnapshotSlotFunctions::storeRefuses (const char* title)
{
    // A missing store counts as no problem here and shows no dialog, so each caller tests for null
    // on its own.
    const auto problem = position.snapshotStore != nullptr ? position.snapshotStore->writeProblem() : juce::String();
    if (problem.isEmpty())
        return false;
    notices.diagnostic (juce::String (title) + ": " + problem);
    notices.pushWarningDialog (title, problem + ".");
    return true;
}

// Falls into two halves. Up to the isValid check it reads live state into a local record, so an
// answer of false leaves the store and the position as they were. After it come the edit and the
// position updates, with no further refusal.
bool SnapshotSlotFunctions::snapshotSaveAs (int slot)
{
    if (position.recallInFlight.load() != 0 || position.snapshotStore == nullptr)
        return false;
    if (storeRefuses (kSnapshotNotSavedTitle))
        return false;

    const auto state = calibration.configManager.getStateSnapshot();
    // An index out of range gets a default record instead of a getSlot call; the refusal itself
    // follows at the range check before the edit.
    const auto old = SnapshotSlotTable::isSlotIndex (slot) ? position.snapshotStore->getSlot (slot) : SnapshotSlot {};

    SnapshotSlot record;
    record.empty = false;
    record.name = old.name;
    record.colorIndex = old.colorIndex;
    record.volumeMode = old.volumeMode;
    record.muteSoloMode = old.muteSoloMode;
    record.loudnessOffsetDb = old.loudnessOffsetDb;
    // Starts equal to loudnessOffsetDb, so the record holds the offset that applied when this
    // volume was saved.
    record.savedVolumeOffsetDb = old.loudnessOffsetDb;
    // With no calibration loaded these fields keep the defaults of a new SnapshotSlot. The
    // calibration of the record being replaced is not carried over.
    if (state.loaded)
    {
        record.calPath = state.configPath;
        record.calFileUuid = state.uuid;
        record.calibrationId = state.calibrationId;
        record.calDisplayName = state.fileName;
        record.hasRefLoudness = state.hasRefLoudness;
        record.refLoudnessDb = state.hasRefLoudness ? state.refLoudnessDb : 0.0;
        record.loudnessGroup = state.loudnessGroup;
        record.measurementId = state.measurementId;
    }
    record.eqJson = calibration.userEq.getStateJson();
    record.volumeDb = SnapshotRecall::volumeDbOfGain (hostParams.volumeParam != nullptr ? static_cast<double> (hostParams.volumeParam->get()) : 0.0);
    record.muteSoloJson = muteSoloText (controls);
    // extras stay void: members a newer version wrote into the old record are not carried on.

    if (! SnapshotSlotTable::isSlotIndex (slot) || ! record.isValid())
        return false;

    SnapshotEdit edit;
    edit.kind = SnapshotEdit::save;
    edit.slot = slot;
    edit.record = record;
    position.snapshotStore->enqueueEdit (edit);

    residency.requestResidentFill();
    recall.refreshSnapshotCalibrationSets();

    // The saved slot becomes the current one, as if it had just been recalled.
    const SnapshotSlotFingerprint fingerprint (record);
    // Number and identity change in one update, as in snapshotClear. SnapshotTransfer later
    // compares this file uuid and EQ hash with the slot's content to tell whether an import
    // replaced what is current.
    position.activeSnapshotIdentity.update ([&] (SnapshotPosition::SnapshotIdentity& identity) {
        position.activeSnapshotSlot.store (slot);
        identity = { fingerprint.fileUuid, fingerprint.eqHash };
    });
    position.snapshotUiDirty.store (true);

    const auto key = state.loaded ? LinkedStateRules::makeIdentityKey (state.uuid, state.calibrationId, state.configPath) : juce::String();
    // The reference is replaced only when the record has both a loudness and a group; otherwise
    // the match keeps the one it had. The offset and the calibration key are replaced either way,
    // the key being empty when nothing is loaded.
    position.faderMatch.update ([&] (FaderMatch& match) {
        if (record.hasRefLoudness && record.loudnessGroup.isNotEmpty())
        {
            match.hasRef = true;
            match.refDb = record.refLoudnessDb;
            match.group = record.loudnessGroup;
        }
        // A slot that leaves the volume alone contributes no offset: with 3 dB stored, the match
        // gets 0.0 in that mode and 3.0 in the others.
        match.offsetDb = record.volumeMode == SnapshotSlot::volumeLeave ? 0.0 : record.loudnessOffsetDb;
        match.cal = key;
    });

    notices.refreshSnapshotUi();
    return true;
}
