#pragma once

#include "platform/audio/identified_device_type.h"
#include "platform/audio/simulated/simulated_world.h"

#include <memory>

namespace RezovErizo::Platform::Audio
{
/** The JUCE device type of a simulated world: its present devices by name, opened as streams of the world.
    A device with both sides opens as one stream; an input and an output of different devices open
    together only when they share a rate (each runs on its own clock). The type's name is "Simulated" unless
    a test names it otherwise ("ASIO", an exclusive-mode type), so that code choosing by the type's name
    takes the branch of that type. A device whose open faults say so makes createDevice throw.

    Threads: the type's calls on the message thread. The world's property listener for the device list runs
    on its notifier thread and hands the change to the message thread, where the type rescans and tells its
    listeners. */
class SimulatedDeviceType final : public IdentifiedDeviceType
{
public:
    explicit SimulatedDeviceType (std::shared_ptr<SimulatedWorld> world, const juce::String& name = typeName);
    ~SimulatedDeviceType() override;

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName,
                                       const juce::String& inputDeviceName) override;

    juce::String getDeviceIdentifier (const juce::String& name, bool isInput) const override;
    juce::String openDeviceIdentifier (juce::AudioIODevice& device, bool isInput) const override;

    static constexpr const char* typeName = "Simulated";

private:
    struct Listed
    {
        juce::String name, uid;
        bool isDefault = false;
    };
    static void deviceListChanged (AudioObjectId, std::uint32_t, const PropertyAddress*, void* clientValue);

    const std::shared_ptr<SimulatedWorld> world;
    juce::Array<Listed> inputs, outputs;  // message thread
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
};
} // namespace RezovErizo::Platform::Audio
