#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>

namespace RezovErizo
{
/** What the transport table reaches of the engine; engine thread only. */
class KnobActiveTransportsHost
{
public:
    virtual ~KnobActiveTransportsHost() = default;
    virtual void trace (const juce::String& line) const = 0;
    /** For each knob with a session that knows its id (key: the id read big-endian): the
        carriers it is live on now, as bits 1 << carrier, and its id. */
    virtual void liveCarriers (std::map<uint64_t, uint32_t>& carrierSets, std::map<uint64_t, std::array<uint8_t, 8>>& ids) const = 0;
    /** The transport the knob announced it prefers (1 none, 2 Wi-Fi, 3 Bluetooth); 0 unknown. */
    virtual uint8_t transportPreference (uint64_t key) const = 0;
    /** The active knob's id; all zero for none. */
    virtual const std::array<uint8_t, 8>& activeKnob() const = 0;
    /** The active knob's transport changed: its relay starts again. */
    virtual void restartActiveKnobRelay() = 0;
};

/** Per knob, the transport the engine talks to it on and the one it may switch to: USB
    over Bluetooth over Wi-Fi (or the one the knob prefers), taken over after 250 ms, or
    2000 ms when the current one went; kept 2000 ms after the knob's last link went.

    Threads: the engine thread calls everything. No lock: only that thread touches it. */
class KnobActiveTransports
{
public:
    struct Entry
    {
        uint8_t current = 0;
        uint8_t candidate = 0;
        int64_t since = 0;
    };

    explicit KnobActiveTransports (KnobActiveTransportsHost& host) : host (host) {}

    /** The tick's part: each knob's transport brought in line with its live links. */
    void tick (int64_t now);
    /** A knob's current transport, 0 when the table has none for it. */
    uint8_t currentTransport (const std::array<uint8_t, 8>& id) const;
    /** When a pending transport switch is next looked at; the largest int64 for none. */
    int64_t nextCheck() const noexcept { return nextTransportCheck; }
    const std::map<uint64_t, Entry>& all() const noexcept { return transports; }
    void erase (uint64_t key) { transports.erase (key); }
    void clear();

private:
    KnobActiveTransportsHost& host;
    std::map<uint64_t, Entry> transports;
    int64_t nextTransportCheck = std::numeric_limits<int64_t>::max();
    uint8_t activeKnobTransport = 0;
};
} // namespace RezovErizo
