#pragma once

#include <atomic>
#include <cstdint>

namespace RezovErizo::Platform::Audio
{
/** The breaks in the sound of one started aggregate's streams: how many, and how long they were
    in frames at the aggregate's rate (summed, and the longest). Each break is noted once, when
    its length is known.

    Threads: one thread notes (the streams' IO thread: the server's main loop thread, or the
    PipeWire data thread); it never locks, allocates or waits. Any thread reads the figures. */
class DropoutTally
{
public:
    void note (std::uint64_t frames) noexcept
    {
        totalFrames.fetch_add (frames, std::memory_order_relaxed);
        if (frames > longest.load (std::memory_order_relaxed))
            longest.store (frames, std::memory_order_relaxed);
        // Last: a reader that sees the count sees the frames that came with it.
        breaks.fetch_add (1, std::memory_order_release);
    }

    std::uint64_t count() const noexcept { return breaks.load (std::memory_order_acquire); }
    std::uint64_t frames() const noexcept { return totalFrames.load (std::memory_order_relaxed); }
    std::uint64_t longestFrames() const noexcept { return longest.load (std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> breaks { 0 }, totalFrames { 0 }, longest { 0 };
};
} // namespace RezovErizo::Platform::Audio
