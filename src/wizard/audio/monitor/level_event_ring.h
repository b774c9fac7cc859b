#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace RezovErizo::Wizard
{
/** Input level events from the metering audio thread to one reader (the controller's
    timer): 2048 slots, of which 2047 are usable. The reader only needs the latest RMS and
    the largest peak since its last drain, so a full ring drops the newest event and counts
    it rather than overwriting one the reader may be visiting.

    Threads: push on the one producing audio thread (in a pair, the input device's);
    drain on the one reader; dropped() on any thread. The producer fills a slot before it
    publishes the write index (release); the reader publishes its read index after it
    visited each slot. Header-only, so that the page controller reads it without linking
    the monitor. */
class LevelEventRing
{
public:
    static constexpr int size = 2048;
    static constexpr std::uint8_t inputLevelKind = 2;

    struct Event
    {
        std::uint8_t kind = 0;
        float value = 0.0f; // RMS, linear
        int scaledPeak = 0; // peak x 1,000,000, truncated
    };

    /** Audio thread; never blocks or allocates. False (and counted) when the ring is full. */
    bool push (const Event& event) noexcept
    {
        const auto write = writeIndex.load (std::memory_order_relaxed);
        const auto next = (write + 1) % size;
        if (next == readIndex.load (std::memory_order_acquire))
        {
            droppedCount.fetch_add (1, std::memory_order_relaxed);
            return false;
        }
        slots[static_cast<std::size_t> (write)] = event;
        writeIndex.store (next, std::memory_order_release);
        return true;
    }

    /** Reader thread: every event since the last drain, oldest first. */
    template <typename Visitor>
    void drain (Visitor&& visit) noexcept
    {
        const auto end = writeIndex.load (std::memory_order_acquire);
        for (auto read = readIndex.load (std::memory_order_relaxed); read != end; read = (read + 1) % size)
        {
            visit (slots[static_cast<std::size_t> (read)]);
            readIndex.store ((read + 1) % size, std::memory_order_release);
        }
    }

    /** Events lost on a full ring. */
    std::uint64_t dropped() const noexcept { return droppedCount.load (std::memory_order_relaxed); }

private:
    std::array<Event, size> slots {};
    std::atomic<int> writeIndex { 0 };
    std::atomic<int> readIndex { 0 };
    std::atomic<std::uint64_t> droppedCount { 0 };
};
} // namespace RezovErizo::Wizard
