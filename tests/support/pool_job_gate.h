#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace RezovErizo::Testing
{
/** Holds a worker thread inside a job until the test opens it: the job calls passThrough,
    the test waits for entered, then sets open. */
struct PoolJobGate
{
    std::atomic<bool> entered { false };
    std::atomic<bool> open { false };

    void passThrough()
    {
        entered = true;
        while (! open.load())
            juce::Thread::sleep (1);
    }
};
} // namespace RezovErizo::Testing
