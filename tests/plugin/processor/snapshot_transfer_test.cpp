// Snapshot export and import through the registered page natives, with the file dialog
// answered by the test: the exported file's form (read by Python's json module), the
// import's answers for good and bad files, the all-or-nothing apply and its mapping,
// a read-only store, the current slot after an import, and a dialog replaced or closed.

#include "snapshot_page_test_support.h"

#include "plugin/processor/snapshot_transfer.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

/** What Python's json module finds in an exported file: whether every line ends in CR LF,
    the root's members in order, the slot keys in order and each slot's members. */
juce::var pythonReading (const juce::File& file)
{
    // A pairs hook replaces Python's usual dicts with lists of pairs, so member order survives for
    // the root and the slot keys, and a repeated key would show up twice. The file is opened as
    // bytes so that no newline translation hides a bare LF. The three counts behind 'crlf' demand
    // at least one line end, a CR before each LF and no CR standing alone.
    static const char* script = R"(
import json, sys
data = open(sys.argv[1], 'rb').read()
text = data.decode('utf-8')
pairs = lambda items: [[k, v] for k, v in items]
root = json.loads(text, object_pairs_hook=pairs)
slots = dict((k, v) for k, v in root).get('slots', [])
print(json.dumps({
    'bom': data.startswith(b'\xef\xbb\xbf'),
    'crlf': text.count('\n') > 0 and text.count('\n') == text.count('\r\n') and text.count('\r') == text.count('\r\n'),
    'root': [k for k, v in root],
    'version': dict((k, v) for k, v in root).get('version'),
    'slotKeys': [k for k, v in slots],
    'slots': [dict((m, x) for m, x in v) for k, v in slots],
}))
)";
    juce::ChildProcess python;
    // The arguments go as an array rather than one command line, so a path with spaces, such as
    // "new folder/snapshots export.json", reaches the script as a single argument.
    if (! python.start (juce::StringArray { "/usr/bin/python3", "-c", script, file.getFullPathName() }))
        return {};
    // Reading to the end of the output waits for the script to finish, so the exit code is settled
    // by the next line. A Python traceback gives a non-zero code and thus a void var, which
    // callers detect with isObject().
    const auto printed = python.readAllProcessOutput();
    return python.getExitCode() == 0 ? juce::JSON::parse (printed) : juce::var();
}

// Names come back in the object's own member order, and comparing StringArrays is order-sensitive,
// so the tests that use this pin down the order of a reply as well as its members. A value that is
// no object gives an empty list.
juce::StringArray namesOf (const juce::var& object)
{
    juce::StringArray names;
    if (const auto* o = object.getDynamicObject())
        for (const auto& property : o->getProperties())
            names.add (property.name.toString());
    return names;
}

// Both indices count from 0, while the keys in the file count from 1: pair (0, 5) takes the file's
// slot "1" and fills the shared slot stored as "6".
juce::var pair (int source, int destination)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("sourceIndex", source);
    object->setProperty ("destIndex", destination);
    return juce::var (object);
}

juce::var mapping (std::initializer_list<juce::var> pairs)
{
    return juce::var (juce::Array<juce::var> (pairs));
}

// Replaces the file dialog with a callback that records the request and then either answers at
// once with nextChoice or, while holdDialog is set, parks the answer in held for the test to give
// later. The default is an immediate answer, which lets call() return a finished reply.
class SnapshotTransferTest : public SnapshotPageTest
{
protected:
    void SetUp() override
    {
        // The base fixture comes first because transfer() reaches through the processor.
        SnapshotPageTest::SetUp();
        runOnMessageThread ([this] {
            transfer().setDialogForTesting ([this] (const SnapshotTransfer::DialogRequest& request, std::function<void (const juce::File&)> chosen) {
                requests.push_back (request);
                if (holdDialog)
                    held = std::move (chosen);
                else
                    chosen (nextChoice);
            });
        });
    }

    // The dialog callback captures this fixture, so it is removed before the base class tears
    // down. The parked answer is dropped in the same message-thread call, since that is the thread
    // that uses it.
    void TearDown() override
    {
        runOnMessageThread ([this] {
            transfer().setDialogForTesting (nullptr);
            held = nullptr;
        });
        SnapshotPageTest::TearDown();
    }

    SnapshotTransfer& transfer() { return processor->core().snapshotTransfer; }

    // The choice has to be in place before the native is called, because the dialog callback reads
    // it during that call. A default-constructed File stands for a cancelled dialog.
    juce::var exportTo (const juce::File& file)
    {
        nextChoice = file;
        return call ("snapshotExport");
    }

    juce::var importFrom (const juce::File& file)
    {
        nextChoice = file;
        return call ("snapshotImportBegin");
    }

    // Deleting first keeps one case's content from reaching the next when they share a name;
    // deleteFile() also succeeds when there is nothing to delete. Empty text takes the create()
    // branch, which leaves a zero-byte file in place.
    juce::File fileWith (const juce::String& name, const juce::String& text)
    {
        const auto file = home.home().getChildFile (name);
        EXPECT_TRUE (file.deleteFile());
        EXPECT_TRUE (text.isEmpty() ? file.create().wasOk() : file.replaceWithText (text));
        return file;
    }

    /** A file whose slots 0 and 2 are occupied (1 and the rest empty), written by export. */
    juce::File exportedPair()
    {
        // The two slots differ in name, and the first also gets its own colour and EQ, so a test
        // can tell from a shared slot's content which file slot it came from.
        auto first = namedSlot ("First");
        first.colorIndex = 3;
        first.eqJson = eqWithMasterDb (-1.0);
        auto third = namedSlot ("Third");
        third.calFileUuid = "0f-other";
        EXPECT_TRUE (putSlot (*processor, 0, first));
        EXPECT_TRUE (putSlot (*processor, 2, third));
        const auto file = home.home().getChildFile ("pair.json");
        EXPECT_TRUE (static_cast<bool> (exportTo (file).getProperty ("ok", false)));
        // The store is emptied after the export, so whatever a test later finds in a slot was put
        // there by its import.
        clearAllSlots();
        return file;
    }

    void clearAllSlots()
    {
        for (int i = 0; i < SnapshotSlotTable::slotCount; ++i)
        {
            SnapshotEdit clear;
            clear.kind = SnapshotEdit::clear;
            clear.slot = i;
            store().enqueueEdit (clear);
        }
        // The loop only queues its edits. The flush carries them out, and the messages are drained
        // afterwards so that a test starts from a settled state.
        flushStore (store());
        flushMessages();
    }

    // Left at its default, this answers the dialog as cancelled.
    juce::File nextChoice;
    bool holdDialog = false;
    std::function<void (const juce::File&)> held; // message thread
    // One entry per dialog opened, in order, including those whose answer is held.
    std::vector<SnapshotTransfer::DialogRequest> requests;
};

TEST_F (SnapshotTransferTest, ACancelledExportAnswersCancelledAndWritesNothing)
{
    const auto reply = exportTo ({});
    EXPECT_EQ (namesOf (reply), juce::StringArray ({ "cancelled", "ok", "path" }));
    EXPECT_TRUE (static_cast<bool> (reply["cancelled"]));
    EXPECT_FALSE (static_cast<bool> (reply["ok"]));
    EXPECT_EQ (reply["path"].toString(), "");

    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].title, "Export snapshots");
    // The suggested path is a proposal and must not be written when the dialog is cancelled. The
    // check at the end relies on no such file being in the documents folder beforehand.
    const auto documents = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    EXPECT_EQ (requests[0].initialLocation, documents.getChildFile ("velko-snapshots.json"));
    EXPECT_EQ (requests[0].flags, juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                      | juce::FileBrowserComponent::warnAboutOverwriting);
    EXPECT_FALSE (documents.getChildFile ("velko-snapshots.json").exists());
}

TEST_F (SnapshotTransferTest, EmptySlotsExportAsSixteenEmptyEntriesWithCrLfLineEnds)
{
    // The test does not create the parent folder, so the export has to do it. The spaces in both
    // names are deliberate.
    const auto file = home.home().getChildFile ("new folder").getChildFile ("snapshots export.json");
    const auto reply = exportTo (file);
    EXPECT_FALSE (static_cast<bool> (reply["cancelled"]));
    EXPECT_TRUE (static_cast<bool> (reply["ok"]));
    EXPECT_EQ (reply["path"].toString(), file.getFullPathName());

    const auto read = pythonReading (file);
    ASSERT_TRUE (read.isObject()) << file.loadFileAsString();
    EXPECT_FALSE (static_cast<bool> (read["bom"]));
    EXPECT_TRUE (static_cast<bool> (read["crlf"]));
    // Comparing one-line JSON text checks content and order together: "version" must come before
    // "slots".
    EXPECT_EQ (juce::JSON::toString (read["root"], true), R"(["version", "slots"])");
    EXPECT_EQ (static_cast<int> (read["version"]), 1);
    juce::StringArray keys;
    for (int i = 1; i <= 16; ++i)
        keys.add (juce::String (i));
    EXPECT_EQ (juce::JSON::toString (read["slotKeys"], true), juce::JSON::toString (juce::var (keys), true));
    // This must be an assertion, since the loop below dereferences getArray(), which is null when
    // the value is no array.
    ASSERT_EQ (read["slots"].size(), 16);
    for (const auto& slot : *read["slots"].getArray())
        EXPECT_EQ (juce::JSON::toString (slot, true), R"({"empty": true})");
}

TEST_F (SnapshotTransferTest, AnExportImportsBackWithItsSlots)
{
    const auto file = exportedPair();
    const auto reply = importFrom (file);
    EXPECT_EQ (namesOf (reply), juce::StringArray ({ "ok", "cancelled", "error", "slots" }));
    EXPECT_TRUE (static_cast<bool> (reply["ok"]));
    EXPECT_FALSE (static_cast<bool> (reply["cancelled"]));
    EXPECT_EQ (reply["error"].toString(), "");
    ASSERT_EQ (reply["slots"].size(), 16);
    for (int i = 0; i < 16; ++i)
    {
        // The reply lists all sixteen slots, so an entry's position equals its sourceIndex, and
        // unoccupied slots still carry the full set of members.
        const auto entry = reply["slots"][i];
        EXPECT_EQ (namesOf (entry), juce::StringArray ({ "sourceIndex", "occupied", "name", "colorIndex", "calDisplayName" }));
        EXPECT_EQ (static_cast<int> (entry["sourceIndex"]), i);
        EXPECT_EQ (static_cast<bool> (entry["occupied"]), i == 0 || i == 2) << i;
    }
    EXPECT_EQ (reply["slots"][0]["name"].toString(), "First");
    EXPECT_EQ (static_cast<int> (reply["slots"][0]["colorIndex"]), 3);
    EXPECT_EQ (reply["slots"][0]["calDisplayName"].toString(), "First room");
    EXPECT_EQ (reply["slots"][2]["name"].toString(), "Third");

    ASSERT_EQ (requests.size(), 2u);
    EXPECT_EQ (requests[1].title, "Import snapshots");
    EXPECT_EQ (requests[1].initialLocation, juce::File::getSpecialLocation (juce::File::userDocumentsDirectory));
    EXPECT_EQ (requests[1].flags, juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles);

    // One file slot into two shared slots, written at once.
    EXPECT_TRUE (answer ("snapshotImportApply", { mapping ({ pair (0, 5), pair (0, 6) }) }));
    for (const int i : { 5, 6 })
    {
        EXPECT_EQ (slotAt (i).name, "First") << i;
        EXPECT_EQ (slotAt (i).eqJson, eqWithMasterDb (-1.0)) << i;
    }
    // The file is read without flushing the store first, so the test fails if apply answers before
    // its write has reached the disk. Shared slots 5 and 6 appear under the keys "6" and "7".
    const auto written = juce::JSON::parse (snapshotsFile()).getProperty ("slots", {});
    EXPECT_EQ (written["6"]["name"].toString(), "First") << "written before the answer";
    EXPECT_EQ (written["7"]["name"].toString(), "First");
    // A successful apply uses up the pending import; applying again needs a new
    // snapshotImportBegin.
    EXPECT_FALSE (answer ("snapshotImportApply", { mapping ({ pair (0, 5) }) })) << "the import has ended";
}

TEST_F (SnapshotTransferTest, ImportBeginAnswersWhatTheFileHolds)
{
    // The optional separates a missing file from an empty one: a zero-byte file counts as a good
    // import with no occupied slots, while a file holding only blanks is an error.
    struct Case
    {
        const char* label;
        std::optional<juce::String> text; // none: no file at that path
        bool ok;
        const char* error;
    };
    const Case cases[] = {
        { "a zero-byte file", juce::String(), true, "" },
        { "a JSON array", juce::String ("[]"), false, "not a JSON object" },
        { "a future version", juce::String (R"({"version": 2, "slots": {}})"), false, "future schema version 2" },
        { "no version", juce::String (R"({"slots": {}})"), false, "missing version" },
        { "blanks only", juce::String ("  \r\n "), false, "existed but read empty" },
        { "no file", std::nullopt, false, "file not found" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        const auto file = c.text.has_value() ? fileWith ("import.json", *c.text) : home.home().getChildFile ("missing.json");
        const auto reply = importFrom (file);
        EXPECT_EQ (static_cast<bool> (reply["ok"]), c.ok);
        EXPECT_FALSE (static_cast<bool> (reply["cancelled"]));
        EXPECT_EQ (reply["error"].toString(), c.error);
        // A failed read still answers with sixteen entries, all unoccupied. That differs from a
        // cancelled import, whose slot list is empty.
        ASSERT_EQ (reply["slots"].size(), 16);
        for (int i = 0; i < 16; ++i)
            EXPECT_FALSE (static_cast<bool> (reply["slots"][i]["occupied"])) << i;
        // An empty mapping changes no slot, so its answer shows purely whether apply accepts the
        // import. It also ends a successful import before the next case begins.
        EXPECT_EQ (answer ("snapshotImportApply", { mapping ({}) }), c.ok) << "a failed read leaves an import that applies nothing";
    }
}

TEST_F (SnapshotTransferTest, ACancelledImportKeepsThePendingOne)
{
    const auto file = exportedPair();
    ASSERT_TRUE (static_cast<bool> (importFrom (file)["ok"]));
    // The empty File cancels this second dialog. The import begun before it must survive, which
    // the apply of file slot 2 below confirms.
    const auto reply = importFrom ({});
    EXPECT_EQ (namesOf (reply), juce::StringArray ({ "ok", "cancelled", "error", "slots" }));
    EXPECT_FALSE (static_cast<bool> (reply["ok"]));
    EXPECT_TRUE (static_cast<bool> (reply["cancelled"]));
    EXPECT_EQ (reply["error"].toString(), "");
    EXPECT_EQ (reply["slots"].size(), 0);
    EXPECT_TRUE (answer ("snapshotImportApply", { mapping ({ pair (2, 9) }) }));
    EXPECT_EQ (slotAt (9).name, "Third");
}

TEST_F (SnapshotTransferTest, ApplyWritesEveryNamedSlotOrNone)
{
    struct Case
    {
        const char* label;
        juce::Array<juce::var> args;
        bool accepted;
        // Bit i stands for shared slot i: pairs to slots 3 and 4 give 8 + 16 = 24. Refused
        // mappings have 0 here, even when one of their pairs would be valid alone.
        std::uint32_t written; // the shared slots that take file slots
    };
    // Wraps the text as a string value, so the native receives JSON text instead of a ready array;
    // both forms are accepted.
    const auto text = [] (const char* json) { return juce::var (juce::String (json)); };
    // Faults fall into two groups. An element that is no object, or a pair without a destination,
    // is skipped and the rest applies. A duplicate destination, an unoccupied or missing source,
    // or an index of 16 refuses the whole mapping, so in "an unoccupied source" the valid pair (0,
    // 3) is not written either. Unparsable text and a missing argument act like an empty mapping.
    const Case cases[] = {
        { "an empty mapping", { mapping ({}) }, true, 0 },
        { "two pairs", { mapping ({ pair (0, 3), pair (2, 4) }) }, true, (1u << 3) | (1u << 4) },
        { "two pairs to one slot", { mapping ({ pair (0, 3), pair (2, 3) }) }, false, 0 },
        { "an unoccupied source", { mapping ({ pair (0, 3), pair (1, 4) }) }, false, 0 },
        { "source index 16", { mapping ({ pair (16, 3) }) }, false, 0 },
        { "destination index 16", { mapping ({ pair (0, 16) }) }, false, 0 },
        { "a pair without destination is left out", { text (R"([{"sourceIndex": 0}, {"sourceIndex": 2, "destIndex": 8}])") }, true, 1u << 8 },
        { "a pair without source", { text (R"([{"destIndex": 3}])") }, false, 0 },
        { "an element that is no object", { text (R"([7, {"sourceIndex": 0, "destIndex": 3}])") }, true, 1u << 3 },
        { "a JSON text", { text (R"([{"sourceIndex": 2, "destIndex": 12}])") }, true, 1u << 12 },
        { "a text that is not JSON", { text ("[{\"sourceIndex\": 0,") }, true, 0 },
        { "no argument", {}, true, 0 },
    };
    const auto file = exportedPair();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        // Each case needs empty slots, as the check below treats an occupied slot as one written
        // by this apply.
        clearAllSlots();
        ASSERT_TRUE (static_cast<bool> (importFrom (file)["ok"]));
        // Taken after the clearing and the import, so that a later difference can come only from
        // the apply.
        const auto revision = store().getDocument().revision;
        EXPECT_EQ (answer ("snapshotImportApply", c.args), c.accepted);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ (! slotAt (i).empty, (c.written & (1u << i)) != 0) << i;
        if (c.written == 0)
        {
            // Flushing first gives a wrongly queued edit the chance to raise the revision; without
            // it, the comparison could pass too early.
            flushStore (store());
            EXPECT_EQ (store().getDocument().revision, revision) << "nothing was written";
        }
        // This holds for refused mappings too: one attempt ends the import whatever its answer.
        EXPECT_FALSE (answer ("snapshotImportApply", c.args)) << "the import has ended";
    }
}

TEST_F (SnapshotTransferTest, ApplyIsRefusedWhileTheStoreHoldsAFutureVersion)
{
    const auto file = exportedPair();
    ASSERT_TRUE (static_cast<bool> (importFrom (file)["ok"]));
    const juce::String future = "{\"version\": 2, \"slots\": {}}";
    ASSERT_TRUE (snapshotsFile().replaceWithText (future));
    // The import began while the store still held a readable version, so the refusal below must
    // come from the store's state at the time of the apply. Waiting for the reload makes sure that
    // state has changed.
    ASSERT_TRUE (waitUntil ([this] { return store().getLastLoad().futureVersion; })) << "the store reloads the changed file";

    EXPECT_FALSE (answer ("snapshotImportApply", { mapping ({ pair (0, 3) }) }));
    EXPECT_TRUE (slotAt (3).empty);
    // A write still in the queue would overwrite the newer file here, so the flush comes before
    // the comparison of its text.
    flushStore (store());
    EXPECT_EQ (snapshotsFile().loadFileAsString(), future);
}

TEST_F (SnapshotTransferTest, TheRecalledSlotStaysCurrentOnlyWhenTheImportLeavesItsContent)
{
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (recipeCalibration()).wasOk());
    // The EQ is set before the save so that slot 5 holds a known value, -5 dB, for the later -6 dB
    // to differ from.
    runOnMessageThread ([this] { processor->core().calibration.userEq.setStateJsonIfChanged (eqWithMasterDb (-5.0), false); });
    ASSERT_TRUE (answer ("snapshotSave", { 5 }));
    const auto same = home.home().getChildFile ("same.json");
    ASSERT_TRUE (static_cast<bool> (exportTo (same)["ok"]));

    ASSERT_TRUE (static_cast<bool> (importFrom (same)["ok"]));
    // Slot 5 is overwritten with its own exported content, so being a destination is not enough to
    // lose the current slot.
    EXPECT_TRUE (answer ("snapshotImportApply", { mapping ({ pair (5, 5) }) }));
    EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), 5) << "the same content";

    // Only the EQ of this copy changes, which makes it the one difference when file slot 0 is
    // applied onto slot 5. Storing the copy in slot 0 leaves the current slot itself untouched
    // until the import.
    auto other = slotAt (5);
    other.eqJson = eqWithMasterDb (-6.0);
    ASSERT_TRUE (putSlot (*processor, 0, other));
    const auto changed = home.home().getChildFile ("changed.json");
    ASSERT_TRUE (static_cast<bool> (exportTo (changed)["ok"]));
    ASSERT_TRUE (static_cast<bool> (importFrom (changed)["ok"]));
    EXPECT_TRUE (answer ("snapshotImportApply", { mapping ({ pair (0, 5) }) }));
    EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), -1) << "another EQ";
    // The remembered identity has to be cleared together with the index, or it would go on
    // describing content that slot 5 no longer has.
    EXPECT_TRUE (processor->core().position.activeSnapshotIdentity.get().eqHash.isEmpty());
}

TEST_F (SnapshotTransferTest, AReplacedDialogsCallIsAnsweredAsCancelledAndAClosedOnesNotAtAll)
{
    holdDialog = true;
    std::vector<juce::var> first, second, third;
    // The whole sequence runs as one call on the message thread, where held belongs, so no other
    // message can come between its steps.
    runOnMessageThread ([&] {
        // Collecting replies in a vector shows how often a callback ran, so a second answer to the
        // same call would be noticed as well as a missing one.
        const auto collect = [] (std::vector<juce::var>& into) { return [&into] (juce::var value) { into.push_back (value); }; };
        transfer().snapshotExport (collect (first));
        // Opening the next dialog overwrites held, so the first answer is copied out beforehand to
        // be given late.
        auto firstChosen = held;
        transfer().snapshotImportBegin (collect (second));
        ASSERT_EQ (first.size(), 1u) << "replaced";
        EXPECT_TRUE (static_cast<bool> (first[0]["cancelled"]));
        firstChosen (home.home().getChildFile ("late.json"));
        EXPECT_EQ (first.size(), 1u) << "the replaced dialog's late close is ignored";

        auto secondChosen = held;
        transfer().closeDialog();
        // Answering after closeDialog() must reach neither the caller nor the import; second stays
        // empty, unlike first, which got a cancelled reply when it was replaced.
        secondChosen (home.home().getChildFile ("late.json"));
        EXPECT_TRUE (second.empty()) << "closed without an answer";

        // A further export shows that closing leaves the transfer ready for a new dialog, whose
        // empty answer arrives as an ordinary cancel.
        transfer().snapshotExport (collect (third));
        held ({});
        ASSERT_EQ (third.size(), 1u);
        EXPECT_TRUE (static_cast<bool> (third[0]["cancelled"]));
    });
    // The first late choice belonged to an export, so a file here would mean that the replaced
    // dialog had still written.
    EXPECT_FALSE (home.home().getChildFile ("late.json").exists());
}
} // namespace
