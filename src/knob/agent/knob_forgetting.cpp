// Forgetting knobs: a row's Forget (the knob is told once over Wi-Fi when it can be
// reached within a few seconds), a knob that no longer lists this computer, and the
// Forget of every knob, which runs at most once a minute. Each one removes the store
// record first and then everything the engine holds for the knob: claims, links, the
// operating system's Bluetooth bond, firmware holds. Engine thread only, no locks.

#include "knob/agent/knob_forgetting.h"

#include "knob/agent/knob_pairing_state.h"
#include "common/knob/knob_local_frame.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

constexpr int64_t kForgetAllWindowMs = 60000;
constexpr uint8_t kForgetTellPurpose = 5;

bool idSet (const KnobPairingState::Id& id) noexcept
{
    return std::any_of (id.begin(), id.end(), [] (uint8_t b) { return b != 0; });
}

/** A session that has its knob's identity: past the HELLO, or closed after it. */
bool knowsItsKnob (const KnobHost::Session& session) noexcept
{
    return session.phase() == KnobHost::Session::active || session.phase() == KnobHost::Session::closed;
}

const char* noticeEndText (uint8_t how) noexcept
{
    switch (how)
    {
        case 0: return "answered unbound (told)";
        case 1: return "was dialled once over Wi-Fi; that link ended";
        default: return "was not told in time";
    }
}

/** What removing a knob's operating-system Bluetooth pairing needs of its record. */
struct BluetoothFacts
{
    KnobPairingState::Id id {};
    bool hasAddress = false;
    std::array<uint8_t, 6> address {};
    uint8_t addressType = 0;
};
} // namespace

const KnobPairingState::ForgetNotice* KnobForgetting::findForgetNotice (const KnobPairingState::Id& id) const
{
    for (const auto& notice : host.pairingState().forgetNoticesOwed)
        if (notice.id == id)
            return &notice;
    return nullptr;
}

bool KnobForgetting::addForgetNotice (const KnobPairingState::Id& id, int64_t nowMs)
{
    if (! idSet (id))
        return false;
    if (findForgetNotice (id) != nullptr)
        return true;
    if (host.pairingState().forgetNoticesOwed.size() >= maxForgetNotices)
        return false;
    KnobPairingState::ForgetNotice notice;
    notice.id = id;
    notice.deadline = nowMs + forgetNoticeMs;
    host.pairingState().forgetNoticesOwed.push_back (notice);
    return true;
}

void KnobForgetting::endForgetNotice (const KnobPairingState::Id& id, uint8_t how, int64_t nowMs)
{
    auto& list = host.pairingState().forgetNoticesOwed;
    const auto at = std::find_if (list.begin(), list.end(), [&] (const auto& notice) { return notice.id == id; });
    if (at == list.end() || (how == 1 && ! at->closed) || (how == 2 && nowMs < at->deadline))
        return;
    const auto device = id; // the entry goes away below
    *at = list.back();
    list.pop_back();

    const std::string ending = noticeEndText (how);
    host.logEvent ("helper", "a forgotten knob " + ending);
    host.trace ("knob: forgotten device " + KnobPairingStore::idText (device.data()) + " " + juce::String (ending) + " " + dash
                + " the Forget's tell is over");

    host.sendLinkKeepList();
    std::vector<uint16_t> dialled;
    for (const auto& [link, entry] : host.linkTable())
        if (entry.carrier == 1 && entry.wifiDialPurpose == kForgetTellPurpose && entry.wifiDeviceKey == knobIdKey (device))
            dialled.push_back (link);
    for (const auto link : dialled)
        host.closeAndEndLink (link, 2, 1, nowMs);
    // Wi-Fi leaves the mask once nothing is remembered, owed or being paired.
    host.sendCarrierMask (nowMs);
}

void KnobForgetting::answerForgetNotice (const KnobHost::Out::Event& event, int64_t nowMs)
{
    auto* notice = const_cast<KnobPairingState::ForgetNotice*> (findForgetNotice (event.deviceId));
    const auto* session = host.sessionOf (event.link);
    if (notice == nullptr || session == nullptr)
        return;
    if (! session->helloClaimsBound())
        return endForgetNotice (event.deviceId, 0, nowMs);
    // Still bound to us: the refusal as unbound is the tell; its link's end ends the notice.
    if (event.kind == 3 && event.carrier == 1 && event.reason == 2)
        notice->closed = true;
}

void KnobForgetting::expireForgetNotices (int64_t nowMs)
{
    for (;;)
    {
        const auto& list = host.pairingState().forgetNoticesOwed;
        const auto due = std::find_if (list.begin(), list.end(), [&] (const auto& notice) { return nowMs >= notice.deadline; });
        if (due == list.end())
            return;
        endForgetNotice (due->id, 2, nowMs);
    }
}

int64_t KnobForgetting::earliestForgetNoticeDeadline() const
{
    int64_t due = std::numeric_limits<int64_t>::max();
    for (const auto& notice : host.pairingState().forgetNoticesOwed)
        due = std::min (due, notice.deadline);
    return due;
}

void KnobForgetting::forgetOsBluetoothPairing (const KnobPairingState::Id& id, bool hasAddress, const std::array<uint8_t, 6>& address,
                                           uint8_t addressType)
{
    const auto device = KnobPairingStore::idText (id.data());
    if (! hasAddress)
        return host.trace ("knob: device " + device + ": no Bluetooth address on record " + dash + " nothing to unpair in the OS");
    const bool keySet = id[3] != 0 || id[4] != 0 || id[5] != 0;
    const bool addressSet = std::any_of (address.begin(), address.end(), [] (uint8_t b) { return b != 0; });
    juce::String cause;
    if (! host.childConnected())
        cause = "the carrier child is not connected";
    else if (! host.childAdmitted())
        cause = "the carrier child is of another build";
    else if (keySet && addressSet && addressType == 0)
    {
        uint8_t payload[10] {};
        std::memcpy (payload, id.data() + 3, 3);
        std::memcpy (payload + 3, address.data(), 6);
        if (host.sendToChild (LocalFrame::L_BLE_FORGET, payload, sizeof (payload)))
            return;
        cause = "its payload could not be built";
    }
    else
        cause = "its payload could not be built";
    host.trace ("knob: device " + device + ": its OS Bluetooth pairing is NOT removed " + dash + " L_BLE_FORGET not sent: " + cause);
}

void KnobForgetting::forgetKnob (const KnobPairingState::Id& id, int64_t nowMs, bool byUser)
{
    auto& pairingStore = host.store();
    auto& pairing = host.pairingState();
    const bool wasActive = idSet (id) && pairingStore.active == id;
    BluetoothFacts facts;
    facts.id = id;
    if (const auto* record = pairingStore.damaged ? nullptr : pairingStore.find (id.data()))
    {
        facts.hasAddress = record->hasAddress;
        facts.address = record->address;
        facts.addressType = record->addressType;
    }
    if (! pairingStore.forget (id.data()))
        return host.trace ("knob: asked to forget device " + KnobPairingStore::idText (id.data()) + " " + dash
                           + " no such record, or the pairing file could not be written");

    host.logEvent ("helper", byUser ? "a knob was forgotten (its row's Forget)" : "a knob no longer lists this computer - forgotten here (amendment 7)");
    if (pairing.claim.active && pairing.claim.id == id)
        pairing.claim = {};
    if (pairing.consent.valid && pairing.consent.id == id)
        pairing.consent = {};
    if (pairing.lastAdoption.set && pairing.lastAdoption.id == id)
        pairing.lastAdoption = {};

    const bool tell = byUser && addForgetNotice (id, nowMs);
    host.trace ("knob: device " + KnobPairingStore::idText (id.data())
                + (byUser ? " forgotten by the user's list row" : " forgotten here: the knob no longer lists this computer")
                + (tell ? " " + dash + " a Wi-Fi knob is told once if it is reachable within 6 s" : juce::String()));

    host.sendLinkKeepList();
    // A Wi-Fi link of a knob to be told is let go without a hold, so that the dial for
    // its notice can reach it at once.
    std::vector<std::pair<uint16_t, uint8_t>> closing;
    for (const auto& [link, entry] : host.linkTable())
        if (entry.session != nullptr && knowsItsKnob (*entry.session) && entry.session->deviceId() == id)
            closing.emplace_back (link, tell && entry.carrier == 1 ? uint8_t (0) : uint8_t (1));
    for (const auto& [link, hold] : closing)
        host.closeAndEndLink (link, 2, hold, nowMs);

    forgetOsBluetoothPairing (id, facts.hasAddress, facts.address, facts.addressType);
    host.dropKnobState (id);
    if (pairing.heldSecret.held && pairing.heldSecret.id == id)
        host.clearHeldSecret();
    if (tell)
        host.dialToTell (id, nowMs);

    host.promoteActiveKnobIfNone();
    host.sendCarrierMask (nowMs);
    pairing.knobListChanged = true;
    if (wasActive)
        host.restartActiveKnobRelay();
    host.broadcastStatus (nowMs);
}

void KnobForgetting::forgetAllKnobs (uint32_t instance, int64_t nowMs)
{
    auto& pairingStore = host.store();
    auto& pairing = host.pairingState();
    if (lastForgetAllAt != 0 && nowMs - lastForgetAllAt < kForgetAllWindowMs)
        return host.trace ("knob: forget refused " + dash + " rate-limited to one per window (\xc2\xa7"
                                                       "8.4)");
    lastForgetAllAt = nowMs;
    pairing.claim = {};
    pairing.consent = {};
    host.trace ("knob: EVERY PAIRING FORGOTTEN by instance " + juce::String (instance) + " " + dash
                + " a device may now offer itself again for the user to confirm");

    // A DAMAGED store has no record to read: it is wiped without notices or unpairing.
    std::vector<BluetoothFacts> bluetooth;
    if (! pairingStore.damaged)
        for (const auto& record : pairingStore.records)
        {
            addForgetNotice (record.id, nowMs); // knobs beyond the list's room go untold
            BluetoothFacts facts;
            facts.id = record.id;
            facts.hasAddress = record.hasAddress;
            facts.address = record.address;
            facts.addressType = record.addressType;
            bluetooth.push_back (facts);
        }
    // When pairing.dat cannot be deleted the store keeps its records (the file is what
    // the next start reads); the knobs are still told and unpaired below.
    const bool deleted = pairingStore.forgetAll();

    std::vector<std::pair<uint16_t, std::pair<uint8_t, uint8_t>>> closing;
    for (const auto& [link, entry] : host.linkTable())
    {
        const auto* session = entry.session.get();
        const bool told = session != nullptr && entry.carrier == 1 && knowsItsKnob (*session)
                       && findForgetNotice (session->deviceId()) != nullptr;
        if (entry.carrier == 2)
            closing.push_back ({ link, { 2, 1 } });
        else if (told)
            closing.push_back ({ link, { 2, 0 } });
        else
            closing.push_back ({ link, { 6, 0 } });
    }
    for (const auto& [link, close] : closing)
        host.closeAndEndLink (link, close.first, close.second, nowMs);

    for (const auto& facts : bluetooth)
        forgetOsBluetoothPairing (facts.id, facts.hasAddress, facts.address, facts.addressType);

    host.afterPairingChange (nowMs);
    pairing.knobListChanged = true;
    host.logEvent ("helper", "every knob was forgotten (Forget)");
    if (! deleted)
        host.logEvent ("helper", "the pairing file could not be deleted - these knobs return at the next start");

    host.dropAllKnobState();
    if (pairing.heldSecret.held)
        host.clearHeldSecret();
    pairing.lastAdoption = {};
    host.dialToTellAll (nowMs);
    // A discovery pass, so that the forgotten knobs can be found and told.
    host.requestWifiPass (nowMs);
    host.broadcastStatus (nowMs);
}
} // namespace RezovErizo
