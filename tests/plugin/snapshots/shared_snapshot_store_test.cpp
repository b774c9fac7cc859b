/*
 * Runs the snapshot store against real files in a temporary home, alone, beside a second store,
 * and beside helper processes. An edit or publish changes the store's memory, waits in a queue and
 * is merged into the JSON files by a delayed write or by flush, while changes made by others come
 * back through the folder watcher. Listener notices go into a queue that the tests run themselves,
 * so they have to pump it before they check counts. Many checks read the revision in the file,
 * which goes up by one per write and so tells how many writes took place.
 */
#include "plugin/snapshots/shared_snapshot_store.h"

#include "support/helper_process.h"
#include "platform/folders.h"
#include "store_test_support.h"
#include "support/temp_home.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace RezovErizo;
using RezovErizo::Testing::DeliveryQueue;
using RezovErizo::Testing::HelperProcess;
using RezovErizo::Testing::RecordingListener;
using RezovErizo::Testing::clearEdit;
using RezovErizo::Testing::fastTimings;
using RezovErizo::Testing::renameEdit;
using RezovErizo::Testing::saveEdit;

namespace
{
class SharedSnapshotStoreTest : public ::testing::Test
{
protected:
    // The poster refers to the fixture's delivery queue, so a store made here must not outlive the
    // fixture. The tests keep their stores as locals for that reason.
    std::unique_ptr<SharedSnapshotStore> makeStore (SnapshotStoreTimings timings = fastTimings())
    {
        return std::make_unique<SharedSnapshotStore> (folder, deliveries.poster(), true, timings);
    }

    juce::File file (const char* name) const { return folder.getChildFile (name); }

    juce::var snapshotsJson() const { return juce::JSON::parse (file (StoreFileNames::snapshots).loadFileAsString()); }

    // The file numbers slots from 1 and the store's calls number them from 0, so an edit of slot 0
    // is found here under number 1.
    juce::String slotName (const juce::var& root, int slotNumber) const
    {
        return root["slots"][juce::Identifier (juce::String (slotNumber))]["name"].toString();
    }

    // Expecting false means that something is still waiting because it could not be written. With
    // nothing queued, both results are expected to be true.
    static void flushAll (SharedSnapshotStore& store, bool expectEdits = true, bool expectLinked = true)
    {
        bool edits = true, linked = true;
        store.flush (edits, linked);
        EXPECT_EQ (edits, expectEdits);
        EXPECT_EQ (linked, expectLinked);
    }

    // The kind tells which field a publish is about. The sync switch travels beside the state,
    // while fields such as the volume travel inside it.
    static LinkedPublish syncOn (bool on = true)
    {
        LinkedPublish p;
        p.kind = LinkedField::SyncOn;
        p.syncOn = on;
        return p;
    }

    static LinkedPublish volume (double db)
    {
        LinkedPublish p;
        p.kind = LinkedField::VolumeDb;
        p.state.volumeDb = db;
        return p;
    }

    // Starts another process with its own store on the same folder and waits for its first line,
    // so that no command is sent before it is ready. The checks here are EXPECT ones because
    // ASSERT can only be used in a function that returns void.
    std::unique_ptr<HelperProcess> startPeer()
    {
        auto peer = std::make_unique<HelperProcess> (SNAPSHOT_STORE_PEER, juce::StringArray { folder.getFullPathName(), "fast" });
        const auto ready = peer->readLine (20000);
        EXPECT_TRUE (ready.startsWith ("ready ")) << ready;
        return peer;
    }

    // Starts a process that takes named locks on request, so that a test can see the store meet a
    // lock held outside its own process.
    std::unique_ptr<HelperProcess> startLockHolder()
    {
        auto holder = std::make_unique<HelperProcess> (NAMED_LOCK_HOLDER);
        EXPECT_EQ (holder->readLine (20000), "ready");
        return holder;
    }

    // Members are built in this order and destroyed in reverse, so the temporary home is there
    // before the folder's path is asked for and goes after the delivery queue.
    Testing::TempHome home;
    juce::File folder = Platform::namedFolder (Platform::NamedFolder::ApplicationSupport);
    DeliveryQueue deliveries;
};
} // namespace

TEST_F (SharedSnapshotStoreTest, FirstEditWritesVersionRevisionNonceAndItsMarker)
{
    auto store = makeStore();
    EXPECT_TRUE (folder.isDirectory());
    EXPECT_TRUE (store->isSyncAvailable());
    const auto nonce = store->getWriterNonce();
    EXPECT_EQ (nonce.length(), 32);
    EXPECT_TRUE (nonce.containsOnly ("0123456789abcdef"));

    store->enqueueEdit (saveEdit (0, "First"));
    flushAll (*store);

    const auto text = file (StoreFileNames::snapshots).loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n"));
    // Taking out each CR LF pair must leave no LF behind, which shows that no line ends in a bare
    // one.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n')) << "every line ends in CR LF";
    const auto root = juce::JSON::parse (text);
    EXPECT_TRUE (root["version"].isInt());
    EXPECT_EQ ((int) root["version"], 1);
    EXPECT_EQ ((juce::int64) root["revision"], 1);
    EXPECT_EQ (root["writerNonce"].toString(), nonce);
    EXPECT_EQ (slotName (root, 1), "First");
    // Slot 16 was never edited, yet it is in the file: the first write puts down the empty slots
    // as well.
    EXPECT_TRUE ((bool) root["slots"]["16"]["empty"]);
    EXPECT_TRUE (root["settings"].isObject());

    // The marker holds the revision, a space and the writer's nonce, and has to match what the
    // snapshots file says.
    EXPECT_EQ (file (StoreFileNames::revisionMarker).loadFileAsString(), "1 " + nonce);
    EXPECT_TRUE (store->snapshotsFileUnchanged()) << "its own write is what it last wrote";

    store->applySlotEdit (renameEdit (0, "Second"));
    flushAll (*store);
    EXPECT_EQ ((juce::int64) snapshotsJson()["revision"], 2);
    EXPECT_EQ (file (StoreFileNames::revisionMarker).loadFileAsString(), "2 " + nonce);
}

TEST_F (SharedSnapshotStoreTest, ABurstOfRenamesIsWrittenOnceAfterItsFirstEdit)
{
    // Default timings are used here because the length of the real delay is what is being tested.
    auto store = makeStore (SnapshotStoreTimings {});
    const auto start = std::chrono::steady_clock::now();
    store->enqueueEdit (saveEdit (0, "start"));
    for (int i = 0; i < 10; ++i)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
        EXPECT_TRUE (store->applySlotEdit (renameEdit (0, "name" + juce::String (i))));
    }

    // The edits take about 100 ms. On a loaded machine the delay may have run out already, so the
    // file's absence is checked only while less than 250 ms have gone by.
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds (250))
    {
        EXPECT_FALSE (file (StoreFileNames::snapshots).exists()) << "nothing is written before the burst's delay";
    }

    ASSERT_TRUE (deliveries.runUntil ([&] { return file (StoreFileNames::snapshots).exists(); }, 5000));
    // The extra half second gives a second write time to appear. It would show as revision 2.
    deliveries.runFor (500);
    const auto root = snapshotsJson();
    EXPECT_EQ ((juce::int64) root["revision"], 1) << "one write cycle for the whole burst";
    EXPECT_EQ (slotName (root, 1), "name9");
}

TEST_F (SharedSnapshotStoreTest, EditsThatDoNotApplyAreRefusedAndQueueNothing)
{
    auto store = makeStore();
    RecordingListener listener;
    store->addListener (&listener);

    // A rename needs a filled slot, and slots run from 0 to 15, so an empty slot, 16 and -1 are
    // all refused.
    EXPECT_FALSE (store->applySlotEdit (renameEdit (2, "empty slot")));
    EXPECT_FALSE (store->applySlotEdit (renameEdit (16, "no such slot")));
    EXPECT_FALSE (store->applySlotEdit (renameEdit (-1, "no such slot")));

    store->enqueueEdit (saveEdit (0, "kept"));
    flushAll (*store);
    // The baseline for the refusals below: had any of them been queued, the next flush would write
    // and raise this number.
    const auto revision = (juce::int64) snapshotsJson()["revision"];

    auto edit = [] (std::int32_t kind) {
        SnapshotEdit e;
        e.kind = kind;
        e.slot = 0;
        return e;
    };
    auto color10 = edit (SnapshotEdit::setColor);
    color10.colorIndex = 10;
    auto colorMinus = edit (SnapshotEdit::setColor);
    colorMinus.colorIndex = -1;
    auto offset25 = edit (SnapshotEdit::setLoudnessOffset);
    offset25.loudnessOffsetDb = 25.0;
    const auto longName = renameEdit (0, juce::String::repeatedString ("n", 257));
    auto invalidSave = saveEdit (0, "bad");
    // Here the save itself is sound and only one field of its record is bad, which is enough to
    // refuse the whole edit.
    invalidSave.record.calFileUuid = "a|b";

    for (const auto& refused : { color10, colorMinus, offset25, longName, invalidSave })
        EXPECT_FALSE (store->applySlotEdit (refused)) << refused.kind;

    // The notice for the accepted save is run and then wiped from the listener, so that the last
    // check counts only what comes after it.
    deliveries.runPending();
    listener.reset();
    flushAll (*store);
    EXPECT_EQ ((juce::int64) snapshotsJson()["revision"], revision) << "nothing was queued";
    EXPECT_EQ (store->getSlot (0).name, "kept");
    EXPECT_EQ (store->getSlot (0).colorIndex, 0);

    EXPECT_TRUE (store->applySlotEdit (clearEdit (5))) << "clearing an empty slot is still an edit";
    flushAll (*store);
    // Being written and being announced are separate things: clearing an empty slot raises the
    // revision by one but changes no slot, so no listener hears of it.
    EXPECT_EQ ((juce::int64) snapshotsJson()["revision"], revision + 1);
    deliveries.runPending();
    EXPECT_EQ (listener.slotDeliveries, 0) << "the slot did not change";
    store->removeListener (&listener);
}

TEST_F (SharedSnapshotStoreTest, SettingsEditsAreQueuedOnlyForDifferingSettings)
{
    auto store = makeStore();
    RecordingListener listener;
    store->addListener (&listener);

    // Handing back the store's own settings is the plainest case of no change, so the flush has
    // nothing to write and the file is not even created.
    store->setSettings (store->getSettings());
    flushAll (*store);
    EXPECT_FALSE (file (StoreFileNames::snapshots).exists()) << "equal settings queue nothing";

    auto wanted = store->getSettings();
    // The capital T makes the text unknown, and it is read as the discrete mode. That is the mode
    // the store already has, so setting it changes nothing.
    wanted.hostParamMode = SnapshotSettings::hostParamModeFromText ("Triggers");
    store->setSettings (wanted);
    EXPECT_EQ (store->getSettings().hostParamMode, HostParamMode::discrete) << "only exactly \"triggers\" is the triggers mode";

    wanted.keepInMemory = true;
    wanted.shareMemory = false;
    store->setSettings (wanted);
    flushAll (*store);

    const auto root = snapshotsJson();
    EXPECT_TRUE ((bool) root["settings"]["keepInMemory"]);
    EXPECT_FALSE ((bool) root["settings"]["shareMemory"]);
    EXPECT_EQ (root["settings"]["hostParamMode"].toString(), "discrete");

    deliveries.runPending();
    // The first two calls bring no change. The third changes keepInMemory and shareMemory
    // together, and each of them gives a notice of its own.
    EXPECT_EQ (listener.settingsDeliveries, 2) << "one per changed setting, none for the reduced mode";
    store->removeListener (&listener);
}

TEST_F (SharedSnapshotStoreTest, OwnChangesReachEveryListenerOfTheProcessOnlyOnce)
{
    auto store = makeStore();
    RecordingListener a, b;
    store->addListener (&a);
    store->addListener (&b);
    // Adding a listener twice must not make it hear things twice, which the count of 1 below
    // confirms.
    store->addListener (&a);

    store->enqueueEdit (saveEdit (3, "Mine"));
    ASSERT_TRUE (deliveries.runUntil ([&] { return file (StoreFileNames::snapshots).exists(); }));
    deliveries.runFor (250); // the folder event of our own write leads to a reload that finds nothing new

    for (auto* l : { &a, &b })
    {
        EXPECT_EQ (l->slotDeliveries, 1);
        // Bit n stands for slot n counted from 0, so an edit of slot 3 gives 8.
        EXPECT_EQ (l->slotBits, 1u << 3);
        EXPECT_EQ (l->linkedDeliveries, 0);
    }

    // Sync has to be switched on first, because a volume published while it is off changes
    // nothing.
    store->publishLinked (syncOn(), &a);
    store->publishLinked (volume (-9.5), &a);
    ASSERT_TRUE (deliveries.runUntil ([&] { return file (StoreFileNames::linkedState).exists(); }));
    deliveries.runFor (250);

    EXPECT_EQ (a.linkedDeliveries, 0) << "the sender is left out";
    EXPECT_EQ (b.linkedDeliveries, 2);
    EXPECT_EQ (b.linkedBits, LinkedField::SyncOn | LinkedField::VolumeDb);
    EXPECT_EQ (b.lastLinked.volumeDb, -9.5);

    const auto linked = juce::JSON::parse (file (StoreFileNames::linkedState).loadFileAsString());
    EXPECT_TRUE ((bool) linked["syncOn"]);
    EXPECT_EQ ((double) linked["volumeDb"], -9.5);
    EXPECT_EQ (linked["revision"].toString(), "1") << "both publishes within the delay: one write";
    EXPECT_EQ (linked["writerNonce"].toString(), store->getWriterNonce());

    store->removeListener (&a);
    store->removeListener (&b);
}

// With sync off, a field publish leaves the shared state as it is but still leads to a write,
// which puts down the unchanged state.
TEST_F (SharedSnapshotStoreTest, FieldPublishesWhileSyncIsOffChangeNothingButAreQueued)
{
    auto store = makeStore();
    RecordingListener listener;
    store->addListener (&listener);

    // No sender is named, so no listener is left out and a count of zero means that there really
    // was no notice.
    store->publishLinked (volume (-3.0), nullptr);
    deliveries.runPending();
    EXPECT_EQ (listener.linkedDeliveries, 0);
    EXPECT_EQ (store->getLinkedState().volumeDb, 0.0);

    flushAll (*store);
    const auto linked = juce::JSON::parse (file (StoreFileNames::linkedState).loadFileAsString());
    EXPECT_EQ (linked["revision"].toString(), "1");
    EXPECT_EQ ((double) linked["volumeDb"], 0.0);
    EXPECT_EQ ((int) linked["activeSlot"], -1);
    store->removeListener (&listener);
}

TEST_F (SharedSnapshotStoreTest, RewritesKeepUnknownSnapshotMembersAndDropUnknownLinkedMembers)
{
    ASSERT_TRUE (folder.createDirectory());
    // The file holds members this store does not know at three levels: beside the slots, inside
    // slot 2, and as a slot 20 beyond the sixteen it uses. All three have to survive the rewrite.
    ASSERT_TRUE (file (StoreFileNames::snapshots).replaceWithText (R"({"version": 1, "revision": 41, "writerNonce": "other",
        "futureTopLevel": {"keep": true}, "slots": {"2": {"empty": false, "name": "theirs", "futureSlot": 1}, "20": {}}})"));
    // Sync is on in this file, so the volume published below takes effect at once.
    ASSERT_TRUE (file (StoreFileNames::linkedState).replaceWithText (R"({"revision": 7, "syncOn": true, "present": 512,
        "futureLinked": 1})"));

    auto store = makeStore();
    EXPECT_EQ (store->getSlot (1).name, "theirs");
    EXPECT_TRUE (store->isSyncOn());
    EXPECT_EQ (store->getDocument().revision, 41);

    store->enqueueEdit (saveEdit (0, "mine"));
    store->publishLinked (volume (-1.0), nullptr);
    flushAll (*store);

    const auto root = snapshotsJson();
    // The store continues the count it read, so 41 becomes 42 here, and 7 becomes 8 in the linked
    // state further down.
    EXPECT_EQ ((juce::int64) root["revision"], 42);
    EXPECT_TRUE ((bool) root["futureTopLevel"]["keep"]);
    EXPECT_EQ ((int) root["slots"]["2"]["futureSlot"], 1);
    EXPECT_TRUE (root["slots"]["20"].isObject());
    EXPECT_EQ (slotName (root, 1), "mine");
    EXPECT_EQ (slotName (root, 2), "theirs");

    const auto linkedText = file (StoreFileNames::linkedState).loadFileAsString();
    const auto linked = juce::JSON::parse (linkedText);
    EXPECT_EQ (linked["revision"].toString(), "8");
    EXPECT_FALSE (linked.getDynamicObject()->hasProperty ("futureLinked"));
    EXPECT_EQ ((double) linked["volumeDb"], -1.0);
    EXPECT_TRUE (linkedText.contains ("\r\n"));
}

TEST_F (SharedSnapshotStoreTest, UnusableSnapshotsFilesAreNeverOverwrittenAndEditsWait)
{
    struct Case { const char* content; bool future; };
    // The cases are a newer version, a document cut off in the middle, a file of blanks only, and
    // valid JSON without a version. Only the first counts as a future version, but all of them
    // block writing.
    const Case cases[] = {
        { R"({"version": 2, "slots": {}})", true },
        { R"({"version": 1, "slots": {"1": )", false },
        { "   \r\n  ", false },
        { R"({"slots": {}})", false },
    };

    for (const auto& c : cases)
    {
        ASSERT_TRUE (folder.createDirectory());
        ASSERT_TRUE (file (StoreFileNames::snapshots).replaceWithText (c.content));
        auto store = makeStore();
        EXPECT_TRUE (store->getLastLoad().error) << c.content;
        EXPECT_EQ (store->getLastLoad().futureVersion, c.future) << c.content;

        store->enqueueEdit (saveEdit (0, "waiting"));
        // The edit is reported as not written, while the linked state, with nothing waiting, is
        // reported as done.
        flushAll (*store, false, true);
        EXPECT_EQ (file (StoreFileNames::snapshots).loadFileAsString(), juce::String (c.content)) << "left untouched";
        EXPECT_EQ (store->getSlot (0).name, "waiting") << "the edit stays in memory and in the queue";

        // Someone else puts a usable file in place. The flush reads it anew and lays the waiting
        // edit over it, so both slots are there afterwards and revision 3 becomes 4.
        ASSERT_TRUE (file (StoreFileNames::snapshots).replaceWithText (R"({"version": 1, "revision": 3, "slots": {"2": {"empty": false, "name": "fixed"}}})"));
        flushAll (*store);
        const auto root = snapshotsJson();
        EXPECT_EQ (slotName (root, 1), "waiting");
        EXPECT_EQ (slotName (root, 2), "fixed");
        EXPECT_EQ ((juce::int64) root["revision"], 4);
        EXPECT_FALSE (store->getLastLoad().error);

        // The store goes before its folder is deleted, so that the next case starts with neither
        // of them.
        store.reset();
        ASSERT_TRUE (folder.deleteRecursively());
    }
}

// A store that cannot write says why before an edit is given, so that the page can
// refuse the user's save instead of answering it as done.
TEST_F (SharedSnapshotStoreTest, AStoreThatCannotBeWrittenSaysWhy)
{
    // The document breaks off inside slot 1, so the store can load nothing from it and must not
    // write over it.
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (file (StoreFileNames::snapshots).replaceWithText (R"({"version": 1, "slots": {"1": )"));
    {
        auto store = makeStore();
        EXPECT_TRUE (store->writeProblem().contains ("cannot be read")) << store->writeProblem();
        ASSERT_TRUE (file (StoreFileNames::snapshots).replaceWithText (R"({"version": 1, "revision": 1, "slots": {}})"));
        // No edit or flush is given: the problem has to clear by itself once the watcher has
        // reloaded the repaired file.
        ASSERT_TRUE (deliveries.runUntil ([&] { return store->writeProblem().isEmpty(); })) << "readable again";
    }
    ASSERT_TRUE (folder.deleteRecursively());

    // The folder's place holds a file: nothing can ever be written there.
    ASSERT_TRUE (folder.replaceWithText ("not a folder"));
    {
        auto store = makeStore();
        EXPECT_TRUE (store->writeProblem().contains ("not a folder")) << store->writeProblem();
    }
    ASSERT_TRUE (folder.deleteFile());

    // A usable folder has no problem, and its edit is written.
    auto store = makeStore();
    // An empty text means that edits can be written.
    EXPECT_EQ (store->writeProblem(), "");
    EXPECT_TRUE (store->applySlotEdit (saveEdit (0, "kept")));
    bool edits = true, linked = true;
    store->flush (edits, linked);
    EXPECT_TRUE (edits);
    EXPECT_EQ (slotName (snapshotsJson(), 1), "kept");
    EXPECT_EQ (store->writeProblem(), "");
}

// Walks one store through files damaged in different ways. In each case the content loaded last
// must stay in memory, a damaged snapshots file must not be written over, and a waiting edit must
// be kept until it can be written.
TEST_F (SharedSnapshotStoreTest, TornWritesNeverLoseTheLastGoodDocument)
{
    ASSERT_TRUE (folder.createDirectory());
    const juce::String good = R"({"version": 1, "revision": 5, "writerNonce": "peer", "slots": {"1": {"empty": false, "name": "good"}}})";
    ASSERT_TRUE (file (StoreFileNames::snapshots).replaceWithText (good));
    // Writers that crashed between writing their temporary file and the rename, of
    // this version and of an earlier one (juce::TemporaryFile's naming).
    ASSERT_TRUE (file (".snapshots.json.0123456789abcdef.tmp").replaceWithText (good.substring (0, 30)));
    ASSERT_TRUE (file (".linked_state.json.0123456789abcdef.tmp").replaceWithText ("{"));
    ASSERT_TRUE (file (".snapshots_temp1a2b3c.json").replaceWithText (good.substring (0, 30)));

    auto store = makeStore();
    RecordingListener listener;
    store->addListener (&listener);
    EXPECT_EQ (store->getSlot (0).name, "good");
    EXPECT_FALSE (store->getLastLoad().error);
    // The pattern matches names that begin with a dot, which covers the three leftovers but not
    // the two real files.
    EXPECT_TRUE (folder.findChildFiles (juce::File::findFiles, false, ".*").isEmpty())
        << "the store's start removes what dead writers left";

    // A writer that wrote the target in place and stopped half-way.
    {
        // The stream's scope ends before the store is asked, so the cut-off text is flushed and
        // the file closed by then.
        juce::FileOutputStream out (file (StoreFileNames::snapshots));
        out.setPosition (0);
        out.truncate();
        out.writeText (good.substring (0, good.length() / 2), false, false, nullptr);
    }
    // Only the watcher can bring this about, since nothing was flushed or edited after the file
    // was damaged.
    ASSERT_TRUE (deliveries.runUntil ([&] { return store->getLastLoad().error; }));
    EXPECT_EQ (store->getSlot (0).name, "good") << "the last good document stays in memory";
    EXPECT_EQ (listener.slotDeliveries, 0);

    // Edits are still taken while the file is unusable. This rename is applied to the document in
    // memory and stays queued until the good file is back near the end.
    EXPECT_TRUE (store->applySlotEdit (renameEdit (0, "renamed")));
    flushAll (*store, false, true);
    EXPECT_EQ (file (StoreFileNames::snapshots).loadFileAsString(), good.substring (0, good.length() / 2));

    // A linked state cut off in place: the next write builds on the last good content.
    store->publishLinked (syncOn(), nullptr);
    store->publishLinked (volume (-8.0), nullptr);
    flushAll (*store, false, true); // the rename still waits for a usable snapshots.json
    const auto linkedGood = file (StoreFileNames::linkedState).loadFileAsString();
    // A third of the text is left, so it cannot be parsed, and the store has only its memory to
    // tell it that sync is on and the volume is -8.
    ASSERT_TRUE (file (StoreFileNames::linkedState).replaceWithText (linkedGood.substring (0, linkedGood.length() / 3)));
    LinkedPublish mute;
    mute.kind = LinkedField::Mute;
    mute.state.mute = true;
    store->publishLinked (mute, nullptr);
    flushAll (*store, false, true);
    const auto linked = juce::JSON::parse (file (StoreFileNames::linkedState).loadFileAsString());
    EXPECT_TRUE ((bool) linked["syncOn"]);
    EXPECT_EQ ((double) linked["volumeDb"], -8.0);
    EXPECT_TRUE ((bool) linked["mute"]);
    // The count goes on from the last good revision, 1, instead of starting over because the file
    // could not be read.
    EXPECT_EQ (linked["revision"].toString(), "2");
    EXPECT_TRUE (store->isSyncOn());

    // A linked state nested without end is ignored, not parsed into a stack overflow.
    ASSERT_TRUE (file (StoreFileNames::linkedState).replaceWithText ("{\"syncOn\": true, \"x\": "
                                                                   + juce::String::repeatedString ("[", 500000) + "}"));
    // Gives the watcher time to meet the bad file before the state is checked. An unchanged state
    // right after the write would prove nothing.
    deliveries.runFor (150);
    EXPECT_TRUE (store->isSyncOn());
    EXPECT_EQ (store->getLinkedState().volumeDb, -8.0);

    // With a readable file in place again, the rename that has waited all along goes out with the
    // next flush, and revision 5 becomes 6.
    ASSERT_TRUE (file (StoreFileNames::snapshots).replaceWithText (good));
    flushAll (*store);
    EXPECT_EQ (slotName (snapshotsJson(), 1), "renamed");
    EXPECT_EQ ((juce::int64) snapshotsJson()["revision"], 6);
    store->removeListener (&listener);
}

TEST_F (SharedSnapshotStoreTest, QueuedEditsSurviveAReloadOfAnotherWritersChanges)
{
    auto slowTimings = fastTimings();
    // A minute's delay keeps the edit in the queue for the whole test, so it is written only when
    // the test flushes.
    slowTimings.editsDelayMs = 60000;
    auto mine = makeStore (slowTimings);
    RecordingListener listener;
    mine->addListener (&listener);
    mine->enqueueEdit (saveEdit (0, "local"));
    deliveries.runPending();
    // The notice for the local save is dropped, so the bits collected from here on come from the
    // reload alone.
    listener.reset();

    {
        // Another writer with its own nonce, as another process would be.
        DeliveryQueue otherDeliveries;
        SharedSnapshotStore other (folder, otherDeliveries.poster(), false, fastTimings());
        other.enqueueEdit (saveEdit (1, "remote"));
        flushAll (other);
    }

    // The reloaded slot is readable before its change notice has been delivered.
    ASSERT_TRUE (deliveries.runUntil ([&] { return mine->getSlot (1).name == "remote" && (listener.slotBits & (1u << 1)) != 0; }));
    EXPECT_EQ (mine->getSlot (0).name, "local") << "not yet written, still shown";
    // Empty slots read back with the "match" volume mode, so every empty slot
    // differs once from the defaults this store started with; the local slot does not.
    EXPECT_NE (listener.slotBits & (1u << 1), 0u);
    // The queued edit is laid over the reloaded document before the two are compared, so slot 0
    // does not count as changed although the file lacks it.
    EXPECT_EQ (listener.slotBits & 1u, 0u);
    // This is the revision of the other writer's file. Writing the local edit on top of it makes
    // 2.
    EXPECT_EQ (mine->getDocument().revision, 1);

    flushAll (*mine);
    const auto root = snapshotsJson();
    EXPECT_EQ (slotName (root, 1), "local");
    EXPECT_EQ (slotName (root, 2), "remote");
    EXPECT_EQ ((juce::int64) root["revision"], 2);
    mine->removeListener (&listener);
}

TEST_F (SharedSnapshotStoreTest, OneStorePerFolderAndANewOneAfterTheLastRelease)
{
    auto first = SharedSnapshotStore::getShared (folder);
    auto second = SharedSnapshotStore::getShared (folder);
    EXPECT_EQ (first.get(), second.get());

    const auto nonce = first->getWriterNonce();
    // Both references have to go before the store does. A nonce belongs to one store object, so a
    // different one shows that a new store was made.
    first.reset();
    second.reset();

    auto third = SharedSnapshotStore::getShared (folder);
    EXPECT_NE (third->getWriterNonce(), nonce);
}

TEST_F (SharedSnapshotStoreTest, RemovingTheFolderStopsTheWatcherAndTellsEveryListener)
{
    auto store = makeStore();
    RecordingListener listener;
    store->addListener (&listener);

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE (folder.deleteRecursively());
    // The result is kept and checked only after the capture has ended, so that a failure here does
    // not return with stderr still redirected.
    const bool told = deliveries.runUntil ([&] { return listener.linkedDeliveries > 0; });
    const auto errors = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE (told);
    // A mask without bits is not about a changed field. It comes with the loss of sync, which
    // listeners then read from isSyncAvailable.
    EXPECT_EQ (listener.lastFieldMask, 0u);
    EXPECT_FALSE (store->isSyncAvailable());
    EXPECT_EQ (juce::String (errors), "SharedSnapshotStore: folder watcher stopped; sync unavailable until reload\n");
    store->removeListener (&listener);
}

TEST_F (SharedSnapshotStoreTest, AFolderThatCannotBeWatchedStartsWithSyncUnavailable)
{
    // A file stands where the store folder's parent should be, so the folder can neither be
    // created nor watched.
    const auto blocker = home.home().getChildFile ("blocker");
    ASSERT_TRUE (blocker.replaceWithText ("a file where a folder should be"));

    ::testing::internal::CaptureStderr();
    SharedSnapshotStore store (blocker.getChildFile ("store"), deliveries.poster(), true, fastTimings());
    const auto errors = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE (store.isSyncAvailable());
    EXPECT_EQ (juce::String (errors), "SharedSnapshotStore: folder watcher stopped; sync unavailable until reload\n");

    RecordingListener listener;
    // Watching failed before there was a listener to tell, yet one added now still gets the
    // notice, once.
    store.addListener (&listener);
    deliveries.runPending();
    EXPECT_EQ (listener.linkedDeliveries, 1);
    EXPECT_EQ (listener.lastFieldMask, 0u);

    store.enqueueEdit (saveEdit (0, "unwritable"));
    bool edits = true, linked = true;
    store.flush (edits, linked);
    // The edit cannot reach the disk and flush says so, but it stays visible in memory.
    EXPECT_FALSE (edits);
    EXPECT_EQ (store.getSlot (0).name, "unwritable");
    store.removeListener (&listener);
}

TEST_F (SharedSnapshotStoreTest, DeliveriesGoThroughTheMessageLoopAndStopWithTheStore)
{
    // Counts on the message thread, read by the driving thread.
    struct CountingListener : SharedSnapshotStore::Listener
    {
        void slotsChanged (std::uint32_t) override
        {
            onMessageThread = onMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
            ++slotDeliveries;
        }
        void settingsChanged() override {}
        void linkedStateChanged (std::uint32_t, const LinkedState&) override {}
        std::atomic<int> slotDeliveries { 0 };
        std::atomic<bool> onMessageThread { true };
    };

    // Makes the test's own thread the JUCE message thread. That thread will be busy in the
    // dispatch loop, so the store is driven from another one.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    auto* messages = juce::MessageManager::getInstance();
    CountingListener listener;

    // Polls up to 1000 times at 5 ms, about 5 s. It is for the driver thread only: on the message
    // thread it would hold up the very deliveries it waits for.
    const auto waitFor = [] (const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && ! done(); ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        return done();
    };

    std::thread driver ([&] {
        // With an empty poster the store has no test queue to use, and its notices go through the
        // message loop.
        auto store = std::make_unique<SharedSnapshotStore> (folder, SharedSnapshotStore::Poster {}, true, fastTimings());
        store->addListener (&listener);
        store->enqueueEdit (saveEdit (0, "via message loop"));
        EXPECT_TRUE (waitFor ([&] { return listener.slotDeliveries == 1; }));

        // Hold the message thread so that the next delivery is still queued when the store goes.
        std::atomic<bool> blocked { false }, release { false }, drained { false };
        // The flags are locals of the driver thread captured by reference, so the driver must not
        // return before these callbacks have run. The wait for drained below sees to that.
        juce::MessageManager::callAsync ([&] {
            blocked = true;
            while (! release)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        });
        EXPECT_TRUE (waitFor ([&] { return blocked.load(); }));
        store->enqueueEdit (saveEdit (1, "posted, then the store goes"));
        // The store is destroyed while the message thread is held. Its destructor therefore must
        // not wait for that thread, or the test would hang here.
        store.reset();
        release = true;

        // Posted behind the store's own message, so once it has run, the stale delivery has had
        // its turn.
        juce::MessageManager::callAsync ([&] { drained = true; });
        EXPECT_TRUE (waitFor ([&] { return drained.load(); }));
        messages->stopDispatchLoop();
    });

    messages->runDispatchLoop();
    driver.join();

    // The one delivery is that of the first save. The second save's notice came up after its store
    // had gone and had to leave the listener alone.
    EXPECT_EQ (listener.slotDeliveries, 1) << "a delivery still queued when the store went does nothing";
    EXPECT_TRUE (listener.onMessageThread);
    EXPECT_EQ (slotName (snapshotsJson(), 2), "posted, then the store goes") << "the last release flushed";
}

TEST_F (SharedSnapshotStoreTest, EditsMadeWhileAnotherProcessHoldsTheLockAreWrittenInOrder)
{
    auto holder = startLockHolder();
    // The lock is taken before the store exists, so none of its writes can slip through first.
    ASSERT_EQ (holder->request (juce::String ("acquire ") + NamedFileLock::snapshotsLockName + " 0 0"), "held");

    auto store = makeStore();
    // Spreads the edits out in time, so that they join the queue at different moments, also
    // between failed attempts to write.
    const auto pause = [&] { deliveries.runFor (40); };
    store->enqueueEdit (saveEdit (0, "a"));
    pause();
    store->applySlotEdit (renameEdit (0, "b"));
    pause();
    store->enqueueEdit (saveEdit (1, "x"));
    pause();
    store->applySlotEdit (clearEdit (1));
    pause();
    // Only the right order ends in "q": clear, save as "p", rename. With the clear applied last
    // the slot would be empty, and with the rename before the save it would be "p".
    store->applySlotEdit (clearEdit (2));
    store->enqueueEdit (saveEdit (2, "p"));
    pause();
    store->applySlotEdit (renameEdit (2, "q"));
    store->publishLinked (syncOn(), nullptr);
    store->publishLinked (volume (-4.0), nullptr);

    deliveries.runFor (500); // several cycles give up on the lock meanwhile
    EXPECT_FALSE (file (StoreFileNames::snapshots).exists());
    // The holder has only the snapshots lock, yet the linked state waits as well.
    EXPECT_FALSE (file (StoreFileNames::linkedState).exists());

    ASSERT_EQ (holder->request ("release"), "released");
    ASSERT_TRUE (deliveries.runUntil ([&] {
        return file (StoreFileNames::snapshots).exists() && file (StoreFileNames::linkedState).exists();
    }));

    const auto root = snapshotsJson();
    EXPECT_EQ (slotName (root, 1), "b");
    EXPECT_TRUE ((bool) root["slots"]["2"]["empty"]);
    EXPECT_EQ (slotName (root, 3), "q");
    EXPECT_EQ ((juce::int64) root["revision"], 1) << "everything that waited went in one write";

    const auto linked = juce::JSON::parse (file (StoreFileNames::linkedState).loadFileAsString());
    EXPECT_TRUE ((bool) linked["syncOn"]);
    EXPECT_EQ ((double) linked["volumeDb"], -4.0);
}

TEST_F (SharedSnapshotStoreTest, TwoProcessesEditingDifferentSlotsAtOnceBothKeepTheirEdits)
{
    // The peers share nothing but the folder, so an edit survives only if each write first takes
    // in what the other has written.
    auto first = startPeer();
    auto second = startPeer();
    constexpr int rounds = 6;

    for (int round = 0; round < rounds; ++round)
    {
        const auto a = "A" + juce::String (round), b = "B" + juce::String (round);
        // One peer takes slots 0, 2, 4 and so on, the other 1, 3, 5, so over six rounds they fill
        // slots 0 to 11 without touching the same one.
        ASSERT_TRUE (first->send ("save " + juce::String (round * 2) + " " + a));
        ASSERT_TRUE (second->send ("save " + juce::String (round * 2 + 1) + " " + b));
        // Both flushes are sent before any answer is read. Waiting for the first answer here would
        // run the writes one after the other, and they would never compete.
        ASSERT_TRUE (first->send ("flush"));
        ASSERT_TRUE (second->send ("flush"));
        for (auto* peer : { first.get(), second.get() })
        {
            // Answers come in the order of the commands: "ok" for the save, then the result of the
            // flush.
            EXPECT_EQ (peer->readLine (10000), "ok");
            EXPECT_EQ (peer->readLine (10000), "written 1 1");
        }
    }

    const auto root = snapshotsJson();
    for (int round = 0; round < rounds; ++round)
    {
        EXPECT_EQ (slotName (root, round * 2 + 1), "A" + juce::String (round));
        EXPECT_EQ (slotName (root, round * 2 + 2), "B" + juce::String (round));
    }
    // Twelve edits make twelve writes. A smaller number would mean that two writers had started
    // from the same revision.
    EXPECT_EQ ((juce::int64) root["revision"], 2 * rounds);

    // Each peer is asked for the other's last edit. Slot 11 counts from 0, as in the commands, and
    // appears as slot 12 in the file.
    EXPECT_EQ (first->request ("wait-name 11 B5 10000"), "seen");
    EXPECT_EQ (second->request ("wait-name 10 A5 10000"), "seen");

    EXPECT_EQ (first->request ("quit"), "");
    EXPECT_EQ (first->finish(), 0);
    EXPECT_EQ (second->finish(), 0);
}

TEST_F (SharedSnapshotStoreTest, AProcessSeesAnothersChangesThroughTheWatcherButNotItsOwn)
{
    auto store = makeStore();
    RecordingListener listener;
    store->addListener (&listener);
    auto peer = startPeer();

    ASSERT_EQ (peer->request ("save 3 Gamma"), "ok");
    ASSERT_EQ (peer->request ("flush"), "written 1 1");
    // The store takes the new content before it posts the change: wait for the delivery too.
    ASSERT_TRUE (deliveries.runUntil ([&] { return store->getSlot (3).name == "Gamma" && listener.slotDeliveries > 0; }));
    // Only the bit of slot 3 is looked at, because a first reload can report empty slots as
    // changed too.
    EXPECT_NE (listener.slotBits & (1u << 3), 0u);
    EXPECT_EQ (listener.slotDeliveries, 1);

    // Sync goes first, since the volume would otherwise change nothing in the peer.
    ASSERT_EQ (peer->request ("sync 1"), "ok");
    ASSERT_EQ (peer->request ("volume -12.5"), "ok");
    ASSERT_EQ (peer->request ("flush"), "written 1 1");
    ASSERT_TRUE (deliveries.runUntil ([&] {
        return store->getLinkedState().volumeDb == -12.5 && (listener.linkedBits & LinkedField::VolumeDb) != 0;
    }));
    // The bits are masked because the reload may report other fields beside these two.
    EXPECT_EQ (listener.linkedBits & (LinkedField::SyncOn | LinkedField::VolumeDb), LinkedField::SyncOn | LinkedField::VolumeDb);
    EXPECT_EQ (listener.lastLinked.volumeDb, -12.5);

    store->enqueueEdit (saveEdit (4, "Delta"));
    store->publishLinked (volume (-20.0), nullptr);
    // The direction is reversed here: the store is not flushed, so its delayed write and the
    // peer's watcher both have to do their part within the 10 s allowed.
    EXPECT_EQ (peer->request ("wait-name 4 Delta 10000"), "seen");
    EXPECT_EQ (peer->request ("wait-volume -20 10000"), "seen");

    // The peer heard its own save once (locally, not again for the folder
    // events of its own writes), and our save and volume once each through
    // its watcher; its own linked publishes are not delivered to itself.
    deliveries.runFor (200);
    // The first number counts slot notices and the last linked ones: Gamma and Delta make 2, and
    // the volume of -20 makes 1.
    EXPECT_EQ (peer->request ("deliveries"), "deliveries 2 0 1");
    // Gamma came through the watcher and Delta from the store's own edit. A third notice would
    // mean that the store had taken its own write for a foreign change.
    EXPECT_EQ (listener.slotDeliveries, 2);
    EXPECT_EQ (peer->finish(), 0);
    store->removeListener (&listener);
}
