// The Wi-Fi dial table: the records of what the link child's Wi-Fi reports say of each
// remembered knob, the discovery passes and their cadence frame, the idle backoff, the
// decision whether and why to dial a knob, the numbered L_WIFI_DIAL orders to the link
// child, their results and timeouts, and what a finished order means for the knob.
// Engine thread only, no locks.

#include "knob/agent/knob_wifi_dials.h"

#include "common/knob/knob_local_frame.h"
#include "common/knob/knob_reconnect_curve.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

// An order still pending after this long counts as failed. `tickDialOrders` and `earliestDeadline`
// both use the constant, so the engine wakes when the timeout is due.
constexpr int64_t kOrderLifeMs = 3000;
constexpr int64_t kPassRetryMs = 3200;
juce::String resultName (uint8_t result)
{
    static const char* names[] = { "?", "LINKED", "REFUSED", "UNREACHABLE", "HELD", "NOT_KNOWN", "NO_SIGHTING" };
    // Entry 0 also stands for results outside 1 to 6, which keeps the index inside the table.
    return names[result <= 6 ? result : 0];
}
} // namespace

juce::String KnobWifiDials::dialPurposeName (uint8_t purpose)
{
    static const char* names[] = { "none", "CLAIM", "PROBE", "RECOVER", "PAIR_WINDOW", "FORGET_TELL", "FIRMWARE_OFFER", "FIRMWARE_CONFIRM", "RETURN" };
    return names[purpose <= 8 ? purpose : 0];
}

// A link counts on either of two grounds: the mark `onWifiDialResult` put on it, or the device id
// its session holds. The session need not be established, so a link still coming up already holds
// back a second dial.
bool KnobWifiDials::findWifiLinkForDevice (const Record& record) const
{
    const auto key = knobIdKey (record.deviceId.data());
    for (const auto& [link, entry] : host.linkTable())
        if (entry.carrier == 1
            && ((entry.wifiDialPurpose != 0 && entry.wifiDeviceKey == key)
                || (entry.session != nullptr && entry.session->deviceId() == record.deviceId)))
            return true;
    return false;
}

// Moves the pending order into a ring of four, so that a late result can still be matched to its
// purpose. After slot 3 the index returns to 0, and a fifth retirement overwrites the oldest
// entry.
void KnobWifiDials::retireOrder (Record& record)
{
    record.retiredOrders[record.retiredNext] = { record.orderId, record.orderPurpose };
    record.retiredNext = static_cast<uint8_t> ((record.retiredNext + 1) % record.retiredOrders.size());
    record.orderPending = false;
}

// Sends one numbered order and makes it the record's pending one. False means nothing went out and
// nothing changed: the number is not used up and an earlier pending order stays in place.
bool KnobWifiDials::sendWifiDial (Record& record, uint8_t purpose, bool bypass, int64_t nowMs)
{
    if (! host.childAdmitted() || nextDialOrder == 0)
        return false;
    const uint16_t order = nextDialOrder;
    // Id bytes 3 to 5 name the knob, the same three that the child's reports are matched by. The
    // order number goes low byte first: order 0x0102 is sent as 02 01.
    const uint8_t payload[8] = { record.deviceId[3], record.deviceId[4], record.deviceId[5], purpose, uint8_t (bypass ? 1 : 0), 0,
                                 uint8_t (order & 0xFF), uint8_t (order >> 8) };
    if (! host.sendToChild (LocalFrame::L_WIFI_DIAL, payload, sizeof (payload)))
        return false;
    // The count goes from 0xFFFF to 1 and skips 0, because 0 marks an empty retired slot and
    // `parseWifiDialResult` refuses it as an order number.
    nextDialOrder = static_cast<uint16_t> (order == 0xFFFF ? 1 : order + 1);
    // The replaced order is retired after the new frame has gone out; its result may still arrive,
    // but it no longer decides anything.
    if (record.orderPending)
        retireOrder (record);
    record.orderPending = true;
    record.orderId = order;
    record.orderPurpose = purpose;
    record.orderSentAt = nowMs;
    // Purpose 3 is RECOVER. `tickDialOrders` spaces and limits its orders by this count and time,
    // so they move only when a frame was really sent.
    if (purpose == 3)
    {
        ++record.recoverOrders;
        record.recoverLastAt = nowMs;
    }
    // Purpose 5 is FORGET_TELL. Marking the notice here, at sending and not at success, is what
    // stops `decideWifiDial` from choosing it again for the same notice.
    if (purpose == 5)
        for (auto& owed : host.pairingState().forgetNoticesOwed)
            if (owed.id == record.deviceId)
                owed.dialled = true;
    host.trace ("knob: wifi: dial order " + juce::String (order) + " to device " + KnobPairingStore::idText (record.deviceId.data()) + " "
                + dash + " " + dialPurposeName (purpose) + (bypass ? " (bypassing a backoff hold)" : ""));
    return true;
}

// Picks at most one purpose by a fixed order of precedence: RETURN, FORGET_TELL, RECOVER, CLAIM,
// PROBE, then PAIR_WINDOW. `offersAllowed` opens the pairing case and `returnCheck` the RETURN
// case; `request` carries what `onWifiPassDone` wants for the active knob.
void KnobWifiDials::decideWifiDial (Record& record, uint8_t request, bool bypass, bool recover, bool offersAllowed,
                                 bool returnCheck, int64_t nowMs)
{
    const auto& id = record.deviceId;
    const uint8_t advertised = record.advertisedState;
    const bool remembered = ! host.store().damaged && host.store().find (id.data()) != nullptr;
    bool established = false, establishedWifi = false, establishedOther = false;
    // Sessions are split by carrier because RETURN needs one that is established on another
    // carrier and none on Wi-Fi.
    for (const auto& [link, entry] : host.linkTable())
        if (entry.session != nullptr && entry.session->isEstablished() && entry.session->deviceId() == id)
        {
            established = true;
            (entry.carrier == 1 ? establishedWifi : establishedOther) = true;
        }
    const bool wifiLinked = findWifiLinkForDevice (record);
    const bool isActive = ! KnobPairingStore::isNone (host.store().active.data()) && host.store().active == id;
    const bool driving = host.driving();
    const auto* notice = host.findForgetNotice (id);
    const bool noticeOwed = notice != nullptr && ! notice->dialled;

    bool wantReturn = false;
    if (returnCheck)
    {
        // The debt is cleared by the check itself; it is set again below if an order is still in
        // the way.
        record.returnOwed = false;
        // RETURN moves a knob back to Wi-Fi: it is active, driven, connected over another carrier,
        // and announced Wi-Fi (2) as its preference. A knob not seen on the network (254) is left
        // where it is.
        wantReturn = advertised != 254 && ! wifiLinked && ! establishedWifi && establishedOther && record.transportPreference == 2
                  && isActive && driving;
    }
    const auto& window = host.pairingState().window;
    // Pairing is wanted for a remembered knob that shows its pairing page, while the window is
    // under 120000 ms old and has a code other than 0xFFFF, or while a secret is held for this
    // very knob.
    const bool pairingWanted = remembered && offersAllowed && record.advertisedPairing != 0
                            && ((window.open && nowMs - window.openedAt < 120000 && window.code != 0xFFFF)
                                || (host.pairingState().heldSecret.held && host.pairingState().heldSecret.id == id));

    uint8_t purpose = 0;
    bool withBypass = false;
    // RETURN is tested first because it is the one purpose that applies while the knob has a
    // session; the next test ends the decision for any other connected knob.
    if (wantReturn)
        purpose = 8;
    else if (established || wifiLinked)
        return;
    else if (noticeOwed && advertised < 4)
        purpose = 5, withBypass = true; // tell a forgotten knob once that it was dropped
    else if (advertised == 255)
        return;
    else if (recover)
        purpose = 3, withBypass = true;
    else if (request == 1 && (advertised == 0 || bypass))
        purpose = 1, withBypass = bypass;
    else if (request == 2 && advertised == 1)
        purpose = 2;
    else if (pairingWanted && advertised < 4)
        purpose = 4, withBypass = true;
    if (purpose == 0)
        return;

    // With an order pending, RETURN is put off and taken up when that order ends. RECOVER,
    // FORGET_TELL and a bypassing CLAIM replace the order; a plain CLAIM, a PROBE or a PAIR_WINDOW
    // is dropped for now.
    if (record.orderPending)
    {
        if (purpose == 8)
        {
            record.returnOwed = true;
            return;
        }
        if (! (purpose == 3 || purpose == 5 || (purpose == 1 && bypass)))
            return;
    }
    sendWifiDial (record, purpose, withBypass, nowMs);
}

void KnobWifiDials::applyWifiDialOutcome (Record& record, uint8_t purpose, uint8_t kind)
{
    // Remembered so that the trace and the log entry below appear on the change to left-for-click,
    // not on each further refusal.
    const bool wasLeft = record.leftForClick;
    // A PROBE that is refused leaves the knob for a click, one that links settles the question,
    // and one that fails is owed again, which makes a later pass repeat it. A refused CLAIM also
    // leads to a PROBE.
    if (purpose == 2)
    {
        if (kind == 2)
        {
            record.leftForClick = true;
            record.probeAsked = false;
        }
        else if (kind == 1)
            record.probeAsked = false;
        else if (kind == 3)
            record.probeOwed = true;
    }
    else if (purpose == 1 && kind == 2)
        record.probeOwed = true;
    if (! wasLeft && record.leftForClick)
    {
        host.trace ("knob: wifi: device " + KnobPairingStore::idText (record.deviceId.data()) + " refused our PROBE " + dash
                    + " it is in use on another computer; it is not taken until clicked");
        host.logEvent ("wifi", "a knob in use on another computer refused our probe - left for a click");
    }
}

void KnobWifiDials::onWifiDialResult (const uint8_t* payload, int64_t nowMs)
{
    // Must come before the search below: the sync can erase records, and a pointer taken earlier
    // could dangle.
    syncWifiRecords();
    const uint8_t result = payload[3];
    const uint16_t order = LocalFrame::readU16 (payload + 4);
    const uint16_t link = LocalFrame::readU16 (payload + 6);
    Record* record = nullptr;
    for (auto& [key, r] : table)
        if (std::memcmp (r.deviceId.data() + 3, payload, 3) == 0)
        {
            record = &r;
            break;
        }
    uint8_t purpose = 0;
    bool found = false, current = false;
    // `current` means the result answers the pending order and may change the knob's state. A
    // match among the retired orders sets `found` alone, which is enough for the trace and for
    // marking a link.
    if (record != nullptr && record->orderPending && record->orderId == order)
    {
        purpose = record->orderPurpose;
        record->orderPending = false;
        found = current = true;
    }
    else if (record != nullptr)
        for (auto& retired : record->retiredOrders)
            if (retired.first != 0 && retired.first == order)
            {
                purpose = retired.second;
                // Clearing the number uses the entry up, so a second result with the same order
                // number is ignored.
                retired.first = 0;
                found = true;
                break;
            }
    if (! found)
        host.trace ("knob: wifi: a dial result (" + resultName (result) + ", order " + juce::String (order) + ") for no order of this helper "
                    + dash + " ignored");
    else
    {
        host.trace ("knob: wifi: dial order " + juce::String (order) + " (" + dialPurposeName (purpose) + ") -> " + resultName (result)
                    + (result == 1 ? " on link " + juce::String (link) : juce::String())
                    + (current ? juce::String() : " (a replaced or timed-out order: it decides nothing)"));
        if (result == 1)
        {
            // The link may already have gone by the time its result is handled, so it is looked up
            // and its carrier checked before it is marked.
            const auto live = host.linkTable().find (link);
            if (live != host.linkTable().end() && live->second.carrier == 1)
            {
                // A late result may mark a link that has no purpose yet, but does not overwrite
                // the mark of another order.
                if (live->second.wifiDialPurpose == 0 || current)
                {
                    live->second.wifiDialPurpose = purpose;
                    live->second.wifiDeviceKey = knobIdKey (record->deviceId.data());
                }
                // A link without an established session does not count as success yet, so the
                // linked outcome is not applied here in that case.
                if (current && live->second.session != nullptr && live->second.session->isEstablished())
                    applyWifiDialOutcome (*record, purpose, 1);
            }
        }
        else if (current)
        {
            // REFUSED keeps its own kind; results 3 to 6 all become kind 3. HELD (4), for example,
            // counts as a failed dial.
            applyWifiDialOutcome (*record, purpose, result == 2 ? 2 : 3);
            // The driven, active knob cannot be reached over Wi-Fi: try Bluetooth, once per episode.
            const bool active = ! KnobPairingStore::isNone (host.store().active.data()) && host.store().active == record->deviceId;
            // Bluetooth is tried after UNREACHABLE or NO_SIGHTING on a CLAIM or RECOVER, unless a
            // retry was asked less than 6000 ms ago. The episode mark is set only if the request
            // was sent, and `onWifiPassDone` clears it when the knob reappears.
            if ((result == 3 || result == 6) && (purpose == 1 || purpose == 3) && active && host.driving()
                && ! record->bluetoothRetryAfterDial && ! (record->bluetoothRetryAsked && nowMs - record->bluetoothRetryAt < 6000)
                && host.askBluetoothRetryNow (record->deviceId, "the Wi-Fi dial failed", nowMs, 0, true))
                record->bluetoothRetryAfterDial = true;
        }
    }
    // The order that held back a RETURN is finished, so the check is made again with today's state
    // instead of sending a RETURN decided earlier.
    if (record != nullptr && record->returnOwed && ! record->orderPending)
    {
        record->returnOwed = false;
        decideWifiDial (*record, 0, false, false, false, true, nowMs);
    }
}

// Turns the staged reports into the advertised state, compares it with the state before, and from
// that change chooses a request for `decideWifiDial`. Records are updated even when the pass is
// not the pending one.
void KnobWifiDials::onWifiPassDone (uint16_t pass, bool complete, int64_t nowMs)
{
    syncWifiRecords();
    // A late end of an older pass does not complete the current one: with pass 8 pending, the end
    // of pass 7 leaves `passIsPending` set.
    const bool completes = pass != 0 && passIsPending && pass == currentPass;
    if (completes)
        passIsPending = false;
    const bool driving = host.driving();
    const bool anyActive = ! KnobPairingStore::isNone (host.store().active.data());
    for (auto& [key, record] : table)
    {
        // A stale claim reads as "not seen", so an "in use" left over from this computer's own
        // ended session is not taken for use by someone else.
        const uint8_t previous = record.staleClaim ? 254 : record.advertisedState;
        const bool hadPending = record.pendingSet;
        if (hadPending)
        {
            record.advertisedState = record.pendingState;
            record.advertisedPairing = record.pendingPairing;
            record.advertisedBuild = record.pendingBuild;
            record.missCount = 0;
            // The stale mark survives only an "in use" report received before the claim ended.
            // With the claim ended at 10000, a report from 9800 keeps it and one from 10050 clears
            // it.
            record.staleClaim = record.staleClaim && record.pendingState == 1 && record.pendingAt < record.staleClaimAt;
            record.pendingSet = false;
        }
        else if (complete)
        {
            // A knob is given up after three complete passes in a row without a report; one report
            // sets the count back to 0. Incomplete passes prove nothing about absence and are not
            // counted.
            if (record.missCount < 3)
                ++record.missCount;
            if (record.missCount >= 3)
            {
                record.advertisedState = 254;
                record.advertisedPairing = 0;
                record.staleClaim = false;
            }
        }
        const uint8_t effective = record.staleClaim ? 254 : record.advertisedState;

        // A wanted claim is not decided on old data while its pass is still running. Request 0
        // still lets a forget notice, a pairing or a RETURN through, and `claimWanted` stays set
        // for the next call.
        if (record.claimWanted && passIsPending && ! completes)
        {
            decideWifiDial (record, 0, false, false, true, hadPending, nowMs); // the claim waits for its pass
            continue;
        }
        bool established = false;
        for (const auto& [link, entry] : host.linkTable())
            established = established
                       || (entry.session != nullptr && entry.session->isEstablished() && entry.session->deviceId() == record.deviceId);
        const bool wasAway = previous == 254 || previous == 255 || previous == 3;
        if (wasAway && effective == 0 && ! (record.bluetoothRetryAsked && nowMs - record.bluetoothRetryAt < 6000))
            host.askBluetoothRetryNow (record.deviceId, "the knob reappeared free on the network", nowMs, 0, false);
        if (wasAway && effective <= 2)
            record.bluetoothRetryAfterDial = false;
        // A probe still owed is taken up after a complete pass, or after an incomplete one that
        // brought a report of this knob.
        const bool probeTriggers = record.probeOwed && (complete || hadPending);
        // The first match wins: 1 a wanted claim, 6 an owed probe, 3 newly in use while driven
        // without a session, 2 back from away. Below, 1 overrides a knob left for a click; the
        // others can start a probe.
        const uint8_t trigger = record.claimWanted                                          ? 1
                              : probeTriggers                                               ? 6
                              : effective == 1 && previous != 1 && driving && ! established ? 3
                              : wasAway && effective < 3                                    ? 2
                                                                                            : 0;
        record.claimWanted = false;
        if (probeTriggers)
            record.probeOwed = false;
        if (trigger == 1)
            record.leftForClick = record.probeAsked = false;

        uint8_t request = 0;
        // Claims and probes are for the active knob, while driven and without a session. The
        // remaining records go on with request 0 and can still be dialled for a notice or a
        // pairing.
        const bool chosen = anyActive && host.store().active == record.deviceId;
        if (chosen && driving && ! established)
        {
            if (record.leftForClick && trigger != 1)
                request = 0;
            else if (effective == 1)
            {
                // `probeAsked` repeats the probe on later passes until an outcome clears it, even
                // if no new trigger occurs.
                if (record.probeAsked || trigger == 1 || trigger == 2 || trigger == 3 || trigger == 6)
                {
                    record.probeAsked = true;
                    request = 2;
                }
            }
            else if (effective == 0)
            {
                // A knob that turns free before its probe was settled is not claimed. A wanted
                // claim has cleared `probeAsked` above and so reaches the CLAIM request.
                if (record.probeAsked)
                {
                    record.leftForClick = true;
                    record.probeAsked = false;
                    host.trace ("knob: wifi: device " + KnobPairingStore::idText (record.deviceId.data())
                                + " turned free with a probe still owed " + dash + " left for a click (not taken automatically)");
                    host.logEvent ("wifi", "the knob turned free with a probe owed - left for a click");
                }
                else
                    request = 1;
            }
        }
        decideWifiDial (record, request, false, false, true, hadPending, nowMs);
    }
    host.knobNotesChanged();
    // Sends the cadence frame again if the current pass id has not reached the child yet;
    // otherwise it does nothing.
    sendWifiCadence();
}

void KnobWifiDials::tickIdleBackoff (int64_t nowMs)
{
    // Passes while something is missing: a remembered knob with no established session
    // (with an instance to drive it), or knobs owed a notice.
    bool missing = false;
    if (host.hasInstances() && ! host.store().damaged)
        for (const auto& record : host.store().records)
        {
            bool established = false;
            for (const auto& [link, entry] : host.linkTable())
                established = established
                           || (entry.session != nullptr && entry.session->isEstablished() && entry.session->deviceId() == record.id);
            missing = missing || ! established;
        }
    missing = missing || ! host.pairingState().forgetNoticesOwed.empty();
    if (! missing)
    {
        // Stopping the backoff makes the next missing knob start over with an immediate pass and a
        // 1000 ms wait.
        idleBackoffRunning = false;
        return;
    }
    const auto interval = [] (int32_t step) { return std::min<int64_t> (KnobReconnectCurve::baseMs (step), 3000); };
    if (! idleBackoffRunning)
    {
        idleBackoffRunning = true;
        idleBackoffStep = 0;
        idleBackoffNext = nowMs + 1000;
        requestWifiPass (nowMs);
        return;
    }
    if (nowMs < idleBackoffNext)
        return;
    // The step stops growing once the interval reaches its 3000 ms cap. It is raised before the
    // next time is computed, so each wait already uses the new step.
    if (interval (idleBackoffStep) <= 2999)
        ++idleBackoffStep;
    idleBackoffNext = nowMs + interval (idleBackoffStep);
    requestWifiPass (nowMs);
}

void KnobWifiDials::tickDialOrders (bool driving, int64_t nowMs)
{
    for (auto& [key, record] : table)
    {
        if (record.orderPending && nowMs - record.orderSentAt >= kOrderLifeMs)
        {
            const auto purpose = record.orderPurpose;
            host.trace ("knob: wifi: dial order " + juce::String (record.orderId) + " (" + dialPurposeName (purpose) + ") to device "
                        + KnobPairingStore::idText (record.deviceId.data()) + " had no result in 3000 ms " + dash + " UNREACHABLE");
            // Retired first, so that a late result finds it as an old order and the outcome is not
            // applied twice. This also frees the record for the owed RETURN below.
            retireOrder (record);
            applyWifiDialOutcome (record, purpose, 3);
            if (record.returnOwed && ! record.orderPending)
            {
                record.returnOwed = false;
                decideWifiDial (record, 0, false, false, false, true, nowMs);
            }
        }
        // An open window sends up to five RECOVER orders, at least 1000 ms apart, and closes early
        // if the knob is no longer active or driven.
        if (! record.recoverOpen)
            continue;
        const bool activeWhileDriving = driving && ! KnobPairingStore::isNone (host.store().active.data())
                                     && host.store().active == record.deviceId;
        // A pending RECOVER order holds the window open past 5000 ms. Opened at 0 with an order
        // sent at 4800, it stays open until that order is answered or times out at 7800.
        if (! activeWhileDriving)
            record.recoverOpen = false;
        else if (record.orderPending && record.orderPurpose == 3)
            continue;
        else if (nowMs - record.recoverOpenedAt >= 5000)
        {
            record.recoverOpen = false;
            host.trace ("knob: wifi: RECOVER of device " + KnobPairingStore::idText (record.deviceId.data()) + " ran out of its window unanswered "
                        + dash + " the next completed pass decides");
        }
        else if (record.recoverOrders < 5 && (record.recoverOrders == 0 || nowMs - record.recoverLastAt >= 1000))
            decideWifiDial (record, 0, false, true, false, false, nowMs);
    }
}

void KnobWifiDials::ensureWifiRecord (const uint8_t* id)
{
    if (KnobPairingStore::isNone (id))
        return;
    const auto key = knobIdKey (id);
    // An existing record is left untouched, so repeated syncs keep its orders, marks and
    // advertised state.
    if (table.count (key) != 0)
        return;
    Record record;
    std::memcpy (record.deviceId.data(), id, 8);
    table[key] = record;
}

void KnobWifiDials::syncWifiRecords()
{
    // Collects the keys that may stay. With a damaged store these come from the forget notices
    // alone, so the other records go.
    std::set<uint64_t> wanted;
    if (! host.store().damaged)
        for (const auto& record : host.store().records)
        {
            ensureWifiRecord (record.id.data());
            wanted.insert (knobIdKey (record.id.data()));
        }
    for (const auto& owed : host.pairingState().forgetNoticesOwed)
    {
        ensureWifiRecord (owed.id.data());
        wanted.insert (knobIdKey (owed.id.data()));
    }
    // Erasing a record also drops its pending and retired orders; references to it must not be
    // held across a sync.
    for (auto it = table.begin(); it != table.end();)
        it = wanted.count (it->first) == 0 ? table.erase (it) : std::next (it);
}

bool KnobWifiDials::onWifiState (const uint8_t* payload, int64_t nowMs)
{
    const uint8_t state = payload[3], pairingFlag = payload[4];
    const uint32_t build = LocalFrame::readU32 (payload + 6);
    // Accepted states are 0 to 3, 254 and 255. "Not seen" (254) must come without a pairing flag
    // or build, and byte 5 must be 0.
    if ((state > 3 && state < 254) || pairingFlag > 1 || payload[5] != 0 || (state == 254 && (pairingFlag != 0 || build != 0)))
        return false;
    syncWifiRecords();
    for (auto& [key, record] : table)
        if (std::memcmp (record.deviceId.data() + 3, payload, 3) == 0)
        {
            // The report is staged and takes effect in `onWifiPassDone`; a second report before
            // then replaces the first.
            record.pendingSet = true;
            record.pendingState = state;
            record.pendingPairing = state == 254 ? 0 : pairingFlag;
            record.pendingBuild = state == 254 ? 0 : build;
            record.pendingAt = nowMs;
            break;
        }
    // A well-formed report of a knob that has no record is still true: false is kept for malformed
    // payloads.
    return true;
}

bool KnobWifiDials::parseWifiDialResult (const uint8_t* payload) noexcept
{
    const uint8_t result = payload[3];
    const uint16_t order = LocalFrame::readU16 (payload + 4);
    const uint16_t link = LocalFrame::readU16 (payload + 6);
    // A link id must be present exactly when the result is LINKED: result 1 with link 0 is
    // refused, and so is result 3 with link 7.
    return result >= 1 && result <= 6 && order != 0 && (link != 0) == (result == 1);
}

void KnobWifiDials::requestWifiPass (int64_t nowMs)
{
    // Pass ids skip 0 when they wrap, because `onWifiPassDone` does not accept 0 as completing a
    // pass. The new id replaces a pass still pending.
    currentPass = static_cast<uint16_t> (currentPass == 0xFFFF ? 1 : currentPass + 1);
    passIsPending = true;
    passRequestedAt = nowMs;
    sendWifiCadence();
}

void KnobWifiDials::sendWifiCadence()
{
    if (cadenceMark && passIdSent == currentPass)
        return;
    if (! host.childAdmitted())
    {
        // Forgetting the mark makes the next admitted child receive the frame even if the pass id
        // has not changed since.
        cadenceMark = false;
        return;
    }
    const uint8_t cadence[6] = { 0, 0, uint8_t (currentPass & 0xFF), uint8_t (currentPass >> 8), 0, 0 };
    // On failure the mark and the sent id keep their values, so a later call tries again.
    if (! host.sendToChild (LocalFrame::L_WIFI_CADENCE, cadence, sizeof (cadence)))
        return;
    if (! cadenceMark)
        host.trace ("knob: wifi: discovery is event-driven (the OS listener, plus the safety-net query on the idle backoff) " + dash
                    + " the cadence frame carries pass requests only");
    cadenceMark = true;
    passIdSent = currentPass;
}

void KnobWifiDials::tick (bool driving, int64_t nowMs)
{
    // A pass the child never reported is asked for again.
    if (passIsPending && nowMs - passRequestedAt >= kPassRetryMs)
        requestWifiPass (nowMs);
    tickIdleBackoff (nowMs);

    // Dial orders that had no result, and the RECOVER window's pacing.
    tickDialOrders (driving, nowMs);
}

// Mirrors the conditions of `tick`. The result may lie in the past, which means due now, and is
// the largest int64 value when nothing is waiting.
int64_t KnobWifiDials::earliestDeadline (int64_t nowMs) const
{
    int64_t due = std::numeric_limits<int64_t>::max();
    if (passIsPending)
        due = std::min (due, passRequestedAt + kPassRetryMs);
    if (idleBackoffRunning)
        due = std::min (due, idleBackoffNext);
    for (const auto& [key, record] : table)
    {
        if (record.recoverOpen)
        {
            due = std::min (due, record.recoverOpenedAt + 5000);
            // Before the first RECOVER order there is no last time to count from, so the tick is
            // asked for again in 50 ms.
            due = std::min (due, record.recoverOrders == 0 ? nowMs + 50 : record.recoverLastAt + 1000);
        }
        if (record.orderPending)
            due = std::min (due, record.orderSentAt + kOrderLifeMs);
    }
    return due;
}
} // namespace RezovErizo
