#pragma once

#include "platform/audio/property_listeners.h"
#include "platform/audio/simulated/simulated_device_description.h"
#include "platform/audio/simulated/simulated_room.h"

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
    std::uint64_t hostTimeNs = 0;     // world time at the block's deadline
    int xrunCount = 0;
};

using SimulatedBlockCallback =
    std::function<void (const float* const* inputs, int inputCount, float* const* outputs, int outputCount, int frames,
                        const SimulatedBlockContext& context)>;

/** A path's round trip on one clock, as the room reports it. */
struct RoundTrip
{
    int delayFrames = 0;
    int outputLatency = 0;
    int inputLatency = 0;
    int blockLag = 0;  // the output device's block: what is rendered now is heard one block later
    int totalFrames = 0;
};

/** A simulated machine: its audio devices, their clocks and streams, and the room between outputs and
    inputs. Time is manual: advanceBy delivers every block whose deadline has come, in deadline order, on
    the calling thread.

    Threads: every call from any thread; `mutex` guards the devices, the streams, the clock and the system
    object's faults. Block callbacks run on the thread that advances time, without the lock held (they may
    call back in). Property listeners run on `listeners`' notifier thread. */
class SimulatedWorld
{
public:
    SimulatedWorld (std::vector<SimulatedDeviceDescription> devices, RoomDescription room);
    ~SimulatedWorld();

    /** A device's object id (ids follow the device order, from 2), 0 for an unknown UID. */
    AudioObjectId idOf (const std::string& uid) const;
    /** The devices present now, with their ids; absent devices are left out. */
    std::vector<std::pair<AudioObjectId, SimulatedDeviceDescription>> presentDevices() const;
    std::optional<SimulatedDeviceDescription> device (AudioObjectId id) const;

    /** Starts a stream: an empty text on success, else why it was refused. The callback runs until stop
        returns (stop waits for a call in progress on another thread). */
    std::string start (const std::string& uid, double rate, int blockSize, SimulatedBlockCallback callback);
    void stop (const std::string& uid);
    bool isRunning (const std::string& uid) const;
    std::int64_t streamPosition (const std::string& uid) const;
    int xrunCount (const std::string& uid) const;

    void advanceBy (double seconds);
    double nowSeconds() const;

    // Events, as a test triggers them. Each notifies the property listeners of what it changed.
    void unplug (const std::string& uid);
    void replug (const std::string& uid);
    void rename (const std::string& uid, const std::string& newName);
    void xrun (const std::string& uid, int frames);
    void setHogOwner (const std::string& uid, std::int32_t pid);
    /** The nominal rate changed by another program: a running stream stops. */
    void setNominalRateElsewhere (const std::string& uid, double rate);
    void restartService();
    /** The system object's selector misbehaves from now on (a default fault puts it right). */
    void setSystemObjectFault (Selector selector, PropertyFault fault);
    std::optional<PropertyFault> systemObjectFault (Selector selector) const;

    RoundTrip roundTrip (const RoomPath& path) const;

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
    void deliver (Device& device, std::unique_lock<std::mutex>& lock);
    void renderInputs (const Device& device, Stream& stream) const;
    void notifyDevice (AudioObjectId id, Selector selector, Scope scope = Scope::global);

    mutable std::mutex mutex;
    std::condition_variable deliveryFinished;  // a block callback returned
    const Stream* delivering = nullptr;         // the stream whose callback runs now
    std::thread::id deliveringThread;
    std::vector<Device> devices;
    RoomDescription room;
    double now = 0.0;
    std::map<Selector, PropertyFault> systemFaults;  // the system object's, as set by a test

    PropertyListeners listeners;  // last: its thread stops first
};
} // namespace RezovErizo::Platform::Audio
