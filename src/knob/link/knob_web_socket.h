#pragma once

#include "knob/link/knob_advertisement.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo
{
/** The client side of one WebSocket connection to a knob: the opening request and the
    check of the knob's answer, masked frames out, whole frames in with answers to pings,
    closing and the liveness limits. Only what a knob needs: no extensions, no
    subprotocols, no reassembly, payloads of at most 256 bytes.

    Threads: frames are written from the link's sender thread and from the session thread;
    sendLock makes each frame's write whole with respect to the others and to the socket's
    replacement. Parsing, the liveness test and onMessage run on the session thread only.
    closeWebSocket may be called from any thread: clearing `open` is atomic, so only one
    caller sends the close frame, and the socket is closed only through
    StreamingSocket::close under sendLock, which shuts the descriptor down before it
    closes it, so a reader blocked in it wakes instead of reading a reused descriptor.
    Other threads read `descriptor` under descriptorLock and may only shut it down. */
struct KnobWebSocket
{
    std::function<void (const uint8_t* data, size_t length)> onMessage;
    /** Replaced for every attempt; between attempts the old one stays, disconnected. */
    std::unique_ptr<juce::StreamingSocket> socket;
    std::mutex sendLock;
    std::mutex descriptorLock;
    int descriptor = -1;
    std::atomic<bool> open { false };
    /** Received bytes not yet taken as whole frames. */
    std::vector<uint8_t> receiveBuffer;
    /** 0 open, 1 connecting, 2 TCP connect failed, 3 request sent, 4 response refused,
        5 no complete response in time; written by the session. */
    uint8_t stage = 0;
    uint8_t localFamily = 0; // 0 none, 4, 6
    uint8_t localAddress[16] {};
    uint32_t localIfIndex = 0;
    /** Millisecond counter values (see webSocketNow). */
    uint32_t lastFrameAt = 0;
    uint32_t partialSince = 0;
    uint64_t partialSize = 0;
    bool partialPending = false;
};

namespace WebSocketOpcode
{
inline constexpr uint8_t continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10;
}

/** Results of checkHandshakeResponse. */
enum WebSocketHandshakeResult : int
{
    handshakeAccepted = 0,
    handshakeIncomplete = 1,
    handshakeNotSwitching = 2,
    handshakeBadAccept = 3,
    handshakeMalformed = 4
};

inline constexpr size_t webSocketMaxPayload = 256;
inline constexpr size_t webSocketRequestCapacity = 2048;
inline constexpr uint32_t webSocketPartialLimitMs = 1000;
inline constexpr uint32_t webSocketSilenceLimitMs = 10000;

/** The 32-bit monotonic millisecond counter the connection's times are taken from. */
uint32_t webSocketNow();

/** A fresh key: 16 secure random bytes in Base64 (24 characters). False when the random
    source fails. */
bool makeWebSocketKey (std::string& key);

/** Base64 of SHA-1 of the key followed by the fixed WebSocket GUID (28 characters);
    empty when the digest fails. */
std::string webSocketAcceptFor (const std::string& key);

/** The opening request for the endpoint (its address, or its host name while it has no
    address; its path, "/knob" when empty) into out, NUL-terminated. Returns its length,
    or 0 when the path does not begin with "/" or the request with its terminating zero
    does not fit in capacity bytes. */
size_t buildHandshakeRequest (const KnobCarrier::Endpoint& endpoint, const std::string& key, char* out, size_t capacity);

/** Encodes and writes one masked frame; true only when the whole frame went out in one
    write. A partial write tears the connection down. */
bool sendWebSocketFrame (KnobWebSocket& socket, uint8_t opcode, const uint8_t* data, size_t length);

/** Takes the whole frames from receiveBuffer; returns `open` at the end. */
bool processWebSocketInput (KnobWebSocket& socket);

/** False when the socket is closed, or has just been closed for a partial frame held
    1000 ms or 10000 ms without a complete frame. */
bool checkWebSocketLiveness (KnobWebSocket& socket);

/** Ends the connection (with an empty close frame when it was open); harmless when
    already closed. Any thread. */
void closeWebSocket (KnobWebSocket& socket);

/** Records the connection's local address (an IPv4-mapped IPv6 address as IPv4). */
void captureLocalAddress (KnobWebSocket& socket);

/** Marks a connection whose response was accepted as open: publishes the descriptor,
    starts the liveness clocks and keeps the bytes behind the response header (of
    headerLength bytes in response) as the first received bytes. Session thread. */
void markWebSocketOpen (KnobWebSocket& socket, const uint8_t* response, size_t responseLength, size_t headerLength);

/** Checks the knob's answer as received so far; headerLength is set to the header's
    length, empty line included, once that line is found (0 before). */
int checkHandshakeResponse (const uint8_t* bytes, size_t length, const char* expectedAccept, size_t& headerLength);

/** The value of the first header line whose name matches (ignoring case, colon right
    behind the name), trimmed of spaces and tabs; null when no line matches. */
const char* findHeaderValue (const char* block, size_t length, const char* name, size_t& valueLength);
bool headerHasToken (const char* value, size_t length, const char* token);
bool headerEquals (const char* value, size_t length, const char* expected);
} // namespace RezovErizo
