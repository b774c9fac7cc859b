// What the knob sessions produce, turned into actions (KnobSessionEvents): their device
// frames relayed to the link child as L_WIRE_TX, and their events handled in production
// order. Also the sessions' deadline checks and the hard-refusal latches. Engine thread
// only, no locks.

#include "knob/agent/knob_session_events.h"

#include "knob/agent/knob_firmware_offers.h"
#include "knob/agent/knob_forgetting.h"
#include "knob/agent/knob_input_relay.h"
#include "knob/agent/knob_link_table.h"
#include "knob/agent/knob_pairing_state.h"
#include "knob/agent/knob_pairing_store.h"
#include "knob/agent/knob_pairing_window.h"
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
// Stands for "nothing due". As the largest int64_t it loses every std::min in earliestDeadline, so
// a real deadline always replaces it.
constexpr int64_t kNoSessionDeadline = std::numeric_limits<int64_t>::max();

// An id of eight zero bytes counts as no knob identified. Callers test this before they key
// anything by the id, because otherwise all unidentified knobs would share one entry.
bool idSet (const std::array<uint8_t, 8>& id) noexcept
{
    return std::any_of (id.begin(), id.end(), [] (uint8_t b) { return b != 0; });
}

/** The hold of an armed latch: 1, 2, 4, 8 or 16 s by drop count, 32 s above, at most 30 s
    and at least 5 s, plus 2 s. */
int64_t latchHoldMs (int32_t drops) noexcept
{
    // The lower bound is applied before the margin: a base of 4000 ms is raised to 5000 and held
    // for 7000 ms, while a base of 8000 ms is held for 10000 ms.
    const int64_t capped = KnobReconnectCurve::baseMs (drops);
    return (capped < 5001 ? 5000 : capped) + 2000;
}
} // namespace

std::string KnobSessionEvents::refusalName (uint8_t reason)
{
    switch (reason)
    {
        case 0: return "accept";
        case 1: return "refuse-version";
        case 2: return "refuse-unbound";
        case 3: return "refuse-busy";
        default: return "refuse-?";
    }
}

// Records one refusal in the latch of the knob, or of the link while the knob's id is still
// unknown. It only arms the latch; the link itself is ended later by dropLatchedLinks, once the
// hold has passed and if the session is still closed. An event without a link is ignored, since
// there would be nothing to drop.
void KnobSessionEvents::latchRefusal (const KnobHost::Out::Event& event, int64_t nowMs)
{
    if (event.link == 0)
        return;
    // Kind 0 keys the latch by knob, so its counts carry over from one link to the next. Kind 1
    // keys it by link number and is used only when the id is all zero.
    const uint8_t kind = idSet (event.deviceId) ? 0 : 1;
    const uint64_t value = kind == 0 ? knobIdKey (event.deviceId) : event.link;
    auto* latch = refusals.findOrAdd (kind, value);
    if (latch == nullptr)
        return;
    refusals.touch (*latch);
    // busyCount is a run of busy refusals on one carrier. Five over Bluetooth followed by one over
    // Wi-Fi leave a count of 1 for Wi-Fi, and the next one over Bluetooth starts at 1 again. Any
    // other refusal reason clears the run.
    if (event.reason == 3)
    {
        if (latch->busyCarrier == event.carrier)
            ++latch->busyCount;
        else
        {
            latch->busyCarrier = event.carrier;
            latch->busyCount = 1;
        }
    }
    else
    {
        latch->busyCount = 0;
        latch->busyCarrier = 0;
    }
    // Only Bluetooth links are armed: at once for a version refusal, and at the sixth busy refusal
    // in a row. The first five busy refusals leave the link alone. An unbound refusal never arms
    // the latch; the kind 3 handling deals with it separately.
    if (event.carrier == 2 && (event.reason == 1 || (event.reason == 3 && latch->busyCount >= 6)))
    {
        latch->link = event.link;
        latch->hold = latchHoldMs (latch->dropCount);
        latch->expiry = nowMs + latch->hold;
    }
    // A run of six is used up on whichever carrier it happened, so the next busy refusal counts as
    // 1. This has to follow the arming test above, which reads the same count.
    if (event.reason == 3 && latch->busyCount >= 6)
    {
        latch->busyCount = 0;
        latch->busyCarrier = 0;
    }
    refusals.eraseIfIdle (kind, value);
}

// Works in two steps: it first collects the links whose hold has passed, then handles each one. A
// link whose session is still closed is dropped; if the session is gone or has moved on, the latch
// just lets go of the link.
void KnobSessionEvents::dropLatchedLinks (int64_t nowMs)
{
    std::vector<uint16_t> due;
    for (auto& [key, latch] : refusals.all())
        if (latch.link != 0 && latch.expiry >= 0 && nowMs >= latch.expiry)
        {
            // An expiry of -1 marks the latch as fired, so it is collected once and
            // earliestDeadline no longer reports it.
            latch.expiry = -1;
            due.push_back (latch.link);
        }
    for (const auto link : due)
    {
        const auto* session = host.linkTable().sessionOf (link);
        if (session != nullptr && session->phase() == KnobHost::Session::closed)
        {
            const auto& id = session->deviceId();
            // The key is rebuilt from the session by the same rule as in latchRefusal. It may find
            // a different latch from the one that fired, for example when the id became known
            // after a refusal had been stored under the link number.
            const KnobRefusalLatches::Key key = idSet (id) ? KnobRefusalLatches::Key { 0, knobIdKey (id) } : KnobRefusalLatches::Key { 1, link };
            const auto own = refusals.all().find (key);
            // Without a latch of its own the knob gets 16, the value for an unknown drop count.
            // The log line below prints "drop N in a row" only for 0 to 15, where a stored 0 reads
            // as drop 1.
            const int32_t drops = own == refusals.all().end() ? 16 : own->second.dropCount;
            int64_t ago = -1;
            for (const auto& [k, latch] : refusals.all())
                if (latch.link == link)
                {
                    ago = latch.hold;
                    break;
                }
            const auto refusal = refusalName (session->closeReason());
            const auto carrier = session->carrier();
            host.trace ("knob: link " + juce::String (link) + " (" + KnobPairingStore::carrierName (carrier) + ") latched a hard refusal ("
                        + refusal + ") " + juce::String (ago) + " ms ago ("
                        + (drops > 15 ? juce::String ("drop count saturated, or unknown: this helper has not seen that knob's AUTHOK")
                                      : "drop " + juce::String (drops + 1) + " in a row")
                        + ") and the knob has not dropped it itself " + juce::String::fromUTF8 ("\xe2\x80\x94")
                        + " dropping it so the knob and this computer start again from a clean link");
            // Each forced drop lengthens later holds, because latchHoldMs takes this count.
            // Counting stops at 15, which keeps 16 free to mean unknown; a latch at 16 stays there
            // until the knob authenticates and sets it to 0.
            if (own != refusals.all().end() && own->second.dropCount < 15)
                ++own->second.dropCount;
            host.logEvent (KnobPairingStore::carrierName (carrier), "link " + std::to_string (link) + " dropped after a hard refusal (" + refusal + ")");
            // Comes last in this branch because session and id belong to the link that ends here.
            // Whatever the log lines and the drop count need has been read before this call.
            host.linkTable().closeAndEndLink (link, 7, 2, nowMs);
            continue;
        }
        // Reached only when there was nothing to drop. The latches that name this link are
        // released, so that they cannot act on a later link with the same number.
        for (auto& [k, latch] : refusals.all())
            if (latch.link == link)
            {
                latch.link = 0;
                latch.expiry = -1;
            }
        // A latch with no link, an unknown drop count and no busy run holds no information and is
        // erased. The iterator is taken from erase, since the erased one can no longer be
        // advanced.
        for (auto it = refusals.all().begin(); it != refusals.all().end();)
            it = it->second.link == 0 && it->second.dropCount == 16 && it->second.busyCount == 0 ? refusals.all().erase (it) : std::next (it);
    }
}

void KnobSessionEvents::forgetKnobThatDroppedUs (const KnobHost::Out::Event& event, int64_t nowMs)
{
    const auto* session = host.linkTable().sessionOf (event.link);
    if (session == nullptr || ! idSet (event.deviceId))
        return;
    // The records are brought up to date before the lookup below, because a knob without a Wi-Fi
    // record is never forgotten here.
    host.wifiDials().syncWifiRecords();
    // A damaged store counts as not remembering the knob, so a store that cannot be read never
    // leads to a knob being forgotten.
    const bool remembered = ! host.store().damaged && host.store().find (event.deviceId.data()) != nullptr;
    if (event.carrier != 1 || ! remembered || host.wifiDials().records().count (knobIdKey (event.deviceId)) == 0)
        return;
    // A knob that lists its hosts (bit 6) but no longer claims this one (bit 5) was reset
    // or paired elsewhere: it comes back only through host.pairingState().
    const auto flags = session->helloFlags();
    const auto& window = host.pairingState().window;
    const bool secretHeld = host.pairingState().heldSecret.held && host.pairingState().heldSecret.id == event.deviceId;
    const bool codeWindow = window.open && nowMs - window.openedAt < 120000 && window.code != 0xFFFF;
    // Flags of 0x40 alone let the forgetting go ahead, while 0x60 means the knob still claims this
    // computer and 0x00 means it lists no hosts. Even with 0x40 the knob is kept while a pairing
    // may be under way: a secret held for it, a resumed key in the session, or a code window less
    // than 120 s old.
    if ((flags & 0x40) == 0 || (flags & 0x20) != 0 || secretHeld || session->holdsResumedKey() || codeWindow)
        return;
    host.forgetting().forgetKnob (event.deviceId, nowMs, false);
}

// Frames are passed on before any event is handled. An event may end the link, and the frames the
// session produced in the same step have to reach the child before that.
void KnobSessionEvents::onSessionOutput (const KnobHost::Out& out, int64_t nowMs)
{
    for (const auto& frame : out.wireFrames)
    {
        if (! host.childAdmitted())
            break; // nothing is kept for a later child
        // The length check is what keeps the memcpy below inside the fixed payload buffer. An
        // oversized frame is skipped whole and never cut short.
        if (frame.link == 0 || frame.length > KnobHost::Wire::maxFrameBytes)
            continue;
        uint8_t payload[4 + KnobHost::Wire::maxFrameBytes];
        // Four header bytes precede the frame: the carrier, a zero, then the link number with its
        // low byte first. Link 0x0102 is sent as 02 01.
        payload[0] = frame.carrier;
        payload[1] = 0;
        payload[2] = static_cast<uint8_t> (frame.link & 0xFF);
        payload[3] = static_cast<uint8_t> (frame.link >> 8);
        std::memcpy (payload + 4, frame.bytes.data(), static_cast<size_t> (frame.length));
        host.sendToChild (LocalFrame::L_WIRE_TX, payload, static_cast<size_t> (frame.length) + 4);
    }
    if (out.events.empty())
        return;

    // An event whose link an earlier event of this step ended is stale.
    std::vector<bool> wasLive;
    // Liveness is noted for all events before the first one is handled. If two events name link 7
    // and the first ends it, the second is skipped. An event whose link was already gone at this
    // point, or that has link 0, is still handled.
    for (const auto& event : out.events)
        wasLive.push_back (event.link != 0 && host.linkTable().entries().count (event.link) != 0);
    for (size_t i = 0; i < out.events.size(); ++i)
    {
        const auto& event = out.events[i];
        if (wasLive[i] && host.linkTable().entries().count (event.link) == 0)
            continue;
        onSessionEvent (event, nowMs);
    }
    // One unforced broadcast covers the whole batch, after every event has changed what it
    // changes. A step that produced only frames returns earlier and does not reach it.
    host.broadcastStatus (nowMs, false);
}

void KnobSessionEvents::onSessionEvent (const KnobHost::Out::Event& event, int64_t nowMs)
{
    const auto source = KnobPairingStore::carrierName (event.carrier);
    const auto linkText = "link " + std::to_string (event.link);
    // The knob's last-seen time is stored only when the event's flag is set and the id is known. A
    // negative wall clock is stored as 0.
    const auto noteSeen = [&] {
        if (event.flag != 0 && idSet (event.deviceId))
            host.store().noteSeen (event.deviceId.data(), std::max<int64_t> (0, host.store().wallClock()));
    };
    // Clears what was waiting on the session that ended: the adoption notice, the pairing claim
    // and the firmware hold. The notice and the claim are cleared only if both carrier and id
    // match, so a session ending over USB leaves a pairing over Wi-Fi untouched.
    const auto releaseEnded = [&] {
        auto& notice = host.pairingState().lastAdoption;
        if (notice.set && notice.carrier == event.carrier && notice.id == event.deviceId)
        {
            notice.set = false;
            notice.time = 0;
        }
        if (idSet (event.deviceId) && host.pairingState().claim.active && host.pairingState().claim.carrier == event.carrier
            && host.pairingState().claim.id == event.deviceId)
            host.pairingState().claim = {};
        if (idSet (event.deviceId))
            host.firmwareOffers().releaseSession (event.deviceId, event.serial);
        host.pairingState().knobListChanged = true;
    };

    switch (event.kind)
    {
        // Both kinds end a session and share these steps. They differ inside claimLossStep, where
        // only kind 13 over Wi-Fi also ends the link.
        case 1:
        case 13:
            noteSeen();
            releaseEnded();
            return claimLossStep (event, nowMs);
        case 5:
            host.sendPairState (0, 4, event.carrier);
            host.pairingState().window.codeDeadline = 0; // the 5 s search no longer ends the window
            return;
        case 6:
            host.pairingWindow().spendCode (nowMs, event.codeSpent != 0);
            // The link is ended only if the code was really spent and the exchange ran over Wi-Fi.
            // In the other cases the attempt is reported to the pairing window and the link stays.
            if (event.codeSpent != 0 && event.carrier == 1 && event.link != 0)
                host.linkTable().closeAndEndLink (event.link, 3, 2, nowMs);
            return;
        case 25:
            host.wifiDials().syncWifiRecords();
            // A preference outside 1 to 3, or one from a knob without a Wi-Fi record, is ignored
            // and the previous value stays.
            if (const auto wifi = host.wifiDials().records().find (knobIdKey (event.deviceId));
                wifi != host.wifiDials().records().end() && event.transportPreference >= 1 && event.transportPreference <= 3)
                wifi->second.transportPreference = event.transportPreference;
            return;
        case 2:
            // A new session of the chosen knob starts with no relayed input ids. The isNone and
            // idSet tests keep an absent choice from matching a knob that has no id.
            if (! KnobPairingStore::isNone (host.store().active.data()) && idSet (event.deviceId) && host.store().active == event.deviceId)
                host.inputRelay().emptyRelayedInputIds();
            // A welcome ends a run of busy refusals but leaves the drop count alone. That count
            // returns to 0 only when the knob authenticates, in kind 8.
            if (const auto latch = refusals.all().find ({ 0, knobIdKey (event.deviceId) }); latch != refusals.all().end())
            {
                latch->second.busyCount = 0;
                latch->second.busyCarrier = 0;
                refusals.eraseIfIdle (0, knobIdKey (event.deviceId));
            }
            host.logEvent (source, linkText + " welcomed");
            if (const auto live = host.linkTable().entries().find (event.link); live != host.linkTable().entries().end())
                live->second.welcomed = true;
            host.forgetting().answerForgetNotice (event, nowMs);
            forgetKnobThatDroppedUs (event, nowMs);
            return;
        case 3:
        {
            // The latch is updated first so that the log line can say whether this link is now due
            // to be dropped. A hold of 7000 ms is logged as 7 s.
            latchRefusal (event, nowMs);
            std::string suffix;
            if (event.link != 0)
                for (const auto& [key, latch] : refusals.all())
                    if (latch.link == event.link)
                    {
                        suffix = " - latched; dropping the link in " + std::to_string (latch.hold / 1000) + " s unless the knob does";
                        break;
                    }
            host.logEvent (source, linkText + " refused (" + refusalName (event.reason) + ")" + suffix);
            noteSeen();
            const auto* session = host.linkTable().sessionOf (event.link);
            const auto live = host.linkTable().entries().find (event.link);
            // Such an unbound refusal has no latch that would end the link later, so it is ended
            // here. This applies only over Bluetooth, to a knob that is not remembered and does
            // not claim to be bound, while no pairing window is open.
            if (event.reason == 2 && session != nullptr && event.carrier == 2 && ! (! host.store().damaged && host.store().find (event.deviceId.data()) != nullptr)
                && ! session->helloClaimsBound() && ! host.pairingWindow().isOpen (nowMs) && live->second.bondFact != 2)
            {
                host.logEvent ("bluetooth", "a knob asked to be paired with no pairing window open - refused, link closed");
                host.linkTable().closeAndEndLink (event.link, 7, 2, nowMs);
            }
            auto& notice = host.pairingState().lastAdoption;
            if (notice.set && notice.carrier == event.carrier && notice.id == event.deviceId)
            {
                notice.set = false;
                notice.time = 0;
            }
            if (idSet (event.deviceId))
                host.firmwareOffers().releaseSession (event.deviceId, event.serial);
            if (event.reason == 3 && event.link != 0)
                host.linkTable().markBusy (event.link);
            host.pairingState().knobListChanged = true;
            host.forgetting().answerForgetNotice (event, nowMs);
            return claimLossStep (event, nowMs);
        }
        case 8:
        {
            bool adopted = false;
            auto& notice = host.pairingState().lastAdoption;
            // The adoption notice works once, for the same knob on the same carrier, and for up to
            // 59999 ms. At 60000 ms the session still authenticates but is no longer treated as a
            // new pairing.
            if (notice.set && notice.carrier == event.carrier && nowMs - notice.time <= 59999 && notice.id == event.deviceId)
            {
                notice.set = false;
                adopted = true;
            }
            // The newest proof wins: older sessions of the same knob on this carrier end.
            if (const auto* self = host.linkTable().sessionOf (event.link); self != nullptr && self->isEstablished())
            {
                // The links are collected first and closed afterwards, because closing one changes
                // the table this loop walks.
                std::vector<uint16_t> older;
                for (const auto& [link, entry] : host.linkTable().entries())
                    if (link != event.link && entry.carrier == event.carrier && entry.session != nullptr
                        && entry.session->phase() >= KnobHost::Session::active && entry.session->deviceId() == event.deviceId)
                        older.push_back (link);
                for (const auto link : older)
                    host.linkTable().closeAndEndLink (link, 1, 0, nowMs);
            }
            host.logEvent (source, linkText + " authenticated" + (adopted ? " - adopted (a new pairing)" : ""));
            if (const auto live = host.linkTable().entries().find (event.link); live != host.linkTable().entries().end())
            {
                if (event.carrier == 2 && live->second.bondFact != 0)
                    host.store().noteBluetoothBond (event.deviceId.data());
                live->second.claimMarks[0] = static_cast<uint64_t> (nowMs);
                if (live->second.wifiDialPurpose != 0)
                    for (auto& [key, record] : host.wifiDials().records())
                        if (key == live->second.wifiDeviceKey)
                            host.wifiDials().applyWifiDialOutcome (record, live->second.wifiDialPurpose, 1);
            }
            if (const auto wifi = host.wifiDials().records().find (knobIdKey (event.deviceId)); wifi != host.wifiDials().records().end())
            {
                wifi->second.probeAsked = false;
                wifi->second.recoverOpen = false; // the knob is back
            }
            // The latch is created even for a knob that was never refused. The stored 0 says that
            // the drop count is known, so a first forced drop later is logged as drop 1 and not as
            // unknown.
            if (auto* latch = refusals.findOrAdd (0, knobIdKey (event.deviceId)); latch != nullptr)
            {
                refusals.touch (*latch);
                latch->dropCount = 0;
            }
            // The link is looked up again and may be absent, in which case the purpose is 0. That
            // value passes the probe test below.
            const auto purpose = host.linkTable().entries().count (event.link) != 0 ? host.linkTable().entries().at (event.link).wifiDialPurpose : uint8_t (0);
            // setActiveKnob stands last in the condition, so the stored choice changes only when
            // all other tests hold. If it fails, neither the log line nor the restart follows.
            if (adopted && ! host.store().damaged && host.store().find (event.deviceId.data()) != nullptr
                && (KnobPairingStore::isNone (host.store().active.data()) || host.store().active != event.deviceId)
                && (event.carrier != 1 || (purpose <= 4 && purpose != 2)) // a knob reached by a probe does not take over
                && host.store().setActiveKnob (event.deviceId.data()))
            {
                host.logEvent ("helper", "a just-paired knob took over as the chosen knob");
                host.restartActiveKnobRelay();
            }
            if (! KnobPairingStore::isNone (host.store().active.data()) && host.store().active == event.deviceId)
                host.restartActiveKnobRelay();
            // Runs after the takeover above, so a knob that was just paired has the first claim on
            // an empty choice.
            host.promoteActiveKnobIfNone();
            if (idSet (event.deviceId))
                host.store().noteSeen (event.deviceId.data(), std::max<int64_t> (0, host.store().wallClock()));
            host.pairingState().knobListChanged = true;
            auto& window = host.pairingState().window;
            // An adoption closes the pairing window in two cases: the knob came over Wi-Fi, or the
            // window's code is 0xFFFF. With any other code, an adoption over USB or Bluetooth
            // leaves the window open.
            if (adopted && (window.code == 0xFFFF || event.carrier == 1))
            {
                if (window.open)
                {
                    window.endedAt = 0;
                    // While the window is open its own end step reports the result. If it ended at
                    // most 59999 ms ago, the branch below sends the report itself, and clearing
                    // endedAt there keeps it from being sent twice.
                    host.pairingWindow().end (nowMs, 0, event.carrier, 0);
                }
                else if (window.endedAt != 0 && nowMs - window.endedAt <= 59999)
                {
                    // The window was reported ended before the approved knob proved itself.
                    window.endedAt = 0;
                    host.sendPairState (0, 0, event.carrier);
                    host.broadcastStatus (nowMs, true);
                }
            }
            return;
        }
        case 9:
            if (! KnobPairingStore::isNone (host.store().active.data()) && host.store().active == event.deviceId)
                host.inputRelay().emptyRelayedInputIds();
            return;
        case 10: return host.inputRelay().relayKnobInput (event);
        case 11: return host.inputRelay().relayKnobPress (event, nowMs);
        case 12:
        {
            host.logEvent (source, linkText + " handshake timed out (WELCOME unanswered)");
            releaseEnded();
            claimLossStep (event, nowMs);
            // A new knob says its HELLO once per link, so one welcomed while the person was
            // still reading its code stays silent on this link. It is cycled with no hold:
            // the child dials it again at once, and a code typed at any time finds it.
            const bool remembered = ! host.store().damaged && host.store().find (event.deviceId.data()) != nullptr;
            if (event.carrier == 1 && ! remembered && host.pairingWindow().isOpen (nowMs)
                && host.linkTable().entries().count (event.link) != 0)
            {
                host.logEvent (source, linkText + " cycled so that the knob offering pairing is dialled again");
                host.linkTable().closeAndEndLink (event.link, 5, 0, nowMs);
            }
            return;
        }
        case 16:
        case 17:
        case 18:
        case 19:
        case 20:
        case 21: return host.onFirmwareEvent (event, nowMs);
        case 22: return host.linkTable().closeAndEndLink (event.link, 3, 2, nowMs);
        case 23:
            // The address is stored only if the result and the address type are both 0 and at
            // least one byte is set. Otherwise the address already stored is kept.
            if (event.btAddressResult == 0 && event.btAddressType == 0
                && std::any_of (event.btAddress.begin(), event.btAddress.end(), [] (uint8_t b) { return b != 0; }))
                host.store().setBluetoothAddress (event.deviceId.data(), event.btAddress.data());
            return;
        default: return;
    }
}

// All links are looked at before choosing, so the answer follows the order of preference and not
// the link numbers. A knob established over Bluetooth on link 2 and over USB on link 9 gives 3.
// The excluded link is the one whose session is ending, which may still be in the table.
uint8_t KnobSessionEvents::otherEstablishedCarrier (const std::array<uint8_t, 8>& id, uint16_t excludedLink) const
{
    bool wifi = false, usb = false, ble = false;
    for (const auto& [link, entry] : host.linkTable().entries())
        if (link != excludedLink && entry.session != nullptr && entry.session->isEstablished() && entry.session->deviceId() == id)
        {
            wifi = wifi || entry.carrier == 1;
            usb = usb || entry.carrier == 3;
            ble = ble || entry.carrier == 2;
        }
    return wifi ? 1 : usb ? 3
                : ble     ? 2
                          : 0;
}

void KnobSessionEvents::claimLossStep (const KnobHost::Out::Event& event, int64_t nowMs)
{
    // A knob serves one computer at a time: when the session that carried this
    // computer's claim ends, try to get the knob back.
    const uint64_t claimedAt = host.linkTable().takeClaimedAt (event.link);
    // Only a recent claim is worth recovering. One stamped at 100000 still counts at 104999 but
    // not at 105000, and a stamp of 0 means there was no claim.
    const bool fresh = event.flag != 0 && claimedAt != 0 && nowMs - static_cast<int64_t> (claimedAt) <= 4999;
    if (event.carrier == 1 && event.kind == 13 && fresh && host.linkTable().entries().count (event.link) != 0)
        host.linkTable().closeAndEndLink (event.link, 6, 0, nowMs); // so that getting it back can start at once

    if (! fresh || ! idSet (event.deviceId))
        return;
    const auto current = host.currentTransport (event.deviceId);
    const auto other = otherEstablishedCarrier (event.deviceId, event.link);
    // Both conditions are needed. If Bluetooth ends while the engine talks to the knob over an
    // established Wi-Fi session, nothing is done; if the carrier in use ends, recovery goes on
    // even though another session exists.
    if (event.carrier != current && other != 0)
        return; // not the active transport, and the knob is still established elsewhere
    host.wifiDials().syncWifiRecords();
    if (const auto wifi = host.wifiDials().records().find (knobIdKey (event.deviceId)); wifi != host.wifiDials().records().end())
    {
        wifi->second.staleClaim = wifi->second.advertisedState <= 3;
        wifi->second.staleClaimAt = nowMs + 5000;
    }
    // Bluetooth is asked before the Wi-Fi tests below, so a knob without a Wi-Fi record still gets
    // a retry.
    host.askBluetoothRetryNow (event.deviceId, "our claim was lost", nowMs, event.carrier, false);
    const auto wifi = host.wifiDials().records().find (knobIdKey (event.deviceId));
    if (wifi == host.wifiDials().records().end())
        return;
    auto& record = wifi->second;
    // Unlike otherEstablishedCarrier, this check leaves no link out: any established session of
    // the knob makes recovery over Wi-Fi needless.
    for (const auto& [link, entry] : host.linkTable().entries())
        if (entry.session != nullptr && entry.session->isEstablished() && entry.session->deviceId() == event.deviceId)
            return;
    // Recovery over Wi-Fi is kept for the chosen knob while an instance is being driven. Other
    // knobs get no more than the stale-claim mark and the Bluetooth request above.
    if (KnobPairingStore::isNone (host.store().active.data()) || host.store().active != event.deviceId || host.drivenInstance() == 0)
        return;
    // Recovery starts with fresh counters, so an earlier one does not count against it. It is
    // closed again when the knob authenticates in kind 8.
    record.recoverOpen = true;
    record.recoverOpenedAt = nowMs;
    record.recoverOrders = 0;
    record.recoverLastAt = 0;
    host.wifiDials().requestWifiPass (nowMs);
    host.logEvent ("wifi", "our claiming session ended while driven - recovering over Wi-Fi");
    // A dial already ordered for purpose 3 is left to run, so losing the claim twice in a row does
    // not decide a second one on top of it.
    if (! (record.orderPending && record.orderPurpose == 3))
        host.wifiDials().decideWifiDial (record, 0, false, true, false, false, nowMs);
}

void KnobSessionEvents::tickSessions (int64_t nowMs)
{
    // Handling one session's output can end other links, so the loop runs over a copy of the link
    // numbers and looks each session up again.
    std::vector<uint16_t> order;
    for (const auto& [link, entry] : host.linkTable().entries())
        order.push_back (link);
    for (const auto link : order)
    {
        auto* session = host.linkTable().sessionOf (link);
        if (session == nullptr)
            continue; // ended by an earlier session's output
        KnobHost::Out out;
        session->checkDeadlines (nowMs, host.policy(), out);
        // The link's facts are synced before the output is handled, so the event handlers see what
        // the deadline check changed. Afterwards the link may already be gone.
        host.linkTable().syncLinkFacts (link);
        onSessionOutput (out, nowMs);
    }
}

int64_t KnobSessionEvents::earliestDeadline() const
{
    int64_t due = kNoSessionDeadline;
    // Latches that have fired carry -1 and must be left out. Otherwise -1 would win the minimum
    // and report work as due all the time.
    for (const auto& [key, latch] : refusals.all())
        if (latch.link != 0 && latch.expiry >= 0)
            due = std::min (due, latch.expiry);
    for (const auto& [link, entry] : host.linkTable().entries())
        if (entry.session != nullptr)
            due = std::min (due, entry.session->nextDeadline());
    return due;
}
} // namespace RezovErizo
