/*
 * Records the system's sleeps and wakes for later reading. start() sets up one watcher, whose
 * callback stamps each event in milliseconds and hands it to the shared history, where a mutex
 * lets other threads copy the entries while events arrive. The watcher and the attempted flag have
 * no lock and rely on the message thread.
 */
#include "wizard/device_selection/power_events.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/host_clock.h"
#include "platform/sleep_wake_watcher.h"
#include "wizard/audio/devices/os_event_ring.h"

#include <algorithm>
#include <limits>

namespace RezovErizo::Wizard
{
PowerEventHistory& PowerEventHistory::process()
{
    static PowerEventHistory history;
    return history;
}

void PowerEventHistory::record (std::uint8_t kind, std::int64_t nowMs)
{
    const std::lock_guard<std::mutex> lock (mutex);
    if (size > 0)
    {
        // next is the slot to be written, so the newest entry lies one before it; adding capacity
        // keeps the index from going negative (next 0 gives slot 15).
        auto& newest = ring[(size_t) ((next + capacity - 1) % capacity)];
        if (newest.kind == kind)
        {
            if (newest.count < std::numeric_limits<int>::max())
                ++newest.count;
            newest.lastMs = nowMs;
            return;
        }
    }
    ring[(size_t) next] = { kind, nowMs, nowMs, 1 };
    next = (next + 1) % capacity;
    size = std::min (size + 1, capacity);
}

std::vector<PowerEventHistory::Entry> PowerEventHistory::entries() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    std::vector<Entry> out;
    // Until the ring is full this starts at slot 0; once full with next at 5, slot 5 holds the
    // oldest entry.
    for (int i = 0; i < size; ++i)
        out.push_back (ring[(size_t) ((next - size + i + capacity) % capacity)]);
    return out;
}

namespace
{
std::unique_ptr<Platform::SleepWakeWatcher>& processObserver()
{
    static std::unique_ptr<Platform::SleepWakeWatcher> observer;
    return observer;
}
bool attempted = false;
} // namespace

bool PowerEvents::start()
{
    if (processObserver() != nullptr)
        return true;
    if (attempted)
        return false;
    attempted = true;
    auto observer = std::make_unique<Platform::SleepWakeWatcher> ([] (bool goingToSleep) {
        const auto kind = goingToSleep ? PowerEventHistory::willSleep : PowerEventHistory::didWake;
        PowerEventHistory::process().record (kind, (std::int64_t) (Platform::continuousClockNanos() / 1000000));
        WizardDebugLogger::writeToLogSink (goingToSleep ? "Power event: will sleep" : "Power event: did wake");
    });
    // The watcher is destroyed on return while attempted stays set, so further calls return false
    // without trying.
    if (! observer->isWatching())
        return false;
    processObserver() = std::move (observer);
    powerEventsAvailable = true;
    return true;
}

void PowerEvents::stop()
{
    powerEventsAvailable = false;
    processObserver().reset();
    // Cleared, so a start() after a stop() sets up a new watcher.
    attempted = false;
}
} // namespace RezovErizo::Wizard
