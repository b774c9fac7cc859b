/*
 * Moves snapshot slots between the shared store and files picked in an asynchronous dialog. Export
 * and import begin both go through openDialog, which numbers each dialog so that a late completion
 * can be told from the current one. Import takes two calls: beginImportFrom parks what it read in
 * pendingImport, and snapshotImportApply takes it from there, so applying without an earlier begin
 * answers false. After the store has written the imported slots, the active slot is dropped unless
 * it still matches what was recalled.
 */
#include "plugin/processor/snapshot_transfer.h"

#include "common/text/strict_json.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/snapshot_position.h"
#include "plugin/processor/snapshot_recall.h"
#include "plugin/snapshots/detail/json_values.h"
#include "plugin/snapshots/shared_snapshot_store.h"
#include "plugin/snapshots/snapshot_slot_fingerprint.h"
#include "plugin/snapshots/snapshots_document.h"
#include "plugin/snapshots/store_files.h"

#include <array>
#include <utility>
#include <vector>

using RezovErizo::SnapshotTransfer;
using RezovErizo::SnapshotEdit;
using RezovErizo::SnapshotSlotTable;

SnapshotTransfer::SnapshotTransfer (SnapshotPosition& positionToUse, PageNotices& noticesToUse, SnapshotRecall& recallToUse)
    : position (positionToUse), notices (noticesToUse), recall (recallToUse)
{
}

SnapshotTransfer::~SnapshotTransfer() = default;

namespace
{
juce::var exportAnswer (bool cancelled, bool ok, const juce::String& path)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("cancelled", cancelled);
    object->setProperty ("ok", ok);
    object->setProperty ("path", path);
    return juce::var (object);
}

// The flags come in another order than in exportAnswer: ok first, then cancelled. Both are bools,
// so the compiler does not catch a swap.
juce::var importAnswer (bool ok, bool cancelled, const juce::String& error, const juce::Array<juce::var>& slots)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", ok);
    object->setProperty ("cancelled", cancelled);
    object->setProperty ("error", error);
    object->setProperty ("slots", slots);
    return juce::var (object);
}

// Lists unoccupied slots too, so the list has one entry per slot and an entry's position equals
// its sourceIndex, the number the page's mapping refers to.
juce::Array<juce::var> slotDescriptions (const SnapshotSlotTable& slots)
{
    juce::Array<juce::var> list;
    for (int i = 0; i < SnapshotSlotTable::slotCount; ++i)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("sourceIndex", i);
        object->setProperty ("occupied", ! slots[i].empty);
        object->setProperty ("name", slots[i].name);
        object->setProperty ("colorIndex", slots[i].colorIndex);
        object->setProperty ("calDisplayName", slots[i].calDisplayName);
        list.add (juce::var (object));
    }
    return list;
}

/** A member of a mapping element as an index; -1 when the element is no object or lacks it. */
int mappingIndex (const juce::var& element, const char* member)
{
    // The -1 means different things to the caller: a negative destination drops the pair, while a
    // negative source stays in the list and makes the whole import fail.
    const auto* object = element.getDynamicObject();
    if (object == nullptr || ! object->hasProperty (member))
        return -1;
    return RezovErizo::detail::toInt32 (object->getProperty (member));
}

constexpr const char* cannotReadText = "Could not read that file.";
constexpr const char* unreadableFileText = "unreadable file";
} // namespace

//==============================================================================
void SnapshotTransfer::setDialogForTesting (Dialog dialog)
{
    dialogForTesting = std::move (dialog);
}

// Taking the old answer out comes first because closeDialog clears it. The old call is answered
// only after its dialog is closed, and before the new dialog gets its number.
void SnapshotTransfer::openDialog (const DialogRequest& request, std::function<void (const juce::File&)> closed,
                                   std::function<void()> answerIfReplaced)
{
    // The call of the dialog still open gets its answer; its own completion never comes.
    auto replaced = std::exchange (answerOpenDialogIfReplaced, nullptr);
    closeDialog();
    if (replaced != nullptr)
        replaced();

    const auto generation = ++dialogGeneration;
    // The completion may arrive after this object is gone or after another dialog took over, so it
    // holds a weak reference and its own number. With dialog 4 open, a replacement raises the
    // count to 5 in closeDialog and to 6 here, and a late completion of 4 is ignored.
    auto chosen = [weak = juce::WeakReference<SnapshotTransfer> (this), generation, closed = std::move (closed)] (const juce::File& file) {
        auto* self = weak.get();
        if (self == nullptr || self->dialogGeneration != generation)
            return;
        // Cleared before closed runs: this call is about to get its real answer, and the next
        // openDialog must not answer it again as cancelled.
        self->answerOpenDialogIfReplaced = nullptr;
        closed (file);
    };

    // Stored before the dialog is shown, since a Dialog function may call chosen before it
    // returns. Stored afterwards, the answer would outlive its finished call and be sent a second
    // time by the next openDialog.
    answerOpenDialogIfReplaced = std::move (answerIfReplaced);
    if (dialogForTesting != nullptr)
    {
        dialogForTesting (request, std::move (chosen));
        return;
    }
    // launchAsync returns while the dialog is still open, so the chooser is held in a member; as a
    // local it would be destroyed at the end of this function and take the dialog with it.
    snapshotFileChooser = std::make_unique<juce::FileChooser> (request.title, request.initialLocation, filePattern, true);
    snapshotFileChooser->launchAsync (request.flags, [chosen = std::move (chosen)] (const juce::FileChooser& chooser) { chosen (chooser.getResult()); });
}

void SnapshotTransfer::closeDialog()
{
    // The new number also silences a completion that resetting the chooser cannot drop, such as
    // one held by a dialog function set for testing.
    ++dialogGeneration;
    answerOpenDialogIfReplaced = nullptr;
    snapshotFileChooser.reset(); // JUCE drops its completion with it
}

//==============================================================================
void SnapshotTransfer::snapshotExport (PageCompletion completion)
{
    // Copies the completion, so it can still answer after this function has returned.
    const auto failed = [completion] { completion (exportAnswer (false, false, {})); };
    try
    {
        DialogRequest request;
        request.title = exportTitle;
        request.initialLocation = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory).getChildFile (defaultExportName);
        request.flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                      | juce::FileBrowserComponent::warnAboutOverwriting;
        openDialog (
            request,
            [this, completion, failed] (const juce::File& file) {
                juce::var answer;
                try
                {
                    // JUCE gives an empty file for a cancelled dialog, and an empty path is how
                    // that is recognised. Using this here is sound because openDialog's completion
                    // checks its weak reference before it calls closed.
                    answer = file.getFullPathName().isEmpty() ? exportAnswer (true, false, {}) : exportTo (file);
                }
                catch (...)
                {
                    failed();
                    return;
                }
                // Called outside the inner try, so an exception from the completion is not caught
                // there and turned into a second answer.
                completion (answer);
            },
            [completion] { completion (exportAnswer (true, false, {})); });
    }
    catch (...)
    {
        // Closing first also discards the stored replacement answer; left in place, it would
        // answer this call again when the next dialog opens.
        closeDialog();
        failed();
    }
}

juce::var SnapshotTransfer::exportTo (const juce::File& file) const
{
    // The document as memory holds it: edits not yet written are in it.
    const auto slots = position.snapshotStore != nullptr ? position.snapshotStore->getSlots() : SnapshotSlotTable {};
    (void) file.getParentDirectory().createDirectory(); // a failure shows in the write
    const auto text = writeSnapshotsJson (juce::var(), slots, SnapshotSettings {}, allSlotsMask(), false);
    // The path is given even when the write fails, so a failed write (ok false with a path)
    // differs from an exception (ok false, empty path).
    return exportAnswer (false, replaceStoreFile (file, text), file.getFullPathName());
}

//==============================================================================
void SnapshotTransfer::snapshotImportBegin (PageCompletion completion)
{
    const auto failed = [completion] { completion (importAnswer (false, false, cannotReadText, {})); };
    try
    {
        DialogRequest request;
        request.title = importTitle;
        request.initialLocation = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
        request.flags = juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles;
        openDialog (
            request,
            [this, completion, failed] (const juce::File& file) {
                juce::var answer;
                try
                {
                    // A cancelled dialog does not reach beginImportFrom, which is what leaves an
                    // earlier pending import in place.
                    answer = file.getFullPathName().isEmpty() ? importAnswer (false, true, {}, {}) : beginImportFrom (file);
                }
                catch (...)
                {
                    failed();
                    return;
                }
                completion (answer);
            },
            [completion] { completion (importAnswer (false, true, {}, {})); });
    }
    catch (...)
    {
        closeDialog();
        failed();
    }
}

// Replaces the pending import even when the file cannot be used: the new one then has ok false and
// an error, and a later apply is refused instead of using slots from a file chosen before.
juce::var SnapshotTransfer::beginImportFrom (const juce::File& file)
{
    auto pending = std::make_unique<PendingSnapshotImport>();
    try
    {
        const auto loaded = loadSnapshotsFile (readStoreFile (file));
        // The error is tested before existed, so a load that reports both shows its error, not
        // "file not found".
        if (loaded.error)
            pending->error = loaded.message.isNotEmpty() ? loaded.message : juce::String (unreadableFileText);
        else if (! loaded.existed)
            pending->error = "file not found";
        else
        {
            pending->ok = true;
            pending->slots = loaded.slots;
        }
    }
    catch (...)
    {
        pending->error = unreadableFileText;
    }

    pendingImport = std::move (pending);
    return importAnswer (pendingImport->ok, false, pendingImport->error, slotDescriptions (pendingImport->slots));
}

//==============================================================================
bool SnapshotTransfer::snapshotImportApply (const juce::var& args)
{
    if (pendingImport == nullptr)
        return false;
    // The import ends here, whatever this answers (also when a step throws).
    const std::unique_ptr<PendingSnapshotImport> pending = std::move (pendingImport);

    juce::var mapping;
    if (const auto* list = args.getArray(); list != nullptr && ! list->isEmpty())
        mapping = list->getReference (0);
    if (mapping.isString())
        mapping = parseStrictJsonOrVoid (mapping.toString()); // not JSON: no pairs

    std::vector<std::pair<int, int>> pairs; // (source, destination)
    // A missing or negative destIndex means the slot is not wanted: {"sourceIndex": 3,
    // "destIndex": -1} is skipped. {"destIndex": 5} alone becomes (-1, 5) and is refused below. A
    // mapping that is no array leaves the list empty.
    if (const auto* elements = mapping.getArray())
        for (const auto& element : *elements)
            if (const int destination = mappingIndex (element, "destIndex"); destination >= 0)
                pairs.emplace_back (mappingIndex (element, "sourceIndex"), destination);

    if (! pending->ok)
        return false;

    // All or nothing: every pair is checked before any slot is written.
    SnapshotSlotTable table;
    std::array<bool, SnapshotSlotTable::slotCount> taken {};
    bool anyTaken = false;
    for (const auto& [source, destination] : pairs)
    {
        if (! SnapshotSlotTable::isSlotIndex (source) || ! SnapshotSlotTable::isSlotIndex (destination))
            return false;
        const auto& slot = pending->slots[source];
        // An empty source is refused, so an import cannot clear a shared slot. Two pairs with one
        // destination are refused as well, but one source may go to several: (2, 0) and (2, 1) put
        // file slot 2 into both.
        if (slot.empty || taken[(size_t) destination] || ! slot.isValid())
            return false;
        taken[(size_t) destination] = true;
        anyTaken = true;
        table[destination] = slot;
    }

    // With no pairs the store is not needed, and the call still answers true after the refreshes
    // below.
    if (anyTaken)
    {
        auto* store = position.snapshotStore.get();
        if (store == nullptr)
            return false;
        // A document this version cannot write (unusable, or of a newer version) is read-only.
        const auto lastLoad = store->getLastLoad();
        if (lastLoad.error || lastLoad.futureVersion)
            return false;

        // The edits are all queued before the single flush, in slot order whatever the order of
        // the mapping.
        for (int i = 0; i < SnapshotSlotTable::slotCount; ++i)
        {
            if (! taken[(size_t) i])
                continue;
            SnapshotEdit edit;
            edit.kind = SnapshotEdit::import;
            edit.slot = i;
            edit.record = table[i];
            store->enqueueEdit (edit);
        }
        // A failed write leaves the slots queued in the store, which writes them later.
        bool editsWritten = true, linkedWritten = true;
        // flush reports through both arguments; only the one for slot edits decides the answer, as
        // this call changes no linked state.
        store->flush (editsWritten, linkedWritten);
        if (! editsWritten)
            return false;
    }

    // The page refresh comes last so that it follows the decision about the active slot.
    recall.refreshSnapshotCalibrationSets();
    forgetRecalledSlotUnlessUnchanged();
    notices.refreshSnapshotUi();
    return true;
}

// Compares only the calibration file's uuid and the EQ hash, so an import that changes just the
// name, colour or volume of the active slot keeps it current. A missing store or an index out of
// range counts as an empty slot, and so as changed.
void SnapshotTransfer::forgetRecalledSlotUnlessUnchanged()
{
    const int current = position.activeSnapshotSlot.load();
    if (current < 0)
        return;
    const auto slot = SnapshotSlotTable::isSlotIndex (current) && position.snapshotStore != nullptr ? position.snapshotStore->getSlot (current)
                                                                                                     : SnapshotSlot {};
    const SnapshotSlotFingerprint now (slot);
    position.activeSnapshotIdentity.update ([&] (SnapshotPosition::SnapshotIdentity& recalled) {
        // Each value must be non-empty as well as equal: two slots without a file uuid would
        // otherwise match on empty texts and pass as the same content.
        const bool unchanged = ! slot.empty && now.fileUuid.isNotEmpty() && now.eqHash.isNotEmpty() && recalled.calFileUuid.isNotEmpty()
                               && recalled.eqHash.isNotEmpty() && now.fileUuid == recalled.calFileUuid && now.eqHash == recalled.eqHash;
        if (! unchanged)
        {
            position.activeSnapshotSlot.store (-1);
            recalled = {};
        }
    });
}
