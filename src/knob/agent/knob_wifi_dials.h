#pragma once

#include "knob/agent/knob_link_entry.h"
#include "knob/agent/knob_pairing_state.h"
#include "knob/agent/knob_pairing_store.h"
#include "knob/agent/knob_session.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

namespace RezovErizo
{
/** What the child's Wi-Fi reports say of one remembered knob. */
struct KnobWifiDeviceRecord
{
    KnobPairingState::Id deviceId {};
    uint8_t advertisedState = 254; // 0 free, 1 in use, 2 busy, 3 away, 254 not seen, 255 unknown
    uint32_t advertisedBuild = 0;
    bool pendingSet = false;       // a report waits for the end of the discovery pass
    uint8_t pendingState = 254;
    uint8_t pendingPairing = 0;
    uint32_t pendingBuild = 0;
    int64_t pendingAt = 0;
    // What the session events keep of the knob.
    uint8_t transportPreference = 0; // 1 none, 2 Wi-Fi, 3 Bluetooth, as the knob announced it
    bool staleClaim = false;         // this computer's claiming session of it ended
    int64_t staleClaimAt = 0;
    bool recoverOpen = false; // getting the knob back after our claim ended while driven
    int64_t recoverOpenedAt = 0;
    int32_t recoverOrders = 0;
    int64_t recoverLastAt = 0;
    // Dial orders: the pending one, the last four retired, and the dial marks.
    bool orderPending = false;
    uint16_t orderId = 0;
    uint8_t orderPurpose = 0;
    int64_t orderSentAt = 0;
    std::array<std::pair<uint16_t, uint8_t>, 4> retiredOrders {};
    uint8_t retiredNext = 0;
    bool leftForClick = false, probeAsked = false, claimWanted = false, probeOwed = false, returnOwed = false;
    uint8_t advertisedPairing = 0; // the knob shows its pairing page
    uint8_t missCount = 0;         // complete passes in a row without an advertisement
    // The last Bluetooth retry-now asked for the knob, and one asked after a failed dial.
    bool bluetoothRetryAsked = false;
    int64_t bluetoothRetryAt = 0;
    bool bluetoothRetryAfterDial = false;
};

/** What the Wi-Fi dial table reaches of the engine; engine thread only. */
class KnobWifiDialsHost
{
public:
    virtual ~KnobWifiDialsHost() = default;
    virtual void trace (const juce::String& line) const = 0;
    virtual void logEvent (std::string_view source, std::string_view text) = 0;
    virtual const KnobPairingStore& store() const = 0;
    /** The pairing facts: the window and the held secret are read, the forget notices
        marked when their dial goes out. */
    virtual KnobPairingState& pairingState() = 0;
    /** The live links; a dial result names the link it made. */
    virtual std::map<uint16_t, KnobLinkEntry>& linkTable() = 0;
    /** The link child is connected and admitted. */
    virtual bool childAdmitted() const = 0;
    virtual bool sendToChild (uint8_t type, const uint8_t* payload, size_t size) = 0;
    /** Some instance is driven by the knob. */
    virtual bool driving() const = 0;
    virtual bool hasInstances() const = 0;
    virtual const KnobPairingState::ForgetNotice* findForgetNotice (const KnobPairingState::Id& id) const = 0;
    /** L_BLE_RETRY_NOW for the knob (see KnobEngine::askBluetoothRetryNow); true when sent. */
    virtual bool askBluetoothRetryNow (const KnobPairingState::Id& id, const char* reason, int64_t now, uint8_t attempt, bool force) = 0;
    /** The knob notes are looked at again on the next pass. */
    virtual void knobNotesChanged() = 0;
};

/** The Wi-Fi dial table: one record per remembered knob (and per knob owed a forget
    notice) of what the link child's Wi-Fi reports say of it, the discovery passes asked
    of the child and their cadence frame, the idle backoff of passes while a knob is
    missing, and the numbered L_WIFI_DIAL orders: the decision whether and why to dial,
    their results and timeouts, and what a finished order means for the knob.

    Threads: the engine thread calls everything. No lock: only that thread touches the
    table. The session events and the tick read and mark the records through records(). */
class KnobWifiDials
{
public:
    using Record = KnobWifiDeviceRecord;

    explicit KnobWifiDials (KnobWifiDialsHost& host) : host (host) {}

    std::map<uint64_t, Record>& records() noexcept { return table; }
    const std::map<uint64_t, Record>& records() const noexcept { return table; }
    /** The records brought in line with the store and the forget notices. */
    void syncWifiRecords();
    void ensureWifiRecord (const uint8_t* id);

    /** A new discovery pass, told to the child. */
    void requestWifiPass (int64_t now);
    /** L_WIFI_CADENCE again unless the child has seen the current pass id. */
    void sendWifiCadence();
    /** The cadence frame goes out again on the next sendWifiCadence. */
    void resendCadence() noexcept { cadenceMark = false; }
    uint16_t passId() const noexcept { return currentPass; }
    bool passPending() const noexcept { return passIsPending; }

    /** The dial decision: whether to dial the record's knob now and why, and the order.
        request: 0 nothing, 1 CLAIM, 2 PROBE. */
    void decideWifiDial (Record& record, uint8_t request, bool bypass, bool recover, bool offersAllowed, bool returnCheck,
                         int64_t now);
    /** What a finished dial order means for the knob: kind 1 linked, 2 refused, 3 failed. */
    void applyWifiDialOutcome (Record& record, uint8_t purpose, uint8_t kind);
    /** L_WIFI_STATE, checked: false when malformed. */
    bool onWifiState (const uint8_t* payload, int64_t now);
    /** L_WIFI_SIGHTING past its checks: a discovery pass ended; what it brought decides the dials. */
    void onWifiPassDone (uint16_t pass, bool complete, int64_t now);
    /** L_WIFI_DIAL_RESULT's rules: a result 1-6, an order id, a link exactly when linked. */
    static bool parseWifiDialResult (const uint8_t* payload) noexcept;
    /** L_WIFI_DIAL_RESULT past its checks: matched to its order. */
    void onWifiDialResult (const uint8_t* payload, int64_t now);
    /** A Wi-Fi link of the knob: dialled for it, or its session announced it. */
    bool findWifiLinkForDevice (const Record& record) const;
    /** The dial purpose's name in trace lines. */
    static juce::String dialPurposeName (uint8_t purpose);

    /** The tick's edge of driving: true on the first pass a loader is driven after a pass
        with none, when the network is looked at afresh. */
    bool driveStarted (bool driving) noexcept
    {
        const bool started = driving && ! wasDriving;
        wasDriving = driving;
        return started;
    }

    /** The tick's part: a pass the child never reported, the idle backoff, then the dial
        orders that had no result and the RECOVER window's pacing. */
    void tick (bool driving, int64_t now);
    /** The earliest time the tick's part has something to do. */
    int64_t earliestDeadline (int64_t now) const;

private:
    bool sendWifiDial (Record& record, uint8_t purpose, bool bypass, int64_t now);
    void retireOrder (Record& record);
    void tickDialOrders (bool driving, int64_t now);
    void tickIdleBackoff (int64_t now);

    KnobWifiDialsHost& host;
    std::map<uint64_t, Record> table;
    uint16_t nextDialOrder = 1;
    bool idleBackoffRunning = false;
    int32_t idleBackoffStep = 0;
    int64_t idleBackoffNext = 0;
    uint16_t currentPass = 0;
    bool passIsPending = false;
    int64_t passRequestedAt = 0;
    bool cadenceMark = false;
    uint16_t passIdSent = 0;
    bool wasDriving = false;
};
} // namespace RezovErizo
