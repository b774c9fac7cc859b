// The device manager on JUCE's JACK type, against a JACK server of the test's own: the device selection's
// open with no rate asked finds the server's rate and its one buffer size.

#include "wizard/audio/devices/wizard_audio_device_manager.h"

#include "support/jack_system_device.h"
#include "support/jack_test_server.h"
#include "support/message_thread.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace
{
using namespace RezovErizo;
using Wizard::WizardAudioDeviceManager;

// Compares whole messages, so a line that merely begins with the text does not count.
bool loggedLine (const Wizard::WizardDebugLogger& logger, const juce::String& line)
{
    for (const auto& entry : logger.snapshot().lines)
        if (entry.message == line)
            return true;
    return false;
}

// Starts a server, points the process at it through the environment and opens "system" with no
// rate given. The rate and the block size must then be the server's, not a default of the manager.
TEST (DeviceManagerOnJack, OpensTheSystemPortsAtTheServersRateAndPeriod)
{
    Testing::JackTestServer server;
    ASSERT_TRUE (server.answered()) << server.failure();
    ::setenv ("JACK_DEFAULT_SERVER", server.name().c_str(), 1);

    // Declared before the manager, which is given a pointer to it, so the logger is destroyed
    // later.
    Wizard::WizardDebugLogger logger;
    std::unique_ptr<WizardAudioDeviceManager> manager;
    juce::String typeName;
    Testing::runOnMessageThread ([&] {
        manager = std::make_unique<WizardAudioDeviceManager> (&logger);
        manager->initialise (0, 0);
        typeName = manager->currentDeviceTypeName();
    });
    ASSERT_EQ (typeName, "JACK");
    // The ports have to be listed before a selection by name can find them.
    EXPECT_TRUE (Testing::waitForJackSystemDevice (*manager->getJuceDeviceManager().getCurrentDeviceTypeObject()));

    juce::String result;
    double rate = 0.0;
    int block = 0;
    Testing::runOnMessageThread ([&] {
        // Channel counts of -1 and a rate of 0.0 leave the choice open.
        result = manager->reinitialiseWithDevice ("system", "system", WizardAudioDeviceManager::SingleDevice, -1, -1, 0.0,
                                                  {}, false);
        if (auto* device = manager->getJuceDeviceManager().getCurrentAudioDevice())
        {
            rate = device->getCurrentSampleRate();
            block = device->getCurrentBufferSizeSamples();
        }
    });
    EXPECT_EQ (result, "");
    EXPECT_EQ (rate, 48000.0);
    EXPECT_EQ (block, 256);
    EXPECT_TRUE (loggedLine (logger, "Actual configuration:"));
    EXPECT_EQ (manager->getDeviceState(), WizardAudioDeviceManager::Initialized);
    // Four callbacks show that audio really runs, beyond the open having succeeded.
    EXPECT_TRUE (Testing::waitUntil ([&] { return manager->getMasterCallback().callbackCount() >= 4; }));

    // Destroyed on the message thread, where it was made, and while the server and the variable
    // naming it still exist.
    Testing::runOnMessageThread ([&] { manager.reset(); });
    ::unsetenv ("JACK_DEFAULT_SERVER");
}
} // namespace
