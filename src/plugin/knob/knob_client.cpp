/*
 * Keeps one channel to the helper alive from a background thread and turns its frames into queued
 * events. run() connects and hands a working local client to runChannel, which registers, sleeps
 * until the channel is lost, silent or the thread must exit, then tears it down and waits before
 * run() tries again. Meanwhile decodeFrame fills the ring on the local client's queue, and
 * popEvent empties it for the owner. The threads talk through atomic flags: a flag is set first
 * and notify() follows, so the woken thread finds the reason for its wake-up.
 */
#include "plugin/knob/knob_client.h"

#include "common/knob/knob_local_client.h"
#include "common/knob/knob_local_frame.h"
#include "common/knob/knob_reconnect_curve.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace RezovErizo
{
namespace
{
constexpr int probeTimeoutMs = 2000;
// A registered channel that stayed up at least this long starts the reconnect delays from attempt
// 0 again.
constexpr int64_t longChannelMs = 10000;
constexpr int maxAttempt = 30;
// 4 bytes of process id, 4 of feature bits, 1 for the wish and 32 for the name.
constexpr size_t registerPayloadBytes = 41;
constexpr size_t registerNameBytes = 32; // the last one always zero
constexpr const char* logPrefix = "knob client: ";

class SystemTiming final : public KnobClient::Timing
{
public:
    int64_t nowMs() override { return static_cast<int64_t> (juce::Time::getMillisecondCounterHiRes()); }
    void wait (juce::Thread& thread, int ms) override { thread.wait (ms); }
    double nextRandom() override
    {
        // Seeded on first use, on the client thread.
        if (! seeded)
        {
            random.setSeedRandomly();
            seeded = true;
        }
        return random.nextDouble();
    }

private:
    juce::Random random;
    bool seeded = false;
};

/** The name cut by whole characters until its UTF-8 form leaves room for the final zero. */
juce::String registeredName (juce::String name)
{
    // At most 31 bytes may remain. Sixteen two-byte characters take 32 bytes, so one is dropped
    // and 30 bytes are left.
    while (name.getNumBytesAsUTF8() >= registerNameBytes)
        name = name.dropLastCharacters (1);
    return name;
}

std::vector<uint8_t> registerFrame (const juce::String& name, bool wantsKnob)
{
    // Zeroed first, so the bytes behind a short name, and the last one in any case, stay zero.
    uint8_t payload[registerPayloadBytes] {};
    LocalFrame::writeU32 (payload, static_cast<uint32_t> (::getpid()));
    LocalFrame::writeU32 (payload + 4, KnobClient::featureBits);
    payload[8] = wantsKnob ? 1 : 0;
    const auto cut = registeredName (name);
    std::memcpy (payload + 9, cut.toRawUTF8(), cut.getNumBytesAsUTF8());
    return LocalFrame::makeFrame (LocalFrame::L_REGISTER, 0, payload, sizeof (payload));
}
} // namespace

std::unique_ptr<KnobClient::Timing> KnobClient::systemTiming()
{
    return std::make_unique<SystemTiming>();
}

KnobClient::KnobClient (const juce::String& hostName, LogSink sink, std::function<void()> wakeCall,
                        std::unique_ptr<Timing> clock)
    : juce::Thread ("ZevovOvozClient"),
      name (hostName),
      logSink (std::move (sink)),
      wake (std::move (wakeCall)),
      timing (std::move (clock))
{
}

KnobClient::~KnobClient()
{
    // Without a start there is no thread to join, and the wake callback is not called.
    if (! started.load())
        return;
    // Stopped by its flag and joined, never killed: its longest step, connect, is
    // bounded by the probe time-out and the teardown bound.
    signalThreadShouldExit();
    notify();
    waitForThreadToExit (-1);

    std::unique_ptr<KnobLocalClient> last;
    {
        std::lock_guard lock (channelMutex);
        last = std::move (localClient);
    }
    if (last != nullptr)
        last->close();
    instanceId = 0;
    setStatus (stopped);
    started = false;
}

void KnobClient::log (const juce::String& line) const
{
    if (logSink)
        logSink (line);
}

void KnobClient::setStatus (Status value)
{
    // Stored before the wake, so an owner that polls in response reads the new status.
    status = value;
    if (wake)
        wake();
}

void KnobClient::start()
{
    if (started.exchange (true))
        return;
    // Set before the thread exists; set afterwards, it could overwrite the "connecting" that run()
    // publishes.
    setStatus (notReachable);
    startThread (juce::Thread::Priority::normal);
}

void KnobClient::retryNow()
{
    if (! started.load() || status.load() == channelUp)
        return;
    // The flag goes before the notify. The reconnect code clears old wake-ups and then reads the
    // flag, so a request is seen either there or as an early end of the wait.
    retryRequested = true;
    notify();
}

bool KnobClient::isRegistered() const
{
    return status.load() == channelUp && instanceId.load() != 0;
}

bool KnobClient::sendFrame (uint8_t type, const uint8_t* payload, size_t payloadSize)
{
    if (payloadSize > LocalFrame::maxPayloadBytes)
        return false;
    // The header takes the current instance id, which is 0 until the registered frame has been
    // decoded. The lock keeps runChannel from taking the client away during the send.
    const auto frame = LocalFrame::makeFrame (type, instanceId.load(), payload, payloadSize);
    std::lock_guard lock (channelMutex);
    return localClient != nullptr && localClient->send (frame.data(), frame.size());
}

void KnobClient::setWantsKnob (bool wants)
{
    wantsKnob = wants;
    if (isRegistered())
    {
        const uint8_t ask = wants ? 1 : 0;
        sendFrame (LocalFrame::L_REQ_TARGET, &ask, 1);
    }
}

bool KnobClient::markSilent (int64_t gapMs)
{
    // The exchange returns the old value, so only the caller that turns the flag on goes further.
    // run() clears it before the next connect.
    if (silent.exchange (true))
        return false;
    log (juce::String (logPrefix) + "no frame for " + juce::String (gapMs) + juce::String::fromUTF8 (" ms \xe2\x80\x94 dropping the channel"));
    notify();
    return true;
}

bool KnobClient::popEvent (KnobEvent& event)
{
    std::lock_guard lock (eventMutex);
    if (count == 0)
        return false;
    event = ring[static_cast<size_t> (head)];
    head = (head + 1) % eventCapacity;
    --count;
    return true;
}

void KnobClient::reportOverflow()
{
    if (overflowSinceReport.load() == 0)
        return;
    // Read and cleared in one step, so a loss counted by the decoder in between goes into this
    // report or the next, and two callers cannot report the same losses.
    if (const auto dropped = overflowSinceReport.exchange (0); dropped != 0)
        log (juce::String (logPrefix) + juce::String::fromUTF8 ("inbound queue overflow over \xe2\x80\x94 ")
             + juce::String (dropped) + " event(s) dropped");
}

namespace
{
int turnDelta (const KnobEvent& event) noexcept
{
    // The cast restores the sign: a low half of 0xFFF6 reads as -10.
    return static_cast<int16_t> (event.inputB & 0xFFFF);
}

int turnSecond (const KnobEvent& event) noexcept
{
    return static_cast<int16_t> (event.inputB >> 16);
}

void setTurn (KnobEvent& event, int delta, int second) noexcept
{
    // Both halves pass through uint16_t, or the sign bits of a negative delta would spread into
    // the upper half. Delta -1 with second 2 gives 0x0002FFFF.
    event.inputB = (static_cast<uint32_t> (static_cast<uint16_t> (second)) << 16) | static_cast<uint16_t> (delta);
}

/** Events a turn may not be moved across: they change whether or where a turn lands. */
bool isTurnBarrier (KnobEventKind kind) noexcept
{
    return kind == KnobEventKind::registered || kind == KnobEventKind::target || kind == KnobEventKind::knobPress
        || kind == KnobEventKind::channelDown;
}

/** Moves as much of delta into the kept turn as its step allows; returns what is left. */
int addIntoTurn (KnobEvent& kept, int delta) noexcept
{
    // With 550 held and a delta of 100, the room is 50: the kept turn becomes 600 and 50 is
    // returned. A delta of the opposite sign has more room: 600 held and -100 gives 500 with
    // nothing left. The clamp to 0 means a turn already beyond the limit takes no more, but is not
    // pulled back either.
    const int held = turnDelta (kept);
    const int room = delta > 0 ? std::max (0, KnobClient::maxTurnStep - held) : std::min (0, -KnobClient::maxTurnStep - held);
    const int moved = delta > 0 ? std::min (delta, room) : std::max (delta, room);
    setTurn (kept, held + moved, turnSecond (kept));
    return delta - moved;
}
} // namespace

void KnobClient::absorbTurn (KnobEvent& turn)
{
    int rest = turnDelta (turn);
    bool newest = true;
    for (int i = count - 1; i >= 0; --i)
    {
        auto& kept = ring[static_cast<size_t> ((head + i) % eventCapacity)];
        if (isTurnBarrier (kept.kind))
            break;
        // Events that are neither turns nor barriers are stepped over, so a turn may merge across
        // a status event, for example.
        if (kept.kind != KnobEventKind::knobInput)
            continue;
        if (newest)
        {
            // The merged event stands for the newest turn: its word and id are echoed.
            const int second = std::clamp (turnSecond (kept) + turnSecond (turn), -32767, 32767);
            setTurn (kept, turnDelta (kept), second);
            // The second half now counts in the kept turn, so a remainder that still gets queued
            // must carry 0 there.
            setTurn (turn, rest, 0);
            kept.inputA = turn.inputA;
            // A turn without an id leaves the id of the kept turn as it was.
            if (turn.inputHasId != 0)
            {
                kept.inputHasId = 1;
                kept.inputId = turn.inputId;
            }
            newest = false;
        }
        rest = addIntoTurn (kept, rest);
        if (rest == 0)
            break;
    }
    // queueEvent reads this remainder: 0 means the turn is wholly absorbed and needs no place of
    // its own.
    setTurn (turn, rest, 0);
}

bool KnobClient::carryTurn (const KnobEvent& turn)
{
    int rest = turnDelta (turn);
    // The caller has already moved head past the displaced turn, so index 0 is the event that
    // followed it. Parts that found room stay added even when the result is false.
    for (int i = 0; i < count && rest != 0; ++i)
    {
        auto& kept = ring[static_cast<size_t> ((head + i) % eventCapacity)];
        if (isTurnBarrier (kept.kind))
            break;
        if (kept.kind == KnobEventKind::knobInput)
            rest = addIntoTurn (kept, rest);
    }
    return rest == 0;
}

bool KnobClient::queueEvent (const KnobEvent& event, bool& wasEmpty)
{
    std::lock_guard lock (eventMutex);
    // Read under the same lock as the insertion. The decoder wakes the owner only for a ring that
    // was empty, since an earlier event has already caused a wake otherwise.
    wasEmpty = count == 0;
    KnobEvent incoming = event;
    bool lost = false;
    if (count == eventCapacity)
    {
        if (incoming.kind == KnobEventKind::knobInput)
        {
            absorbTurn (incoming);
            if (turnDelta (incoming) == 0)
                return false;
        }
        // Copied out because the new event takes over this slot: with head at 5 it moves to 6,
        // count becomes 63, and (6 + 63) % 64 is 5 again.
        const KnobEvent oldest = ring[static_cast<size_t> (head)];
        head = (head + 1) % eventCapacity;
        count = eventCapacity - 1;
        // Another kind of event cannot be merged, so displacing it counts as a loss. So does a
        // turn that does not fit: if 64 turns all stand at 600, a new +30 pushes out the oldest
        // 600 and no other has room for it.
        lost = oldest.kind != KnobEventKind::knobInput || ! carryTurn (oldest);
    }
    ring[static_cast<size_t> ((head + count) % eventCapacity)] = incoming;
    ++count;
    return lost;
}

void KnobClient::decodeFrame (const uint8_t* bytes, size_t size)
{
    if (LocalFrame::checkFrame (bytes, size) != LocalFrame::Check::valid)
        return;
    // Any valid frame counts as a sign of life, even of a type that makes no event; a malformed
    // one returned above and does not.
    lastInboundMs = timing->nowMs();

    KnobEvent event;
    if (! decodeKnobEvent (bytes, size, event))
    {
        ++framesTaken;
        return;
    }
    // Set before the event is queued, so whoever pops the registered event already finds the id in
    // place.
    if (event.kind == KnobEventKind::registered)
        instanceId = event.instanceId;

    bool wasEmpty = false;
    if (queueEvent (event, wasEmpty))
    {
        // Only the first loss of a spell is logged here. The next event queued without loss ends
        // the spell, and reportOverflow logs the total.
        if (overflowSinceReport.fetch_add (1) == 0)
            log (juce::String (logPrefix) + juce::String::fromUTF8 ("inbound queue overflow \xe2\x80\x94 dropping the oldest events"));
    }
    else
    {
        reportOverflow();
    }
    // Counted after queueing, so a reader who sees the new count can already pop the event.
    ++framesTaken;
    if (wasEmpty && wake)
        wake();
}

void KnobClient::dropStaleWakeUp()
{
    // The thread's event keeps a notify that came while it was not waiting (a loss
    // reported after the loop had already seen its flag, a silence marked twice), and
    // the reconnect wait would then end at once. Only retryNow and exit may end it, and
    // a retry asked before this point is read from its flag by the caller.
    wait (0);
}

int KnobClient::reconnectDelayMs (int attempt)
{
    return static_cast<int> (KnobReconnectCurve::delayMs (attempt, timing->nextRandom()));
}

// The callbacks hold a plain pointer to this object, so the local client must not outlive it; the
// destructor joins the thread before the members go.
std::unique_ptr<KnobLocalClient> KnobClient::makeLocalClient()
{
    return std::make_unique<KnobLocalClient> (
        [this] (const uint8_t* bytes, size_t size) { decodeFrame (bytes, size); },
        [this] {
            channelLost = true;
            notify();
        },
        [this] (const juce::String& line) {
            // The local client's lines carry the prefix already.
            log (line.startsWith (logPrefix) ? line : logPrefix + line);
        },
        probeTimeoutMs, 0);
}

// client refers to the object owned by localClient and is dangling once that has been reset below.
// Returns false only when the thread must exit; otherwise attempt holds the value for the next
// connect.
bool KnobClient::runChannel (KnobLocalClient& client, int& attempt)
{
    const int64_t upAt = timing->nowMs();
    // Counted from now, or the silence check would measure from the last frame of the previous
    // channel.
    lastInboundMs = upAt;
    tilmetNotRunning = false;
    retryRequested = false;
    setStatus (channelUp);
    ++connects;
    log (juce::String (logPrefix) + "channel up");

    {
        // Sent through the client directly, since sendFrame would lock the same non-recursive
        // mutex again. A failed send counts as a loss, and the loop below ends without waiting.
        std::lock_guard lock (channelMutex);
        const auto frame = registerFrame (name, wantsKnob.load());
        if (! client.send (frame.data(), frame.size()))
            channelLost = true;
    }

    // Any notify ends the wait, including one with no reason for this loop, so the flags are
    // tested again each time.
    while (! threadShouldExit() && ! channelLost.load() && ! silent.load())
        wait (-1);

    const bool wasSilent = silent.load();
    // Must be read before the id is cleared below, as it decides whether a long uptime resets the
    // attempts.
    const bool wasRegistered = instanceId.load() != 0;
    std::unique_ptr<KnobLocalClient> gone;
    {
        // Once the pointer is moved out, sendFrame returns false. The close happens outside the
        // lock, so senders are not held up by it.
        std::lock_guard lock (channelMutex);
        gone = std::move (localClient);
    }
    gone->close();
    gone.reset();
    instanceId = 0;
    lastUpMs = timing->nowMs() - upAt;
    ++channelDowns;

    if (threadShouldExit())
        return false;
    setStatus (notReachable);
    log (juce::String (logPrefix) + "channel down (" + (wasSilent ? "silent" : "closed") + ")");
    // Goes through the ring behind the frames already received, so the reader handles those first,
    // and later turns are not merged into turns from before the loss.
    KnobEvent down;
    down.kind = KnobEventKind::channelDown;
    bool wasEmpty = false;
    queueEvent (down, wasEmpty);
    if (wake)
        wake();

    dropStaleWakeUp();
    const bool retry = retryRequested.exchange (false);
    // A registered channel that was up for 12000 ms gives 0; one that lasted 3000 ms with attempt
    // 2 gives 3, up to 30. The uptime alone is not enough without a registration.
    attempt = (wasRegistered && lastUpMs.load() >= longChannelMs) || retry ? 0 : std::min (attempt + 1, maxAttempt);
    if (! retry)
        timing->wait (*this, reconnectDelayMs (attempt));
    if (retryRequested.exchange (false))
        attempt = 0;
    return true;
}

void KnobClient::run()
{
    int attempt = 0;
    int previousClass = 0;
    while (! threadShouldExit())
    {
        // Cleared before the new client exists, because its loss callback may set channelLost
        // while connect is still running.
        channelLost = false;
        silent = false;
        instanceId = 0;
        setStatus (connecting);

        auto client = makeLocalClient();
        juce::String error;
        const bool up = client->connect (error);
        // The client was not yet published in localClient, so no other thread can be sending
        // through it.
        if (threadShouldExit())
        {
            client->close();
            return;
        }

        if (up)
        {
            // Taken before the move, which leaves client empty.
            auto& channel = *client;
            {
                std::lock_guard lock (channelMutex);
                localClient = std::move (client);
            }
            if (! runChannel (channel, attempt))
                return;
            continue;
        }

        // The class hangs on the wording of connect's error text, so a change to those messages
        // changes the status shown.
        const bool unreachable = error.contains ("not running") || error.contains ("busy") || error.contains ("did not answer");
        const int failureClass = unreachable ? 1 : 2;
        tilmetNotRunning = unreachable && error.contains ("helper not running");
        setStatus (unreachable ? notReachable : channelError);
        // Repeated failures of the same class stay out of the log until the attempts start from 0
        // again.
        if (attempt == 0 || failureClass != previousClass)
            log (juce::String (logPrefix) + "no channel (" + error + ")");

        dropStaleWakeUp();
        const bool retry = retryRequested.exchange (false);
        if (retry)
            attempt = 0;
        else
            timing->wait (*this, reconnectDelayMs (attempt));
        // A retry taken above skipped the wait and set 0, so the count goes on with 1; one that
        // arrives during the wait gives 0.
        attempt = retryRequested.exchange (false) ? 0 : std::min (attempt + 1, maxAttempt);
        previousClass = failureClass;
        client.reset();
    }
}
} // namespace RezovErizo
