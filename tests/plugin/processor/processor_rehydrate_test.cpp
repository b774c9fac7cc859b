// The live re-hydrate reads a dropped calibration payload from its file again on a
// thread of its own; the unload takes the instance back to no calibration, clears what
// the page shows of it and cancels the loads in flight.

#include "snapshot_recall_test_support.h"

#include "plugin/calibration/slim_configuration.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

class LiveCalibration : public PagedProcessorTest
{
protected:
    /** Loads the recipe (it carries a uuid) and replaces its configuration with a copy
        whose impulse-response payload was dropped. */
    void loadSlimRecipe()
    {
        ASSERT_TRUE (processor->runCalibrationLoad (recipeCalibration(), nullptr, {}, nullptr, true).wasOk());
        auto slim = makeSlimCopy (*processor->configManager.getCurrentConfiguration());
        processor->configManager.installConfiguration (slim);
        ASSERT_TRUE (processor->configManager.getCurrentConfiguration()->slim);
    }
};

TEST_F (LiveCalibration, ReHydrateReadsTheDroppedPayloadOnAThreadOfItsOwn)
{
    loadSlimRecipe();
    {
        // While an engine build holds the lock the message thread is not held up, and
        // the re-read waits for the build.
        const std::lock_guard<std::recursive_mutex> building (processor->configApplyLock);
        runOnMessageThread ([this] { processor->rehydrateLiveFromDiskAsync(); });
        EXPECT_EQ (processor->getInFlightWorkers(), 1);
        EXPECT_TRUE (processor->configManager.getCurrentConfiguration()->slim);
    }
    ASSERT_TRUE (waitUntil ([this] { return processor->getInFlightWorkers() == 0; }));
    EXPECT_FALSE (processor->configManager.getCurrentConfiguration()->slim);
    EXPECT_EQ (processor->configManager.getStateSnapshot().configPath, recipeCalibration().getFullPathName());
}

TEST_F (LiveCalibration, ReHydrateWithAFullPayloadChangesNothing)
{
    ASSERT_TRUE (processor->runCalibrationLoad (recipeCalibration(), nullptr, {}, nullptr, true).wasOk());
    const auto before = processor->configManager.getCurrentConfiguration();
    runOnMessageThread ([this] { processor->rehydrateLiveFromDiskAsync(); });
    ASSERT_TRUE (waitUntil ([this] { return processor->getInFlightWorkers() == 0; }));
    EXPECT_EQ (processor->configManager.getCurrentConfiguration(), before);
}

TEST_F (LiveCalibration, ReHydrateOfAFileThatIsGoneKeepsTheSlimConfiguration)
{
    const auto copy = juce::File::createTempFile (".tessaly-recipe");
    ASSERT_TRUE (recipeCalibration().copyFileTo (copy));
    ASSERT_TRUE (processor->runCalibrationLoad (copy, nullptr, {}, nullptr, true).wasOk());
    processor->configManager.installConfiguration (makeSlimCopy (*processor->configManager.getCurrentConfiguration()));
    const auto slim = processor->configManager.getCurrentConfiguration();
    ASSERT_TRUE (copy.deleteFile());

    runOnMessageThread ([this] { processor->rehydrateLiveFromDiskAsync(); });
    ASSERT_TRUE (waitUntil ([this] { return processor->getInFlightWorkers() == 0; }));
    EXPECT_EQ (processor->configManager.getCurrentConfiguration(), slim);
    EXPECT_TRUE (processor->configApplyLock.try_lock()) << "the job released the lock";
    processor->configApplyLock.unlock();
}

TEST_F (LiveCalibration, ReHydrateStartsNoThreadWithoutACalibrationOrDuringTeardown)
{
    runOnMessageThread ([this] { processor->rehydrateLiveFromDiskAsync(); });
    EXPECT_EQ (processor->getInFlightWorkers(), 0);

    loadSlimRecipe();
    processor->shuttingDown.store (true);
    runOnMessageThread ([this] { processor->rehydrateLiveFromDiskAsync(); });
    EXPECT_EQ (processor->getInFlightWorkers(), 0);
    processor->shuttingDown.store (false);
    EXPECT_TRUE (processor->configManager.getCurrentConfiguration()->slim);
}

TEST_F (LiveCalibration, UnloadClearsTheCalibrationsStateAndKeepsVolumeAndSlots)
{
    ASSERT_TRUE (processor->runCalibrationLoad (gainDelayCalibration(), nullptr, {}, nullptr, true).wasOk());
    ASSERT_TRUE (putSlot (*processor, 0, recallSlot (gainDelayCalibration(), 0.0, -6.0)));
    setPlainValue (*processor->volumeParam, 0.5f);
    processor->inputMuteFlags[1].store (true);
    processor->inputSoloFlags[2].store (true);
    processor->outputMuteFlags[3].store (true);
    processor->outputSoloFlags[4].store (true);
    {
        const std::lock_guard<std::mutex> lock (processor->displayOverridesMutex);
        processor->inputDisplayOverrides.set (0, "Left wide");
        processor->outputDisplayOverrides.set (0, "Sub");
    }
    {
        const std::lock_guard<std::mutex> lock (processor->transferMutex);
        processor->intendedCalibrationId = "5e1f0a01";
    }
    const auto pushes = page.pushCount();

    runOnMessageThread ([this] { processor->unloadCalibration(); });

    EXPECT_FALSE (processor->configManager.isConfigurationLoaded.load());
    EXPECT_EQ (processor->engine.liveState.load(), nullptr);
    for (auto* flags : { &processor->inputMuteFlags, &processor->inputSoloFlags, &processor->outputMuteFlags, &processor->outputSoloFlags })
        for (const auto& flag : *flags)
            EXPECT_FALSE (flag.load());
    for (int c = 0; c < RezovErizoProcessor::kMeterChannels; ++c)
        EXPECT_EQ (processor->takeInputPeak (c) + processor->takeOutputPeak (c), 0.0f);
    {
        const std::lock_guard<std::mutex> lock (processor->displayOverridesMutex);
        EXPECT_TRUE (processor->inputDisplayOverrides.isEmpty());
        EXPECT_TRUE (processor->outputDisplayOverrides.isEmpty());
    }
    {
        const std::lock_guard<std::mutex> lock (processor->transferMutex);
        EXPECT_TRUE (processor->intendedCalibrationId.isEmpty());
    }
    EXPECT_GT (page.pushCount(), pushes);
    EXPECT_FLOAT_EQ (processor->volumeParam->get(), 0.5f);
    EXPECT_FALSE (processor->snapshotStore->getSlot (0).empty);
}

TEST_F (LiveCalibration, UnloadCancelsALoadInFlight)
{
    std::shared_ptr<std::atomic<bool>> token;
    {
        // Hold the engine lock so that the load waits inside its thread.
        const std::lock_guard<std::recursive_mutex> building (processor->configApplyLock);
        runOnMessageThread ([this] { processor->beginNpzLoadFromFile (gainDelayCalibration(), {}, {}, nullptr, false, true); });
        {
            const std::lock_guard<std::mutex> lock (processor->transferMutex);
            ASSERT_EQ (processor->inFlightLoadTokens.size(), 1u);
            token = processor->inFlightLoadTokens.front();
        }
        processor->unloadCalibration();
        EXPECT_TRUE (token->load());
    }
    ASSERT_TRUE (waitUntil ([this] { return processor->getInFlightWorkers() == 0; }));
    flushMessages();
    EXPECT_FALSE (processor->configManager.isConfigurationLoaded.load());
}
} // namespace
