#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <mutex>
#include <vector>

namespace RezovErizo
{
/** Worker threads that did not stop within their owner's wait. A parked thread keeps
    running until it notices its stop flag; it is deleted only once it has ended, never
    while it runs, because deleting a running juce::Thread would wait for it without
    bound. Every use of the list first deletes the parked threads that have ended, keeping
    the running ones in order.

    One list per process, made on first use and never destroyed (a thread still running at
    exit is left alone). Any thread except the audio thread. */
class ParkedThreads
{
public:
    static ParkedThreads& instance();

    /** Takes over a thread that is still running (a thread that has ended is deleted at once). */
    void park (std::unique_ptr<juce::Thread> thread);

    /** Deletes the parked threads that have ended; returns how many still run. */
    std::size_t sweep();

private:
    ParkedThreads() = default;

    /** The caller holds the mutex; the ended threads are moved into ended. */
    void takeEnded (std::vector<std::unique_ptr<juce::Thread>>& ended);

    std::mutex mutex;                                  // guards threads
    std::vector<std::unique_ptr<juce::Thread>> threads; // parked, in the order they came
};
} // namespace RezovErizo
