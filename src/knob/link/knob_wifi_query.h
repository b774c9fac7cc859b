#pragma once

#include "knob/link/knob_advertisement.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace RezovErizo
{
/** The multicast DNS question for the knob service's instances: 39 bytes. */
inline constexpr size_t knobServiceQueryLength = 39;

/** Writes the question (PTR for "_doridazir._oru.local", class IN, with the unicast-response
    bit when asked) into out, which holds knobServiceQueryLength bytes. */
size_t buildKnobServiceQuery (uint16_t id, bool unicastResponse, uint8_t* out);

/** The knob endpoints one reply datagram describes; a malformed datagram gives none.
    At most 8 instances and 16 address records are read from one datagram. */
void parseKnobServiceReply (const uint8_t* message, size_t length, KnobCarrier::EndpointList& out);

/** This computer's IPv4 addresses as dotted text, without loopback, 0.0.0.0 and
    duplicates. */
std::vector<std::string> localIPv4Addresses();
} // namespace RezovErizo
