// The snapshot preload the engine health poll starts: the slots' calibrations parsed into
// the cache and then made resident by the fill, nothing before the session has settled,
// and a preload that waits for running downloads at most forty ticks.

#include "resident_fill_test_support.h"

#include "plugin/calibration/calibration_download_registry.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
// Drives the engine health poll by hand against a wall clock the tests set, so the settling time
// passes by storing a number. SetUp puts that clock two settling times past the first prepare,
// where a poll may start a preload at once; the test of the earlier phase moves it back. The tests
// fill their slots without filling the cache, so a slot's calibration found there was not put
// there by the fixture. Parsing goes on between polls, which is why its results are waited for
// while flags and counters are read directly.
class SnapshotPreload : public ResidentFill
{
protected:
    void SetUp() override
    {
        ResidentFill::SetUp();
        processor->core().residency.calibrationCache.setEnabled (true);
        prepared = processor->core().residency.firstPrepareMs.load();
        setWallClock (prepared + 2 * EngineResidency::kPreloadSettleMs);
    }

    void setWallClock (std::int64_t ms)
    {
        wallMs->store (ms);
        // The function holds its own share of the clock, so it stays valid even if the processor
        // outlives the fixture's member.
        processor->core().healthPoll.healthPollWallClockMs = [wall = wallMs] { return wall->load(); };
    }

    bool preloaderRunning() const { return processor->core().residency.calibrationCache.isPreloaderRunning(); }

    std::int64_t prepared = 0;
    std::shared_ptr<std::atomic<std::int64_t>> wallMs = std::make_shared<std::atomic<std::int64_t>> (0);
};

TEST_F (SnapshotPreload, TheSlotsCalibrationsArePreloadedAndThenMadeResident)
{
    // Calibration 0 is the live one: it must end up cached in full, neither slim nor resident,
    // while 1 and 2 become both.
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (files[0], nullptr, {}, nullptr, true).wasOk());
    for (int i = 0; i < kCalibrations; ++i)
        prepareSlot (i, false);
    flushMessages();

    // Ticks until the preload has parsed the calibrations and a fill has built their engines.
    ASSERT_TRUE (waitUntil ([this] {
        // Polling is part of the condition because one tick is not enough: the fill is held back
        // until the preload has ended, so a later tick has to start it.
        poll();
        return isResident (1) && isResident (2);
    })) << "resident 1: " << isResident (1) << ", resident 2: " << isResident (2)
        << ", cached 1: " << processor->core().residency.calibrationCache.contains (residentUuid (1), kResidentRate)
        << ", cached 2: " << processor->core().residency.calibrationCache.contains (residentUuid (2), kResidentRate)
        << ", preloader running: " << preloaderRunning() << ", preload deferred: " << processor->core().residency.preloadDeferred.load()
        << ", fill requested: " << processor->core().residency.residentFillRequested.load() << ", fill started: " << fillStarted()
        << ", in-flight workers: " << processor->core().getInFlightWorkers() << ", recall in flight: " << processor->core().position.recallInFlight.load()
        << ", log: " << [this] { const std::lock_guard<std::mutex> lock (linesMutex); return lines.joinIntoString (" | ").toStdString(); }();
    // An engine can be resident while the fill is still running, so the slim flags are read only
    // after its end.
    ASSERT_TRUE (waitForFillToEnd());
    EXPECT_TRUE (isSlim (1));
    EXPECT_TRUE (isSlim (2));
    EXPECT_FALSE (isResident (0));
    EXPECT_TRUE (processor->core().residency.calibrationCache.contains (residentUuid (0), kResidentRate)) << "the live calibration is cached";
    EXPECT_FALSE (isSlim (0));
}

TEST_F (SnapshotPreload, NothingIsPreloadedBeforeTheSessionHasSettled)
{
    prepareSlot (1, false);
    // 100 ms short of the settling time: the poll must start nothing and yet keep the preload
    // wanted for a later tick.
    setWallClock (prepared + EngineResidency::kPreloadSettleMs - 100);
    poll();
    EXPECT_FALSE (preloaderRunning());
    EXPECT_FALSE (processor->core().residency.calibrationCache.contains (residentUuid (1), kResidentRate));
    EXPECT_TRUE (processor->core().residency.preloadDeferred.load()) << "still wanted";

    // Exactly the settling time already counts as settled.
    setWallClock (prepared + EngineResidency::kPreloadSettleMs);
    poll();
    EXPECT_TRUE (waitUntil ([this] { return processor->core().residency.calibrationCache.contains (residentUuid (1), kResidentRate); }));
    EXPECT_FALSE (processor->core().residency.preloadDeferred.load());
}

TEST_F (SnapshotPreload, APreloadWaitsFortyTicksForRunningDownloadsThenStartsAnyway)
{
    prepareSlot (1, false);
    // The id belongs to no slot, so any running download holds the preload back, not just one for
    // a calibration it needs.
    const auto download = CalibrationDownloadRegistry::instance().registerDownload ("a-download-in-flight");
    for (int tick = 0; tick < EngineResidency::kPreloadDownloadWaitTicks; ++tick)
        poll();
    EXPECT_FALSE (processor->core().residency.calibrationCache.contains (residentUuid (1), kResidentRate));
    // Each poll that gave way has counted once, so the counter now stands at its limit and the
    // next poll no longer waits, although the download is still registered.
    EXPECT_EQ (processor->core().residency.preloadDownloadWaits.load(), EngineResidency::kPreloadDownloadWaitTicks);

    poll(); // the 41st tick
    EXPECT_TRUE (waitUntil ([this] { return processor->core().residency.calibrationCache.contains (residentUuid (1), kResidentRate); }));
    CalibrationDownloadRegistry::instance().unregisterDownload ("a-download-in-flight", download);
}
} // namespace
} // namespace RezovErizo::Testing
