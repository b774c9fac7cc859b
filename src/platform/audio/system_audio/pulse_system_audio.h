#pragma once

#include "platform/audio/audio_property_service.h"
#include "platform/audio/system_audio/aggregate_devices.h"
#include "platform/audio/system_audio/io_callbacks.h"
#include "platform/audio/system_audio/process_taps.h"
#include "platform/audio/system_audio/pulse_object_names.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RezovErizo::Platform::Audio
{
/** The machine's system audio over a PulseAudio-protocol server (PulseAudio itself or
    pipewire-pulse), in the shape of the device layer: one object serving the four interfaces,
    each by the part that owns its state:

    - PulseServer: the connection, the server's listing (snapshot) and the reconnects: when the
      server goes, every device, tap and aggregate goes with it (their listeners are told) and the
      connection is tried again every quarter of a second;
    - PulseDeviceProperties (AudioPropertyService): the server's sinks and sources as devices;
    - PulseProcessTaps (ProcessTaps): a muted tap is a null sink made the default, with the other
      clients' streams on the tapped device moved into it;
    - PulseAggregateDevices (AggregateDevices): an aggregate is an output sink with a tap and a
      separate input;
    - PulseIoCallbacks (IoCallbacks): a started aggregate is a playback stream whose write
      requests drive the IO callback, with record streams read through FIFO readers at its pace;
      on pipewire-pulse, an aggregate with a tap and no separate input runs as native PipeWire
      streams in the graph's own cycle instead (PipeWireIoStreams);
    - PipeWireDefaultWatch, on pipewire-pulse: the daemon's configured default output, where a
      user's choice of the output the server already plays on shows (PulseProcessTaps takes it).

    Threads: every call from any thread except the server thread (the threaded main loop's); each
    part says what it guards (pulse_*.h beside this file). The server's state lock (PulseServer::stateLock) guards the
    snapshot and every part's records; server callbacks run on the main loop's thread with its
    lock held and never wait for another thread; calls that talk to the server never hold the
    state lock while they wait. Listeners run on the notifier thread of `listeners`. */
class PulseSystemAudio final : public AudioPropertyService,
                               public ProcessTaps,
                               public AggregateDevices,
                               public IoCallbacks
{
public:
    /** Connects to the server the environment names; null, with the reason in error, when none
        answers. */
    static std::shared_ptr<PulseSystemAudio> connect (std::string& error);
    ~PulseSystemAudio() override;

    PulseSystemAudio (const PulseSystemAudio&) = delete;
    PulseSystemAudio& operator= (const PulseSystemAudio&) = delete;

    /** The null sink's description and the name stem of its sinks. */
    static constexpr const char* tapSinkDescription = PulseTapSink::description;
    static constexpr const char* tapSinkNamePrefix = PulseTapSink::namePrefix;
    /** The null sink's property that keeps the default sink it replaced. */
    static constexpr const char* previousDefaultProperty = PulseTapSink::previousDefaultProperty;
    /** And the index of the client that made it (see PulseTapSink). */
    static constexpr const char* ownerClientProperty = PulseTapSink::ownerClientProperty;

    /** The restore watch's clean-up after the host process ended: connects (for a few seconds while
        no server answers), waits until the server has let that process's clients go, then puts
        back the default and the streams of every tap sink no connected client owns, and unloads
        their modules; then, when the host still owed the server the user's default (its tap was
        lost with a server that restarted), gives it once the server lists that output, within a
        few seconds. False when no server answered. */
    static bool putBackAfterProcessEnded (std::int32_t process, const std::string& owedDefault = {});

    /** The default sink that the live muted tap replaced; empty when none is live. */
    std::string previousDefaultSink() const override;
    /** This connection's client index on the server. */
    std::uint32_t clientIndex() const;
    bool isConnected() const;

    // ProcessTaps
    PropertyStatus createProcessTap (const TapDescription& description, std::string& uuid, AudioObjectId& tap) override;
    PropertyStatus destroyProcessTap (AudioObjectId tap) override;
    // AggregateDevices
    PropertyStatus createAggregateDevice (const AggregateDescription& description, AudioObjectId& device) override;
    PropertyStatus destroyAggregateDevice (AudioObjectId device) override;
    // IoCallbacks
    PropertyStatus createIoProc (AudioObjectId device, IoProc proc, void* client, IoProcId& id) override;
    PropertyStatus destroyIoProc (AudioObjectId device, IoProcId id) override;
    PropertyStatus startDevice (AudioObjectId device, IoProcId id) override;
    PropertyStatus stopDevice (AudioObjectId device, IoProcId id) override;
    PropertyStatus setStreamUsage (AudioObjectId device, IoProcId id, Scope scope, const std::vector<std::uint32_t>& on) override;
    PropertyStatus streamUsage (AudioObjectId device, IoProcId id, Scope scope, std::vector<std::uint32_t>& on) override;
    std::string failureReason (AudioObjectId device) const override;
    bool ioReport (AudioObjectId device, IoProcId id, IoReport& report) const override;
    // AudioPropertyService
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

    /** Object id ranges of this layer's own objects (PulseObjects). */
    static constexpr AudioObjectId firstAggregate = PulseObjects::firstAggregate;
    static constexpr AudioObjectId firstTap = PulseObjects::firstTap;
    static constexpr AudioObjectId firstDeviceStream = PulseObjects::firstDeviceStream;
    static constexpr AudioObjectId firstClient = PulseObjects::firstClient;
    static constexpr AudioObjectId firstAggregateStream = PulseObjects::firstAggregateStream;

private:
    PulseSystemAudio();
    /** The connection and the left-overs' put-back alone, for a clean-up that follows no choice
        of the user's. */
    static std::shared_ptr<PulseSystemAudio> connectForCleanUp (std::string& error);

    /** The parts, and the observer of the server that passes its changes on to them. */
    struct Parts;
    std::unique_ptr<Parts> parts;
};
} // namespace RezovErizo::Platform::Audio
