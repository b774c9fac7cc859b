#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace RezovErizo::Wizard
{
/** Delayed calls that die with their owner: each call scheduled through callAfterDelay
    runs once, on the message thread, unless cancelAll (or the destructor) came first.
    Every call holds a weak pointer to its own alive flag; the list keeps the flags until
    cancelAll, so a call that already ran keeps its entry.

    Threads: the message thread only; the flags are touched nowhere else. */
class SafeTimer
{
public:
    SafeTimer() = default;
    ~SafeTimer();

    void callAfterDelay (int milliseconds, std::function<void()> fn);

    /** Every pending call does nothing when it fires. */
    void cancelAll();

private:
    juce::Array<std::shared_ptr<bool>> aliveFlags;

    JUCE_DECLARE_NON_COPYABLE (SafeTimer)
};
} // namespace RezovErizo::Wizard
