// The Wi-Fi carrier's knob table: its rows, found by name, added, evicted and removed.
// Every member runs with the carrier's `lock` held (see the class comment).

#include "knob/link/knob_wifi_knob_table.h"

namespace RezovErizo
{
KnobWifiKnobTable::Row* KnobWifiKnobTable::find (const char* name)
{
    const int index = indexOf (name);
    return index < 0 ? nullptr : &rows[index];
}

int KnobWifiKnobTable::indexOf (const char* name) const
{
    for (size_t i = 0; i < rowCount; ++i)
        if (equalsIgnoringCase (rows[i].name, name))
            return static_cast<int> (i);
    return -1;
}

KnobWifiKnobTable::Row& KnobWifiKnobTable::append()
{
    Row& row = rows[rowCount++];
    row = Row {};
    return row;
}

void KnobWifiKnobTable::remove (size_t index)
{
    for (size_t i = index; i + 1 < rowCount; ++i)
        rows[i] = rows[i + 1];
    --rowCount;
}

bool KnobWifiKnobTable::evictForNewRow (bool fallbackToLast)
{
    int victim = -1;
    for (size_t i = 0; i < rowCount; ++i)
    {
        const Row& row = rows[i];
        if (row.pinned != 0 || row.hasLink != 0 || row.missCount <= 0)
            continue;
        if (victim < 0 || row.missCount > rows[victim].missCount)
            victim = static_cast<int> (i);
    }
    if (victim < 0 && fallbackToLast)
        for (size_t i = rowCount; i-- > 0 && victim < 0;)
            if (rows[i].pinned == 0 && rows[i].hasLink == 0)
                victim = static_cast<int> (i);
    if (victim < 0)
        return false;
    remove (static_cast<size_t> (victim));
    return true;
}

std::vector<std::string> KnobWifiKnobTable::names() const
{
    std::vector<std::string> out;
    for (size_t i = 0; i < rowCount; ++i)
        out.emplace_back (rows[i].name);
    return out;
}

const KnobWifiKnobTable::AddressRecord* KnobWifiKnobTable::bestRecord (const Row& row)
{
    const AddressRecord* best = nullptr;
    for (uint64_t i = 0; i < row.recordCount; ++i)
    {
        const AddressRecord& record = row.records[i];
        if (best == nullptr || record.failures < best->failures
            || (record.failures == best->failures && record.lastSeenPass > best->lastSeenPass))
            best = &record;
    }
    return best;
}

bool KnobWifiKnobTable::dialable (const AddressRecord* record)
{
    return record != nullptr && (record->endpoint.host[0] != 0 || record->endpoint.address[0] != 0)
        && record->endpoint.port != 0 && isProtocolCompatible (record->endpoint);
}
} // namespace RezovErizo
