#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace RezovErizo::Platform::Audio
{
/** The time stamps of a device's latest IO cycle: when its input was taken and its output will be
    heard, in host-clock nanoseconds and device frames. */
struct DeviceTimingSnapshot
{
    static constexpr std::int32_t hostTimeKind = 2; // host and sample times of both sides, as Core Audio's

    bool present = false;          // the device delivered one
    bool valid = false;            // both host times are positive
    std::int64_t frontPads = 0;    // frames the device padded in front of the input (none here)
    std::int64_t overflowCount = 0; // the device's xrun count
    std::int32_t kind = 0;
    double inputHostTimeNs = 0.0;
    double inputSampleTime = 0.0;
    double outputHostTimeNs = 0.0;
    double outputSampleTime = 0.0;
};

/** An audio device that publishes its IO cycles' time stamps. JUCE's own devices (ALSA, JACK) do not. */
class TimedAudioDevice
{
public:
    virtual ~TimedAudioDevice() = default;
    /** Any thread. */
    virtual DeviceTimingSnapshot timingSnapshot() = 0;
};

/** The device's snapshot; not present for a device that publishes none. */
DeviceTimingSnapshot timingSnapshotOf (juce::AudioIODevice& device);

/** The four time values of an IO cycle, handed from the audio thread to readers under a sequence
    counter: the writer makes the counter odd, writes, and makes it even again; a reader keeps a copy
    taken while the counter was even, nonzero and unchanged.

    Threads: one writer (the audio thread; never blocks, never allocates), any number of readers. */
class TimingStampPublisher
{
public:
    using Values = std::array<double, 4>; // input host ns, input sample, output host ns, output sample
    static constexpr int maximumReads = 8;

    void publish (const Values& values) noexcept
    {
        const auto sequence = counter.load (std::memory_order_relaxed);
        counter.store (sequence + 1, std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
        for (std::size_t i = 0; i < values.size(); ++i)
            slots[i].store (values[i], std::memory_order_relaxed);
        counter.store (sequence + 2, std::memory_order_release);
    }

    /** A consistent copy; false when nothing was published yet or no copy of the maximumReads tries held. */
    bool read (Values& into) const noexcept
    {
        for (int attempt = 0; attempt < maximumReads; ++attempt)
        {
            const auto before = counter.load (std::memory_order_acquire);
            if (before == 0)
                return false;
            if ((before & 1u) != 0)
                continue;
            for (std::size_t i = 0; i < into.size(); ++i)
                into[i] = slots[i].load (std::memory_order_relaxed);
            std::atomic_thread_fence (std::memory_order_acquire);
            if (counter.load (std::memory_order_relaxed) == before)
                return true;
        }
        return false;
    }

    /** Back to "nothing published" (while no writer runs). */
    void clear() noexcept { counter.store (0, std::memory_order_release); }

private:
    std::atomic<std::uint64_t> counter { 0 };
    std::array<std::atomic<double>, 4> slots {};
};
} // namespace RezovErizo::Platform::Audio
