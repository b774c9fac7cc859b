// The resident fill, started by the engine health poll: the calibrations of the snapshot
// slots (never the live one) become resident and their cache entries slim, a change of the
// host's rate stops a fill before its next item, and a candidate whose self-test is too
// slow is refused. The hybrid convolver runs on the CPU reference grain device.

#include "resident_fill_test_support.h"

#include "plugin/calibration/slim_configuration.h"
#include "plugin/cloud/calibration_redirects.h"
#include "plugin/residency/resident_admission.h"

#include <thread>

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
TEST_F (ResidentFill, EverySlotCalibrationButTheLiveOneBecomesResidentAndSlim)
{
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (files[0], nullptr, {}, nullptr, true).wasOk());
    for (int i = 0; i < kCalibrations; ++i)
        prepareSlot (i);
    flushMessages();

    ASSERT_TRUE (startFill());
    ASSERT_TRUE (waitForFillToEnd());
    EXPECT_FALSE (processor->core().residency.residentFillRequested.load()) << "one fill per request";

    EXPECT_FALSE (isResident (0)) << "the live calibration runs on the live engine";
    EXPECT_FALSE (isSlim (0)) << "the live calibration keeps its samples";
    for (int i = 1; i < kCalibrations; ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_TRUE (isResident (i));
        EXPECT_TRUE (isSlim (i));
    }
    const auto made = counts->made.load();

    // A second fill finds the engines resident and builds nothing.
    ASSERT_TRUE (startFill());
    ASSERT_TRUE (waitForFillToEnd());
    EXPECT_EQ (counts->made.load(), made);
}

TEST_F (ResidentFill, ASlotWhoseCalibrationWasSupersededIsFilledUnderItsReplacementAndThatIsRecorded)
{
    // Slot 1 names a file that a download superseded: it now redirects to calibration 1.
    const auto superseded = files[1].getSiblingFile ("superseded.tessaly-recipe");
    ASSERT_TRUE (files[2].copyFileTo (superseded));
    ASSERT_TRUE (CalibrationRedirects::writeRedirectRecord (superseded, files[1], "resident-cal-old", residentUuid (1), {}));
    prepareSlot (1);
    auto slot = processor->core().position.snapshotStore->getSlot (1);
    slot.calPath = superseded.getFullPathName();
    slot.calFileUuid = "resident-cal-old";
    ASSERT_TRUE (putSlot (*processor, 1, slot));
    flushMessages();

    ASSERT_TRUE (startFill());
    ASSERT_TRUE (waitForFillToEnd());
    EXPECT_TRUE (isResident (1)) << "filled under the replacement's uuid";
    {
        const std::lock_guard<std::mutex> lock (processor->core().residency.preloadIndexMutex);
        const auto& redirects = processor->core().residency.slotRedirects;
        ASSERT_EQ (redirects.count ("resident-cal-old"), 1u);
        EXPECT_EQ (redirects.at ("resident-cal-old"), residentUuid (1));
    }
    const auto pinned = processor->core().residency.residentEngines.getProtectedUuids();
    EXPECT_NE (std::find (pinned.begin(), pinned.end(), residentUuid (1)), pinned.end()) << "the replacement is kept like the slot's own";

    // Once no slot names the superseded calibration, its redirect is forgotten.
    SnapshotEdit clear;
    clear.kind = SnapshotEdit::clear;
    clear.slot = 1;
    ASSERT_TRUE (processor->core().position.snapshotStore->applySlotEdit (clear));
    runOnMessageThread ([this] { processor->core().residency.refreshSnapshotCalibrationIndex(); });
    const std::lock_guard<std::mutex> lock (processor->core().residency.preloadIndexMutex);
    EXPECT_EQ (processor->core().residency.slotRedirects.count ("resident-cal-old"), 0u);
}

TEST_F (ResidentFill, WithSlimParsedConfigsOffTheCacheKeepsTheFullConfigurations)
{
    auto settings = processor->core().position.sharedSettings.get();
    settings.slimParsedConfigs = false;
    processor->core().linked.applyLinkedSettings (settings);
    prepareSlot (1);

    ASSERT_TRUE (startFill());
    ASSERT_TRUE (waitForFillToEnd());
    EXPECT_TRUE (isResident (1));
    EXPECT_FALSE (isSlim (1));
}

TEST_F (ResidentFill, ACalibrationTheCacheDoesNotHoldIsSkipped)
{
    prepareSlot (1);
    processor->core().residency.calibrationCache.erase (residentUuid (1), kResidentRate);
    const auto made = counts->made.load();

    ASSERT_TRUE (startFill());
    ASSERT_TRUE (waitForFillToEnd());
    EXPECT_FALSE (isResident (1));
    EXPECT_EQ (counts->made.load(), made) << "nothing was built";
}

TEST_F (ResidentFill, AChangeOfTheHostRateStopsTheFillBeforeItsNextItem)
{
    for (int i = 1; i < kCalibrations; ++i)
        prepareSlot (i);
    {
        // Held as an item holds it: the fill starts but waits for its first item.
        const std::lock_guard<std::mutex> lock (processor->core().residency.workerOwner->mutex);
        ASSERT_TRUE (startFill());
        processor->prepareToPlay (44100.0, kResidentBlock);
    }
    ASSERT_TRUE (waitForFillToEnd());
    EXPECT_FALSE (isResident (1));
    EXPECT_FALSE (isResident (2));
    EXPECT_FALSE (isSlim (1));
}

TEST_F (ResidentFill, ACandidateWhoseSelfTestIsTooSlowIsRefused)
{
    // No engine is live, so the stored reference is the measure: far faster than any build.
    processor->core().residency.referenceSelfTestMsOverride = nullptr;
    processor->core().applyChain.selfTestBaseline.store (1.0e-9);
    prepareSlot (1);

    ASSERT_TRUE (startFill());
    ASSERT_TRUE (waitForFillToEnd());
    EXPECT_FALSE (isResident (1));
    EXPECT_FALSE (isSlim (1));
    EXPECT_TRUE (logged ("resident fill: " + residentUuid (1) + ": " + ResidentAdmission::kSelfTestTooSlow));
    bool refused = false;
    for (const auto& key : processor->core().residency.residentEngines.refusedKeyList())
        refused = refused || key.uuid == residentUuid (1);
    EXPECT_TRUE (refused) << "later fills skip it";
}

TEST_F (ResidentFill, NoFillStartsWhileKeepInMemoryIsOffAndTheRequestIsDropped)
{
    prepareSlot (1);
    setKeepInMemory (false);
    processor->core().residency.requestResidentFill();
    poll();
    EXPECT_FALSE (fillStarted());
    EXPECT_FALSE (processor->core().residency.residentFillRequested.load());
}

TEST_F (ResidentFill, AStoppedDeviceReleasesTheResidentEnginesAndAsksForANewFill)
{
    prepareSlot (1);
    ASSERT_TRUE (startFill());
    ASSERT_TRUE (waitForFillToEnd());
    ASSERT_TRUE (isResident (1));
    ASSERT_TRUE (isSlim (1));

    processor->core().calibration.engine.declineReason = EngineHealthPoll::kDeviceStoppedReason;
    runOnMessageThread ([this] {
        processor->core().residency.residentFillRequested.store (false);
        processor->core().healthPoll.pollEngineHealth();
    });
    processor->core().calibration.engine.declineReason = nullptr;
    EXPECT_EQ (processor->core().residency.residentEngines.size(), 0u);
    // Its slim entry went with it (a snapshot preload may have parsed it in full again).
    EXPECT_FALSE (isSlim (1));
    EXPECT_TRUE (fillStarted() || processor->core().residency.residentFillRequested.load()) << "a refill is asked for";
}
TEST_F (ResidentFill, TeardownDestroysTheResidentEnginesBeforeItReturns)
{
    prepareSlot (1);
    prepareSlot (2);
    ASSERT_TRUE (startFill());
    ASSERT_TRUE (waitForFillToEnd());
    ASSERT_EQ (processor->core().residency.residentEngines.size(), 2u);
    ASSERT_GT (counts->alive.load(), 0);

    // Destroyed on the destroying thread: none is left to a release thread afterwards.
    probe->release();
    processor.reset();
    EXPECT_EQ (counts->alive.load(), 0);
}

TEST_F (ResidentFill, ASlimLiveConfigurationIsSwappedForTheFullOneTheCacheHolds)
{
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (files[1], nullptr, {}, nullptr, true).wasOk());
    const auto full = processor->core().calibration.configManager.getCurrentConfiguration();
    processor->core().calibration.configManager.installConfiguration (makeSlimCopy (*full));
    ASSERT_TRUE (processor->core().calibration.configManager.getCurrentConfiguration()->slim);
    prepareSlot (1); // the cache holds the full parse

    poll();
    const auto current = processor->core().calibration.configManager.getCurrentConfiguration();
    ASSERT_NE (current, nullptr);
    EXPECT_FALSE (current->slim);
    EXPECT_EQ (current, processor->core().residency.calibrationCache.acquire (residentUuid (1), kResidentRate)->config);
}

TEST_F (ResidentFill, ASlimLiveConfigurationStaysWhileAnApplyHoldsTheLock)
{
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (files[1], nullptr, {}, nullptr, true).wasOk());
    processor->core().calibration.configManager.installConfiguration (makeSlimCopy (*processor->core().calibration.configManager.getCurrentConfiguration()));
    prepareSlot (1);

    std::atomic<bool> held { false }, release { false };
    std::thread apply ([&] {
        const std::lock_guard<std::recursive_mutex> lock (processor->core().calibration.configApplyLock);
        held.store (true);
        while (! release.load())
            std::this_thread::yield();
    });
    ASSERT_TRUE (waitUntil ([&] { return held.load(); }));
    poll();
    EXPECT_TRUE (processor->core().calibration.configManager.getCurrentConfiguration()->slim) << "the poll never waits for the lock";
    release.store (true);
    apply.join();
}
} // namespace
} // namespace RezovErizo::Testing
