/*
 * Chooses the device type the program runs on: the simulated world when one is installed, else
 * JACK if its server answers, else ALSA. Installing a world also replaces the process's property
 * service and the input device probe, so that these agree with the device type. The world and the
 * two objects that follow its files are shared under worldMutex.
 */
#include "platform/audio/device_type_factory.h"

#include "platform/audio/identified_juce_device_type.h"
#include "platform/audio/jack_server.h"
#include "platform/audio/microphone_permission_service.h"
#include "platform/audio/simulated/simulated_device_type.h"
#include "platform/audio/simulated/simulated_events_file.h"
#include "platform/audio/simulated/simulated_placement_file.h"
#include "platform/audio/simulated/simulated_property_service.h"
#include "platform/audio/simulated/simulated_room_file.h"

#include <iostream>
#include <mutex>

namespace RezovErizo::Platform::Audio
{
namespace
{
std::mutex worldMutex;
std::shared_ptr<SimulatedWorld> simulatedWorld;  // guarded by worldMutex
std::unique_ptr<SimulatedPlacementFile> placementFile;  // guarded by worldMutex: follows simulatedWorld's microphone
std::unique_ptr<SimulatedEventsFile> eventsFile;        // guarded by worldMutex: plays simulatedWorld's device events

// Null for any other name, and also when JUCE was built without the type asked for.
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
    // JUCE must offer the type and a server must answer now, so two calls can give different names
    // as the server comes and goes.
    if (juceType ("JACK") != nullptr && queryJackServer().has_value())
        return "JACK";
    return "ALSA";
}
} // namespace

void installSimulatedWorld (std::shared_ptr<SimulatedWorld> world)
{
    std::unique_ptr<SimulatedPlacementFile> followed;  // stopped outside the lock
    std::unique_ptr<SimulatedEventsFile> played;
    {
        const std::lock_guard lock (worldMutex);
        simulatedWorld = world;
        // The followers belong to the world being replaced, so they leave together with it under
        // one lock. Their destructors run after the unlock and so cannot hold up other users of
        // worldMutex.
        followed = std::move (placementFile);
        played = std::move (eventsFile);
    }
    followed.reset();
    played.reset();
    // A null world passes null on, which puts the machine's service back.
    installAudioPropertyService (world == nullptr ? nullptr : std::make_shared<SimulatedPropertyService> (world));
    // The simulated machine's input devices are the ones the microphone permission follows.
    installInputDeviceProbe (world == nullptr ? std::function<bool()>() : [] { return true; });
}

// False with an empty error means that the room variable is not set; a refused speed also returns
// false, but with the reason in error.
bool installSimulatedWorldFromEnvironment (juce::String& error)
{
    error = {};
    const auto path = juce::SystemStats::getEnvironmentVariable (simulatedAudioSetting, {});
    if (path.isEmpty())
        return false;
    double speed = 1.0;
    const auto speedText = juce::SystemStats::getEnvironmentVariable (simulatedAudioSpeedSetting, {}).trim();
    if (speedText.isNotEmpty())
    {
        // Signs, exponents and letters become 0 and fail the range check below: "2.5" gives 2.5,
        // while "2x" is refused instead of being read as 2. An unset variable keeps the speed at
        // 1.
        speed = speedText.containsOnly ("0123456789.") ? speedText.getDoubleValue() : 0.0;
        if (! (speed >= 1.0 && speed <= 16.0))
        {
            error = juce::String (simulatedAudioSpeedSetting) + ": \"" + speedText + "\" is not a speed from 1 to 16";
            return false;
        }
    }
    // A relative path is taken from the working directory; an absolute one is used as it stands.
    const auto room = readSimulatedRoomFile (juce::File::getCurrentWorkingDirectory().getChildFile (path), error);
    if (! room)
        return false;
    // A program run on a room has nobody to advance time: its devices keep their own pace.
    const auto world = std::make_shared<SimulatedWorld> (room->devices, room->room, SimulatedTime::paced, speed);
    // This has to come before the followers are stored, because installing a world discards the
    // ones held at that moment.
    installSimulatedWorld (world);
    // The microphone's placement follows its file for as long as the world is installed. What the
    // file says goes to standard error, where the room's other words go.
    if (const auto placement = juce::SystemStats::getEnvironmentVariable (simulatedAudioPlacementSetting, {}); placement.isNotEmpty())
    {
        auto followed = std::make_unique<SimulatedPlacementFile> (
            world, juce::File::getCurrentWorkingDirectory().getChildFile (placement),
            [] (const juce::String& line) { std::cerr << line.toStdString() << std::endl; });
        const std::lock_guard lock (worldMutex);
        // The follower was built without the lock, so another thread may have installed a
        // different world meanwhile. It is then dropped, and since it was declared before the lock
        // it is destroyed after the unlock.
        if (simulatedWorld == world)
            placementFile = std::move (followed);
    }
    // So do the things that happen to its devices, written to the events file while the program runs.
    if (const auto events = juce::SystemStats::getEnvironmentVariable (simulatedAudioEventsSetting, {}); events.isNotEmpty())
    {
        auto played = std::make_unique<SimulatedEventsFile> (
            world, juce::File::getCurrentWorkingDirectory().getChildFile (events),
            [] (const juce::String& line) { std::cerr << line.toStdString() << std::endl; });
        const std::lock_guard lock (worldMutex);
        // The same check as for the placement file. The result stays true either way: it reports
        // that the world was installed, not that its files are followed.
        if (simulatedWorld == world)
            eventsFile = std::move (played);
    }
    return true;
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
    // Test and use share one copy of the pointer, so a world removed by another thread in between
    // cannot become null here.
    if (auto world = installedSimulatedWorld())
        return std::make_unique<SimulatedDeviceType> (std::move (world));
    // Asked once and reused, so that the type and the identifier function chosen below match even
    // if the JACK server stops in between.
    const auto name = machineTypeName();
    auto inner = juceType (name);
    if (inner == nullptr)
        return nullptr;
    // Each lambda has a type of its own, so both are converted to Identify to give the conditional
    // one common type.
    return std::make_unique<IdentifiedJuceDeviceType> (
        std::move (inner), name == "JACK" ? IdentifiedJuceDeviceType::Identify (
                               [] (const juce::String& n, bool) { return jackIdentifier (n); })
                                          : IdentifiedJuceDeviceType::Identify (
                                              [] (const juce::String& n, bool) { return identifierFromPropertyService (n); }));
}
} // namespace RezovErizo::Platform::Audio
