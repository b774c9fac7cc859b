#pragma once

#include <cstdint>
#include <memory>

namespace RezovErizo::Platform::Audio
{
/** An audio object: the system object, or one device. */
using AudioObjectId = std::uint32_t;

/** 0 is no object; the system object is 1, devices count up from 2. */
inline constexpr AudioObjectId noObject = 0;
inline constexpr AudioObjectId systemObject = 1;

/** The result of a property call: 0 is success. */
using PropertyStatus = std::int32_t;

namespace Status
{
inline constexpr PropertyStatus ok = 0;
inline constexpr PropertyStatus unknownProperty = 1;  // the object has no such property
inline constexpr PropertyStatus badObject = 2;        // no such object (any more)
inline constexpr PropertyStatus badSize = 3;          // the caller's buffer is too small
inline constexpr PropertyStatus unavailable = 4;      // the property exists but cannot be read now
inline constexpr PropertyStatus listenerRefused = 5;  // a listener could not be added or was not there
inline constexpr PropertyStatus permissions = 6;      // another process holds the device exclusively
} // namespace Status

/** What a property describes. Values are this layer's own. Each entry says how its data is laid out. */
enum class Selector : std::uint32_t
{
    devices = 1,                  // system: AudioObjectId[]
    defaultInputDevice,           // system: AudioObjectId
    defaultOutputDevice,          // system: AudioObjectId
    defaultSystemOutputDevice,    // system: AudioObjectId
    serviceRestarted,             // system: std::uint32_t (listen-only marker, reads 0)
    name,                         // UTF-8 bytes, no terminator
    deviceUid,                    // UTF-8 bytes
    modelUid,                     // UTF-8 bytes
    objectClass,                  // std::uint32_t, one of ObjectClass
    transportType,                // std::uint32_t, four characters most significant first (Transport)
    streamConfiguration,          // per scope: std::uint32_t channel count per stream
    availableNominalSampleRates,  // double pairs {minimum, maximum}
    nominalSampleRate,            // double
    bufferFrameSizeRange,         // double pair {minimum, maximum}
    deviceIsAlive,                // std::uint32_t
    hogMode,                      // std::int32_t process id, -1 when free
    volumeScalar,                 // per scope and element: float 0…1
    volumeDecibels,               // float
    volumeRangeDecibels,          // double pair {minimum, maximum}
    mute,                         // std::uint32_t
    activeSubDeviceList,          // aggregate: AudioObjectId[]
    fullSubDeviceList,            // aggregate: UTF-8 member UIDs, each followed by one zero byte
    translateUidToDevice,         // system: input UTF-8 UID (qualifier), output AudioObjectId
    latency,                      // per scope: std::uint32_t frames
    safetyOffset,                 // per scope: std::uint32_t frames
    processorOverload,            // device: std::uint32_t (listen-only marker, reads 0)
    deviceHasChanged,             // device: std::uint32_t (listen-only marker: something about it changed)
    processObjects,               // system: AudioObjectId[] of the audio clients (processes) known now
    processTapSupport,            // system: std::uint32_t, 1 when clients can be listed and their mix tapped
    processId,                    // client: std::int32_t process id
    processIsRunningOutput,       // client: std::uint32_t, 1 while it plays to an output
    processOutputDevices,         // client: AudioObjectId[] of the devices it plays to
    bufferFrameSize,              // device: std::uint32_t frames per IO cycle (settable)
    preferredChannelLayout,       // output: a channel layout (ChannelLayoutBytes below)
    streams,                      // per scope: AudioObjectId[] of the device's streams, in channel order
    streamVirtualFormat,          // stream: StreamDescription (40 bytes)
    streamTerminalType,           // stream: std::uint32_t, 0 for a tap's stream
    streamStartingChannel,        // stream: std::uint32_t, 1-based device channel of its first channel
    tapFormat,                    // tap: StreamDescription (40 bytes)
    translatePidToProcessObject,  // system: input std::int32_t pid (qualifier), output AudioObjectId
};

/** A stream's sample format, in the 40-byte layout the format properties carry. */
struct StreamDescription
{
    double sampleRate = 0.0;
    std::uint32_t formatId = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    std::uint32_t reserved = 0;
};
static_assert (sizeof (StreamDescription) == 40);

namespace SampleFormat
{
inline constexpr std::uint32_t linearPcm = 0x6c70636d; // 'lpcm'
inline constexpr std::uint32_t isFloat = 1u << 0;
inline constexpr std::uint32_t isPacked = 1u << 3;
} // namespace SampleFormat

enum class Scope : std::uint32_t
{
    global = 0,
    input = 1,
    output = 2,
};

/** The main element (the whole device); element n > 0 is channel n. */
inline constexpr std::uint32_t mainElement = 0;

struct PropertyAddress
{
    Selector selector {};
    Scope scope = Scope::global;
    std::uint32_t element = mainElement;

    bool operator== (const PropertyAddress&) const = default;
};

/** Four-character transport words, as the device reports them. */
namespace Transport
{
constexpr std::uint32_t fourCharacters (const char (&text)[5])
{
    return (std::uint32_t (std::uint8_t (text[0])) << 24) | (std::uint32_t (std::uint8_t (text[1])) << 16)
           | (std::uint32_t (std::uint8_t (text[2])) << 8) | std::uint32_t (std::uint8_t (text[3]));
}
inline constexpr std::uint32_t builtIn = fourCharacters ("bltn");
inline constexpr std::uint32_t usb = fourCharacters ("usb ");
inline constexpr std::uint32_t virtualDevice = fourCharacters ("virt");
inline constexpr std::uint32_t aggregate = fourCharacters ("grup");
inline constexpr std::uint32_t pci = fourCharacters ("pci ");
} // namespace Transport

/** A channel layout as preferredChannelLayout carries it: three std::uint32_t words (the layout tag,
    the channel bitmap, the number of descriptions), then one std::uint32_t channel label per
    description. The tag says which part counts: useChannelDescriptions (the labels), useChannelBitmap
    (the bitmap), or a named layout that channelLabelsForTag expands. */
namespace ChannelLayoutBytes
{
inline constexpr std::uint32_t headerSize = 12;
inline constexpr std::uint32_t useChannelDescriptions = 0;
inline constexpr std::uint32_t useChannelBitmap = 1u << 16;
} // namespace ChannelLayoutBytes

namespace ObjectClass
{
inline constexpr std::uint32_t device = 1;
inline constexpr std::uint32_t aggregateDevice = 2;
} // namespace ObjectClass

/** Called on the service's notifier thread with the addresses that changed and the client value given
    when the listener was added. */
using PropertyListener = void (*) (AudioObjectId object, std::uint32_t addressCount, const PropertyAddress* addresses,
                                   void* clientValue);

/** The machine's audio objects and their properties: a narrow property interface in the shape the wizard's
    device code expects. Every call may come from any thread; implementations guard their own state.
    Listeners run on the implementation's notifier thread, never inside the call that caused the change. */
class AudioPropertyService
{
public:
    virtual ~AudioPropertyService() = default;

    virtual bool hasProperty (AudioObjectId object, const PropertyAddress& address) = 0;

    /** Writes the byte count the read would give. */
    virtual PropertyStatus getPropertyDataSize (AudioObjectId object, const PropertyAddress& address,
                                                std::uint32_t qualifierSize, const void* qualifier,
                                                std::uint32_t& byteCount) = 0;

    /** Copies at most byteCount bytes into data and writes the byte count copied. */
    virtual PropertyStatus getPropertyData (AudioObjectId object, const PropertyAddress& address,
                                            std::uint32_t qualifierSize, const void* qualifier,
                                            std::uint32_t& byteCount, void* data) = 0;

    virtual PropertyStatus addPropertyListener (AudioObjectId object, const PropertyAddress& address,
                                                PropertyListener listener, void* clientValue) = 0;

    /** Removes one listener added with the same four values; after it returns the listener is not
        running and will not run again for that registration. */
    virtual PropertyStatus removePropertyListener (AudioObjectId object, const PropertyAddress& address,
                                                   PropertyListener listener, void* clientValue) = 0;

    /** Writes a settable property (a device's nominalSampleRate). The change may take effect later;
        readers see it when its listeners are told. A service without settable properties refuses. */
    virtual PropertyStatus setPropertyData (AudioObjectId, const PropertyAddress&, std::uint32_t /*byteCount*/,
                                            const void* /*data*/)
    {
        return Status::unknownProperty;
    }
};

/** The process's service: the one installed (the simulated world's), else the machine's. Any thread. */
std::shared_ptr<AudioPropertyService> audioPropertyService();

/** Installs a service for the whole process (null puts the machine's back). */
void installAudioPropertyService (std::shared_ptr<AudioPropertyService> service);
} // namespace RezovErizo::Platform::Audio
