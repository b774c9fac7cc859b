#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace RezovErizo
{
namespace Platform
{
class LocalConnection;
class SerialQueue;
} // namespace Platform

/** The client end of the local channel to the knob helper Tilmet: connects to its
    service "com.rezoverizo.knob.v1" (here the per-user Unix socket of
    platform/local_channel.h, where the helper's mach service would be on a Mac), proves
    that Tilmet answers, sends local frames with flow control over a bounded queue, checks
    every inbound frame and hands the good ones to onFrame, and reports a lost connection
    once through onDisconnected.

    Flow control: at most `depth` frames are unanswered at a time and at most `depth`
    more wait; a frame beyond that displaces the oldest waiting one (counter counts them).
    A sender that must lose nothing sends no more than room() at a time, and hears from
    onRoom (set before connect) when the waiting frames have all gone out.

    Threads: connect, send and close may be called from any thread, one at a time (the
    caller serialises them). onFrame, onDisconnected and the reply-driven sends run on the
    connection's serial queue "com.rezoverizo.knob.client", one after another. Those
    handlers hold the shared State, never the client, so one that runs after the client is
    gone touches only that. State::mutex guards inFlight and the waiting queue; the flags
    are atomics. */
class KnobLocalClient
{
public:
    using FrameCallback = std::function<void (const uint8_t* bytes, size_t size)>;
    using LogCallback = std::function<void (const juce::String& line)>;

    /** probeTimeoutMs: how long connect waits for Tilmet's answer; queueDepth below 1
        means 32. */
    KnobLocalClient (FrameCallback onFrame, std::function<void()> onDisconnected, LogCallback onLog,
                     int probeTimeoutMs, int queueDepth);
    ~KnobLocalClient();

    KnobLocalClient (const KnobLocalClient&) = delete;
    KnobLocalClient& operator= (const KnobLocalClient&) = delete;

    /** Opens and probes the channel. True at once, error untouched, when a connection
        already exists; on failure false with "xpc connection could not be created",
        "helper did not answer" or "helper not running" in error. Blocks for up to the
        probe time-out plus the teardown bound. */
    bool connect (juce::String& error);

    /** Sends or queues a copy of one whole frame; false, doing nothing, when not connected
        or given no bytes. */
    bool send (const uint8_t* bytes, size_t length);

    /** Shuts the channel down without reporting a loss; safe to repeat. */
    void close();

    bool isConnected() const;

    /** Waiting frames displaced since the last connect. */
    int32_t counter() const;

    /** Frames that send can take now without displacing one; 0 when not connected. */
    size_t room() const;

    /** Called on the connection's queue whenever a reply finds no frame left waiting, so
        that room() has grown; takes effect at the next connect. */
    void setOnRoom (std::function<void()> callback) { onRoom = std::move (callback); }

    struct State;

private:
    void teardown();

    const FrameCallback onFrame;
    const std::function<void()> onDisconnected;
    const LogCallback onLog;
    std::function<void()> onRoom;
    const int probeTimeoutMs;
    const int depth;

    std::shared_ptr<State> state;
    std::shared_ptr<Platform::LocalConnection> connection;
    std::shared_ptr<Platform::SerialQueue> queue;
};
} // namespace RezovErizo
