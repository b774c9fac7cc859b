#pragma once

#include <juce_events/juce_events.h>

#include <cmath>
#include <functional>

namespace RezovErizo
{
/** Runs a function once, a debounce after the last of a burst of restart() calls (each
    restart starts the countdown again). Message thread; whoever owns the timer owns
    what the function reaches, and destroys the timer before that.

    JUCE's timer thread takes the time it was kept from running off every countdown, a
    restarted one included, so on a busy machine a callback can come early: it waits out
    the rest of the debounce on its own steady-clock deadline. */
class DebounceTimer final : public juce::Timer
{
public:
    explicit DebounceTimer (std::function<void()> functionToRun) : function (std::move (functionToRun)) {}

    ~DebounceTimer() override { stopTimer(); }

    void restart (int debounceMs)
    {
        dueMs = juce::Time::getMillisecondCounterHiRes() + debounceMs;
        startTimer (debounceMs);
    }

    void timerCallback() override
    {
        if (const double left = dueMs - juce::Time::getMillisecondCounterHiRes(); left >= 1.0)
        {
            startTimer (static_cast<int> (std::ceil (left)));
            return;
        }
        stopTimer();
        if (function)
            function();
    }

private:
    const std::function<void()> function;
    double dueMs = 0.0;
};
} // namespace RezovErizo
