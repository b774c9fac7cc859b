#include "platform/audio/system_audio/pulse_system_audio.h"

#include "platform/audio/property_listeners.h"
#include "platform/audio/system_audio/pipewire_default_watch.h"
#include "platform/audio/system_audio/pulse_aggregate_devices.h"
#include "platform/audio/system_audio/pulse_device_properties.h"
#include "platform/audio/system_audio/pulse_io_callbacks.h"
#include "platform/audio/system_audio/pulse_process_taps.h"
#include "platform/audio/system_audio/pulse_restore_watch.h"
#include "platform/audio/system_audio/pulse_server.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace RezovErizo::Platform::Audio
{
namespace
{
/** How long the end of the host, or of its restore watch, waits for a restarting server to be
    back with the user's output (a session manager's restart takes a second or two). */
constexpr auto ownerWaitForServer = std::chrono::seconds (5);
} // namespace

/** The parts in the order they are made; each keeps references to those before it (the
    aggregates to the IO on them, made just after). The server's changes reach the parts through
    this observer, on the server thread. */
struct PulseSystemAudio::Parts final : PulseServer::Observer
{
    Parts()
        : server (*this),
          taps (server, listeners),
          aggregates (server, taps, io, listeners),
          io (server, aggregates, taps, listeners),
          properties (server, taps, aggregates, listeners)
    {
    }

    void serverPublished (const PulseSnapshot& before, const PulseSnapshot& after) override
    {
        taps.noteDefaultChange (before, after);
        properties.notifyChanges (before, after);
        taps.keepTapsFed (after);
    }

    void serverLost (const PulseSnapshot& before) override
    {
        taps.serverLost();
        properties.notifyChanges (before, PulseSnapshot());
        listeners.notify (systemObject, { Selector::processTapSupport });
    }

    void serverBack() override { listeners.notify (systemObject, { Selector::processTapSupport }); }

    PropertyListeners listeners;
    PulseServer server;
    PulseProcessTaps taps;
    PulseAggregateDevices aggregates;
    PulseIoCallbacks io;
    PulseDeviceProperties properties;
    /** On pipewire-pulse: the daemon's configured default, the one word of a user's choice of the
        output it already plays on. Made after the connection, gone before the parts. */
    std::unique_ptr<PipeWireDefaultWatch> configuredDefault;
};

PulseSystemAudio::PulseSystemAudio() : parts (std::make_unique<Parts>()) {}

std::shared_ptr<PulseSystemAudio> PulseSystemAudio::connect (std::string& error)
{
    auto audio = connectForCleanUp (error);
    if (audio == nullptr)
        return nullptr;
    auto& p = *audio->parts;
    bool pipeWire = false;
    {
        const std::lock_guard lock (p.server.stateLock());
        pipeWire = p.server.snapshot().pipeWire;
    }
    if (pipeWire)
        p.configuredDefault = PipeWireDefaultWatch::start (
            [&taps = p.taps] (const std::string& sinkName, bool onConnecting) { taps.noteConfiguredDefault (sinkName, onConnecting); });
    return audio;
}

std::shared_ptr<PulseSystemAudio> PulseSystemAudio::connectForCleanUp (std::string& error)
{
    std::shared_ptr<PulseSystemAudio> audio (new PulseSystemAudio());
    if (! audio->parts->server.open (error))
        return nullptr;
    audio->parts->taps.restoreLeftOvers();
    return audio;
}

PulseSystemAudio::~PulseSystemAudio()
{
    // Nothing of ours stays on the server: streams stop, taps put the default and streams back.
    // The defaults the put-backs give are the host's own, no choice of the user's to follow.
    auto& p = *parts;
    p.configuredDefault.reset();
    const auto started = p.io.startedProcs();
    const auto liveAggregates = p.aggregates.liveAggregates();
    const auto liveTaps = p.taps.liveTaps();
    for (const auto id : started)
        p.io.stopDevice (noObject, id);
    for (const auto id : liveAggregates)
        p.aggregates.destroyAggregateDevice (id);
    for (const auto id : liveTaps)
        p.taps.destroyProcessTap (id);
    // A tap lost with a server that restarts owes it the user's default: a host that ends while
    // the server is down, or just after it answers again, waits a few seconds for the server
    // (and its outputs) to be back and gives it, so that the server does not keep the tap's name
    // as the default it remembers. Past the bound the restore watch tries once more.
    using Clock = std::chrono::steady_clock;
    if (p.taps.owesDefault())
    {
        for (const auto giveUp = Clock::now() + ownerWaitForServer; ! p.taps.settleOwedDefault() && Clock::now() < giveUp;)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        if (! p.taps.owesDefault())
            PulseRestoreWatch::disarm();
    }
    // No server callback reaches the parts once they start to go.
    p.server.close();
}

bool PulseSystemAudio::putBackAfterProcessEnded (std::int32_t process, const std::string& owedDefault)
{
    using Clock = std::chrono::steady_clock;
    // A server that is restarting answers within moments; one that does not has lost the host's
    // modules with it.
    std::shared_ptr<PulseSystemAudio> audio;
    std::string error;
    for (const auto giveUp = Clock::now() + ownerWaitForServer; (audio = connectForCleanUp (error)) == nullptr;)
    {
        if (Clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    // The server reads a client's requests in order before it sees the client's end: once the
    // ended process's clients are gone, every module load or move it had sent is done, and the
    // clean-up sees it. The bound keeps a server that is slow to notice from delaying the
    // put-back past a second; the ended process's own sinks go either way.
    auto& server = audio->parts->server;
    const auto clientsGone = [&] {
        const std::lock_guard lock (server.stateLock());
        const auto& clients = server.snapshot().clients;
        return std::none_of (clients.begin(), clients.end(), [&] (const PulseSnapshot::Client& client) { return client.pid == process; });
    };
    for (const auto giveUp = Clock::now() + std::chrono::milliseconds (1000); Clock::now() < giveUp;)
    {
        if (! server.syncRefresh() || clientsGone())
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    audio->parts->taps.restoreLeftOvers (process);
    // A tap the server lost in a restart left no sink to find: the user's default the host still
    // owed is given once the new server lists it.
    auto& taps = audio->parts->taps;
    if (! owedDefault.empty())
    {
        taps.oweDefault (owedDefault);
        for (const auto giveUp = Clock::now() + ownerWaitForServer; ! taps.settleOwedDefault() && Clock::now() < giveUp;)
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        taps.oweDefault ({}); // waited for once: the watch's own end does not wait again
    }
    return true;
}

std::string PulseSystemAudio::previousDefaultSink() const { return parts->taps.previousDefaultSink(); }
std::uint32_t PulseSystemAudio::clientIndex() const { return parts->server.clientIndex(); }
bool PulseSystemAudio::isConnected() const { return parts->server.isConnected(); }

// ---- ProcessTaps ----

PropertyStatus PulseSystemAudio::createProcessTap (const TapDescription& description, std::string& uuid, AudioObjectId& tap)
{
    return parts->taps.createProcessTap (description, uuid, tap);
}

PropertyStatus PulseSystemAudio::destroyProcessTap (AudioObjectId tap) { return parts->taps.destroyProcessTap (tap); }

// ---- AggregateDevices ----

PropertyStatus PulseSystemAudio::createAggregateDevice (const AggregateDescription& description, AudioObjectId& device)
{
    return parts->aggregates.createAggregateDevice (description, device);
}

PropertyStatus PulseSystemAudio::destroyAggregateDevice (AudioObjectId device) { return parts->aggregates.destroyAggregateDevice (device); }

// ---- IoCallbacks ----

PropertyStatus PulseSystemAudio::createIoProc (AudioObjectId device, IoProc proc, void* client, IoProcId& id)
{
    return parts->io.createIoProc (device, proc, client, id);
}

PropertyStatus PulseSystemAudio::destroyIoProc (AudioObjectId device, IoProcId id) { return parts->io.destroyIoProc (device, id); }
PropertyStatus PulseSystemAudio::startDevice (AudioObjectId device, IoProcId id) { return parts->io.startDevice (device, id); }
PropertyStatus PulseSystemAudio::stopDevice (AudioObjectId device, IoProcId id) { return parts->io.stopDevice (device, id); }

PropertyStatus PulseSystemAudio::setStreamUsage (AudioObjectId device, IoProcId id, Scope scope, const std::vector<std::uint32_t>& on)
{
    return parts->io.setStreamUsage (device, id, scope, on);
}

PropertyStatus PulseSystemAudio::streamUsage (AudioObjectId device, IoProcId id, Scope scope, std::vector<std::uint32_t>& on)
{
    return parts->io.streamUsage (device, id, scope, on);
}

std::string PulseSystemAudio::failureReason (AudioObjectId device) const { return parts->io.failureReason (device); }

bool PulseSystemAudio::ioReport (AudioObjectId device, IoProcId id, IoReport& report) const
{
    return parts->io.ioReport (device, id, report);
}

// ---- AudioPropertyService ----

bool PulseSystemAudio::hasProperty (AudioObjectId object, const PropertyAddress& address)
{
    return parts->properties.hasProperty (object, address);
}

PropertyStatus PulseSystemAudio::getPropertyDataSize (AudioObjectId object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                                      const void* qualifier, std::uint32_t& byteCount)
{
    return parts->properties.getPropertyDataSize (object, address, qualifierSize, qualifier, byteCount);
}

PropertyStatus PulseSystemAudio::getPropertyData (AudioObjectId object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                                  const void* qualifier, std::uint32_t& byteCount, void* data)
{
    return parts->properties.getPropertyData (object, address, qualifierSize, qualifier, byteCount, data);
}

PropertyStatus PulseSystemAudio::addPropertyListener (AudioObjectId object, const PropertyAddress& address, PropertyListener listener,
                                                      void* clientValue)
{
    return parts->properties.addPropertyListener (object, address, listener, clientValue);
}

PropertyStatus PulseSystemAudio::removePropertyListener (AudioObjectId object, const PropertyAddress& address,
                                                         PropertyListener listener, void* clientValue)
{
    return parts->properties.removePropertyListener (object, address, listener, clientValue);
}

PropertyStatus PulseSystemAudio::setPropertyData (AudioObjectId object, const PropertyAddress& address, std::uint32_t byteCount,
                                                  const void* data)
{
    return parts->properties.setPropertyData (object, address, byteCount, data);
}
} // namespace RezovErizo::Platform::Audio
