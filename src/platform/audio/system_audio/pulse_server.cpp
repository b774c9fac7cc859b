/*
 * Turns the server's asynchronous answers into one published snapshot. An event or a caller leads
 * to requestRefresh, whose five callbacks fill a heap-held Refresh; the last one to finish hands
 * it to publishRefresh, which swaps the snapshot under `state`, tells the observer and signals
 * waiting callers. Blocking calls hold the main loop's lock, send a request and wait for such a
 * signal. Where both locks are needed the main loop's is taken first and `state` inside it,
 * briefly. A lost connection passes through contextState to a timer that builds a new context, and
 * a second short-lived connection checks the default sink when this one's answer is in doubt.
 */
#include "platform/audio/system_audio/pulse_server.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace RezovErizo::Platform::Audio
{
/** A refresh in flight: five list requests filling one snapshot. Main loop thread only. */
struct PulseServer::Refresh
{
    PulseServer* owner = nullptr;
    std::uint64_t sequence = 0;
    int outstanding = 0;
    /** Its server info is in: a server event received from here on may be newer than it. */
    bool serverInfoIn = false;
    PulseSnapshot snapshot;
};

namespace
{
// Strings from the server may be null, and building a std::string from a null pointer is
// undefined.
std::string textOf (const char* text) { return text != nullptr ? std::string (text) : std::string(); }

// PipeWire's pulse server names no sink but the alias "@DEFAULT_SINK@" while it has no default
// (for a moment after the default sink goes, until the session manager chooses another): no
// default, not a sink of that name.
std::string defaultNameOf (const char* text)
{
    auto name = textOf (text);
    // The size check keeps a lone "@" as a name, since its front and back are the same character.
    if (name.size() >= 2 && name.front() == '@' && name.back() == '@')
        name.clear();
    return name;
}

// Names stand in channel order, so a stereo map gives "front-left", "front-right". A position the
// library cannot name becomes an empty string, which keeps the later names at their channel's
// index.
std::vector<std::string> positionsOf (const pa_channel_map& map)
{
    std::vector<std::string> names;
    for (unsigned i = 0; i < map.channels; ++i)
        names.push_back (textOf (pa_channel_position_to_string (map.map[i])));
    return names;
}

bool isTapSinkName (const std::string& name)
{
    // A search limited to position 0 is a prefix test: it compares at the start only and does not
    // scan the rest of the name.
    return name.rfind (PulseTapSink::namePrefix, 0) == 0;
}

// The callbacks of the five list requests of a refresh.
using Refresh = PulseServer::Refresh;

// Counts one request as answered. The call that brings `outstanding` to 0 publishes the snapshot
// and frees the refresh, so a callback must not touch its Refresh after calling this.
void refreshDone (Refresh* refresh)
{
    if (--refresh->outstanding > 0)
        return;
    auto* owner = refresh->owner;
    // publishRefresh clears the owner's refreshInFlight before the delete below, and may already
    // start the next refresh, which is a separate object.
    owner->publishRefresh (std::move (refresh->snapshot), refresh->sequence);
    delete refresh;
}

void serverInfo (pa_context*, const pa_server_info* info, void* userdata)
{
    auto* refresh = static_cast<Refresh*> (userdata);
    // Set even when the info is null: the answer's place in the order of messages is what
    // subscription needs, not its content.
    refresh->serverInfoIn = true;
    if (info != nullptr)
    {
        refresh->snapshot.defaultSink = defaultNameOf (info->default_sink_name);
        refresh->snapshot.defaultSource = defaultNameOf (info->default_source_name);
        // A substring search, because the server name holds other text around this word.
        // publishRefresh asks for the default afresh only for a server that matched, unless an
        // adopted default is in force.
        refresh->snapshot.pipeWire = textOf (info->server_name).find ("PipeWire") != std::string::npos;
    }
    refreshDone (refresh);
}

// Called once for each sink with eol 0, then a last time with eol nonzero and no info. The other
// list callbacks follow the same pattern.
void sinkInfo (pa_context*, const pa_sink_info* info, int eol, void* userdata)
{
    auto* refresh = static_cast<Refresh*> (userdata);
    // A positive eol is the end of the list and a negative one a failure. Both count as answered,
    // so a failed list leaves what had arrived by then and the refresh still completes.
    if (eol != 0)
        return refreshDone (refresh);
    if (info == nullptr)
        return;
    PulseSnapshot::Sink sink;
    sink.index = info->index;
    sink.name = textOf (info->name);
    sink.description = textOf (info->description);
    sink.monitor = textOf (info->monitor_source_name);
    sink.module = info->owner_module;
    sink.rate = info->sample_spec.rate;
    sink.channels = info->sample_spec.channels;
    sink.positions = positionsOf (info->channel_map);
    sink.isTapSink = isTapSinkName (sink.name);
    sink.hardwareClock = (info->flags & PA_SINK_HARDWARE) != 0;
    sink.driver = textOf (info->driver);
    // The two properties are looked up on tap sinks alone; on other sinks these fields keep their
    // defaults. listsOwnTapSink later compares ownerClient with this connection's index.
    if (sink.isTapSink && info->proplist != nullptr)
    {
        sink.previousDefault = textOf (pa_proplist_gets (info->proplist, PulseTapSink::previousDefaultProperty));
        if (const auto* owner = pa_proplist_gets (info->proplist, PulseTapSink::ownerClientProperty))
            sink.ownerClient = std::uint32_t (std::strtoul (owner, nullptr, 10));
    }
    refresh->snapshot.sinks.push_back (std::move (sink));
}

void sourceInfo (pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    auto* refresh = static_cast<Refresh*> (userdata);
    if (eol != 0)
        return refreshDone (refresh);
    if (info == nullptr)
        return;
    PulseSnapshot::Source source;
    source.index = info->index;
    source.name = textOf (info->name);
    source.description = textOf (info->description);
    source.rate = info->sample_spec.rate;
    source.channels = info->sample_spec.channels;
    source.positions = positionsOf (info->channel_map);
    // A source that is no sink's monitor carries PA_INVALID_INDEX here.
    source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
    refresh->snapshot.sources.push_back (std::move (source));
}

void sinkInputInfo (pa_context*, const pa_sink_input_info* info, int eol, void* userdata)
{
    auto* refresh = static_cast<Refresh*> (userdata);
    if (eol != 0)
        return refreshDone (refresh);
    if (info != nullptr)
        refresh->snapshot.sinkInputs.push_back ({ info->index, info->client, info->sink, info->corked != 0 });
}

void clientInfo (pa_context*, const pa_client_info* info, int eol, void* userdata)
{
    auto* refresh = static_cast<Refresh*> (userdata);
    if (eol != 0)
        return refreshDone (refresh);
    if (info == nullptr)
        return;
    // Stays 0 when the client gives no process id, and strtol also yields 0 for text that does not
    // start with a number.
    std::int32_t pid = 0;
    if (info->proplist != nullptr)
        if (const auto* text = pa_proplist_gets (info->proplist, PA_PROP_APPLICATION_PROCESS_ID))
            pid = std::int32_t (std::strtol (text, nullptr, 10));
    refresh->snapshot.clients.push_back ({ info->index, pid });
}

// Lives on the stack of the caller that waits, while the callback writes to it from the server
// thread. The caller may therefore not leave before runOperation has seen the operation end. The
// defaults stand for failure, which is what a cancelled operation leaves behind.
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
    // Wakes the caller in runOperation; it continues once this thread lets go of the main loop's
    // lock, so it reads a finished result.
    pa_threaded_mainloop_signal (result.loop, 0);
}

void indexDone (pa_context*, std::uint32_t index, void* userdata)
{
    auto& result = *static_cast<OperationResult*> (userdata);
    result.index = index;
    // A module load reports failure through the index alone, so success is derived from it and
    // loadModule can test both kinds of result alike.
    result.success = index != PA_INVALID_INDEX ? 1 : 0;
    pa_threaded_mainloop_signal (result.loop, 0);
}
} // namespace

// ---- Connection ----

PulseServer::PulseServer (Observer& o) : observer (o), current (std::make_unique<PulseSnapshot>()) {}

// Makes a context, sets its callbacks and starts to connect. True means only that connecting has
// begun: the outcome arrives later through contextState. The callbacks are set before the connect
// so that no state change is missed.
bool PulseServer::newContext()
{
    // Before the main loop runs, or on its thread, or with its lock held.
    auto* proplist = pa_proplist_new();
    pa_proplist_sets (proplist, PA_PROP_APPLICATION_NAME, "Tessaly Desktop");
    pa_proplist_sets (proplist, PA_PROP_APPLICATION_ID, "com.rezoverizo.vasq");
    context = pa_context_new_with_proplist (pa_threaded_mainloop_get_api (mainloop), "Tessaly Desktop", proplist);
    // The context keeps its own copy of the properties, so the list is freed whether or not the
    // context was made.
    pa_proplist_free (proplist);
    if (context == nullptr)
        return false;
    pa_context_set_state_callback (context, &contextState, this);
    pa_context_set_subscribe_callback (
        context, [] (pa_context* c, pa_subscription_event_type_t t, std::uint32_t i, void* self) { subscription (c, int (t), i, self); }, this);
    // The flag keeps the library from starting a server when none runs; the attempt fails instead
    // and, once opened, is repeated by the timer.
    return pa_context_connect (context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

// Shared by the first connection, where open calls it, and later ones, where contextState does.
// The client index is read anew because the server gives one to each connection.
void PulseServer::becameReady()
{
    // The main loop's thread or lock.
    ownClient = pa_context_get_index (context);
    // Set before any refresh can finish, as publishRefresh drops a snapshot that arrives while not
    // connected.
    connected = true;
    const auto mask = pa_subscription_mask_t (PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT
                                              | PA_SUBSCRIPTION_MASK_CLIENT | PA_SUBSCRIPTION_MASK_SERVER);
    // Subscribed before the first listing is requested: a change between the two then shows in the
    // listing or brings an event. In the other order it could be missed.
    if (auto* op = pa_context_subscribe (context, mask, nullptr, nullptr))
        pa_operation_unref (op);
    requestRefresh();
}

void PulseServer::scheduleReconnect()
{
    // The main loop's thread: a server that went (restarted, or a new session's) is asked again
    // every quarter of a second (a restarted server is tapped again within seconds).
    if (reconnectTimer != nullptr || closing)
        return;
    timeval due {};
    pa_gettimeofday (&due);
    pa_timeval_add (&due, 250000);
    auto* api = pa_threaded_mainloop_get_api (mainloop);
    reconnectTimer = api->time_new (
        api, &due, [] (pa_mainloop_api* a, pa_time_event* event, const timeval*, void* userdata) {
            auto& self = *static_cast<PulseServer*> (userdata);
            a->time_free (event);
            // Cleared first, so that scheduleReconnect at the end of this callback can arm a new
            // timer.
            self.reconnectTimer = nullptr;
            if (self.closing)
                return;
            // The old context's requests were cancelled with it: their refresh never completes.
            delete self.refreshInFlight;
            self.refreshInFlight = nullptr;
            self.refreshAgain = false;
            // The callbacks are taken off before the reference is dropped, so the old context can
            // no longer report into this object once the new one takes its place.
            pa_context_set_state_callback (self.context, nullptr, nullptr);
            pa_context_set_subscribe_callback (self.context, nullptr, nullptr);
            pa_context_unref (self.context);
            if (! self.newContext())
                self.scheduleReconnect();
        },
        this);
}

// Waits for the context to become ready, then for one complete refresh. After a failure the main
// loop stays allocated, and close or the destructor releases it.
bool PulseServer::open (std::string& error)
{
    mainloop = pa_threaded_mainloop_new();
    if (mainloop == nullptr)
    {
        error = "Could not make the PulseAudio main loop.";
        return false;
    }
    pa_threaded_mainloop_set_name (mainloop, "Pulse system audio");
    // Held before the thread starts, so no state change can slip in between a check of the state
    // below and the wait, which is where the lock is released.
    pa_threaded_mainloop_lock (mainloop);
    bool ready = false;
    if (newContext() && pa_threaded_mainloop_start (mainloop) >= 0)
    {
        for (;;)
        {
            const auto state = pa_context_get_state (context);
            if (state == PA_CONTEXT_READY)
            {
                ready = true;
                break;
            }
            if (! PA_CONTEXT_IS_GOOD (state))
                break;
            pa_threaded_mainloop_wait (mainloop);
        }
    }
    if (! ready)
    {
        error = context == nullptr ? std::string ("Could not make the PulseAudio context.")
                                   : std::string ("No PulseAudio-protocol server answers (") + pa_strerror (pa_context_errno (context)) + ").";
        // Keeps scheduleReconnect from arming a timer after a failed open.
        closing = true;
        pa_threaded_mainloop_unlock (mainloop);
        return false;
    }
    becameReady();
    // From here on contextState handles reconnects itself. Until now it only signalled, so that
    // becameReady ran once for this connection, from here, and serverBack was not told for a first
    // connection.
    opened = true;
    pa_threaded_mainloop_unlock (mainloop);
    if (! syncRefresh())
    {
        error = "The PulseAudio-protocol server did not list its devices.";
        return false;
    }
    return true;
}

void PulseServer::close()
{
    // Lets the destructor call this again after the owner did.
    if (closed)
        return;
    closed = true;
    if (mainloop != nullptr)
    {
        pa_threaded_mainloop_lock (mainloop);
        closing = true;
        if (reconnectTimer != nullptr)
        {
            auto* api = pa_threaded_mainloop_get_api (mainloop);
            api->time_free (reconnectTimer);
            reconnectTimer = nullptr;
        }
        pa_threaded_mainloop_unlock (mainloop);
        // Stopping joins the server thread, so the lock must be released before it: a callback
        // waiting for the lock would otherwise never finish. After it the fields below are used by
        // this thread alone.
        pa_threaded_mainloop_stop (mainloop);
    }
    if (context != nullptr)
    {
        // The state callback is still set, so ending a live connection runs contextState on the
        // calling thread: the snapshot empties and the observer gets serverLost. The observer must
        // still exist and the caller must not hold `state`.
        pa_context_disconnect (context);
        pa_context_unref (context);
        context = nullptr;
    }
    if (asker != nullptr)
    {
        // Taken off first, because the callback would answer the disconnect by dropping the
        // asker's reference itself, and the unref below would be one too many.
        pa_context_set_state_callback (asker, nullptr, nullptr);
        pa_context_disconnect (asker);
        pa_context_unref (asker);
        asker = nullptr;
    }
    delete refreshInFlight; // its answers never came
    refreshInFlight = nullptr;
}

PulseServer::~PulseServer()
{
    // The contexts use the main loop's api, so they go before the loop is freed.
    close();
    if (mainloop != nullptr)
        pa_threaded_mainloop_free (mainloop);
}

// Follows the connection for its whole life. While open waits it does no more than signal;
// afterwards it also handles the server going and coming back.
void PulseServer::contextState (pa_context* c, void* userdata)
{
    auto& self = *static_cast<PulseServer*> (userdata);
    const auto state = pa_context_get_state (c);
    if (state == PA_CONTEXT_READY && self.opened && ! self.connected.load())
    {
        // Back after the server went: the devices come with the next refresh.
        self.becameReady();
        self.observer.serverBack();
    }
    if (! PA_CONTEXT_IS_GOOD (state))
    {
        // The exchange makes serverLost come once per lost connection; a retry that fails finds
        // the flag already false and only schedules the next try.
        if (self.connected.exchange (false))
        {
            // The server went: every device, aggregate and tap is gone with it.
            PulseSnapshot before;
            {
                const std::lock_guard lock (self.state);
                before = *self.current;
                *self.current = PulseSnapshot();
                // Refreshes requested so far will not be answered any more. Counting them as
                // published releases the syncRefresh callers that wait for them.
                self.published = std::max (self.published, self.refreshesRequested);
            }
            self.observer.serverLost (before);
        }
        if (self.opened)
            self.scheduleReconnect();
    }
    // Wakes open, syncRefresh and runOperation alike, and each checks its own condition again.
    pa_threaded_mainloop_signal (self.mainloop, 0);
}

void PulseServer::subscription (pa_context*, int type, std::uint32_t, void* userdata)
{
    auto& self = *static_cast<PulseServer*> (userdata);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
    {
        // The server answers in the order it sends: an event received before a refresh's server
        // info is in that info; one received after it is for the next refresh.
        if (self.refreshInFlight != nullptr && ! self.refreshInFlight->serverInfoIn)
            self.refreshInFlight->snapshot.serverEvent = true;
        else
            self.serverEventOwed = true;
    }
    // Which object changed is ignored: a refresh lists everything, and a burst of events during
    // one refresh costs a single further one.
    self.requestRefresh();
}

// ---- Refreshes ----

std::uint64_t PulseServer::requestRefresh()
{
    // Main loop thread or its lock held. One refresh at a time; events during it ask for one more.
    if (refreshInFlight != nullptr)
    {
        refreshAgain = true;
        // The refresh under way may have read the server before this request, so the caller must
        // wait for the one after it. With number 7 in flight this returns 8, and publishRefresh
        // starts number 8 when 7 completes.
        return refreshesRequested + 1;
    }
    auto* refresh = new Refresh();
    refreshInFlight = refresh;
    refresh->owner = this;
    refresh->sequence = ++refreshesRequested;
    refresh->outstanding = 5;
    // Takes over an event that came after the previous refresh's server info, so it is neither
    // lost nor counted twice.
    refresh->snapshot.serverEvent = serverEventOwed;
    serverEventOwed = false;
    pa_operation* ops[] = {
        pa_context_get_server_info (context, &serverInfo, refresh),
        pa_context_get_sink_info_list (context, &sinkInfo, refresh),
        pa_context_get_source_info_list (context, &sourceInfo, refresh),
        pa_context_get_sink_input_info_list (context, &sinkInputInfo, refresh),
        pa_context_get_client_info_list (context, &clientInfo, refresh),
    };
    int failed = 0;
    for (auto* op : ops)
        if (op != nullptr)
            pa_operation_unref (op);
        else
            ++failed;
    if (failed > 0)
    {
        // Those requests will never answer: count them done now.
        refresh->outstanding -= failed - 1;
        refreshDone (refresh);
    }
    return refresh->sequence;
}

namespace
{
/** Whether a sink came or went, or a stream plays on another sink, between two snapshots. */
bool sinksOrStreamsMoved (const PulseSnapshot& before, const PulseSnapshot& after)
{
    // Entries are compared by place in the list, so the same sinks in another order count as a
    // move too. Names and other properties are not looked at.
    if (before.sinks.size() != after.sinks.size() || before.sinkInputs.size() != after.sinkInputs.size())
        return true;
    for (std::size_t i = 0; i < after.sinks.size(); ++i)
        if (before.sinks[i].index != after.sinks[i].index)
            return true;
    for (std::size_t i = 0; i < after.sinkInputs.size(); ++i)
        if (before.sinkInputs[i].index != after.sinkInputs[i].index || before.sinkInputs[i].sink != after.sinkInputs[i].sink)
            return true;
    return false;
}
} // namespace

// Matches the client index of the present connection, so tap sinks made by other clients do not
// count.
bool PulseServer::listsOwnTapSink (const PulseSnapshot& snapshot) const
{
    const auto own = ownClient.load();
    return std::any_of (snapshot.sinks.begin(), snapshot.sinks.end(),
                        [&] (const PulseSnapshot::Sink& sink) { return sink.isTapSink && sink.ownerClient == own; });
}

void PulseServer::publishRefresh (PulseSnapshot fresh, std::uint64_t sequence)
{
    // Cleared first, or the requestRefresh at the end would see a refresh in flight and only set
    // refreshAgain.
    refreshInFlight = nullptr;
    if (connected.load())
    {
        PulseSnapshot before;
        bool askAgain = false;
        {
            const std::lock_guard lock (state);
            // A default a connection of its own named stays while this one's answer is still the
            // one it replaced. After a server event, or a change of the sinks or of where the
            // streams play, that answer may be true again (the user chose the output the adopted
            // default had replaced, which pipewire-pulse need not tell this connection by an
            // event): asked afresh. So is a default other than our own tap's sink while that sink
            // is listed: this connection may have missed the tap becoming the default, and would
            // then see no change when the user picks the output it wrongly names.
            ownAnswer = fresh.defaultSink;
            const auto changed = fresh.serverEvent || sinksOrStreamsMoved (*current, fresh);
            // With adopted "B" over the answer "A", another "A" keeps "B" while "B" is listed. An
            // answer "C", or the loss of "B", ends the adoption and the server's answer stands.
            if (! adoptedDefault.empty() && fresh.defaultSink == adoptedOver && fresh.sink (adoptedDefault) != nullptr)
            {
                fresh.defaultSink = adoptedDefault;
                askAgain = changed;
            }
            else
            {
                adoptedDefault.clear();
                const auto* named = fresh.sink (fresh.defaultSink);
                askAgain = changed && fresh.pipeWire && (named == nullptr || ! named->isTapSink) && listsOwnTapSink (fresh);
            }
            before = std::move (*current);
            *current = fresh;
            // Never lowered, since a lost server may have moved it past this sequence number.
            published = std::max (published, sequence);
        }
        // Told after `state` is released: the mutex is not recursive, and an observer that takes
        // it would block here.
        observer.serverPublished (before, fresh);
        if (askAgain)
            askDefaultAfresh();
    }
    if (refreshAgain)
    {
        refreshAgain = false;
        requestRefresh();
    }
    pa_threaded_mainloop_signal (mainloop, 0);
}

// The form of adoptDefaultSinkAfresh for the server thread, which must not wait: it opens a second
// connection and returns. The answer comes back through callbacks and ends in answeredAfresh.
void PulseServer::askDefaultAfresh()
{
    if (closing)
        return;
    if (asker != nullptr)
    {
        // The answer under way may be older than what made this ask: asked once more after it.
        askAgainAfterAnswer = true;
        return;
    }
    askAgainAfterAnswer = false;
    asker = pa_context_new (pa_threaded_mainloop_get_api (mainloop), "Tessaly Desktop default check");
    if (asker == nullptr)
        return;
    const auto done = [] (PulseServer& self) {
        pa_context_set_state_callback (self.asker, nullptr, nullptr);
        pa_context_disconnect (self.asker);
        pa_context_unref (self.asker);
        self.asker = nullptr;
    };
    pa_context_set_state_callback (
        asker,
        [] (pa_context* c, void* userdata) {
            auto& self = *static_cast<PulseServer*> (userdata);
            const auto now = pa_context_get_state (c);
            if (now == PA_CONTEXT_READY)
            {
                auto* op = pa_context_get_server_info (
                    c,
                    [] (pa_context*, const pa_server_info* info, void* userdata) {
                        auto& self = *static_cast<PulseServer*> (userdata);
                        const auto named = info != nullptr ? defaultNameOf (info->default_sink_name) : std::string();
                        pa_context_set_state_callback (self.asker, nullptr, nullptr);
                        pa_context_disconnect (self.asker);
                        pa_context_unref (self.asker);
                        // The connection is given up before the answer is used, so the repeated
                        // ask below finds no asker and can open a new one.
                        self.asker = nullptr;
                        self.answeredAfresh (named);
                        if (self.askAgainAfterAnswer)
                            self.askDefaultAfresh();
                    },
                    &self);
                if (op != nullptr)
                    pa_operation_unref (op);
            }
            else if (! PA_CONTEXT_IS_GOOD (now))
            {
                pa_context_set_state_callback (self.asker, nullptr, nullptr);
                pa_context_unref (self.asker);
                self.asker = nullptr;
            }
        },
        this);
    if (pa_context_connect (asker, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        done (*this);
}

void PulseServer::answeredAfresh (const std::string& defaultSink)
{
    // Main loop thread. The other connection's default is the server's: published when it is
    // another than the one adopted.
    if (defaultSink.empty() || ! connected.load())
        return;
    PulseSnapshot before, after;
    {
        const std::lock_guard lock (state);
        // An unchanged default needs no notice, and a sink the snapshot does not list yet would
        // leave it with a default that cannot be looked up.
        if (defaultSink == current->defaultSink || current->sink (defaultSink) == nullptr)
            return;
        // Kept for as long as this connection's answer stays the one it replaces.
        adoptedDefault = defaultSink == ownAnswer ? std::string() : defaultSink;
        adoptedOver = ownAnswer;
        before = *current;
        current->defaultSink = defaultSink;
        // This publication comes from the check, not from a server event, so the flag of the
        // refresh before it must not be passed on.
        current->serverEvent = false;
        after = *current;
    }
    observer.serverPublished (before, after);
}

bool PulseServer::syncRefresh()
{
    // On the server thread this would wait for callbacks that only this same thread can run.
    if (mainloop == nullptr || pa_threaded_mainloop_in_thread (mainloop))
        return false;
    pa_threaded_mainloop_lock (mainloop);
    // Without a connection the target is 0, which `published` always meets, so the loop ends at
    // once and the result is false.
    const auto wanted = connected.load() ? requestRefresh() : 0;
    for (;;)
    {
        {
            // Held for the comparison only. Waiting with it held would block publishRefresh, which
            // needs it to raise `published`.
            const std::lock_guard lock (state);
            if (published >= wanted)
                break;
        }
        if (! connected.load())
            break;
        pa_threaded_mainloop_wait (mainloop);
    }
    pa_threaded_mainloop_unlock (mainloop);
    return connected.load();
}

namespace
{
/** A connection of its own asking the server for its default sink. Main loop thread. */
struct DefaultQuery
{
    pa_threaded_mainloop* loop = nullptr;
    bool answered = false;
    std::string defaultSink;
};
} // namespace

bool PulseServer::adoptDefaultSinkAfresh()
{
    if (mainloop == nullptr || pa_threaded_mainloop_in_thread (mainloop) || ! connected.load())
        return false;
    {
        const std::lock_guard lock (state);
        if (current->sinks.empty())
            return false;
        const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
        // Zero means never asked. After an ask at 1000 ms, one at 1200 is refused and one at 1250
        // goes through. The time is noted before asking, so failed attempts count as well.
        if (lastAskedAfreshMs != 0 && nowMs - lastAskedAfreshMs < 250)
            return false;
        lastAskedAfreshMs = nowMs;
    }
    DefaultQuery query;
    query.loop = mainloop;
    pa_threaded_mainloop_lock (mainloop);
    // A local connection, separate from the member of the same name, so this check and
    // askDefaultAfresh can run side by side.
    auto* asker = pa_context_new (pa_threaded_mainloop_get_api (mainloop), "Tessaly Desktop default check");
    if (asker != nullptr)
    {
        pa_context_set_state_callback (asker, [] (pa_context*, void* loop) { pa_threaded_mainloop_signal (static_cast<pa_threaded_mainloop*> (loop), 0); },
                                       mainloop);
        if (pa_context_connect (asker, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0)
        {
            auto contextState = pa_context_get_state (asker);
            while (contextState != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD (contextState))
            {
                // The wait releases the main loop's lock, and signals meant for other waiters end
                // it too, hence the fresh look at the state.
                pa_threaded_mainloop_wait (mainloop);
                contextState = pa_context_get_state (asker);
            }
            if (contextState == PA_CONTEXT_READY)
                runOperation (pa_context_get_server_info (
                    asker,
                    [] (pa_context*, const pa_server_info* info, void* userdata) {
                        auto& q = *static_cast<DefaultQuery*> (userdata);
                        if (info != nullptr)
                            q.defaultSink = defaultNameOf (info->default_sink_name);
                        q.answered = true;
                        pa_threaded_mainloop_signal (q.loop, 0);
                    },
                    &query));
            pa_context_disconnect (asker);
        }
        pa_context_set_state_callback (asker, nullptr, nullptr);
        pa_context_unref (asker);
    }
    pa_threaded_mainloop_unlock (mainloop);
    if (! query.answered || query.defaultSink.empty())
        return false;
    const std::lock_guard lock (state);
    // Checked under the lock again, as a refresh may have replaced the snapshot during the wait.
    // The observer is not told here, unlike in answeredAfresh: the caller learns of the change
    // from the result.
    if (query.defaultSink == current->defaultSink || current->sink (query.defaultSink) == nullptr)
        return false;
    adoptedOver = ownAnswer;
    adoptedDefault = query.defaultSink == ownAnswer ? std::string() : query.defaultSink;
    current->defaultSink = query.defaultSink;
    return true;
}

// ---- Operations ----

bool PulseServer::runOperation (pa_operation* operation)
{
    // The main loop's lock is held; the callbacks signal it.
    if (operation == nullptr)
        return false;
    // Ends on cancellation too: a failing context cancels its operations, and its state callback
    // signals the loop. The result is then false, and the reference is dropped either way.
    while (pa_operation_get_state (operation) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait (mainloop);
    const auto done = pa_operation_get_state (operation) == PA_OPERATION_DONE;
    pa_operation_unref (operation);
    return done;
}

PropertyStatus PulseServer::moveSinkInput (std::uint32_t index, const std::string& sink)
{
    OperationResult result { mainloop };
    pa_threaded_mainloop_lock (mainloop);
    const auto done = runOperation (pa_context_move_sink_input_by_name (context, index, sink.c_str(), &successDone, &result));
    pa_threaded_mainloop_unlock (mainloop);
    // Two conditions: the operation completed, and the server accepted the request. A refusal
    // completes as well, with success 0.
    return done && result.success != 0 ? Status::ok : Status::unavailable;
}

PropertyStatus PulseServer::setDefaultSink (const std::string& sink)
{
    // Noted before the request is sent, so the server thread finds the write even if news of the
    // new default arrives before this call returns. It takes `state`, so the caller must not hold
    // it.
    noteOwnDefaultWrite (sink);
    OperationResult result { mainloop };
    pa_threaded_mainloop_lock (mainloop);
    const auto done = runOperation (pa_context_set_default_sink (context, sink.c_str(), &successDone, &result));
    pa_threaded_mainloop_unlock (mainloop);
    return done && result.success != 0 ? Status::ok : Status::unavailable;
}

PropertyStatus PulseServer::unloadModule (std::uint32_t module)
{
    OperationResult result { mainloop };
    pa_threaded_mainloop_lock (mainloop);
    const auto done = runOperation (pa_context_unload_module (context, module, &successDone, &result));
    pa_threaded_mainloop_unlock (mainloop);
    return done && result.success != 0 ? Status::ok : Status::unavailable;
}

PropertyStatus PulseServer::loadModule (const char* name, const std::string& arguments, std::uint32_t& index)
{
    OperationResult loaded { mainloop };
    pa_threaded_mainloop_lock (mainloop);
    const auto done = runOperation (pa_context_load_module (context, name, arguments.c_str(), &indexDone, &loaded));
    pa_threaded_mainloop_unlock (mainloop);
    // Written on failure as well, where it is PA_INVALID_INDEX.
    index = loaded.index;
    return done && loaded.success != 0 ? Status::ok : Status::unavailable;
}

void PulseServer::moveSinkInputLater (std::uint32_t index, const std::string& sink)
{
    if (auto* op = pa_context_move_sink_input_by_name (context, index, sink.c_str(), nullptr, nullptr))
        pa_operation_unref (op);
}

void PulseServer::setDefaultSinkLater (const std::string& sink)
{
    // Takes `state` too, so the server thread must call this without holding it.
    noteOwnDefaultWrite (sink);
    if (auto* op = pa_context_set_default_sink (context, sink.c_str(), nullptr, nullptr))
        pa_operation_unref (op);
}

namespace
{
/** How long a default this connection gave stays its own: the daemon tells of the write within
    moments, also on a loaded machine; a write of the default it had already is never told. */
constexpr std::int64_t ownDefaultWriteMs = 5000;

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

void PulseServer::noteOwnDefaultWrite (const std::string& sink)
{
    const auto now = steadyMs();
    const std::lock_guard lock (state);
    // Writes are added at the back, so the oldest is in front and the loop can stop at the first
    // one young enough. One made at 1000 ms is still kept at 6000 and dropped at 6001.
    while (! ownDefaultWrites.empty() && now - ownDefaultWrites.front().second > ownDefaultWriteMs)
        ownDefaultWrites.pop_front();
    ownDefaultWrites.push_back ({ sink, now });
}

bool PulseServer::takeOwnDefaultWrite (const std::string& sink)
{
    // Takes no lock, as the caller already holds `state` and the mutex cannot be locked twice by
    // one thread.
    const auto now = steadyMs();
    while (! ownDefaultWrites.empty() && now - ownDefaultWrites.front().second > ownDefaultWriteMs)
        ownDefaultWrites.pop_front();
    const auto found = std::find_if (ownDefaultWrites.begin(), ownDefaultWrites.end(), [&] (const auto& write) { return write.first == sink; });
    if (found == ownDefaultWrites.end())
        return false;
    // After writes of A, B and C, news of B removes A and B and keeps C. If a name was written
    // twice, the first match is used and the later write can still be told.
    ownDefaultWrites.erase (ownDefaultWrites.begin(), found + 1);
    return true;
}

pa_mainloop_api* PulseServer::loopApi() const { return pa_threaded_mainloop_get_api (mainloop); }

// False before open has made the main loop.
bool PulseServer::inServerThread() const { return mainloop != nullptr && pa_threaded_mainloop_in_thread (mainloop) != 0; }
void PulseServer::lockLoop() const { pa_threaded_mainloop_lock (mainloop); }
void PulseServer::unlockLoop() const { pa_threaded_mainloop_unlock (mainloop); }
// May return on a signal meant for another waiter, so callers test their condition in a loop.
void PulseServer::waitLoop() const { pa_threaded_mainloop_wait (mainloop); }
void PulseServer::signalLoop() const { pa_threaded_mainloop_signal (mainloop, 0); }
} // namespace RezovErizo::Platform::Audio
