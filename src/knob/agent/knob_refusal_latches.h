#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

namespace RezovErizo
{
/** A hard refusal remembered per knob (key kind 0, its id read big-endian) or per link
    (key kind 1): the busy refusals in a row and the Bluetooth link the tick drops when the
    knob keeps a refused link open. */
struct KnobRefusalLatch
{
    uint32_t busyCount = 0;
    uint8_t busyCarrier = 0;
    int32_t dropCount = 16; // 16: saturated, or this helper has not seen the knob's AUTHOK
    uint16_t link = 0;
    int64_t expiry = -1;
    int64_t hold = -1;
    uint64_t useStamp = 0;
};

/** The refusal latches, at most 42: found or made by key, evicting the least recently used
    one that names no link (saturated ones first) when full, and erased once idle.

    Threads: the engine thread calls everything. No lock: only that thread touches them. */
class KnobRefusalLatches
{
public:
    using Latch = KnobRefusalLatch;
    using Key = std::pair<uint8_t, uint64_t>;
    static constexpr size_t maxLatches = 42;

    std::map<Key, Latch>& all() noexcept { return latches; }
    const std::map<Key, Latch>& all() const noexcept { return latches; }
    /** The latch of a key, made when missing (evicting one when 42 exist); null when
        every latch names a link. */
    Latch* findOrAdd (uint8_t kind, uint64_t value);
    void eraseIfIdle (uint8_t kind, uint64_t value);
    /** Marks a latch as the most recently used. */
    void touch (Latch& latch) noexcept { latch.useStamp = ++stamp; }
    void clear() noexcept { latches.clear(); }

private:
    bool evict();

    std::map<Key, Latch> latches;
    uint64_t stamp = 0;
};
} // namespace RezovErizo
