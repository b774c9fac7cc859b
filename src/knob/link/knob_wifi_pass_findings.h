#pragma once

#include "knob/link/knob_advertisement.h"

#include <cstddef>
#include <string>
#include <vector>

namespace RezovErizo
{
/** One knob found by a pass's own query: its endpoint, canonical name, id and the local
    IPv4 address text the answer came in on (empty when unknown). */
struct KnobWifiSighting
{
    KnobCarrier::Endpoint endpoint;
    char name[18] {};
    uint8_t knobId[3] {};
    char interfaceText[16] {};
};

/** What one discovery pass's own query found: the knobs it heard (at most 44) and the
    local addresses it went out from (at most 16), each with a flag for the ones that did
    not fit. Emptied at the start of every pass.

    Threads: the discovery thread only (the pass and the query it runs); no lock. */
class KnobWifiPassFindings
{
public:
    static constexpr size_t maxSightings = 44;
    static constexpr size_t maxQueriedInterfaces = 16;

    void clear();
    /** The sighting of the same knob at the same endpoint already heard this pass; null when none. */
    KnobWifiSighting* findSame (const char* name, const KnobCarrier::Endpoint& endpoint);
    /** Adds a sighting; false (and the pass counts as overflowed) when the list is full. */
    bool add (const KnobWifiSighting& sighting);
    /** Notes a local address text the query went out from. */
    void noteQueriedInterface (const char* localAddress);

    const std::vector<KnobWifiSighting>& sightings() const noexcept { return heard; }
    bool sightingsOverflowed() const noexcept { return heardOverflow; }
    /** Whether the query went out from that local address (so a row seen there was looked for). */
    bool queried (const char* interfaceText) const;

private:
    std::vector<KnobWifiSighting> heard;
    bool heardOverflow = false;
    std::vector<std::string> interfaces;
    bool interfacesOverflow = false;
};
} // namespace RezovErizo
