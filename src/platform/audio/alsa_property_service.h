#pragma once

#include "platform/audio/audio_property_service.h"
#include "platform/audio/capture_mixer.h"
#include "platform/audio/jack_server.h"
#include "platform/audio/property_listeners.h"
#include "platform/audio/usb_registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo::Platform::Audio
{
/** The machine's property service over ALSA: one device per PCM device of a sound card (its playback and
    capture sides together), read from the kernel's /proc/asound tree (root settable for tests), the USB
    registry for USB cards and the cards' capture mixers.

    What each property reads: names from the card's short name and the PCM's name ("<card>, <pcm>"); the
    identifier "hw:<card id>,<pcm>" or, for USB cards, the "AppleUSBAudioEngine:" shape; channel counts and
    rates from a USB card's stream description, else from the open stream's hw_params; the nominal rate
    only while a stream is open (hw_params), otherwise the read fails; so too the buffer-size range (the open
    stream's period, both ends) and the latency (its buffer less one period); the hog owner is the owner_pid of an
    open substream. Properties the kernel does not describe fail with unknownProperty.

    With a JACK watch, a running JACK server adds one device: its physical ports' client ("system", the
    identifier "jack:system"), whose rate, buffer-size range and latency are the server's rate, period and
    the physical ports' latency at every read; it goes when the server does.

    Threads: every call from any thread; `mutex` guards the object ids and the last snapshot. The notifier
    thread polls the tree and tells listeners of device-list, liveness, hog-owner, name and nominal-rate
    changes. */
class AlsaPropertyService final : public AudioPropertyService
{
public:
    /** jack: null for none. */
    AlsaPropertyService (std::string procRoot, std::string usbRoot, std::unique_ptr<CaptureMixer> mixer,
                         std::unique_ptr<JackServerWatch> jack = nullptr);
    ~AlsaPropertyService() override;

    bool hasProperty (AudioObjectId object, const PropertyAddress& address) override;
    PropertyStatus getPropertyDataSize (AudioObjectId object, const PropertyAddress& address,
                                        std::uint32_t qualifierSize, const void* qualifier,
                                        std::uint32_t& byteCount) override;
    PropertyStatus getPropertyData (AudioObjectId object, const PropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& byteCount,
                                    void* data) override;
    PropertyStatus addPropertyListener (AudioObjectId object, const PropertyAddress& address,
                                        PropertyListener listener, void* clientValue) override;
    PropertyStatus removePropertyListener (AudioObjectId object, const PropertyAddress& address,
                                           PropertyListener listener, void* clientValue) override;

    /** Reads the tree now and notifies what changed since the last reading (the poll does the same). */
    void refresh();

    static constexpr const char* defaultProcRoot = "/proc/asound";

private:
    struct Side
    {
        bool present = false;
        std::uint32_t channels = 0;               // 0 when the kernel does not say
        std::vector<std::pair<double, double>> rates;  // {minimum, maximum}
        double nominalRate = 0.0;                 // 0 when no stream is open
        std::int32_t hogOwner = -1;
        std::uint32_t periodFrames = 0, bufferFrames = 0;  // an open stream's; 0 when none is open
    };
    struct Device
    {
        AudioObjectId id = noObject;
        int cardIndex = -1;
        std::string name, uid, modelUid;
        std::uint32_t transport = Transport::builtIn;
        Side input, output;
    };

    /** fromRead: a property read, which may ask a missing JACK server again (the poll never does). */
    std::vector<Device> scan (bool fromRead = true);
    void addJackDevice (std::vector<Device>& devices, bool fromRead);
    const Side* sideOf (const Device& device, Scope scope) const;
    std::int32_t hogOwnerOf (const Device& device, Scope scope) const;
    double nominalRateOf (const Device& device, Scope scope) const;
    std::vector<std::uint8_t> valueOf (const std::vector<Device>& devices, AudioObjectId object,
                                       const PropertyAddress& address, std::uint32_t qualifierSize,
                                       const void* qualifier, PropertyStatus& status);
    void notifyChanges (const std::vector<Device>& before, const std::vector<Device>& after);

    const std::string procRoot;
    const UsbRegistry usbRegistry;
    const std::unique_ptr<CaptureMixer> mixer;
    const std::unique_ptr<JackServerWatch> jack;

    std::mutex mutex;
    std::map<std::string, AudioObjectId> idsByKey;  // "card id/pcm" → object id, kept for the process
    AudioObjectId nextId = systemObject + 1;
    std::vector<Device> lastSnapshot;

    PropertyListeners listeners;  // last: its thread stops before the rest goes
};
} // namespace RezovErizo::Platform::Audio
