#pragma once

#include "knob/link/knob_advertisement.h"
#include "knob/link/knob_hold_off_list.h"
#include "knob/link/knob_wifi_knob_table.h"
#include "knob/link/knob_wifi_pass_findings.h"
#include "knob/link/knob_wifi_sessions.h"
#include "knob/link/known_id_list.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo
{
/** The Wi-Fi carrier's knob table and dials: the rows of the knobs seen (KnobWifiKnobTable),
    Tilmet's allowlist of known knobs, the hold-offs, the pairing window and the knobs tried
    in it, Tilmet's dial orders and the pass counter, with the decisions made from them:
    which order is dialled or answered, which pairing candidate is dialled, what a
    sighting, a failure or a link's end does to a row.

    Threads: main's loop, the discovery thread and the sessions' threads call in. Its lock
    (mutex()) is the first of the carrier's three: every member but namesForTest (which
    takes it) and pairingWindowOpen (atomic) is called with it held; the dial decisions
    also with the sessions' lock held after it, since they read and start sessions.
    `pairingWindowOpen` is written with the lock held and read by the discovery thread's
    wait without it. */
class KnobWifiDialTable
{
public:
    using Row = KnobWifiKnobTable::Row;
    using AddressRecord = KnobWifiKnobTable::AddressRecord;

    struct DialOrder
    {
        uint8_t knobId[3] {};
        uint16_t orderNumber = 0;
        uint8_t reason = 0;
        uint8_t bypass = 0;
    };

    /** What the dial decisions reach in the rest of the carrier; called with both locks held. */
    class Dialer
    {
    public:
        virtual ~Dialer() = default;
        virtual bool stopping() const = 0;
        /** Starts a session for the knob at this address; false when it could not start. */
        virtual bool dial (const char* name, const uint8_t* knobId, uint8_t purpose, const AddressRecord& record,
                           const DialOrder* order) = 0;
        /** L_WIFI_DIAL_RESULT for a numbered order (nothing for order 0). */
        virtual void sendDialResult (const uint8_t* knobId, uint8_t outcome, uint16_t orderNumber, uint16_t linkId) = 0;
    };

    std::mutex& mutex() const noexcept { return lock; }
    std::atomic<bool> pairingWindowOpen { false };

    // ---- with the lock held ----

    /** A start or a stop: no row, no pass, no hold-off, no pairing tried, no order. */
    void clear();

    bool isKnown (const uint8_t* knobId) const;
    bool nameIsKnown (const char* name) const;
    /** Tilmet's allowlist; false when malformed. A known knob held as a refused pairing
        candidate is let go of that hold. */
    bool replaceAllowlist (const uint8_t* list, int64_t now);
    /** The pairing window opened or closed; false when it already was so. */
    bool setPairingWindow (bool open);
    /** Tilmet's dial order (the L_WIFI_DIAL payload), kept until it is dialled or answered. */
    void addDialOrder (const uint8_t* order);

    const Row* find (const char* name) const;
    size_t rowCount() const noexcept { return table.size(); }
    /** Keeps only the rows keep() says (the pairing window closed). */
    void keepRowsWhere (const std::function<bool (const Row&)>& keep);
    const KnobHoldOffList& holdOffs() const noexcept { return holdOffList; }

    /** Whether a knob so named, offering pairing or not, is worth a row. */
    bool isKnobOfInterest (const char* name, uint8_t pairing) const;
    /** A sighting: 0 not kept, 1 seen again, 2 a new row, 3 a new address. */
    uint8_t noteSighting (const char* name, const uint8_t* knobId, const KnobCarrier::Endpoint& endpoint, bool wanted,
                          const char* interfaceText);
    /** The watcher lost the knob: its row goes unless it has a link. */
    void forgetUnlinkedRow (const char* name);
    /** A discovery pass begins: its number. */
    uint64_t beginPass() noexcept { return ++passCounter; }
    /** A pass whose query went out: rows missed too often and old address records go. */
    void pruneAfterPass (uint64_t pass, const KnobWifiPassFindings& findings);
    /** The known knobs sighted in this pass, in row order. */
    void forEachKnownSighted (uint64_t pass, const std::function<void (const Row&)>& visit) const;
    /** A known knob, or one offering pairing while the window is open, has a row. */
    bool anyOfInterest() const;

    bool backoffPermits (uint8_t purpose, const char* name, int64_t now) const;
    /** A pairing session ended: the knob is dialled again only once sighted again. */
    void requireFreshSighting (const char* name);
    void countDialFailure (const char* name, const KnobCarrier::Endpoint& endpoint);
    /** A failed dial of the carrier's own: counted, and the row waits for a new pass and
        the reconnect curve (clock read only when the row exists). */
    void noteDialFailure (const char* name, const KnobCarrier::Endpoint& endpoint, const std::function<int64_t()>& clock);
    /** A hold-off of this kind unless the knob is held as a refused pairing candidate. */
    void holdOffUnlessRefused (const char* name, uint8_t kind, int64_t now);
    /** A link of the knob proved itself: its hold-off's failures start again. */
    void noteProven (const char* name, int64_t now);
    /** The knob's link came up at this address: its failures are forgotten. */
    void noteLinked (const char* name, const KnobCarrier::Endpoint& endpoint);
    void noteLinkGone (const char* name);
    /** The pairing flag of the knob's row, or the endpoint's when it has none. */
    uint8_t pairingOf (const char* name, uint8_t endpointPairing) const;
    /** A link's end: its hold-off, its row pinned for a refusal, the pairing candidate tried. */
    void recordLinkEnd (const char* name, const uint8_t* knobId, uint8_t purpose, uint8_t kind, bool byTilmet, int64_t now);

    /** Tilmet's dial orders: dialled, answered, or kept for a session still ending. */
    void processDialOrders (Dialer& dialer, KnobWifiSessions& sessions, int64_t now);
    /** The carrier's own dials: one pairing candidate while the window is open. */
    void chooseDials (Dialer& dialer, const KnobWifiSessions& sessions, int64_t now);

    // ---- taking the lock ----

    std::vector<std::string> namesForTest() const;

private:
    mutable std::mutex lock;
    WifiAllowlist allowlist;
    KnobWifiKnobTable table;
    uint64_t passCounter = 0;
    KnobHoldOffList holdOffList;
    std::vector<std::string> pairingTried;
    std::map<std::string, DialOrder> dialOrders;
};
} // namespace RezovErizo
