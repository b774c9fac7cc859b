#pragma once

#include "platform/audio/system_audio/pulse_snapshot.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

struct pa_threaded_mainloop;
struct pa_mainloop_api;
struct pa_context;
struct pa_operation;
struct pa_time_event;

namespace RezovErizo::Platform::Audio
{
/** The connection to a PulseAudio-protocol server (PulseAudio itself or pipewire-pulse) and what
    it last listed: a threaded main loop and its context, subscribed to the server's changes; each
    change asks for a refresh (five list requests filling one PulseSnapshot) that is published to
    the observer with the snapshot it replaced. When the server goes, the snapshot empties and the
    connection is tried again every quarter of a second.

    Threads: the main loop's thread (the server thread) runs every server callback with the main
    loop's lock held, and so the observer's calls; they never wait for another thread. Callers of
    open, syncRefresh and the operations (any thread but the server thread) take the main loop's
    lock and wait for the server's answer; they never hold `state` while they do. `state` is the
    layer's one state lock: it guards the snapshot and `published` here, and the parts' records
    (taps, aggregates, IO procs, device ids), which property reads answer from at one instant.
    The main loop's lock guards the connection's own fields marked so below. */
class PulseServer
{
public:
    /** Told on the server thread, with the main loop's lock held and `state` not held. */
    class Observer
    {
    public:
        virtual ~Observer() = default;
        /** A refresh replaced `before` with `after` (already the published snapshot). */
        virtual void serverPublished (const PulseSnapshot& before, const PulseSnapshot& after) = 0;
        /** The server went: `before` was the last snapshot; the published one is empty now. */
        virtual void serverLost (const PulseSnapshot& before) = 0;
        /** Connected again after the server went; the devices come with the next refresh. */
        virtual void serverBack() = 0;
    };

    explicit PulseServer (Observer& observer);
    ~PulseServer();

    PulseServer (const PulseServer&) = delete;
    PulseServer& operator= (const PulseServer&) = delete;

    /** Connects to the server the environment names and waits for its first listing; false, with
        the reason in error, when none answers. Once, before any other call. */
    bool open (std::string& error);
    /** Stops the main loop and leaves the server: no callback runs once it returns. Called by the
        owner before the observer goes; the destructor does it too. */
    void close();

    bool isConnected() const { return connected.load(); }
    /** This connection's client index on the server. */
    std::uint32_t clientIndex() const { return ownClient.load(); }

    /** The layer's state lock, and the snapshot it guards (read with `state` held). */
    std::mutex& stateLock() const { return state; }
    const PulseSnapshot& snapshot() const { return *current; }

    /** Caller threads: a snapshot at least as new as the server's state now. */
    bool syncRefresh();
    /** Caller threads, when the snapshot's default is in doubt: asks the server on a connection
        of its own (at most every quarter of a second) and, when that names another sink the
        snapshot lists, makes it the snapshot's default for as long as this connection's answer
        stays the one it replaced; true when it did. pipewire-pulse can go on answering a
        connection that has seen its default go and come with an old answer (no default at all,
        or the one before), while it names the server's default to any new connection. */
    bool adoptDefaultSinkAfresh();

    // Caller threads; each takes the main loop's lock and waits for the server's answer.
    PropertyStatus moveSinkInput (std::uint32_t index, const std::string& sink);
    PropertyStatus setDefaultSink (const std::string& sink);
    PropertyStatus unloadModule (std::uint32_t module);
    /** Loads a module; its index into `index` on success. */
    PropertyStatus loadModule (const char* name, const std::string& arguments, std::uint32_t& index);
    /** Server thread: sends a move without waiting for its answer. */
    void moveSinkInputLater (std::uint32_t index, const std::string& sink);
    /** The server thread's form of setDefaultSink: sent, not waited for. */
    void setDefaultSinkLater (const std::string& sink);
    /** State lock held: whether the sink is one this connection made the default in the last
        few seconds and was not told of yet (PipeWire's configured default names it after such
        a write, too: the host's own choice, not the user's); told now, it and the writes before
        it are forgotten. */
    bool takeOwnDefaultWrite (const std::string& sink);

    // For the streams: the main loop and its context, used with the main loop's lock held.
    bool inServerThread() const;
    void lockLoop() const;
    void unlockLoop() const;
    /** With the main loop's lock held: waits for the next signal of the server thread. */
    void waitLoop() const;
    void signalLoop() const;
    pa_context* serverContext() const { return context; }
    pa_mainloop_api* loopApi() const;

    struct Refresh;
    /** Server thread: adopts the snapshot a refresh finished. */
    void publishRefresh (PulseSnapshot fresh, std::uint64_t sequence);

private:
    bool newContext();
    void becameReady();
    void scheduleReconnect();
    std::uint64_t requestRefresh();
    /** The main loop's lock is held; the operation's callbacks signal it. */
    bool runOperation (pa_operation* operation);
    static void contextState (pa_context* context, void* self);
    static void subscription (pa_context* context, int type, std::uint32_t index, void* self);
    /** Main loop thread: asks for the default on a connection of its own without waiting, and
        publishes it when it differs from the adopted one (askAfresh's answer). */
    void askDefaultAfresh();
    void answeredAfresh (const std::string& defaultSink);
    /** Whether the snapshot lists a tap sink this connection's client made. */
    bool listsOwnTapSink (const PulseSnapshot& snapshot) const;

    Observer& observer;
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    std::atomic<bool> connected { false };
    bool opened = false, closing = false;                 // main loop's lock
    bool closed = false;                                  // the owner's thread
    pa_time_event* reconnectTimer = nullptr;              // main loop's lock
    std::atomic<std::uint32_t> ownClient { 0xffffffffu }; // set on the server thread at each connection
    std::uint64_t refreshesRequested = 0;                 // main loop's lock
    Refresh* refreshInFlight = nullptr;                   // main loop's lock; freed when it completes or the server goes
    bool refreshAgain = false;                            // main loop's lock
    bool serverEventOwed = false; // a server event no refresh covers yet; main loop's lock
    pa_context* asker = nullptr;  // askDefaultAfresh's connection while it asks; main loop's lock
    bool askAgainAfterAnswer = false; // an ask came while one was under way; main loop's lock

    mutable std::mutex state;
    std::unique_ptr<PulseSnapshot> current; // `state`
    std::uint64_t published = 0;            // `state`
    std::string adoptedDefault, adoptedOver; // `state`: the default a connection of its own named, and the answer it replaced
    std::string ownAnswer;                   // `state`: the default this connection's last refresh named
    std::int64_t lastAskedAfreshMs = 0;     // `state`
    /** The defaults this connection gave the server, with when (takeOwnDefaultWrite). `state`. */
    std::deque<std::pair<std::string, std::int64_t>> ownDefaultWrites;
    void noteOwnDefaultWrite (const std::string& sink);
};
} // namespace RezovErizo::Platform::Audio
