// The instance side of the knob engine: what a registered plug-in or desktop host may
// send and what the engine does with it, which instance the knob drives, the status
// record every instance receives, and the knob list. Engine thread only, no locks.

#include "knob/agent/knob_engine.h"

#include "common/knob/knob_local_frame.h"
#include "knob/agent/knob_child_supervisor.h"

#include <algorithm>
#include <cstring>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

constexpr int64_t kClaimLifeMs = 59999;
constexpr int64_t kWindowLifeMs = 119999;

bool sameId (const uint8_t* a, const uint8_t* b) noexcept { return std::memcmp (a, b, 8) == 0; }

bool allZero (const uint8_t* bytes, size_t size) noexcept
{
    return std::all_of (bytes, bytes + size, [] (uint8_t b) { return b == 0; });
}

/** 3 USB over 2 Bluetooth LE over 1 Wi-Fi. */
int carrierRank (uint8_t carrier) noexcept { return carrier >= 1 && carrier <= 3 ? carrier : 0; }

juce::String idText (const uint8_t* id) { return KnobPairingStore::idText (id); }
} // namespace

void KnobEngine::onDrivenInstanceChanged (uint32_t previous)
{
    const auto current = drivenInstance();
    if (current == previous)
        return;
    // The newly driven instance's state reaches the knob afresh; the counters stay.
    mirror.facingState().published = {};
    mirror.facingState().statePublished = false;
    mirror.facingState().snapshotWord = 0xFF0000;
    mirror.facingState().snapshotsPublished = false;
    for (auto& name : mirror.facingState().snapshotNames)
        name.fill (0);
    trace ("knob: driven instance " + juce::String (previous) + " -> " + juce::String (current) + " " + dash
           + " STATE and snapshot state cleared");
}

void KnobEngine::onInstanceFrame (uint32_t id, const LocalConnectionRecord& record, uint8_t type, const uint8_t* payload,
                                  int64_t nowMs)
{
    const uint32_t instance = record.instanceId;
    const bool driven = instance == drivenInstance();
    switch (type)
    {
        case LocalFrame::L_UNREGISTER:
            return closeConnection (id, "unregistered");
        case LocalFrame::L_PUBLISH:
            if (! driven)
            {
                ++mirror.facingState().ignoredStates;
                return;
            }
            std::memcpy (mirror.facingState().published.data(), payload, mirror.facingState().published.size());
            mirror.facingState().statePublished = true;
            return;
        case LocalFrame::L_REQ_TARGET:
            if (payload[0] > 1)
                return closeConnection (id, "malformed L_REQ_TARGET");
            return onTargetRequest (instance, payload[0] == 1, nowMs);
        case LocalFrame::L_FORGET_ALL:
            return forgetter.forgetAllKnobs (instance, nowMs);
        case LocalFrame::L_CONFIRM_PAIR:
            if (payload[0] > 1)
                return closeConnection (id, "malformed L_CONFIRM_PAIR");
            return onConfirmPair (payload, nowMs);
        case LocalFrame::L_SNAPSHOTS:
        {
            const uint16_t mask = LocalFrame::readU16 (payload);
            const uint8_t selected = payload[2];
            const bool selectionOk = selected == 255 || (selected <= 9 && (mask & (1u << selected)) != 0);
            if (payload[3] != 10 || mask > 1023 || ! selectionOk || ! allZero (payload + 4, 4))
                return closeConnection (id, "malformed L_SNAPSHOTS");
            if (! driven)
            {
                ++mirror.facingState().ignoredSnapshots;
                return;
            }
            mirror.facingState().snapshotWord = (uint64_t (10) << 24) + (uint64_t (selected) << 16) + mask;
            mirror.facingState().snapshotsPublished = true;
            return;
        }
        case LocalFrame::L_SNAPNAME:
            if (payload[0] > 9 || payload[1] != 0)
                return closeConnection (id, "malformed L_SNAPNAME");
            if (! driven)
            {
                ++mirror.facingState().ignoredSnapshots;
                return;
            }
            std::memcpy (mirror.facingState().snapshotNames[payload[0]].data(), payload + 2, 22);
            return;
        case LocalFrame::L_PAIR_RADIO:
        {
            const uint16_t code = LocalFrame::readU16 (payload + 2);
            if (payload[0] > 1 || payload[1] != 0 || (code > 9999 && code != 0xFFFF))
                return closeConnection (id, "malformed L_PAIR_RADIO");
            return pairingWindow.onPairRadio (id, instance, payload[0] == 1, code, nowMs);
        }
        case LocalFrame::L_KNOB_SELECT:
            if (allZero (payload, 8) || payload[8] > 1)
                return closeConnection (id, "malformed L_KNOB_SELECT");
            return onKnobSelect (id, instance, payload, nowMs);
        case LocalFrame::L_KNOB_FORGET_ID:
            if (allZero (payload, 8))
                return closeConnection (id, "malformed L_KNOB_FORGET_ID");
            {
                KnobPairingState::Id device;
                std::memcpy (device.data(), payload, device.size());
                return forgetter.forgetKnob (device, nowMs, true);
            }
        case LocalFrame::L_LIST_AGAIN:
            knobList.askAgain (id); // a second ask before the loop serves it changes nothing
            return;
        default:
            return closeConnection (id, "unexpected plugin frame");
    }
}

void KnobEngine::onTargetRequest (uint32_t instanceId, bool want, int64_t nowMs)
{
    const auto previous = drivenInstance();
    const bool listed = arbitration.request (instanceId, want);
    onDrivenInstanceChanged (previous);
    trace ("knob: instance " + juce::String (instanceId) + (want ? " asked for" : " released") + " the knob -> "
           + (want && listed ? "granted" : "not granted") + ", target " + juce::String (targetState()));
    broadcastTargets();
    broadcastStatus (nowMs, false);
}

void KnobEngine::onConfirmPair (const uint8_t* payload, int64_t nowMs)
{
    const bool confirm = payload[0] == 1;
    const uint8_t* device = payload + 4;
    auto& claim = pairing.claim;
    const bool applies = claim.active && nowMs - claim.time <= kClaimLifeMs && sameId (claim.id.data(), device);
    if (applies && confirm)
    {
        auto& consent = pairing.consent;
        consent.id = claim.id;
        consent.time = nowMs;
        consent.carrier = claim.carrier;
        consent.byCode = false;
        consent.valid = true;
    }
    else if (applies)
    {
        pairing.claim = {};
        pairing.consent = {};
    }
    trace (juce::String ("knob: user ") + (confirm ? "CONFIRMED" : "declined") + " device " + idText (device)
           + (applies && confirm ? " " + dash + " adoption approved" : " " + dash + " no live offer matched"));
    if (applies)
        answerHeldConfirmations (confirm, device, nowMs);
    broadcastStatus (nowMs, true);
}

void KnobEngine::answerHeldConfirmations (bool confirm, const uint8_t* device, int64_t nowMs)
{
    // Sessions whose AUTH was verified against a delivered key wait in step 2 with their
    // AUTHOK held. A confirmation adopts each one the consent covers; a decline ends the
    // waiting sessions of that knob, which would otherwise wait until the link goes.
    KnobHost::Out out;
    std::vector<uint16_t> order;
    for (const auto& [link, entry] : liveLinks.entries())
        order.push_back (link);
    for (const auto link : order)
    {
        auto* session = sessionOf (link);
        if (session == nullptr || session->phase() != KnobHost::Session::active
            || session->step() != KnobHost::Session::heldForConfirmation || ! session->holdsDeliveredKey())
            continue;
        if (confirm && policy().consentValid (session->deviceId().data(), session->carrier(), nowMs))
            session->adoptDeliveredKey (nowMs, policy(), out);
        else if (! confirm && sameId (session->deviceId().data(), device))
            session->close (2, out);
        else
            continue;
        liveLinks.syncLinkFacts (link);
    }
    onSessionOutput (out, nowMs);
}

void KnobEngine::onKnobSelect (uint32_t connectionId, uint32_t instanceId, const uint8_t* payload, int64_t nowMs)
{
    const uint8_t* device = payload;
    const bool want = payload[8] == 1;
    wifiDials.syncWifiRecords();

    const bool live = bestEstablishedCarrier (device) != 0;
    const uint8_t noteState = knobList.sentReach (device);
    const uint8_t reach = live ? 3 : noteState;

    const auto tellRequester = [&] {
        if (! want)
            return;
        const bool isDriven = drivenInstance() == instanceId;
        trace ("knob: instance " + juce::String (instanceId) + " told it is "
               + (isDriven ? "still the driven loader" : "not the driven loader") + " (its select-with-want was refused; nothing moved)");
        const uint8_t target = isDriven ? 1 : 0;
        sendLocalFrame (connectionId, LocalFrame::L_TARGET, instanceId, &target, 1);
    };
    if (pairingStore.damaged || pairingStore.find (device) == nullptr || (reach & 1) == 0)
    {
        trace ("knob: instance " + juce::String (instanceId) + " asked to select device " + idText (device) + " " + dash
               + " refused: it is neither connected nor available right now (or this computer holds no record for it)");
        return tellRequester();
    }
    if (! pairingStore.setActiveKnob (device))
    {
        trace ("knob: instance " + juce::String (instanceId) + " asked to select device " + idText (device) + " " + dash
               + " refused: either this computer holds no record for it, or the pairing file could not be written (the store logs which, just above)");
        return tellRequester();
    }
    if (want)
    {
        const auto previous = drivenInstance();
        const bool granted = arbitration.grant (instanceId);
        onDrivenInstanceChanged (previous);
        trace ("knob: instance " + juce::String (instanceId) + " selected device " + idText (device) + " to drive it from here -> "
               + (granted ? "granted" : "not granted") + ", target " + juce::String (targetState()));
        broadcastTargets();
    }
    pairing.knobListChanged = true;
    broadcastStatus (nowMs, true);
}

void KnobEngine::promoteActiveKnobIfNone()
{
    if (! KnobPairingStore::isNone (pairingStore.active.data()) || pairingStore.damaged)
        return;
    for (const uint8_t carrier : { uint8_t (3), uint8_t (2), uint8_t (1) })
    {
        const KnobPairingState::Id* best = nullptr;
        int64_t bestUp = 0;
        for (const auto& [link, facts] : pairing.links)
        {
            const auto entry = liveLinks.entries().find (link);
            if (! facts.established || facts.carrier != carrier || entry == liveLinks.entries().end()
                || pairingStore.find (facts.deviceId.data()) == nullptr)
                continue;
            if (carrier == 1 && (entry->second.wifiDialPurpose > 4 || entry->second.wifiDialPurpose == 2))
                continue;
            if (best == nullptr || entry->second.upAt < bestUp)
            {
                best = &facts.deviceId;
                bestUp = entry->second.upAt;
            }
        }
        if (best == nullptr)
            continue;
        trace ("knob: no knob was active " + dash + " promoting " + idText (best->data()) + " on "
               + KnobPairingStore::carrierName (carrier) + " (D2: adopted silently when nothing is active)");
        pairingStore.setActiveKnob (best->data());
        return;
    }
}

uint8_t KnobEngine::bestEstablishedCarrier (const uint8_t* id) const
{
    uint8_t best = 0;
    for (const auto& [link, facts] : pairing.links)
        if (facts.established && sameId (facts.deviceId.data(), id) && carrierRank (facts.carrier) > carrierRank (best))
            best = facts.carrier;
    return best;
}

std::array<uint8_t, 12> KnobEngine::composeStatus (int64_t nowMs) const
{
    std::array<uint8_t, 12> status {};
    const auto put = [&] (uint8_t state, uint8_t carrier, const uint8_t* id) {
        status[0] = state;
        status[1] = carrier;
        if (id != nullptr)
            std::memcpy (status.data() + 4, id, 8);
    };
    const auto& claim = pairing.claim;
    const bool anyConnected = std::any_of (pairing.links.begin(), pairing.links.end(), [] (const auto& l) { return l.second.connected; });
    const bool windowOpen = pairing.window.open && nowMs - pairing.window.openedAt <= kWindowLifeMs;
    const uint8_t* active = pairingStore.active.data();

    if (claim.active && nowMs - claim.time <= kClaimLifeMs && ! claim.confirmed)
        put (3, claim.carrier, claim.id.data());
    else if (windowOpen && ! anyConnected)
        put (5, 0, nullptr);
    else if (! KnobPairingStore::isNone (active) && bestEstablishedCarrier (active) != 0)
        put (4, bestEstablishedCarrier (active), active);
    else
        for (const auto& [link, facts] : pairing.links)
            if (facts.connected && ! facts.established)
            {
                put (1, facts.carrier, facts.deviceId.data());
                break;
            }

    const bool childCannotRun = ! supervisor->enabled
                                || (admission.refused() && (admission.restartedForThisPair() || restartFailed.load() || admission.restartGuardUnwritable()));
    if (childCannotRun)
        status[2] |= 0x40;
    status[3] = targetState();
    return status;
}

void KnobEngine::sendPairRadioAndCadence (int64_t nowMs)
{
    const bool open = pairing.window.open && nowMs - pairing.window.openedAt <= kWindowLifeMs;
    const uint8_t radio[4] = { uint8_t (open ? 1 : 0), uint8_t (open && pairing.window.codeless ? 1 : 0), 0xFF, 0xFF };
    sendToChild (LocalFrame::L_PAIR_RADIO, radio, sizeof (radio));
    // Discovery is event-driven (cadence 0); the frame carries the current pass id.
    wifiDials.resendCadence();
    wifiDials.sendWifiCadence();
}

std::array<uint8_t, 20> KnobEngine::composeFirmwareProgress (int64_t nowMs) const
{
    // Only the active knob has something to show; with none, or state 0, every byte is zero.
    std::array<uint8_t, 20> payload {};
    const auto& active = pairingStore.active;
    if (KnobPairingStore::isNone (active.data()))
        return payload;
    const auto state = firmware.stateOf (active, nowMs, firmware.findSession (active) != nullptr);
    if (state.state == 0)
        return payload;
    std::copy (active.begin(), active.end(), payload.begin());
    const auto put = [&payload] (size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i)
            payload[at + i] = uint8_t (value >> (8 * i));
    };
    put (8, state.runningBuild);
    put (12, state.build);
    payload[16] = state.state;
    payload[17] = state.state == 4 ? state.progress : 0;
    payload[18] = state.state == 6 ? state.failureCode : 0;
    return payload;
}

bool KnobEngine::carriesActiveKnob (const KnobHost::Session& session) const
{
    return activeKnobSession() == &session;
}

KnobHost::Session* KnobEngine::activeKnobSession() const
{
    const auto& active = pairingStore.active;
    if (KnobPairingStore::isNone (active.data()))
        return nullptr;
    const auto carrier = transports.currentTransport (active);
    if (carrier == 0)
        return nullptr;
    const LinkEntry* first = nullptr;
    for (const auto& [link, entry] : liveLinks.entries())
        if (entry.session != nullptr && entry.session->isEstablished() && entry.carrier == carrier
            && entry.session->deviceId() == active && (first == nullptr || entry.upAt < first->upAt))
            first = &entry;
    return first == nullptr ? nullptr : first->session.get();
}

uint32_t KnobEngine::drivenConnection() const
{
    const auto driven = drivenInstance();
    return driven == 0 ? 0 : channel.connectionOf (driven);
}

void KnobEngine::sendPairState (uint32_t connection, uint8_t result, uint8_t detail)
{
    const uint8_t payload[4] = { result, detail, 0, 0 };
    channel.forEachInstance ([&] (uint32_t connectionId, const LocalConnectionRecord& record) {
        if (connection == 0 || connection == connectionId)
            sendLocalFrame (connectionId, LocalFrame::L_PAIR_STATE, record.instanceId, payload, sizeof (payload));
    });
}
} // namespace RezovErizo
