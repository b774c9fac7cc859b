// The PulseAudio back end's taps: null sinks made the default, the other clients' streams moved
// in, and everything put back when the tap goes or a left-over is found.

#include "platform/audio/system_audio/pulse_restore_watch.h"
#include "platform/audio/system_audio/pulse_server_state.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace RezovErizo::Platform::Audio
{
namespace
{
struct OperationResult
{
    pa_threaded_mainloop* loop = nullptr;
    int success = 0;
    std::uint32_t index = PA_INVALID_INDEX;
};

void successDone (pa_context*, int success, void* userdata)
{
    auto& result = *static_cast<OperationResult*> (userdata);
    result.success = success;
    pa_threaded_mainloop_signal (result.loop, 0);
}

void indexDone (pa_context*, std::uint32_t index, void* userdata)
{
    auto& result = *static_cast<OperationResult*> (userdata);
    result.index = index;
    result.success = index != PA_INVALID_INDEX ? 1 : 0;
    pa_threaded_mainloop_signal (result.loop, 0);
}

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

bool PulseSystemAudio::runOperation (pa_operation* operation)
{
    // The main loop's lock is held; the callbacks signal it.
    if (operation == nullptr)
        return false;
    while (pa_operation_get_state (operation) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait (mainloop);
    const auto done = pa_operation_get_state (operation) == PA_OPERATION_DONE;
    pa_operation_unref (operation);
    return done;
}

PropertyStatus PulseSystemAudio::moveSinkInput (std::uint32_t index, const std::string& sink)
{
    OperationResult result { mainloop };
    pa_threaded_mainloop_lock (mainloop);
    const auto done = runOperation (pa_context_move_sink_input_by_name (context, index, sink.c_str(), &successDone, &result));
    pa_threaded_mainloop_unlock (mainloop);
    return done && result.success != 0 ? Status::ok : Status::unavailable;
}

PropertyStatus PulseSystemAudio::setDefaultSink (const std::string& sink)
{
    OperationResult result { mainloop };
    pa_threaded_mainloop_lock (mainloop);
    const auto done = runOperation (pa_context_set_default_sink (context, sink.c_str(), &successDone, &result));
    pa_threaded_mainloop_unlock (mainloop);
    return done && result.success != 0 ? Status::ok : Status::unavailable;
}

PropertyStatus PulseSystemAudio::unloadModule (std::uint32_t module)
{
    OperationResult result { mainloop };
    pa_threaded_mainloop_lock (mainloop);
    const auto done = runOperation (pa_context_unload_module (context, module, &successDone, &result));
    pa_threaded_mainloop_unlock (mainloop);
    return done && result.success != 0 ? Status::ok : Status::unavailable;
}

PropertyStatus PulseSystemAudio::createProcessTap (const TapDescription& description, std::string& uuid, AudioObjectId& tapId)
{
    uuid = juce::Uuid().toDashedString().toUpperCase().toStdString();
    tapId = noObject;
    if (! connected.load() || pa_threaded_mainloop_in_thread (mainloop))
        return Status::unavailable;
    restoreLeftOvers();
    if (! syncRefresh())
        return Status::unavailable;

    Tap tap;
    tap.uuid = uuid;
    tap.description = description;
    Snapshot::Sink device;
    std::string serverDefault, previousOfDefault;
    std::vector<std::string> sinkNames;
    {
        const std::lock_guard lock (mutex);
        const auto* sink = snapshot->sink (description.deviceUid);
        if (sink == nullptr || sink->isTapSink || sink->channels < 1)
            return Status::badObject;
        device = *sink;
        serverDefault = snapshot->defaultSink;
        if (const auto* d = snapshot->sink (serverDefault); d != nullptr && d->isTapSink)
            previousOfDefault = d->previousDefault;
        for (const auto& s : snapshot->sinks)
            sinkNames.push_back (s.name);
        for (const auto process : description.excludedProcesses)
        {
            if (process < firstClient)
                continue;
            const auto client = process - firstClient;
            tap.excludedClients.insert (client);
            if (client == ownClient)
                tap.excludedPids.insert ((std::int32_t)::getpid());
            else if (const auto* c = snapshot->client (client); c != nullptr && c->pid > 0)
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
    std::string name = tapSinkNamePrefix;
    for (int n = 2; std::find (sinkNames.begin(), sinkNames.end(), name) != sinkNames.end(); ++n)
        name = std::string (tapSinkNamePrefix) + "_" + std::to_string (n);
    // The default this tap replaces is written into the sink itself, before anything moves.
    tap.previousDefault = previousOfDefault.empty() ? serverDefault : previousOfDefault;
    if (! quotable (tap.previousDefault))
        tap.previousDefault.clear();
    // 32-bit float at the output's rate and layout: nothing of the system's sound is cut or
    // converted on its way to the correction.
    std::string arguments = "sink_name=" + name + " format=float32le rate=" + std::to_string ((int) device.rate) + " channels="
                          + std::to_string (device.channels);
    if (! device.positions.empty())
        arguments += " channel_map=" + joined (device.positions);
    arguments += std::string (" sink_properties='device.description=\"") + tapSinkDescription + "\"";
    if (! tap.previousDefault.empty())
        arguments += std::string (" ") + previousDefaultProperty + "=\"" + tap.previousDefault + "\"";
    arguments += std::string (" ") + ownerClientProperty + "=\"" + std::to_string (ownClient.load()) + "\"";
    arguments += "'";

    // From here on an end of this process without the put-back leaves the clean-up to the watch.
    PulseRestoreWatch::arm();
    OperationResult loaded { mainloop };
    pa_threaded_mainloop_lock (mainloop);
    const auto done = runOperation (pa_context_load_module (context, "module-null-sink", arguments.c_str(), &indexDone, &loaded));
    pa_threaded_mainloop_unlock (mainloop);
    if (! done || loaded.success == 0)
        return Status::unavailable;
    tap.module = loaded.index;
    tap.virtualSink = name;
    syncRefresh();
    std::vector<std::uint32_t> toMove;
    {
        const std::lock_guard lock (mutex);
        const auto* sink = snapshot->sink (name);
        if (sink != nullptr)
            tap.source = sink->monitor;
        for (const auto& input : snapshot->sinkInputs)
            if (input.sink == device.index && tap.excludedClients.count (input.client) == 0)
            {
                const auto* client = snapshot->client (input.client);
                if (client == nullptr || tap.excludedPids.count (client->pid) == 0)
                    toMove.push_back (input.index);
            }
        tap.movedIn.insert (toMove.begin(), toMove.end());
        if (sink != nullptr)
        {
            tap.id = nextTap++;
            tapId = tap.id;
            taps[tap.id] = tap;
        }
    }
    if (tapId == noObject)
    {
        unloadModule (tap.module);
        return Status::unavailable;
    }
    // New streams go to the default; those already playing on the device move in.
    setDefaultSink (name);
    for (const auto index : toMove)
        moveSinkInput (index, name);
    syncRefresh();
    return Status::ok;
}

void PulseSystemAudio::keepTapsFed (const Snapshot& now)
{
    // Server thread: streams that other clients start on a tapped device while the tap is read
    // join the tap too. The moves are sent without waiting for their answers.
    std::vector<std::pair<std::uint32_t, std::string>> moves;
    {
        const std::lock_guard lock (mutex);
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
        if (auto* op = pa_context_move_sink_input_by_name (context, index, sink.c_str(), nullptr, nullptr))
            pa_operation_unref (op);
}

PropertyStatus PulseSystemAudio::destroyProcessTap (AudioObjectId tapId)
{
    Tap tap;
    {
        const std::lock_guard lock (mutex);
        const auto found = taps.find (tapId);
        if (found == taps.end())
            return Status::badObject;
        tap = std::move (found->second);
        taps.erase (found);
    }
    if (! tap.virtualSink.empty() && connected.load() && ! pa_threaded_mainloop_in_thread (mainloop))
        putBack (tap.virtualSink, tap.module, tap.previousDefault, tap.description.deviceUid, tap.movedIn);
    listeners.notify (tapId, { Selector::tapFormat });
    return Status::ok;
}

void PulseSystemAudio::putBack (const std::string& virtualSink, std::uint32_t module, const std::string& previousDefault,
                                const std::string& tappedDevice, const std::set<std::uint32_t>& fromDevice)
{
    // The streams moved in from the tapped device go back to it; the others came to the sink as
    // the default (started there, or following the default the server moved to it) and go to
    // the default it replaced. Moved to the default, the server lets them follow it again, so
    // that the next tap's default takes them in; moved to another sink they would stay there.
    syncRefresh();
    std::string target, serverDefault;
    bool previousExists = false;
    std::vector<std::pair<std::uint32_t, std::string>> toMove;
    {
        const std::lock_guard lock (mutex);
        const auto exists = [&] (const std::string& name) {
            const auto* sink = snapshot->sink (name);
            return sink != nullptr && ! sink->isTapSink;
        };
        previousExists = exists (previousDefault);
        target = exists (tappedDevice) ? tappedDevice : previousExists ? previousDefault
                                                                       : std::string();
        serverDefault = snapshot->defaultSink;
        // Only the module that still owns the sink goes: after a server restart the index may
        // name another module.
        const auto* sink = snapshot->sink (virtualSink);
        module = sink != nullptr && sink->module == module ? module : PA_INVALID_INDEX;
        const auto others = previousExists ? previousDefault : target;
        if (sink != nullptr)
            for (const auto& input : snapshot->sinkInputs)
                if (input.sink == sink->index)
                    toMove.push_back ({ input.index, fromDevice.count (input.index) != 0 ? target : others });
    }
    // The default first, so that nothing new lands in the sink about to go.
    if (serverDefault == virtualSink)
    {
        if (previousExists)
            setDefaultSink (previousDefault);
        else if (! target.empty())
            setDefaultSink (target);
    }
    for (const auto& [index, sink] : toMove)
        if (! sink.empty())
            moveSinkInput (index, sink);
    if (module != PA_INVALID_INDEX)
        unloadModule (module);
    syncRefresh();
}

void PulseSystemAudio::restoreLeftOvers (std::int32_t endedProcess)
{
    if (! syncRefresh())
        return;
    std::vector<Snapshot::Sink> leftOvers;
    {
        const std::lock_guard lock (mutex);
        for (const auto& sink : snapshot->sinks)
        {
            if (! sink.isTapSink)
                continue;
            const auto owned = std::any_of (taps.begin(), taps.end(), [&] (const auto& entry) { return entry.second.virtualSink == sink.name; });
            const auto* owner = sink.ownerClient != PA_INVALID_INDEX && sink.ownerClient != ownClient
                                  ? snapshot->client (sink.ownerClient)
                                  : nullptr;
            const auto ownerConnected = owner != nullptr && (endedProcess <= 0 || owner->pid != endedProcess);
            if (! owned && ! ownerConnected)
                leftOvers.push_back (sink);
        }
    }
    for (const auto& sink : leftOvers)
        putBack (sink.name, sink.module, sink.previousDefault, sink.previousDefault);
}

bool PulseSystemAudio::putBackAfterProcessEnded (std::int32_t process)
{
    using Clock = std::chrono::steady_clock;
    // A server that is restarting answers within moments; one that does not has lost the host's
    // modules with it.
    std::shared_ptr<PulseSystemAudio> audio;
    std::string error;
    for (const auto giveUp = Clock::now() + std::chrono::seconds (5); (audio = connect (error)) == nullptr;)
    {
        if (Clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    // The server reads a client's requests in order before it sees the client's end: once the
    // ended process's clients are gone, every module load or move it had sent is done, and the
    // clean-up sees it. The bound keeps a server that is slow to notice from delaying the
    // put-back past a second; the ended process's own sinks go either way.
    const auto clientsGone = [&] {
        const std::lock_guard lock (audio->mutex);
        return std::none_of (audio->snapshot->clients.begin(), audio->snapshot->clients.end(),
                             [&] (const Snapshot::Client& client) { return client.pid == process; });
    };
    for (const auto giveUp = Clock::now() + std::chrono::milliseconds (1000); Clock::now() < giveUp;)
    {
        if (! audio->syncRefresh() || clientsGone())
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    audio->restoreLeftOvers (process);
    return true;
}
} // namespace RezovErizo::Platform::Audio
