#pragma once

// The device-selection tests' fixture: a controller whose device layer is the real one over a
// simulated world, driven through the page's native functions.

#include "support/consenting_telemetry.h"
#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "wizard/audio/devices/simulated_devices.h"
#include "wizard/shell/page_navigator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace RezovErizo::Testing
{
namespace Audio = Platform::Audio;

inline Audio::SimulatedDeviceDescription interfaceA (int inputs = 8, int outputs = 8)
{
    return simulatedDevice ("Interface A", inputs, outputs, "uidA");
}

/** The standard world: a duplex interface, an input-only microphone, a duplex device whose UID holds the
    key separator, and a virtual loopback device. */
inline std::vector<Audio::SimulatedDeviceDescription> standardWorld()
{
    return { interfaceA(), simulatedDevice ("USB Mic", 2, 0), simulatedDevice ("Box", 2, 2, "box|1"),
             simulatedDevice ("BlackHole 2ch", 2, 2) };
}

class DeviceSelectionNativesTest : public SimulatedDevicesTest
{
protected:
    void TearDown() override
    {
        stop();
        SimulatedDevicesTest::TearDown();
    }

    /** The application's start on that world: the device layer, initialised, then the controller.
        beforeLayer (when set) changes the world before the device layer first looks at it. */
    HeadlessWizardController& start (std::vector<Audio::SimulatedDeviceDescription> devices, bool withType = true,
                                     const std::function<void()>& beforeLayer = {})
    {
        install (std::move (devices));
        if (beforeLayer)
            beforeLayer();
        runOnMessageThread ([&] {
            Wizard::WizardAudioDeviceManager::Options options;
            if (! withType)
                options.makeDeviceType = [] { return std::unique_ptr<Audio::IdentifiedDeviceType>(); };
            options.settleWait = [] (std::chrono::milliseconds) {};
            manager = std::make_unique<Wizard::WizardAudioDeviceManager> (&logger, std::move (options));
            manager->initialise (0, 0);
        });
        HeadlessWizardController::Config config;
        config.deviceLayer = manager.get();
        telemetry = std::make_unique<ConsentingTelemetry>();
        harness = std::make_unique<HeadlessWizardController> (config);
        return *harness;
    }

    void stop()
    {
        harness.reset();
        telemetry.reset();
        runOnMessageThread ([this] { manager.reset(); });
    }

    void onController (const std::function<void (Wizard::WebWizardController&)>& work)
    {
        runOnMessageThread ([&] { work (*harness->controller); });
    }

    juce::var lastEvent (const juce::String& name) const
    {
        const auto all = harness->events (name);
        return all.empty() ? juce::var ("<none>") : all.back();
    }

    /** Selects a device as the page does and answers its onDeviceSelected. */
    juce::var select (const juce::String& token, std::optional<double> rate = std::nullopt)
    {
        juce::Array<juce::var> args { token };
        if (rate.has_value())
            args.add (*rate);
        const auto before = harness->events ("onDeviceSelected").size();
        harness->call ("selectDevice", args);
        const auto after = harness->events ("onDeviceSelected");
        EXPECT_EQ (after.size(), before + 1);
        return after.empty() ? juce::var() : after.back();
    }

    double openRate()
    {
        double rate = 0.0;
        runOnMessageThread ([&] {
            if (auto* device = manager->getJuceDeviceManager().getCurrentAudioDevice())
                rate = device->getCurrentSampleRate();
        });
        return rate;
    }

    bool anyDeviceOpen()
    {
        bool open = false;
        runOnMessageThread ([&] { open = manager->getJuceDeviceManager().getCurrentAudioDevice() != nullptr; });
        return open;
    }

    Wizard::WizardState& state() { return harness->state; }

    void goTo (int page)
    {
        onController ([page] (Wizard::WebWizardController& c) { ControllerProbe::handlePageChanged (c, page); });
    }

    std::unique_ptr<Wizard::WizardAudioDeviceManager> manager;
    std::unique_ptr<ConsentingTelemetry> telemetry;
    std::unique_ptr<HeadlessWizardController> harness;
};

} // namespace RezovErizo::Testing
