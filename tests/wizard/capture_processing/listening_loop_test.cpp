// A listening position recorded through "recordPosition" with the real device layer and the
// real capture engine on the simulated interface room in paced time: the multi-take set each
// fresh channel begins, two takes a capture, the next channel swept while the previous one is
// processed, monotonic progress below 100, and the position's end after its last job.

#include "wizard/audio/devices/device_manager_harness.h"

#include "support/controller_probe.h"
#include "support/fake_wizard_neighbours.h"
#include "support/headless_wizard_controller.h"
#include "support/standard_rooms.h"
#include "support/wait_until.h"

#include "common/auth/authentication_service.h"
#include "wizard/shell/web_wizard_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Probe = ControllerProbe;
using ::testing::ElementsAre;

class ListeningLoopTest : public DeviceManagerTest
{
protected:
    void SetUp() override
    {
        // Both loudspeakers reach the microphone: a channel heard as digital silence is stopped
        // by the input-silence watch.
        auto second = loudspeakerPath();
        second.outputChannel = 1;
        world = std::make_shared<Platform::Audio::SimulatedWorld> (
            std::vector { studioInterface() }, Platform::Audio::RoomDescription { { loudspeakerPath(), second }, {} },
            Platform::Audio::SimulatedTime::paced);
        Platform::Audio::installSimulatedWorld (world);
        startApplication();
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            controller.reset();
            service.reset();
            WebWizardController::setWebViewAvailableForTesting (true);
        });
        DeviceManagerTest::TearDown();
    }

    /** The interface open at the rate with `speakers` enabled outputs, the controller over it. */
    void openAt (double rate, int speakers)
    {
        ASSERT_EQ (select ("Studio Interface", "Studio Interface", rate), "");
        runOnMessageThread ([&] {
            state.speakerTable.enabled.assign ((size_t) speakers, true);
            state.speakerTable.isSub.assign ((size_t) speakers, false);
            state.speakerTable.isHeight.assign ((size_t) speakers, false);
            WebWizardController::setWebViewAvailableForTesting (false);
            service = std::make_unique<Wizard::AuthenticationService>();
            controller = std::make_unique<WebWizardController> (*manager, *service, state, &uploads, &sweeps, &logger);
            controller->setScriptTargetForTesting ([this] (const juce::String& script) {
                const std::lock_guard<std::mutex> lock (mutex);
                sent.add (script);
            });
            Probe::captureState (*controller).micInputChannel = 0;
        });
    }

    void onController (const std::function<void (WebWizardController&)>& work)
    {
        runOnMessageThread ([&] { work (*controller); });
    }

    std::vector<juce::var> events (const juce::String& name)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return HeadlessWizardController::pageEvents (sent, name);
    }

    juce::StringArray pathCalls()
    {
        juce::StringArray calls;
        onController ([&] (WebWizardController& c) { calls = Probe::capture (c).pathCalls; });
        return calls;
    }

    Wizard::WizardState state;
    FakeUploadManager uploads;
    Wizard::SweepResourceManager sweeps { nullptr };
    std::unique_ptr<Wizard::AuthenticationService> service;
    std::unique_ptr<WebWizardController> controller;
    std::mutex mutex;
    juce::StringArray sent;
};

TEST_F (ListeningLoopTest, AFreshMultiTakeChannelBeginsItsSetFromTheRatesProfile)
{
    const struct
    {
        double rate;
        int period, startSilence;
    } cases[] = { { 44100.0, 351232, 44100 }, { 48000.0, 358400, 48000 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        openAt (c.rate, 1);
        auto results = std::vector<juce::var>();
        onController ([&] (WebWizardController& ctl) {
            auto options = ctl.buildOptions();
            options.getNativeFunctions().at (juce::Identifier ("recordPosition")) ({}, [&] (juce::var r) { results.push_back (r); });
        });
        ASSERT_EQ (results.size(), 1u);
        onController ([&] (WebWizardController& ctl) {
            const auto& capture = Probe::capture (ctl);
            ASSERT_EQ (capture.listeningChannelIndex, 0);
            ASSERT_EQ (capture.channelCaptureStates.count (0), 1u);
            const auto& set = capture.channelCaptureStates.at (0)->takeSet;
            EXPECT_EQ (set.sampleRate, (int) c.rate);
            EXPECT_EQ (set.periodSamples, c.period);
            EXPECT_EQ (set.startSilenceSamples, c.startSilence);
            EXPECT_FALSE (set.clockCheck);
            // Two takes a capture: the engine renders both periods.
            EXPECT_EQ (Probe::measurementManager (ctl)->getProcessor().getRenderLength(), 2 * (std::int64_t) c.period);
            Probe::measurementManager (ctl)->stopMeasurement();
        });
        ASSERT_TRUE (waitUntil ([&] {
            bool idle = false;
            onController ([&] (WebWizardController& ctl) { idle = Probe::capture (ctl).listeningChannelIndex < 0; });
            return idle;
        }, 30000));
        runOnMessageThread ([this] { controller.reset(); });
    }
}

TEST_F (ListeningLoopTest, ThePositionSweepsEachChannelWhileThePreviousIsProcessedAndEndsAfterItsLastJob)
{
    openAt (48000.0, 2);
    onController ([] (WebWizardController& ctl) {
        auto options = ctl.buildOptions();
        options.getNativeFunctions().at (juce::Identifier ("recordPosition")) ({ "main" }, [] (juce::var) {});
    });
    ASSERT_TRUE (waitUntil ([&] { return pathCalls().contains ("finishPositionRecording(0)"); }, 180000))
        << pathCalls().joinIntoString (", ");

    const auto calls = pathCalls();
    EXPECT_THAT (std::vector<juce::String> (calls.begin(), calls.end()),
                 ElementsAre ("processMultiTakeCapture(0)", "processMultiTakeCapture(1)", "finishPositionRecording(0)"));
    // The position's start read the OS input level once (this session does not read it).
    runOnMessageThread ([&] {
        EXPECT_EQ (state.osInputLevel.readCount, 1);
        EXPECT_EQ (state.osInputLevel.reason, "not_read");
    });
    const auto started = events ("onMeasurementChannelStarted");
    ASSERT_EQ (started.size(), 2u);
    EXPECT_EQ ((int) started[0], 0);
    EXPECT_EQ ((int) started[1], 1);

    const auto progress = events ("onMeasurementProgress");
    ASSERT_FALSE (progress.empty());
    double last = 0.0;
    for (const auto& value : progress)
    {
        EXPECT_GE ((double) value, last);
        EXPECT_LE ((double) value, 99.0);
        last = value;
    }
    EXPECT_GT (last, 50.0);

    const auto processing = events ("onSweepProcessing");
    ASSERT_FALSE (processing.empty());
    EXPECT_FALSE ((bool) processing.back()); // the end was announced once the last job was done
    onController ([] (WebWizardController& ctl) {
        const auto& capture = Probe::capture (ctl);
        EXPECT_EQ (capture.listeningChannelIndex, -1);
        EXPECT_EQ (capture.recordedPositionCount, 1);
        EXPECT_EQ (capture.positionRoundSeq, 0);
        EXPECT_EQ (capture.captureSequence, 1);
        for (const int channel : { 0, 1 })
        {
            ASSERT_EQ (capture.channelCaptureStates.count (channel), 1u);
            EXPECT_GE (capture.channelCaptureStates.at (channel)->captureStreamStart, 0);
        }
        EXPECT_EQ (Probe::device (ctl).sessionSampleRateHz, 48000);
    });
    EXPECT_EQ (countLogged ("WebWizard: measuring channel 0 (1/2) preRoll=7s"), 1);
    EXPECT_EQ (countLogged ("WebWizard: measuring channel 1 (2/2) preRoll=1s"), 1);
}
/** The interface's loudspeaker heard as direct sound at 480 samples and one reflection at
    653, over a noise floor of -100 dBFS. */
class SingleTakeLoopTest : public ListeningLoopTest
{
protected:
    void SetUp() override
    {
        auto path = loudspeakerPath();
        path.delayFrames = 0;
        path.gain = 1.0f;
        path.impulseResponse.assign (654, 0.0f);
        path.impulseResponse[480] = 0.5f;
        path.impulseResponse[653] = 0.15f;
        Platform::Audio::InputNoise noise;
        noise.inputUid = path.inputUid;
        noise.level = 1.0e-5f;
        world = std::make_shared<Platform::Audio::SimulatedWorld> (
            std::vector { studioInterface() }, Platform::Audio::RoomDescription { { path }, { noise } },
            Platform::Audio::SimulatedTime::paced);
        Platform::Audio::installSimulatedWorld (world);
        startApplication();
    }
};

TEST_F (SingleTakeLoopTest, ASingleTakeSessionJudgesItsLongSweepAndSavesIt)
{
    openAt (48000.0, 1);
    onController ([] (WebWizardController& ctl) {
        Probe::captureState (ctl).multiTakeSessionMode = false;
        auto options = ctl.buildOptions();
        options.getNativeFunctions().at (juce::Identifier ("recordPosition")) ({ "main" }, [] (juce::var) {});
    });
    ASSERT_TRUE (waitUntil ([&] { return pathCalls().contains ("finishPositionRecording(0)"); }, 180000))
        << pathCalls().joinIntoString (", ");

    // The engine played the single-take sweep: one take of the 48 kHz row, 716800 samples.
    onController ([] (WebWizardController& ctl) {
        EXPECT_EQ (Probe::measurementManager (ctl)->getProcessor().getRecording().getNumSamples(), 716800);
    });
    std::string lines;
    for (const auto& line : loggedLines())
        lines += line + "\n";
    EXPECT_TRUE (logged ("WebWizard: sweep-noise ch 0 sweep 1/3 PASS (supported=1 computed=1 locked=1 why=pass)")) << lines;
    EXPECT_TRUE (pathCalls().contains ("saveCurrentChannelRecordingAsync(0)"));
    EXPECT_TRUE (events ("onTakeNoiseRetry").empty());
}
} // namespace
} // namespace RezovErizo::Testing
