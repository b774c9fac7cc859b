#pragma once

#include "platform/audio/audio_property_service.h"
#include "platform/audio/property_listeners.h"
#include "platform/audio/system_audio/aggregate_devices.h"
#include "platform/audio/system_audio/io_callbacks.h"
#include "platform/audio/system_audio/process_taps.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;
struct pa_time_event;

namespace RezovErizo::Platform::Audio
{
/** The machine's system audio over a PulseAudio-protocol server (PulseAudio itself or
    pipewire-pulse), in the shape of the device layer:

    - devices are the server's sinks (outputs) and sources (inputs, monitors left out); a device's
      UID is its name, its name the description; changes arrive through the server's subscription;
    - a muted process tap is a null sink described "Tessaly Desktop system audio", made the default,
      with the other clients' streams on the tapped device moved into it (never those of the
      excluded clients, the host's own); its monitor is the tap. The old default is written into the
      null sink's properties before anything moves, so that a later start that finds the sink left
      over (a crash) can put the default and the streams back. An unmuted tap reads the device's
      own monitor and changes nothing;
    - an aggregate is a playback stream on its output sink whose write requests drive the IO
      callback, with record streams on the tap and on a separate input source, each read through a
      drift-correcting FIFO reader at the playback stream's pace;
    - no device is ever held exclusively (hog pid -1); attaching to an aggregate with a tap connects
      a record stream on the tap once, which settles whether this process may read it;
    - when the server goes, every device, tap and aggregate goes with it (their listeners are
      told) and the connection is tried again every quarter of a second.

    Threads: every call from any thread except the server thread (the threaded main loop's);
    `mutex` guards the snapshot, the ids, taps, aggregates and IO procs. Server callbacks run on the
    main loop's thread with its lock held; they only update the snapshot, feed the FIFOs, run the IO
    callbacks and queue notifications, and never wait for another thread. Calls that talk to the
    server take the main loop's lock and wait for the server's answer; they never hold `mutex`
    while they do. Listeners run on the notifier thread of `listeners`. */
class PulseSystemAudio final : public AudioPropertyService, public ProcessTaps, public AggregateDevices, public IoCallbacks
{
public:
    /** Connects to the server the environment names; null, with the reason in error, when none
        answers. */
    static std::shared_ptr<PulseSystemAudio> connect (std::string& error);
    ~PulseSystemAudio() override;

    PulseSystemAudio (const PulseSystemAudio&) = delete;
    PulseSystemAudio& operator= (const PulseSystemAudio&) = delete;

    /** The null sink's description and the name stem of its sinks. */
    static constexpr const char* tapSinkDescription = "Tessaly Desktop system audio";
    static constexpr const char* tapSinkNamePrefix = "tessaly_desktop_system_audio";
    /** The null sink's property that keeps the default sink it replaced. */
    static constexpr const char* previousDefaultProperty = "previousDefaultSink";
    /** And the index of the client that made it: while that client is connected, its sink is in
        use (a second instance, a one-shot run, leaves it alone); once it is gone, it is left over. */
    static constexpr const char* ownerClientProperty = "ownerClient";

    /** The restore watch's clean-up after the host process ended: connects (for a few seconds while
        no server answers), waits until the server has let that process's clients go, then puts
        back the default and the streams of every tap sink no connected client owns, and unloads
        their modules. False when no server answered. */
    static bool putBackAfterProcessEnded (std::int32_t process);

    /** The default sink that the live muted tap replaced; empty when none is live. */
    std::string previousDefaultSink() const override;
    /** This connection's client index on the server. */
    std::uint32_t clientIndex() const;
    bool isConnected() const { return connected.load(); }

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

    /** Object id ranges of this layer's own objects; a client's id is firstClient + its index on
        the server, and each aggregate has four stream ids from firstAggregateStream on. */
    static constexpr AudioObjectId firstAggregate = 0x30000;
    static constexpr AudioObjectId firstTap = 0x40000;
    static constexpr AudioObjectId firstDeviceStream = 0x50000;
    static constexpr AudioObjectId firstClient = 0x70000;
    static constexpr AudioObjectId firstAggregateStream = 0x80000000u;

    struct Snapshot;
    struct Streams;
    struct Refresh;

    /** Server thread: adopts the snapshot a refresh finished. */
    void publishRefresh (Snapshot fresh, std::uint64_t sequence);

private:
    PulseSystemAudio();
    bool open (std::string& error);
    bool newContext();
    void becameReady();
    void scheduleReconnect();

    struct Tap
    {
        AudioObjectId id = noObject;
        std::string uuid;
        TapDescription description;
        std::string source;      // the monitor the tap reads
        std::string virtualSink; // the null sink of a muted tap
        std::uint32_t module = 0xffffffffu;
        std::string previousDefault;
        std::set<std::uint32_t> excludedClients;
        std::set<std::int32_t> excludedPids;
        std::set<std::uint32_t> movedIn; // the streams moved in from the tapped device: they go back there
    };
    struct Aggregate
    {
        AudioObjectId id = noObject;
        AggregateDescription description;
        std::string outputSink;
        std::string inputSource; // empty without a separate input
        AudioObjectId tap = noObject;
        double rate = 0.0;
        std::uint32_t bufferFrames = 512;
        bool streamFailed = false;
        std::string failure; // the server's words for the last attach or start that failed
    };
    struct Proc
    {
        AudioObjectId device = noObject;
        IoProc proc = nullptr;
        void* client = nullptr;
        std::vector<std::uint32_t> usage[3];
        std::unique_ptr<Streams> streams; // while started
    };

    // Server side (main loop thread, or a caller holding the main loop's lock).
    static void contextState (pa_context* context, void* self);
    static void subscription (pa_context* context, int type, std::uint32_t index, void* self);
    std::uint64_t requestRefresh();
    void keepTapsFed (const Snapshot& now);
    /** Caller threads: a snapshot at least as new as the server's state now. */
    bool syncRefresh();
    bool runOperation (pa_operation* operation);
    PropertyStatus moveSinkInput (std::uint32_t index, const std::string& sink);
    PropertyStatus setDefaultSink (const std::string& sink);
    PropertyStatus unloadModule (std::uint32_t module);
    /** Puts back the default and the streams of our null sinks that no live tap owns and no
        connected client of another process than endedProcess (0: none) made. */
    void restoreLeftOvers (std::int32_t endedProcess = 0);
    void putBack (const std::string& virtualSink, std::uint32_t module, const std::string& previousDefault,
                  const std::string& tappedDevice, const std::set<std::uint32_t>& fromDevice = {});

    // Property side (under `mutex`).
    AudioObjectId idForDevice (const std::string& key);
    std::vector<std::uint8_t> valueOf (AudioObjectId object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                       const void* qualifier, PropertyStatus& status);
    AudioObjectId reportedDefaultOutput (const Snapshot& facts) const;
    bool aggregateAlive (const Aggregate& aggregate) const;
    void notifyChanges (const Snapshot& before, const Snapshot& after);

    // IO side.
    PropertyStatus checkTapReadable (const std::string& source, double rate, int channels, const std::vector<std::string>& positions,
                                     std::string& failure);
    void noteFailure (AudioObjectId device, const std::string& failure);
    static void playbackWritable (pa_stream* stream, std::size_t bytes, void* proc);
    static void recordReadable (pa_stream* stream, std::size_t bytes, void* capture);
    static void streamState (pa_stream* stream, void* proc);
    static void playbackUnderflow (pa_stream* stream, void* proc);
    void stopStreams (Streams& streams);

    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    std::atomic<bool> connected { false };
    bool opened = false, closing = false;                 // main loop's lock
    pa_time_event* reconnectTimer = nullptr;              // main loop's lock
    std::atomic<std::uint32_t> ownClient { 0xffffffffu }; // set on the server thread at each connection
    std::uint64_t refreshesRequested = 0;                 // main loop's lock
    Refresh* refreshInFlight = nullptr;                   // main loop's lock; freed when it completes or the server goes
    bool refreshAgain = false;                            // main loop's lock

    mutable std::mutex mutex;
    std::unique_ptr<Snapshot> snapshot;
    std::uint64_t published = 0;
    std::map<std::string, AudioObjectId> deviceIds; // "sink:" or "source:" + name, kept for the process
    AudioObjectId nextDevice = systemObject + 1;
    std::map<AudioObjectId, Tap> taps;
    std::map<AudioObjectId, Aggregate> aggregates;
    std::map<IoProcId, Proc> procs;
    AudioObjectId nextTap = firstTap, nextAggregate = firstAggregate;
    IoProcId nextProc = 1;

    PropertyListeners listeners;
};
} // namespace RezovErizo::Platform::Audio
