#pragma once

#include "knob/agent/knob_firmware_image.h"
#include "knob/agent/knob_firmware_offers.h"
#include "knob/agent/knob_pairing_state.h"
#include "knob/agent/knob_session.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <vector>

namespace RezovErizo
{
/** What the firmware offering reaches of the engine; engine thread only. */
class KnobFirmwareOfferingHost
{
public:
    virtual ~KnobFirmwareOfferingHost() = default;
    virtual void trace (const juce::String& line) const = 0;
    /** Every live link's session, in link-id order. */
    virtual void forEachSession (const std::function<void (KnobHost::Session&)>& visit) const = 0;
    /** The remembered knobs in the store's order; none while the store is damaged. */
    virtual std::vector<KnobPairingState::Id> rememberedKnobs() const = 0;
    /** What a session produced for an offer, handed on as any session output. */
    virtual void onSessionOutput (const KnobHost::Out& out, int64_t now) = 0;
    /** The knob list must be published again (a knob's firmware state changed). */
    virtual void knobListChanged() = 0;
};

/** The firmware the helper offers to its knobs: the image (loaded at construction and again
    when its file changes while no transfer runs), the offer book kept from the sessions'
    firmware events, the offers to established knobs that run an older build and accept
    updates, and the round-robin over the remembered knobs.

    Threads: the engine thread calls everything (the engine's constructor calls load
    before the thread starts). No lock: only that thread touches its state. */
class KnobFirmwareOffering
{
public:
    explicit KnobFirmwareOffering (KnobFirmwareOfferingHost& host) : host (host) {}

    /** Loads the image from path, or from the program's default file when path is empty. */
    void load (const juce::String& path);
    void offer (const KnobPairingState::Id& id, int64_t now);
    void offerRoundRobin (int64_t now);
    /** A session's firmware event: the offer book, then the round-robin when it asks for one. */
    void onFirmwareEvent (const KnobHost::Out::Event& event, int64_t now);
    /** The tick's part: holds that passed, then an offer to each of those knobs. */
    void tick (int64_t now);
    /** No instance is left: blocked offers need not wait for anyone, and one may go out. */
    void releaseHoldsWithoutInstances (int64_t now);

    /** The session a transfer to the knob would use: established, accepting updates, its
        STATUS received; USB before Bluetooth LE before Wi-Fi, then the lower link. */
    KnobHost::Session* findSession (const KnobPairingState::Id& id) const;
    /** A knob's firmware as instances see it, read from its offer record and the image. */
    KnobFirmwareState stateOf (const KnobPairingState::Id& id, int64_t now, bool sessionPresent) const;

    const std::shared_ptr<const KnobHost::FirmwareImage>& image() const noexcept { return firmware; }
    const KnobFirmwareOffers& book() const noexcept { return offers; }
    KnobFirmwareOffers& book() noexcept { return offers; }

private:
    bool anyTransferRunning() const;

    KnobFirmwareOfferingHost& host;
    std::shared_ptr<const KnobHost::FirmwareImage> firmware;
    juce::String firmwarePath;
    KnobHost::FirmwareFileFacts firmwareFacts;
    KnobFirmwareOffers offers;
    bool firmwareOffered = false;
    KnobPairingState::Id lastOfferedDevice {};
};
} // namespace RezovErizo
