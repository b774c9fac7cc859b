// The engine's firmware: the image it offers (loaded at construction and again when its
// file changes while no transfer runs), the offers to knobs that run an older build, the
// round-robin over the remembered knobs, and the offer book kept from the sessions'
// firmware events. Engine thread only, no locks.

#include "knob/agent/knob_firmware_offering.h"

#include "knob/agent/knob_pairing_store.h"

#include <algorithm>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

juce::String idText (const KnobPairingState::Id& id)
{
    return juce::String::toHexString (id.data(), static_cast<int> (id.size()), 0).toLowerCase();
}

uint32_t runningBuildOf (const KnobHost::Session& session) noexcept
{
    const auto& s = session.status();
    return uint32_t (s[0]) | uint32_t (s[1]) << 8 | uint32_t (s[2]) << 16 | uint32_t (s[3]) << 24;
}

/** The carrier a firmware transfer prefers: USB, then Bluetooth LE, then Wi-Fi. */
int carrierRank (uint8_t carrier) noexcept { return carrier == 3 ? 3 : carrier == 2 ? 2 : carrier == 1 ? 1 : 0; }
} // namespace

void KnobFirmwareOffering::load (const juce::String& path)
{
    firmwarePath = path.isNotEmpty() ? path : KnobHost::firmwareImagePath();
    firmware.reset();
    firmware = KnobHost::loadFirmwareImageFile (firmwarePath, firmwareFacts, [this] (const juce::String& line) { host.trace (line); });
}

bool KnobFirmwareOffering::anyTransferRunning() const
{
    bool running = false;
    host.forEachSession ([&running] (KnobHost::Session& session) { running = running || session.firmwareTransfer().isRunning(); });
    return running;
}

KnobHost::Session* KnobFirmwareOffering::findSession (const KnobPairingState::Id& id) const
{
    KnobHost::Session* best = nullptr;
    host.forEachSession ([&] (KnobHost::Session& candidate) {
        auto* session = &candidate;
        if (! session->isEstablished() || session->deviceId() != id || (session->helloFlags() & 0x10) == 0
            || ! session->statusReceived())
            return;
        if (best == nullptr || carrierRank (session->carrier()) > carrierRank (best->carrier()))
            best = session; // links are in id order: of one carrier the lower link stays
    });
    return best;
}

KnobFirmwareState KnobFirmwareOffering::stateOf (const KnobPairingState::Id& id, int64_t nowMs, bool sessionPresent) const
{
    return KnobFirmwareOffers::stateOf (offers.find (id), firmware != nullptr ? firmware->build : 0, nowMs, sessionPresent);
}

void KnobFirmwareOffering::offer (const KnobPairingState::Id& id, int64_t nowMs)
{
    if (! anyTransferRunning())
    {
        const auto facts = KnobHost::firmwareFileFacts (firmwarePath);
        if (facts.present != firmwareFacts.present
            || (facts.present && (facts.size != firmwareFacts.size || facts.modifiedMs != firmwareFacts.modifiedMs)))
        {
            host.trace ("knob: firmware: " + firmwarePath + " changed on disk since it was loaded " + dash + " re-reading it");
            load (firmwarePath);
        }
    }
    if (firmware == nullptr || KnobPairingStore::isNone (id.data()) || firmware->build == 0 || firmware->bytes.size() <= 76)
        return;
    auto* session = findSession (id);
    if (session == nullptr || anyTransferRunning())
        return;
    const auto* record = offers.find (id);
    if (record == nullptr || ! record->admitsOffer (firmware->build, nowMs))
        return;

    KnobHost::Out out;
    if (! session->offerFirmware (firmware, nowMs, out))
        return;
    offers.noteOffer (id, session->serial(), firmware->build, nowMs);
    firmwareOffered = true;
    lastOfferedDevice = id;
    host.trace ("knob: " + juce::String (KnobPairingStore::carrierName (session->carrier())) + ": offering firmware build "
                + juce::String (firmware->build) + " to device " + idText (id) + " (running " + juce::String (runningBuildOf (*session))
                + ")");
    host.onSessionOutput (out, nowMs);
}

void KnobFirmwareOffering::offerRoundRobin (int64_t nowMs)
{
    const auto order = host.rememberedKnobs();
    if (order.empty())
        return;
    size_t start = 0;
    if (firmwareOffered)
        if (const auto at = std::find (order.begin(), order.end(), lastOfferedDevice); at != order.end())
            start = static_cast<size_t> (at - order.begin()) + 1;
    for (size_t i = 0; i < order.size(); ++i)
    {
        const auto& id = order[(start + i) % order.size()];
        bool established = false;
        host.forEachSession ([&] (KnobHost::Session& session) {
            established = established || (session.isEstablished() && session.deviceId() == id);
        });
        if (established)
            offer (id, nowMs);
    }
}

void KnobFirmwareOffering::onFirmwareEvent (const KnobHost::Out::Event& event, int64_t nowMs)
{
    const bool roundRobin = offers.apply (event, nowMs);
    if (event.kind == 16)
        host.knobListChanged();
    if (roundRobin)
        offerRoundRobin (nowMs);
}

void KnobFirmwareOffering::tick (int64_t nowMs)
{
    for (const auto& id : offers.releaseHolds (nowMs))
        offer (id, nowMs);
}

void KnobFirmwareOffering::releaseHoldsWithoutInstances (int64_t nowMs)
{
    offers.clearBlockingHolds();
    offerRoundRobin (nowMs);
}
} // namespace RezovErizo
