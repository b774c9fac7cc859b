#pragma once

#include "platform/audio/property_listeners.h"
#include "platform/audio/simulated/simulated_device_description.h"
#include "platform/audio/simulated/simulated_room.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace RezovErizo::Platform::Audio
{
/** What a block callback is told besides its samples. */
struct SimulatedBlockContext
{
    std::int64_t streamPosition = 0;  // device frame of the block's first sample (xrun steps included)
    std::uint64_t hostTimeNs = 0;     // host time at the block's deadline (setHostTimeOrigin)
    int xrunCount = 0;
};

using SimulatedBlockCallback =
    std::function<void (const float* const* inputs, int inputCount, float* const* outputs, int outputCount, int frames,
                        const SimulatedBlockContext& context)>;

/** What a running stream opened at: the rate and block size asked for, or a device's substitutes. */
struct StreamFormat
{
    double rate = 0.0;
    int blockSize = 0;
};

/** A path's round trip on one clock, as the room reports it. */
struct RoundTrip
{
    int delayFrames = 0;
    int outputLatency = 0;
    int inputLatency = 0;
    int blockLag = 0;  // the output device's block: what is rendered now is heard one block later
    int totalFrames = 0;
};

/** How a simulated world's time passes. Manual: a test advances it (advanceBy), and every block whose
    deadline has come is delivered on the advancing thread, in deadline order. Paced: it runs with the
    steady clock, and each device has a thread of its own that delivers its blocks at the device's clock
    (nominal rate with its drift), as a sound card's interrupt would. */
enum class SimulatedTime
{
    manual,
    paced
};

/** A simulated machine: its audio devices, their clocks and streams, and the room between outputs and
    inputs, in manual or paced time.

    Threads: every call from any thread; `mutex` guards the devices, the streams, the clock and the system
    object's faults. Block callbacks run on the thread that advances time (manual) or on the device's own
    thread (paced), without the lock held (they may call back in). Property listeners run on `listeners`'
    notifier thread. The room never changes after construction; where the microphone stands in it is one
    atomic index (`placementIndex`), which the rendering of each input block reads once: moving the
    microphone takes no lock, and the device threads neither wait nor allocate for it. In paced time an
    input that hears another device's loudspeaker waits (briefly) for that device's thread to have played
    what reaches the microphone by the input's deadline, as the air would have carried it: a device
    thread that a loaded machine made late delays the other's block instead of leaving it silent. */
class SimulatedWorld
{
public:
    /** speed: paced time's world seconds per steady-clock second (1 plays in real time; more plays a room
        faster, for a test whose program only counts frames). */
    SimulatedWorld (std::vector<SimulatedDeviceDescription> devices, RoomDescription room,
                    SimulatedTime time = SimulatedTime::manual, double speed = 1.0);
    /** Stops the paced threads; a block callback in progress is waited for. */
    ~SimulatedWorld();

    /** A device's object id (ids follow the device order, from 2), 0 for an unknown UID. */
    AudioObjectId idOf (const std::string& uid) const;
    /** The devices present now, with their ids; absent devices are left out. */
    std::vector<std::pair<AudioObjectId, SimulatedDeviceDescription>> presentDevices() const;
    std::optional<SimulatedDeviceDescription> device (AudioObjectId id) const;

    /** Starts a stream: an empty text on success, else why it was refused. The callback runs until stop
        returns (stop waits for a call in progress on another thread). The device's open faults may give the
        stream another rate or block size than asked (streamFormat tells). onRestart runs on the thread of
        restartStream, without the lock held. */
    std::string start (const std::string& uid, double rate, int blockSize, SimulatedBlockCallback callback,
                       std::function<void()> onRestart = {});
    void stop (const std::string& uid);
    bool isRunning (const std::string& uid) const;
    std::optional<StreamFormat> streamFormat (const std::string& uid) const;
    std::int64_t streamPosition (const std::string& uid) const;
    int xrunCount (const std::string& uid) const;

    /** Manual time only: delivers every block due within the next seconds. Paced time ignores it. */
    void advanceBy (double seconds);
    double nowSeconds() const;
    /** Block host times are on the host's clock, as a sound card's are: this origin (ns) is the host time
        at world time 0, and a world second takes 1 / speed of a host second. A paced world's origin is the
        steady clock's (the host's monotonic clock) reading when it was made, so that the host times its
        devices stamp agree with the time their blocks arrive; a manual world's is 0 until a test sets it. */
    void setHostTimeOrigin (std::uint64_t originNs);
    SimulatedTime timeMode() const { return time; }
    double timeSpeed() const { return speed; }

    // Events, as a test triggers them. Each notifies the property listeners of what it changed.
    void unplug (const std::string& uid);
    void replug (const std::string& uid);
    void rename (const std::string& uid, const std::string& newName);
    void xrun (const std::string& uid, int frames);
    void setHogOwner (const std::string& uid, std::int32_t pid);
    /** The system's default output moves to that device (empty: none); listeners are told. */
    void setDefaultOutput (const std::string& uid);
    /** The device's clock runs ppm fast (negative: slow) from its next stream start on, as a device that
        comes back on another clock; a running stream keeps the clock it started on. */
    void setDriftPpm (const std::string& uid, double ppm);
    /** The nominal rate changed by another program: a running stream stops. */
    void setNominalRateElsewhere (const std::string& uid, double rate);
    /** The nominal rate set through the property service: false (nothing changed) for an unknown or
        absent device or a rate outside its ranges; a running stream stops, as on a real device. */
    bool setNominalRate (const std::string& uid, double rate);
    /** The IO cycle's size set through the property service, clamped into the device's range (as a
        driver takes the nearest size it offers); false for an unknown or absent device. */
    bool setBufferFrameSize (const std::string& uid, int frames);
    /** The other programs' audio clients from now on (their process objects); listeners of
        processObjects are told. */
    void setClients (std::vector<SimulatedClient> clients);
    std::vector<SimulatedClient> clients() const;
    /** Whether the world offers client lists and taps (on by default). */
    void setProcessTapSupport (bool supported);
    bool processTapSupport() const;
    /** Client objects' ids: firstClientObject + index in the client list. */
    static constexpr AudioObjectId firstClientObject = 0x10000;
    void restartService();
    /** The running stream delivers no more blocks, though it still runs (as a wedged driver). */
    void stall (const std::string& uid);
    /** The running stream starts over: frame 0 from now, and its onRestart is told. */
    void restartStream (const std::string& uid);
    /** The device's IO cycle overran: listeners of processorOverload are told. */
    void overload (const std::string& uid);
    void setOpenFaults (const std::string& uid, const SimulatedOpenFaults& faults);
    /** The system object's selector misbehaves from now on (a default fault puts it right). */
    void setSystemObjectFault (Selector selector, PropertyFault fault);
    std::optional<PropertyFault> systemObjectFault (Selector selector) const;

    RoundTrip roundTrip (const RoomPath& path) const;

    /** The room's microphone placements, in the room's order; empty when the room has none. */
    std::vector<std::string> placementNames() const;
    /** Where the microphone stands now; empty in a room without placements. */
    std::string placement() const;
    /** Moves the microphone to the named placement, heard from the next input block on. False, and the
        microphone stays where it is, for a name the room does not have. */
    bool movePlacement (const std::string& name);

    PropertyListeners& propertyListeners() { return listeners; }

    static constexpr int maximumBlockSize = 8192;

private:
    struct Stream;
    struct Device
    {
        AudioObjectId id = noObject;
        SimulatedDeviceDescription description;
        bool present = true;
        std::shared_ptr<Stream> stream;
        OutputHistory history;
        StreamTimeline timeline;
    };

    Device* find (const std::string& uid);
    const Device* find (const std::string& uid) const;

    /** Applies change to the device of that UID under the lock; its id, or noObject (and
        nothing changed) when no device has the UID. The caller notifies after the lock. */
    template <typename Change>
    AudioObjectId changeDevice (const std::string& uid, Change&& change)
    {
        const std::lock_guard lock (mutex);
        auto* device = find (uid);
        if (device == nullptr)
            return noObject;
        change (*device);
        return device->id;
    }
    double secondsNow() const;
    static double deadlineOf (const Device& device);
    std::uint64_t hostTimeOf (double worldSeconds) const;
    void deliver (Device& device, double deadline, std::unique_lock<std::mutex>& lock);
    void awaitHeardOutputs (const Device& device, std::unique_lock<std::mutex>& lock);
    void renderInputs (const Device& device, Stream& stream) const;
    void notifyDevice (AudioObjectId id, Selector selector, Scope scope = Scope::global);
    void pace (std::size_t deviceIndex);

    const SimulatedTime time;
    const double speed;
    const std::chrono::steady_clock::time_point pacedOrigin = std::chrono::steady_clock::now();  // world time 0

    mutable std::mutex mutex;
    std::condition_variable deliveryFinished;  // a block callback returned, or its block was kept
    std::condition_variable streamsChanged;     // paced: a stream started, or the world ends
    bool ending = false;
    std::vector<Device> devices;                // fixed at construction: pointers to its entries stay valid
    const RoomDescription room;
    std::atomic<std::size_t> placementIndex { 0 };  // into room.placements; 0 when there are none
    double now = 0.0;  // manual time
    std::uint64_t hostTimeOriginNs = 0;  // the host time at world time 0
    std::map<Selector, PropertyFault> systemFaults;  // the system object's, as set by a test
    std::vector<SimulatedClient> otherClients;       // other programs' audio clients
    bool tapSupport = true;

    std::vector<std::thread> pacers;  // paced: one per device, joined by the destructor

    PropertyListeners listeners;  // last: its thread stops first
};
} // namespace RezovErizo::Platform::Audio
