#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace RezovErizo::Wizard
{
/** One note from an audio thread to the message thread. */
struct MeasurementEvent
{
    enum Kind : std::uint8_t
    {
        Progress = 1,      // value: fraction of the render length played
        InputLevel = 2,    // value: block RMS, intValue: 1e6 x peak (the input monitor's ring only)
        AudioError = 4,    // no values
        InputClipping = 5, // no values
    };

    std::uint8_t kind = 0;
    float value = 0.0f;
    std::int32_t intValue = 0;
};

/** A fixed ring of 2048 events with one producer and one consumer. It holds at most 2047
    events; a push onto a full ring drops the event.

    Threads: push on the one producer thread (an audio thread: it allocates nothing and takes
    no lock); pop and discardAll on the one consumer thread (the message thread). The producer
    writes the entry before it publishes the write index (release); the consumer reads the
    write index (acquire) before the entries and publishes the read index after reading. */
class MeasurementEventRing
{
public:
    static constexpr std::uint64_t capacity = 2048;
    static constexpr std::uint64_t mask = capacity - 1;

    bool push (const MeasurementEvent& event) noexcept
    {
        const auto write = writeIndex.load (std::memory_order_relaxed);
        if (((write + 1) & mask) == (readIndex.load (std::memory_order_acquire) & mask))
            return false;
        entries[write & mask] = event;
        writeIndex.store ((write + 1) & mask, std::memory_order_release);
        return true;
    }

    bool pop (MeasurementEvent& event) noexcept
    {
        const auto read = readIndex.load (std::memory_order_relaxed);
        if (read == writeIndex.load (std::memory_order_acquire))
            return false;
        event = entries[read & mask];
        readIndex.store ((read + 1) & mask, std::memory_order_release);
        return true;
    }

    /** Drops every event written so far. */
    void discardAll() noexcept { readIndex.store (writeIndex.load (std::memory_order_acquire), std::memory_order_release); }

private:
    std::array<MeasurementEvent, capacity> entries {};
    alignas (64) std::atomic<std::uint64_t> writeIndex { 0 };
    alignas (64) std::atomic<std::uint64_t> readIndex { 0 };
};
} // namespace RezovErizo::Wizard
