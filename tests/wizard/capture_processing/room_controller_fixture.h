// A headless page controller over the real device layer on a simulated room, as the capture
// path's room tests use it: the page's events recorded, the session folders in a temporary home.
#pragma once

#include "wizard/audio/devices/device_manager_harness.h"

#include "support/controller_probe.h"
#include "support/fake_wizard_neighbours.h"
#include "support/headless_wizard_controller.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "wizard/shell/web_wizard_controller.h"

#include <functional>
#include <memory>
#include <mutex>

namespace RezovErizo::Testing
{
/** The world is the subclass's: its SetUp installs one with installRoom. The controller is made
    on the message thread and used there through onController; the page's scripts arrive on the
    message thread and are read from the test thread, under mutex. */
class RoomControllerTest : public DeviceManagerTest
{
protected:
    void installRoom (std::shared_ptr<Platform::Audio::SimulatedWorld> room)
    {
        world = std::move (room);
        Platform::Audio::installSimulatedWorld (world);
        startApplication();
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            controller.reset();
            service.reset();
            Wizard::WebWizardController::setWebViewAvailableForTesting (true);
        });
        DeviceManagerTest::TearDown();
    }

    /** The interface open at the rate with `speakers` enabled outputs, the controller over it. */
    void openAt (double rate, int speakers)
    {
        ASSERT_EQ (select ("Studio Interface", "Studio Interface", rate), "");
        makeController (speakers);
    }

    /** The controller over the open device, with `speakers` enabled outputs and microphone input 0. */
    void makeController (int speakers)
    {
        runOnMessageThread ([&] {
            state.speakerTable.enabled.assign ((size_t) speakers, true);
            state.speakerTable.isSub.assign ((size_t) speakers, false);
            state.speakerTable.isHeight.assign ((size_t) speakers, false);
            Wizard::WebWizardController::setWebViewAvailableForTesting (false);
            service = std::make_unique<Wizard::AuthenticationService>();
            controller = std::make_unique<Wizard::WebWizardController> (*manager, *service, state, &uploads, &sweeps, &logger);
            controller->setScriptTargetForTesting ([this] (const juce::String& script) {
                const std::lock_guard<std::mutex> lock (mutex);
                sent.add (script);
            });
            ControllerProbe::wizardState (*controller).micInputChannel = 0;
        });
    }

    void onController (const std::function<void (Wizard::WebWizardController&)>& work)
    {
        runOnMessageThread ([&] { work (*controller); });
    }

    std::vector<juce::var> events (const juce::String& name)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return HeadlessWizardController::pageEvents (sent, name);
    }

    TempHome home; // the session folders go here, not to the user's cache
    Wizard::WizardState state;
    FakeUploadManager uploads;
    Wizard::SweepResourceManager sweeps { nullptr };
    std::unique_ptr<Wizard::AuthenticationService> service;
    std::unique_ptr<Wizard::WebWizardController> controller;
    std::mutex mutex;
    juce::StringArray sent;
};
} // namespace RezovErizo::Testing
