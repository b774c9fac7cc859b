#pragma once

#include "knob/agent/knob_ipc_server.h"

#include <functional>
#include <memory>

namespace RezovErizo
{
namespace Platform
{
class LocalListener;
class SerialQueue;
} // namespace Platform

/** The knob service "com.rezoverizo.knob.v1" on the local channel: a SOCK_SEQPACKET
    socket (mode 0600) in the private runtime folder.

    Every peer of this user whose program resolves (/proc/<pid>/exe) gets an id, at most
    48 at once; ids rise from 1 and are never reused. A peer that has closed its end before
    it is admitted is dropped unseen, and at the cap the connections whose peers have gone
    are reaped before a new one is refused, so that a burst of connect-and-close peers does
    not lock an honest one out. Each message's "f" bytes become one
    Data event, a probe is answered {"ok": true} and gives no event, a message over 4096
    bytes closes its connection. Sends go through a per-connection queue (cap 32, or the
    cap set for the link child) with at most 32 messages awaiting the peer's reply; a full
    queue drops its oldest frame and counts it.

    Threads: the engine thread calls everything; wake may come from any thread. The
    listener's accepting thread admits peers and the serial queue
    "com.rezoverizo.knob.ipc" runs every connection's handlers and every send's reply
    handler. One mutex in the shared state guards the connections, the event queue, the
    flags and the next id; the dropped count is atomic. Handlers keep the state alive
    through their own references, so late ones after stop find it still valid. */
class KnobIpcServerLocal final : public KnobIpcServer
{
public:
    using Log = std::function<void (const juce::String&)>;

    static constexpr const char* serviceName = "com.rezoverizo.knob.v1";
    static constexpr size_t maxConnections = 48;
    static constexpr uint32_t maxInFlight = 32;
    static constexpr size_t defaultQueueCap = 32;

    /** log: the server's trace lines; the cap-refusal line comes with the lock held, so
        it must not call back into the server. serviceToUse: another name for tests. */
    explicit KnobIpcServerLocal (Log log = {}, std::string serviceToUse = serviceName);
    ~KnobIpcServerLocal() override;

    bool start (juce::String& error) override;
    void stop() override;
    void waitForEvents (int timeoutMs, std::vector<Event>& events) override;
    void wake() override;
    void beforeWait (uint32_t) override {}
    bool send (uint32_t connectionId, const uint8_t* bytes, size_t size) override;
    void setSendQueueCap (uint32_t connectionId, size_t cap) override;
    void close (uint32_t connectionId) override;
    size_t connectionCount() const override;
    uint32_t droppedCount() const override;

    struct State;

private:
    std::string service;
    std::shared_ptr<State> state;
    std::shared_ptr<Platform::SerialQueue> queue;
    std::unique_ptr<Platform::LocalListener> listener;
};
} // namespace RezovErizo
