#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace RezovErizo
{
/** The knob helper's end of the local channel as the engine sees it: connections with
    ids, each delivering whole messages of local-frame bytes, and sends back to them.
    The engine does not depend on how the channel is carried.

    Threads: every call comes from the engine thread, except wake, which any thread may
    call (the child-exit watch and the engine's destructor do). */
class KnobIpcServer
{
public:
    enum class EventKind : uint32_t
    {
        Opened = 0, // a connection was given an id
        Data = 1,   // one message's data arrived on a connection
        Closed = 2, // a connection that had an id ended
    };

    struct Event
    {
        EventKind kind = EventKind::Data;
        uint32_t connectionId = 0; // never 0
        int32_t pid = 0;           // Opened: the peer's process id; 0 otherwise
        bool peerVerified = false; // Opened: the peer passed the identity checks
        std::vector<uint8_t> bytes; // Data: one message's bytes, never empty
    };

    virtual ~KnobIpcServer() = default;

    /** Starts listening; true also when it already listens. False with a text in error. */
    virtual bool start (juce::String& error) = 0;
    /** Ends the service; nothing is queued afterwards. */
    virtual void stop() = 0;
    /** Waits up to timeoutMs for events or a wake, then appends every queued event. */
    virtual void waitForEvents (int timeoutMs, std::vector<Event>& events) = 0;
    /** Makes the current or the next waitForEvents return at once. Any thread. */
    virtual void wake() = 0;
    /** Called before each wait; the engine passes 0xFFFFFFFF. */
    virtual void beforeWait (uint32_t value) = 0;
    /** Queues a copy of the bytes for a connection; false when it is not live. */
    virtual bool send (uint32_t connectionId, const uint8_t* bytes, size_t size) = 0;
    virtual void setSendQueueCap (uint32_t connectionId, size_t cap) = 0;
    virtual void close (uint32_t connectionId) = 0;
    virtual size_t connectionCount() const = 0;
    virtual uint32_t droppedCount() const = 0;
};
} // namespace RezovErizo
