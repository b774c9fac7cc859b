// The page's device list and selection on JUCE's JACK type, against a JACK server of the test's own with
// two capture and eight playback ports.

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "support/jack_test_server.h"
#include "support/wait_until.h"

#include "wizard/shell/wizard_pages.h"
#include "wizard/shell/page_navigator.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace RezovErizo::Testing
{
namespace
{
TEST (DeviceSelectionOnJack, ListsOpensAndSizesTheSystemDevice)
{
    // The port counts, 2 capture and 8 playback, return below as the device's channels and as the
    // rows of the two pages.
    JackTestServer server ({ "-C", "2", "-P", "8" });
    ASSERT_TRUE (server.answered()) << server.failure();
    ::setenv ("JACK_DEFAULT_SERVER", server.name().c_str(), 1);

    // The controller's config holds a plain pointer to this manager, so the manager is built first
    // and destroyed last.
    std::unique_ptr<Wizard::WizardAudioDeviceManager> manager;
    Wizard::WizardDebugLogger layerLogger;
    runOnMessageThread ([&] {
        manager = std::make_unique<Wizard::WizardAudioDeviceManager> (&layerLogger);
        manager->initialise (0, 0);
    });
    HeadlessWizardController::Config config;
    config.deviceLayer = manager.get();
    auto page = std::make_unique<HeadlessWizardController> (config);

    // The server's "system" client can be refused for a moment while another test's server comes or goes.
    juce::var system;
    // Each poll asks for a new list and looks only at the latest event. An entry named "system" is
    // kept as it came, because its id is needed for the selection.
    EXPECT_TRUE (waitUntil ([&] {
        page->call ("refreshDevices");
        const auto lists = page->events ("onDevicesLoaded");
        if (lists.empty() || ! lists.back().isArray())
            return false;
        for (const auto& entry : *lists.back().getArray())
            if (entry["name"].toString() == "system")
                system = entry;
        return ! system.isVoid();
    }));
    // Fatal, since without the entry there is no id to select and the remaining checks would mean
    // nothing.
    ASSERT_FALSE (system.isVoid());
    EXPECT_EQ (system["type"].toString(), "JACK");

    page->call ("selectDevice", { system["id"] });
    const auto selected = page->events ("onDeviceSelected");
    ASSERT_EQ (selected.size(), 1u);
    EXPECT_TRUE ((bool) selected[0]["success"]) << juce::JSON::toString (selected[0]);
    EXPECT_EQ ((double) selected[0]["sampleRate"], 48000.0);
    EXPECT_EQ ((int) selected[0]["inputChannels"], 2);
    EXPECT_EQ ((int) selected[0]["outputChannels"], 8);

    // The page changes make the controller send its channel rows: the speaker page one per
    // playback port, 8 here, and the microphone page one per capture port, 2 here.
    runOnMessageThread ([&] {
        ControllerProbe::handlePageChanged (*page->controller, Wizard::Pages::speakerConfiguration);
        ControllerProbe::handlePageChanged (*page->controller, Wizard::Pages::selectMicrophone);
    });
    const auto rows = page->events ("onSpeakerConfig");
    ASSERT_FALSE (rows.empty());
    EXPECT_EQ (rows.back().size(), 8);
    const auto mics = page->events ("onMicChannels");
    ASSERT_FALSE (mics.empty());
    EXPECT_EQ (mics.back().size(), 2);

    // The controller goes before the manager it points to, and the manager is destroyed on the
    // message thread where it was made.
    page.reset();
    runOnMessageThread ([&] { manager.reset(); });
    ::unsetenv ("JACK_DEFAULT_SERVER");
}
} // namespace
} // namespace RezovErizo::Testing
