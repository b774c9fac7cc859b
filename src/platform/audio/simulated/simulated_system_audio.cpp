/*
 * Plays the part of the system's audio service on top of a SimulatedWorld: it makes process taps
 * and aggregate devices, answers their properties, and runs their IO procs. A property call first
 * goes through valueOf, or for a write through the table of aggregates; what is not answered there
 * goes on to the property service of the plain devices. A client creates a tap, an aggregate that
 * names it, an IO proc on that aggregate, then starts it; runCycle then feeds the proc and records
 * what the main sub-device plays. In paced time a thread per started proc calls runCycle,
 * otherwise the caller does. One mutex guards the tables and the faults, and a second one, cycle,
 * lets one cycle run at a time.
 */
#include "platform/audio/simulated/simulated_system_audio.h"

#include "platform/audio/microphone_permission_service.h"
#include "platform/audio/property_values.h"
#include "platform/audio/system_audio/system_audio.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace RezovErizo::Platform::Audio
{
namespace
{
// valueOf tells what kind of stream an id names by its range alone, so these ranges must not
// overlap. Device streams have 0x10000 ids, two per device, which holds while device ids stay
// below 0x8000.
constexpr AudioObjectId firstAggregate = 0x30000;
constexpr AudioObjectId firstDeviceStream = 0x50000;
constexpr AudioObjectId firstAggregateStream = 0x60000;
constexpr std::uint32_t speakerTerminal = Transport::fourCharacters ("spkr");
constexpr std::uint32_t microphoneTerminal = Transport::fourCharacters ("micr");

bool isOutput (Scope scope) { return scope == Scope::output; }

// Two ids per device, input even and output odd: the output stream of device 5 is 0x50000 + 10 + 1
// = 0x5000B. valueOf undoes this with a division and a remainder by 2, so both must change
// together.
AudioObjectId deviceStreamId (AudioObjectId device, Scope scope) { return firstDeviceStream + device * 2 + (isOutput (scope) ? 1 : 0); }

// Describes packed linear PCM with one frame per packet. Two float channels give 32 / 8 * 2 = 8
// bytes a frame, two 16-bit channels give 4. A negative channel count is taken as 0, which gives
// frames of 0 bytes.
StreamDescription formatOf (int channels, double rate, bool isFloat)
{
    StreamDescription d;
    d.sampleRate = rate;
    d.formatId = SampleFormat::linearPcm;
    d.formatFlags = (isFloat ? SampleFormat::isFloat : 0u) | SampleFormat::isPacked;
    d.bitsPerChannel = isFloat ? 32 : 16;
    d.channelsPerFrame = std::uint32_t (std::max (channels, 0));
    d.bytesPerFrame = d.bitsPerChannel / 8 * d.channelsPerFrame;
    d.bytesPerPacket = d.bytesPerFrame;
    d.framesPerPacket = 1;
    return d;
}
} // namespace

// The property service is built from the member, since worldIn is empty after the move. This needs
// world to be declared before devices in the class, because members are initialised in the order
// of declaration.
SimulatedSystemAudio::SimulatedSystemAudio (std::shared_ptr<SimulatedWorld> worldIn)
    : world (std::move (worldIn)), devices (std::make_shared<SimulatedPropertyService> (world))
{
}

// Stops the proc threads, which hold a bare pointer to this object, before its members go away. A
// std::thread destroyed while still joinable would end the program.
SimulatedSystemAudio::~SimulatedSystemAudio()
{
    // The ids are copied first because stopDevice takes the mutex itself and erases from pacers,
    // so it can run neither under this lock nor inside a loop over the map.
    std::vector<IoProcId> started;
    {
        const std::lock_guard lock (mutex);
        for (const auto& [id, thread] : pacers)
            started.push_back (id);
    }
    for (const auto id : started)
        stopDevice (noObject, id);
}

// Puts one object in each role the program looks up, so that properties, taps, aggregates and
// procs share the same tables. The caller gets the same object back to set faults and drive
// cycles, and undoes the installation with uninstall.
std::shared_ptr<SimulatedSystemAudio> SimulatedSystemAudio::install (std::shared_ptr<SimulatedWorld> world)
{
    auto service = std::make_shared<SimulatedSystemAudio> (std::move (world));
    installAudioPropertyService (service);
    installSystemAudio (service, service, service);
    // The simulated machine's input devices are the ones the microphone permission follows.
    installInputDeviceProbe ([] { return true; });
    return service;
}

// Clears what install set, for whichever service is installed at the time. It stops no proc: a
// running one goes on until it is stopped or the object is destroyed.
void SimulatedSystemAudio::uninstall()
{
    installSystemAudio (nullptr, nullptr, nullptr);
    installAudioPropertyService (nullptr);
    installInputDeviceProbe ({});
}

// Replaces the whole set of faults, so a field left at its default switches that fault off. A call
// already blocked stays blocked: it waits for releaseAttach or releaseHang, not for the fault to
// be gone.
void SimulatedSystemAudio::setFaults (const SimulatedSystemAudioFaults& f)
{
    const std::lock_guard lock (mutex);
    faults = f;
}

// Lists the requests in the order they came, with refused and since destroyed aggregates among
// them; liveAggregates counts those that exist now.
std::vector<AggregateDescription> SimulatedSystemAudio::createdAggregates() const
{
    const std::lock_guard lock (mutex);
    return aggregateRecord;
}

std::vector<TapDescription> SimulatedSystemAudio::createdTaps() const
{
    const std::lock_guard lock (mutex);
    return tapRecord;
}

int SimulatedSystemAudio::liveAggregates() const
{
    const std::lock_guard lock (mutex);
    return int (aggregates.size());
}

int SimulatedSystemAudio::liveTaps() const
{
    const std::lock_guard lock (mutex);
    return int (taps.size());
}

// Makes a tap on the device named by its uid. The uuid is handed out even on a failure, while the
// tap id stays noObject until success; an aggregate later refers to the tap by that uuid.
PropertyStatus SimulatedSystemAudio::createProcessTap (const TapDescription& description, std::string& uuid, AudioObjectId& tap)
{
    uuid = juce::Uuid().toDashedString().toUpperCase().toStdString();
    tap = noObject;
    const std::lock_guard lock (mutex);
    // Recorded ahead of the checks, so that createdTaps also shows the requests that were refused.
    tapRecord.push_back (description);
    if (faults.tapStatus != Status::ok)
        return faults.tapStatus;
    if (! world->processTapSupport() || world->idOf (description.deviceUid) == noObject)
        return Status::badObject;
    tap = nextTap++;
    taps[tap] = { tap, uuid, description };
    return Status::ok;
}

PropertyStatus SimulatedSystemAudio::destroyProcessTap (AudioObjectId tap)
{
    const std::lock_guard lock (mutex);
    return taps.erase (tap) > 0 ? Status::ok : Status::badObject;
}

// Makes an aggregate only when its main sub-device, its other sub-devices and its taps can all be
// found, so a tap has to be created first. Nothing is stored on a refusal except the entry in the
// record.
PropertyStatus SimulatedSystemAudio::createAggregateDevice (const AggregateDescription& description, AudioObjectId& device)
{
    device = noObject;
    const std::lock_guard lock (mutex);
    aggregateRecord.push_back (description);
    if (faults.aggregateStatus != Status::ok)
        return faults.aggregateStatus;
    // This fault reports success but leaves the id at noObject, and no aggregate comes into being.
    if (faults.aggregateIdZero)
        return Status::ok;
    const auto main = world->device (world->idOf (description.mainSubDevice));
    if (! main)
        return Status::badObject;
    for (const auto& sub : description.subDevices)
        if (world->idOf (sub.uid) == noObject)
            return Status::badObject;
    for (const auto& sub : description.taps)
        if (tapByUuid (sub.uid) == nullptr)
            return Status::badObject;
    device = nextAggregate++;
    // The creation time starts the layout delay that valueOf measures. The buffer size starts as
    // the main sub-device's and is the aggregate's own from then on; no rate change is pending.
    aggregates[device] = { device, description, Clock::now(), main->bufferFrames, std::nullopt, {} };
    return Status::ok;
}

// Erases first and notifies afterwards, with the mutex released: a listener that reads the device
// back comes through valueOf, which takes the same mutex, and finds the aggregate already gone.
PropertyStatus SimulatedSystemAudio::destroyAggregateDevice (AudioObjectId device)
{
    {
        const std::lock_guard lock (mutex);
        if (aggregates.erase (device) == 0)
            return Status::badObject;
    }
    world->propertyListeners().notify (device, { Selector::deviceIsAlive });
    return Status::ok;
}

// The caller must hold the mutex, and may use the pointer only while it does, since it points into
// taps. Null means that the tap was destroyed or did not exist.
const SimulatedSystemAudio::Tap* SimulatedSystemAudio::tapByUuid (const std::string& uuid) const
{
    for (const auto& [id, tap] : taps)
        if (tap.uuid == uuid)
            return &tap;
    return nullptr;
}

// Works out the stream list afresh on each call, from the world's devices as they are now. The
// caller holds the mutex. Sub-devices take the main one's rate, while a tap's stream has the rate
// of the device it taps.
std::vector<SimulatedSystemAudio::StreamFacts> SimulatedSystemAudio::aggregateStreams (const Aggregate& aggregate, Scope scope,
                                                                                       bool settled) const
{
    // The main sub-device's streams, then the other sub-devices' (once settled), then the taps'
    // (inputs only, once settled), channels numbered on from one stream to the next.
    std::vector<StreamFacts> streams;
    // Channels are numbered from 1. Inputs of 2 and 1 channels followed by a stereo tap start at
    // channels 1, 3 and 4.
    std::uint32_t channel = 1;
    const auto add = [&] (int channels, std::uint32_t terminal, double rate) {
        // A device without channels in this scope yields no stream, so it takes up neither a
        // stream index nor a channel number.
        if (channels <= 0)
            return;
        streams.push_back ({ channels, terminal, channel, rate });
        channel += std::uint32_t (channels);
    };
    const auto main = world->device (world->idOf (aggregate.description.mainSubDevice));
    const auto rate = main ? main->nominalRate : 0.0;
    for (const auto& sub : aggregate.description.subDevices)
    {
        const auto isMain = sub.uid == aggregate.description.mainSubDevice;
        if (! isMain && ! settled)
            continue;
        if (const auto d = world->device (world->idOf (sub.uid)))
            add (isOutput (scope) ? d->outputChannels : d->inputChannels, isOutput (scope) ? speakerTerminal : microphoneTerminal, rate);
    }
    if (! isOutput (scope) && settled)
        for (const auto& sub : aggregate.description.taps)
            if (const auto* tap = tapByUuid (sub.uid))
                if (const auto d = world->device (world->idOf (tap->description.deviceUid)))
                    add (faults.tapChannels >= 0 ? faults.tapChannels : d->outputChannels, 0, d->nominalRate);
    return streams;
}

// Carries out the rate changes whose delay has passed. No timer does this: it happens when a
// property is next read or written, so a change lands at the first such call after it is due. The
// lock is held on entry and on return but released in between, so references into the tables must
// not be used across this call.
void SimulatedSystemAudio::applyDueRates (std::unique_lock<std::mutex>& lock)
{
    std::vector<std::pair<std::string, double>> due;
    for (auto& [id, aggregate] : aggregates)
        if (aggregate.pendingRate && ! faults.rateNeverSettles && Clock::now() >= aggregate.rateDue)
        {
            // The rate goes to each sub-device, not only the main one. With a pending 44100 and an
            // offset of 1, they are set to 44101.
            for (const auto& sub : aggregate.description.subDevices)
                due.emplace_back (sub.uid, *aggregate.pendingRate + faults.rateLandsOffBy);
            // Cleared before the mutex is released, so that another thread coming in meanwhile
            // does not apply the same change again.
            aggregate.pendingRate.reset();
        }
    if (due.empty())
        return;
    // The world is changed without the mutex, so that whatever runs in answer to the change can
    // call back into this object.
    lock.unlock();
    for (const auto& [uid, rate] : due)
        world->setNominalRate (uid, rate);
    lock.lock();
}

// Answers for the objects this service knows. An empty optional means that the question belongs to
// the plain devices' service; a value with a failing status means that it was answered here with a
// refusal. Callers must therefore test the optional first and the status second.
std::optional<std::vector<std::uint8_t>> SimulatedSystemAudio::valueOf (AudioObjectId object, const PropertyAddress& address,
                                                                        std::uint32_t qualifierSize, const void* qualifier,
                                                                        PropertyStatus& status)
{
    status = Status::ok;
    std::unique_lock lock (mutex);
    // A read of the chosen property waits here until releaseHang, except on the system object. The
    // wait gives up the mutex, so other calls go on. Once opened, hangOpen lets later reads pass
    // too.
    if (faults.hangingRead == address.selector && object != systemObject && ! hangOpen)
    {
        ++blockedReads;
        hangReleased.wait (lock, [this] { return hangOpen; });
    }
    // Done before any lookup, as it may release the mutex and would leave an iterator found
    // earlier unreliable.
    applyDueRates (lock);

    if (object == systemObject && address.selector == Selector::translatePidToProcessObject)
    {
        std::int32_t pid = 0;
        if (qualifierSize != sizeof pid || qualifier == nullptr)
        {
            status = Status::badSize;
            return std::vector<std::uint8_t> {};
        }
        std::memcpy (&pid, qualifier, sizeof pid);
        // An unknown pid gives noObject with an ok status. The world's clients are searched after
        // the host, so a client with the host's own pid takes its place. The client at index 2 is
        // firstClientObject + 2, the numbering playersAt uses as well.
        AudioObjectId found = noObject;
        if (pid == std::int32_t (::getpid()))
            found = faults.noProcessObject ? noObject : hostProcessObject;
        const auto clients = world->clients();
        for (std::size_t i = 0; i < clients.size(); ++i)
            if (clients[i].pid == pid)
                found = SimulatedWorld::firstClientObject + AudioObjectId (i);
        return bytesOf (found);
    }
    // A tap answers for its format alone. If the tapped device is gone, the format has a rate of
    // 0, and no channels unless the fault gives a count.
    if (const auto tap = taps.find (object); tap != taps.end())
    {
        if (address.selector != Selector::tapFormat)
        {
            status = Status::unknownProperty;
            return std::vector<std::uint8_t> {};
        }
        const auto d = world->device (world->idOf (tap->second.description.deviceUid));
        const auto channels = faults.tapChannels >= 0 ? faults.tapChannels : d ? d->outputChannels
                                                                               : 0;
        return bytesOf (formatOf (channels, d ? d->nominalRate : 0.0, true));
    }
    if (const auto found = aggregates.find (object); found != aggregates.end())
    {
        const auto& aggregate = found->second;
        // Until the delay has passed since creation, the aggregate shows only its main
        // sub-device's streams. With a delay of 200 ms, a read at 150 ms sees the short list and
        // one at 200 ms the whole list.
        const auto settled = ! faults.layoutNeverSettles
                          && Clock::now() - aggregate.created >= std::chrono::milliseconds (faults.layoutDelayMs);
        const auto main = world->device (world->idOf (aggregate.description.mainSubDevice));
        switch (address.selector)
        {
            case Selector::name: return bytesOfText (aggregate.description.name);
            case Selector::deviceUid: return bytesOfText (aggregate.description.uid);
            case Selector::objectClass: return bytesOf (ObjectClass::aggregateDevice);
            case Selector::transportType: return bytesOf (Transport::aggregate);
            // The aggregate lives as long as its main sub-device does: with that one gone it still
            // answers, but as not alive and with a rate of 0.
            case Selector::deviceIsAlive: return bytesOf (std::uint32_t (main ? 1 : 0));
            case Selector::nominalSampleRate: return bytesOf (main ? main->nominalRate : 0.0);
            case Selector::availableNominalSampleRates:
                return bytesOfRanges (main ? main->rateRanges : std::vector<std::pair<double, double>> {});
            case Selector::bufferFrameSizeRange:
                return bytesOfRanges ({ main ? main->bufferSizeRange : std::pair<double, double> {} });
            case Selector::bufferFrameSize: return bytesOf (std::uint32_t (aggregate.bufferFrames));
            case Selector::streamConfiguration:
            case Selector::streams:
            {
                // Streams belong to the input or the output side, so the global scope is refused
                // as an unknown property.
                if (address.scope == Scope::global)
                    break;
                const auto streams = aggregateStreams (aggregate, address.scope, settled);
                std::vector<std::uint32_t> words;
                for (std::size_t i = 0; i < streams.size(); ++i)
                    words.push_back (address.selector == Selector::streams
                                         ? firstAggregateStream + (object - firstAggregate) * 64 + (isOutput (address.scope) ? 32 : 0)
                                               + std::uint32_t (i)
                                         : std::uint32_t (streams[i].channels));
                return bytesOfArray (words);
            }
            default: break;
        }
        status = Status::unknownProperty;
        return std::vector<std::uint8_t> {};
    }
    // Takes a stream id apart again: 0x60061 is 97 past the start, so 97 / 64 = 1 names aggregate
    // 0x30001, 97 % 64 = 33 means output and 97 % 32 = 1 is the index. The upper bound covers the
    // aggregates made so far.
    if (object >= firstAggregateStream && object < firstAggregateStream + 64 * (nextAggregate - firstAggregate))
    {
        const auto aggregate = aggregates.find (firstAggregate + (object - firstAggregateStream) / 64);
        // The ids of a destroyed aggregate stay within the range, so they are refused here.
        if (aggregate == aggregates.end())
        {
            status = Status::badObject;
            return std::vector<std::uint8_t> {};
        }
        const auto scope = ((object - firstAggregateStream) % 64) >= 32 ? Scope::output : Scope::input;
        const auto settled = ! faults.layoutNeverSettles
                          && Clock::now() - aggregate->second.created >= std::chrono::milliseconds (faults.layoutDelayMs);
        const auto streams = aggregateStreams (aggregate->second, scope, settled);
        const auto index = std::size_t ((object - firstAggregateStream) % 32);
        // The list grows when the layout settles, so an id past its end is a bad object now and
        // may become valid later.
        if (index >= streams.size())
        {
            status = Status::badObject;
            return std::vector<std::uint8_t> {};
        }
        const auto& facts = streams[index];
        switch (address.selector)
        {
            case Selector::streamVirtualFormat: return bytesOf (formatOf (facts.channels, facts.rate, ! faults.nonFloat));
            case Selector::streamTerminalType: return bytesOf (facts.terminal);
            case Selector::streamStartingChannel: return bytesOf (facts.startingChannel);
            default: status = Status::unknownProperty; return std::vector<std::uint8_t> {};
        }
    }
    // What follows asks only the world and uses none of the guarded tables.
    lock.unlock();

    // The plain devices' streams: one per scope that has channels.
    if (address.selector == Selector::streams && address.scope != Scope::global)
    {
        const auto d = world->device (object);
        // Not a device of the world: left to the plain devices' service to answer.
        if (! d)
            return std::nullopt;
        const auto channels = isOutput (address.scope) ? d->outputChannels : d->inputChannels;
        // A device with no channels on this side has an empty stream list, which is a successful
        // answer and not an error.
        if (channels <= 0)
            return std::vector<std::uint8_t> {};
        return bytesOf (deviceStreamId (object, address.scope));
    }
    // The reverse of deviceStreamId: 0x5000B is 11 past the start, so 11 / 2 = 5 is the device and
    // the odd remainder means output.
    if (object >= firstDeviceStream && object < firstAggregateStream)
    {
        const auto deviceId = (object - firstDeviceStream) / 2;
        const auto scope = (object - firstDeviceStream) % 2 == 1 ? Scope::output : Scope::input;
        const auto d = world->device (deviceId);
        if (! d)
        {
            status = Status::badObject;
            return std::vector<std::uint8_t> {};
        }
        const auto channels = isOutput (scope) ? d->outputChannels : d->inputChannels;
        switch (address.selector)
        {
            case Selector::streamVirtualFormat: return bytesOf (formatOf (channels, d->nominalRate, true));
            case Selector::streamTerminalType: return bytesOf (isOutput (scope) ? speakerTerminal : microphoneTerminal);
            case Selector::streamStartingChannel: return bytesOf (std::uint32_t (1));
            default: status = Status::unknownProperty; return std::vector<std::uint8_t> {};
        }
    }
    return std::nullopt;
}

// Finds out by reading the value, so the hanging read fault and the due rate changes apply here
// too. A refusal from valueOf counts as absent, without asking the plain devices' service.
bool SimulatedSystemAudio::hasProperty (AudioObjectId object, const PropertyAddress& address)
{
    PropertyStatus status = Status::ok;
    if (valueOf (object, address, 0, nullptr, status))
        return status == Status::ok;
    return devices->hasProperty (object, address);
}

// Builds the whole value just to measure it. The size and the data are two separate reads, so a
// layout that settles between them can make the data longer than the size given here.
PropertyStatus SimulatedSystemAudio::getPropertyDataSize (AudioObjectId object, const PropertyAddress& address,
                                                          std::uint32_t qualifierSize, const void* qualifier,
                                                          std::uint32_t& byteCount)
{
    PropertyStatus status = Status::ok;
    if (const auto value = valueOf (object, address, qualifierSize, qualifier, status))
    {
        byteCount = status == Status::ok ? std::uint32_t (value->size()) : 0;
        return status;
    }
    return devices->getPropertyDataSize (object, address, qualifierSize, qualifier, byteCount);
}

PropertyStatus SimulatedSystemAudio::getPropertyData (AudioObjectId object, const PropertyAddress& address,
                                                      std::uint32_t qualifierSize, const void* qualifier,
                                                      std::uint32_t& byteCount, void* data)
{
    PropertyStatus status = Status::ok;
    if (const auto value = valueOf (object, address, qualifierSize, qualifier, status))
    {
        if (status != Status::ok)
        {
            byteCount = 0;
            return status;
        }
        // On entry byteCount is the room in data, on return the bytes written. A longer value is
        // cut without an error: 12 bytes read into room for 8 give 8 bytes and an ok status.
        byteCount = std::min (byteCount, std::uint32_t (value->size()));
        // An empty value may have no storage, and memcpy must not be given a null pointer even for
        // 0 bytes.
        if (byteCount > 0)
            std::memcpy (data, value->data(), byteCount);
        return Status::ok;
    }
    return devices->getPropertyData (object, address, qualifierSize, qualifier, byteCount, data);
}

// Registrations for aggregates and taps are passed on like those for plain devices; this object
// keeps no list of listeners itself.
PropertyStatus SimulatedSystemAudio::addPropertyListener (AudioObjectId object, const PropertyAddress& address,
                                                          PropertyListener listener, void* clientValue)
{
    return devices->addPropertyListener (object, address, listener, clientValue);
}

PropertyStatus SimulatedSystemAudio::removePropertyListener (AudioObjectId object, const PropertyAddress& address,
                                                             PropertyListener listener, void* clientValue)
{
    return devices->removePropertyListener (object, address, listener, clientValue);
}

// Only aggregates are written here, and only their buffer size and nominal rate. A write of the
// wrong size or with null data ends as an unknown property.
PropertyStatus SimulatedSystemAudio::setPropertyData (AudioObjectId object, const PropertyAddress& address,
                                                      std::uint32_t byteCount, const void* data)
{
    std::unique_lock lock (mutex);
    const auto found = aggregates.find (object);
    if (found == aggregates.end())
    {
        // Released before the call is passed on, so that a listener run by the write can read
        // through this object.
        lock.unlock();
        return devices->setPropertyData (object, address, byteCount, data);
    }
    auto& aggregate = found->second;
    const auto main = world->device (world->idOf (aggregate.description.mainSubDevice));
    if (address.selector == Selector::bufferFrameSize && byteCount == sizeof (std::uint32_t) && data != nullptr && main)
    {
        std::uint32_t frames = 0;
        std::memcpy (&frames, data, sizeof frames);
        // A size out of range is moved to the nearest limit: with a range of 64 to 4096, a request
        // for 16 becomes 64. The inner max keeps the upper limit from falling below the lower one,
        // which std::clamp does not allow.
        aggregate.bufferFrames = int (std::clamp (double (frames), main->bufferSizeRange.first,
                                                  std::max (main->bufferSizeRange.first, main->bufferSizeRange.second)));
        return Status::ok;
    }
    if (address.selector == Selector::nominalSampleRate && byteCount == sizeof (double) && data != nullptr)
    {
        if (faults.rateWriteStatus != Status::ok)
            return faults.rateWriteStatus;
        double rate = 0.0;
        std::memcpy (&rate, data, sizeof rate);
        // The write reports success before the rate has changed; until it is due, reads still give
        // the main sub-device's old rate. A second write replaces the pending rate and starts the
        // delay again.
        aggregate.pendingRate = rate;
        aggregate.rateDue = Clock::now() + std::chrono::milliseconds (faults.rateDelayMs);
        // With no delay the change lands within this call. The mutex may be released inside, so
        // aggregate must not be used after this line.
        applyDueRates (lock);
        return Status::ok;
    }
    return Status::unknownProperty;
}
void SimulatedSystemAudio::setPlayers (std::vector<SimulatedPlayer> list)
{
    const std::lock_guard lock (mutex);
    players = std::move (list);
}

// Without permission a tap's stream is still delivered with its channels, but silent.
void SimulatedSystemAudio::setTapPermission (bool granted)
{
    const std::lock_guard lock (mutex);
    tapPermission = granted;
}

// Sets a constant level for the device's input, which runCycle multiplies by the channel's number.
// A device not set here is silent.
void SimulatedSystemAudio::setInputSignal (const std::string& uid, float value)
{
    const std::lock_guard lock (mutex);
    inputSignals[uid] = value;
}

// Attaches and reads wait on the same condition variable, so all waiters are woken and each checks
// its own flag. The flag stays set, so later attaches do not block.
void SimulatedSystemAudio::releaseAttach()
{
    {
        const std::lock_guard lock (mutex);
        attachOpen = true;
    }
    hangReleased.notify_all();
}

// Counts the attaches that began to wait. The count does not go down when they are released, so it
// tells that a call has reached the block, not that it is still there.
int SimulatedSystemAudio::attachesBlocked() const
{
    const std::lock_guard lock (mutex);
    return blockedAttaches;
}

int SimulatedSystemAudio::readsBlocked() const
{
    const std::lock_guard lock (mutex);
    return blockedReads;
}

void SimulatedSystemAudio::releaseHang()
{
    {
        const std::lock_guard lock (mutex);
        hangOpen = true;
    }
    hangReleased.notify_all();
}

// Gives a copy of the record, one list of samples per channel, with each cycle's frames added
// behind the last. It is empty for a device that has not yet played as a main sub-device.
std::vector<std::vector<float>> SimulatedSystemAudio::deviceOutput (const std::string& uid) const
{
    const std::lock_guard lock (mutex);
    const auto found = outputs.find (uid);
    return found == outputs.end() ? std::vector<std::vector<float>> {} : found->second;
}

// Takes the proc with the highest id, which is the one created last among those that still exist.
// The loop returns on its first turn and only serves to handle an empty map.
std::vector<std::uint32_t> SimulatedSystemAudio::lastStreamUsage (Scope scope) const
{
    const std::lock_guard lock (mutex);
    for (auto it = procs.rbegin(); it != procs.rend(); ++it)
        return it->second.usage[std::size_t (scope)];
    return {};
}

float SimulatedSystemAudio::playersAt (const std::string& deviceUid, std::int64_t frame,
                                       const std::vector<AudioObjectId>* excluded) const
{
    const auto d = world->device (world->idOf (deviceUid));
    const auto rate = d ? d->nominalRate : 48000.0;
    const auto clients = world->clients();
    float sum = 0.0f;
    for (const auto& player : players)
    {
        if (player.deviceUid != deviceUid)
            continue;
        if (excluded != nullptr)
        {
            // A tap leaves out the process objects it names: the host's, or another client's.
            auto object = player.pid == std::int32_t (::getpid()) ? hostProcessObject : noObject;
            for (std::size_t i = 0; i < clients.size(); ++i)
                if (clients[i].pid == player.pid)
                    object = SimulatedWorld::firstClientObject + AudioObjectId (i);
            if (std::find (excluded->begin(), excluded->end(), object) != excluded->end())
                continue;
        }
        sum += player.amplitude * float (std::sin (2.0 * M_PI * player.frequency * double (frame) / rate));
    }
    return sum;
}

// Attaches a proc to an aggregate; other devices are refused. The id stays 0 unless this succeeds,
// and the proc receives no cycle until startDevice.
PropertyStatus SimulatedSystemAudio::createIoProc (AudioObjectId device, IoProc proc, void* client, IoProcId& id)
{
    id = 0;
    std::unique_lock lock (mutex);
    // Waits before the other checks, so with both attach faults set the call blocks first and then
    // fails. An aggregate destroyed during the wait is refused below.
    if (faults.attachBlocks && ! attachOpen)
    {
        ++blockedAttaches;
        hangReleased.wait (lock, [this] { return attachOpen; });
    }
    if (faults.attachStatus != Status::ok)
        return faults.attachStatus;
    if (aggregates.count (device) == 0 || proc == nullptr)
        return Status::badObject;
    id = nextProc++;
    procs[id] = Proc { device, proc, client, false, {} };
    return Status::ok;
}

std::string SimulatedSystemAudio::failureReason (AudioObjectId) const
{
    const std::lock_guard lock (mutex);
    return faults.attachStatus != Status::ok ? faults.attachReason : std::string();
}

// Stops the proc before erasing it. As stopDevice waits for a cycle in progress, the proc is no
// longer being called when this returns.
PropertyStatus SimulatedSystemAudio::destroyIoProc (AudioObjectId device, IoProcId id)
{
    stopDevice (device, id);
    const std::lock_guard lock (mutex);
    return procs.erase (id) > 0 ? Status::ok : Status::badObject;
}

// Marks the proc as running and, in paced time, starts its thread. The id must belong to the given
// device, and the aggregate must still exist.
PropertyStatus SimulatedSystemAudio::startDevice (AudioObjectId device, IoProcId id)
{
    const std::lock_guard lock (mutex);
    const auto found = procs.find (id);
    if (found == procs.end() || found->second.device != device)
        return Status::badObject;
    if (faults.startStatus != Status::ok)
        return faults.startStatus;
    const auto aggregate = aggregates.find (device);
    if (aggregate == aggregates.end())
        return Status::badObject;
    const auto main = world->device (world->idOf (aggregate->second.description.mainSubDevice));
    // A hog owner of -1 means that nobody holds the device. The host's own hold does not stop it
    // from starting, another process's does.
    if (main && main->hogOwner != -1 && main->hogOwner != std::int32_t (::getpid()))
        return Status::permissions;
    found->second.running = true;
    // In other time modes no thread is made and cycles come from direct calls to runCycle.
    // Starting a proc that already has a thread does not make a second one.
    if (world->timeMode() == SimulatedTime::paced && pacers.count (id) == 0)
    {
        // Shared with the thread, which can still read the flag after stopDevice has erased the
        // map's entry.
        auto keepGoing = std::make_shared<std::atomic<bool>> (true);
        pacing[id] = keepGoing;
        // Frames per steady-clock second: the world's speed plays them faster.
        const auto rate = (main ? main->nominalRate : 48000.0) * world->timeSpeed();
        pacers[id] = std::thread ([this, device, keepGoing, rate]
                                  {
                                      // Cycles on the device's own schedule, as its interrupt would run them.
                                      const auto began = Clock::now();
                                      // Each wake-up is computed from the total of frames since
                                      // the start, so a late one does not push back those after
                                      // it. Cycles of 512 frames at 48000 fall due at about 10.67
                                      // ms and 21.33 ms; at speed 2, at half those times.
                                      std::int64_t frames = 0;
                                      while (keepGoing->load())
                                      {
                                          // A count of frames, which hides the member mutex of the
                                          // same name. It is read anew each time, so a changed
                                          // buffer size takes effect at the next cycle; 0 means
                                          // that the aggregate is gone and ends the thread.
                                          int cycle = 0;
                                          {
                                              const std::lock_guard lock (mutex);
                                              const auto a = aggregates.find (device);
                                              cycle = a == aggregates.end() ? 0 : std::max (a->second.bufferFrames, 16);
                                          }
                                          if (cycle == 0)
                                              break;
                                          frames += cycle;
                                          std::this_thread::sleep_until (
                                              began + std::chrono::nanoseconds (std::int64_t (double (frames) / rate * 1e9)));
                                          // Checked again because the stop may have come during
                                          // the sleep.
                                          if (keepGoing->load())
                                              runCycle (device, cycle);
                                      }
                                  });
    }
    return Status::ok;
}

// Finds the proc by its id alone, which is why the destructor can pass noObject. It may take until
// the thread's next wake-up to return. It must not be called from a proc on its own pacing thread,
// which would then have to join itself.
PropertyStatus SimulatedSystemAudio::stopDevice (AudioObjectId, IoProcId id)
{
    std::thread pacer;
    bool missing = false;
    {
        const std::lock_guard lock (mutex);
        if (const auto thread = pacers.find (id); thread != pacers.end())
        {
            pacing[id]->store (false);
            // Moved out of the map so that the join can happen after the mutex is released.
            pacer = std::move (thread->second);
            pacers.erase (thread);
            pacing.erase (id);
        }
        const auto found = procs.find (id);
        missing = found == procs.end();
        if (! missing)
            found->second.running = false;
    }
    if (pacer.joinable())
        pacer.join(); // outside the lock: a cycle in progress needs it
    if (missing)
        return Status::badObject;
    // Also covers a cycle that another thread started by calling runCycle directly, which the join
    // does not wait for.
    const std::lock_guard waitForCycle (cycle); // a cycle in progress ends first
    return Status::ok;
}

// Keeps the list for streamUsage and lastStreamUsage to read back. runCycle does not consult it
// and passes buffers for the streams whatever it says.
PropertyStatus SimulatedSystemAudio::setStreamUsage (AudioObjectId, IoProcId id, Scope scope, const std::vector<std::uint32_t>& on)
{
    const std::lock_guard lock (mutex);
    const auto found = procs.find (id);
    if (found == procs.end())
        return Status::badObject;
    found->second.usage[std::size_t (scope)] = on;
    return Status::ok;
}

PropertyStatus SimulatedSystemAudio::streamUsage (AudioObjectId, IoProcId id, Scope scope, std::vector<std::uint32_t>& on)
{
    const std::lock_guard lock (mutex);
    const auto found = procs.find (id);
    if (found == procs.end())
        return Status::badObject;
    on = found->second.usage[std::size_t (scope)];
    return Status::ok;
}

// Runs one cycle of the aggregate: builds the input buffers, calls the proc, then records what the
// main sub-device plays. It returns false, with no frames played, when the aggregate is gone or no
// proc on it is running.
bool SimulatedSystemAudio::runCycle (AudioObjectId aggregateId, int frames)
{
    // Held for the whole cycle, also while the proc runs without the mutex. The order is cycle
    // first, then mutex; taking cycle while holding mutex could deadlock against this.
    const std::lock_guard oneCycle (cycle);
    std::unique_lock lock (mutex);
    const auto aggregate = aggregates.find (aggregateId);
    if (aggregate == aggregates.end())
        return false;
    // The loop goes on after a match, so of several running procs the one with the highest id is
    // called.
    const Proc* running = nullptr;
    for (const auto& [id, proc] : procs)
        if (proc.device == aggregateId && proc.running)
            running = &proc;
    if (running == nullptr)
        return false;
    const auto& description = aggregate->second.description;
    // The device's position in frames, 0 before its first cycle; it sets the phase of the players.
    const auto start = framesPlayed[description.mainSubDevice];

    // Inputs: each sub-device's input stream, then each tap's stream.
    std::vector<std::vector<float>> inputData;
    std::vector<IoBuffer> inputBuffers;
    for (const auto& sub : description.subDevices)
    {
        const auto d = world->device (world->idOf (sub.uid));
        if (! d || d->inputChannels <= 0)
            continue;
        const auto signal = inputSignals.count (sub.uid) > 0 ? inputSignals[sub.uid] : 0.0f;
        std::vector<float> data (std::size_t (frames * d->inputChannels));
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < d->inputChannels; ++c)
                data[std::size_t (f * d->inputChannels + c)] = signal * float (c + 1);
        // The size is in bytes, 4 to a float: 512 frames of 2 channels are 1024 samples and 4096
        // bytes. The data pointer is filled in once all inputs have been gathered.
        inputBuffers.push_back ({ std::uint32_t (d->inputChannels), std::uint32_t (data.size() * 4), nullptr });
        inputData.push_back (std::move (data));
    }
    for (const auto& sub : description.taps)
    {
        const auto* tap = tapByUuid (sub.uid);
        if (tap == nullptr)
            continue;
        const auto d = world->device (world->idOf (tap->description.deviceUid));
        const auto channels = faults.tapChannels >= 0 ? faults.tapChannels : d ? d->outputChannels
                                                                               : 0;
        if (channels <= 0)
            continue;
        // The tapped device's own position, so the tap carries the same samples of the players as
        // that device plays at these frames.
        const auto tapStart = framesPlayed[tap->description.deviceUid];
        std::vector<float> data (std::size_t (frames * channels));
        if (tapPermission)
            for (int f = 0; f < frames; ++f)
            {
                const auto v = playersAt (tap->description.deviceUid, tapStart + f, &tap->description.excludedProcesses);
                for (int c = 0; c < channels; ++c)
                    data[std::size_t (f * channels + c)] = v;
            }
        inputBuffers.push_back ({ std::uint32_t (channels), std::uint32_t (data.size() * 4), nullptr });
        inputData.push_back (std::move (data));
    }
    for (std::size_t i = 0; i < inputBuffers.size(); ++i)
        inputBuffers[i].data = inputData[i].data();

    std::vector<std::vector<float>> outputData;
    std::vector<IoBuffer> outputBuffers;
    for (const auto& sub : description.subDevices)
        if (const auto d = world->device (world->idOf (sub.uid)); d && d->outputChannels > 0)
        {
            // Starts as silence, so what the proc leaves unwritten adds nothing to the record.
            // Later growth of outputData moves the inner vectors but not their samples, so the
            // pointers stored in the buffers stay good.
            outputData.emplace_back (std::size_t (frames * d->outputChannels), 0.0f);
            outputBuffers.push_back ({ std::uint32_t (d->outputChannels), std::uint32_t (frames * d->outputChannels * 4),
                                       outputData.back().data() });
        }
    // Copied out because running points into procs, which other threads may change once the mutex
    // is released.
    const auto proc = running->proc;
    const auto client = running->client;
    // The proc runs without the mutex, so it can read properties through this object during its
    // cycle.
    lock.unlock();

    const IoBufferList input { std::uint32_t (inputBuffers.size()), inputBuffers.data() };
    IoBufferList output { std::uint32_t (outputBuffers.size()), outputBuffers.data() };
    proc (aggregateId, &input, &output, client);

    lock.lock();
    // The main sub-device plays its stream and the players, less those a muted tap takes.
    const std::vector<AudioObjectId>* mutedExcept = nullptr;
    for (const auto& [id, tap] : taps)
        if (tap.description.deviceUid == description.mainSubDevice && tap.description.mutedWhenTapped)
            mutedExcept = &tap.description.excludedProcesses;
    const auto main = world->device (world->idOf (description.mainSubDevice));
    // The first output buffer is the one recorded, so the main sub-device has to be the first
    // sub-device that has outputs.
    if (main && ! outputBuffers.empty())
    {
        auto& record = outputs[description.mainSubDevice];
        const auto channels = int (outputBuffers[0].channels);
        record.resize (std::size_t (std::max (int (record.size()), channels)));
        for (int c = 0; c < channels; ++c)
            for (int f = 0; f < frames; ++f)
            {
                auto played = playersAt (description.mainSubDevice, start + f, nullptr);
                // All the players less those the tap hears leaves the ones it excludes. With an
                // excluded player at 0.2 and another at 0.5, the sum is 0.7, the tap takes 0.5 and
                // 0.2 is still played.
                if (mutedExcept != nullptr)
                    played -= playersAt (description.mainSubDevice, start + f, mutedExcept);
                // The players sound equally on each channel, on top of the sample the proc wrote
                // for that channel.
                record[std::size_t (c)].push_back (outputData[0][std::size_t (f * channels + c)] + played);
            }
    }
    // Moves on only after the players were read for these frames, so the next cycle begins where
    // this one ended: 0, 512, 1024 for cycles of 512.
    framesPlayed[description.mainSubDevice] = start + frames;
    return true;
}
} // namespace RezovErizo::Platform::Audio
