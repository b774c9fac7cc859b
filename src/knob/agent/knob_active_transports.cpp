// Each knob's active transport and the switch to another one. Engine thread only, no locks.

#include "knob/agent/knob_active_transports.h"

#include "knob/agent/knob_pairing_state.h"
#include "knob/agent/knob_pairing_store.h"

#include <algorithm>

namespace RezovErizo
{
namespace
{
juce::String transportName (uint8_t carrier) { return KnobPairingStore::carrierName (carrier); }
} // namespace

// A different carrier must be computed on each pass for the whole delay before it becomes current.
// nextTransportCheck ends as the earliest time a pending change or removal falls due.
void KnobActiveTransports::tick (int64_t nowMs)
{
    nextTransportCheck = std::numeric_limits<int64_t>::max();
    // Which carriers each knob is live on now.
    std::map<uint64_t, uint32_t> carrierSets;
    std::map<uint64_t, std::array<uint8_t, 8>> ids;
    host.liveCarriers (carrierSets, ids);
    for (const auto& [key, seen] : carrierSets)
    {
        auto& entry = transports[key];
        uint32_t set = seen;
        const uint8_t preference = host.transportPreference (key);
        const uint8_t preferred = preference == 2 ? 1 : preference == 3 ? 2
                                                                        : 0;
        // A live preferred carrier hides the others; one that is not live is ignored and the
        // highest wins. With carriers 1 and 2 live (mask 6) the result is 2, but preference 2
        // narrows it to carrier 1.
        if (preferred != 0 && (set & (1u << preferred)) != 0)
            set = 1u << preferred;
        const uint8_t computed = (set & 8) != 0 ? 3 : (set & 4) != 0 ? 2
                                                : (set & 2) != 0     ? 1
                                                                     : 0;
        // Tested after the narrowing, so a live carrier hidden by the preference counts as lost
        // and the change takes 2000 ms, not 250.
        const bool currentStays = entry.current == 0 || (set & (1u << entry.current)) != 0;
        const int64_t delay = currentStays ? 250 : 2000;
        // Falling back to the current carrier cancels a pending change, so the next one waits its
        // full delay again.
        if (computed == entry.current)
        {
            entry.candidate = entry.current;
            entry.since = nowMs;
        }
        else if (computed != entry.candidate)
        {
            entry.candidate = computed;
            entry.since = nowMs;
        }
        else if (nowMs - entry.since >= delay)
        {
            entry.current = entry.candidate;
            entry.since = nowMs;
        }
        if (computed != entry.current)
            nextTransportCheck = std::min (nextTransportCheck, entry.since + delay);
    }
    for (auto it = transports.begin(); it != transports.end();)
    {
        auto& entry = it->second;
        if (carrierSets.count (it->first) != 0)
        {
            ++it;
            continue;
        }
        if (entry.current == 0)
        {
            it = transports.erase (it);
            continue;
        }
        // A knob no longer live keeps its transport for 2000 ms, and currentTransport still
        // reports it. Candidate 0 marks that the wait has begun; being live again on the current
        // carrier cancels it.
        if (entry.candidate != 0)
        {
            entry.candidate = 0;
            entry.since = nowMs;
        }
        else if (nowMs - entry.since >= 2000)
        {
            it = transports.erase (it);
            continue;
        }
        nextTransportCheck = std::min (nextTransportCheck, entry.since + 2000);
        ++it;
    }

    const auto& active = host.activeKnob();
    const uint8_t now = KnobPairingStore::isNone (active.data()) ? 0 : currentTransport (active);
    // Compares carriers only: a change to another knob on the same carrier causes no restart here.
    if (now != activeKnobTransport)
    {
        host.trace ("knob: active transport " + transportName (activeKnobTransport) + " -> " + transportName (now));
        activeKnobTransport = now;
        host.restartActiveKnobRelay(); // the knob gets its whole state again over the new carrier
    }
}


uint8_t KnobActiveTransports::currentTransport (const std::array<uint8_t, 8>& id) const
{
    const auto entry = transports.find (knobIdKey (id));
    return entry == transports.end() ? 0 : entry->second.current;
}

// Keeps activeKnobTransport, so the next tick still compares with the carrier from before the
// clear.
void KnobActiveTransports::clear()
{
    transports.clear();
    nextTransportCheck = std::numeric_limits<int64_t>::max();
}
} // namespace RezovErizo
