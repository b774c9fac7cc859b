#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace RezovErizo
{
/** Runs task once on a thread of its own that nobody joins; what task captures is
    released on that thread when it returns. An exception task throws ends it quietly.
    False when no thread could be started (task is then dropped uncalled).

    In place of juce::Thread::launch, whose launched thread may end and delete itself while
    the launching thread, still inside juce::Thread::startThread, releases the thread's
    start lock: a lock in freed memory (ThreadSanitizer reports it as a race in
    pthread_mutex_unlock). Any thread. */
inline bool launchDetachedThread (std::function<void()> task) noexcept
{
    try
    {
        std::thread ([task = std::move (task)]() mutable {
            try
            {
                task();
            }
            catch (...)
            {
            }
            task = nullptr;
        }).detach();
        return true;
    }
    catch (...)
    {
        return false;
    }
}
} // namespace RezovErizo
