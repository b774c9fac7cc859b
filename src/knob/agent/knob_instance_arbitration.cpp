// Who the knob drives among the registered instances. Engine thread only, no locks.

#include "knob/agent/knob_instance_arbitration.h"

#include <algorithm>

namespace RezovErizo
{
// While arbitrationSet is false, a lone entry is driven even with its flag down; once it is true,
// only a raised flag counts. add, grant and request keep at most one flag raised, so
// drivenInstance finds one or none. A removal can bring the lone-instance rule back.
uint32_t KnobInstanceArbitration::drivenInstance() const noexcept
{
    if (list.empty())
        return 0;
    if (list.size() == 1 && ! arbitrationSet)
        return list.front().instanceId;
    uint32_t wanting = 0;
    int count = 0;
    for (const auto& entry : list)
        if (entry.wantsKnob)
        {
            wanting = entry.instanceId;
            ++count;
        }
    return count == 1 ? wanting : 0;
}

uint8_t KnobInstanceArbitration::targetState() const noexcept
{
    if (list.empty())
        return 0;
    return drivenInstance() != 0 ? 1 : 2;
}

bool KnobInstanceArbitration::add (uint32_t instanceId, bool wants)
{
    for (const auto& entry : list)
        if (entry.instanceId == instanceId)
            return entry.wantsKnob;
    const bool anyWants = std::any_of (list.begin(), list.end(), [] (const Entry& e) { return e.wantsKnob; });
    // A wish that loses is not remembered: while A holds the knob, B is listed with its flag down
    // and has to ask again later.
    const bool grant = wants && ! anyWants;
    if (grant)
    {
        arbitrationSet = true;
        lastGrantedInstance = instanceId;
    }
    list.push_back ({ instanceId, grant });
    return grant;
}

void KnobInstanceArbitration::remove (uint32_t instanceId)
{
    list.erase (std::remove_if (list.begin(), list.end(), [&] (const Entry& e) { return e.instanceId == instanceId; }), list.end());
    const bool anyWants = std::any_of (list.begin(), list.end(), [] (const Entry& e) { return e.wantsKnob; });
    // If A was granted the knob, released it and then leaves, a remaining lone B is driven again
    // without asking. If B leaves instead, arbitration stays set and A stays undriven.
    if (arbitrationSet && instanceId == lastGrantedInstance && ! anyWants)
    {
        arbitrationSet = false;
        lastGrantedInstance = 0;
    }
}

bool KnobInstanceArbitration::grant (uint32_t instanceId)
{
    const bool wasSet = arbitrationSet;
    // Set before the lookup, so even an unlisted id ends the lone-instance rule.
    arbitrationSet = true;
    const auto entry = std::find_if (list.begin(), list.end(), [&] (const Entry& e) { return e.instanceId == instanceId; });
    if (entry == list.end())
        return false;
    if (! wasSet || ! entry->wantsKnob)
        lastGrantedInstance = instanceId;
    for (auto& e : list)
        e.wantsKnob = e.instanceId == instanceId;
    return true;
}

bool KnobInstanceArbitration::request (uint32_t instanceId, bool want)
{
    const bool wasSet = arbitrationSet;
    arbitrationSet = true;
    const auto sender = std::find_if (list.begin(), list.end(), [&] (const Entry& e) { return e.instanceId == instanceId; });
    const bool listed = sender != list.end();
    if (listed && want)
    {
        if (! wasSet || ! sender->wantsKnob)
            lastGrantedInstance = instanceId;
        for (auto& entry : list)
            entry.wantsKnob = entry.instanceId == instanceId;
    }
    else if (listed)
    {
        // A release can be the first request of all. Its sender is noted here so that its removal
        // can reset arbitration; until then a lone sender is listed but not driven, target state
        // 2.
        if (! wasSet)
            lastGrantedInstance = instanceId;
        sender->wantsKnob = false;
    }
    return listed;
}
} // namespace RezovErizo
