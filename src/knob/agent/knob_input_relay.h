#pragma once

#include "knob/agent/knob_media_keys.h"
#include "knob/agent/knob_session.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace RezovErizo
{
/** What the input relay reaches of the engine; engine thread only. */
class KnobInputRelayHost
{
public:
    virtual ~KnobInputRelayHost() = default;
    /** The session of the active knob on its current transport; null when none. */
    virtual KnobHost::Session* activeKnobSession() const = 0;
    /** The session of a live link; null when the link is not live. */
    virtual KnobHost::Session* sessionOf (uint16_t link) const = 0;
    /** The driven instance's connection; 0 when none. */
    virtual uint32_t drivenConnection() const = 0;
    /** A registered connection's feature bits and instance id. */
    virtual uint32_t connectionFeatures (uint32_t connection) const = 0;
    virtual uint32_t connectionInstance (uint32_t connection) const = 0;
    virtual bool sendLocalFrame (uint32_t connection, uint8_t type, uint32_t value, const uint8_t* payload, size_t size) = 0;
};

/** The relay of the active knob's turns and presses: turns and ordinary presses go to the
    driven instance as L_KNOB_INPUT and L_KNOB_PRESS (with the input sequence ids it keeps,
    the last 16, for instances that take them), the media buttons of any established knob
    to the media-key poster it owns (a repeat of one key within 150 ms is dropped).

    Threads: the engine thread calls everything; the engine's constructor gives it the
    poster. No lock: only that thread touches its state. */
class KnobInputRelay
{
public:
    /** What the relay counted. */
    struct Counts
    {
        uint32_t noTarget = 0;      // turns and ordinary presses with no driven instance
        uint32_t mediaAccepted = 0; // media keys the poster took
        uint32_t mediaRefused = 0;  // media keys it refused
    };

    KnobInputRelay (KnobInputRelayHost& host, std::unique_ptr<KnobMediaKeys> mediaKeys)
        : host (host), mediaKeys (std::move (mediaKeys))
    {
    }

    /** A session's input event (kind 10). */
    void relayKnobInput (const KnobHost::Out::Event& event);
    /** A session's press event (kind 11). */
    void relayKnobPress (const KnobHost::Out::Event& event, int64_t now);
    /** The input sequence ids relayed to the driven instance in the 10-byte form, oldest first. */
    std::vector<uint16_t> relayedInputIds() const;
    void emptyRelayedInputIds() noexcept { relayedNext = relayedCount = 0; }

    const Counts& counts() const noexcept { return relayCounts; }
    const KnobMediaKeys* mediaKeyPoster() const noexcept { return mediaKeys.get(); }

private:
    KnobInputRelayHost& host;
    std::unique_ptr<KnobMediaKeys> mediaKeys;
    std::array<uint16_t, 16> relayedIds {};
    size_t relayedNext = 0;
    size_t relayedCount = 0;
    Counts relayCounts;
    uint8_t lastMediaKey = 0;
    int64_t lastMediaKeyAt = 0;
};
} // namespace RezovErizo
