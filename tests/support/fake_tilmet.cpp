/*
 * Plays the helper's end of a local channel and keeps a record of what the other end sends. The
 * listener accepts connections on a serial queue, and the events of each connection go to
 * Core::handle, which answers probes, stores frames and decides on the replies. The public methods
 * read and script the same Core under its mutex. Replies, sends and cancels are made after the
 * mutex is released, because the handler of a reply locks it again.
 */
#include "support/fake_tilmet.h"

#include "platform/local_channel.h"
#include "common/knob/knob_build_stamp.h"
#include "common/knob/knob_local_frame.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

namespace RezovErizo::Testing
{
using Platform::LocalChannelEvent;
using Platform::LocalConnection;
using Platform::LocalMessage;

struct FakeTilmet::Core
{
    struct Peer
    {
        std::shared_ptr<LocalConnection> connection;
        bool open = true;
        int framesSeen = 0;
    };
    struct HeldReply
    {
        // Weak, so that a held reply does not keep a connection alive; holdReplies skips an entry
        // whose connection is gone.
        std::weak_ptr<LocalConnection> connection;
        LocalChannelEvent event;
    };

    mutable std::mutex mutex;
    // In order of acceptance. A lost connection stays listed with open false until
    // closeConnections empties the list.
    std::vector<Peer> peers;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<HeldReply> held;
    ProbeAnswer probeAnswer = ProbeAnswer::ok;
    uint32_t registeredId = 7;
    bool holding = false;
    int accepted = 0;
    size_t replies = 0;
    // Runs parallel to frames: handle appends to both under one lock, so arrivals[i] is the time
    // of frames[i].
    std::vector<int64_t> arrivals;

    bool expectingChild = false;
    Token childToken {};
    pid_t childPid = 0;
    StampAnswer stampAnswer = StampAnswer::own;
    int hellosAccepted = 0;
    int hellosRefused = 0;

    // The answer to an L_CHILD_HELLO that was the connection's first frame: the stamp
    // frame to send, empty for none; refuse: close the connection instead.
    std::vector<uint8_t> answerHello (const std::shared_ptr<LocalConnection>& connection, const std::vector<uint8_t>& frame,
                                      bool firstFrame, bool& refuse)
    {
        // The caller holds the mutex, since the script is read and the counters change here. While
        // no child is expected, a hello is neither counted nor refused and gets no stamp.
        refuse = false;
        if (! expectingChild)
            return {};
        // The size is checked before the token and the id are read, which keeps those reads inside
        // the frame. The 28 bytes are 8 of header, the token at 8 to 23 and the process id at 24
        // to 27; byte 3 has to hold 20, the size of token and id together. The id must match both
        // in the frame and as the channel reports it for the peer, so the right frame from another
        // process is refused.
        const bool good = firstFrame && frame.size() == 28 && frame[3] == 20
                          && std::memcmp (frame.data() + 8, childToken.data(), childToken.size()) == 0
                          && LocalFrame::readU32 (frame.data() + 24) == static_cast<uint32_t> (childPid)
                          && connection->peerProcessId() == childPid;
        if (! good)
        {
            ++hellosRefused;
            refuse = true;
            return {};
        }
        ++hellosAccepted;
        uint8_t stamp[KnobBuildStamp::fieldBytes] {};
        switch (stampAnswer)
        {
            case StampAnswer::own: KnobBuildStamp::copyBuildStamp (KnobBuildStamp::thisBuild(), stamp); break;
            case StampAnswer::another: KnobBuildStamp::copyBuildStamp ("0.9.0001 2020-01-01 00:00:00", stamp); break;
            case StampAnswer::unterminated: std::memset (stamp, 'x', sizeof (stamp)); break;
            // The hello has already been counted as accepted, and the connection stays open.
            case StampAnswer::silence: return {};
        }
        return LocalFrame::makeFrame (LocalFrame::L_HELPER_STAMP, 0, stamp, sizeof (stamp));
    }

    void handle (const std::shared_ptr<LocalConnection>& connection, const LocalChannelEvent& event)
    {
        if (event.isError())
        {
            std::lock_guard lock (mutex);
            for (auto& peer : peers)
                if (peer.connection == connection)
                    peer.open = false;
            return;
        }

        // A message without the flag is no probe. Probes return before anything is recorded, so
        // they never use up a connection's first frame and are answered even while replies are
        // held.
        if (event.message.getBool ("probe").value_or (false))
        {
            ProbeAnswer answer;
            {
                std::lock_guard lock (mutex);
                answer = probeAnswer;
            }
            LocalMessage reply;
            if (answer == ProbeAnswer::ok)
                reply.setBool ("ok", true);
            if (answer != ProbeAnswer::silence)
                connection->reply (event, reply);
            return;
        }

        const auto* frame = event.message.getData ("f");
        if (frame == nullptr)
            return;
        uint32_t answerRegistration = 0;
        std::vector<uint8_t> stampFrame;
        bool refuseChild = false;
        {
            std::lock_guard lock (mutex);
            frames.push_back (*frame);
            arrivals.push_back (steadyNowMs());
            // Stays false for a connection that is no longer listed. The count is compared before
            // it goes up: 0 makes the first frame true, 1 makes the second false.
            bool firstFrame = false;
            for (auto& peer : peers)
                if (peer.connection == connection)
                    firstFrame = peer.framesSeen++ == 0;
            if (frame->size() > 2 && (*frame)[2] == LocalFrame::L_REGISTER)
                answerRegistration = registeredId;
            if (frame->size() > 2 && (*frame)[2] == LocalFrame::L_CHILD_HELLO)
                stampFrame = answerHello (connection, *frame, firstFrame, refuseChild);
            // A refused child is closed even while replies are held. Of any other frame only the
            // event is kept, so its release sends the empty reply and not the registration or
            // stamp frame prepared above.
            if (holding && ! refuseChild)
            {
                held.push_back ({ connection, event });
                return;
            }
        }
        if (refuseChild)
        {
            connection->cancel();
            return;
        }
        connection->reply (event, {});
        if (! stampFrame.empty())
            send (connection, stampFrame);
        if (answerRegistration != 0)
        {
            // With the default id the payload holds 7 in its first four bytes and 510 in the last
            // four.
            uint8_t payload[8] {};
            LocalFrame::writeU32 (payload, answerRegistration);
            LocalFrame::writeU32 (payload + 4, 510);
            send (connection, LocalFrame::makeFrame (LocalFrame::L_REGISTERED, answerRegistration, payload, sizeof (payload)));
        }
    }

    void send (const std::shared_ptr<LocalConnection>& connection, const std::vector<uint8_t>& bytes)
    {
        LocalMessage message;
        message.setData ("f", bytes.data(), bytes.size());
        // An error event in place of a reply is not counted.
        connection->sendWithReply (message, [this] (const LocalChannelEvent& reply) {
            if (! reply.isError())
            {
                std::lock_guard lock (mutex);
                ++replies;
            }
        });
    }

    std::shared_ptr<LocalConnection> newestOpen() const
    {
        std::lock_guard lock (mutex);
        for (auto peer = peers.rbegin(); peer != peers.rend(); ++peer)
            if (peer->open)
                return peer->connection;
        return nullptr;
    }

    // Destroyed last, after the connections that post to it.
    std::shared_ptr<Platform::SerialQueue> queue = std::make_shared<Platform::SerialQueue> ("FakeTilmet");
    std::unique_ptr<Platform::LocalListener> listener;
};

FakeTilmet::FakeTilmet() : core (std::make_shared<Core>())
{
    // The core owns the listener and the listener owns this handler, so a shared pointer here
    // would keep the core alive for good. The connection's own handler below holds its connection
    // weakly for the same reason.
    std::weak_ptr<Core> weak = core;
    core->listener = Platform::LocalListener::forService (
        "com.rezoverizo.knob.v1", core->queue,
        [weak] (std::unique_ptr<LocalConnection> accepted) {
            auto self = weak.lock();
            if (self == nullptr)
                return;
            std::shared_ptr<LocalConnection> connection (std::move (accepted));
            std::weak_ptr<LocalConnection> handle = connection;
            connection->setEventHandler ([weak, handle] (const LocalChannelEvent& event) {
                auto owner = weak.lock();
                auto peer = handle.lock();
                if (owner != nullptr && peer != nullptr)
                    owner->handle (peer, event);
            });
            {
                std::lock_guard lock (self->mutex);
                self->peers.push_back ({ connection, true });
                ++self->accepted;
            }
            // Events may flow only once the peer is listed: a hello handled earlier would find no
            // entry, not count as the first frame and be refused.
            connection->resume();
        },
        failure);
}

FakeTilmet::~FakeTilmet()
{
    // The listener goes first, so that it takes no new connection after the list has been emptied.
    core->listener.reset();
    closeConnections();
    // The handlers still queued find the connections gone; the queue ends with the core.
}

bool FakeTilmet::isListening() const
{
    return core->listener != nullptr;
}

void FakeTilmet::setProbeAnswer (ProbeAnswer answer)
{
    std::lock_guard lock (core->mutex);
    core->probeAnswer = answer;
}

void FakeTilmet::setRegisteredId (uint32_t instanceId)
{
    std::lock_guard lock (core->mutex);
    core->registeredId = instanceId;
}

void FakeTilmet::holdReplies (bool hold)
{
    // The flag and the list change under one lock, so no frame can be held after the list was
    // taken and then miss its reply.
    std::vector<Core::HeldReply> release;
    {
        std::lock_guard lock (core->mutex);
        core->holding = hold;
        if (! hold)
            release.swap (core->held);
    }
    for (auto& reply : release)
        if (auto connection = reply.connection.lock())
            connection->reply (reply.event, {});
}

std::vector<std::vector<uint8_t>> FakeTilmet::frames() const
{
    std::lock_guard lock (core->mutex);
    return core->frames;
}

size_t FakeTilmet::frameCount() const
{
    std::lock_guard lock (core->mutex);
    return core->frames.size();
}

int FakeTilmet::openConnections() const
{
    std::lock_guard lock (core->mutex);
    int open = 0;
    for (auto& peer : core->peers)
        open += peer.open ? 1 : 0;
    return open;
}

int FakeTilmet::acceptedConnections() const
{
    std::lock_guard lock (core->mutex);
    return core->accepted;
}

bool FakeTilmet::sendFrame (const std::vector<uint8_t>& bytes)
{
    auto connection = core->newestOpen();
    if (connection == nullptr)
        return false;
    core->send (connection, bytes);
    return true;
}

size_t FakeTilmet::repliesReceived() const
{
    std::lock_guard lock (core->mutex);
    return core->replies;
}

void FakeTilmet::setStampAnswer (StampAnswer answer)
{
    std::lock_guard lock (core->mutex);
    core->stampAnswer = answer;
}

void FakeTilmet::expectChild (const Token& token, pid_t pid)
{
    std::lock_guard lock (core->mutex);
    core->expectingChild = true;
    core->childToken = token;
    core->childPid = pid;
}

int FakeTilmet::childHellosAccepted() const
{
    std::lock_guard lock (core->mutex);
    return core->hellosAccepted;
}

int FakeTilmet::childHellosRefused() const
{
    std::lock_guard lock (core->mutex);
    return core->hellosRefused;
}

std::vector<std::vector<uint8_t>> FakeTilmet::framesOfType (uint8_t type) const
{
    std::lock_guard lock (core->mutex);
    std::vector<std::vector<uint8_t>> matching;
    // The type is byte 2, so a frame of fewer than three bytes matches no type, though frames()
    // still returns it.
    for (auto& frame : core->frames)
        if (frame.size() > 2 && frame[2] == type)
            matching.push_back (frame);
    return matching;
}

std::vector<int64_t> FakeTilmet::frameArrivalsMs() const
{
    std::lock_guard lock (core->mutex);
    return core->arrivals;
}

int64_t steadyNowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
}

void FakeTilmet::closeConnections()
{
    // Taking the list makes openConnections return 0 at once, while the accepted count stays. Held
    // replies are dropped unanswered.
    std::vector<Core::Peer> closing;
    {
        std::lock_guard lock (core->mutex);
        closing.swap (core->peers);
        core->held.clear();
    }
    for (auto& peer : closing)
        peer.connection->cancel();
}

FakeTilmet::Token FakeTilmet::randomToken()
{
    Token token {};
    std::random_device random;
    // The cast keeps the low 8 bits of each random number.
    for (auto& byte : token)
        byte = static_cast<uint8_t> (random());
    return token;
}
} // namespace RezovErizo::Testing
