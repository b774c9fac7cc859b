#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace RezovErizo::Wizard
{
/** The system's sleeps and wakes, as the device checks read them: a 16-entry ring of
    {kind, first time, last time, count}; a repeat of the newest kind raises its count.
    Kinds: 1 will sleep, 2 did wake. Any thread; a mutex of its own guards the ring. */
class PowerEventHistory
{
public:
    enum Kind : std::uint8_t
    {
        willSleep = 1,
        didWake = 2,
    };

    struct Entry
    {
        std::uint8_t kind = 0;
        std::int64_t firstMs = 0; // monotonic, milliseconds
        std::int64_t lastMs = 0;
        int count = 0;
    };

    static constexpr int capacity = 16;

    /** The process's history. */
    static PowerEventHistory& process();

    void record (std::uint8_t kind, std::int64_t nowMs);
    /** The entries, oldest first. */
    std::vector<Entry> entries() const;

private:
    mutable std::mutex mutex;
    std::array<Entry, capacity> ring {};
    int next = 0;
    int size = 0;
};

/** The application's watch of sleep and wake (Platform::SleepWakeWatcher), one per
    process, recording into PowerEventHistory::process() and noting each event through
    the process-wide log sink. Message thread. */
struct PowerEvents
{
    static constexpr const char* unavailableLine =
        "Power events: the NSWorkspace sleep / wake observers could not be added; sleep and wake are not recorded this run";

    /** Starts the observers once per process; true while they run. A failed start is
        not tried again in the process. */
    static bool start();
    /** Removes the observers (a later start() makes none again). */
    static void stop();
};
} // namespace RezovErizo::Wizard
