#pragma once

#include "platform/audio/audio_property_service.h"
#include "platform/audio/property_listeners.h"
#include "platform/audio/system_audio/pulse_snapshot.h"

#include <map>
#include <string>
#include <vector>

namespace RezovErizo::Platform::Audio
{
class PulseServer;
class PulseProcessTaps;
class PulseAggregateDevices;

/** The PulseAudio back end's objects as property objects: devices are the server's sinks
    (outputs) and sources (inputs, monitors left out); a device's UID is its name, its name the
    description, and its id is kept for the process (a device that goes answers that it is not
    alive). The system object lists them with the defaults (the device a live tap's null sink taps
    stands in for it; while this connection's answer is in doubt, the one a connection of its own
    is told) and the server's clients; taps and aggregates answer from their own parts.
    Changes of the server's listing become the listeners' notifications (notifyChanges).

    Threads: any thread; notifyChanges on the server thread. The server's state lock
    (PulseServer::stateLock) guards `deviceIds` and `nextDevice`, and is held while a value is
    read from the snapshot, the taps and the aggregates together. Listeners run on the notifier
    thread of `listeners`, never with the lock held. */
class PulseDeviceProperties final : public AudioPropertyService
{
public:
    PulseDeviceProperties (PulseServer& server, const PulseProcessTaps& taps, PulseAggregateDevices& aggregates,
                           PropertyListeners& listeners);

    bool hasProperty (AudioObjectId object, const PropertyAddress& address) override;
    PropertyStatus getPropertyDataSize (AudioObjectId object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                        const void* qualifier, std::uint32_t& byteCount) override;
    PropertyStatus getPropertyData (AudioObjectId object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                    const void* qualifier, std::uint32_t& byteCount, void* data) override;
    PropertyStatus addPropertyListener (AudioObjectId object, const PropertyAddress& address, PropertyListener listener,
                                        void* clientValue) override;
    PropertyStatus removePropertyListener (AudioObjectId object, const PropertyAddress& address,
                                           PropertyListener listener, void* clientValue) override;
    PropertyStatus setPropertyData (AudioObjectId object, const PropertyAddress& address, std::uint32_t byteCount,
                                    const void* data) override;

    /** Tells the listeners what changed between two listings; takes the state lock for the ids. */
    void notifyChanges (const PulseSnapshot& before, const PulseSnapshot& after);

private:
    // State lock held.
    AudioObjectId idForDevice (const std::string& key);
    std::vector<std::uint8_t> valueOf (AudioObjectId object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                       const void* qualifier, PropertyStatus& status);
    AudioObjectId reportedDefaultOutput (const PulseSnapshot& facts) const;

    PulseServer& server;
    const PulseProcessTaps& taps;
    PulseAggregateDevices& aggregates;
    PropertyListeners& listeners;
    std::map<std::string, AudioObjectId> deviceIds; // state lock; "sink:" or "source:" + name, kept for the process
    AudioObjectId nextDevice = systemObject + 1;    // state lock
};
} // namespace RezovErizo::Platform::Audio
