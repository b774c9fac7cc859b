#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace RezovErizo
{
/** Per knob identity (a key text), whether a carrier must hold off from giving that knob
    a link again, and for how long: kind 1 and 3 hold until the knob is gone, kind 2 is a
    back-off that grows with each failure (750, 1500, 3000, 6000, 12000, then 22500 ms),
    kind 0 holds nothing. At most 42 entries; a new key evicts the least valuable one.

    Threads: no lock of its own; its owner calls it under the owner's lock. */
class KnobHoldOffList
{
public:
    static constexpr size_t maxEntries = 42;
    /** A proof at least this old makes the next failure start the curve again. */
    static constexpr int64_t provenResetMs = 30000;

    struct HoldOffEntry
    {
        std::string key;
        uint8_t kind = 0;
        int64_t until = 0;
        int32_t failures = 0;
        uint64_t stamp = 0;
        bool proven = false;
        int64_t provenAt = 0;
    };

    void record (const std::string& key, uint8_t kind, int64_t nowMs);
    void remove (const std::string& key);
    void markProven (const std::string& key, int64_t nowMs);
    void clear() { entries.clear(); }

    /** The entry of this key, or null. */
    const HoldOffEntry* find (const std::string& key) const;
    /** The same entry for changing its kind, failures or proof in place; null when none. */
    HoldOffEntry* edit (const std::string& key) { return findEntry (key); }
    /** True when an entry of this key holds at this time. */
    bool holds (const std::string& key, int64_t nowMs) const;
    static bool isHeld (const HoldOffEntry& entry, int64_t nowMs) noexcept;

    /** The earliest end of a kind-2 back-off after nowMs, or -1 when none runs. */
    int64_t nextBackOffEnd (int64_t nowMs) const;

    const std::vector<HoldOffEntry>& all() const noexcept { return entries; }

    /** The reconnect curve at step n, scaled by 0.75. */
    static int64_t backOffMs (int32_t failures) noexcept;

private:
    HoldOffEntry* findEntry (const std::string& key);
    void evictOne (int64_t nowMs);

    std::vector<HoldOffEntry> entries;
    uint64_t sequence = 0;
};
} // namespace RezovErizo
