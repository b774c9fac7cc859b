#pragma once

#include "platform/audio/simulated/simulated_device_type.h"
#include "simulated_devices.h"
#include "support/message_thread.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace RezovErizo::Testing
{
/** A device type that forwards to another and counts how often its device names are asked for. */
class CountingDeviceType final : public Platform::Audio::IdentifiedDeviceType
{
public:
    CountingDeviceType (std::unique_ptr<Platform::Audio::IdentifiedDeviceType> wrapped, std::shared_ptr<int> counter)
        : IdentifiedDeviceType (wrapped->getTypeName()), inner (std::move (wrapped)), nameQueries (std::move (counter)) {}

    void scanForDevices() override { inner->scanForDevices(); }
    juce::StringArray getDeviceNames (bool wantInputNames) const override
    {
        ++*nameQueries;
        return inner->getDeviceNames (wantInputNames);
    }
    int getDefaultDeviceIndex (bool forInput) const override { return inner->getDefaultDeviceIndex (forInput); }
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
    {
        return inner->getIndexOfDevice (device, asInput);
    }
    bool hasSeparateInputsAndOutputs() const override { return inner->hasSeparateInputsAndOutputs(); }
    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String& inputName) override
    {
        return inner->createDevice (outputName, inputName);
    }
    juce::String getDeviceIdentifier (const juce::String& name, bool isInput) const override
    {
        return inner->getDeviceIdentifier (name, isInput);
    }
    juce::String openDeviceIdentifier (juce::AudioIODevice& device, bool isInput) const override
    {
        return inner->openDeviceIdentifier (device, isInput);
    }

private:
    std::unique_ptr<Platform::Audio::IdentifiedDeviceType> inner;
    std::shared_ptr<int> nameQueries;
};

/** Plays the application and the controller around a device manager on a simulated world: the application
    creates the manager and calls initialise (0, 0), the controller installs its callbacks, and the device
    selection opens devices with -1 channel counts. Waits before retries are recorded, not slept. Every
    call to the manager goes to the message thread. */
class DeviceManagerTest : public SimulatedDevicesTest
{
protected:
    using Manager = Wizard::WizardAudioDeviceManager;

    void TearDown() override
    {
        stopApplication();
        SimulatedDevicesTest::TearDown();
    }

    void stopApplication()
    {
        runOnMessageThread ([this] { manager.reset(); });
    }

    /** The application's start-up, on the installed world. */
    Manager& startApplication()
    {
        runOnMessageThread ([this] {
            Manager::Options options;
            options.makeDeviceType = [this]() -> std::unique_ptr<Platform::Audio::IdentifiedDeviceType> {
                if (deviceTypeName.isNotEmpty())
                    return std::make_unique<CountingDeviceType> (
                        std::make_unique<Platform::Audio::SimulatedDeviceType> (world, deviceTypeName), nameQueries);
                return std::make_unique<CountingDeviceType> (Platform::Audio::makePreferredDeviceType(), nameQueries);
            };
            options.settleWait = [this] (std::chrono::milliseconds wait) { waits.push_back (wait); };
            options.ringFramesSetting = ringFramesSetting;
            manager = std::make_unique<Manager> (&logger, std::move (options));
            manager->initialise (0, 0);
            manager->onDeviceListChanged = [this] { ++deviceListChanges; };
            manager->onDeviceChanging = [this] { ++deviceChanges; };
        });
        flushMessages();
        return *manager;
    }

    /** Runs fn on the message thread, then lets the change messages it caused be handled, so that the test
        thread reads the manager's members once the message thread has left them. */
    void call (const std::function<void()>& fn)
    {
        runOnMessageThread (fn);
        flushMessages();
    }

    /** The device selection's open: both names, -1 channel counts, no forcing. */
    juce::String select (const juce::String& input, const juce::String& output, double rate = 0.0,
                         Manager::DeviceTopology topology = Manager::SingleDevice, int channels = -1)
    {
        juce::String result;
        call ([&] { result = manager->reinitialiseWithDevice (input, output, topology, channels, channels, rate, {}, false); });
        return result;
    }

    template <typename Fn>
    auto onMessageThread (Fn&& fn)
    {
        decltype (fn()) result {};
        call ([&] { result = fn(); });
        return result;
    }

    /** The open device's rate and block, or zeros. */
    std::pair<double, int> openFormat()
    {
        return onMessageThread ([this] {
            auto* device = manager->getJuceDeviceManager().getCurrentAudioDevice();
            return device != nullptr ? std::pair { device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples() }
                                     : std::pair { 0.0, 0 };
        });
    }

    /** The lines that start with prefix, counted from the line numbered `from` on. */
    int countLogged (const std::string& prefix, std::size_t from = 0) const
    {
        const auto lines = loggedLines();
        int count = 0;
        for (auto line = lines.begin() + std::ptrdiff_t (std::min (from, lines.size())); line != lines.end(); ++line)
            count += line->rfind (prefix, 0) == 0 ? 1 : 0;
        return count;
    }

    template <typename T>
    static std::vector<T> asVector (const juce::Array<T>& values)
    {
        return { values.begin(), values.end() };
    }

    std::unique_ptr<Manager> manager;
    std::function<int()> ringFramesSetting; // empty: the wizard configuration's
    juce::String deviceTypeName;            // empty: the preferred type; else the simulated type under this name
    std::shared_ptr<int> nameQueries = std::make_shared<int> (0);
    std::vector<std::chrono::milliseconds> waits;
    int deviceListChanges = 0, deviceChanges = 0;
};
} // namespace RezovErizo::Testing
