#pragma once

#include "plugin/processor/processor_core.h"

#include <cmath>


/** Runs one of the processor's functions once, a debounce after the last of a burst of
    restart() calls (each restart starts the countdown again). Message thread; reaches the
    processor only through its weak reference.

    JUCE's timer thread takes the time it was kept from running off every countdown, a
    restarted one included, so on a busy machine a callback can come early: it waits out
    the rest of the debounce on its own steady-clock deadline. */
class RezovErizo::ProcessorCore::DebounceTimer final : public juce::Timer
{
public:
    DebounceTimer (ProcessorCore& owner, void (ProcessorCore::*functionToRun)())
        : processor (&owner), function (functionToRun)
    {
    }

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
        if (auto* p = processor.get())
            (p->*function)();
    }

private:
    juce::WeakReference<ProcessorCore> processor;
    void (ProcessorCore::*function)();
    double dueMs = 0.0;
};
