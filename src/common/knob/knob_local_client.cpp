/*
 * Connects to the helper, proves with a probe that it answers, then sends frames through a window
 * of unanswered ones backed by a bounded waiting queue. The caller's side and the handlers on the
 * connection's queue meet in one State object, made afresh by connect. An outgoing frame goes from
 * send to transmit; its reply comes back through replied, which sends the next waiting frame.
 * Inbound frames pass through handleEvent to onFrame. A loss leaves the connection object in
 * place, so an owner must call close before connect will open a new one.
 */
#include "common/knob/knob_local_client.h"

#include "platform/local_channel.h"
#include "platform/socket_peer.h"
#include "common/knob/knob_local_frame.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace RezovErizo
{
namespace
{
constexpr const char* serviceName = "com.rezoverizo.knob.v1";
constexpr const char* queueLabel = "com.rezoverizo.knob.client";
constexpr int teardownBoundMs = 2000;
constexpr const char* malformedLine = "knob client: malformed local frame \xe2\x80\x94 closing";
} // namespace

// The flags differ in purpose: closing makes handlers ignore frames that still arrive, closed
// marks a shutdown the owner asked for, and lost remembers a failure that may have come before
// connected was set. Pending replies hold a shared_ptr to this object, which is why transmit needs
// shared_from_this.
struct KnobLocalClient::State : std::enable_shared_from_this<State>
{
    KnobLocalClient::FrameCallback onFrame;
    std::function<void()> onDisconnected;
    KnobLocalClient::LogCallback onLog;
    std::function<void()> onRoom;

    std::atomic<bool> connected { false };
    std::mutex mutex; // guards inFlight and waiting
    // Frames sent and not yet answered. The probe bypasses transmit and is not counted.
    int32_t inFlight = 0;
    std::deque<std::vector<uint8_t>> waiting;
    std::atomic<int32_t> dropped { 0 };
    std::atomic<bool> closed { false };
    std::atomic<bool> closing { false };
    // Manual reset: if the invalid event came before teardown begins to wait, the wait still ends
    // at once.
    juce::WaitableEvent teardownSignal { true };
    std::atomic<bool> invalidated { false };
    // Any loss or malformed input; a loss while the probe is in flight fails the connect.
    std::atomic<bool> lost { false };

    // Set once at connect; weak, so that a late handler cannot keep the socket open.
    std::weak_ptr<Platform::LocalConnection> connection;

    void log (const juce::String& line) const
    {
        if (onLog)
            onLog (line);
    }

    // The exchange lets one caller see connected go from true to false, so a loss signalled twice
    // is reported once. Before connect has succeeded this does nothing, and connect reads lost
    // instead.
    void reportLoss()
    {
        if (connected.exchange (false) && ! closed.load())
            if (onDisconnected)
                onDisconnected();
    }

    void markMalformed()
    {
        // lost is written before connected is read, here and in handleEvent; connect writes
        // connected and then reads lost. Whichever side comes second therefore sees the other.
        lost = true;
        if (connected.load())
            log (juce::String::fromUTF8 (malformedLine));
        closing = true;
        reportLoss();
    }

    // The caller has already counted the frame in inFlight and released the mutex, which replied
    // will take.
    void transmit (const std::vector<uint8_t>& frame)
    {
        auto channel = connection.lock();
        if (channel == nullptr)
            return;
        Platform::LocalMessage message;
        message.setData ("f", frame.data(), frame.size());
        // Any reply, an error reply too, frees the frame's place.
        channel->sendWithReply (message, [self = shared_from_this()] (const Platform::LocalChannelEvent&) { self->replied(); });
    }

    // Hands the freed place straight to the oldest waiting frame. With depth 2, two frames in
    // flight and one waiting, the first reply takes inFlight to 1 and back to 2; the second finds
    // nothing waiting, leaves it at 1 and calls onRoom.
    void replied()
    {
        std::vector<uint8_t> next;
        bool freed = false;
        {
            std::lock_guard lock (mutex);
            if (inFlight > 0)
                --inFlight;
            if (closing.load())
            {
                waiting.clear();
                return;
            }
            if (waiting.empty())
            {
                freed = true;
            }
            else
            {
                next = std::move (waiting.front());
                waiting.pop_front();
                ++inFlight;
            }
        }
        // Both onRoom and transmit run after the lock is released: onRoom may call room or send,
        // which take the same non-recursive mutex.
        if (freed)
        {
            if (onRoom)
                onRoom();
            return;
        }
        transmit (next);
    }

    void handleEvent (const Platform::LocalChannelEvent& event)
    {
        if (event.isError())
        {
            if (event.error == Platform::LocalChannelError::malformed)
                return markMalformed();
            // teardown waits for this event; it is signalled even while closing, when nothing else
            // is reported.
            if (event.error == Platform::LocalChannelError::invalid && ! invalidated.exchange (true))
                teardownSignal.signal();
            lost = true;
            if (! closing.load())
                reportLoss();
            return;
        }

        if (closing.load())
            return;
        // Answered before the frame is looked at, so that an empty, unknown or malformed one gets
        // its reply too.
        if (event.wantsReply)
            if (auto channel = connection.lock())
                channel->reply (event, {});

        const auto* frame = event.message.getData ("f");
        if (frame == nullptr || frame->empty())
            return;
        switch (LocalFrame::checkFrame (frame->data(), frame->size()))
        {
            case LocalFrame::Check::valid:
                // The size passed on comes from the header, so bytes after the frame are not
                // handed over.
                if (onFrame)
                    onFrame (frame->data(), LocalFrame::frameLength (frame->data()));
                return;
            case LocalFrame::Check::unknownType:
                return;
            case LocalFrame::Check::malformed:
                return markMalformed();
        }
    }
};

KnobLocalClient::KnobLocalClient (FrameCallback frame, std::function<void()> disconnected, LogCallback logLine,
                                  int probeTimeout, int queueDepth)
    : onFrame (std::move (frame)),
      onDisconnected (std::move (disconnected)),
      onLog (std::move (logLine)),
      probeTimeoutMs (probeTimeout),
      depth (queueDepth < 1 ? 32 : queueDepth)
{
}

KnobLocalClient::~KnobLocalClient()
{
    close();
}

// Cancels, then waits for the invalid event, so that handlers have normally finished before the
// connection and its queue are released. Call it from outside that queue: a handler waiting here
// would hold up the event it waits for until the bound runs out.
void KnobLocalClient::teardown()
{
    if (connection != nullptr)
    {
        connection->cancel();
        if (! state->teardownSignal.wait (teardownBoundMs))
            state->log ("knob client: XPC teardown callout did not arrive within the bound");
        connection.reset();
    }
    queue.reset();
}

bool KnobLocalClient::connect (juce::String& error)
{
    if (connection != nullptr)
        return true;

    // A new State for each attempt clears the flags and the displaced count, while a late handler
    // of an earlier connection still writes to its own old State.
    state = std::make_shared<State>();
    state->onFrame = onFrame;
    state->onDisconnected = onDisconnected;
    state->onLog = onLog;
    state->onRoom = onRoom;

    queue = std::make_shared<Platform::SerialQueue> (queueLabel);
    std::string reason;
    connection = Platform::LocalConnection::toService (serviceName, queue, reason);
    if (connection == nullptr)
    {
        state->log ("knob client: local channel: " + juce::String (reason));
        queue.reset();
        error = "xpc connection could not be created";
        return false;
    }
    // Must be set before resume, since handlers reach the connection through this pointer to send
    // replies.
    state->connection = connection;
    connection->setEventHandler ([s = state] (const Platform::LocalChannelEvent& event) { s->handleEvent (event); });
    connection->resume();
    // The helper on the other end must be a program of this user, as Tilmet checks its own
    // peers; a socket that reached nobody has no peer and fails on its probe below.
    if (const auto pid = connection->peerProcessId(); pid > 0)
        if (const auto refusal = Platform::peerProgramRefusal (pid); ! refusal.empty())
        {
            state->log ("knob client: local channel: the helper is not trusted: " + juce::String (refusal));
            // Set before teardown so that frames arriving during the wait no longer reach onFrame.
            state->closing = true;
            teardown();
            error = "helper not running";
            return false;
        }

    // Held by shared_ptr because the reply may come after connect has timed out and returned.
    struct Probe
    {
        juce::WaitableEvent answered { true };
        std::atomic<bool> ok { false };
    };
    auto probe = std::make_shared<Probe>();
    Platform::LocalMessage question;
    question.setBool ("probe", true);
    connection->sendWithReply (question, [probe] (const Platform::LocalChannelEvent& reply) {
        // An error reply, or one without a true "ok", still signals answered. It ends the wait
        // early with "helper not running", while silence gives "helper did not answer".
        if (! reply.isError() && reply.message.getBool ("ok").value_or (false))
            probe->ok = true;
        probe->answered.signal();
    });

    const bool answered = probe->answered.wait (probeTimeoutMs);
    const char* failure = nullptr;
    if (! answered)
        failure = "helper did not answer";
    else if (! probe->ok.load())
        failure = "helper not running";
    else
    {
        state->connected = true;
        // Broken while the probe was in flight: the handler saw connected still clear, so
        // nobody else reports it.
        if (state->lost.load() && state->connected.exchange (false))
            failure = "helper not running";
    }

    if (failure == nullptr)
        return true;
    state->closing = true;
    teardown();
    error = failure;
    return false;
}

// True means accepted, not delivered. With depth 32 and no replies, frames 1-32 go out, 33-64
// wait, and frame 65 displaces frame 33.
bool KnobLocalClient::send (const uint8_t* bytes, size_t length)
{
    if (state == nullptr || ! state->connected.load() || bytes == nullptr || length == 0)
        return false;

    std::vector<uint8_t> frame (bytes, bytes + length);
    {
        std::lock_guard lock (state->mutex);
        // A frame also waits whenever others are waiting, so that it cannot overtake them.
        if (state->inFlight >= depth || ! state->waiting.empty())
        {
            if (static_cast<int> (state->waiting.size()) >= depth)
            {
                state->waiting.pop_front();
                ++state->dropped;
            }
            state->waiting.push_back (std::move (frame));
            return true;
        }
        ++state->inFlight;
    }
    state->transmit (frame);
    return true;
}

void KnobLocalClient::close()
{
    if (state != nullptr)
    {
        // closed is set first, so a loss seen on the queue from here on is not reported to the
        // owner.
        state->closed = true;
        state->connected = false;
        state->closing = true;
    }
    teardown();
}

bool KnobLocalClient::isConnected() const
{
    return state != nullptr && state->connected.load();
}

// The State outlives close, so the count can still be read until the next connect replaces it.
int32_t KnobLocalClient::counter() const
{
    return state != nullptr ? state->dropped.load() : 0;
}

size_t KnobLocalClient::room() const
{
    if (state == nullptr || ! state->connected.load())
        return 0;
    std::lock_guard lock (state->mutex);
    // With depth 32, 32 frames in flight and 5 waiting, 64 - 37 leaves room for 27.
    const auto held = static_cast<size_t> (std::max (0, state->inFlight)) + state->waiting.size();
    const auto capacity = static_cast<size_t> (2 * depth);
    return held < capacity ? capacity - held : 0;
}
} // namespace RezovErizo
