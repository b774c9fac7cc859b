// The configuration apply chain: the current configuration becomes the live engine for
// the host's shape (through the host's preparation, a load, or the apply worker after a
// change message), and a failed build keeps or retires the live engine by its shape and
// by whether the configuration was replaced, warns once per failure episode and arms a
// retry; the reported latency follows only successful preparations.

#include "processor_test_support.h"

#include "plugin/engine/processing_state.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr int kBlock = 256;

class ConfigurationApply : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = makeProcessor (ChannelVariant::plain);
        processor->core().notices.diagnosticLog = [this] (const juce::String& line) {
            const std::lock_guard<std::mutex> lock (mutex);
            diagnostics.add (line);
        };
    }

    // The processor's workers may still write diagnostics until it is gone.
    void TearDown() override { processor.reset(); }

    const RoutingEngineThreadSafe::ProcessingState* live() const { return processor->core().calibration.engine.liveState.load(); }

    /** Adopts the failing calibration without building an engine for it. */
    void makeFailingConfigurationCurrent()
    {
        ASSERT_EQ (processor->core().calibration.configManager.loadConfigurationFile (unknownStageCalibration(), {}), "");
        flushMessages(); // its change message starts no worker: an engine with routes exists
    }

    bool diagnosed (const juce::String& fragment) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (const auto& line : diagnostics)
            if (line.contains (fragment))
                return true;
        return false;
    }

    int warningsShown (const RecordingPageSink& sink) const
    {
        int count = 0;
        for (const auto& script : sink.getScripts())
            count += script.contains ("onWarningDialog") ? 1 : 0;
        return count;
    }

    TempHome home;
    ProcessorPtr processor;
    mutable std::mutex mutex;
    juce::StringArray diagnostics;
};

TEST_F (ConfigurationApply, TheHostsPreparationBuildsTheLoadedCalibrationForItsShape)
{
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    EXPECT_EQ (live(), nullptr) << "not prepared yet: nothing is built";
    processor->prepareToPlay (48000.0, kBlock);
    ASSERT_NE (live(), nullptr);
    EXPECT_TRUE (live()->ready);
    EXPECT_EQ (live()->hostSampleRate, 48000.0);
    EXPECT_EQ (live()->blockSize, kBlock);
    EXPECT_EQ (processor->core().calibration.preparedSampleRate, 48000.0);
    EXPECT_EQ (processor->core().calibration.preparedBlockSize, kBlock);

    processor->prepareToPlay (96000.0, 64);
    ASSERT_NE (live(), nullptr);
    EXPECT_EQ (live()->hostSampleRate, 96000.0);
    EXPECT_EQ (live()->blockSize, 64);
    flushMessages();
    EXPECT_EQ (processor->getLatencySamples(), 960);
}

TEST_F (ConfigurationApply, AChangeMessageAfterThePreparationStartsTheApplyWorker)
{
    processor->prepareToPlay (48000.0, kBlock);
    ASSERT_EQ (processor->core().calibration.configManager.loadConfigurationFile (gainDelayCalibration(), {}), "");
    EXPECT_TRUE (waitUntil ([this] { return live() != nullptr && live()->ready && processor->core().getInFlightWorkers() == 0; }));
    EXPECT_EQ (live()->hostSampleRate, 48000.0);
    flushMessages();
    EXPECT_EQ (processor->getLatencySamples(), 480);
    EXPECT_FALSE (processor->core().applyChain.launchConfigApplyWorker()) << "an engine with routes exists";
}

TEST_F (ConfigurationApply, AChangeMessageBeforeThePreparationStartsNothing)
{
    ASSERT_EQ (processor->core().calibration.configManager.loadConfigurationFile (gainDelayCalibration(), {}), "");
    flushMessages();
    EXPECT_EQ (processor->core().getInFlightWorkers(), 0);
    EXPECT_EQ (live(), nullptr);
    EXPECT_FALSE (processor->core().applyChain.launchConfigApplyWorker());
}

TEST_F (ConfigurationApply, AFailedPreparationAtTheLiveShapeKeepsTheLiveEngine)
{
    processor->prepareToPlay (48000.0, kBlock);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    const auto* kept = live();
    flushMessages();
    makeFailingConfigurationCurrent();

    processor->prepareToPlay (48000.0, kBlock);
    EXPECT_EQ (live(), kept);
    EXPECT_TRUE (diagnosed ("live engine kept"));
    EXPECT_FALSE (processor->core().applyChain.engineRetryPending.load()) << "the engine still runs";
    flushMessages();
    EXPECT_EQ (processor->getLatencySamples(), 480) << "no report after a failed preparation";
}

TEST_F (ConfigurationApply, AFailedPreparationAtANewShapeRetiresTheEngineAndWarnsOnce)
{
    RecordingPageSink page;
    runOnMessageThread ([&] { processor->core().attachPage (&page); });
    // The page lives on this stack: it is detached however the test ends.
    const std::unique_ptr<void, std::function<void (void*)>> detach (&page, [this] (void*) {
        runOnMessageThread ([this] { processor->core().attachPage (nullptr); });
    });
    processor->prepareToPlay (48000.0, kBlock);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    makeFailingConfigurationCurrent();

    processor->prepareToPlay (44100.0, kBlock);
    EXPECT_EQ (live(), nullptr);
    EXPECT_TRUE (diagnosed ("wrong-shape engine retired"));
    EXPECT_TRUE (processor->core().applyChain.engineRetryPending.load());
    EXPECT_EQ (processor->core().calibration.preparedSampleRate, 0.0);

    processor->prepareToPlay (96000.0, kBlock); // a second failure in the same episode
    flushMessages();
    EXPECT_EQ (warningsShown (page), 1);
    // The host's preparation names the calibration the live engine ran. The retirement's
    // change message also starts the apply worker, whose own failure names the build's
    // failure text; whichever of the two reports first shows the episode's one warning.
    const auto failure = processor->core().calibration.engine.getLastBuildFailure();
    EXPECT_TRUE (failure.isNotEmpty());
    const juce::String muted ("Your calibration couldn't be prepared for this sample rate and buffer size, so audio is muted until it can be.");
    EXPECT_TRUE (page.getScripts().contains (warningScript (muted + " (Processor gain and delay)"))
                 || page.getScripts().contains (warningScript (muted + " (" + failure + ")")))
        << page.getScripts().joinIntoString ("\n");

    auto silent = noiseBuffer (2, kBlock, 9);
    runBlock (*processor, silent);
    EXPECT_EQ (silent.getMagnitude (0, kBlock), 0.0f) << "no engine runs until a build succeeds";
    EXPECT_EQ (processor->core().audioPath.getBlockStatus(), ProcessorCore::BlockStatus::Silenced);

    // A successful build ends the episode; the next failure warns again.
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    EXPECT_NE (live(), nullptr);
    EXPECT_FALSE (processor->core().applyChain.engineRetryPending.load());
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (unknownStageCalibration()).wasOk()) << "a failed build does not fail the load";
    flushMessages();
    EXPECT_EQ (warningsShown (page), 2);
}

TEST_F (ConfigurationApply, LoadingACalibrationThatCannotBeBuiltRetiresThePreviousEngine)
{
    processor->prepareToPlay (48000.0, kBlock);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());
    ASSERT_NE (live(), nullptr);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (unknownStageCalibration()).wasOk());
    EXPECT_EQ (live(), nullptr) << "the live engine belongs to a configuration that is no longer current";
    EXPECT_TRUE (diagnosed ("previous config's engine retired"));
    EXPECT_TRUE (processor->core().calibration.configManager.isConfigurationLoaded.load());
}

TEST_F (ConfigurationApply, AfterAFailedBuildTheApplyWorkerBuildsTheNextConfiguration)
{
    processor->prepareToPlay (48000.0, kBlock);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (unknownStageCalibration()).wasOk());
    EXPECT_EQ (live(), nullptr);
    EXPECT_TRUE (processor->core().applyChain.engineRetryPending.load());

    // The retry of the engine health poll: the worker builds again and fails again.
    EXPECT_TRUE (processor->core().applyChain.launchConfigApplyWorker());
    EXPECT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; }));
    EXPECT_EQ (live(), nullptr);

    // A buildable configuration's change message finds no engine and builds it.
    ASSERT_EQ (processor->core().calibration.configManager.loadConfigurationFile (gainDelayCalibration(), {}), "");
    EXPECT_TRUE (waitUntil ([this] { return live() != nullptr && processor->core().getInFlightWorkers() == 0; }));
    EXPECT_FALSE (processor->core().applyChain.engineFailureLatched.load());
    EXPECT_FALSE (processor->core().applyChain.engineRetryPending.load());
}

TEST_F (ConfigurationApply, AWarningRequestedBeforeThePageExistsIsShownWhenItIsReady)
{
    processor->prepareToPlay (48000.0, kBlock);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (unknownStageCalibration()).wasOk());
    flushMessages();
    RecordingPageSink page;
    runOnMessageThread ([&] { processor->core().attachPage (&page); });
    EXPECT_EQ (warningsShown (page), 1);
    runOnMessageThread ([&] { processor->core().attachPage (nullptr); });
}

TEST_F (ConfigurationApply, AWarningMadeStaleByASuccessfulPreparationIsNotShown)
{
    RecordingPageSink page;
    runOnMessageThread ([&] { processor->core().attachPage (&page); });
    processor->core().applyChain.enginePrepareWarningShown.store (false); // a successful prepare cleared it
    processor->core().applyChain.showEnginePrepareFailedWarning ("stale");
    flushMessages();
    EXPECT_EQ (warningsShown (page), 0);

    processor->core().applyChain.enginePrepareWarningShown.store (true);
    processor->core().applyChain.showEnginePrepareFailedWarning ("current");
    flushMessages();
    EXPECT_EQ (page.getScripts(), juce::StringArray (warningScript ("current")));
    runOnMessageThread ([&] { processor->core().attachPage (nullptr); });
}
} // namespace
