#include "platform/audio/simulated/simulated_world.h"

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
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ull * (std::uint64_t (frame) + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return float (double (z >> 11) * (2.0 / 9007199254740992.0) - 1.0);
}

double effectiveRate (const SimulatedDeviceDescription& description, double rate) { return rate * (1.0 + description.driftPpm * 1e-6); }
} // namespace

struct SimulatedWorld::Stream
{
    double rate = 0.0;
    int blockSize = 0;
    SimulatedBlockCallback callback;
    std::int64_t position = 0;  // device frame of the next block
    int xruns = 0;
    std::vector<std::vector<float>> inputs, outputs;  // one block per channel, allocated at start
    std::vector<const float*> inputPointers;
    std::vector<float*> outputPointers;
};

SimulatedWorld::SimulatedWorld (std::vector<SimulatedDeviceDescription> descriptions, RoomDescription roomIn) : room (std::move (roomIn))
{
    AudioObjectId next = systemObject + 1;
    for (auto& description : descriptions)
    {
        Device device;
        device.id = next++;
        device.description = std::move (description);
        devices.push_back (std::move (device));
    }
}

SimulatedWorld::~SimulatedWorld() = default;

SimulatedWorld::Device* SimulatedWorld::find (const std::string& uid)
{
    const auto it = std::find_if (devices.begin(), devices.end(), [&] (const Device& d) { return d.description.uid == uid; });
    return it == devices.end() ? nullptr : &*it;
}

const SimulatedWorld::Device* SimulatedWorld::find (const std::string& uid) const
{
    return const_cast<SimulatedWorld*> (this)->find (uid);
}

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

std::string SimulatedWorld::start (const std::string& uid, double rate, int blockSize, SimulatedBlockCallback callback)
{
    const std::lock_guard lock (mutex);
    auto* device = find (uid);
    if (device == nullptr || ! device->present)
        return "No such device";
    if (blockSize < 1 || blockSize > maximumBlockSize)
        return "Couldn't change buffer size";
    const auto& ranges = device->description.rateRanges;
    if (std::none_of (ranges.begin(), ranges.end(), [&] (const auto& r) { return rate >= r.first && rate <= r.second; }))
        return "Couldn't change sample rate";

    auto stream = std::make_shared<Stream>();
    stream->rate = rate;
    stream->blockSize = blockSize;
    stream->callback = std::move (callback);
    stream->inputs.assign (std::size_t (device->description.inputChannels), std::vector<float> (std::size_t (blockSize)));
    stream->outputs.assign (std::size_t (device->description.outputChannels), std::vector<float> (std::size_t (blockSize)));
    for (auto& channel : stream->inputs)
        stream->inputPointers.push_back (channel.data());
    for (auto& channel : stream->outputs)
        stream->outputPointers.push_back (channel.data());

    device->description.nominalRate = rate;
    device->stream = std::move (stream);
    device->history.reset (device->description.outputChannels);
    device->timeline = { now, effectiveRate (device->description, rate), blockSize, device->description.outputLatency,
                         device->description.inputLatency };
    return {};
}

void SimulatedWorld::stop (const std::string& uid)
{
    std::unique_lock lock (mutex);
    auto* device = find (uid);
    if (device == nullptr || device->stream == nullptr)
        return;
    const auto* stopped = device->stream.get();
    device->stream.reset();
    // The callback's owner may go once stop returns: wait out a call in progress elsewhere.
    if (std::this_thread::get_id() != deliveringThread)
        deliveryFinished.wait (lock, [&] { return delivering != stopped; });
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

int SimulatedWorld::xrunCount (const std::string& uid) const
{
    const std::lock_guard lock (mutex);
    const auto* device = find (uid);
    return device == nullptr || device->stream == nullptr ? 0 : device->stream->xruns;
}

double SimulatedWorld::nowSeconds() const
{
    const std::lock_guard lock (mutex);
    return now;
}

void SimulatedWorld::advanceBy (double seconds)
{
    std::unique_lock lock (mutex);
    const double target = now + std::max (seconds, 0.0);
    for (;;)
    {
        Device* next = nullptr;
        double nextDeadline = std::numeric_limits<double>::infinity();
        for (auto& device : devices)
        {
            if (device.stream == nullptr)
                continue;
            const auto& s = *device.stream;
            const double deadline =
                device.timeline.startSeconds + double (s.position + s.blockSize) / device.timeline.frameRate;
            if (deadline < nextDeadline)
            {
                nextDeadline = deadline;
                next = &device;
            }
        }
        if (next == nullptr || nextDeadline > target)
            break;
        now = std::max (now, nextDeadline);
        deliver (*next, lock);
    }
    now = target;
}

void SimulatedWorld::renderInputs (const Device& device, Stream& stream) const
{
    for (int c = 0; c < int (stream.inputs.size()); ++c)
    {
        auto& block = stream.inputs[std::size_t (c)];
        std::fill (block.begin(), block.end(), 0.0f);
        for (const auto& noise : room.noise)
            if (noise.inputUid == device.description.uid && noise.inputChannel == c)
                for (int i = 0; i < stream.blockSize; ++i)
                    block[std::size_t (i)] += noise.level * noiseAt (noise.seed, stream.position + i);
        for (const auto& path : room.paths)
        {
            if (path.inputUid != device.description.uid || path.inputChannel != c)
                continue;
            const auto* source = find (path.outputUid);
            if (source == nullptr || source->stream == nullptr || ! source->present)
                continue;
            for (int i = 0; i < stream.blockSize; ++i)
            {
                double sum = 0.0;
                for (std::size_t k = 0; k < path.impulseResponse.size(); ++k)
                {
                    const auto frame = outputFrameHeardAt (stream.position + i - std::int64_t (k), path.delayFrames,
                                                           device.timeline, source->timeline);
                    sum += double (path.impulseResponse[k]) * double (source->history.at (path.outputChannel, frame));
                }
                block[std::size_t (i)] += float (sum * double (path.gain));
            }
        }
    }
}

void SimulatedWorld::deliver (Device& device, std::unique_lock<std::mutex>& lock)
{
    const auto stream = device.stream;  // kept alive through the call even if stopped meanwhile
    renderInputs (device, *stream);
    for (auto& channel : stream->outputs)
        std::fill (channel.begin(), channel.end(), 0.0f);
    const SimulatedBlockContext context { stream->position, std::uint64_t (std::llround (now * 1e9)), stream->xruns };
    const auto id = device.id;

    delivering = stream.get();
    deliveringThread = std::this_thread::get_id();
    lock.unlock();
    stream->callback (stream->inputPointers.data(), int (stream->inputPointers.size()), stream->outputPointers.data(),
                      int (stream->outputPointers.size()), stream->blockSize, context);
    lock.lock();
    delivering = nullptr;
    deliveringThread = {};
    deliveryFinished.notify_all();

    // The device may have gone while the callback ran; find it again by id.
    for (auto& d : devices)
        if (d.id == id && d.stream == stream)
        {
            d.history.append (stream->position, stream->outputPointers.data(), int (stream->outputPointers.size()),
                              stream->blockSize);
            stream->position += stream->blockSize;
            // Keep a few seconds of output for the paths' delays and impulse responses.
            d.history.dropBefore (stream->position - std::int64_t (d.timeline.frameRate * 4.0));
        }
}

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
        device->stream.reset();
        id = device->id;
    }
    notifyDevice (id, Selector::deviceIsAlive);
    notifyDevice (systemObject, Selector::devices);
}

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
    AudioObjectId id = noObject;
    {
        const std::lock_guard lock (mutex);
        auto* device = find (uid);
        if (device == nullptr)
            return;
        device->description.name = newName;
        id = device->id;
    }
    notifyDevice (id, Selector::name);
    notifyDevice (systemObject, Selector::devices);
}

void SimulatedWorld::xrun (const std::string& uid, int frames)
{
    const std::lock_guard lock (mutex);
    auto* device = find (uid);
    if (device == nullptr || device->stream == nullptr || frames < 1)
        return;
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
    AudioObjectId id = noObject;
    {
        const std::lock_guard lock (mutex);
        auto* device = find (uid);
        if (device == nullptr)
            return;
        device->description.hogOwner = pid;
        id = device->id;
    }
    notifyDevice (id, Selector::hogMode);
}

void SimulatedWorld::setNominalRateElsewhere (const std::string& uid, double rate)
{
    AudioObjectId id = noObject;
    {
        const std::lock_guard lock (mutex);
        auto* device = find (uid);
        if (device == nullptr)
            return;
        device->description.nominalRate = rate;
        device->stream.reset();
        id = device->id;
    }
    notifyDevice (id, Selector::nominalSampleRate);
}

void SimulatedWorld::restartService()
{
    {
        const std::lock_guard lock (mutex);
        for (auto& device : devices)
            device.stream.reset();
    }
    notifyDevice (systemObject, Selector::serviceRestarted);
}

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
} // namespace RezovErizo::Platform::Audio
