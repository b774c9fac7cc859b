#pragma once

#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
/** What a knob says of itself in the "st" key of its announcement. It is reported and
    kept, never used to refuse a dial. */
enum KnobServiceState : uint8_t
{
    knobStateFree = 0,
    knobStateInUse = 1,
    knobStateBusy = 2,
    knobStateAway = 3,
    knobStateUnknown = 255
};

namespace KnobCarrier
{
/** One resolved knob announcement. Every text is NUL-terminated. */
struct Endpoint
{
    char host[64] {};     // SRV target, at most 63 characters
    char address[16] {};  // dotted IPv4 text, empty until an address record matched
    uint16_t port = 0;
    char path[40] { '/', 'k', 'n', 'o', 'b' };
    int32_t proto = -1;   // lowest protocol version spoken, -1 when not given
    int32_t protoMax = 0; // highest, 0 when not given
    char firmware[24] {};
    uint8_t pairing = 0;
    uint8_t state = knobStateUnknown;
};

/** The endpoints gathered from one reply. */
struct EndpointList
{
    static constexpr uint64_t capacity = 8;
    Endpoint items[capacity];
    uint64_t count = 0;
};
} // namespace KnobCarrier

/** The DNS-SD type knobs announce, browsed in "local.". */
inline constexpr const char* knobServiceType = "_doridazir._oru";
inline constexpr const char* knobServiceDomain = "local.";
/** The same service as one DNS name, and the ending of every instance name. */
inline constexpr const char* knobServiceDnsName = "_doridazir._oru.local";
inline constexpr const char* knobInstanceSuffix = "._doridazir._oru.local";
/** The knob protocol version this process speaks. */
inline constexpr int32_t knobProtocolVersion = 2;

/** Applies one TXT key/value pair to the endpoint. Sets reject (owned by the caller) only
    for a path of 40 bytes or more. Pure: no locks, no allocation. */
void parseKnobTxtRecord (KnobCarrier::Endpoint& endpoint, bool& reject, const char* key, size_t keyLength,
                         const char* value, size_t valueLength);

/** Applies every "key=value" string of a TXT record's length-prefixed strings. A string
    running past the end ends the walk. */
void parseKnobTxtStrings (KnobCarrier::Endpoint& endpoint, bool& reject, const uint8_t* txt, size_t length);

/** Reads the possibly compressed DNS name at offset into output (at least 256 bytes) as
    dotted text without a final dot. On success nextOffset is just behind the name's own
    bytes at offset (behind the first pointer when there is one). On failure false with
    output empty. */
bool readDnsName (const uint8_t* message, size_t messageLength, size_t offset, char* output, size_t& nextOffset);

/** True when the name ends in "._doridazir._oru.local", ignoring ASCII case. */
bool isKnobServiceName (const char* name);

/** Whole-text equality ignoring ASCII case; two nulls are equal, one null equals nothing. */
bool equalsIgnoringCase (const char* a, const char* b);

/** Dotted decimal text of four address bytes into output (16 bytes); returns its length. */
size_t formatIPv4 (const uint8_t* address, char* output);

/** Same port and, when both have an address, the same address text; otherwise the same
    host name ignoring ASCII case. */
bool endpointsMatch (const KnobCarrier::Endpoint& a, const KnobCarrier::Endpoint& b);

/** This process can talk to the knob: 1 <= proto <= 2 and its highest version is at least
    2 (protoMax when it lies in 1..255, proto otherwise). */
bool isProtocolCompatible (const KnobCarrier::Endpoint& endpoint);

/** Adds the endpoint, or refreshes the announcement-derived fields of the one it matches;
    an endpoint beyond the eighth is dropped. */
void mergeEndpoint (KnobCarrier::EndpointList& list, const KnobCarrier::Endpoint& endpoint);
} // namespace RezovErizo
