#pragma once

#include "plugin/processor/page_sink.h"
#include "plugin/snapshots/snapshot_slot.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace RezovErizo
{
class PageNotices;
class SnapshotRecall;
struct SnapshotPosition;

/** What the last import begin read from its file. */
struct PendingSnapshotImport
{
    /** The file was read and can be imported. */
    bool ok = false;
    /** Why not; empty when ok. */
    juce::String error;
    /** The file's slots: empty ones where it had none or the reader refused one, all
        empty when not ok. */
    SnapshotSlotTable slots;
};

/** The snapshot file functions of one plug-in instance's page: export writes the 16
    shared slots to a file the user chooses (a snapshots document without settings,
    revision or writer nonce); import begin reads such a file (or a copy of the shared
    snapshots.json) into the pending import and lists its slots; import apply copies the
    chosen file slots into the chosen shared slots, all or none, writes them at once and
    ends the import. Importing touches the shared slots only: no settings, no linked
    state, no recall.

    Export and import begin answer the page when their dialog closes. One dialog at a
    time: opening one closes the dialog still open, whose call is then answered as
    cancelled; closeDialog (the editor going, with the page whose calls they are) closes
    it without an answer.

    Threads: the message thread for every call and both dialog completions. The store
    locks itself; import apply waits for the store's write (up to the named lock's wait)
    on the message thread. */
class SnapshotTransfer
{
public:
    static constexpr const char* exportTitle = "Export snapshots";
    static constexpr const char* importTitle = "Import snapshots";
    static constexpr const char* defaultExportName = "velko-snapshots.json";
    static constexpr const char* filePattern = "*.json";

    /** One dialog as it is to be shown: its title, where it opens and its
        juce::FileBrowserComponent flags. */
    struct DialogRequest
    {
        juce::String title;
        juce::File initialLocation;
        int flags = 0;
    };
    /** Shows a dialog and calls chosen once with the chosen file (an empty one when it was
        cancelled), on the message thread. */
    using Dialog = std::function<void (const DialogRequest& request, std::function<void (const juce::File& chosen)> chosen)>;

    SnapshotTransfer (SnapshotPosition& position, PageNotices& notices, SnapshotRecall& recall);
    ~SnapshotTransfer();

    SnapshotTransfer (const SnapshotTransfer&) = delete;
    SnapshotTransfer& operator= (const SnapshotTransfer&) = delete;

    /** Answers {"cancelled", "ok", "path"} once the save dialog closed and the file, when
        one was chosen, was written. */
    void snapshotExport (PageCompletion completion);
    /** Answers {"ok", "cancelled", "error", "slots"} once the open dialog closed and the
        chosen file was read into the pending import; a cancelled dialog keeps the
        pending import as it was. */
    void snapshotImportBegin (PageCompletion completion);
    /** The page's mapping (an array, or a text holding one, of {"sourceIndex",
        "destIndex"}) applied to the shared slots; true when every named slot was written,
        or none was named. Ends the pending import whatever it answers. */
    bool snapshotImportApply (const juce::var& args);

    /** Closes an open dialog without answering its call. */
    void closeDialog();

    /** The dialog that the next export or import shows; nullptr restores JUCE's chooser. */
    void setDialogForTesting (Dialog dialog);

private:
    /** Shows a dialog in place of the one open (answered with answerIfReplaced); closed
        runs once when it closes, never after it was replaced or closeDialog ran. */
    void openDialog (const DialogRequest& request, std::function<void (const juce::File&)> closed, std::function<void()> answerIfReplaced);
    juce::var exportTo (const juce::File& file) const;
    juce::var beginImportFrom (const juce::File& file);
    /** The recalled slot stays current only while the store's slot still holds what was recalled. */
    void forgetRecalledSlotUnlessUnchanged();

    SnapshotPosition& position;
    PageNotices& notices;
    SnapshotRecall& recall;

    std::unique_ptr<juce::FileChooser> snapshotFileChooser;
    std::unique_ptr<PendingSnapshotImport> pendingImport;
    /** The open dialog's number and the answer its call gets when it is replaced. */
    std::uint32_t dialogGeneration = 0;
    std::function<void()> answerOpenDialogIfReplaced;
    Dialog dialogForTesting;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SnapshotTransfer)
};
} // namespace RezovErizo
