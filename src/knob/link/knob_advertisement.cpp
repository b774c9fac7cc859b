/*
 * Turns the raw parts of a DNS-SD reply into knob endpoints and judges them. readDnsName unpacks
 * names, isKnobServiceName recognises knob instances, parseKnobTxtStrings splits a TXT record and
 * passes each pair to parseKnobTxtRecord, and formatIPv4 writes an address as text. mergeEndpoint
 * files an endpoint in a fixed list, with endpointsMatch deciding whether it is already there, and
 * isProtocolCompatible tells whether the knob can be talked to. The functions work on their
 * arguments alone and keep no state between calls.
 */
#include "knob/link/knob_advertisement.h"

#include <cstring>

namespace RezovErizo
{
namespace
{
char lowerAscii (char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char> (c - 'A' + 'a') : c;
}

// Only the received key is folded, so expected must be given in lower case.
bool keyIs (const char* key, size_t keyLength, const char* expected) noexcept
{
    const size_t expectedLength = std::strlen (expected);
    if (keyLength != expectedLength)
        return false;
    for (size_t i = 0; i < keyLength; ++i)
        if (lowerAscii (key[i]) != expected[i])
            return false;
    return true;
}

// Values are case-sensitive, unlike keys: "st=Free" gives knobStateUnknown.
bool valueIs (const char* value, size_t valueLength, const char* expected) noexcept
{
    return valueLength == std::strlen (expected) && std::memcmp (value, expected, valueLength) == 0;
}

/** 1 to 9 ASCII digits as a number, otherwise -1. */
int32_t readDecimal (const char* value, size_t valueLength) noexcept
{
    // Nine digits reach at most 999999999, which fits int32_t, so the sum below cannot overflow.
    // Signs and spaces are refused too: "+2" gives -1.
    if (valueLength == 0 || valueLength > 9)
        return -1;
    int32_t result = 0;
    for (size_t i = 0; i < valueLength; ++i)
    {
        if (value[i] < '0' || value[i] > '9')
            return -1;
        result = result * 10 + (value[i] - '0');
    }
    return result;
}

void copyText (char* destination, size_t capacity, const char* value, size_t valueLength) noexcept
{
    // Text that is too long is cut: 30 bytes of firmware text leave 23 and the NUL in the 24-byte
    // field.
    const size_t kept = valueLength < capacity ? valueLength : capacity - 1;
    if (kept > 0)
        std::memcpy (destination, value, kept);
    destination[kept] = 0;
}
} // namespace

void parseKnobTxtRecord (KnobCarrier::Endpoint& endpoint, bool& reject, const char* key, size_t keyLength,
                         const char* value, size_t valueLength)
{
    if (key == nullptr || keyLength >= 16)
        return;
    if (value == nullptr)
        valueLength = 0;

    if (keyIs (key, keyLength, "proto"))
    {
        endpoint.proto = readDecimal (value, valueLength);
    }
    else if (keyIs (key, keyLength, "protomax"))
    {
        const int32_t highest = readDecimal (value, valueLength);
        // A missing, malformed or zero protomax becomes 0, the value for not given, and
        // isProtocolCompatible then falls back on proto.
        endpoint.protoMax = highest > 0 ? highest : 0;
    }
    else if (keyIs (key, keyLength, "pairing"))
    {
        endpoint.pairing = valueIs (value, valueLength, "1") ? 1 : 0;
    }
    else if (keyIs (key, keyLength, "st"))
    {
        if (valueIs (value, valueLength, "free"))
            endpoint.state = knobStateFree;
        else if (valueIs (value, valueLength, "inuse"))
            endpoint.state = knobStateInUse;
        else if (valueIs (value, valueLength, "busy"))
            endpoint.state = knobStateBusy;
        else if (valueIs (value, valueLength, "away"))
            endpoint.state = knobStateAway;
        else
            endpoint.state = knobStateUnknown;
    }
    else if (keyIs (key, keyLength, "path"))
    {
        // A path is refused rather than cut, since a shortened path would name something else. 39
        // bytes fit with their NUL. reject is set here but not cleared anywhere, so the caller
        // must start it as false.
        if (valueLength >= sizeof (endpoint.path))
        {
            endpoint.path[0] = 0;
            reject = true;
        }
        else
        {
            copyText (endpoint.path, sizeof (endpoint.path), value, valueLength);
        }
    }
    else if (keyIs (key, keyLength, "fw"))
    {
        copyText (endpoint.firmware, sizeof (endpoint.firmware), value, valueLength);
    }
}

void parseKnobTxtStrings (KnobCarrier::Endpoint& endpoint, bool& reject, const uint8_t* txt, size_t length)
{
    if (txt == nullptr)
        return;
    size_t at = 0;
    while (at < length)
    {
        const size_t stringLength = txt[at];
        const size_t start = at + 1;
        if (start + stringLength > length)
            return;
        const auto* text = reinterpret_cast<const char*> (txt + start);
        // The first '=' splits, so a value may hold more of them; a string without one is skipped.
        // For a length byte of 8 and "st=inuse", keyLength is 2 and the value has 8 - 2 - 1 = 5
        // bytes.
        const void* equals = std::memchr (text, '=', stringLength);
        if (equals != nullptr)
        {
            const size_t keyLength = static_cast<size_t> (static_cast<const char*> (equals) - text);
            parseKnobTxtRecord (endpoint, reject, text, keyLength, text + keyLength + 1, stringLength - keyLength - 1);
        }
        at = start + stringLength;
    }
}

bool readDnsName (const uint8_t* message, size_t messageLength, size_t offset, char* output, size_t& nextOffset)
{
    if (output == nullptr)
        return false;
    output[0] = 0;
    nextOffset = offset;
    if (message == nullptr)
        return false;

    size_t p = 0;
    bool followedPointer = false;
    int pointers = 0;
    const auto fail = [output] { output[0] = 0; return false; };

    while (offset < messageLength)
    {
        const uint8_t length = message[offset];
        // Both top bits set mark a compression pointer with a 14-bit target: the bytes 0xC0 0x0C
        // lead to offset 12.
        if (length >= 192)
        {
            if (offset + 1 >= messageLength)
                return fail();
            const size_t target = (static_cast<size_t> (length & 63) << 8) | message[offset + 1];
            // Only the first pointer fixes nextOffset, as the caller goes on behind the name's
            // bytes in place, not where the pointers lead.
            if (! followedPointer)
                nextOffset = offset + 2;
            followedPointer = true;
            // A pointer must lead backwards, yet the labels read there can run into the same
            // pointer again; the pointer count and the 255-character limit end such a loop.
            if (target >= offset || ++pointers > 128)
                return fail();
            offset = target;
            continue;
        }
        if (length >= 64)
            return fail();
        if (length == 0)
        {
            if (! followedPointer)
                nextOffset = offset + 1;
            output[p] = 0;
            return true;
        }
        const size_t labelStart = offset + 1;
        if (labelStart + length > messageLength)
            return fail();
        // Counts the dot before every label but the first. At 255 characters the NUL still fits
        // the 256 bytes the caller provides.
        const size_t needed = p + (p > 0 ? 1 : 0) + length;
        if (needed > 255)
            return fail();
        if (p > 0)
            output[p++] = '.';
        for (size_t i = 0; i < length; ++i)
        {
            const uint8_t byte = message[labelStart + i];
            // A zero byte inside a label would end the C string early and let two different names
            // compare equal.
            if (byte == 0)
                return fail();
            output[p++] = static_cast<char> (byte);
        }
        output[p] = 0;
        offset = labelStart + length;
    }
    return fail();
}

bool isKnobServiceName (const char* name)
{
    if (name == nullptr)
        return false;
    const size_t length = std::strlen (name);
    const size_t suffixLength = std::strlen (knobInstanceSuffix);
    // The suffix starts with a dot, so the bare service name, 21 characters against 22, is too
    // short to pass.
    return length >= suffixLength && equalsIgnoringCase (name + length - suffixLength, knobInstanceSuffix);
}

bool equalsIgnoringCase (const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    for (;; ++a, ++b)
    {
        // When one text ends first, its NUL differs from the other's character, so neither is read
        // past its end.
        if (lowerAscii (*a) != lowerAscii (*b))
            return false;
        if (*a == 0)
            return true;
    }
}

size_t formatIPv4 (const uint8_t* address, char* output)
{
    size_t at = 0;
    for (int part = 0; part < 4; ++part)
    {
        if (part > 0)
            output[at++] = '.';
        const unsigned value = address[part];
        if (value >= 100)
            output[at++] = static_cast<char> ('0' + value / 100);
        if (value >= 10)
            output[at++] = static_cast<char> ('0' + (value / 10) % 10);
        output[at++] = static_cast<char> ('0' + value % 10);
    }
    output[at] = 0;
    return at;
}

bool endpointsMatch (const KnobCarrier::Endpoint& a, const KnobCarrier::Endpoint& b)
{
    if (a.port != b.port)
        return false;
    if (a.address[0] != 0 && b.address[0] != 0)
        return std::strcmp (a.address, b.address) == 0;
    return equalsIgnoringCase (a.host, b.host);
}

bool isProtocolCompatible (const KnobCarrier::Endpoint& endpoint)
{
    if (endpoint.proto < 1 || endpoint.proto > knobProtocolVersion)
        return false;
    // proto 1 with protomax 2 gives highest 2 and passes; proto 1 alone gives 1 and fails.
    const int32_t highest = (endpoint.protoMax >= 1 && endpoint.protoMax <= 255) ? endpoint.protoMax : endpoint.proto;
    return highest >= knobProtocolVersion;
}

void mergeEndpoint (KnobCarrier::EndpointList& list, const KnobCarrier::Endpoint& endpoint)
{
    for (uint64_t i = 0; i < list.count; ++i)
    {
        KnobCarrier::Endpoint& stored = list.items[i];
        if (! endpointsMatch (stored, endpoint))
            continue;
        // Host, address and port stay as first stored; the fields taken from the TXT record are
        // replaced.
        stored.pairing = endpoint.pairing;
        stored.state = endpoint.state;
        std::memcpy (stored.path, endpoint.path, sizeof (stored.path));
        stored.proto = endpoint.proto;
        stored.protoMax = endpoint.protoMax;
        std::memcpy (stored.firmware, endpoint.firmware, sizeof (stored.firmware));
        return;
    }
    if (list.count < KnobCarrier::EndpointList::capacity)
        list.items[list.count++] = endpoint;
}
} // namespace RezovErizo
