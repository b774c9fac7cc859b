#include "knob/agent/knob_ipc_server_local.h"

#include "common/knob/knob_local_frame.h"
#include "platform/local_channel.h"
#include "platform/socket_peer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

constexpr int maxTurnStep = 600; // the most one turn event moves the volume by

bool isTurnFrame (const std::vector<uint8_t>& frame)
{
    return frame.size() >= LocalFrame::headerBytes + 8 && frame[0] == LocalFrame::magic && frame[2] == LocalFrame::L_KNOB_INPUT;
}

/** Frames a turn is never moved across: they change whether or where a turn lands. */
bool isTurnBarrier (const std::vector<uint8_t>& frame)
{
    if (frame.size() < LocalFrame::headerBytes || frame[0] != LocalFrame::magic)
        return false;
    return frame[2] == LocalFrame::L_REGISTERED || frame[2] == LocalFrame::L_TARGET || frame[2] == LocalFrame::L_KNOB_PRESS;
}

int turnDelta (const std::vector<uint8_t>& frame)
{
    return static_cast<int16_t> (LocalFrame::readU16 (frame.data() + LocalFrame::headerBytes + 4));
}

void setTurnDelta (std::vector<uint8_t>& frame, int delta)
{
    const auto bits = static_cast<uint16_t> (static_cast<int16_t> (delta));
    frame[LocalFrame::headerBytes + 4] = static_cast<uint8_t> (bits & 0xFF);
    frame[LocalFrame::headerBytes + 5] = static_cast<uint8_t> (bits >> 8);
}

/** Moves the steps of the queue's first frame, a turn, into the turns queued after it (up
    to the next barrier), each kept within one event's step; what finds no room stays in
    the first frame. True when all of it moved. */
bool carryFirstTurn (std::deque<std::vector<uint8_t>>& frames)
{
    auto& turn = frames.front();
    int rest = turnDelta (turn);
    for (auto kept = std::next (frames.begin()); kept != frames.end() && rest != 0 && ! isTurnBarrier (*kept); ++kept)
    {
        if (! isTurnFrame (*kept))
            continue;
        const int held = turnDelta (*kept);
        const int room = rest > 0 ? std::max (0, maxTurnStep - held) : std::min (0, -maxTurnStep - held);
        const int moved = rest > 0 ? std::min (rest, room) : std::max (rest, room);
        setTurnDelta (*kept, held + moved);
        rest -= moved;
    }
    setTurnDelta (turn, rest);
    return rest == 0;
}

/** Why a peer of this user is not trusted; empty when it is. */
juce::String refusalReason (pid_t pid)
{
    return juce::String (Platform::peerProgramRefusal (pid));
}
} // namespace

struct KnobIpcServerLocal::State : std::enable_shared_from_this<State>
{
    struct Connection
    {
        std::shared_ptr<Platform::LocalConnection> link;
        int32_t pid = 0;
        uint32_t inFlight = 0;
        std::deque<std::vector<uint8_t>> frames;
        size_t cap = defaultQueueCap;
    };

    Log log;
    mutable std::mutex mutex;
    std::condition_variable eventsCondition;
    std::condition_variable calloutsCondition;
    std::vector<Event> events;
    bool woken = false;
    bool stopping = false;
    bool serving = false;
    int pendingCallouts = 0;
    uint32_t nextId = 1;
    std::map<uint32_t, Connection> connections;
    std::atomic<uint32_t> dropped { 0 };

    void say (const juce::String& line) const
    {
        if (log)
            log (line);
    }

    void queueLocked (EventKind kind, uint32_t id, int32_t pid = 0, bool verified = false, std::vector<uint8_t> bytes = {})
    {
        events.push_back ({ kind, id, pid, verified, std::move (bytes) });
    }

    void trimLocked (Connection& connection)
    {
        // No knob turn is lost to a full queue, so that a knob spun faster than the peer
        // reads still moves the volume by all of its steps: the oldest turn lives on in the
        // turns queued after it, and where they have no room for it (or come only after a
        // press or a change of who the knob drives) the oldest frame that is neither (an
        // older state the newer ones repeat) goes in its place. Only then is a turn dropped.
        auto& frames = connection.frames;
        while (frames.size() > connection.cap)
        {
            if (isTurnFrame (frames.front()))
            {
                if (carryFirstTurn (frames))
                {
                    frames.pop_front();
                    continue;
                }
                const auto other = std::find_if (std::next (frames.begin()), std::prev (frames.end()),
                                                 [] (const std::vector<uint8_t>& f) { return ! isTurnFrame (f) && ! isTurnBarrier (f); });
                if (other != std::prev (frames.end()))
                {
                    frames.erase (other);
                    dropped.fetch_add (1, std::memory_order_relaxed);
                    continue;
                }
            }
            frames.pop_front();
            dropped.fetch_add (1, std::memory_order_relaxed);
        }
    }

    void pumpLocked (uint32_t id)
    {
        const auto found = connections.find (id);
        if (found == connections.end() || ! serving || stopping)
            return;
        auto& connection = found->second;
        while (connection.inFlight < maxInFlight && ! connection.frames.empty())
        {
            Platform::LocalMessage message;
            message.setData ("f", connection.frames.front().data(), connection.frames.front().size());
            connection.frames.pop_front();
            ++connection.inFlight;
            // The channel only posts the reply handler, so it never runs under this lock.
            connection.link->sendWithReply (message, [self = shared_from_this(), id] (const Platform::LocalChannelEvent&) {
                self->onSendReply (id);
            });
        }
    }

    void onSendReply (uint32_t id)
    {
        std::lock_guard hold (mutex);
        if (const auto found = connections.find (id); found != connections.end() && found->second.inFlight > 0)
            --found->second.inFlight;
        pumpLocked (id);
    }

    void onPeer (std::unique_ptr<Platform::LocalConnection> peer)
    {
        // A peer that has already closed its end (a burst of connect-and-close) is dropped
        // here, before it costs a reader, an id and the engine's work: what it sent can have
        // no answer, and an honest peer queued behind it must not wait for all of that.
        if (peer->peerHasHungUp())
            return;
        const auto pid = static_cast<int32_t> (peer->peerProcessId());
        {
            std::lock_guard hold (mutex);
            if (stopping)
                return;
        }
        const auto reason = refusalReason (pid);
        const bool verified = reason.isEmpty();

        std::shared_ptr<Platform::LocalConnection> link (std::move (peer));
        uint32_t id = 0;
        std::vector<std::shared_ptr<Platform::LocalConnection>> reaped; // ended outside the lock
        {
            std::lock_guard hold (mutex);
            if (stopping)
                return;
            // At the cap, connections whose peers have gone make room first: after a burst of
            // peers that connect and close, their readers may not have told us yet, and an
            // honest peer must not wait for that.
            if (connections.size() >= maxConnections)
                for (auto it = connections.begin(); it != connections.end();)
                {
                    if (! it->second.link->peerHasHungUp())
                    {
                        ++it;
                        continue;
                    }
                    reaped.push_back (std::move (it->second.link));
                    queueLocked (EventKind::Closed, it->first);
                    it = connections.erase (it);
                }
            if (connections.size() >= maxConnections)
            {
                say ("knob ipc: connection refused " + dash + " cap reached (" + juce::String::fromUTF8 ("\xc2\xa7") + "6.6)");
                if (! reaped.empty())
                    eventsCondition.notify_all();
                return;
            }
            id = nextId++;
            if (nextId == 0)
                nextId = 1;
            connections[id] = Connection { link, pid, 0, {}, defaultQueueCap };
            queueLocked (EventKind::Opened, id, pid, verified);
            if (verified)
            {
                // Resumed under the lock, so that Opened comes before any of its Data and
                // no send of the engine finds the connection not yet started.
                ++pendingCallouts;
                link->setEventHandler ([self = shared_from_this(), id] (const Platform::LocalChannelEvent& event) {
                    self->onConnectionEvent (id, event);
                });
                link->resume();
            }
        }
        eventsCondition.notify_all();
        if (! verified)
        {
            say ("knob ipc: " + reason + " " + dash + " closing");
            closeConnection (id);
        }
    }

    void onConnectionEvent (uint32_t id, const Platform::LocalChannelEvent& event)
    {
        if (event.isError())
        {
            std::shared_ptr<Platform::LocalConnection> gone;
            {
                std::lock_guard hold (mutex);
                if (const auto found = connections.find (id); found != connections.end())
                {
                    gone = std::move (found->second.link);
                    connections.erase (found);
                    if (! stopping)
                        queueLocked (EventKind::Closed, id);
                }
                if (event.error == Platform::LocalChannelError::invalid && pendingCallouts > 0)
                    --pendingCallouts;
            }
            eventsCondition.notify_all();
            calloutsCondition.notify_all();
            return; // a lost connection goes here: its end cancels it and joins its reader
        }

        std::shared_ptr<Platform::LocalConnection> link;
        bool probe = false;
        {
            std::lock_guard hold (mutex);
            if (stopping)
                return;
            if (const auto found = connections.find (id); found != connections.end())
                link = found->second.link;
            probe = event.message.getBool ("probe").value_or (false);
            if (! probe)
                if (const auto* bytes = event.message.getData ("f"); bytes != nullptr && ! bytes->empty())
                    queueLocked (EventKind::Data, id, 0, false, *bytes);
        }
        if (! probe)
            eventsCondition.notify_all();
        if (link == nullptr)
            return;
        Platform::LocalMessage answer;
        if (probe)
            answer.setBool ("ok", true);
        link->reply (event, answer);
    }

    void closeConnection (uint32_t id)
    {
        std::shared_ptr<Platform::LocalConnection> gone;
        {
            std::lock_guard hold (mutex);
            const auto found = connections.find (id);
            if (found == connections.end())
                return;
            gone = std::move (found->second.link);
            connections.erase (found);
            if (! stopping)
                queueLocked (EventKind::Closed, id);
        }
        gone->cancel();
        eventsCondition.notify_all();
    }
};

KnobIpcServerLocal::KnobIpcServerLocal (Log log, std::string serviceToUse)
    : service (std::move (serviceToUse)), state (std::make_shared<State>())
{
    state->log = std::move (log);
}

KnobIpcServerLocal::~KnobIpcServerLocal() { stop(); }

bool KnobIpcServerLocal::start (juce::String& error)
{
    if (listener != nullptr)
        return true;
    queue = std::make_shared<Platform::SerialQueue> ("com.rezoverizo.knob.ipc");
    {
        std::lock_guard hold (state->mutex);
        state->serving = true;
    }
    std::string reason;
    listener = Platform::LocalListener::forService (
        service, queue, [weak = std::weak_ptr<State> (state)] (std::unique_ptr<Platform::LocalConnection> peer) {
            if (const auto self = weak.lock())
                self->onPeer (std::move (peer));
        },
        reason);
    if (listener == nullptr)
    {
        {
            std::lock_guard hold (state->mutex);
            state->serving = false;
        }
        queue.reset();
        error = "cannot serve " + juce::String (service) + ": " + juce::String (reason);
        return false;
    }
    return true;
}

void KnobIpcServerLocal::stop()
{
    if (listener == nullptr)
        return;
    std::vector<std::shared_ptr<Platform::LocalConnection>> kept;
    {
        std::lock_guard hold (state->mutex);
        state->stopping = true;
        for (auto& [id, connection] : state->connections)
        {
            connection.link->cancel();
            kept.push_back (std::move (connection.link));
        }
        state->connections.clear();
    }
    listener.reset(); // stops accepting and removes the socket

    {
        std::unique_lock hold (state->mutex);
        const bool settled = state->calloutsCondition.wait_for (hold, std::chrono::milliseconds (2000),
                                                                [this] { return state->pendingCallouts == 0; });
        if (! settled)
            state->say ("knob ipc: teardown callouts did not all arrive within the bound (state is kept alive for them)");
    }
    kept.clear();
    queue.reset();
}

void KnobIpcServerLocal::waitForEvents (int timeoutMs, std::vector<Event>& out)
{
    std::unique_lock hold (state->mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (std::max (0, timeoutMs));
    state->eventsCondition.wait_until (hold, deadline, [this] { return state->woken || ! state->events.empty(); });
    state->woken = false;
    for (auto& event : state->events)
        out.push_back (std::move (event));
    state->events.clear();
}

void KnobIpcServerLocal::wake()
{
    {
        std::lock_guard hold (state->mutex);
        state->woken = true;
    }
    state->eventsCondition.notify_all();
}

bool KnobIpcServerLocal::send (uint32_t connectionId, const uint8_t* bytes, size_t size)
{
    std::lock_guard hold (state->mutex);
    const auto found = state->connections.find (connectionId);
    if (found == state->connections.end())
        return false;
    found->second.frames.emplace_back (bytes, bytes + size);
    state->trimLocked (found->second);
    state->pumpLocked (connectionId);
    return true;
}

void KnobIpcServerLocal::setSendQueueCap (uint32_t connectionId, size_t cap)
{
    std::lock_guard hold (state->mutex);
    if (const auto found = state->connections.find (connectionId); found != state->connections.end())
    {
        found->second.cap = cap < 3 ? 2 : cap;
        state->trimLocked (found->second);
    }
}

void KnobIpcServerLocal::close (uint32_t connectionId) { state->closeConnection (connectionId); }

size_t KnobIpcServerLocal::connectionCount() const
{
    std::lock_guard hold (state->mutex);
    return state->connections.size();
}

uint32_t KnobIpcServerLocal::droppedCount() const { return state->dropped.load (std::memory_order_relaxed); }
} // namespace RezovErizo
