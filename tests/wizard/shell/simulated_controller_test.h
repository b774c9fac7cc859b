#pragma once

// A controller whose device layer is the real one over a simulated world, and whose telemetry
// admits everything (a fresh admission state per test).
#include "support/consenting_telemetry.h"
#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "wizard/audio/devices/simulated_devices.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace RezovErizo::Testing
{
/** The real device layer over the installed simulated world, its settle waits skipped; made
    on the message thread. Destroy it there too, after the controller that borrows it. */
inline std::unique_ptr<Wizard::WizardAudioDeviceManager> simulatedDeviceLayer (Wizard::WizardDebugLogger& logger)
{
    std::unique_ptr<Wizard::WizardAudioDeviceManager> layer;
    runOnMessageThread ([&] {
        Wizard::WizardAudioDeviceManager::Options options;
        options.settleWait = [] (std::chrono::milliseconds) {};
        layer = std::make_unique<Wizard::WizardAudioDeviceManager> (&logger, std::move (options));
        layer->initialise (0, 0);
    });
    return layer;
}

class SimulatedControllerTest : public SimulatedDevicesTest
{
protected:
    using Controller = Wizard::WebWizardController;

    void TearDown() override
    {
        harness.reset();
        telemetry.reset();
        runOnMessageThread ([this] { manager.reset(); });
        SimulatedDevicesTest::TearDown();
    }

    /** withSweeps: the controller gets sweep resources, and so a measurement manager. */
    void start (std::vector<Platform::Audio::SimulatedDeviceDescription> devices, bool withSweeps = false,
                Platform::Audio::RoomDescription room = {})
    {
        install (std::move (devices), std::move (room));
        manager = simulatedDeviceLayer (logger);
        HeadlessWizardController::Config config;
        config.deviceLayer = manager.get();
        config.withSweeps = withSweeps;
        telemetry = std::make_unique<ConsentingTelemetry> (&logger);
        harness = std::make_unique<HeadlessWizardController> (config);
    }

    void onController (const std::function<void (Controller&)>& work)
    {
        runOnMessageThread ([&] { work (*harness->controller); });
    }

    /** Opens the device of that page token through the page's "selectDevice"; a refusal fails the test. */
    bool select (const juce::String& token)
    {
        harness->call ("selectDevice", juce::Array<juce::var> { token });
        const auto events = harness->events ("onDeviceSelected");
        if (! events.empty() && ! (bool) events.back()["success"])
            ADD_FAILURE() << events.back()["error"].toString();
        return ! events.empty() && (bool) events.back()["success"];
    }

    /** The queued device-loss telemetry events, oldest first. */
    std::vector<Wizard::WizardTelemetry::Event> lossReports() const
    {
        std::vector<Wizard::WizardTelemetry::Event> out;
        for (auto& e : telemetry->queued())
            if (e.kind == "device_lost")
                out.push_back (e);
        return out;
    }

    std::unique_ptr<Wizard::WizardAudioDeviceManager> manager;
    std::unique_ptr<ConsentingTelemetry> telemetry;
    std::unique_ptr<HeadlessWizardController> harness;
};
} // namespace RezovErizo::Testing
