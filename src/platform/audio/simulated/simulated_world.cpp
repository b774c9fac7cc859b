/*
 * Simulates audio devices that hear one another: a block's input is computed from noise and from
 * what devices have already played along the room's paths, the stream's callback runs on it, and
 * its output joins a history that later blocks hear. In manual time advanceBy delivers blocks on
 * the calling thread in order of deadline; in paced time each device has a thread that waits for
 * its deadlines on the steady clock. Both ways end in deliver, which gives up the mutex while the
 * callback runs. The mutex guards devices and streams, and listeners are told of a change once it
 * has been released. A stream lasts from start until stop, unless an unplug, a rate change or a
 * service restart drops it first.
 */
#include "platform/audio/simulated/simulated_world.h"

#include <thread>

#include <algorithm>
#include <cmath>
#include <limits>

namespace RezovErizo::Platform::Audio
{
namespace
{
/** Uniform in [-1, 1) from a seed and a frame: the same noise whatever the block boundaries. */
float noiseAt (std::uint64_t seed, std::int64_t frame)
{
    // Each frame hashes on its own, with no state carried over from the frame before. The + 1
    // matters for seed 0 at frame 0: z would otherwise be 0, stay 0 through every step and give
    // exactly -1. The unsigned arithmetic wraps by design.
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ull * (std::uint64_t (frame) + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly. Divided by 2^53 and doubled they span 0 up to 2, then
    // shift down by 1: a value of 2^52 gives 0.0.
    return float (double (z >> 11) * (2.0 / 9007199254740992.0) - 1.0);
}

// A drift of 100 ppm turns a nominal 48000 Hz into 48004.8 Hz; a negative drift slows the clock.
double effectiveRate (const SimulatedDeviceDescription& description, double rate) { return rate * (1.0 + description.driftPpm * 1e-6); }
} // namespace

// One run of a device, from its start to its end. The device and any delivery in progress share
// ownership, so dropping it from the device never frees buffers that a callback is using.
struct SimulatedWorld::Stream
{
    double rate = 0.0;
    int blockSize = 0;
    SimulatedBlockCallback callback;
    // Called by restartStream, outside the lock.
    std::function<void()> onRestart;
    // While set, no blocks are delivered and position stands still; restartStream clears it.
    bool stalled = false;
    std::int64_t position = 0;  // device frame of the next block
    int xruns = 0;
    bool inCallback = false;  // the callback runs now, on callbackThread
    std::thread::id callbackThread;
    std::vector<std::vector<float>> inputs, outputs;  // one block per channel, allocated at start
    // These point into inputs and outputs, which must therefore not be resized after start.
    std::vector<const float*> inputPointers;
    std::vector<float*> outputPointers;
};

// A speed of zero or less becomes 1, since times are divided by it. A first placement out of range
// becomes 0. The index is checked against the member room because roomIn has been moved from, so
// room has to be declared before placementIndex.
SimulatedWorld::SimulatedWorld (std::vector<SimulatedDeviceDescription> descriptions, RoomDescription roomIn,
                                SimulatedTime timeIn, double speedIn)
    : time (timeIn), speed (speedIn > 0.0 ? speedIn : 1.0), room (std::move (roomIn)),
      placementIndex (room.firstPlacement < room.placements.size() ? room.firstPlacement : 0)
{
    // Ids follow the order of the descriptions. Unplugging only clears a flag, so a device keeps
    // its id when it comes back.
    AudioObjectId next = systemObject + 1;
    for (auto& description : descriptions)
    {
        Device device;
        device.id = next++;
        device.description = std::move (description);
        devices.push_back (std::move (device));
    }
    if (time == SimulatedTime::paced)
    {
        // The steady clock is the host's monotonic clock: its reading at world time 0.
        hostTimeOriginNs = std::uint64_t (
            std::chrono::duration_cast<std::chrono::nanoseconds> (pacedOrigin.time_since_epoch()).count());
        // The threads start only once the list is complete: each keeps a reference into devices,
        // which a later push_back could leave dangling.
        for (std::size_t i = 0; i < devices.size(); ++i)
            pacers.emplace_back ([this, i] { pace (i); });
    }
}

SimulatedWorld::~SimulatedWorld()
{
    {
        // Set under the lock so that a pacer can't check the flag, miss the notification and then
        // sleep on.
        const std::lock_guard lock (mutex);
        ending = true;
    }
    streamsChanged.notify_all();
    for (auto& pacer : pacers)
        pacer.join();
}

// Takes no lock itself. In manual time the caller must hold the mutex, because advanceBy changes
// now under it. In paced time, 2 host seconds at speed 4 are 8 world seconds.
double SimulatedWorld::secondsNow() const
{
    if (time == SimulatedTime::manual)
        return now;
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - pacedOrigin).count() * speed;
}

std::uint64_t SimulatedWorld::hostTimeOf (double worldSeconds) const
{
    // Paced time runs speed world seconds to the host's one; a manual world's time is its test's.
    const auto hostSeconds = time == SimulatedTime::paced ? worldSeconds / speed : worldSeconds;
    // World second 3 at speed 2 lies 1.5 host seconds, or 1,500,000,000 ns, past the origin; in a
    // manual world it lies 3,000,000,000 ns past it.
    return hostTimeOriginNs + std::uint64_t (std::llround (hostSeconds * 1e9));
}

// A block falls due when its last frame has passed, so the device must have a stream. With
// position 512, blocks of 512 and 48000 Hz that is 1024 / 48000 s, about 21.3 ms after the start.
// Working from the position keeps rounding errors from adding up block by block.
double SimulatedWorld::deadlineOf (const Device& device)
{
    const auto& s = *device.stream;
    return device.timeline.startSeconds + double (s.position + s.blockSize) / device.timeline.frameRate;
}

void SimulatedWorld::pace (std::size_t deviceIndex)
{
    // Held throughout except during waits, the callback and the short sleep below. Anything may
    // change in those gaps, so each turn of the loop looks at the stream afresh.
    std::unique_lock lock (mutex);
    auto& device = devices[deviceIndex];
    while (! ending)
    {
        if (device.stream == nullptr || device.stream->stalled)
        {
            // Nothing is due without a running stream; start, restartStream and the destructor
            // wake this wait.
            streamsChanged.wait (lock);
            continue;
        }
        const double deadline = deadlineOf (device);
        const auto due = pacedOrigin + std::chrono::duration_cast<std::chrono::steady_clock::duration> (std::chrono::duration<double> (deadline / speed));
        if (std::chrono::steady_clock::now() < due)
        {
            // Woken early by another stream's start or the end; the deadline is worked out again.
            streamsChanged.wait_until (lock, due);
            continue;
        }
        deliver (device, deadline, lock);
        // A stream behind its clock (a slow build on a loaded machine) delivers block after
        // block and would take the mutex back each time before a waiter got it: stops and
        // property reads get their turn between blocks.
        lock.unlock();
        std::this_thread::sleep_for (std::chrono::microseconds (50));
        lock.lock();
    }
}

// The caller must hold the mutex for as long as it uses the pointer. Unplugged devices are found
// too, so callers that need a connected one check present themselves.
SimulatedWorld::Device* SimulatedWorld::find (const std::string& uid)
{
    const auto it = std::find_if (devices.begin(), devices.end(), [&] (const Device& d) { return d.description.uid == uid; });
    return it == devices.end() ? nullptr : &*it;
}

const SimulatedWorld::Device* SimulatedWorld::find (const std::string& uid) const
{
    return const_cast<SimulatedWorld*> (this)->find (uid);
}

// An unplugged device still gives its id; noObject means that the uid is unknown.
AudioObjectId SimulatedWorld::idOf (const std::string& uid) const
{
    const std::lock_guard lock (mutex);
    const auto* device = find (uid);
    return device == nullptr ? noObject : device->id;
}

std::vector<std::pair<AudioObjectId, SimulatedDeviceDescription>> SimulatedWorld::presentDevices() const
{
    const std::lock_guard lock (mutex);
    std::vector<std::pair<AudioObjectId, SimulatedDeviceDescription>> present;
    for (const auto& device : devices)
        if (device.present)
            present.emplace_back (device.id, device.description);
    return present;
}

std::optional<SimulatedDeviceDescription> SimulatedWorld::device (AudioObjectId id) const
{
    const std::lock_guard lock (mutex);
    for (const auto& device : devices)
        if (device.id == id && device.present)
            return device.description;
    return std::nullopt;
}

// Returns an empty string on success, otherwise the reason. The checks come before any change, so
// a refused start leaves the device as it was.
std::string SimulatedWorld::start (const std::string& uid, double rate, int blockSize, SimulatedBlockCallback callback,
                                   std::function<void()> onRestart)
{
    const std::lock_guard lock (mutex);
    auto* device = find (uid);
    if (device == nullptr || ! device->present)
        return "No such device";
    if (blockSize < 1 || blockSize > maximumBlockSize)
        return "Couldn't change buffer size";
    const auto& ranges = device->description.rateRanges;
    // The rate must lie inside one of the ranges: with 44100 to 44100 and 48000 to 48000, a rate
    // of 46000 is refused. A device without ranges refuses every rate.
    if (std::none_of (ranges.begin(), ranges.end(), [&] (const auto& r) { return rate >= r.first && rate <= r.second; }))
        return "Couldn't change sample rate";
    // The faults replace the requested values after the checks, so a device can open at a rate or
    // block size it would have refused. Callers learn the real values from streamFormat.
    const auto& faults = device->description.openFaults;
    if (faults.openedRate > 0)
        rate = faults.openedRate;
    if (faults.openedBlockSize > 0)
        blockSize = faults.openedBlockSize;

    auto stream = std::make_shared<Stream>();
    stream->rate = rate;
    stream->blockSize = blockSize;
    stream->callback = std::move (callback);
    stream->onRestart = std::move (onRestart);
    stream->inputs.assign (std::size_t (device->description.inputChannels), std::vector<float> (std::size_t (blockSize)));
    stream->outputs.assign (std::size_t (device->description.outputChannels), std::vector<float> (std::size_t (blockSize)));
    for (auto& channel : stream->inputs)
        stream->inputPointers.push_back (channel.data());
    for (auto& channel : stream->outputs)
        stream->outputPointers.push_back (channel.data());

    device->description.nominalRate = rate;
    device->stream = std::move (stream);
    // History and timeline start over together, because the new stream counts its frames from 0
    // again.
    device->history.reset (device->description.outputChannels);
    // Ties frame 0 to the present moment and fixes the clock rate, drift included, for the life of
    // the stream.
    device->timeline = { secondsNow(), effectiveRate (device->description, rate), blockSize, device->description.outputLatency,
                         device->description.inputLatency };
    // Wakes the device's pacer, which may be waiting for a stream to exist.
    streamsChanged.notify_all();
    return {};
}

void SimulatedWorld::stop (const std::string& uid)
{
    std::unique_lock lock (mutex);
    auto* device = find (uid);
    if (device == nullptr || device->stream == nullptr)
        return;
    // Taking the stream off the device first means that no further block begins, while the local
    // pointer keeps it alive for the wait. A callback that stops its own device returns at once,
    // since it would otherwise wait for itself forever.
    const auto stopped = std::move (device->stream);
    // The callback's owner may go once stop returns: wait out a call in progress elsewhere.
    if (stopped->callbackThread != std::this_thread::get_id())
        deliveryFinished.wait (lock, [&] { return ! stopped->inCallback; });
}

bool SimulatedWorld::isRunning (const std::string& uid) const
{
    const std::lock_guard lock (mutex);
    const auto* device = find (uid);
    return device != nullptr && device->stream != nullptr;
}

std::int64_t SimulatedWorld::streamPosition (const std::string& uid) const
{
    const std::lock_guard lock (mutex);
    const auto* device = find (uid);
    return device == nullptr || device->stream == nullptr ? 0 : device->stream->position;
}

std::optional<StreamFormat> SimulatedWorld::streamFormat (const std::string& uid) const
{
    const std::lock_guard lock (mutex);
    const auto* device = find (uid);
    if (device == nullptr || device->stream == nullptr)
        return std::nullopt;
    return StreamFormat { device->stream->rate, device->stream->blockSize };
}

int SimulatedWorld::xrunCount (const std::string& uid) const
{
    const std::lock_guard lock (mutex);
    const auto* device = find (uid);
    return device == nullptr || device->stream == nullptr ? 0 : device->stream->xruns;
}

double SimulatedWorld::nowSeconds() const
{
    const std::lock_guard lock (mutex);
    return secondsNow();
}

// Blocks delivered from now on carry host times counted from this origin; world time is
// unaffected.
void SimulatedWorld::setHostTimeOrigin (std::uint64_t originNs)
{
    const std::lock_guard lock (mutex);
    hostTimeOriginNs = originNs;
}

// Does nothing in a paced world, where the pacers deliver. Otherwise it runs each block due up to
// the target, with the callbacks on the calling thread.
void SimulatedWorld::advanceBy (double seconds)
{
    if (time == SimulatedTime::paced)
        return;
    std::unique_lock lock (mutex);
    const double target = now + std::max (seconds, 0.0);
    for (;;)
    {
        // The earliest stream is searched for anew each round, because a callback runs unlocked
        // and may start or stop streams. On equal deadlines the device listed first goes first.
        Device* next = nullptr;
        double nextDeadline = std::numeric_limits<double>::infinity();
        for (auto& device : devices)
        {
            if (device.stream == nullptr || device.stream->stalled)
                continue;
            const double deadline = deadlineOf (device);
            if (deadline < nextDeadline)
            {
                nextDeadline = deadline;
                next = &device;
            }
        }
        if (next == nullptr || nextDeadline > target)
            break;
        // The clock stands at the block's deadline during its callback, and max keeps it from
        // running backwards.
        now = std::max (now, nextDeadline);
        deliver (*next, nextDeadline, lock);
    }
    // Time left over after the last block counts towards the next: with blocks of 10.67 ms, two
    // calls of 6 ms deliver nothing and then one block.
    now = target;
}

// Needs the mutex, as it reads other devices' histories. Contributions add up, so several paths
// and noises may feed one channel; a source that is unplugged or has no stream adds nothing.
void SimulatedWorld::renderInputs (const Device& device, Stream& stream) const
{
    // One placement for the whole block, however the microphone moves meanwhile.
    const auto* placed = room.placements.empty() ? nullptr
                                                 : &room.placements[placementIndex.load (std::memory_order_relaxed)].paths;
    std::vector<double> heard;
    for (int c = 0; c < int (stream.inputs.size()); ++c)
    {
        auto& block = stream.inputs[std::size_t (c)];
        std::fill (block.begin(), block.end(), 0.0f);
        for (const auto& noise : room.noise)
            if (noise.inputUid == device.description.uid && noise.inputChannel == c)
                for (int i = 0; i < stream.blockSize; ++i)
                    block[std::size_t (i)] += noise.level * noiseAt (noise.seed, stream.position + i);
        const auto hear = [&] (const RoomPath& path)
        {
            if (path.inputUid != device.description.uid || path.inputChannel != c)
                return;
            const auto* source = find (path.outputUid);
            if (source == nullptr || source->stream == nullptr || ! source->present)
                return;
            // On clocks of one rate every tap of a block falls one output frame after the last, all
            // with one fraction (none on one device): the block is whole-frame convolutions,
            // interpolated once each, instead of an interpolation per tap (which left the room slower
            // than real time under the sanitizers, and with two devices under load, so that one
            // stream fell behind the other by more than the output it keeps).
            const bool oneRate = device.timeline.frameRate == source->timeline.frameRate;
            if (oneRate && ! path.impulseResponse.empty())
            {
                // The output frame that the block's first input frame hears; each later input
                // frame hears the next one. Floor, not truncation, keeps the fraction between 0
                // and 1 before the output's start: -0.25 becomes frame -1 and fraction 0.75.
                const double newest = outputFrameHeardAt (stream.position, path.delayFrames, device.timeline, source->timeline);
                const auto base = std::int64_t (std::floor (newest));
                source->history.convolveInterpolated (path.outputChannel, base, newest - double (base), stream.blockSize,
                                                      path.impulseResponse, heard);
                for (int i = 0; i < stream.blockSize; ++i)
                    block[std::size_t (i)] += float (heard[std::size_t (i)] * double (path.gain));
                return;
            }
            // On clocks of two rates each input frame hears its own fraction: the frames the taps reach
            // are interpolated once each, then convolved.
            source->history.convolveResampled (
                path.outputChannel, stream.position, stream.blockSize, path.impulseResponse,
                [&] (std::int64_t frame) { return outputFrameHeardAt (frame, path.delayFrames, device.timeline, source->timeline); },
                heard);
            for (int i = 0; i < stream.blockSize; ++i)
                block[std::size_t (i)] += float (heard[std::size_t (i)] * double (path.gain));
        };
        for (const auto& path : room.paths)
            hear (path);
        if (placed != nullptr)
            for (const auto& path : *placed)
                hear (path);
    }
}

// Paced devices run on separate threads, so an input block can fall due before the other device
// has played the frames it hears. This waits for them, giving up the lock meanwhile. A manual
// world needs no wait, as one thread delivers in order of deadline.
void SimulatedWorld::awaitHeardOutputs (const Device& device, std::unique_lock<std::mutex>& lock)
{
    if (time != SimulatedTime::paced || device.stream == nullptr || device.stream->inputs.empty())
        return;
    const auto* placed = room.placements.empty() ? nullptr
                                                 : &room.placements[placementIndex.load (std::memory_order_relaxed)].paths;
    // Holds the stream across the wait and lets the predicate notice that the device has since
    // been stopped or restarted.
    const auto stream = device.stream;
    // The newest output frame the block hears, and the interpolation's two frames after it.
    const auto played = [&] (const RoomPath& path) {
        // Paths into other devices don't matter here, and a device can't wait for its own output,
        // which it plays only after this input.
        if (path.inputUid != device.description.uid || path.outputUid == device.description.uid)
            return true;
        const auto* source = find (path.outputUid);
        if (source == nullptr || source->stream == nullptr || source->stream->stalled || ! source->present)
            return true;
        const auto newest = outputFrameHeardAt (stream->position + stream->blockSize - 1, path.delayFrames, device.timeline,
                                                source->timeline);
        // The position is the next frame to be played, so for newest 1000.25 it must exceed 1002:
        // frame 1002 is then in the history.
        return double (source->stream->position) > std::floor (newest) + 2.0;
    };
    const auto everyPlayed = [&] {
        if (ending || device.stream != stream)
            return true;
        for (const auto& path : room.paths)
            if (! played (path))
                return false;
        if (placed != nullptr)
            for (const auto& path : *placed)
                if (! played (path))
                    return false;
        return true;
    };
    // Bounded: a source that stopped delivering (or an input heard by its own source) cannot hold it.
    const auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration> (
        std::chrono::duration<double> (4.0 * double (stream->blockSize) / device.timeline.frameRate / speed));
    // For 480 frames at 48000 Hz and speed 2 the bound is 20 ms. When it runs out, the block is
    // rendered from whatever has been played by then.
    deliveryFinished.wait_for (lock, bound, everyPlayed);
}

// Called with the lock held and returns with it held, but releases it during the wait and the
// callback. Callers must not rely on anything they read about the streams beforehand.
void SimulatedWorld::deliver (Device& device, double deadline, std::unique_lock<std::mutex>& lock)
{
    const auto waited = device.stream;
    awaitHeardOutputs (device, lock);
    // Stopped, restarted or stalled while it waited: the caller works out the next deadline again.
    if (device.stream == nullptr || device.stream != waited || device.stream->stalled)
        return;
    const auto stream = device.stream;  // kept alive through the call even if stopped meanwhile
    renderInputs (device, *stream);
    // A callback that writes nothing then plays silence, not its previous block again.
    for (auto& channel : stream->outputs)
        std::fill (channel.begin(), channel.end(), 0.0f);
    // The host time comes from the deadline, not from the moment of the call, so a late thread
    // doesn't disturb the times a callback sees.
    const SimulatedBlockContext context { stream->position, hostTimeOf (deadline), stream->xruns };
    const auto id = device.id;

    // Both are set before the lock is released, so that stop can tell whether a call is in
    // progress and on which thread.
    stream->inCallback = true;
    stream->callbackThread = std::this_thread::get_id();
    // The callback may call the world's own methods, which take this mutex.
    lock.unlock();
    stream->callback (stream->inputPointers.data(), int (stream->inputPointers.size()), stream->outputPointers.data(),
                      int (stream->outputPointers.size()), stream->blockSize, context);
    lock.lock();
    stream->inCallback = false;
    stream->callbackThread = {};
    // Lets a waiting stop return, even if the stream has left its device and the loop below finds
    // nothing.
    deliveryFinished.notify_all();

    // The device may have gone while the callback ran; find it again by id.
    for (auto& d : devices)
        if (d.id == id && d.stream == stream)
        {
            // Appended at the position the block began with, before that moves on. Output of a
            // stream dropped during its callback is not recorded.
            d.history.append (stream->position, stream->outputPointers.data(), int (stream->outputPointers.size()),
                              stream->blockSize);
            stream->position += stream->blockSize;
            // Keep a few seconds of output for the paths' delays and impulse responses.
            d.history.dropBefore (stream->position - std::int64_t (d.timeline.frameRate * 4.0));
        }
    // An input on another device may wait for this block to have been played.
    deliveryFinished.notify_all();
}

// Call it without holding the mutex: a listener that asks the world something would otherwise lock
// it a second time.
void SimulatedWorld::notifyDevice (AudioObjectId id, Selector selector, Scope scope)
{
    listeners.notify (id, { selector, scope });
}

void SimulatedWorld::unplug (const std::string& uid)
{
    AudioObjectId id = noObject;
    {
        const std::lock_guard lock (mutex);
        auto* device = find (uid);
        if (device == nullptr || ! device->present)
            return;
        device->present = false;
        // Doesn't wait for a callback in progress; deliver's own reference keeps the stream alive
        // until that call ends.
        device->stream.reset();
        id = device->id;
    }
    notifyDevice (id, Selector::deviceIsAlive);
    notifyDevice (systemObject, Selector::devices);
}

// The device returns with its id and description but without a stream, so its user has to start it
// again.
void SimulatedWorld::replug (const std::string& uid)
{
    {
        const std::lock_guard lock (mutex);
        auto* device = find (uid);
        if (device == nullptr || device->present)
            return;
        device->present = true;
    }
    notifyDevice (systemObject, Selector::devices);
}

void SimulatedWorld::rename (const std::string& uid, const std::string& newName)
{
    const auto id = changeDevice (uid, [&] (Device& device) { device.description.name = newName; });
    if (id == noObject)
        return;
    notifyDevice (id, Selector::name);
    notifyDevice (systemObject, Selector::devices);
}

void SimulatedWorld::xrun (const std::string& uid, int frames)
{
    const std::lock_guard lock (mutex);
    auto* device = find (uid);
    if (device == nullptr || device->stream == nullptr || frames < 1)
        return;
    // The skipped frames never reach the callback or the history. From position 1024, 100 lost
    // frames make the next block begin at 1124 and fall due 100 frames later.
    device->stream->position += frames;
    ++device->stream->xruns;
}

void SimulatedWorld::setSystemObjectFault (Selector selector, PropertyFault fault)
{
    const std::lock_guard lock (mutex);
    systemFaults[selector] = fault;
}

std::optional<PropertyFault> SimulatedWorld::systemObjectFault (Selector selector) const
{
    const std::lock_guard lock (mutex);
    const auto found = systemFaults.find (selector);
    return found == systemFaults.end() ? std::nullopt : std::optional (found->second);
}

void SimulatedWorld::setHogOwner (const std::string& uid, std::int32_t pid)
{
    if (const auto id = changeDevice (uid, [&] (Device& device) { device.description.hogOwner = pid; }); id != noObject)
        notifyDevice (id, Selector::hogMode);
}

void SimulatedWorld::setDefaultOutput (const std::string& uid)
{
    {
        const std::lock_guard lock (mutex);
        // Sets the flag on each device, so the old default loses it; an unknown uid leaves no
        // default at all.
        for (auto& device : devices)
            device.description.defaultOutput = device.description.uid == uid;
    }
    notifyDevice (systemObject, Selector::defaultOutputDevice);
}

void SimulatedWorld::setDriftPpm (const std::string& uid, double ppm)
{
    // A stream's clock is fixed as it starts (its timeline): nothing to tell the listeners until then.
    changeDevice (uid, [&] (Device& device) { device.description.driftPpm = ppm; });
}

// Unlike setNominalRate, this checks no range and drops the stream even if the rate stays the
// same.
void SimulatedWorld::setNominalRateElsewhere (const std::string& uid, double rate)
{
    const auto id = changeDevice (uid, [&] (Device& device) {
        device.description.nominalRate = rate;
        device.stream.reset();
    });
    if (id != noObject)
        notifyDevice (id, Selector::nominalSampleRate);
}

bool SimulatedWorld::setNominalRate (const std::string& uid, double rate)
{
    bool taken = false;
    const auto id = changeDevice (uid, [&] (Device& device) {
        if (! device.present)
            return;
        // Half a hertz of tolerance: a range of 48000 to 48000 takes 47999.6, which is then stored
        // unrounded.
        for (const auto& [low, high] : device.description.rateRanges)
            if (rate >= low - 0.5 && rate <= high + 0.5)
                taken = true;
        if (! taken)
            return;
        // Writing the rate already in force leaves a running stream alone, though listeners are
        // still told.
        if (device.description.nominalRate != rate)
            device.stream.reset();
        device.description.nominalRate = rate;
    });
    if (id != noObject && taken)
        notifyDevice (id, Selector::nominalSampleRate);
    return taken;
}

bool SimulatedWorld::setBufferFrameSize (const std::string& uid, int frames)
{
    bool taken = false;
    const auto id = changeDevice (uid, [&] (Device& device) {
        if (! device.present)
            return;
        const auto [low, high] = device.description.bufferSizeRange;
        // Out-of-range sizes are clamped, not refused: 10000 in a range of 64 to 4096 becomes
        // 4096. The inner max matters because std::clamp is undefined when the upper bound is
        // below the lower. A running stream keeps its block size.
        device.description.bufferFrames = int (std::clamp (double (frames), low, std::max (low, high)));
        taken = true;
    });
    if (id != noObject && taken)
        notifyDevice (id, Selector::bufferFrameSize);
    return taken;
}

void SimulatedWorld::setClients (std::vector<SimulatedClient> clients)
{
    {
        const std::lock_guard lock (mutex);
        otherClients = std::move (clients);
    }
    notifyDevice (systemObject, Selector::processObjects);
}

std::vector<SimulatedClient> SimulatedWorld::clients() const
{
    const std::lock_guard lock (mutex);
    return otherClients;
}

void SimulatedWorld::setProcessTapSupport (bool supported)
{
    const std::lock_guard lock (mutex);
    tapSupport = supported;
}

bool SimulatedWorld::processTapSupport() const
{
    const std::lock_guard lock (mutex);
    return tapSupport;
}

void SimulatedWorld::restartService()
{
    {
        const std::lock_guard lock (mutex);
        // The devices stay present, but each loses its stream and has to be started again.
        for (auto& device : devices)
            device.stream.reset();
    }
    notifyDevice (systemObject, Selector::serviceRestarted);
}

// The stream still counts as running while its position no longer moves, which is how a stall
// shows from outside.
void SimulatedWorld::stall (const std::string& uid)
{
    const std::lock_guard lock (mutex);
    if (auto* device = find (uid); device != nullptr && device->stream != nullptr)
        device->stream->stalled = true;
}

void SimulatedWorld::restartStream (const std::string& uid)
{
    // Copied under the lock and called after it, so the handler may use the world itself.
    std::function<void()> onRestart;
    {
        const std::lock_guard lock (mutex);
        auto* device = find (uid);
        if (device == nullptr || device->stream == nullptr)
            return;
        auto& stream = *device->stream;
        // Position, history and start time go back together; otherwise the new frames from 0 would
        // not match the old history or deadlines. The xrun count carries on.
        stream.position = 0;
        stream.stalled = false;
        device->history.reset (device->description.outputChannels);
        device->timeline.startSeconds = secondsNow();
        onRestart = stream.onRestart;
    }
    streamsChanged.notify_all();
    if (onRestart)
        onRestart();
}

// Only tells the listeners; the stream's position and xrun count stay as they are.
void SimulatedWorld::overload (const std::string& uid)
{
    const auto id = idOf (uid);
    if (id != noObject)
        notifyDevice (id, Selector::processorOverload);
}

// Read by start, so a stream already running is not affected.
void SimulatedWorld::setOpenFaults (const std::string& uid, const SimulatedOpenFaults& faults)
{
    changeDevice (uid, [&] (Device& device) { device.description.openFaults = faults; });
}

// Unknown devices count as zero latency. The block lag is the size the output stream really opened
// with, and 0 while it isn't running.
RoundTrip SimulatedWorld::roundTrip (const RoomPath& path) const
{
    const std::lock_guard lock (mutex);
    const auto* output = find (path.outputUid);
    const auto* input = find (path.inputUid);
    RoundTrip trip;
    trip.delayFrames = path.delayFrames;
    trip.outputLatency = output == nullptr ? 0 : output->description.outputLatency;
    trip.inputLatency = input == nullptr ? 0 : input->description.inputLatency;
    trip.blockLag = output == nullptr || output->stream == nullptr ? 0 : output->stream->blockSize;
    trip.totalFrames = roundTripFrames (trip.delayFrames, trip.outputLatency, trip.inputLatency, trip.blockLag);
    return trip;
}

std::vector<std::string> SimulatedWorld::placementNames() const
{
    std::vector<std::string> names;
    for (const auto& placed : room.placements)
        names.push_back (placed.name);
    return names;
}

std::string SimulatedWorld::placement() const
{
    return room.placements.empty() ? std::string() : room.placements[placementIndex.load (std::memory_order_relaxed)].name;
}

// Takes the first placement of that name; an unknown name changes nothing. Relaxed order is
// enough, as only the index itself passes between threads. A block being rendered keeps the
// placement it began with.
bool SimulatedWorld::movePlacement (const std::string& name)
{
    for (std::size_t i = 0; i < room.placements.size(); ++i)
        if (room.placements[i].name == name)
        {
            placementIndex.store (i, std::memory_order_relaxed);
            return true;
        }
    return false;
}
} // namespace RezovErizo::Platform::Audio
