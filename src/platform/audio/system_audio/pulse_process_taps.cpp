#include "platform/audio/system_audio/pulse_process_taps.h"

#include "platform/audio/property_values.h"
#include "platform/audio/system_audio/pulse_restore_watch.h"
#include "platform/audio/system_audio/pulse_server.h"

#include <juce_core/juce_core.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <unistd.h>

namespace RezovErizo::Platform::Audio
{
namespace
{
/** Names that go into module arguments between double quotes unchanged. */
bool quotable (const std::string& text)
{
    return std::none_of (text.begin(), text.end(), [] (char c) { return c == '"' || c == '\'' || c == '\\' || (unsigned char) c < 32; });
}

std::string joined (const std::vector<std::string>& parts)
{
    std::string text;
    for (const auto& part : parts)
        text += (text.empty() ? "" : ",") + part;
    return text;
}
} // namespace

PropertyStatus PulseProcessTaps::createProcessTap (const TapDescription& description, std::string& uuid, AudioObjectId& tapId)
{
    uuid = juce::Uuid().toDashedString().toUpperCase().toStdString();
    tapId = noObject;
    if (! server.isConnected() || server.inServerThread())
        return Status::unavailable;
    restoreLeftOvers();
    settleOwedDefault();
    if (! server.syncRefresh())
        return Status::unavailable;

    PulseTap tap;
    tap.uuid = uuid;
    tap.description = description;
    PulseSnapshot::Sink device;
    std::string serverDefault, previousOfDefault;
    std::vector<std::string> sinkNames;
    std::uint64_t picksBefore = 0;
    {
        const std::lock_guard lock (server.stateLock());
        picksBefore = usersPicks;
        const auto* sink = server.snapshot().sink (description.deviceUid);
        if (sink == nullptr || sink->isTapSink || sink->channels < 1)
            return Status::badObject;
        device = *sink;
        serverDefault = server.snapshot().defaultSink;
        if (serverDefault.empty() || server.snapshot().sink (serverDefault) == nullptr)
        {
            const auto* given = server.snapshot().sink (defaultPutBack);
            serverDefault = given != nullptr && ! given->isTapSink ? defaultPutBack : std::string();
        }
        if (const auto* d = server.snapshot().sink (serverDefault); d != nullptr && d->isTapSink)
            previousOfDefault = d->previousDefault;
        else
        {
            if (rememberedDefault.empty() && ! lastUserDefault.empty() && ! serverDefault.empty() && serverDefault != lastUserDefault)
            {
                // The user's default went after it was given back (and may be back already, as
                // another sink of that name): the server fell back, the user chose nothing.
                const auto* user = server.snapshot().sink (lastUserDefault);
                if (user == nullptr || user->index != lastUserDefaultIndex)
                    rememberedDefault = lastUserDefault, fallbackDefault = serverDefault;
            }
            if (! rememberedDefault.empty())
            {
                // The user's default was gone at the last put-back. The server's fallback (the first
                // default found since, or the remembered one itself) keeps it; a default the user
                // chose since replaces it. The user's default itself, back as the default by the
                // time of this tap (an output that flaps), is not the server's fallback: taken for
                // it, the real fallback once the user's default goes again would count as the
                // user's choice, and become the default remembered for them.
                if (fallbackDefault.empty() && serverDefault != rememberedDefault)
                    fallbackDefault = serverDefault;
                if (serverDefault == fallbackDefault || serverDefault == rememberedDefault || serverDefault.empty())
                    previousOfDefault = rememberedDefault;
                else
                    rememberedDefault.clear(), fallbackDefault.clear();
            }
        }
        for (const auto& s : server.snapshot().sinks)
            sinkNames.push_back (s.name);
        for (const auto process : description.excludedProcesses)
        {
            if (process < PulseObjects::firstClient)
                continue;
            const auto client = process - PulseObjects::firstClient;
            tap.excludedClients.insert (client);
            if (client == server.clientIndex())
                tap.excludedPids.insert ((std::int32_t)::getpid());
            else if (const auto* c = server.snapshot().client (client); c != nullptr && c->pid > 0)
                tap.excludedPids.insert (c->pid);
        }
        if (! description.mutedWhenTapped)
        {
            // The device's own monitor: what it plays, untouched.
            tap.id = nextTap++;
            tap.source = device.monitor;
            tapId = tap.id;
            taps[tap.id] = std::move (tap);
            return Status::ok;
        }
    }

    // The name: the plain stem unless a sink has it already.
    std::string name = PulseTapSink::namePrefix;
    for (int n = 2; std::find (sinkNames.begin(), sinkNames.end(), name) != sinkNames.end(); ++n)
        name = std::string (PulseTapSink::namePrefix) + "_" + std::to_string (n);
    // The default this tap replaces is written into the sink itself, before anything moves.
    tap.previousDefault = previousOfDefault.empty() ? serverDefault : previousOfDefault;
    if (! quotable (tap.previousDefault))
        tap.previousDefault.clear();
    {
        const std::lock_guard lock (server.stateLock());
        // A tap for the default on another device than the user's default stands in for it, also
        // when that default came back between the host's choice of the output and this tap (an
        // output that flaps; the server may have made it its default again already): the host is
        // then told the user's default and moves back to it at once.
        const auto* user = server.snapshot().sink (tap.previousDefault);
        tap.standIn = ! tap.previousDefault.empty() && tap.previousDefault != device.name
                   && (description.forTheDefault || ((user == nullptr || user->isTapSink) && tap.previousDefault == rememberedDefault));
        if (! tap.previousDefault.empty())
        {
            lastUserDefault = tap.previousDefault;
            lastUserDefaultIndex = user != nullptr && ! user->isTapSink ? user->index : 0xffffffffu;
        }
    }
    // 32-bit float at the output's rate and layout: nothing of the system's sound is cut or
    // converted on its way to the correction.
    std::string arguments = "sink_name=" + name + " format=float32le rate=" + std::to_string ((int) device.rate) + " channels="
                          + std::to_string (device.channels);
    if (! device.positions.empty())
        arguments += " channel_map=" + joined (device.positions);
    arguments += std::string (" sink_properties='device.description=\"") + PulseTapSink::description + "\"";
    if (! tap.previousDefault.empty())
        arguments += std::string (" ") + PulseTapSink::previousDefaultProperty + "=\"" + tap.previousDefault + "\"";
    arguments += std::string (" ") + PulseTapSink::ownerClientProperty + "=\"" + std::to_string (server.clientIndex()) + "\"";
    arguments += "'";

    // From here on an end of this process without the put-back leaves the clean-up to the watch.
    PulseRestoreWatch::arm (tap.previousDefault);
    std::uint32_t module = PA_INVALID_INDEX;
    if (server.loadModule ("module-null-sink", arguments, module) != Status::ok)
        return Status::unavailable;
    tap.module = module;
    tap.virtualSink = name;
    server.syncRefresh();
    std::vector<std::uint32_t> toMove;
    {
        const std::lock_guard lock (server.stateLock());
        const auto* sink = server.snapshot().sink (name);
        if (sink != nullptr)
            tap.source = sink->monitor;
        // The streams the last put-back gave the default follow it into this tap, from where
        // they were given or from a sink of ours they were still on; those the user moved to
        // another sink since stay there.
        const auto* given = server.snapshot().sink (followersSink);
        std::vector<std::uint32_t> ofDefault;
        for (const auto& input : server.snapshot().sinkInputs)
        {
            if (tap.excludedClients.count (input.client) != 0)
                continue;
            if (const auto* client = server.snapshot().client (input.client); client != nullptr && tap.excludedPids.count (client->pid) != 0)
                continue;
            if (input.sink == device.index)
                toMove.push_back (input.index);
            else if (followers.count (input.index) != 0)
            {
                const auto* on = server.snapshot().sinkByIndex (input.sink);
                if ((given != nullptr && input.sink == given->index) || on == nullptr || on->isTapSink)
                    ofDefault.push_back (input.index);
            }
        }
        followers.clear();
        followersSink.clear();
        tap.movedIn.insert (toMove.begin(), toMove.end());
        toMove.insert (toMove.end(), ofDefault.begin(), ofDefault.end());
        if (usersPicks != picksBefore && ! lastUserDefault.empty())
        {
            // The user chose a default while this tap was being made, too late for the taps
            // already live to take it: the tap gives back that choice.
            tap.previousDefault = lastUserDefault;
            tap.standIn = false;
        }
        if (sink != nullptr)
        {
            tap.id = nextTap++;
            tapId = tap.id;
            taps[tap.id] = tap;
        }
    }
    if (tapId == noObject)
    {
        server.unloadModule (tap.module);
        return Status::unavailable;
    }
    // New streams go to the default; those already playing on the device move in.
    server.setDefaultSink (name);
    for (const auto index : toMove)
        server.moveSinkInput (index, name);
    server.syncRefresh();
    return Status::ok;
}

void PulseProcessTaps::keepTapsFed (const PulseSnapshot& now)
{
    // The moves are sent without waiting for their answers.
    std::vector<std::pair<std::uint32_t, std::string>> moves;
    {
        const std::lock_guard lock (server.stateLock());
        for (auto& [id, tap] : taps)
        {
            if (tap.virtualSink.empty() || now.sink (tap.virtualSink) == nullptr)
                continue;
            const auto* device = now.sink (tap.description.deviceUid);
            if (device == nullptr)
                continue;
            for (const auto& input : now.sinkInputs)
            {
                if (input.sink != device->index || tap.excludedClients.count (input.client) != 0)
                    continue;
                const auto* client = now.client (input.client);
                if (client != nullptr && tap.excludedPids.count (client->pid) != 0)
                    continue;
                moves.push_back ({ input.index, tap.virtualSink });
                tap.movedIn.insert (input.index);
            }
        }
    }
    for (const auto& [index, sink] : moves)
        server.moveSinkInputLater (index, sink);
}

void PulseProcessTaps::noteDefaultChange (const PulseSnapshot& before, const PulseSnapshot& after)
{
    if (after.defaultSink.empty())
        return;
    // pipewire-pulse names no default for a moment while its session manager follows a new
    // choice: the default before is the last one named.
    //
    // PulseAudio tells of a default chosen where it already plays (the output it fell back to
    // once a tap's sink went, before the next tap) only by a server event that leaves the default
    // it names as it was. It sends the same event for a new default source, or sink: an event
    // that comes with another default named is that change's, and so is the next one when a
    // change was named before its event came (the server answers a listing before it sends the
    // event of a change it made just before). pipewire-pulse sends such events for other changes
    // too: there only a change of the default itself counts.
    std::string was;
    bool pickedInPlace = false;
    {
        const std::lock_guard lock (server.stateLock());
        was = before.defaultSink.empty() ? lastNamedDefault : before.defaultSink;
        lastNamedDefault = after.defaultSink;
        const auto sourceWas = before.defaultSource.empty() ? lastNamedDefaultSource : before.defaultSource;
        const auto namedChange = was != after.defaultSink || (! after.defaultSource.empty() && sourceWas != after.defaultSource);
        if (! after.defaultSource.empty())
            lastNamedDefaultSource = after.defaultSource;
        if (after.serverEvent)
        {
            pickedInPlace = ! namedChange && ! changeAwaitsItsEvent && ! after.pipeWire;
            changeAwaitsItsEvent = false;
        }
        else if (namedChange)
            changeAwaitsItsEvent = true;
    }
    if (was == after.defaultSink && ! pickedInPlace)
        return;
    std::string retake;
    {
        const std::lock_guard lock (server.stateLock());
        if (putBacksRunning > 0)
            return;
        if (pickedInPlace ? ownsSink (after.defaultSink) : (! ownsSink (was) || after.sink (was) == nullptr))
            return;
        const auto* chosen = after.sink (after.defaultSink);
        if (chosen == nullptr || chosen->isTapSink)
            return;
        retake = adoptUsersPick (*chosen, after);
    }
    if (! retake.empty())
        server.setDefaultSinkLater (retake);
}

void PulseProcessTaps::noteConfiguredDefault (const std::string& sinkName, bool onConnecting)
{
    std::string retake;
    {
        const std::lock_guard lock (server.stateLock());
        const auto own = server.takeOwnDefaultWrite (sinkName);
        const auto changed = sinkName != lastConfiguredDefault;
        lastConfiguredDefault = sinkName;
        // The value found on connecting is no choice, nor is the host's own write, nor a default
        // of a server that came back while the user's is owed to it (its session manager gives
        // back the default it remembers).
        if (onConnecting || own || ! changed || ! owedDefault.empty() || ownsSink (sinkName))
            return;
        const auto& now = server.snapshot();
        const auto* chosen = now.sink (sinkName);
        if (chosen == nullptr || chosen->isTapSink)
            return;
        retake = adoptUsersPick (*chosen, now);
    }
    if (! retake.empty())
        server.setDefaultSink (retake);
}

std::string PulseProcessTaps::adoptUsersPick (const PulseSnapshot::Sink& chosen, const PulseSnapshot& now)
{
    rememberedDefault.clear();
    fallbackDefault.clear();
    lastUserDefault = chosen.name;
    lastUserDefaultIndex = chosen.index;
    ++usersPicks;
    std::string retake;
    for (auto& [id, tap] : taps)
    {
        if (tap.virtualSink.empty())
            continue;
        // Given back, the tap leaves the user's choice the default and every stream on it.
        tap.previousDefault = chosen.name;
        tap.movedIn.clear();
        tap.standIn = false;
        // The user chose the output the tap plays on: nothing to rebuild, the tap is the
        // default again (another output is followed by the host's rebuild).
        if (tap.description.deviceUid == chosen.name && now.sink (tap.virtualSink) != nullptr)
            retake = tap.virtualSink;
    }
    return retake;
}

PropertyStatus PulseProcessTaps::destroyProcessTap (AudioObjectId tapId)
{
    PulseTap tap;
    {
        const std::lock_guard lock (server.stateLock());
        const auto found = taps.find (tapId);
        if (found == taps.end())
            return Status::badObject;
        tap = std::move (found->second);
        taps.erase (found);
    }
    if (! tap.virtualSink.empty())
    {
        if (server.isConnected() && ! server.inServerThread())
        {
            putBack (tap.virtualSink, tap.module, tap.previousDefault, tap.description.deviceUid, tap.movedIn, tap.standIn);
            settleOwedDefault();
        }
        else if (! tap.previousDefault.empty())
        {
            // The server is gone with the tap's sink: the next server is owed the user's default.
            const std::lock_guard lock (server.stateLock());
            owedDefault = tap.previousDefault;
        }
        // Nothing left for the watch to give back once no muted tap lives and nothing is owed.
        const auto noneLeft = [&] {
            const std::lock_guard lock (server.stateLock());
            return owedDefault.empty()
                && std::none_of (taps.begin(), taps.end(), [] (const auto& entry) { return ! entry.second.virtualSink.empty(); });
        };
        if (noneLeft())
            PulseRestoreWatch::disarm();
    }
    listeners.notify (tapId, { Selector::tapFormat });
    return Status::ok;
}

void PulseProcessTaps::serverLost()
{
    const std::lock_guard lock (server.stateLock());
    for (const auto& [id, tap] : taps)
    {
        if (tap.virtualSink.empty() || tap.previousDefault.empty())
            continue;
        owedDefault = tap.previousDefault;
        // The next tap, made on whatever default the new server falls back to, records the
        // user's default and stands in for it until it is listed again.
        if (rememberedDefault != tap.previousDefault)
            fallbackDefault.clear();
        rememberedDefault = tap.previousDefault;
    }
}

void PulseProcessTaps::oweDefault (const std::string& userDefault)
{
    const std::lock_guard lock (server.stateLock());
    owedDefault = userDefault;
}

bool PulseProcessTaps::owesDefault() const
{
    const std::lock_guard lock (server.stateLock());
    return ! owedDefault.empty();
}

bool PulseProcessTaps::settleOwedDefault()
{
    std::string owed;
    {
        const std::lock_guard lock (server.stateLock());
        owed = owedDefault;
    }
    if (owed.empty())
        return true;
    if (! server.isConnected() || server.inServerThread() || ! server.syncRefresh())
        return false;
    bool giveIt = false;
    {
        const std::lock_guard lock (server.stateLock());
        const auto* user = server.snapshot().sink (owed);
        if (user == nullptr || user->isTapSink)
            return false; // not listed (yet): still owed
        // A live tap of ours that is the default already carries the user's default. Any other
        // default is given the user's, also when it is that output already: the server may only
        // have fallen back to it while the default it remembers is still the lost tap's name.
        const auto* current = server.snapshot().sink (server.snapshot().defaultSink);
        giveIt = current == nullptr || ! ownsSink (current->name);
    }
    if (giveIt && server.setDefaultSink (owed) != Status::ok)
        return false;
    const std::lock_guard lock (server.stateLock());
    if (owedDefault == owed)
        owedDefault.clear();
    if (giveIt)
        defaultPutBack = owed;
    return true;
}

void PulseProcessTaps::putBack (const std::string& virtualSink, std::uint32_t module, const std::string& previousDefault,
                                const std::string& tappedDevice, const std::set<std::uint32_t>& fromDevice, bool standIn)
{
    // The streams moved in from the tapped device go back to it; the others came to the sink as
    // the default (started there, or following the default the server moved to it) and go to
    // the default it replaced. Moved to the default, the server lets them follow it again, so
    // that the next tap's default takes them in; moved to another sink they would stay there.
    server.syncRefresh();
    std::string target, serverDefault;
    bool previousExists = false;
    std::vector<std::pair<std::uint32_t, std::string>> toMove;
    {
        const std::lock_guard lock (server.stateLock());
        const auto exists = [&] (const std::string& name) {
            const auto* sink = server.snapshot().sink (name);
            return sink != nullptr && ! sink->isTapSink;
        };
        previousExists = exists (previousDefault);
        // A stand-in's streams came to it only because the user's default was gone: with the
        // default back they all go home to it.
        target = standIn && previousExists ? previousDefault
               : exists (tappedDevice)     ? tappedDevice
               : previousExists            ? previousDefault
                                           : std::string();
        // The user's default outlives a put-back that cannot give it back.
        if (! previousDefault.empty() && ! previousExists && ! server.snapshot().sink (previousDefault))
        {
            if (rememberedDefault != previousDefault)
                fallbackDefault.clear();
            rememberedDefault = previousDefault;
        }
        else if (previousExists && previousDefault == rememberedDefault)
            rememberedDefault.clear(), fallbackDefault.clear();
        serverDefault = server.snapshot().defaultSink;
        // Only the module that still owns the sink goes: after a server restart the index may
        // name another module.
        const auto* sink = server.snapshot().sink (virtualSink);
        module = sink != nullptr && sink->module == module ? module : PA_INVALID_INDEX;
        const auto others = previousExists ? previousDefault : target;
        if (sink != nullptr)
            for (const auto& input : server.snapshot().sinkInputs)
                if (input.sink == sink->index)
                    toMove.push_back ({ input.index, fromDevice.count (input.index) != 0 ? target : others });
    }
    // The default first, so that nothing new lands in the sink about to go.
    auto defaultAfter = serverDefault;
    {
        const std::lock_guard lock (server.stateLock());
        ++putBacksRunning;
    }
    if (serverDefault == virtualSink)
    {
        const auto given = previousExists ? previousDefault : target;
        if (! given.empty())
            server.setDefaultSink (given);
        defaultAfter = given;
        const std::lock_guard lock (server.stateLock());
        defaultPutBack = given;
    }
    {
        const std::lock_guard lock (server.stateLock());
        // Kept until the next tap takes them: a left-over sink put back on the way there adds
        // its own.
        for (const auto& [index, sink] : toMove)
            if (! sink.empty() && sink == defaultAfter)
                followers.insert (index), followersSink = defaultAfter;
    }
    for (const auto& [index, sink] : toMove)
        if (! sink.empty())
            server.moveSinkInput (index, sink);
    if (module != PA_INVALID_INDEX)
        server.unloadModule (module);
    server.syncRefresh();
    const std::lock_guard lock (server.stateLock());
    --putBacksRunning;
}

void PulseProcessTaps::restoreLeftOvers (std::int32_t endedProcess)
{
    if (! server.syncRefresh())
        return;
    std::vector<PulseSnapshot::Sink> leftOvers;
    {
        const std::lock_guard lock (server.stateLock());
        for (const auto& sink : server.snapshot().sinks)
        {
            if (! sink.isTapSink)
                continue;
            const auto owned = std::any_of (taps.begin(), taps.end(), [&] (const auto& entry) { return entry.second.virtualSink == sink.name; });
            const auto* owner = sink.ownerClient != PA_INVALID_INDEX && sink.ownerClient != server.clientIndex()
                                  ? server.snapshot().client (sink.ownerClient)
                                  : nullptr;
            const auto ownerConnected = owner != nullptr && (endedProcess <= 0 || owner->pid != endedProcess);
            if (! owned && ! ownerConnected)
                leftOvers.push_back (sink);
        }
    }
    for (const auto& sink : leftOvers)
        putBack (sink.name, sink.module, sink.previousDefault, sink.previousDefault);
}

PulseProcessTaps::PulseProcessTaps (PulseServer& s, PropertyListeners& l) : server (s), listeners (l) {}

std::string PulseProcessTaps::previousDefaultSink() const
{
    const std::lock_guard lock (server.stateLock());
    for (const auto& [id, tap] : taps)
        if (! tap.virtualSink.empty())
            return tap.previousDefault;
    return {};
}

std::vector<AudioObjectId> PulseProcessTaps::liveTaps() const
{
    const std::lock_guard lock (server.stateLock());
    std::vector<AudioObjectId> ids;
    for (const auto& [id, tap] : taps)
        ids.push_back (id);
    return ids;
}

const PulseTap* PulseProcessTaps::find (AudioObjectId tap) const
{
    const auto found = taps.find (tap);
    return found != taps.end() ? &found->second : nullptr;
}

AudioObjectId PulseProcessTaps::findByUuid (const std::string& uuid) const
{
    const auto found = std::find_if (taps.begin(), taps.end(), [&] (const auto& t) { return t.second.uuid == uuid; });
    return found != taps.end() ? found->first : noObject;
}

std::string PulseProcessTaps::deviceBehind (const std::string& sinkName) const
{
    auto name = sinkName;
    for (const auto& [id, tap] : taps)
        if (tap.virtualSink == sinkName)
            name = tap.description.deviceUid; // what it plays reaches the tapped device
    return name;
}

std::string PulseProcessTaps::standInFor (const std::string& sinkName) const
{
    for (const auto& [id, tap] : taps)
        if (tap.virtualSink == sinkName && tap.standIn)
            return tap.previousDefault;
    return {};
}

bool PulseProcessTaps::hasMutedTap() const
{
    return std::any_of (taps.begin(), taps.end(), [] (const auto& entry) { return ! entry.second.virtualSink.empty(); });
}

bool PulseProcessTaps::ownsSink (const std::string& sinkName) const
{
    return std::any_of (taps.begin(), taps.end(), [&] (const auto& entry) { return entry.second.virtualSink == sinkName; });
}

std::vector<std::uint8_t> PulseProcessTaps::valueOf (AudioObjectId object, const PulseSnapshot& now, Selector selector,
                                                     PropertyStatus& status) const
{
    const auto tap = taps.find (object);
    const auto* source = tap != taps.end() ? now.source (tap->second.source) : nullptr;
    if (source == nullptr)
    {
        status = tap != taps.end() ? Status::unavailable : Status::badObject;
        return {};
    }
    if (selector == Selector::tapFormat)
        return bytesOf (pulseFloatFormat (source->channels, source->rate));
    status = Status::unknownProperty;
    return {};
}

void PulseProcessTaps::addChanges (const PulseSnapshot& before, const PulseSnapshot& after,
                                   std::vector<std::pair<AudioObjectId, PropertyAddress>>& changes) const
{
    for (const auto& [id, tap] : taps)
    {
        const auto* was = before.source (tap.source);
        const auto* is = after.source (tap.source);
        if ((was == nullptr) != (is == nullptr) || (was != nullptr && is != nullptr && (was->rate != is->rate || was->channels != is->channels)))
            changes.push_back ({ id, { Selector::tapFormat } });
    }
}
} // namespace RezovErizo::Platform::Audio
