// The page controller as its neighbours see it: the session objects reach it through
// their listener interfaces, from the threads they call on.

#include "support/headless_wizard_controller.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;

/** A controller without a web view and without a logger, as in a bare start. */
class ControllerListenersTest : public ::testing::Test, protected HeadlessWizardController
{
protected:
    ControllerListenersTest() : HeadlessWizardController (false) {}

    FakePlaybackManager playback;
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
        clearScripts();
        controller->pushAuthState();
        ASSERT_EQ (scripts().size(), 1);
        EXPECT_TRUE (scripts()[0].contains ("onAuthStateChanged"));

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
