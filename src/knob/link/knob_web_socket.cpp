#include "knob/link/knob_web_socket.h"

#include "platform/crypto.h"
#include "platform/sha1.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace RezovErizo
{
namespace
{
constexpr const char* acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

char lowerAscii (char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char> (c - 'A' + 'a') : c;
}

bool isKnownOpcode (uint8_t opcode) noexcept
{
    return opcode <= 2 || (opcode >= 8 && opcode <= 10);
}

int32_t elapsed (uint32_t now, uint32_t since) noexcept
{
    return static_cast<int32_t> (now - since);
}

void forgetDescriptor (KnobWebSocket& socket)
{
    const std::lock_guard<std::mutex> lock (socket.descriptorLock);
    socket.descriptor = -1;
}

/** One whole frame out, or the reason it could not go; sendLock held by the caller. */
bool writeFrameLocked (KnobWebSocket& socket, const uint8_t* frame, size_t size)
{
    if (socket.socket == nullptr || ! socket.socket->isConnected())
        return false;
    const int handle = socket.socket->getRawSocketHandle();
    if (handle < 0)
        return false;
    // MSG_NOSIGNAL: a knob that went away gives EPIPE here, never a signal.
    const ssize_t written = ::send (handle, frame, size, MSG_NOSIGNAL);
    if (written == static_cast<ssize_t> (size))
        return true;
    if (written > 0)
    {
        socket.open.store (false);
        forgetDescriptor (socket);
        socket.socket->close();
    }
    return false;
}
} // namespace

uint32_t webSocketNow()
{
    return juce::Time::getMillisecondCounter();
}

bool makeWebSocketKey (std::string& key)
{
    uint8_t bytes[16];
    if (! Platform::secureRandomBytes (bytes, sizeof (bytes)))
        return false;
    key = juce::Base64::toBase64 (bytes, sizeof (bytes)).toStdString();
    return key.size() == 24;
}

std::string webSocketAcceptFor (const std::string& key)
{
    const std::string text = key + acceptGuid;
    unsigned char digest[20];
    if (! Platform::sha1 (text.data(), text.size(), digest))
        return {};
    return juce::Base64::toBase64 (digest, sizeof (digest)).toStdString();
}

size_t buildHandshakeRequest (const KnobCarrier::Endpoint& endpoint, const std::string& key, char* out, size_t capacity)
{
    const char* path = endpoint.path[0] != 0 ? endpoint.path : "/knob";
    const char* host = endpoint.address[0] != 0 ? endpoint.address : endpoint.host;
    if (out == nullptr || capacity == 0)
        return 0;
    out[0] = 0;
    if (path[0] != '/')
        return 0;
    const int length = std::snprintf (out, capacity,
                                      "GET %s HTTP/1.1\r\nHost: %s:%u"
                                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s"
                                      "\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                      path, host, static_cast<unsigned> (endpoint.port), key.c_str());
    if (length <= 0 || static_cast<size_t> (length) >= capacity)
    {
        out[0] = 0;
        return 0;
    }
    return static_cast<size_t> (length);
}

bool sendWebSocketFrame (KnobWebSocket& socket, uint8_t opcode, const uint8_t* data, size_t length)
{
    if (length > webSocketMaxPayload || (data == nullptr && length > 0) || ! isKnownOpcode (opcode)
        || (opcode >= 8 && length > 125) || (opcode == WebSocketOpcode::close && length == 1))
        return false;

    uint8_t frame[4 + 4 + webSocketMaxPayload];
    size_t at = 0;
    frame[at++] = static_cast<uint8_t> (0x80 | opcode);
    if (length <= 125)
    {
        frame[at++] = static_cast<uint8_t> (0x80 | length);
    }
    else
    {
        frame[at++] = 0xFE;
        frame[at++] = static_cast<uint8_t> (length >> 8);
        frame[at++] = static_cast<uint8_t> (length & 0xFF);
    }
    uint8_t* mask = frame + at;
    if (! Platform::secureRandomBytes (mask, 4))
        return false;
    at += 4;
    for (size_t i = 0; i < length; ++i)
        frame[at++] = static_cast<uint8_t> (data[i] ^ mask[i % 4]);

    const std::lock_guard<std::mutex> lock (socket.sendLock);
    return writeFrameLocked (socket, frame, at);
}

bool processWebSocketInput (KnobWebSocket& socket)
{
    const std::vector<uint8_t>& buffer = socket.receiveBuffer;
    const size_t size = buffer.size();
    size_t at = 0;
    bool closePending = false;
    bool pongOwed = false;
    uint8_t pong[125];
    size_t pongLength = 0;

    const auto protocolError = [&socket] {
        socket.lastFrameAt = webSocketNow();
        closeWebSocket (socket);
        return false;
    };

    while (size - at >= 2)
    {
        const uint8_t first = buffer[at];
        const uint8_t second = buffer[at + 1];
        const bool fin = (first & 0x80) != 0;
        const uint8_t opcode = first & 0x0F;
        const size_t shortLength = second & 0x7F;
        const bool control = opcode >= 8;

        if ((second & 0x80) != 0 || (first & 0x70) != 0 || ! isKnownOpcode (opcode))
            return protocolError();
        if (control && (! fin || shortLength > 125 || (opcode == WebSocketOpcode::close && shortLength == 1)))
            return protocolError();

        size_t headerSize = 2;
        size_t payloadLength = shortLength;
        if (shortLength == 126)
        {
            if (size - at < 4)
                break;
            payloadLength = (static_cast<size_t> (buffer[at + 2]) << 8) | buffer[at + 3];
            if (payloadLength < 126 || payloadLength > webSocketMaxPayload)
                return protocolError();
            headerSize = 4;
        }
        else if (shortLength == 127)
        {
            if (size - at < 10)
                break;
            return protocolError();
        }
        if (size - at < headerSize + payloadLength)
            break;

        const uint8_t* payload = buffer.data() + at + headerSize;
        at += headerSize + payloadLength;
        socket.lastFrameAt = webSocketNow();

        if (opcode <= WebSocketOpcode::binary)
        {
            if (payloadLength > 0 && socket.onMessage)
                socket.onMessage (payload, payloadLength);
        }
        else if (opcode == WebSocketOpcode::ping)
        {
            std::memcpy (pong, payload, payloadLength);
            pongLength = payloadLength;
            pongOwed = true;
        }
        else if (opcode == WebSocketOpcode::close)
        {
            closePending = true;
            break;
        }
    }

    socket.receiveBuffer.erase (socket.receiveBuffer.begin(), socket.receiveBuffer.begin() + static_cast<std::ptrdiff_t> (at));
    const size_t left = socket.receiveBuffer.size();
    if (left == 0)
    {
        socket.partialPending = false;
    }
    else if (! socket.partialPending || left != socket.partialSize)
    {
        socket.partialPending = true;
        socket.partialSize = left;
        socket.partialSince = webSocketNow();
    }

    if (closePending)
    {
        closeWebSocket (socket);
        return false;
    }
    if (pongOwed && ! sendWebSocketFrame (socket, WebSocketOpcode::pong, pong, pongLength))
    {
        closeWebSocket (socket);
        return false;
    }
    return socket.open.load();
}

bool checkWebSocketLiveness (KnobWebSocket& socket)
{
    if (! socket.open.load())
        return false;
    const uint32_t now = webSocketNow();
    if ((socket.partialPending && elapsed (now, socket.partialSince) >= static_cast<int32_t> (webSocketPartialLimitMs))
        || elapsed (now, socket.lastFrameAt) >= static_cast<int32_t> (webSocketSilenceLimitMs))
    {
        closeWebSocket (socket);
        return false;
    }
    return true;
}

void closeWebSocket (KnobWebSocket& socket)
{
    if (socket.open.exchange (false))
        sendWebSocketFrame (socket, WebSocketOpcode::close, nullptr, 0);

    const std::lock_guard<std::mutex> lock (socket.sendLock);
    forgetDescriptor (socket);
    if (socket.socket != nullptr)
        socket.socket->close();
}

void captureLocalAddress (KnobWebSocket& socket)
{
    const std::lock_guard<std::mutex> lock (socket.sendLock);
    socket.localFamily = 0;
    std::memset (socket.localAddress, 0, sizeof (socket.localAddress));
    socket.localIfIndex = 0;
    if (socket.socket == nullptr || socket.socket->getRawSocketHandle() < 0)
        return;

    sockaddr_storage address {};
    socklen_t addressLength = sizeof (address);
    if (::getsockname (socket.socket->getRawSocketHandle(), reinterpret_cast<sockaddr*> (&address), &addressLength) != 0)
        return;
    if (address.ss_family == AF_INET)
    {
        const auto* v4 = reinterpret_cast<const sockaddr_in*> (&address);
        std::memcpy (socket.localAddress, &v4->sin_addr, 4);
        socket.localFamily = 4;
    }
    else if (address.ss_family == AF_INET6)
    {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*> (&address);
        const auto* bytes = reinterpret_cast<const uint8_t*> (&v6->sin6_addr);
        static const uint8_t mappedPrefix[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF };
        if (std::memcmp (bytes, mappedPrefix, 12) == 0)
        {
            std::memcpy (socket.localAddress, bytes + 12, 4);
            socket.localFamily = 4;
        }
        else
        {
            std::memcpy (socket.localAddress, bytes, 16);
            socket.localFamily = 6;
        }
    }
}

void markWebSocketOpen (KnobWebSocket& socket, const uint8_t* response, size_t responseLength, size_t headerLength)
{
    socket.receiveBuffer.clear();
    if (response != nullptr && headerLength < responseLength)
        socket.receiveBuffer.assign (response + headerLength, response + responseLength);
    const uint32_t now = webSocketNow();
    socket.lastFrameAt = now;
    socket.partialSince = now;
    socket.partialPending = false;
    socket.partialSize = 0;
    {
        const std::lock_guard<std::mutex> lock (socket.sendLock);
        const std::lock_guard<std::mutex> descriptorLock (socket.descriptorLock);
        socket.descriptor = socket.socket != nullptr ? socket.socket->getRawSocketHandle() : -1;
    }
    socket.stage = 0;
    socket.open.store (true);
}

const char* findHeaderValue (const char* block, size_t length, const char* name, size_t& valueLength)
{
    valueLength = 0;
    if (block == nullptr || name == nullptr)
        return nullptr;
    const size_t nameLength = std::strlen (name);
    size_t lineStart = 0;
    while (lineStart < length)
    {
        size_t lineEnd = lineStart;
        while (lineEnd < length && ! (block[lineEnd] == '\r' && lineEnd + 1 < length && block[lineEnd + 1] == '\n'))
            ++lineEnd;

        bool matches = lineEnd - lineStart > nameLength && block[lineStart + nameLength] == ':';
        for (size_t i = 0; matches && i < nameLength; ++i)
            matches = lowerAscii (block[lineStart + i]) == lowerAscii (name[i]);
        if (matches)
        {
            size_t first = lineStart + nameLength + 1;
            size_t last = lineEnd;
            while (first < last && (block[first] == ' ' || block[first] == '\t'))
                ++first;
            while (last > first && (block[last - 1] == ' ' || block[last - 1] == '\t'))
                --last;
            valueLength = last - first;
            return block + first;
        }
        lineStart = lineEnd + 2;
    }
    return nullptr;
}

bool headerHasToken (const char* value, size_t length, const char* token)
{
    if (value == nullptr || token == nullptr)
        return false;
    const size_t tokenLength = std::strlen (token);
    if (tokenLength > length)
        return false;
    for (size_t start = 0; start + tokenLength <= length; ++start)
    {
        size_t i = 0;
        while (i < tokenLength && lowerAscii (value[start + i]) == lowerAscii (token[i]))
            ++i;
        if (i == tokenLength)
            return true;
    }
    return false;
}

bool headerEquals (const char* value, size_t length, const char* expected)
{
    return value != nullptr && expected != nullptr && length == std::strlen (expected)
        && std::memcmp (value, expected, length) == 0;
}

int checkHandshakeResponse (const uint8_t* bytes, size_t length, const char* expectedAccept, size_t& headerLength)
{
    headerLength = 0;
    if (bytes == nullptr || expectedAccept == nullptr)
        return handshakeMalformed;
    if (length < 4)
        return handshakeIncomplete;

    const auto* text = reinterpret_cast<const char*> (bytes);
    size_t emptyLine = 0;
    bool found = false;
    for (; emptyLine + 4 <= length; ++emptyLine)
        if (std::memcmp (text + emptyLine, "\r\n\r\n", 4) == 0)
        {
            found = true;
            break;
        }
    if (! found)
        return handshakeIncomplete;
    headerLength = emptyLine + 4;
    if (emptyLine <= 1)
        return handshakeMalformed;

    size_t statusEnd = 0;
    while (statusEnd < emptyLine && std::memcmp (text + statusEnd, "\r\n", 2) != 0)
        ++statusEnd;
    const auto isDigit = [] (char c) { return c >= '0' && c <= '9'; };
    if (statusEnd < 12 || (std::memcmp (text, "HTTP/1.0 ", 9) != 0 && std::memcmp (text, "HTTP/1.1 ", 9) != 0)
        || ! isDigit (text[9]) || ! isDigit (text[10]) || ! isDigit (text[11]))
        return handshakeMalformed;
    if (std::memcmp (text + 9, "101", 3) != 0)
        return handshakeNotSwitching;

    const char* block = text + statusEnd + 2;
    const size_t blockLength = emptyLine > statusEnd ? emptyLine - statusEnd : 0;
    size_t valueLength = 0;
    const char* upgrade = findHeaderValue (block, blockLength, "Upgrade", valueLength);
    if (upgrade == nullptr || ! headerHasToken (upgrade, valueLength, "websocket"))
        return handshakeMalformed;
    const char* connection = findHeaderValue (block, blockLength, "Connection", valueLength);
    if (connection == nullptr || ! headerHasToken (connection, valueLength, "upgrade"))
        return handshakeMalformed;
    const char* accept = findHeaderValue (block, blockLength, "Sec-WebSocket-Accept", valueLength);
    if (! headerEquals (accept, valueLength, expectedAccept))
        return handshakeBadAccept;
    return handshakeAccepted;
}
} // namespace RezovErizo
