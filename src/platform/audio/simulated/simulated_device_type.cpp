/*
 * Presents the world's present devices as a JUCE device type. A scan copies them into an input
 * list and an output list, and the name, index and identifier lookups answer from those copies
 * until the next scan, so a caller scans before asking for names or creating a device. Changes to
 * the world's device list come in through a property listener and are handed to the message
 * thread, which rescans and then tells the type's own listeners. Devices are created by name,
 * while an existing device is matched by its uid.
 */
#include "platform/audio/simulated/simulated_device_type.h"

#include "platform/audio/simulated/simulated_audio_device.h"

#include <stdexcept>

namespace RezovErizo::Platform::Audio
{
namespace
{
const PropertyAddress devicesAddress { Selector::devices };
}

SimulatedDeviceType::SimulatedDeviceType (std::shared_ptr<SimulatedWorld> worldIn, const juce::String& name)
    : IdentifiedDeviceType (name), world (std::move (worldIn))
{
    world->propertyListeners().add (systemObject, devicesAddress, deviceListChanged, this);
}

SimulatedDeviceType::~SimulatedDeviceType()
{
    *alive = false;
    world->propertyListeners().remove (systemObject, devicesAddress, deviceListChanged, this);
}

void SimulatedDeviceType::deviceListChanged (AudioObjectId, std::uint32_t, const PropertyAddress*, void* clientValue)
{
    auto* type = static_cast<SimulatedDeviceType*> (clientValue);
    // The closure holds its own share of the flag, so the flag outlives the type. A change still
    // queued when the type is destroyed finds it false and returns before using the raw pointer.
    juce::MessageManager::callAsync ([type, alive = type->alive] {
        if (! *alive)
            return;
        type->scanForDevices();
        type->callDeviceChangeListeners();
    });
}

void SimulatedDeviceType::scanForDevices()
{
    inputs.clear();
    outputs.clear();
    for (const auto& [id, description] : world->presentDevices())
    {
        // A device with channels on both sides lands in both lists; one with 2 inputs and 0
        // outputs appears among the inputs alone.
        if (description.inputChannels > 0)
            inputs.add ({ description.name, description.uid, description.defaultInput });
        if (description.outputChannels > 0)
            outputs.add ({ description.name, description.uid, description.defaultOutput });
    }
}

juce::StringArray SimulatedDeviceType::getDeviceNames (bool wantInputNames) const
{
    juce::StringArray names;
    for (const auto& listed : wantInputNames ? inputs : outputs)
        names.add (listed.name);
    return names;
}

int SimulatedDeviceType::getDefaultDeviceIndex (bool forInput) const
{
    const auto& list = forInput ? inputs : outputs;
    for (int i = 0; i < list.size(); ++i)
        if (list.getReference (i).isDefault)
            return i;
    // With no default marked, or an empty list, the answer is still 0, so an index from here does
    // not prove that a device exists.
    return 0;
}

int SimulatedDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    auto* simulated = dynamic_cast<SimulatedAudioDevice*> (device);
    if (simulated == nullptr)
        return -1;
    const auto& list = asInput ? inputs : outputs;
    // Compared by uid because two devices may share a name and a rename may leave the open device
    // with an old one.
    for (int i = 0; i < list.size(); ++i)
        if (list.getReference (i).uid == simulated->uidOf (asInput))
            return i;
    return -1;
}

juce::AudioIODevice* SimulatedDeviceType::createDevice (const juce::String& outputDeviceName,
                                                        const juce::String& inputDeviceName)
{
    const auto uidOfName = [] (const juce::Array<Listed>& list, const juce::String& name)
    {
        // The first device of that name wins. An empty uid means the name is not listed on that
        // side.
        for (const auto& listed : list)
            if (listed.name == name)
                return listed.uid;
        return juce::String();
    };
    const auto outputUid = uidOfName (outputs, outputDeviceName);
    const auto inputUid = uidOfName (inputs, inputDeviceName);
    if (outputUid.isEmpty() && inputUid.isEmpty())
        return nullptr;
    // A fault on either side is enough to throw; the output is looked at first.
    for (const auto& uid : { outputUid, inputUid })
        if (const auto description = world->device (world->idOf (uid.toStdString()));
            description && description->openFaults.createThrows)
            throw std::runtime_error ("simulated device creation failure");
    // A side whose name was not found is passed with both name and uid empty, so the device is
    // made for the other side alone. The caller owns the returned object.
    return new SimulatedAudioDevice (world, getTypeName(), outputUid.isEmpty() ? juce::String() : outputDeviceName, outputUid,
                                     inputUid.isEmpty() ? juce::String() : inputDeviceName, inputUid);
}

juce::String SimulatedDeviceType::getDeviceIdentifier (const juce::String& name, bool isInput) const
{
    for (const auto& listed : isInput ? inputs : outputs)
        if (listed.name == name)
            return listed.uid;
    return {};
}

juce::String SimulatedDeviceType::openDeviceIdentifier (juce::AudioIODevice& device, bool isInput) const
{
    // The cast yields null for a device of another type, which gets the same empty answer as a
    // closed one.
    auto* simulated = dynamic_cast<SimulatedAudioDevice*> (&device);
    return simulated == nullptr || ! simulated->isOpen() ? juce::String() : simulated->uidOf (isInput);
}
} // namespace RezovErizo::Platform::Audio
