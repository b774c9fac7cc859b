#pragma once

#include "knob/agent/knob_ipc_server.h"
#include "knob/agent/knob_local_channel_host.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace RezovErizo
{
/** What a local connection is, as the channel knows it. */
struct KnobLocalConnection
{
    uint8_t role = 0; // 0 not registered yet, 1 instance, 2 link child
    uint32_t instanceId = 0;
    int32_t pid = 0;
    uint32_t features = 0;
    std::string name;
    std::vector<uint8_t> rxBuffer;
    int64_t openedAt = 0;
    int64_t childSpawn = 0;
};

/** The local channel: the KnobIpcServer it serves (started again on the shared backoff
    while it cannot be), every connection with what it is and the bytes not yet framed,
    the frames' gates (magic, version, length, direction, value), the registrations of
    instances and of the link child, and the frames sent back. What a registered peer's
    frame means is the host's.

    Threads: the engine thread calls everything, except wake, which any thread may call
    once open has run (the server's wake is thread-safe). No lock: only the engine thread
    touches the connections. */
class KnobLocalChannel
{
public:
    using Connection = KnobLocalConnection;
    static constexpr size_t maxInstances = 32;

    explicit KnobLocalChannel (KnobLocalChannelHost& host) : host (host) {}

    /** Takes the server and asks for it to be served from the next pass on. */
    void open (std::unique_ptr<KnobIpcServer> server);
    bool isOpen() const noexcept { return server != nullptr; }
    /** Starts serving when it is due; the service name goes to the trace. */
    void serveWhenDue (int64_t now, const char* serviceName);
    /** Lowers due to the next serve attempt while the channel is not served. */
    void lowerDeadline (int64_t& due) const;
    /** One wait for the server's events (at most timeoutMs). */
    void waitForEvents (int timeoutMs, std::vector<KnobIpcServer::Event>& taken);
    void wake();
    void stop();
    /** The loop ends: every connection is let go without its consequences. */
    void dropAll();

    /** One event of the server: reassembles frames per connection and decides who each
        connection is (an instance that registers, or the link child). */
    void onEvent (const KnobIpcServer::Event& event, int64_t now);

    /** Encodes one frame and hands it to the server; false for connection 0 or a frame
        that breaks the length rules (traced). A frame the server drops counts as sent. */
    bool send (uint32_t connection, uint8_t type, uint32_t value, const uint8_t* payload, size_t size);
    /** The channel's own close of a connection; the reason goes only to the trace. */
    void close (uint32_t connection, const juce::String& reason);

    const std::map<uint32_t, Connection>& connections() const noexcept { return table; }
    bool has (uint32_t connection) const { return table.count (connection) != 0; }
    const Connection& at (uint32_t connection) const { return table.at (connection); }
    /** Every registered instance, in connection order. */
    void forEachInstance (const std::function<void (uint32_t connection, const Connection&)>& visit) const;
    /** The connection of an instance (the first in id order); 0 when none. */
    uint32_t connectionOf (uint32_t instanceId) const;
    /** L_TARGET to every instance: whether it is the driven one. */
    void broadcastTargets();

    /** The registered link child's connection, 0 when none. */
    uint32_t childConnection() const noexcept { return child; }
    int64_t childRegisteredAt() const noexcept { return childRegisteredTime; }
    /** Marks a connection as the registered child's (tests and the admission check). */
    void setChildConnection (uint32_t connection) noexcept { child = connection; }

    uint32_t ignoredFrames() const noexcept { return ignoredFrameCount; }
    void countIgnoredFrame() noexcept { ++ignoredFrameCount; }
    size_t serverConnectionCount() const { return server != nullptr ? server->connectionCount() : 0; }
    uint32_t serverDroppedCount() const { return server != nullptr ? server->droppedCount() : 0; }

    /** An instance's display name from its 31-byte field: controls and bytes that do not
        open a whole UTF-8 sequence become "?", and it ends at a zero byte. */
    static std::string cleanInstanceName (const uint8_t* field, size_t size);

private:
    void takeFrames (uint32_t connection, int64_t now);
    /** Handles one whole frame of a known type; false when the connection was closed. */
    bool onFrame (uint32_t connection, const uint8_t* frame, int64_t now);
    void registerInstance (uint32_t connection, Connection& record, const uint8_t* payload, int64_t now);
    void registerChild (uint32_t connection, Connection& record, const uint8_t* payload, int64_t now);
    void forget (uint32_t connection, const Connection& record, bool peerWent, int64_t now);

    KnobLocalChannelHost& host;
    std::unique_ptr<KnobIpcServer> server;
    std::map<uint32_t, Connection> table;
    uint32_t nextInstanceId = 1;
    uint32_t ignoredFrameCount = 0;
    uint32_t child = 0;
    int64_t childRegisteredTime = 0;

    bool serveWanted = false;
    bool serving = false;
    int serveAttempts = 0;
    int64_t nextServeAttemptAt = 0;
    juce::String lastServeError;
};
} // namespace RezovErizo
