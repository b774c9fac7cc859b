/*
 * Keeps one entry per knob key that says whether, and until when, the knob is held off. record
 * turns an outcome into an entry, and holds and nextBackOffEnd answer from it against the time the
 * caller passes in. failures picks the step on the back-off curve, and markProven notes a success
 * that can later reset it. All times must come from one clock, since they are compared and
 * subtracted.
 */
#include "knob/link/knob_hold_off_list.h"

#include "common/knob/knob_reconnect_curve.h"

#include <algorithm>

namespace RezovErizo
{
int64_t KnobHoldOffList::backOffMs (int32_t failures) noexcept
{
    return KnobReconnectCurve::threeQuarterMs (failures);
}

KnobHoldOffList::HoldOffEntry* KnobHoldOffList::findEntry (const std::string& key)
{
    for (auto& entry : entries)
        if (entry.key == key)
            return &entry;
    return nullptr;
}

const KnobHoldOffList::HoldOffEntry* KnobHoldOffList::find (const std::string& key) const
{
    for (auto& entry : entries)
        if (entry.key == key)
            return &entry;
    return nullptr;
}

bool KnobHoldOffList::isHeld (const HoldOffEntry& entry, int64_t nowMs) noexcept
{
    if (entry.kind == 1 || entry.kind == 3)
        return true;
    return entry.kind == 2 && nowMs < entry.until;
}

bool KnobHoldOffList::holds (const std::string& key, int64_t nowMs) const
{
    const auto* entry = find (key);
    return entry != nullptr && isHeld (*entry, nowMs);
}

int64_t KnobHoldOffList::nextBackOffEnd (int64_t nowMs) const
{
    int64_t earliest = -1;
    for (auto& entry : entries)
        if (entry.kind == 2 && entry.until > nowMs && (earliest < 0 || entry.until < earliest))
            earliest = entry.until;
    return earliest;
}

// Picks in three steps: the oldest stamp among entries of kind 0 or 3 or with a back-off run out,
// then the back-off that ends soonest, and last the oldest of what is left.
void KnobHoldOffList::evictOne (int64_t nowMs)
{
    auto pick = [this] (auto&& eligible, auto&& better) {
        auto chosen = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (eligible (*it) && (chosen == entries.end() || better (*it, *chosen)))
                chosen = it;
        return chosen;
    };
    auto byStamp = [] (const HoldOffEntry& a, const HoldOffEntry& b) { return a.stamp < b.stamp; };
    auto victim = pick (
        [nowMs] (const HoldOffEntry& e) { return e.kind == 0 || e.kind == 3 || (e.kind == 2 && nowMs >= e.until); }, byStamp);
    if (victim == entries.end())
        victim = pick ([] (const HoldOffEntry& e) { return e.kind == 2; },
                       [] (const HoldOffEntry& a, const HoldOffEntry& b) { return a.until < b.until; });
    if (victim == entries.end())
        victim = pick ([] (const HoldOffEntry&) { return true; }, byStamp);
    if (victim != entries.end())
        entries.erase (victim);
}

void KnobHoldOffList::record (const std::string& key, uint8_t kind, int64_t nowMs)
{
    HoldOffEntry* entry = findEntry (key);
    if (entry != nullptr)
    {
        // Proven at 10000, a record at 40000 or later starts from step 0 again; one at 39999 goes
        // on from the old step.
        if (entry->proven && nowMs - entry->provenAt >= provenResetMs)
            entry->failures = 0;
        entry->proven = false;
        if (kind == 0)
        {
            // failures stays, so a knob released now and failing later continues up the curve.
            entry->kind = 0;
            return;
        }
    }
    else
    {
        if (kind == 0)
            return;
        if (entries.size() >= maxEntries)
            evictOne (nowMs);
        entries.push_back (HoldOffEntry {});
        // Taken after push_back, which may move the entries; pointers from find or edit do not
        // outlive such a change either.
        entry = &entries.back();
        entry->key = key;
    }

    entry->stamp = ++sequence;
    if (kind == 1 || kind == 3)
    {
        entry->kind = kind;
        return;
    }
    entry->kind = 2;
    // The wait uses the step before it is raised: a first failure at 1000 holds until 1750, and
    // the second waits 1500 ms. failures stops at 5, the last step.
    entry->until = nowMs + backOffMs (entry->failures);
    if (entry->failures <= 4)
        entry->failures += 1;
}

void KnobHoldOffList::remove (const std::string& key)
{
    entries.erase (std::remove_if (entries.begin(), entries.end(), [&key] (const HoldOffEntry& e) { return e.key == key; }),
                   entries.end());
}

void KnobHoldOffList::markProven (const std::string& key, int64_t nowMs)
{
    if (auto* entry = findEntry (key))
    {
        entry->proven = true;
        entry->provenAt = nowMs;
    }
}
} // namespace RezovErizo
