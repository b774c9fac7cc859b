#pragma once

#include "plugin/knob/knob_event.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace RezovErizo
{
class KnobLocalClient;

/** The plug-in's channel to the knob helper Tilmet: the thread "ZevovOvozClient" keeps
    one KnobLocalClient connected and registered (L_REGISTER), notices its loss, and
    reconnects after a randomised, growing delay. Frames from Tilmet are decoded on the
    local client's queue into KnobEvents kept in a ring of 64; the knob tick drains it on
    the message thread. A full ring loses no turn: a turn that finds no free place is
    added into the turns already queued (each kept within the per-event step of
    +-maxTurnStep), and only when they have no room left, or another kind of event
    arrives, is the oldest event displaced (a displaced turn is carried into the next
    queued one where it can be). Turns are never moved across an event that changes how
    a turn lands (registered, target, press, channelDown).

    Threads: the client thread runs the connect loop; the local client's queue runs the
    decoder and the loss callback; the message thread (or any one owner thread) calls
    start, retryNow, sendFrame, setWantsKnob, markSilent, popEvent, reportOverflow and
    destroys the client. channelMutex serialises every call into the local client and the
    replacement of its pointer (never held while waiting for the channel); eventMutex
    guards the ring. The plain status fields are atomics written by one side and polled
    by the other. The owner's wake callback may run on any of the three threads and must
    only post work to the message thread. */
class KnobClient : private juce::Thread
{
public:
    using LogSink = std::function<void (const juce::String& line)>;

    /** What the client thread reads of time and chance; tests give their own. */
    class Timing
    {
    public:
        virtual ~Timing() = default;
        /** Monotonic milliseconds. */
        virtual int64_t nowMs() = 0;
        /** Waits up to ms, ending early when the thread is notified. */
        virtual void wait (juce::Thread& thread, int ms) = 0;
        /** The next value in [0, 1). Called on the client thread only. */
        virtual double nextRandom() = 0;
    };

    /** The system's millisecond counter, the thread's own wait and a juce::Random
        seeded randomly. */
    static std::unique_ptr<Timing> systemTiming();

    enum Status : uint8_t
    {
        stopped = 0,
        notReachable = 1, // Tilmet not reachable, or the channel lost
        channelError = 2,
        connecting = 3,
        channelUp = 4,
    };

    /** name: the host's description, sent in L_REGISTER; wake: called whenever the status
        changes or an event arrives in an empty queue. */
    KnobClient (const juce::String& name, LogSink logSink, std::function<void()> wake,
                std::unique_ptr<Timing> timing = systemTiming());
    ~KnobClient() override;

    void start();
    /** Ends a reconnect wait at once (after Tilmet was launched). */
    void retryNow();

    bool isRegistered() const;
    /** Sends one frame with this instance's header; false without a channel. The caller
        checks isRegistered. */
    bool sendFrame (uint8_t type, const uint8_t* payload, size_t payloadSize);
    /** Stores the wish (sent with every L_REGISTER) and, when registered, asks Tilmet
        for the knob or releases it (L_REQ_TARGET). */
    void setWantsKnob (bool wants);
    /** Stores the wish without telling Tilmet (it gave the knob to another instance, or
        a knob selection tells it). */
    void storeWantsKnob (bool wants) noexcept { wantsKnob = wants; }
    bool getWantsKnob() const noexcept { return wantsKnob.load(); }

    bool popEvent (KnobEvent& event);
    void reportOverflow();
    /** Events (or parts of turns) lost to a full ring since the last overflow report. */
    int32_t getOverflowSinceReport() const noexcept { return overflowSinceReport.load(); }

    /** Set by the knob tick when no frame came for gapMs: the channel is dropped. Only
        the first call of a silent spell logs the gap and wakes the thread; true then. */
    bool markSilent (int64_t gapMs);

    uint8_t getStatus() const noexcept { return status.load(); }
    uint32_t getInstanceId() const noexcept { return instanceId.load(); }
    int64_t getLastInboundMs() const noexcept { return lastInboundMs.load(); }
    /** Well-formed frames decoded (and queued, when they make an event) since the start. */
    uint32_t getFramesTaken() const noexcept { return framesTaken.load(); }
    bool isTilmetNotRunning() const noexcept { return tilmetNotRunning.load(); }
    uint32_t getConnects() const noexcept { return connects.load(); }
    uint32_t getChannelDowns() const noexcept { return channelDowns.load(); }
    int64_t getLastUpMs() const noexcept { return lastUpMs.load(); }

    static constexpr uint32_t featureBits = 15;
    static constexpr int eventCapacity = 64;
    /** The largest step one turn event moves the volume by; merged turns stay within it. */
    static constexpr int maxTurnStep = 600;

private:
    void run() override;
    bool runChannel (KnobLocalClient& client, int& attempt);
    void decodeFrame (const uint8_t* bytes, size_t size);
    /** Queues into the ring (see the class comment for a full one); true when something
        was lost. Caller holds nothing; takes eventMutex. */
    bool queueEvent (const KnobEvent& event, bool& wasEmpty);
    /** Adds the turn's delta into the queued turns after the last barrier, newest first,
        and gives the newest of them the turn's word and id; leaves in turn what did not
        fit. eventMutex held. */
    void absorbTurn (KnobEvent& turn);
    /** Adds a displaced turn's delta into the queued turns before the first barrier,
        oldest first; false when some of it did not fit. eventMutex held. */
    bool carryTurn (const KnobEvent& turn);
    void setStatus (Status value);
    int reconnectDelayMs (int attempt);
    void dropStaleWakeUp();
    void log (const juce::String& line) const;
    std::unique_ptr<KnobLocalClient> makeLocalClient();

    const juce::String name;
    const LogSink logSink;
    const std::function<void()> wake;
    const std::unique_ptr<Timing> timing;

    std::mutex channelMutex;
    std::unique_ptr<KnobLocalClient> localClient;

    std::mutex eventMutex;
    std::array<KnobEvent, eventCapacity> ring {};
    int head = 0;
    int count = 0;

    std::atomic<uint8_t> status { stopped };
    std::atomic<uint32_t> instanceId { 0 };
    std::atomic<bool> wantsKnob { false };
    std::atomic<bool> channelLost { false };
    std::atomic<bool> silent { false };
    std::atomic<int64_t> lastInboundMs { 0 };
    std::atomic<uint32_t> framesTaken { 0 };
    std::atomic<int32_t> overflowSinceReport { 0 };
    std::atomic<bool> started { false };
    std::atomic<bool> retryRequested { false };
    std::atomic<bool> tilmetNotRunning { false };
    std::atomic<uint32_t> connects { 0 };
    std::atomic<uint32_t> channelDowns { 0 };
    std::atomic<int64_t> lastUpMs { 0 };
};
} // namespace RezovErizo
