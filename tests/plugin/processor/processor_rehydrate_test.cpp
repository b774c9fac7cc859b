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

// The tests read the outcome from the slim flag of the current configuration: it is set while the
// impulse-response payload is missing and clear once the file has been read again.
class LiveCalibration : public PagedProcessorTest
{
protected:
    /** Loads the recipe (it carries a uuid) and replaces its configuration with a copy
        whose impulse-response payload was dropped. */
    void loadSlimRecipe()
    {
        // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this
        // helper, not the test that called it.
        ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (recipeCalibration(), nullptr, {}, nullptr, true).wasOk());
        auto slim = makeSlimCopy (*processor->core().calibration.configManager.getCurrentConfiguration());
        processor->core().calibration.configManager.installConfiguration (slim);
        ASSERT_TRUE (processor->core().calibration.configManager.getCurrentConfiguration()->slim);
    }
};

TEST_F (LiveCalibration, ReHydrateReadsTheDroppedPayloadOnAThreadOfItsOwn)
{
    loadSlimRecipe();
    {
        // While an engine build holds the lock the message thread is not held up, and
        // the re-read waits for the build.
        const std::lock_guard<std::recursive_mutex> building (processor->core().calibration.configApplyLock);
        // The request returns although the lock is held here, so the caller does not wait for a
        // build. One worker in flight with the configuration still slim shows that the re-read
        // itself is what waits.
        runOnMessageThread ([this] { processor->core().rehydrateLiveFromDiskAsync(); });
        EXPECT_EQ (processor->core().getInFlightWorkers(), 1);
        EXPECT_TRUE (processor->core().calibration.configManager.getCurrentConfiguration()->slim);
    }
    // The wait has to stand after the scope that holds the lock; inside it the worker could not
    // finish.
    ASSERT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; }));
    EXPECT_FALSE (processor->core().calibration.configManager.getCurrentConfiguration()->slim);
    EXPECT_EQ (processor->core().calibration.configManager.getStateSnapshot().configPath, recipeCalibration().getFullPathName());
}

TEST_F (LiveCalibration, ReHydrateWithAFullPayloadChangesNothing)
{
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (recipeCalibration(), nullptr, {}, nullptr, true).wasOk());
    // The pointer is kept, not a copy, so the comparison at the end also fails if an equal
    // configuration was read and installed again.
    const auto before = processor->core().calibration.configManager.getCurrentConfiguration();
    runOnMessageThread ([this] { processor->core().rehydrateLiveFromDiskAsync(); });
    ASSERT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; }));
    EXPECT_EQ (processor->core().calibration.configManager.getCurrentConfiguration(), before);
}

TEST_F (LiveCalibration, ReHydrateOfAFileThatIsGoneKeepsTheSlimConfiguration)
{
    // Works on a temporary copy because the test deletes the file, and the shared recipe has to
    // stay for the other tests.
    const auto copy = juce::File::createTempFile (".tessaly-recipe");
    ASSERT_TRUE (recipeCalibration().copyFileTo (copy));
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (copy, nullptr, {}, nullptr, true).wasOk());
    processor->core().calibration.configManager.installConfiguration (makeSlimCopy (*processor->core().calibration.configManager.getCurrentConfiguration()));
    const auto slim = processor->core().calibration.configManager.getCurrentConfiguration();
    // The file goes only after the load, which needs it; from here on the re-read has nothing to
    // read.
    ASSERT_TRUE (copy.deleteFile());

    runOnMessageThread ([this] { processor->core().rehydrateLiveFromDiskAsync(); });
    ASSERT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; }));
    EXPECT_EQ (processor->core().calibration.configManager.getCurrentConfiguration(), slim);
    // The lock is recursive, so try_lock would also succeed if this thread held it; what it shows
    // is that the worker's thread did not end with the lock taken. The unlock below pairs with it.
    EXPECT_TRUE (processor->core().calibration.configApplyLock.try_lock()) << "the job released the lock";
    processor->core().calibration.configApplyLock.unlock();
}

// Two separate reasons to refuse: first nothing is loaded, then there is a payload to restore but
// the workers have been stopped. The slim flag at the end confirms that the second request did no
// work.
TEST_F (LiveCalibration, ReHydrateStartsNoThreadWithoutACalibrationOrDuringTeardown)
{
    runOnMessageThread ([this] { processor->core().rehydrateLiveFromDiskAsync(); });
    EXPECT_EQ (processor->core().getInFlightWorkers(), 0);

    loadSlimRecipe();
    processor->core().workers.stop(); // as teardown does first
    runOnMessageThread ([this] { processor->core().rehydrateLiveFromDiskAsync(); });
    EXPECT_EQ (processor->core().getInFlightWorkers(), 0);
    EXPECT_TRUE (processor->core().calibration.configManager.getCurrentConfiguration()->slim);
}

TEST_F (LiveCalibration, UnloadClearsTheCalibrationsStateAndKeepsVolumeAndSlots)
{
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration(), nullptr, {}, nullptr, true).wasOk());
    ASSERT_TRUE (putSlot (*processor, 0, recallSlot (gainDelayCalibration(), 0.0, -6.0)));
    setPlainValue (*processor->core().hostParams.volumeParam, 0.5f);
    // The four flags sit on four different channels, so an unload that cleared only the first
    // channel or only one of the arrays would fail below.
    processor->core().controls.inputMuteFlags[1].store (true);
    processor->core().controls.inputSoloFlags[2].store (true);
    processor->core().controls.outputMuteFlags[3].store (true);
    processor->core().controls.outputSoloFlags[4].store (true);
    processor->core().displayNames.update ([] (ChannelDisplayNames& names) {
        names.inputs.set (0, "Left wide");
        names.outputs.set (0, "Sub");
    });
    processor->core().loadFlow.setIntendedCalibrationId ("5e1f0a01");
    // Taken after the setup, so that only pushes made from the unload on count.
    const auto pushes = page.pushCount();

    runOnMessageThread ([this] { processor->core().unloadCalibration(); });

    EXPECT_FALSE (processor->core().calibration.configManager.isConfigurationLoaded.load());
    // With no live state the audio path has no engine left to run.
    EXPECT_EQ (processor->core().calibration.engine.liveState.load(), nullptr);
    for (auto* flags : { &processor->core().controls.inputMuteFlags, &processor->core().controls.inputSoloFlags, &processor->core().controls.outputMuteFlags, &processor->core().controls.outputSoloFlags })
        for (const auto& flag : *flags)
            EXPECT_FALSE (flag.load());
    // Peaks are not negative, so a sum of 0 means that both the input and the output peak are 0.
    for (int c = 0; c < ProcessorCore::kMeterChannels; ++c)
        EXPECT_EQ (processor->core().audioPath.takeInputPeak (c) + processor->core().audioPath.takeOutputPeak (c), 0.0f);
    EXPECT_TRUE (processor->core().displayNames.get().inputs.isEmpty());
    EXPECT_TRUE (processor->core().displayNames.get().outputs.isEmpty());
    EXPECT_TRUE (processor->core().loadFlow.getIntendedCalibrationId().isEmpty());
    EXPECT_GT (page.pushCount(), pushes);
    // The volume and the snapshot slots belong to the instance and not to the calibration, so they
    // survive the unload.
    EXPECT_FLOAT_EQ (processor->core().hostParams.volumeParam->get(), 0.5f);
    EXPECT_FALSE (processor->core().position.snapshotStore->getSlot (0).empty);
}

TEST_F (LiveCalibration, UnloadCancelsALoadInFlight)
{
    std::shared_ptr<std::atomic<bool>> token;
    {
        // Hold the engine lock so that the load waits inside its thread.
        const std::lock_guard<std::recursive_mutex> building (processor->core().calibration.configApplyLock);
        runOnMessageThread ([this] { processor->core().loadFlow.beginNpzLoadFromFile (gainDelayCalibration(), {}, {}, nullptr, false, true); });
        {
            const auto tokens = processor->core().loadFlow.getInFlightTokens();
            // front() on an empty list is undefined, so the count is asserted first. The shared
            // pointer keeps the token readable even after the load flow has let go of it.
            ASSERT_EQ (tokens.size(), 1u);
            token = tokens.front();
        }
        // Called on the thread that holds the recursive lock, so the unload cannot be blocked by
        // it, while the load's own thread still is. The token must be set before the load gets any
        // further.
        processor->core().unloadCalibration();
        EXPECT_TRUE (token->load());
    }
    ASSERT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; }));
    // Runs what the cancelled load may have posted to the message thread before the check; a late
    // install would show up here.
    flushMessages();
    EXPECT_FALSE (processor->core().calibration.configManager.isConfigurationLoaded.load());
}
} // namespace
