#pragma once

#include "platform/audio/simulated/simulated_property_service.h"
#include "platform/audio/simulated/simulated_world.h"
#include "platform/audio/system_audio/aggregate_devices.h"
#include "platform/audio/system_audio/io_callbacks.h"
#include "platform/audio/system_audio/process_taps.h"

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace RezovErizo::Platform::Audio
{
/** How the simulated taps and aggregates misbehave, as a test sets it. */
struct SimulatedSystemAudioFaults
{
    PropertyStatus tapStatus = Status::ok;       // createProcessTap fails with this
    int tapChannels = -1;                        // the tap reports this many channels (-1: the device's)
    bool noProcessObject = false;                // the host has no process object
    PropertyStatus aggregateStatus = Status::ok; // createAggregateDevice fails with this
    bool aggregateIdZero = false;                // creation succeeds but gives no device
    int layoutDelayMs = 0;                       // the aggregate's taps and extra sub-devices appear this late
    bool layoutNeverSettles = false;             // they never appear
    bool nonFloat = false;                       // the aggregate's streams are 16-bit integers
    PropertyStatus rateWriteStatus = Status::ok; // the aggregate refuses rate writes with this
    int rateDelayMs = 0;                         // a written rate takes effect this late
    bool rateNeverSettles = false;               // a written rate never takes effect
    double rateLandsOffBy = 0.0; // a written rate takes effect this many Hz off (a drifting clock)
    PropertyStatus attachStatus = Status::ok;    // createIoProc fails with this
    std::string attachReason;                    // and the system says this of it (failureReason)
    PropertyStatus startStatus = Status::ok;     // startDevice fails with this
    bool attachBlocks = false;                   // createIoProc waits until releaseAttach (the permission question)
    std::optional<Selector> hangingRead;         // reads of this selector (not the system object's) block until releaseHang
};

/** Another program playing a tone to a device. */
struct SimulatedPlayer
{
    std::int32_t pid = 0;
    std::string deviceUid;
    double frequency = 1000.0;
    float amplitude = 0.5f;
};

/** The simulated world's process taps and aggregate devices, and the property layer over them: it
    answers for taps, aggregates, streams and the host's process object and hands every other
    property to the world's own service.

    Threads: any; `mutex` guards the taps, aggregates, faults and records. The world's listeners are
    told of changes after the lock is released. */
class SimulatedSystemAudio final : public AudioPropertyService, public ProcessTaps, public AggregateDevices, public IoCallbacks
{
public:
    explicit SimulatedSystemAudio (std::shared_ptr<SimulatedWorld> world);
    /** Stops the IO threads of a paced world. */
    ~SimulatedSystemAudio() override;

    /** Installs this as the process's property service and system-audio services. */
    static std::shared_ptr<SimulatedSystemAudio> install (std::shared_ptr<SimulatedWorld> world);
    /** Removes what install put in. */
    static void uninstall();

    void setFaults (const SimulatedSystemAudioFaults& faults);
    /** Every aggregate and tap description created, in order (destroyed ones included). */
    std::vector<AggregateDescription> createdAggregates() const;
    std::vector<TapDescription> createdTaps() const;
    int liveAggregates() const;
    int liveTaps() const;
    /** Players mixed into each device's output and, unless excluded or without permission, into its taps. */
    void setPlayers (std::vector<SimulatedPlayer> players);
    /** Whether this process may read taps: without it a tap delivers silence. */
    void setTapPermission (bool granted);
    /** Every hardware input channel c of that device captures the constant value × (c + 1). */
    void setInputSignal (const std::string& uid, float value);
    /** Lets blocked reads of faults.hangingRead return (and later ones pass). */
    void releaseHang();
    /** Lets blocked attaches return (and later ones pass). */
    void releaseAttach();
    int attachesBlocked() const;
    /** How many reads have blocked on faults.hangingRead so far. */
    int readsBlocked() const;
    /** One IO cycle of frames on the aggregate, on the calling thread; false when no IoProc runs on
        it. The main sub-device's output is recorded. In a paced world a started device also has an
        IO thread of its own that runs a cycle of its buffer size at the main sub-device's rate. */
    bool runCycle (AudioObjectId aggregate, int frames);
    /** What the device played, per channel, since the world began: its IoProc output plus the
        players not silenced by a muted tap. */
    std::vector<std::vector<float>> deviceOutput (const std::string& uid) const;
    std::vector<std::uint32_t> lastStreamUsage (Scope scope) const;

    /** The host's process object id (translatePidToProcessObject of this process's pid). */
    static constexpr AudioObjectId hostProcessObject = 0x70000;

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

private:
    using Clock = std::chrono::steady_clock;
    struct Tap
    {
        AudioObjectId id;
        std::string uuid;
        TapDescription description;
    };
    struct Aggregate
    {
        AudioObjectId id;
        AggregateDescription description;
        Clock::time_point created;
        int bufferFrames = 0;
        std::optional<double> pendingRate;
        Clock::time_point rateDue;
    };
    struct StreamFacts
    {
        int channels = 0;
        std::uint32_t terminal = 0;
        std::uint32_t startingChannel = 1;
        double rate = 0.0;
    };

    /** nullopt: not an object of this layer; the world's service answers. */
    std::optional<std::vector<std::uint8_t>> valueOf (AudioObjectId object, const PropertyAddress& address,
                                                      std::uint32_t qualifierSize, const void* qualifier,
                                                      PropertyStatus& status);
    std::vector<StreamFacts> aggregateStreams (const Aggregate& aggregate, Scope scope, bool settled) const;
    void applyDueRates (std::unique_lock<std::mutex>& lock);
    const Tap* tapByUuid (const std::string& uuid) const;

    struct Proc
    {
        AudioObjectId device;
        IoProc proc;
        void* client;
        bool running = false;
        std::vector<std::uint32_t> usage[3];
    };
    float playersAt (const std::string& deviceUid, std::int64_t frame, const std::vector<AudioObjectId>* excluded) const;

    const std::shared_ptr<SimulatedWorld> world;
    const std::shared_ptr<SimulatedPropertyService> devices;
    std::mutex cycle; // held while an IoProc runs; stopDevice takes it to wait for the cycle
    mutable std::mutex mutex;
    std::condition_variable hangReleased;
    bool hangOpen = false;
    int blockedReads = 0;
    bool attachOpen = false;
    int blockedAttaches = 0;
    std::map<IoProcId, Proc> procs;
    std::map<IoProcId, std::thread> pacers;  // paced world: one IO thread per started IoProc
    std::map<IoProcId, std::shared_ptr<std::atomic<bool>>> pacing;
    IoProcId nextProc = 1;
    std::vector<SimulatedPlayer> players;
    bool tapPermission = true;
    std::map<std::string, float> inputSignals;
    std::map<std::string, std::vector<std::vector<float>>> outputs;
    std::map<std::string, std::int64_t> framesPlayed;
    SimulatedSystemAudioFaults faults;
    std::map<AudioObjectId, Tap> taps;
    std::map<AudioObjectId, Aggregate> aggregates;
    std::vector<AggregateDescription> aggregateRecord;
    std::vector<TapDescription> tapRecord;
    AudioObjectId nextTap = 0x40000;
    AudioObjectId nextAggregate = 0x30000;
};
} // namespace RezovErizo::Platform::Audio
