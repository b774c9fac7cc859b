#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RezovErizo::Testing
{
/** A scriptable stand-in for the knob helper Tilmet on the local channel: serves
    "com.rezoverizo.knob.v1" in the runtime folder of the current environment (make a
    TempHome first), records every frame the instances send, and sends frames to them.

    By default it answers probes with {"ok": true}, answers every frame at once and
    answers an L_REGISTER with L_REGISTERED {instance id, 510}. Scripted otherwise:
    probes unanswered (a mute helper) or answered without "ok", replies held back, the
    connections closed.

    Any thread may call it; one mutex guards its state, and the channel's handlers run on
    its own serial queue. */
class FakeTilmet
{
public:
    FakeTilmet();
    ~FakeTilmet();

    FakeTilmet (const FakeTilmet&) = delete;
    FakeTilmet& operator= (const FakeTilmet&) = delete;

    /** False, with the reason in error(), when the service could not be bound. */
    bool isListening() const;
    const std::string& error() const noexcept { return failure; }

    enum class ProbeAnswer
    {
        ok,       // {"ok": true}
        notOk,    // an empty reply
        silence,  // no reply at all
    };
    void setProbeAnswer (ProbeAnswer answer);

    /** 0: L_REGISTER gets no answer; otherwise the instance id L_REGISTERED carries. */
    void setRegisteredId (uint32_t instanceId);

    /** While held, frames are recorded but not answered; releasing answers them all. */
    void holdReplies (bool hold);

    /** The frames received ("f" of every message but the probes), in order. */
    std::vector<std::vector<uint8_t>> frames() const;
    size_t frameCount() const;

    /** Connections accepted and not yet lost or closed. */
    int openConnections() const;
    int acceptedConnections() const;

    /** Sends bytes under "f" to the newest open connection, asking for a reply; false
        when there is none. Not checked, so that a test can send broken frames. */
    bool sendFrame (const std::vector<uint8_t>& frame);
    /** Replies the instances sent to our frames. */
    size_t repliesReceived() const;

    /** Closes every connection: to the instances the helper went away. */
    void closeConnections();

    struct Core;

private:
    std::shared_ptr<Core> core;
    std::string failure;
};
} // namespace RezovErizo::Testing
