// The processor's calibration load flow: a load on a load thread of its own, its
// progress records to the page, its outcome delivered on the message thread (never once
// the processor is gone), the yield of an automatic load to a session restore,
// cancellation, loads before the host prepared, and the start-up auto-load of the
// newest calibration in the calibrations folder.

#include "load_flow_test_support.h"
#include "snapshot_recall_test_support.h"

#include "plugin/calibration/calibration_archive_parser.h"
#include "plugin/engine/processing_state.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// Also the factor that turns a calibration's latency from milliseconds into samples in the
// start-up tests: 10 ms would be 480 samples.
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// Makes the processor before each test body. The start-up tests use a fixture without this step,
// because they must place files in the calibrations folder before a processor exists.
class LoadFlow : public ProcessorInHome
{
protected:
    void SetUp() override { make(); }
};
} // namespace

TEST_F (LoadFlow, ReportsTheOutcomeOnTheMessageThreadAfterShowingLoadThenIdle)
{
    LoadOutcome outcome;
    beginLoad (loadflowFixture (kNewestName), outcome, true, true, {}, "Living room");
    // The callback is waited for first. The flush after it lets the remaining progress records
    // reach the page before they are counted.
    ASSERT_TRUE (outcome.arrived());
    flushMessages();

    EXPECT_EQ (outcome.text(), "");
    EXPECT_TRUE (outcome.onMessageThread.load());
    EXPECT_EQ (loadedUuid(), kNewestUuid);
    EXPECT_EQ (transferPhases (sink), juce::StringArray ({ "load", "idle" }));

    const auto events = pageEvents (sink, RezovErizo::CalibrationLoadFlow::kTransferProgressEvent);
    ASSERT_EQ (events.size(), 2);
    const auto* first = events[0].getDynamicObject();
    ASSERT_NE (first, nullptr);
    // The comparison is of ordered lists, so renaming, adding or moving a key in the record fails
    // the test.
    const juce::StringArray keys { "calibrationId", "filePath", "phase", "progress", "indeterminate" };
    juce::StringArray written;
    for (const auto& property : first->getProperties())
        written.add (property.name.toString());
    EXPECT_EQ (written, keys); // in this order, and no "message" when there is none
    // The display text given to beginLoad takes the place of the real path in the record.
    EXPECT_EQ (events[0]["filePath"].toString(), "Living room");
    // The running record has no measurable progress and says so, while the closing one clears the
    // mark.
    EXPECT_TRUE (static_cast<bool> (events[0]["indeterminate"]));
    EXPECT_FALSE (static_cast<bool> (events[1]["indeterminate"]));
    EXPECT_TRUE (processor->core().loadFlow.getActiveTransfers().empty());
    // A second pass through the message queue gives a repeated callback the chance to appear
    // before the calls are counted.
    flushMessages();
    EXPECT_EQ (outcome.calls.load(), 1);
}

// A load whose id differs from the intended one, such as 0a1b2c3d against 5e1f0a03, still runs to
// its end and reports its outcome; only its progress is kept from the page. With equal ids both
// records are shown.
TEST_F (LoadFlow, ShowsProgressOnlyForTheCalibrationTheUserChoseLast)
{
    struct Case
    {
        const char* id;
        const char* intended;
        bool shown;
    };
    const Case cases[] = {
        { "", "5e1f0a03", true },
        { "0a1b2c3d", "0a1b2c3d", true },
        { "0a1b2c3d", "5e1f0a03", false },
    };
    for (const auto& c : cases)
    {
        // The sink keeps the records of the earlier cases, so each case counts only what it adds:
        // two for a shown load, its "load" and "idle", and none for a hidden one.
        const auto before = transferPhases (sink).size();
        processor->core().loadFlow.setIntendedCalibrationId (c.intended);
        LoadOutcome outcome;
        beginLoad (loadflowFixture (kNewestName), outcome, true, true, c.id);
        ASSERT_TRUE (outcome.arrived());
        flushMessages();
        EXPECT_EQ (outcome.text(), "") << c.id << " " << c.intended;
        EXPECT_EQ (transferPhases (sink).size() - before, c.shown ? 2 : 0) << c.id << " " << c.intended;
    }
}

TEST_F (LoadFlow, AFileOver20MiBAlwaysShowsProgressAndItsFailureReachesTheCaller)
{
    const auto large = home.home().getChildFile ("large.tessaly-recipe");
    {
        // 21 MiB is 22,020,096 bytes, just over the 20 MiB mark of 20,971,520. The zeros make no
        // readable calibration, so the same file also serves the failure check. The inner block
        // frees the buffer before the load starts.
        juce::MemoryBlock zeros (21 * 1024 * 1024, true);
        ASSERT_TRUE (large.replaceWithData (zeros.getData(), zeros.getSize()));
    }
    LoadOutcome outcome;
    // The load is begun with progress switched off, so the two records checked below can only be
    // due to the size of the file.
    beginLoad (large, outcome, false);
    ASSERT_TRUE (outcome.arrived());
    flushMessages();

    // A separate manager loads the same file to give the expected error text. This ties the test
    // to the rule that the text is passed on as it is, not to its wording.
    ConfigurationManager reference;
    EXPECT_EQ (outcome.text(), reference.loadConfigurationFile (large, {})); // the manager's text, unchanged
    EXPECT_NE (outcome.text(), "");
    EXPECT_EQ (transferPhases (sink), juce::StringArray ({ "load", "idle" }));
    EXPECT_FALSE (isLoaded());
}

TEST_F (LoadFlow, AnAutomaticLoadYieldsToASessionRestoreThatDidNotAskForIt)
{
    // Marks the processor as having received a session from the host, the condition under which an
    // automatic load may have to give way.
    processor->core().sessionRestore.sessionStateReceived = true;
    struct Case
    {
        bool userRequested;
        bool restoreAsked;
        const char* result;
    };
    // Only the load that neither the user nor the restore asked for yields. Either request alone
    // is enough to let it through.
    const Case cases[] = {
        { false, false, "Load yielded to the session restore" },
        { true, false, "" },
        { false, true, "" },
    };
    for (const auto& c : cases)
    {
        // Removes what the previous case loaded, so isLoaded speaks for this case alone.
        processor->core().calibration.configManager.clearConfiguration();
        {
            // The flag is shared with the load thread and is changed under the manager's
            // stateMutex. The inner block releases it before the load starts, which may need the
            // same mutex.
            const std::lock_guard<std::mutex> lock (processor->core().calibration.configManager.stateMutex);
            processor->core().calibration.configManager.autoLoadRequestedByRestore = c.restoreAsked;
        }
        LoadOutcome outcome;
        beginLoad (loadflowFixture (kNewestName), outcome, false, c.userRequested);
        ASSERT_TRUE (outcome.arrived());
        EXPECT_EQ (outcome.text(), c.result) << c.userRequested << c.restoreAsked;
        EXPECT_EQ (isLoaded(), juce::String (c.result).isEmpty()) << c.userRequested << c.restoreAsked;
    }
}

TEST_F (LoadFlow, CancellingALoadThatWaitsForTheEngineLockEndsItCancelled)
{
    // The generation number shows from outside how far the load has come: it changes when the load
    // drops a pending restore.
    const auto restoreGeneration = [this] { return processor->core().sessionRestore.pending().generation; };
    const int generationBefore = restoreGeneration();
    LoadOutcome outcome;
    {
        // Held by the test thread, this lock stops the load on its own thread. That the mutex is
        // recursive does not help the load, since another thread owns it.
        const std::lock_guard<std::recursive_mutex> lock (processor->core().calibration.configApplyLock);
        beginLoad (loadflowFixture (kNewestName), outcome, true);
        // The user's load abandons a pending restore just before it waits for the engine
        // lock: from then on only the check after the wait can stop it reading the file.
        ASSERT_TRUE (waitUntil ([&] { return restoreGeneration() != generationBefore; }));
        // Cancels while the load is still held up. The lock is released right after, and the load
        // must notice the cancellation before it reads the file.
        processor->core().loadFlow.cancelInFlightLoads();
    }
    ASSERT_TRUE (outcome.arrived());
    flushMessages();
    EXPECT_EQ (outcome.text(), "Load cancelled");
    EXPECT_FALSE (isLoaded());
    // A cancelled load still closes its progress with "idle", so the page is not left showing a
    // running transfer.
    EXPECT_EQ (transferPhases (sink), juce::StringArray ({ "load", "idle" }));
    EXPECT_TRUE (processor->core().loadFlow.noLoadsInFlight());
}

TEST_F (LoadFlow, NothingIsReportedOnceTheProcessorIsGone)
{
    LoadOutcome outcome;
    // Detaching, starting and deleting happen in one step on the message thread, so no completion
    // posted there can slip in before the processor is gone.
    runOnMessageThread ([&] {
        // Without a page the load has nowhere to show progress, so the sink must stay empty to the
        // end.
        processor->core().attachPage (nullptr);
        processor->core().loadFlow.beginNpzLoadFromFile (loadflowFixture (kNewestName), {}, {}, outcome.callback(), true, true);
        delete processor.release(); // waits for the load thread; the completion finds no processor
    });
    // Longer than three polls of the completion.
    juce::Thread::sleep (3 * RezovErizo::CalibrationLoadFlow::kLoadPollMs + 50);
    // Runs any completion still queued. It must find the processor gone and leave the callback
    // alone.
    flushMessages();
    EXPECT_EQ (outcome.calls.load(), 0);
    EXPECT_TRUE (sink.getScripts().isEmpty());
}

TEST_F (LoadFlow, ALoadBeforeTheHostPreparedBuildsNoEngineUntilThePrepare)
{
    LoadOutcome outcome;
    // prepareToPlay has not been called, so there is no rate or block size to build an engine for.
    // The calibration counts as loaded all the same, and the live state stays null.
    beginLoad (loadflowFixture (kNewestName), outcome);
    ASSERT_TRUE (outcome.arrived());
    EXPECT_EQ (outcome.text(), "");
    EXPECT_TRUE (isLoaded());
    EXPECT_EQ (processor->core().calibration.engine.liveState.load(), nullptr);

    // The prepare builds the engine from the calibration kept earlier. The state is read directly
    // after the call, so it must be ready when prepareToPlay returns.
    processor->prepareToPlay (kRate, kBlock);
    const auto* state = processor->core().calibration.engine.liveState.load();
    ASSERT_NE (state, nullptr);
    EXPECT_TRUE (state->ready);
}

TEST_F (LoadFlow, ALoadWhoseEngineCannotBePreparedStillSucceedsAndWarns)
{
    // Prepared first, so that the load itself tries to build the engine and meets the stage it
    // does not know.
    processor->prepareToPlay (kRate, kBlock);
    LoadOutcome outcome;
    beginLoad (unknownStageCalibration(), outcome, false);
    ASSERT_TRUE (outcome.arrived());
    flushMessages();
    EXPECT_EQ (outcome.text(), "");
    EXPECT_TRUE (isLoaded());
    // The caller hears of a success, since the file was read. The engine's trouble goes to the
    // page as a warning dialog instead.
    EXPECT_FALSE (pageEvents (sink, PageNotices::kWarningDialogEvent).isEmpty());
}

TEST_F (LoadFlow, ALoadResetsTheDisplayNamesToTheNewChannelsAndTheMeters)
{
    // Two input names and one output name, which fit neither the count nor the contents expected
    // after the load.
    processor->core().displayNames.set ({ juce::StringArray ({ "Left", "Right" }), juce::StringArray ({ "Sub" }) });
    processor->prepareToPlay (kRate, kBlock);
    auto block = noiseBuffer (2, kBlock, 3);
    runBlock (*processor, block);
    ASSERT_GT (processor->core().audioPath.takeInputPeak (1), 0.0f); // the meters see the inputs
    // A second block puts new input on the meter after the peak was taken. The zero after the load
    // is then the work of the load, not of the read above.
    block = noiseBuffer (2, kBlock, 4);
    runBlock (*processor, block);

    LoadOutcome outcome;
    beginLoad (loadflowFixture (kNewestName), outcome);
    ASSERT_TRUE (outcome.arrived());
    const auto config = processor->core().calibration.configManager.getCurrentConfiguration();
    // Guards the size checks below: with 16 inputs the new list cannot be mistaken for the two
    // names set at the start.
    ASSERT_EQ (config->inputNames.size(), 16);
    EXPECT_EQ (processor->core().audioPath.takeInputPeak (1), 0.0f);

    const auto names = processor->core().displayNames.get();
    EXPECT_EQ (names.inputs.size(), 16);
    EXPECT_EQ (names.outputs.size(), config->outputNames.size());
    // Joining the names tests all of them in one go: a single name left over from before would
    // show up in the result.
    EXPECT_EQ (names.inputs.joinIntoString (""), "");
    EXPECT_EQ (names.outputs.joinIntoString (""), "");
}

//==============================================================================
// The start-up auto-load.

class StartupAutoLoad : public ProcessorInHome
{
};

TEST_F (StartupAutoLoad, ANewProcessorLoadsTheNewestCalibrationOfTheFolder)
{
    // Three files are placed, with the newest neither first nor last, so picking by the order of
    // copying would choose wrongly.
    placeCalibration (loadflowFixture (kOlderName), kOlderName);
    const auto newest = placeCalibration (loadflowFixture (kNewestName), kNewestName);
    placeCalibration (loadflowFixture (kWithoutUuidName), kWithoutUuidName);

    bool awaiting = false;
    runOnMessageThread ([&] {
        processor.reset (new RezovErizoProcessor (ChannelVariant::plain));
        // Read in the same message-thread step as the construction, before a queued start-up load
        // can run. The constructor itself must have raised the flag.
        awaiting = processor->core().controls.awaitingCalibrationLoad.load();
    });
    EXPECT_TRUE (awaiting);
    // Waits for the end of the auto-load as well as for the loaded state, because the mark and the
    // snapshot are read next and should be final.
    ASSERT_TRUE (waitUntil ([this] { return isLoaded() && ! processor->core().calibration.configManager.autoLoadInProgress.load(); }));
    const auto snapshot = processor->core().calibration.configManager.getStateSnapshot();
    EXPECT_EQ (snapshot.configPath, newest.getFullPathName());
    EXPECT_EQ (snapshot.uuid, kNewestUuid);
    EXPECT_EQ (snapshot.calibrationId, "0a1b2c3d");
    EXPECT_TRUE (processor->core().calibration.configManager.autoLoadedMark.load());
}

TEST_F (StartupAutoLoad, GivesWayToARestoredStateUnlessThatStateAsksForIt)
{
    placeCalibration (loadflowFixture (kNewestName), kNewestName);
    struct Case
    {
        const char* what;
        bool namesMissingCalibration;
        bool loaded;
    };
    // A state that names a missing file keeps the auto-load out, so the processor stays without a
    // calibration. A state that names none asks for the auto-load, and the newest file is loaded.
    const Case cases[] = {
        { "state naming a calibration that is gone", true, false },
        { "state naming no calibration", false, true },
    };
    for (const auto& c : cases)
    {
        juce::ValueTree state (ConfigurationManager::SavedStateKeys::stateType);
        if (c.namesMissingCalibration)
            state.setProperty (ConfigurationManager::SavedStateKeys::configPath, "/gone/calibration_5e1f0a03_x.tessaly-recipe", nullptr);
        juce::MemoryBlock blob;
        {
            // The stream may give the block spare room while it writes and trims it to the real
            // size when destroyed, so it has to be gone before the blob is used.
            juce::MemoryOutputStream out (blob, false);
            state.writeToStream (out);
        }
        // The host hands over its session before the message loop runs the start-up load.
        runOnMessageThread ([&] {
            processor.reset (new RezovErizoProcessor (ChannelVariant::plain));
            processor->setStateInformation (blob.getData(), static_cast<int> (blob.getSize()));
        });
        // The restore and a first auto-load are waited for, then the queue is run, as the restore
        // may have posted a new auto-load there. The second wait covers that one.
        ASSERT_TRUE (waitUntil ([this] { return ! processor->core().controls.restoreInProgress.load() && ! processor->core().calibration.configManager.autoLoadInProgress.load(); }));
        flushMessages();
        ASSERT_TRUE (waitUntil ([this] { return ! processor->core().calibration.configManager.autoLoadInProgress.load(); }));
        EXPECT_EQ (isLoaded(), c.loaded) << c.what;
        EXPECT_EQ (loadedUuid(), c.loaded ? kNewestUuid : "") << c.what;
        // Destroys this processor before the next case. Otherwise reset would construct the new
        // one while the old one is still alive.
        processor.reset();
    }
}

TEST_F (StartupAutoLoad, AnAutomaticLoadThatYieldedStartsAgainWhenTheRestoreAsksForIt)
{
    placeCalibration (loadflowFixture (kNewestName), kNewestName);
    // Lets the ordinary start-up load finish and then clears its result, so the test begins with
    // nothing loaded and no load running.
    make();
    flushMessages();
    ASSERT_TRUE (waitUntil ([this] { return ! processor->core().calibration.configManager.autoLoadInProgress.load(); }));
    processor->core().calibration.configManager.clearConfiguration();

    // The restore asks for the auto-load just after this one gave way to it.
    std::atomic<int> yields { 0 };
    // The log line is used as a hook: the request is raised at the very moment the load reports
    // that it yields. This gives an order of events that plain timing would seldom hit.
    processor->core().notices.diagnosticLog = [this, &yields] (const juce::String& line) {
        if (! line.startsWith ("startup auto-load: yielded"))
            return;
        ++yields;
        // The hook takes stateMutex itself, and std::mutex is not recursive. The manager must
        // therefore not hold it while it logs this line.
        const std::lock_guard<std::mutex> lock (processor->core().calibration.configManager.stateMutex);
        processor->core().calibration.configManager.autoLoadRequestedByRestore = true;
    };
    // A received session without a request for the auto-load is the state in which an automatic
    // load yields.
    processor->core().sessionRestore.sessionStateReceived = true;
    {
        const std::lock_guard<std::mutex> lock (processor->core().calibration.configManager.stateMutex);
        processor->core().calibration.configManager.autoLoadRequestedByRestore = false;
    }
    runOnMessageThread ([this] { processor->core().calibration.configManager.startAutoLoadLatestConfiguration(); });

    EXPECT_TRUE (waitUntil ([this] { return isLoaded() && ! processor->core().calibration.configManager.autoLoadInProgress.load(); }));
    // Exactly one yield: the load gives way, finds the request raised meanwhile, starts again and
    // goes through the second time.
    EXPECT_EQ (yields.load(), 1);
    EXPECT_EQ (loadedUuid(), kNewestUuid);
    flushMessages();
    // The hook refers to the local counter, so it is taken out before the counter goes out of
    // scope, after a flush of what was still queued.
    processor->core().notices.diagnosticLog = nullptr;
}

/** The latency the processor reports at each change it tells its host of. */
class LatencyChanges final : public juce::AudioProcessorListener
{
public:
    void audioProcessorChanged (juce::AudioProcessor* p, const ChangeDetails& details) override
    {
        // Other changes, such as parameter or program information, are left out, so the list holds
        // nothing but latency reports.
        if (! details.latencyChanged)
            return;
        // The callback can come from another thread than the one that reads the list, so both
        // sides take the mutex.
        const std::lock_guard<std::mutex> lock (mutex);
        seen.push_back (p->getLatencySamples());
    }
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    std::vector<int> reported() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return seen;
    }

private:
    mutable std::mutex mutex;
    std::vector<int> seen;
};

// An LV2 host prepares the plug-in as it makes it, before the message loop starts the
// auto-load: its first block already reports the latency of the calibration on its way,
// and the host hears of a latency once (jalv 1.6 asks its server to recompute the graph's
// latencies from its audio thread at every change). A load that fails, and a restored
// session whose calibration is gone, take that latency back.
TEST_F (StartupAutoLoad, TheFirstBlockReportsTheComingCalibrationsLatencyAndTheHostHearsItOnce)
{
    struct Case
    {
        const char* what;
        juce::File fixture;
        bool restoresAGoneCalibration;
        bool loads;
    };
    // One case in which the announced latency holds and two in which it must be withdrawn: the
    // file fails to load, or the restored session points to a missing one.
    const Case cases[] = {
        { "the newest calibration loads", loadflowFixture (kNewestName), false, true },
        { "the newest file does not load", calibrationFixture ("failing/missing_input_count_48k.npz"), false, false },
        { "the session's calibration is gone", loadflowFixture (kNewestName), true, false },
    };
    juce::ValueTree goneState (ConfigurationManager::SavedStateKeys::stateType);
    goneState.setProperty (ConfigurationManager::SavedStateKeys::configPath, "/gone/calibration_5e1f0a03_x.tessaly-recipe", nullptr);
    const auto goneBlob = blobOf (goneState);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Each fixture is stored under the same name, so it takes the place of the previous case's
        // file and is the one the auto-load picks.
        placeCalibration (c.fixture, kNewestName);
        const auto declared = readDeclaredLatency (c.fixture);
        ASSERT_TRUE (declared.has_value());
        // Milliseconds to samples, rounded to the nearest whole one: 10 ms at 48 kHz gives 480.
        // The check for more than zero keeps a latency that was never announced from passing.
        const int expected = static_cast<int> (std::nearbyint (kRate * declared->pdcMs * 0.001));
        ASSERT_GT (expected, 0);

        LatencyChanges changes;
        int atFirstBlock = -1;
        float firstBlockPeak = -1.0f;
        // Everything up to the first block runs in one step on the message thread, so the
        // auto-load cannot start in between. The latency read here must come from the announcement
        // alone.
        runOnMessageThread ([&] {
            processor.reset (new RezovErizoProcessor (ChannelVariant::plain));
            // Added before prepareToPlay, so the first latency report is caught as well.
            processor->addListener (&changes);
            processor->prepareToPlay (kRate, kBlock);
            if (c.restoresAGoneCalibration)
                processor->setStateInformation (goneBlob.getData(), static_cast<int> (goneBlob.getSize()));
            atFirstBlock = processor->getLatencySamples();
            auto block = noiseBuffer (2, kBlock, 5);
            runBlock (*processor, block);
            firstBlockPeak = block.getMagnitude (0, kBlock);
        });
        EXPECT_EQ (atFirstBlock, expected);
        // Noise goes in, so a zero peak shows that the block was silenced and not passed through.
        EXPECT_EQ (firstBlockPeak, 0.0f) << "nothing is loaded yet: silence";

        settleStartupAutoLoad (*processor);
        ASSERT_TRUE (waitUntil ([this] { return ! processor->core().controls.restoreInProgress.load(); }));
        flushMessages();
        EXPECT_EQ (isLoaded(), c.loads);
        EXPECT_EQ (processor->getLatencySamples(), c.loads ? expected : 0);
        // A successful load adds no second report, since the latency is already right. In the
        // other two cases the host hears the announced value and then 0.
        const auto heard = c.loads ? std::vector<int> { expected } : std::vector<int> { expected, 0 };
        EXPECT_EQ (changes.reported(), heard);

        // The listener is a local object and must be removed while both it and the processor still
        // exist.
        runOnMessageThread ([&] { processor->removeListener (&changes); });
        processor.reset();
    }
}

//==============================================================================
// A load the user starts is followed by linked instances.

using LinkedLoad = LinkedPairTest<>;

TEST_F (LinkedLoad, OnlyALoadInsideAUserActionPublishesTheNewCalibration)
{
    struct Case
    {
        const char* file;
        bool userAction;
        const char* publishedUuid;
    };
    const Case cases[] = {
        { kOlderName, false, "" },
        { kNewestName, true, kNewestUuid },
    };
    for (const auto& c : cases)
    {
        LoadOutcome outcome;
        runOnMessageThread ([&] {
            // The optional keeps the scope open for the call that begins the load, not for the
            // load itself, which goes on after the lambda has returned. Whether it was a user
            // action must therefore be settled when the load begins.
            std::optional<LinkedUserEditScope> userEdit;
            if (c.userAction)
                userEdit.emplace();
            // Both cases pass the same flags, including the one for a load the user requested. The
            // edit scope is the only thing that decides on publishing.
            a->core().loadFlow.beginNpzLoadFromFile (loadflowFixture (c.file), {}, {}, outcome.callback(), false, true);
        });
        ASSERT_TRUE (outcome.arrived());
        ASSERT_EQ (outcome.text(), "");
        // Lets the work that follows the load finish before the record is read, so a late publish
        // cannot go unnoticed in the first case.
        settleRecall (*a);
        EXPECT_EQ (a->core().position.snapshotStore->getLinkedState().fileUuid, c.publishedUuid) << c.file;
    }
    // b is checked only at the end: it must hold the calibration of the second case, the one load
    // that was published.
    EXPECT_TRUE (waitUntil ([this] { return b->core().calibration.configManager.getStateSnapshot().uuid == kNewestUuid; }, 10000));
    settleRecall (*b);
    EXPECT_EQ (b->core().calibration.configManager.getStateSnapshot().configPath, loadflowFixture (kNewestName).getFullPathName());
}

TEST_F (StartupAutoLoad, AFailedStartUpLoadStopsWaitingForACalibration)
{
    // The newest file looks like an archive to discovery but is none.
    juce::MemoryBlock bytes (2048, true);
    // The four bytes that open a zip file. Everything after them is zero, so the file passes a
    // look at its start and fails when it is read as an archive.
    const char zipSignature[] = { 'P', 'K', 3, 4 };
    bytes.copyFrom (zipSignature, 0, sizeof (zipSignature));
    // This test writes its file itself instead of using placeCalibration, so it makes the folder
    // first.
    calibrationsFolder().createDirectory();
    ASSERT_TRUE (calibrationsFolder().getChildFile (kNewestName).replaceWithData (bytes.getData(), bytes.getSize()));

    bool awaiting = false;
    runOnMessageThread ([&] {
        processor.reset (new RezovErizoProcessor (ChannelVariant::plain));
        awaiting = processor->core().controls.awaitingCalibrationLoad.load();
    });
    EXPECT_TRUE (awaiting);
    // The failed load must end like a finished one. If the waiting flag stayed up, the processor
    // would go on waiting for a calibration that never comes.
    settleStartupAutoLoad (*processor);
    EXPECT_FALSE (isLoaded());
    EXPECT_FALSE (processor->core().controls.awaitingCalibrationLoad.load()); // the block function stops waiting
}
