#pragma once

// The fixture of the resident fill and snapshot preload tests: three NumPy-written
// calibrations, slots that refer to them, the cache filled as the preload leaves it, and
// the engine health poll driven tick by tick.

#include "resident_test_support.h"
#include "snapshot_recall_test_support.h"

#include "plugin/calibration/calibration_archive_parser.h"
#include "plugin/processor/detail/resident_fill_thread.h"
#include "plugin/residency/cache_size_estimates.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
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
        processor->core().notices.diagnosticLog = [this] (const juce::String& line) {
            const std::lock_guard<std::mutex> lock (linesMutex);
            lines.add (line);
        };
        processor->core().residency.calibrationCache.setEnabled (true);
        // Far slower than any build: how long a self-test takes on a busy machine decides
        // nothing here, except in the test of the speed refusal.
        processor->core().residency.referenceSelfTestMsOverride = [] { return 1.0e9; };
    }

    void TearDown() override
    {
        for (int i = 0; processor != nullptr && i < SnapshotSlotTable::slotCount; ++i)
        {
            SnapshotEdit clear;
            clear.kind = SnapshotEdit::clear;
            clear.slot = i;
            processor->core().position.snapshotStore->applySlotEdit (clear);
        }
        ResidentProcessorFixture::TearDown();
    }

    /** Slot i refers to calibration i, and the cache holds its full parse at the host's
        rate, as the snapshot preload leaves it. */
    void prepareSlot (int i, bool cacheIt = true)
    {
        auto slot = recallSlot (files[(size_t) i], 0.0, -6.0, "Room " + juce::String (i));
        slot.calFileUuid = residentUuid (i);
        ASSERT_TRUE (putSlot (*processor, i, slot));
        if (! cacheIt)
            return;

        auto cached = std::make_shared<CachedCalibration>();
        cached->config = std::make_shared<NPZConfigLoader>();
        ASSERT_TRUE (loadNpzConfigurationFromFile (*cached->config, files[(size_t) i]));
        const auto bytes = estimateCachedBytes (cached->config.get(), nullptr);
        processor->core().residency.calibrationCache.put (residentUuid (i), std::move (cached), bytes, kResidentRate);
        ASSERT_TRUE (processor->core().residency.calibrationCache.contains (residentUuid (i), kResidentRate));
    }

    void poll()
    {
        runOnMessageThread ([this] { processor->core().healthPoll.pollEngineHealth(); });
    }

    /** Asks for a fill and runs the poll's fill step. Not the whole poll: once the session
        has settled (which a slow machine reaches within a test) the poll starts a snapshot
        preload first, which parses the slots' calibrations into the cache and holds the
        fill back until it ends. */
    bool startFill()
    {
        processor->core().residency.requestResidentFill();
        runOnMessageThread ([this] { processor->core().residency.startResidentFillIfRequested(); });
        return fillStarted();
    }

    bool fillStarted()
    {
        bool started = false;
        runOnMessageThread ([&] { started = processor->core().residency.residentFillThread != nullptr; });
        return started;
    }

    bool waitForFillToEnd()
    {
        return waitUntil ([this] {
            bool running = false;
            runOnMessageThread ([&] { running = processor->core().residency.residentFillThread != nullptr && processor->core().residency.residentFillThread->isThreadRunning(); });
            return ! running;
        });
    }

    bool isResident (int i) const
    {
        for (const auto& key : processor->core().residency.residentEngines.keys())
            if (key.uuid == residentUuid (i))
                return true;
        return false;
    }

    bool isSlim (int i) const
    {
        const auto cached = processor->core().residency.calibrationCache.acquire (residentUuid (i), kResidentRate);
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

    using CachedCalibration = ProcessorCore::CachedCalibration;

    std::vector<juce::File> files;
    mutable std::mutex linesMutex;
    juce::StringArray lines;
};

} // namespace RezovErizo::Testing
