/*
 * Writes the frames a host sends and picks a knob's frames out of byte chunks that may split or
 * join them. feed copies bytes into the buffer and calls takeFrame until it needs more; takeFrame
 * checks the header, then the CRC, and hands the frame to the sink. After a refusal the search for
 * the next magic begins one byte further on. Sequence numbers are not checked on this path: the
 * receiver calls acceptSequence itself.
 */
#include "common/knob/knob_wire_frame.h"

#include <algorithm>
#include <cstring>

namespace RezovErizo::KnobHost
{
namespace Wire
{
namespace
{
// Body lengths of types 1-28, index = type.
constexpr int bodyLengths[lastType + 1] = { -1, 28, 36, 16, 8, 28, 8, 8, 8, 16, 16, 32, 8, 24, 40,
                                            16, 16, 48, 32, 16, 28, 8, 36, 8, 4, 24, 24, 8, 1 };
} // namespace

// The range test guards the table index. The longest entry is 48, below maxBodyBytes.
int bodyLength (uint8_t type) noexcept
{
    return type >= 1 && type <= lastType ? bodyLengths[type] : -1;
}

bool isHostOnly (uint8_t type) noexcept
{
    switch (type)
    {
        case WELCOME:
        case STATE:
        case AUTHOK:
        case SNAPSHOTS:
        case SNAPNAME:
        case HOST_NAME:
        case OTA_OFFER:
        case OTA_DATA:
        case BT_ARM: return true;
        default: return false;
    }
}

// Works from the top bit down; the casts back to 16 bits discard the bit shifted out. The nine
// ASCII digits "123456789" give 0x29B1, and an empty input gives 0xFFFF.
uint16_t crc16 (const uint8_t* bytes, size_t size) noexcept
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i)
    {
        crc = static_cast<uint16_t> (crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t> ((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The conditional covers the whole "or": HELLO with version 3 is accepted, INPUT with version 3 is
// not.
bool versionAccepted (uint8_t type, uint8_t version) noexcept
{
    return type == HELLO || type == WELCOME ? version >= hostVersion : version == hostVersion;
}
} // namespace Wire

// The type range is tested before the length comparison, so the -1 of an unknown type is never
// compared as a size. A PING with its 8 body bytes becomes 18 bytes, the CRC in bytes 16 and 17. A
// refused call uses up no sequence number.
size_t WireEncoder::encode (uint8_t type, const uint8_t* body, size_t length, uint8_t* out) noexcept
{
    if (type < 1 || type > Wire::lastType || type == Wire::RESERVED_5 || out == nullptr
        || length != static_cast<size_t> (Wire::bodyLength (type)) || length > Wire::maxBodyBytes
        || (body == nullptr && length > 0))
        return 0;

    out[0] = Wire::magic0;
    out[1] = Wire::magic1;
    out[2] = Wire::hostVersion;
    out[3] = type;
    out[4] = restartPending ? Wire::flagSequenceRestart : 0;
    out[5] = static_cast<uint8_t> (length);
    out[6] = static_cast<uint8_t> (nextSequence);
    out[7] = static_cast<uint8_t> (nextSequence >> 8);
    if (length > 0)
        std::memcpy (out + Wire::headerBytes, body, length);
    const auto check = Wire::crc16 (out, Wire::headerBytes + length);
    out[Wire::headerBytes + length] = static_cast<uint8_t> (check);
    out[Wire::headerBytes + length + 1] = static_cast<uint8_t> (check >> 8);

    ++nextSequence; // wraps from 65535 to 0
    restartPending = false;
    return length + Wire::headerBytes + Wire::checkBytes;
}

// One chunk may complete several frames or none; what is left stays in the buffer for the next
// call. A half frame dropped at a packet start is not counted.
void WireReader::feed (const uint8_t* chunk, size_t size, bool packetStart, uint8_t carrier, int64_t now, Sink& sink)
{
    // Bluetooth LE and USB deliver whole packets: a new one never continues a half frame.
    if (packetStart && (carrier == 2 || carrier == 3))
        count = 0;

    size_t used = 0;
    while (used < size)
    {
        if (count == bufferBytes)
        {
            size_t p = 1;
            while (p + 1 < bufferBytes && ! (buffer[p] == Wire::magic0 && buffer[p + 1] == Wire::magic1))
                ++p;
            if (p + 1 < bufferBytes)
                drop (p);
            else
                keepFinalMagicByte();
        }
        const auto take = std::min (size - used, bufferBytes - count);
        std::memcpy (buffer.data() + count, chunk + used, take);
        count += take;
        used += take;
        lastByteAt = now;

        while (count >= Wire::headerBytes && takeFrame (sink))
        {
        }
    }
}

// Returns true when another attempt at the buffer's start is worthwhile, false when more bytes are
// needed. The caller guarantees a full header.
bool WireReader::takeFrame (Sink& sink)
{
    const auto* b = buffer.data();
    if (b[0] != Wire::magic0 || b[1] != Wire::magic1)
    {
        ++counters.other;
        resynchronise (1);
        // The count test matters: resynchronise may leave 0 or 1 bytes, with old bytes still lying
        // in the buffer.
        return b[0] == Wire::magic0 && count >= Wire::headerBytes;
    }

    WireFrame frame;
    frame.version = b[2];
    frame.type = b[3];
    frame.flags = b[4];
    frame.length = b[5];
    frame.sequence = static_cast<uint16_t> (b[6] | (b[7] << 8));
    frame.otherVersion = ! Wire::versionAccepted (frame.type, frame.version);

    // Searching from byte 1 finds a real frame that began inside a cut one; starting at 0 would
    // find the same magic again without end.
    const auto refuse = [this] (uint32_t& counter) {
        ++counter;
        resynchronise (1);
        return buffer[0] == Wire::magic0 && buffer[1] == Wire::magic1 && count >= Wire::headerBytes;
    };

    // Type, direction and table length are judged for accepted versions alone, as another version
    // may define them differently.
    if (! frame.otherVersion)
    {
        if (frame.type < 1 || frame.type > Wire::lastType || frame.type == Wire::RESERVED_5)
            return refuse (counters.other);
        if (Wire::isHostOnly (frame.type))
            return refuse (counters.dir);
        if (frame.length != Wire::bodyLength (frame.type))
            return refuse (counters.other);
    }
    // The table already limits accepted versions, so this bounds the others. Without it, a length
    // byte of 255 would ask for 265 bytes, more than the buffer or the copy holds.
    if (frame.length > Wire::maxBodyBytes)
        return refuse (counters.other);

    const size_t whole = frame.length + Wire::headerBytes + Wire::checkBytes;
    // Nothing has been counted or removed yet, so the header can be checked again when more bytes
    // arrive.
    if (count < whole)
        return false; // wait for the rest

    const auto check = static_cast<uint16_t> (b[whole - 2] | (b[whole - 1] << 8));
    if (check != Wire::crc16 (b, whole - Wire::checkBytes))
    {
        if (! frame.otherVersion)
            lastCut = { frame.type, frame.length, frame.sequence };
        return refuse (frame.otherVersion ? counters.other : counters.crc);
    }

    // The sink may reset this reader: it gets a copy, and the frame leaves the buffer first.
    std::array<uint8_t, Wire::maxFrameBytes> copy;
    std::memcpy (copy.data(), b, whole);
    frame.body = copy.data() + Wire::headerBytes;
    drop (whole);
    sink.onWireFrame (frame);
    // Reads count afresh, since the sink may have emptied the buffer through reset.
    return count >= Wire::headerBytes;
}

void WireReader::resynchronise (size_t from) noexcept
{
    for (size_t p = from; p + 1 < count; ++p)
        if (buffer[p] == Wire::magic0 && buffer[p + 1] == Wire::magic1)
        {
            drop (p);
            return;
        }
    keepFinalMagicByte();
}

// A last 'Q' is kept because its 'K' may open the next chunk.
void WireReader::keepFinalMagicByte() noexcept
{
    if (count > 0 && buffer[count - 1] == Wire::magic0)
    {
        buffer[0] = Wire::magic0;
        count = 1;
    }
    else
    {
        count = 0;
    }
}

void WireReader::drop (size_t n) noexcept
{
    n = std::min (n, count);
    std::memmove (buffer.data(), buffer.data() + n, count - n);
    count -= n;
}

// The signed distance handles the wrap: after 65535, sequence 0 is at distance 1 and accepted. A
// repeat has distance 0 and is refused, and gaps up to 32767 pass. The restart bit accepts any
// number and makes it the new reference.
bool WireReader::acceptSequence (const WireFrame& frame) noexcept
{
    const bool accepted = (frame.flags & Wire::flagSequenceRestart) != 0 || ! sawSequence
                          || static_cast<int16_t> (static_cast<uint16_t> (frame.sequence - lastSequence)) > 0;
    if (! accepted)
    {
        ++counters.seq;
        return false;
    }
    sawSequence = true;
    lastSequence = frame.sequence;
    return true;
}

// Leaves the sequence state alone, so the session goes on after the partial frame is gone.
bool WireReader::discardStale (int64_t now) noexcept
{
    if (count == 0 || now - lastByteAt < staleAfterMs)
        return false;
    count = 0;
    return true;
}

// counters and lastCut keep their values across sessions.
void WireReader::reset() noexcept
{
    count = 0;
    sawSequence = false;
    lastSequence = 0;
}
} // namespace RezovErizo::KnobHost
