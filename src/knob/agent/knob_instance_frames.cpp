// What a registered instance's frame means (KnobInstanceFrames): its payload checked and
// handed to the owners of what it changes. Engine thread only, no locks.

#include "knob/agent/knob_instance_frames.h"

#include "common/knob/knob_local_frame.h"
#include "knob/agent/knob_active_knob_mirror.h"
#include "knob/agent/knob_forgetting.h"
#include "knob/agent/knob_instance_arbitration.h"
#include "knob/agent/knob_link_table.h"
#include "knob/agent/knob_list_publication.h"
#include "knob/agent/knob_local_channel.h"
#include "knob/agent/knob_pairing_store.h"
#include "knob/agent/knob_pairing_window.h"
#include "knob/agent/knob_wifi_dials.h"

#include <algorithm>
#include <cstring>

namespace RezovErizo
{
namespace
{
// Turns an instance's frame into a change and spreads the news of it. onFrame picks the case by
// type and closes the connection when a value check fails or the type is unknown. A valid frame
// then either writes the facing state, which only the driven instance may do, or goes on to
// arbitration, pairing, forgetting or the knob list. Payload lengths are not tested here, so the
// caller must pass at least the bytes that the type's case reads. Handlers that can move the knob
// read the driven instance first, make the change, report the old value, then broadcast targets
// and status.
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

// The age test is inclusive: an offer answered 59999 ms after its claim still counts, one answered
// at 60000 ms does not.
constexpr int64_t kClaimLifeMs = 59999;

bool sameId (const uint8_t* a, const uint8_t* b) noexcept { return std::memcmp (a, b, 8) == 0; }

bool allZero (const uint8_t* bytes, size_t size) noexcept
{
    return std::all_of (bytes, bytes + size, [] (uint8_t b) { return b == 0; });
}

juce::String idText (const uint8_t* id) { return KnobPairingStore::idText (id); }
} // namespace

void KnobInstanceFrames::onFrame (uint32_t id, const KnobLocalConnection& record, uint8_t type, const uint8_t* payload,
                                  int64_t nowMs)
{
    const uint32_t instance = record.instanceId;
    // Taken once, before the frame acts, so the cases below judge the sender by the arbitration as
    // it stood on arrival.
    const bool driven = instance == host.arbitration().drivenInstance();
    switch (type)
    {
        case LocalFrame::L_UNREGISTER:
            return host.closeConnection (id, "unregistered");
        case LocalFrame::L_PUBLISH:
            // Not being driven is no protocol error: the frame is counted and dropped, and the
            // connection stays open.
            if (! driven)
            {
                ++host.facingState().ignoredStates;
                return;
            }
            // The length comes from the destination, so the payload must hold at least that many
            // bytes.
            std::memcpy (host.facingState().published.data(), payload, host.facingState().published.size());
            host.facingState().statePublished = true;
            return;
        case LocalFrame::L_REQ_TARGET:
            if (payload[0] > 1)
                return host.closeConnection (id, "malformed L_REQ_TARGET");
            return onTargetRequest (instance, payload[0] == 1, nowMs);
        case LocalFrame::L_FORGET_ALL:
            return host.forgetting().forgetAllKnobs (instance, nowMs);
        case LocalFrame::L_CONFIRM_PAIR:
            if (payload[0] > 1)
                return host.closeConnection (id, "malformed L_CONFIRM_PAIR");
            return onConfirmPair (payload, nowMs);
        case LocalFrame::L_SNAPSHOTS:
        {
            const uint16_t mask = LocalFrame::readU16 (payload);
            const uint8_t selected = payload[2];
            // 255 needs no mask bit; any other selection must be 0 to 9 with its own bit set. Mask
            // 5 has bits 0 and 2, so it admits 2 but not 1. The range test runs first and keeps
            // the shift small.
            const bool selectionOk = selected == 255 || (selected <= 9 && (mask & (1u << selected)) != 0);
            // Checked ahead of the driven test, so a malformed frame closes the connection even
            // when its content would have been ignored.
            if (payload[3] != 10 || mask > 1023 || ! selectionOk || ! allZero (payload + 4, 4))
                return host.closeConnection (id, "malformed L_SNAPSHOTS");
            if (! driven)
            {
                ++host.facingState().ignoredSnapshots;
                return;
            }
            // The fixed 10 sits from bit 24, the selection in bits 16 to 23 and the mask below:
            // selection 2 with mask 5 gives 0x0A020005.
            host.facingState().snapshotWord = (uint64_t (10) << 24) + (uint64_t (selected) << 16) + mask;
            host.facingState().snapshotsPublished = true;
            return;
        }
        case LocalFrame::L_SNAPNAME:
            if (payload[0] > 9 || payload[1] != 0)
                return host.closeConnection (id, "malformed L_SNAPNAME");
            if (! driven)
            {
                ++host.facingState().ignoredSnapshots;
                return;
            }
            // The first payload byte was held to 9 above, which keeps this index within the ten
            // names.
            std::memcpy (host.facingState().snapshotNames[payload[0]].data(), payload + 2, 22);
            return;
        case LocalFrame::L_PAIR_RADIO:
        {
            const uint16_t code = LocalFrame::readU16 (payload + 2);
            // A code is 0 to 9999 or exactly 0xFFFF; everything between is refused.
            if (payload[0] > 1 || payload[1] != 0 || (code > 9999 && code != 0xFFFF))
                return host.closeConnection (id, "malformed L_PAIR_RADIO");
            return host.pairingWindow().onPairRadio (id, instance, payload[0] == 1, code, nowMs);
        }
        case LocalFrame::L_KNOB_SELECT:
            if (allZero (payload, 8) || payload[8] > 1)
                return host.closeConnection (id, "malformed L_KNOB_SELECT");
            return onKnobSelect (id, instance, payload, nowMs);
        case LocalFrame::L_KNOB_FORGET_ID:
            if (allZero (payload, 8))
                return host.closeConnection (id, "malformed L_KNOB_FORGET_ID");
            {
                KnobPairingState::Id device;
                std::memcpy (device.data(), payload, device.size());
                // The true marks a Forget by the user, which is what lets forgetKnob put the knob
                // on the notice list.
                return host.forgetting().forgetKnob (device, nowMs, true);
            }
        case LocalFrame::L_LIST_AGAIN:
            host.knobList().askAgain (id); // a second ask before the loop serves it changes nothing
            return;
        default:
            return host.closeConnection (id, "unexpected plugin frame");
    }
}

void KnobInstanceFrames::onTargetRequest (uint32_t instanceId, bool want, int64_t nowMs)
{
    // Must be read before request(), which can change the answer; onDrivenInstanceChanged is
    // handed the old value.
    const auto previous = host.arbitration().drivenInstance();
    const bool listed = host.arbitration().request (instanceId, want);
    host.onDrivenInstanceChanged (previous);
    host.trace ("knob: instance " + juce::String (instanceId) + (want ? " asked for" : " released") + " the knob -> "
                + (want && listed ? "granted" : "not granted") + ", target " + juce::String (host.arbitration().targetState()));
    host.broadcastTargets();
    host.broadcastStatus (nowMs, false);
}

void KnobInstanceFrames::onConfirmPair (const uint8_t* payload, int64_t nowMs)
{
    const bool confirm = payload[0] == 1;
    const uint8_t* device = payload + 4;
    auto& claim = host.pairingState().claim;
    // The answer must name the very device of the current claim. A late answer, or one for another
    // device, alters neither claim nor consent and leads only to the trace and the status.
    const bool applies = claim.active && nowMs - claim.time <= kClaimLifeMs && sameId (claim.id.data(), device);
    if (applies && confirm)
    {
        // Id and carrier are taken from the claim, not from the frame, and the consent's time
        // starts now. The claim itself stays active after a confirmation.
        auto& consent = host.pairingState().consent;
        consent.id = claim.id;
        consent.time = nowMs;
        consent.carrier = claim.carrier;
        consent.byCode = false;
        consent.valid = true;
    }
    else if (applies)
    {
        // The device pointer leads into the payload, not into the claim, so it can still be used
        // after this reset.
        host.pairingState().claim = {};
        host.pairingState().consent = {};
    }
    host.trace (juce::String ("knob: user ") + (confirm ? "CONFIRMED" : "declined") + " device " + idText (device)
                + (applies && confirm ? " " + dash + " adoption approved" : " " + dash + " no live offer matched"));
    // Comes after the consent is written, because the waiting sessions are checked through
    // consentValid.
    if (applies)
        answerHeldConfirmations (confirm, device, nowMs);
    host.broadcastStatus (nowMs, true);
}

void KnobInstanceFrames::answerHeldConfirmations (bool confirm, const uint8_t* device, int64_t nowMs)
{
    // Sessions whose AUTH was verified against a delivered key wait in step 2 with their
    // AUTHOK held. A confirmation adopts each one the consent covers; a decline ends the
    // waiting sessions of that knob, which would otherwise wait until the link goes.
    KnobHost::Out out;
    // The links are copied out first, so that adopting or closing a session does not happen while
    // the table is being walked. Each link is then looked up afresh and skipped if it has no
    // session.
    std::vector<uint16_t> order;
    for (const auto& [link, entry] : host.linkTable().entries())
        order.push_back (link);
    for (const auto link : order)
    {
        auto* session = host.linkTable().sessionOf (link);
        if (session == nullptr || session->phase() != KnobHost::Session::active
            || session->step() != KnobHost::Session::heldForConfirmation || ! session->holdsDeliveredKey())
            continue;
        // A confirmation is checked with the session's own id and carrier; a decline matches the
        // id alone and so closes that knob's waiting sessions on every carrier.
        if (confirm && host.policy().consentValid (session->deviceId().data(), session->carrier(), nowMs))
            session->adoptDeliveredKey (nowMs, host.policy(), out);
        else if (! confirm && sameId (session->deviceId().data(), device))
            session->close (2, out);
        else
            continue;
        // Reached only by a session that was just adopted or closed; the others have left through
        // continue.
        host.linkTable().syncLinkFacts (link);
    }
    // The output of all sessions is gathered and handed on once, after the loop, so what it sets
    // off cannot disturb the walk.
    host.onSessionOutput (out, nowMs);
}

void KnobInstanceFrames::onKnobSelect (uint32_t connectionId, uint32_t instanceId, const uint8_t* payload, int64_t nowMs)
{
    const uint8_t* device = payload;
    const bool want = payload[8] == 1;
    host.wifiDials().syncWifiRecords();

    const bool live = host.bestEstablishedCarrier (device) != 0;
    const uint8_t noteState = host.knobList().sentReach (device);
    // Only bit 0 is tested below, so 1 and 3 pass while 0 and 2 are refused. A live link gives 3
    // whatever the knob list holds.
    const uint8_t reach = live ? 3 : noteState;

    // Answers a refused select on the requester's own connection alone, and only if it wanted to
    // drive. Both refusals come before grant(), so the driven instance read here is the unchanged
    // one.
    const auto tellRequester = [&] {
        if (! want)
            return;
        const bool isDriven = host.arbitration().drivenInstance() == instanceId;
        host.trace ("knob: instance " + juce::String (instanceId) + " told it is "
                    + (isDriven ? "still the driven loader" : "not the driven loader") + " (its select-with-want was refused; nothing moved)");
        const uint8_t target = isDriven ? 1 : 0;
        host.sendLocalFrame (connectionId, LocalFrame::L_TARGET, instanceId, &target, 1);
    };
    // The damaged test stands first, so a damaged store is not searched for the record.
    if (host.store().damaged || host.store().find (device) == nullptr || (reach & 1) == 0)
    {
        host.trace ("knob: instance " + juce::String (instanceId) + " asked to select device " + idText (device) + " " + dash
                    + " refused: it is neither connected nor available right now (or this computer holds no record for it)");
        return tellRequester();
    }
    // Done before the grant: if the active knob cannot be set, the driven instance has not moved
    // and there is nothing to undo.
    if (! host.store().setActiveKnob (device))
    {
        host.trace ("knob: instance " + juce::String (instanceId) + " asked to select device " + idText (device) + " " + dash
                    + " refused: either this computer holds no record for it, or the pairing file could not be written (the store logs which, just above)");
        return tellRequester();
    }
    // Without want the active knob changes but the driven instance stays as it was, so no targets
    // are broadcast.
    if (want)
    {
        const auto previous = host.arbitration().drivenInstance();
        const bool granted = host.arbitration().grant (instanceId);
        host.onDrivenInstanceChanged (previous);
        host.trace ("knob: instance " + juce::String (instanceId) + " selected device " + idText (device) + " to drive it from here -> "
                    + (granted ? "granted" : "not granted") + ", target " + juce::String (host.arbitration().targetState()));
        host.broadcastTargets();
    }
    host.pairingState().knobListChanged = true;
    host.broadcastStatus (nowMs, true);
}
} // namespace RezovErizo
