#include "platform/audio/device_type_factory.h"

#include "platform/audio/identified_juce_device_type.h"
#include "platform/audio/simulated/simulated_device_type.h"
#include "platform/audio/simulated/simulated_property_service.h"

#include <jack/jack.h>

#include <mutex>

namespace RezovErizo::Platform::Audio
{
namespace
{
std::mutex worldMutex;
std::shared_ptr<SimulatedWorld> simulatedWorld;  // guarded by worldMutex

/** Whether a JACK server runs: a client that may not start one opens and closes at once. */
bool jackServerAnswers()
{
    jack_status_t status {};
    auto* client = jack_client_open ("rezoverizo-probe", JackNoStartServer, &status);
    if (client == nullptr)
        return false;
    jack_client_close (client);
    return true;
}

std::unique_ptr<juce::AudioIODeviceType> juceType (const juce::String& name)
{
    std::unique_ptr<juce::AudioIODeviceType> type;
    if (name == "JACK")
        type.reset (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
    else if (name == "ALSA")
        type.reset (juce::AudioIODeviceType::createAudioIODeviceType_ALSA());
    return type;
}

juce::String machineTypeName()
{
    if (juceType ("JACK") != nullptr && jackServerAnswers())
        return "JACK";
    return "ALSA";
}
} // namespace

void installSimulatedWorld (std::shared_ptr<SimulatedWorld> world)
{
    {
        const std::lock_guard lock (worldMutex);
        simulatedWorld = world;
    }
    installAudioPropertyService (world == nullptr ? nullptr : std::make_shared<SimulatedPropertyService> (world));
}

std::shared_ptr<SimulatedWorld> installedSimulatedWorld()
{
    const std::lock_guard lock (worldMutex);
    return simulatedWorld;
}

juce::String preferredDeviceTypeName()
{
    return installedSimulatedWorld() != nullptr ? juce::String (SimulatedDeviceType::typeName) : machineTypeName();
}

std::unique_ptr<IdentifiedDeviceType> makePreferredDeviceType()
{
    if (auto world = installedSimulatedWorld())
        return std::make_unique<SimulatedDeviceType> (std::move (world));
    const auto name = machineTypeName();
    auto inner = juceType (name);
    if (inner == nullptr)
        return nullptr;
    return std::make_unique<IdentifiedJuceDeviceType> (
        std::move (inner), name == "JACK" ? IdentifiedJuceDeviceType::Identify (
                               [] (const juce::String& n, bool) { return jackIdentifier (n); })
                                          : IdentifiedJuceDeviceType::Identify (
                                              [] (const juce::String& n, bool) { return identifierFromPropertyService (n); }));
}
} // namespace RezovErizo::Platform::Audio
