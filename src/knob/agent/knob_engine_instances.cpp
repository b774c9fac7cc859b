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

// Compared with <=, so a claim aged 59999 ms still counts and one aged 60000 ms does not.
// tickBusyLinks draws the same edge with < 60000; change both together or the status and the busy
// rule disagree.
constexpr int64_t kClaimLifeMs = 59999;
// The same inclusive edge for the pairing window: it last counts as open at 119999 ms, and
// earliestTickDeadline wakes the tick at openedAt + 120000.
constexpr int64_t kWindowLifeMs = 119999;

// Both pointers must have 8 readable bytes; neither is tested for null.
bool sameId (const uint8_t* a, const uint8_t* b) noexcept { return std::memcmp (a, b, 8) == 0; }


/** 3 USB over 2 Bluetooth LE over 1 Wi-Fi. */
int carrierRank (uint8_t carrier) noexcept { return carrier >= 1 && carrier <= 3 ? carrier : 0; }

juce::String idText (const uint8_t* id) { return KnobPairingStore::idText (id); }
} // namespace

// The caller passes the instance that was driven before its change; the present one is looked up
// here, so this must run after the change has taken effect.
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

// Acts only while no knob is active and the store is not marked damaged, so an existing choice is
// never overridden. Carriers are tried in the order 3, 2, 1, and the first one with a fitting link
// decides.
void KnobEngine::promoteActiveKnobIfNone()
{
    if (! KnobPairingStore::isNone (pairingPolicy.store().active.data()) || pairingPolicy.store().damaged)
        return;
    for (const uint8_t carrier : { uint8_t (3), uint8_t (2), uint8_t (1) })
    {
        const KnobPairingState::Id* best = nullptr;
        int64_t bestUp = 0;
        for (const auto& [link, facts] : pairingPolicy.facts().links)
        {
            // A link must be in both tables: the policy facts give the knob's id and the live
            // entry gives its age and dial purpose. A knob the store does not remember is passed
            // over.
            const auto entry = liveLinks.entries().find (link);
            if (! facts.established || facts.carrier != carrier || entry == liveLinks.entries().end()
                || pairingPolicy.store().find (facts.deviceId.data()) == nullptr)
                continue;
            // Of the Wi-Fi links, only those with dial purpose 0, 1, 3 or 4 may promote their
            // knob.
            if (carrier == 1 && (entry->second.wifiDialPurpose > 4 || entry->second.wifiDialPurpose == 2))
                continue;
            // The link that has been up longest wins: with upAt 4000 and 9000 the first is taken.
            // On a tie the link met first stays.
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
        pairingPolicy.store().setActiveKnob (best->data());
        return;
    }
}

// Gives 0 when the knob has no established link. An unknown carrier ranks 0 and so never replaces
// anything; links on 1 and 3 give 3.
uint8_t KnobEngine::bestEstablishedCarrier (const uint8_t* id) const
{
    uint8_t best = 0;
    for (const auto& [link, facts] : pairingPolicy.facts().links)
        if (facts.established && sameId (facts.deviceId.data(), id) && carrierRank (facts.carrier) > carrierRank (best))
            best = facts.carrier;
    return best;
}

// Byte 0 is the state, 1 the carrier, 2 the flags, 3 the target state and 4 to 11 the knob's id.
// The cases below are in order of priority, and the first that holds fills the record; if none
// does, state, carrier and id stay zero.
std::array<uint8_t, 12> KnobEngine::composeStatus (int64_t nowMs) const
{
    std::array<uint8_t, 12> status {};
    const auto put = [&] (uint8_t state, uint8_t carrier, const uint8_t* id) {
        status[0] = state;
        status[1] = carrier;
        if (id != nullptr)
            std::memcpy (status.data() + 4, id, 8);
    };
    const auto& claim = pairingPolicy.facts().claim;
    // Counts links that are connected but not yet established too, so state 5 gives way as soon as
    // a knob starts to connect.
    const bool anyConnected = std::any_of (pairingPolicy.facts().links.begin(), pairingPolicy.facts().links.end(), [] (const auto& l) { return l.second.connected; });
    const bool windowOpen = pairingPolicy.facts().window.open && nowMs - pairingPolicy.facts().window.openedAt <= kWindowLifeMs;
    const uint8_t* active = pairingPolicy.store().active.data();

    // With claim.time 10000 this holds up to nowMs 69999; at 70000 the claim is ignored even if
    // nothing has cleared it yet.
    if (claim.active && nowMs - claim.time <= kClaimLifeMs && ! claim.confirmed)
        put (3, claim.carrier, claim.id.data());
    else if (windowOpen && ! anyConnected)
        put (5, 0, nullptr);
    else if (! KnobPairingStore::isNone (active) && bestEstablishedCarrier (active) != 0)
        put (4, bestEstablishedCarrier (active), active);
    else
        for (const auto& [link, facts] : pairingPolicy.facts().links)
            if (facts.connected && ! facts.established)
            {
                // Stops at the first link in table order, because the record has room for one
                // knob.
                put (1, facts.carrier, facts.deviceId.data());
                break;
            }

    // A refusal alone does not raise the flag: it must come with a restart already used for this
    // pair, a failed restart, or a restart guard that cannot be written.
    const bool childCannotRun = ! supervisor->enabled
                                || (admission.refused() && (admission.restartedForThisPair() || restartFailed.load() || admission.restartGuardUnwritable()));
    // Added to the flags byte after the state was chosen, so it can accompany any state.
    if (childCannotRun)
        status[2] |= 0x40;
    status[3] = targetState();
    return status;
}

void KnobEngine::sendPairRadioAndCadence (int64_t nowMs)
{
    const bool open = pairingPolicy.facts().window.open && nowMs - pairingPolicy.facts().window.openedAt <= kWindowLifeMs;
    // The codeless flag is sent only while the window is open, so a value left from an expired
    // window does not reach the child.
    const uint8_t radio[4] = { uint8_t (open ? 1 : 0), uint8_t (open && pairingPolicy.facts().window.codeless ? 1 : 0), 0xFF, 0xFF };
    sendToChild (LocalFrame::L_PAIR_RADIO, radio, sizeof (radio));
    // Discovery is event-driven (cadence 0); the frame carries the current pass id.
    wifiDials.resendCadence();
    wifiDials.sendWifiCadence();
}

std::array<uint8_t, 20> KnobEngine::composeFirmwareProgress (int64_t nowMs) const
{
    // Only the active knob has something to show; with none, or state 0, every byte is zero.
    std::array<uint8_t, 20> payload {};
    const auto& active = pairingPolicy.store().active;
    if (KnobPairingStore::isNone (active.data()))
        return payload;
    const auto state = firmware.stateOf (active, nowMs, firmware.findSession (active) != nullptr);
    if (state.state == 0)
        return payload;
    std::copy (active.begin(), active.end(), payload.begin());
    // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
    const auto put = [&payload] (size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i)
            payload[at + i] = uint8_t (value >> (8 * i));
    };
    put (8, state.runningBuild);
    put (12, state.build);
    payload[16] = state.state;
    // Progress goes out only in state 4 and the failure code only in state 6, so a leftover value
    // never appears beside another state.
    payload[17] = state.state == 4 ? state.progress : 0;
    payload[18] = state.state == 6 ? state.failureCode : 0;
    return payload;
}

// Compares addresses, not ids: when one knob has two established links, only the session
// activeKnobSession picks answers true.
bool KnobEngine::carriesActiveKnob (const KnobHost::Session& session) const
{
    return activeKnobSession() == &session;
}

// The pointer is borrowed from the link entry and must not be kept past a change to the link
// table. Null means no active knob, no current transport, or no established session on that
// transport.
KnobHost::Session* KnobEngine::activeKnobSession() const
{
    const auto& active = pairingPolicy.store().active;
    if (KnobPairingStore::isNone (active.data()))
        return nullptr;
    const auto carrier = transports.currentTransport (active);
    if (carrier == 0)
        return nullptr;
    const LinkEntry* first = nullptr;
    // Several links may match on the same carrier; the one with the smallest upAt is used, so
    // repeated calls agree while the links stay the same.
    for (const auto& [link, entry] : liveLinks.entries())
        if (entry.session != nullptr && entry.session->isEstablished() && entry.carrier == carrier
            && entry.session->deviceId() == active && (first == nullptr || entry.upAt < first->upAt))
            first = &entry;
    return first == nullptr ? nullptr : first->session.get();
}

// 0 means no driven instance, but sendPairState reads connection 0 as every instance, so test the
// result before passing it on.
uint32_t KnobEngine::drivenConnection() const
{
    const auto driven = drivenInstance();
    return driven == 0 ? 0 : channel.connectionOf (driven);
}

// Connection 0 addresses every instance. Each frame carries the receiver's own instance id, which
// is why even a single target is found by walking the records.
void KnobEngine::sendPairState (uint32_t connection, uint8_t result, uint8_t detail)
{
    const uint8_t payload[4] = { result, detail, 0, 0 };
    channel.forEachInstance ([&] (uint32_t connectionId, const LocalConnectionRecord& record) {
        if (connection == 0 || connection == connectionId)
            sendLocalFrame (connectionId, LocalFrame::L_PAIR_STATE, record.instanceId, payload, sizeof (payload));
    });
}
} // namespace RezovErizo
