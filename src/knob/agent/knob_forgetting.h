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

namespace RezovErizo
{
/** What forgetting reaches of the engine; engine thread only. */
class KnobForgettingHost
{
public:
    virtual ~KnobForgettingHost() = default;
    virtual void trace (const juce::String& line) const = 0;
    virtual void logEvent (std::string_view source, std::string_view text) = 0;
    virtual KnobPairingStore& store() = 0;
    virtual KnobPairingState& pairingState() = 0;
    virtual const std::map<uint16_t, KnobLinkEntry>& linkTable() const = 0;
    /** The session of a live link; null when the link is not live. */
    virtual KnobHost::Session* sessionOf (uint16_t link) const = 0;
    virtual void closeAndEndLink (uint16_t link, uint8_t reason, uint8_t hold, int64_t now) = 0;
    /** L_LINK_KEEP with the remembered knobs, while the link child is admitted. */
    virtual void sendLinkKeepList() = 0;
    /** L_CARRIER_MASK with the carriers the engine wants now. */
    virtual void sendCarrierMask (int64_t now) = 0;
    /** After the remembered knobs changed: the keep list, then the carrier mask. */
    virtual void afterPairingChange (int64_t now) = 0;
    virtual bool childConnected() const = 0;
    virtual bool childAdmitted() const = 0;
    virtual bool sendToChild (uint8_t type, const uint8_t* payload, size_t size) = 0;
    /** Drops what the engine holds for one knob beside the store: its firmware offers and
        its transport; all: the same for every knob. */
    virtual void dropKnobState (const KnobPairingState::Id& id) = 0;
    virtual void dropAllKnobState() = 0;
    /** Wipes the held pairing secret and lets it go. */
    virtual void clearHeldSecret() = 0;
    /** The Wi-Fi dial decision for the knob, so that its notice can be told; all: for
        every knob whose notice was not dialled yet. */
    virtual void dialToTell (const KnobPairingState::Id& id, int64_t now) = 0;
    virtual void dialToTellAll (int64_t now) = 0;
    /** A new discovery pass, told to the child. */
    virtual void requestWifiPass (int64_t now) = 0;
    virtual void promoteActiveKnobIfNone() = 0;
    virtual void restartActiveKnobRelay() = 0;
    /** L_STATUS to every instance now. */
    virtual void broadcastStatus (int64_t now) = 0;
};

/** Forgetting knobs: a row's Forget (the knob is told once over Wi-Fi when it can be
    reached within a few seconds), a knob that no longer lists this computer, and the
    Forget of every knob, which runs at most once a minute. Each one removes the store
    record first and then everything the engine holds for the knob: claims, links, the
    operating system's Bluetooth bond, firmware holds. The notices owed to forgotten knobs
    are a pairing fact (KnobPairingState::forgetNoticesOwed); this class keeps them.

    Threads: the engine thread calls everything. No lock: only that thread touches the
    state (its own and the pairing state it is given). */
class KnobForgetting
{
public:
    explicit KnobForgetting (KnobForgettingHost& host) : host (host) {}

    static constexpr size_t maxForgetNotices = 10;
    static constexpr int64_t forgetNoticeMs = 6150;

    /** byUser: the row's Forget (the knob is told); false when the knob dropped us. */
    void forgetKnob (const KnobPairingState::Id& id, int64_t now, bool byUser);
    void forgetAllKnobs (uint32_t instance, int64_t now);
    /** Puts a knob on the notice list; false for no id or a full list. */
    bool addForgetNotice (const KnobPairingState::Id& id, int64_t now);
    /** how: 0 it answered unbound, 1 the Wi-Fi link dialled for it ended, 2 time ran out. */
    void endForgetNotice (const KnobPairingState::Id& id, uint8_t how, int64_t now);
    /** A session event of kind 2 or 3 for a knob on the notice list. */
    void answerForgetNotice (const KnobHost::Out::Event& event, int64_t now);
    /** The tick's part: the first notice whose deadline passed, until none has. */
    void expireForgetNotices (int64_t now);
    int64_t earliestForgetNoticeDeadline() const;
    const KnobPairingState::ForgetNotice* findForgetNotice (const KnobPairingState::Id& id) const;
    int64_t lastForgetAllTime() const noexcept { return lastForgetAllAt; }

private:
    /** L_BLE_FORGET for a remembered address: the operating system drops its pairing. */
    void forgetOsBluetoothPairing (const KnobPairingState::Id& id, bool hasAddress, const std::array<uint8_t, 6>& address,
                                   uint8_t addressType);

    KnobForgettingHost& host;
    // The rate window of forgetting every knob (0 = never).
    int64_t lastForgetAllAt = 0;
};
} // namespace RezovErizo
