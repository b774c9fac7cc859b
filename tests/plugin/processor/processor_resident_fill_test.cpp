// The resident fill, started by the engine health poll: the calibrations of the snapshot
// slots (never the live one) become resident and their cache entries slim, a change of the
// host's rate stops a fill before its next item, and a candidate whose self-test is too
// slow is refused. The hybrid convolver runs on the CPU reference grain device.

#include "resident_test_support.h"
#include "snapshot_recall_test_support.h"

#include "plugin/calibration/calibration_archive_parser.h"
#include "plugin/processor/detail/resident_fill_thread.h"
#include "plugin/residency/cache_size_estimates.h"
#include "plugin/residency/resident_admission.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
constexpr int kCalibrations = 3;
constexpr int kRoutes = 2;
constexpr int kIrSamples = 4096;

class ResidentFill : public ResidentProcessorFixture
{
protected:
    void SetUp() override
    {
        ResidentProcessorFixture::SetUp();
        files = writeResidentCalibrations (home.home().getChildFile ("fill"), kCalibrations, kRoutes, kIrSamples);
        processor->diagnosticLog = [this] (const juce::String& line) {
            const std::lock_guard<std::mutex> lock (linesMutex);
            lines.add (line);
        };
        processor->calibrationCache.setEnabled (true);
    }

    void TearDown() override
    {
        for (int i = 0; i < SnapshotSlotTable::slotCount; ++i)
        {
            SnapshotEdit clear;
            clear.kind = SnapshotEdit::clear;
            clear.slot = i;
            processor->snapshotStore->applySlotEdit (clear);
        }
        ResidentProcessorFixture::TearDown();
    }

    /** Slot i refers to calibration i, and the cache holds its full parse at the host's
        rate, as the snapshot preload leaves it. */
    void prepareSlot (int i)
    {
        auto slot = recallSlot (files[(size_t) i], 0.0, -6.0, "Room " + juce::String (i));
        slot.calFileUuid = residentUuid (i);
        ASSERT_TRUE (putSlot (*processor, i, slot));

        auto cached = std::make_shared<CachedCalibration>();
        cached->config = std::make_shared<NPZConfigLoader>();
        ASSERT_TRUE (loadNpzConfigurationFromFile (*cached->config, files[(size_t) i]));
        const auto bytes = estimateCachedBytes (cached->config.get(), nullptr);
        processor->calibrationCache.put (residentUuid (i), std::move (cached), bytes, kResidentRate);
        ASSERT_TRUE (processor->calibrationCache.contains (residentUuid (i), kResidentRate));
    }

    void poll()
    {
        runOnMessageThread ([this] { processor->pollEngineHealth(); });
    }

    bool fillStarted()
    {
        bool started = false;
        runOnMessageThread ([&] { started = processor->residentFillThread != nullptr; });
        return started;
    }

    bool waitForFillToEnd()
    {
        return waitUntil ([this] {
            bool running = false;
            runOnMessageThread ([&] { running = processor->residentFillThread != nullptr && processor->residentFillThread->isThreadRunning(); });
            return ! running;
        });
    }

    bool isResident (int i) const
    {
        for (const auto& key : processor->residentEngines.keys())
            if (key.uuid == residentUuid (i))
                return true;
        return false;
    }

    bool isSlim (int i) const
    {
        const auto cached = processor->calibrationCache.acquire (residentUuid (i), kResidentRate);
        return cached != nullptr && cached->config != nullptr && cached->config->slim;
    }

    bool logged (const juce::String& text) const
    {
        const std::lock_guard<std::mutex> lock (linesMutex);
        for (const auto& line : lines)
            if (line.contains (text))
                return true;
        return false;
    }

    using CachedCalibration = RezovErizoProcessor::CachedCalibration;

    std::vector<juce::File> files;
    mutable std::mutex linesMutex;
    juce::StringArray lines;
};

TEST_F (ResidentFill, EverySlotCalibrationButTheLiveOneBecomesResidentAndSlim)
{
    ASSERT_TRUE (processor->runCalibrationLoad (files[0], nullptr, {}, nullptr, true).wasOk());
    for (int i = 0; i < kCalibrations; ++i)
        prepareSlot (i);
    flushMessages();

    processor->requestResidentFill();
    poll();
    ASSERT_TRUE (fillStarted());
    ASSERT_TRUE (waitForFillToEnd());
    EXPECT_FALSE (processor->residentFillRequested.load()) << "one fill per request";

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
    processor->requestResidentFill();
    poll();
    ASSERT_TRUE (waitForFillToEnd());
    EXPECT_EQ (counts->made.load(), made);
}

TEST_F (ResidentFill, WithSlimParsedConfigsOffTheCacheKeepsTheFullConfigurations)
{
    auto settings = processor->getSharedSettings();
    settings.slimParsedConfigs = false;
    processor->applyLinkedSettings (settings);
    prepareSlot (1);

    processor->requestResidentFill();
    poll();
    ASSERT_TRUE (waitForFillToEnd());
    EXPECT_TRUE (isResident (1));
    EXPECT_FALSE (isSlim (1));
}

TEST_F (ResidentFill, ACalibrationTheCacheDoesNotHoldIsSkipped)
{
    prepareSlot (1);
    processor->calibrationCache.erase (residentUuid (1), kResidentRate);
    const auto made = counts->made.load();

    processor->requestResidentFill();
    poll();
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
        const std::lock_guard<std::mutex> lock (processor->workerOwner->mutex);
        processor->requestResidentFill();
        poll();
        ASSERT_TRUE (fillStarted());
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
    processor->selfTestBaseline.store (1.0e-9);
    prepareSlot (1);

    processor->requestResidentFill();
    poll();
    ASSERT_TRUE (waitForFillToEnd());
    EXPECT_FALSE (isResident (1));
    EXPECT_FALSE (isSlim (1));
    EXPECT_TRUE (logged ("resident fill: " + residentUuid (1) + ": " + ResidentAdmission::kSelfTestTooSlow));
    bool refused = false;
    for (const auto& key : processor->residentEngines.refusedKeyList())
        refused = refused || key.uuid == residentUuid (1);
    EXPECT_TRUE (refused) << "later fills skip it";
}

TEST_F (ResidentFill, NoFillStartsWhileKeepInMemoryIsOffAndTheRequestIsDropped)
{
    prepareSlot (1);
    setKeepInMemory (false);
    processor->requestResidentFill();
    poll();
    EXPECT_FALSE (fillStarted());
    EXPECT_FALSE (processor->residentFillRequested.load());
}

TEST_F (ResidentFill, AStoppedDeviceReleasesTheResidentEnginesAndAsksForANewFill)
{
    prepareSlot (1);
    processor->requestResidentFill();
    poll();
    ASSERT_TRUE (waitForFillToEnd());
    ASSERT_TRUE (isResident (1));
    ASSERT_TRUE (isSlim (1));

    processor->engine.declineReason = RezovErizoProcessor::kDeviceStoppedReason;
    runOnMessageThread ([this] {
        processor->residentFillRequested.store (false);
        processor->pollEngineHealth();
    });
    processor->engine.declineReason = nullptr;
    EXPECT_EQ (processor->residentEngines.size(), 0u);
    EXPECT_FALSE (processor->calibrationCache.contains (residentUuid (1), kResidentRate)) << "its slim entry went with it";
    EXPECT_TRUE (fillStarted() || processor->residentFillRequested.load()) << "a refill is asked for";
}
} // namespace
} // namespace RezovErizo::Testing
