/*
 * Answers audio property calls from the world's current descriptions, with the configured faults
 * laid over the answers. One function encodes a property's value as bytes, and the existence, size
 * and read calls all go through it, so they agree on what exists unless a fault makes them differ.
 * Values are computed anew for each call, so a device can disappear or change between asking for a
 * size and reading the data. Writes reach the world for the nominal rate and the buffer size only,
 * and listeners are kept in the world's own registry.
 */
#include "platform/audio/simulated/simulated_property_service.h"

#include "platform/audio/property_values.h"

#include <algorithm>
#include <cstring>

namespace RezovErizo::Platform::Audio
{
SimulatedPropertyService::SimulatedPropertyService (std::shared_ptr<SimulatedWorld> worldIn) : world (std::move (worldIn)) {}

// An empty result means no fault. A device that is not there also gives none, which leaves it to
// the value lookup to report the bad object.
std::optional<PropertyFault> SimulatedPropertyService::faultOf (AudioObjectId object, Selector selector) const
{
    if (object == systemObject)
        return world->systemObjectFault (selector);
    const auto description = world->device (object);
    if (! description)
        return std::nullopt;
    const auto found = description->faults.find (selector);
    return found == description->faults.end() ? std::nullopt : std::optional (found->second);
}

// Works through the kinds of object in turn: clients, the system object, then devices. Callers
// must judge by the status and not by emptiness, because an empty value with an ok status is a
// real value of zero bytes. In the device part, each break leads to the unknown property status at
// the end.
std::vector<std::uint8_t> SimulatedPropertyService::valueOf (AudioObjectId object, const PropertyAddress& address,
                                                             std::uint32_t qualifierSize, const void* qualifier,
                                                             PropertyStatus& status) const
{
    status = Status::ok;
    if (object >= SimulatedWorld::firstClientObject)
    {
        const auto clients = world->clients();
        // A client's id is its position in the current list, not a lasting identity. With three
        // clients the offsets 0 to 2 are valid and 3 is a bad object.
        const auto index = std::size_t (object - SimulatedWorld::firstClientObject);
        if (index >= clients.size())
        {
            status = Status::badObject;
            return {};
        }
        const auto& client = clients[index];
        switch (address.selector)
        {
            case Selector::processId: return bytesOf (client.pid);
            case Selector::processIsRunningOutput: return bytesOf (std::uint32_t (client.runningOutput ? 1 : 0));
            case Selector::processOutputDevices:
            {
                std::vector<AudioObjectId> ids;
                // An id alone is not enough, since an unplugged device keeps its id. Devices that
                // are not present are left out of the list.
                for (const auto& uid : client.outputUids)
                    if (const auto id = world->idOf (uid); id != noObject && world->device (id))
                        ids.push_back (id);
                return bytesOfArray (ids);
            }
            default: status = Status::unknownProperty; return {};
        }
    }
    if (object == systemObject && (address.selector == Selector::processObjects || address.selector == Selector::processTapSupport))
    {
        if (address.selector == Selector::processTapSupport)
            return bytesOf (std::uint32_t (world->processTapSupport() ? 1 : 0));
        // Without support the client list does not exist as a property at all, which differs from
        // an empty list. The support flag itself can be read either way.
        if (! world->processTapSupport())
        {
            status = Status::unknownProperty;
            return {};
        }
        std::vector<AudioObjectId> ids;
        // Ids are handed out by position here, matching how the client branch above turns an id
        // back into an index.
        for (std::size_t i = 0; i < world->clients().size(); ++i)
            ids.push_back (SimulatedWorld::firstClientObject + AudioObjectId (i));
        return bytesOfArray (ids);
    }
    if (object == systemObject)
    {
        std::vector<ListedDevice> listed;
        for (const auto& [id, description] : world->presentDevices())
            listed.push_back ({ id, description.uid, description.defaultInput, description.defaultOutput });
        // The only place where the qualifier is used; the other branches ignore it.
        return systemObjectValue (listed, address, qualifierSize, qualifier, status);
    }

    const auto description = world->device (object);
    if (! description)
    {
        status = Status::badObject;
        return {};
    }
    // Any scope other than input or output counts as 0 channels.
    const auto channelsOf = [&] (Scope scope)
    { return scope == Scope::input ? description->inputChannels : scope == Scope::output ? description->outputChannels : 0; };
    switch (address.selector)
    {
        case Selector::name: return bytesOfText (description->name);
        case Selector::deviceUid: return bytesOfText (description->uid);
        case Selector::modelUid: return bytesOfText (description->modelUid);
        case Selector::objectClass: return bytesOf (description->objectClass);
        case Selector::transportType: return bytesOf (description->transport);
        // A constant is enough, because a device that is not there was already answered as a bad
        // object.
        case Selector::deviceIsAlive: return bytesOf (std::uint32_t (1));
        case Selector::hogMode: return bytesOf (description->hogOwner);
        case Selector::streamConfiguration:
            if (address.scope == Scope::global)
                break;
            // A side without channels has the property with an empty value, so its size is 0 and
            // the status stays ok. The global scope, by contrast, does not have the property.
            if (channelsOf (address.scope) <= 0)
                return {};
            return bytesOf (std::uint32_t (channelsOf (address.scope)));
        case Selector::availableNominalSampleRates: return bytesOfRanges (description->rateRanges);
        case Selector::nominalSampleRate: return bytesOf (description->nominalRate);
        case Selector::bufferFrameSizeRange: return bytesOfRanges ({ description->bufferSizeRange });
        case Selector::processorOverload: return bytesOf (std::uint32_t (0));
        // Raised to 0 before the unsigned conversion, where -1 would become 4294967295.
        case Selector::bufferFrameSize: return bytesOf (std::uint32_t (std::max (description->bufferFrames, 0)));
        case Selector::preferredChannelLayout:
        {
            if (address.scope != Scope::output || ! description->preferredLayout)
                break;
            const auto& layout = *description->preferredLayout;
            // The layout travels as words: tag, bitmap, number of labels, then the labels. Two
            // labels make five words in all; a layout given by tag or bitmap alone has a count of
            // 0 and three words.
            std::vector<std::uint32_t> words { layout.tag, layout.bitmap, std::uint32_t (layout.labels.size()) };
            words.insert (words.end(), layout.labels.begin(), layout.labels.end());
            return bytesOfArray (words);
        }
        case Selector::latency:
        case Selector::safetyOffset:
            if (address.scope == Scope::global)
                break;
            // The safety offset is always 0, so the whole simulated delay of a side is in its
            // latency.
            return bytesOf (std::uint32_t (address.selector == Selector::safetyOffset
                                               ? 0
                                               : address.scope == Scope::input ? description->inputLatency : description->outputLatency));
        case Selector::activeSubDeviceList:
        case Selector::fullSubDeviceList:
        {
            if (description->objectClass != ObjectClass::aggregateDevice)
                break;
            if (address.selector == Selector::fullSubDeviceList)
            {
                // The uids stand one after another, each closed by a zero byte: members "a" and
                // "bc" give a, 0, b, c, 0. Configured members are listed even when they are not
                // present, unlike the active list below.
                std::vector<std::uint8_t> bytes;
                for (const auto& uid : description->memberUids)
                {
                    bytes.insert (bytes.end(), uid.begin(), uid.end());
                    bytes.push_back (0);
                }
                return bytes;
            }
            std::vector<AudioObjectId> ids;
            for (const auto& uid : description->activeMemberUids)
                if (const auto id = world->idOf (uid); id != noObject && world->device (id))
                    ids.push_back (id);
            return bytesOfArray (ids);
        }
        case Selector::volumeScalar:
        case Selector::volumeDecibels:
        case Selector::volumeRangeDecibels:
        case Selector::mute:
        {
            if (address.scope != Scope::input)
                break;
            // Elements are looked up exactly, so a device described with element 0 alone has no
            // volume property on channel 1.
            const auto found = description->inputVolumes.find (address.element);
            if (found == description->inputVolumes.end())
                break;
            const auto& v = found->second;
            if (address.selector == Selector::volumeScalar)
                return bytesOf (v.scalar);
            if (address.selector == Selector::volumeDecibels && v.hasDb)
                return bytesOf (v.db);
            if (address.selector == Selector::volumeRangeDecibels && v.hasRange)
                return bytesOfRanges ({ { v.minDb, v.maxDb } });
            if (address.selector == Selector::mute && v.hasMute)
                return bytesOf (std::uint32_t (v.muted ? 1 : 0));
            // Reached when the element exists but its description leaves out this value, for
            // example decibels with hasDb false. The scalar has no such switch.
            break;
        }
        default: break;
    }
    status = Status::unknownProperty;
    return {};
}

bool SimulatedPropertyService::hasProperty (AudioObjectId object, const PropertyAddress& address)
{
    // Faults are not consulted, so a property whose size or read is set to fail still counts as
    // present.
    PropertyStatus status = Status::ok;
    valueOf (object, address, 0, nullptr, status);
    return status == Status::ok;
}

PropertyStatus SimulatedPropertyService::getPropertyDataSize (AudioObjectId object, const PropertyAddress& address,
                                                              std::uint32_t qualifierSize, const void* qualifier,
                                                              std::uint32_t& byteCount)
{
    byteCount = 0;
    const auto fault = faultOf (object, address.selector);
    if (fault.has_value() && fault->sizeFails)
        return Status::unavailable;
    PropertyStatus status = Status::ok;
    const auto value = valueOf (object, address, qualifierSize, qualifier, status);
    if (status != Status::ok)
        return status;
    const auto wrong = ! fault ? 0 : fault->wrongSizeBy;
    // Added in signed 64 bits and held at 0, so a negative fault cannot wrap around. A 4-byte
    // value with a fault of 4 reports 8, and with a fault of -8 reports 0.
    byteCount = std::uint32_t (std::max<std::int64_t> (std::int64_t (value.size()) + wrong, 0));
    return Status::ok;
}

// On entry the byte count is the room in the caller's buffer; on return it is the number of bytes
// written, which is 0 for each failure.
PropertyStatus SimulatedPropertyService::getPropertyData (AudioObjectId object, const PropertyAddress& address,
                                                          std::uint32_t qualifierSize, const void* qualifier,
                                                          std::uint32_t& byteCount, void* data)
{
    const auto fault = faultOf (object, address.selector);
    if (fault.has_value() && fault->readFails)
    {
        byteCount = 0;
        return Status::unavailable;
    }
    PropertyStatus status = Status::ok;
    auto value = valueOf (object, address, qualifierSize, qualifier, status);
    if (status != Status::ok)
    {
        byteCount = 0;
        return status;
    }
    // A wrong size: the read reports (and fills) that many bytes, zeros past the true value.
    if (fault.has_value() && fault->wrongSizeBy != 0)
        value.resize (std::size_t (std::max<std::int64_t> (std::int64_t (value.size()) + fault->wrongSizeBy, 0)), 0);
    // A buffer that is too small is not an error: 8 bytes of value read into room for 4 give the
    // first 4 and ok. With room for 8 and a 4-byte value the count drops to 4 and the rest of the
    // buffer is untouched.
    byteCount = std::min (byteCount, std::uint32_t (value.size()));
    // Nothing is copied for an empty result, so the data pointer is not used in that case.
    if (byteCount > 0)
        std::memcpy (data, value.data(), byteCount);
    return Status::ok;
}

PropertyStatus SimulatedPropertyService::addPropertyListener (AudioObjectId object, const PropertyAddress& address,
                                                              PropertyListener listener, void* clientValue)
{
    // A refused listener never reaches the registry, so it will not be called.
    if (const auto fault = faultOf (object, address.selector); fault.has_value() && fault->listenerAddFails)
        return Status::listenerRefused;
    return world->propertyListeners().add (object, address, listener, clientValue);
}

// Checks run from the general to the particular: selector and object, the device's presence, the
// size, then the write fault. A wrong size is therefore reported as such even on a device set to
// refuse writes.
PropertyStatus SimulatedPropertyService::setPropertyData (AudioObjectId object, const PropertyAddress& address,
                                                          std::uint32_t byteCount, const void* data)
{
    const auto settable = address.selector == Selector::nominalSampleRate || address.selector == Selector::bufferFrameSize;
    if (! settable || object == systemObject)
        return Status::unknownProperty;
    const auto description = world->device (object);
    if (! description)
        return Status::badObject;
    // The size must match exactly: a 32-bit count for the buffer, a double for the rate.
    const auto size = address.selector == Selector::bufferFrameSize ? sizeof (std::uint32_t) : sizeof (double);
    if (byteCount != size || data == nullptr)
        return Status::badSize;
    if (const auto fault = faultOf (object, address.selector); fault.has_value() && fault->writeFails)
        return Status::unavailable;
    if (address.selector == Selector::bufferFrameSize)
    {
        std::uint32_t frames = 0;
        // Copied byte by byte because the caller's pointer need not be aligned for the type.
        std::memcpy (&frames, data, sizeof frames);
        // Capped at 1048576 before the conversion to int, since a request such as 4294967295 would
        // not fit and could turn negative.
        return world->setBufferFrameSize (description->uid, int (std::min<std::uint32_t> (frames, 1u << 20)))
                 ? Status::ok
                 : Status::unavailable;
    }
    double rate = 0.0;
    std::memcpy (&rate, data, sizeof rate);
    return world->setNominalRate (description->uid, rate) ? Status::ok : Status::unavailable;
}

PropertyStatus SimulatedPropertyService::removePropertyListener (AudioObjectId object, const PropertyAddress& address,
                                                                 PropertyListener listener, void* clientValue)
{
    // No fault applies to removal, so a listener that was added can be taken away whatever the
    // device's faults say.
    return world->propertyListeners().remove (object, address, listener, clientValue);
}
} // namespace RezovErizo::Platform::Audio
