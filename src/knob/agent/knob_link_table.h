#pragma once

#include "knob/agent/knob_link_entry.h"
#include "knob/agent/knob_link_table_host.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace RezovErizo
{
/** The link table: one entry, with its knob session, per live link the admitted link
    child reported; the links the engine closed and must not serve while the child still
    lists them, with the counts of closes said again; the Bluetooth bond facts reported
    before a link's up edge; the links answered BUSY; and what the session-event handling
    reads of a link that just left the table (its claiming time). It brings the table in
    line with the child's edges and live-link sets, routes device bytes to the sessions,
    and keeps what the pairing policy reads of each link (KnobPairingState::links) in
    line with the link's session.

    Threads: the engine thread calls everything. No lock: only that thread touches the
    table. Other collaborators of the engine set the entry fields that are theirs (a
    dial's purpose, the claim marks, welcomed) through entries(). */
class KnobLinkTable
{
public:
    /** The most links alive at once; the child keeps to the same limit. */
    static constexpr size_t maxLinks = 21;

    using Entry = KnobLinkEntry;
    using Closed = KnobClosedLink;

    explicit KnobLinkTable (KnobLinkTableHost& host) : host (host) {}

    const std::map<uint16_t, Entry>& entries() const noexcept { return links; }
    std::map<uint16_t, Entry>& entries() noexcept { return links; }
    const std::map<uint16_t, Closed>& closedMemory() const noexcept { return closedLinks; }
    const std::map<uint16_t, uint32_t>& recloseCounts() const noexcept { return recloseCounters; }
    bool isLive (uint16_t link) const { return links.count (link) != 0; }

    /** The session of a live link; null when the link is not live. */
    KnobHost::Session* sessionOf (uint16_t link) const;
    /** What the pairing policy reads of a link, brought in line with its session. */
    void syncLinkFacts (uint16_t link);

    /** L_CARRIER with edge 1, or a lost up edge found by reconciliation. */
    void onCarrierUp (uint8_t carrier, uint16_t link, int64_t now);
    /** L_CARRIER with edge 0. */
    void onCarrierDown (uint8_t carrier, uint16_t link, int64_t now);
    /** Removes a live link and hands its session's last word to the session output. */
    void endLink (uint16_t link, int64_t now);
    /** Remembers that the engine closed the link and orders the child to close it. */
    void closeLink (uint8_t carrier, uint16_t link, uint8_t reason, uint8_t hold);
    void closeAndEndLink (uint16_t link, uint8_t reason, uint8_t hold, int64_t now);
    /** Every live link ended and the table's memory cleared (the child is gone). */
    void dropAll (int64_t now);
    /** L_LINKS, checked: false (nothing changed) when the set is malformed. */
    bool reconcileLiveLinks (const uint8_t* payload, size_t size, int64_t now);
    /** L_WIRE_RX: the bytes go to the live link's session. */
    void routeWireBytes (uint8_t carrier, bool start, uint16_t link, const uint8_t* bytes, size_t size, int64_t now);
    /** L_BLE_BOND: the bond fact of a link whose up edge is still to come. */
    void onBondFact (uint16_t link, uint8_t fact);

    /** A link whose session the knob answered BUSY. */
    void markBusy (uint16_t link) { busyLinks.insert (link); }
    size_t busyCount() const noexcept { return busyLinks.size(); }
    /** Forgets the busy links whose session is no longer closed as BUSY and returns the
        others, in ascending link id. */
    std::vector<uint16_t> pruneBusyLinks();

    /** Takes the claiming time kept for a link (0 when none): the live entry's, or the
        one of the link being ended right now. */
    uint64_t takeClaimedAt (uint16_t link);
    /** Marks the time a live link carried this computer's claim. */
    void markClaim (uint16_t link, int64_t now);

private:
    KnobLinkTableHost& host;
    std::map<uint16_t, Entry> links;
    std::map<uint16_t, Closed> closedLinks;
    std::map<uint16_t, uint32_t> recloseCounters;
    std::map<uint16_t, uint8_t> bondFacts; // reported before the link's up edge
    std::set<uint16_t> busyLinks;
    uint64_t linkSerial = 0;
    bool endingAllLinks = false;
    /** The link end's context: the claiming time of a link no longer in the table. */
    struct EndedLinkContext
    {
        bool active = false;
        uint16_t link = 0;
        uint64_t claimedAt = 0;
    } endedLink;
};
} // namespace RezovErizo
