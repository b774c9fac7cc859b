// The page controller as its neighbours see it: the session objects reach it through
// their listener interfaces, from the threads they call on.

#include "support/fake_wizard_neighbours.h"
#include "support/message_thread.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "wizard/shell/web_wizard_controller.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;

/** A controller without a web view and without a logger, as in a bare start. */
class ControllerListenersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        runOnMessageThread ([this] {
            WebWizardController::setWebViewAvailableForTesting (false);
            service = std::make_unique<Wizard::AuthenticationService>();
            controller = std::make_unique<WebWizardController> (devices, *service, state, &uploads, nullptr, nullptr);
            controller->setScriptTargetForTesting ([this] (const juce::String& script) { scripts.add (script); });
        });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            controller.reset();
            service.reset();
            WebWizardController::setWebViewAvailableForTesting (true);
        });
    }

    TempHome home;
    Wizard::WizardAudioDeviceManager devices;
    FakeUploadManager uploads;
    FakePlaybackManager playback;
    Wizard::WizardState state;
    std::unique_ptr<Wizard::AuthenticationService> service;
    std::unique_ptr<WebWizardController> controller;
    juce::StringArray scripts;
};

TEST_F (ControllerListenersTest, NeighboursDeliverEveryNotificationAndTheControllerStaysUsable)
{
    runOnMessageThread ([this] {
        uploads.addListener (controller.get());
        uploads.addListener (controller.get());
        ASSERT_EQ (uploads.registered().size(), 1u);
        playback.addListener (controller.get());

        Wizard::UploadManager::JobInfo job;
        job.complete = true;
        job.calibrationPath = "/calibrations/1";
        uploads.notifyAll (job);
        playback.playThrough();
        static_cast<Wizard::WizardAudioDeviceManager::InputLevelListener&> (*controller).inputLevelChanged (0.1f, 0.0f);

        // The sign-in state still reaches the page afterwards.
        scripts.clear();
        controller->pushAuthState();
        ASSERT_EQ (scripts.size(), 1);
        EXPECT_TRUE (scripts[0].contains ("onAuthStateChanged"));

        uploads.removeListener (controller.get());
        playback.removeListener (controller.get());
        EXPECT_TRUE (uploads.registered().empty());
        EXPECT_TRUE (playback.listeners.empty());
    });
}

TEST_F (ControllerListenersTest, CaptureAndPlaybackStatusMayComeFromAnotherThread)
{
    Wizard::MeasurementManager::StatusListener& status = *controller;
    Wizard::PlaybackManager::Listener& player = *controller;
    std::thread audio ([&] {
        for (int channel = 0; channel < 8; ++channel)
        {
            status.measurementStarted (channel);
            status.measurementProgress (channel / 8.0, 0.0);
            status.measurementCompleted (channel);
        }
        status.measurementError ("Clipping detected");
        status.measurementStopped();
        player.playbackFinished();
    });
    audio.join();
    flushMessages();
    runOnMessageThread ([this] { EXPECT_EQ (controller->getCurrentPage(), 0); });
}
} // namespace
