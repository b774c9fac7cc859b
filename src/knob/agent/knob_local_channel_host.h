#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
struct KnobLocalConnection;

/** What the local channel reaches outside itself: who may register, what a registration
    or a connection's end changes, and the frames of registered peers. Engine thread only. */
class KnobLocalChannelHost
{
public:
    virtual ~KnobLocalChannelHost() = default;
    virtual void trace (const juce::String& line) const = 0;
    virtual int64_t now() const = 0;
    /** One retry delay of the shared backoff for attempt n. */
    virtual int64_t backoffMs (int n) const = 0;

    // Instances.
    virtual size_t instanceCount() const = 0;
    virtual uint32_t drivenInstance() const = 0;
    /** Adds a registered instance to the arbitration; true when it holds the knob. */
    virtual bool addInstance (uint32_t instanceId, bool wants) = 0;
    /** After L_REGISTERED and the targets went out. */
    virtual void instanceRegistered (uint32_t connection, int64_t now) = 0;
    virtual void removeInstance (uint32_t instanceId) = 0;
    /** After a registered instance's connection ended and the targets went out. */
    virtual void instanceGone (bool peerWent, int64_t now) = 0;
    /** A frame of a registered instance, past the channel's gates. */
    virtual void onInstanceFrame (uint32_t connection, const KnobLocalConnection& record, uint8_t type, const uint8_t* payload,
                                  int64_t now) = 0;
    /** Any connection ended: what the knob list kept for it goes. */
    virtual void connectionForgotten (uint32_t connection) = 0;

    // The link child.
    /** The registration's token and pid are those of the child running now. */
    virtual bool isRunningChild (const uint8_t* token, int32_t connectionPid, int32_t claimedPid) const = 0;
    /** The spawn of the child running now. */
    virtual int64_t childSpawn() const = 0;
    /** A child registered: its admission starts again. */
    virtual void childRegistered() = 0;
    virtual const std::array<uint8_t, 32>& helperBuildStamp() const = 0;
    virtual void onChildFrame (uint32_t connection, uint8_t type, const uint8_t* payload, size_t size, int64_t now) = 0;
    /** A child's connection ended; current: it was the registered child's. */
    virtual void childChannelEnded (const KnobLocalConnection& record, bool current, bool peerWent, int64_t now) = 0;
};
} // namespace RezovErizo
