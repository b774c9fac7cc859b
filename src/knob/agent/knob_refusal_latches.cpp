// The refusal latches' table. Engine thread only, no locks.

#include "knob/agent/knob_refusal_latches.h"

namespace RezovErizo
{
namespace
{
bool isIdle (const KnobRefusalLatch& latch) noexcept
{
    // These are the default values of the three fields. The carrier, times and stamp don't count,
    // so a latch that differs only in those is still erased.
    return latch.busyCount == 0 && latch.dropCount == 16 && latch.link == 0;
}
} // namespace

KnobRefusalLatch* KnobRefusalLatches::findOrAdd (uint8_t kind, uint64_t value)
{
    const Key key { kind, value };
    if (const auto found = latches.find (key); found != latches.end())
        return &found->second;
    // Reached only for a missing key, so a full table still returns an existing latch without
    // evicting another.
    if (latches.size() >= maxLatches && ! evict())
        return nullptr;
    // A new latch has stamp 0 and counts as the oldest of its group until touch is called.
    return &latches[key];
}

void KnobRefusalLatches::eraseIfIdle (uint8_t kind, uint64_t value)
{
    if (const auto found = latches.find ({ kind, value }); found != latches.end() && isIdle (found->second))
        latches.erase (found);
}

bool KnobRefusalLatches::evict()
{
    auto victim = latches.end();
    for (auto it = latches.begin(); it != latches.end(); ++it)
    {
        if (it->second.link != 0)
            continue;
        if (victim == latches.end())
        {
            victim = it;
            continue;
        }
        const bool saturated = it->second.dropCount == 16, victimSaturated = victim->second.dropCount == 16;
        // Saturation outranks age: a saturated latch with stamp 9 goes before an unsaturated one
        // with stamp 3.
        if ((saturated && ! victimSaturated) || (saturated == victimSaturated && it->second.useStamp < victim->second.useStamp))
            victim = it;
    }
    if (victim == latches.end())
        return false;
    latches.erase (victim);
    return true;
}
} // namespace RezovErizo
