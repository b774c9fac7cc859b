/*
 * Schedules delayed calls through JUCE, which offers no way to withdraw them, so cancelling works
 * through flags that each call tests when it fires.
 */
#include "wizard/shell/safe_timer.h"

#include <juce_events/juce_events.h>

namespace RezovErizo::Wizard
{
SafeTimer::~SafeTimer()
{
    cancelAll();
}

void SafeTimer::callAfterDelay (int milliseconds, std::function<void()> fn)
{
    auto flag = std::make_shared<bool> (true);
    aliveFlags.add (flag);
    juce::Timer::callAfterDelay (milliseconds, [weak = std::weak_ptr<bool> (flag), fn = std::move (fn)] {
        const auto alive = weak.lock();
        if (alive != nullptr && *alive && fn)
            fn();
    });
}

void SafeTimer::cancelAll()
{
    // Pending calls then find false or an expired pointer; calls scheduled later get fresh flags.
    for (auto& flag : aliveFlags)
        *flag = false;
    aliveFlags.clearQuick();
    aliveFlags.minimiseStorageOverheads();
}
} // namespace RezovErizo::Wizard
