// Live localization on JUCE's JACK type against a JACK server of the test's own (dummy
// driver): three outputs joined straight to the input reach the microphone at the same
// instant, so the microphone is where the three loudspeakers are equally far.

#include "common/diagnostics/wizard_debug_logger.h"
#include "support/jack_test_server.h"
#include "support/message_thread.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/localization/device_manager_localization_layer.h"
#include "wizard/localization/localization_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace
{
using namespace RezovErizo;
using Wizard::LocalizationController;
using Wizard::WizardAudioDeviceManager;

// Connects two ports with the jack_connect tool, which finds its server through
// JACK_DEFAULT_SERVER in the environment it inherits. A tool that cannot start, hangs or reports
// an error counts as a failed connection.
bool joinPorts (const juce::String& from, const juce::String& to)
{
    juce::ChildProcess connect;
    if (! connect.start (juce::StringArray { "jack_connect", from, to }))
        return false;
    return connect.waitForProcessToFinish (10000) && connect.getExitCode() == 0;
}

// Runs the real controller, layer and device manager in real time. They are made, started and
// destroyed on the message thread, while the waiting and the assertions stay on the test's thread.
TEST (LocalizationOnJack, OutputsJoinedToTheInputPlaceTheMicrophoneWhereTheSpeakersAreEquallyFar)
{
    Testing::TempHome home;
    // Two capture and four playback ports, enough for the one input and three outputs in use.
    Testing::JackTestServer server ({ "-C", "2", "-P", "4" });
    ASSERT_TRUE (server.answered()) << server.failure();
    ::setenv ("JACK_DEFAULT_SERVER", server.name().c_str(), 1);

    Wizard::WizardDebugLogger logger;
    // The layer is built on the manager and the controller on the layer, so this order of
    // declaration also destroys them from the last user back to the first if an assertion ends the
    // test early.
    std::unique_ptr<WizardAudioDeviceManager> manager;
    std::unique_ptr<Wizard::DeviceManagerLocalizationLayer> layer;
    std::unique_ptr<LocalizationController> controller;
    Testing::runOnMessageThread ([&] {
        manager = std::make_unique<WizardAudioDeviceManager> (&logger);
        manager->initialise (0, 0);
    });
    // The server's "system" client can be refused for a moment while another test's server comes or goes.
    ASSERT_TRUE (Testing::waitUntil ([&] {
        // Scans afresh on each try, and "system" has to show up among both the inputs and the
        // outputs, because the device is opened with it on both sides.
        bool listed = false;
        Testing::runOnMessageThread ([&] {
            auto* type = manager->getJuceDeviceManager().getCurrentDeviceTypeObject();
            type->scanForDevices();
            listed = type->getDeviceNames (true).contains ("system") && type->getDeviceNames (false).contains ("system");
        });
        return listed;
    }));

    bool started = false;
    juce::String opened;
    Testing::runOnMessageThread ([&] {
        // Holds the error text of the open; empty means success, and the controller is started in
        // that case alone.
        opened = manager->reinitialiseWithDevice ("system", "system", WizardAudioDeviceManager::SingleDevice, -1, -1, 0.0, {}, false);
        layer = std::make_unique<Wizard::DeviceManagerLocalizationLayer> (*manager, &logger);
        controller = std::make_unique<LocalizationController> (*layer, &logger);
        LocalizationController::StartParams params;
        params.outputChannels = { 0, 1, 2 };
        params.speakerPositions = { { -1.0, 0.0, 0.0 }, { 1.0, 0.0, 0.0 }, { 0.0, 2.0, 0.0 } };
        params.dims = 2;
        params.amplitude = 0.0354f;
        params.tofBoundSec = 0.02;
        started = opened.isEmpty() && controller->start (params);
    });
    ASSERT_EQ (opened, juce::String());
    ASSERT_TRUE (started);

    auto* device = manager->getJuceDeviceManager().getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    // Port names begin with the name of the JACK client. A device that reports the name "system"
    // runs under JUCE's default client name instead.
    const auto client = device->getName() == "system" ? juce::String ("JUCEJack") : device->getName();
    // Joined after the open, since the client's ports do not exist earlier. JACK mixes connections
    // that end at one input, so the three signals arrive together with equal delay.
    for (const auto* out : { "out_1", "out_2", "out_3" })
        ASSERT_TRUE (joinPorts (client + ":" + out, client + ":in_1")) << out;

    LocalizationController::Solution solution;
    int count = 0;
    EXPECT_TRUE (Testing::waitUntil ([&] {
        controller->readSolution (solution, count);
        return count >= 12;
    }, 60000));
    ASSERT_TRUE (controller->readSolution (solution, count));
    // Equal distance to (-1, 0) and (1, 0) gives x = 0. Equal distance to (0, 2) then needs 1 +
    // y^2 = (2 - y)^2, so y = 0.75, with 1.25 to each speaker.
    EXPECT_NEAR (solution.x, 0.0, 0.01);
    EXPECT_NEAR (solution.y, 0.75, 0.01);

    // Releases users before what they use, on the thread that made them, and while the server is
    // still running.
    Testing::runOnMessageThread ([&] {
        controller.reset();
        layer.reset();
        manager.reset();
    });
    ::unsetenv ("JACK_DEFAULT_SERVER");
}
} // namespace
