// What a Wi-Fi discovery pass's own query found. Discovery thread only, no locks.

#include "knob/link/knob_wifi_pass_findings.h"

#include <algorithm>
#include <cstring>

namespace RezovErizo
{
// Keeps two capped lists that fill until the next clear, where an item too many sets a flag and is
// dropped, so a full list can be told from a complete one.
void KnobWifiPassFindings::clear()
{
    heard.clear();
    interfaces.clear();
    heardOverflow = interfacesOverflow = false;
}

KnobWifiSighting* KnobWifiPassFindings::findSame (const char* name, const KnobCarrier::Endpoint& endpoint)
{
    // The stored entry picks the comparison: if it has an address, only an equal address matches,
    // otherwise the host decides, ignoring case. Port and exact name must match either way.
    for (auto& entry : heard)
        if (entry.endpoint.port == endpoint.port && std::strcmp (entry.name, name) == 0
            && (entry.endpoint.address[0] != 0 ? std::strcmp (entry.endpoint.address, endpoint.address) == 0
                                               : equalsIgnoringCase (entry.endpoint.host, endpoint.host)))
            return &entry;
    return nullptr;
}

bool KnobWifiPassFindings::add (const KnobWifiSighting& sighting)
{
    if (heard.size() >= maxSightings)
    {
        heardOverflow = true;
        return false;
    }
    heard.push_back (sighting);
    return true;
}

void KnobWifiPassFindings::noteQueriedInterface (const char* localAddress)
{
    if (localAddress == nullptr)
        return;
    // A repeat is dropped before the capacity test, so it never counts as overflow. Text of 16
    // characters would not fit interfaceText.
    if (std::find (interfaces.begin(), interfaces.end(), localAddress) != interfaces.end())
        return;
    if (interfaces.size() >= maxQueriedInterfaces || std::strlen (localAddress) >= 16)
        interfacesOverflow = true;
    else
        interfaces.emplace_back (localAddress);
}

bool KnobWifiPassFindings::queried (const char* interfaceText) const
{
    return std::find (interfaces.begin(), interfaces.end(), interfaceText) != interfaces.end();
}
} // namespace RezovErizo
