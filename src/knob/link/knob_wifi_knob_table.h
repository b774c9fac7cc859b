#pragma once

#include "knob/link/knob_advertisement.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace RezovErizo
{
/** The Wi-Fi carrier's knob table: one row per knob seen on the local network (at most
    22), each with up to two address records, its miss and failure counts, its dial
    back-off and what its advertisement last said. Rows are found by name, ignoring
    letter case, and kept in the order they were added.

    Threads: no lock of its own. KnobWifiDialTable keeps it, and every call (from main's
    loop, the discovery thread and the sessions) is made with that table's lock held. */
class KnobWifiKnobTable
{
public:
    static constexpr size_t maxRows = 22;

    struct AddressRecord
    {
        KnobCarrier::Endpoint endpoint;
        uint64_t lastSeenPass = 0;
        int32_t failures = 0;
    };

    struct Row
    {
        char name[18] {};
        uint8_t knobId[3] {};
        uint8_t pairing = 0;
        AddressRecord records[2];
        uint64_t recordCount = 0;
        uint64_t lastSeenPass = 0;
        int32_t missCount = 0;
        int32_t failures = 0;
        int64_t nextDialAt = 0;
        uint64_t redialAfterPass = 0;
        char interfaceText[16] {};
        uint8_t pinned = 0;
        uint8_t hasLink = 0;
        uint8_t serviceState = knobStateUnknown;
        char firmware[24] {};
        uint64_t lastSightedPass = 0;
    };

    size_t size() const noexcept { return rowCount; }
    bool full() const noexcept { return rowCount == maxRows; }
    Row& operator[] (size_t index) noexcept { return rows[index]; }
    const Row& operator[] (size_t index) const noexcept { return rows[index]; }

    /** The row of a name, ignoring letter case; null when none. */
    Row* find (const char* name);
    /** The index of a name's row, ignoring letter case; -1 when none. */
    int indexOf (const char* name) const;
    /** A new empty row at the end; only when the table is not full. */
    Row& append();
    void remove (size_t index);
    void clear() noexcept { rowCount = 0; }
    /** Makes room for a new row: removes the unpinned row without a link that was missed
        the most passes (or, with fallbackToLast, the last such row). False when none may go. */
    bool evictForNewRow (bool fallbackToLast);
    std::vector<std::string> names() const;

    /** The record to dial: the fewest failures, then the one seen most recently. */
    static const AddressRecord* bestRecord (const Row& row);
    /** The record names a host or an address, a port, and a protocol this carrier speaks. */
    static bool dialable (const AddressRecord* record);

private:
    Row rows[maxRows];
    size_t rowCount = 0;
};
} // namespace RezovErizo
