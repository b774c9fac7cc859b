// A headless page controller over the real device layer on a simulated room, as the capture
// path's room tests use it: the page's events recorded, the session folders in a temporary home.
#pragma once

#include "wizard/audio/devices/device_manager_harness.h"

#include "support/controller_probe.h"
#include "support/fake_wizard_neighbours.h"
#include "support/headless_wizard_controller.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "wizard/clock/monotonic_clock.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/shell/page_navigator.h"
#include "wizard/shell/web_wizard_controller.h"

#include "support/wait_until.h"

#include <cmath>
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

    /** A pair of two simulated devices on clocks of their own and the path between them, in paced
        time, with block host times on the monotonic clock as a sound card's are. */
    void installPairRoom (std::vector<Platform::Audio::SimulatedDeviceDescription> devices, Platform::Audio::RoomDescription room)
    {
        world = std::make_shared<Platform::Audio::SimulatedWorld> (std::move (devices), std::move (room),
                                                                   Platform::Audio::SimulatedTime::paced);
        world->setHostTimeOrigin (std::uint64_t (Wizard::monotonicNowNs() - std::llround (world->nowSeconds() * 1e9)));
        Platform::Audio::installSimulatedWorld (world);
        startApplication();
    }

    /** Opens the pair with `speakers` enabled outputs, the controller over it, and runs its clock
        gate on Sample Rate Check, which must pass before a capture may start. */
    void openPairAndPassItsClockGate (const juce::String& input, const juce::String& output, int speakers)
    {
        ASSERT_EQ (select (input, output, 48000.0, Manager::TwoStreamPair), "");
        makeController (speakers);
        onController ([&] (Wizard::WebWizardController& ctl) {
            state.deviceSelection.split = true;
            state.deviceSelection.inputDeviceName = input;
            state.deviceSelection.outputDeviceName = output;
            ControllerProbe::setCurrentPage (ctl, 4); // Sample Rate Check
            ControllerProbe::runClockGate (ctl, Wizard::WebWizardController::ClockGateContext::SampleRateCheck);
        });
        ASSERT_TRUE (waitUntil ([&] {
            int applied = 0;
            onController ([&] (Wizard::WebWizardController& ctl) { applied = ControllerProbe::clockGate (ctl).clockGateVerdictsApplied; });
            return applied >= 1;
        }, 600000)); // a hang guard: the gate listens in real time on a machine that may be busy
        onController ([] (Wizard::WebWizardController& ctl) {
            const auto& outcome = ControllerProbe::clockGate (ctl).clockGateOutcome;
            ASSERT_TRUE (outcome.has_value());
            ASSERT_TRUE (outcome->verdict.pass) << juce::JSON::toString (outcome->json);
        });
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
