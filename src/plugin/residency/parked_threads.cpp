/*
 * Collects worker threads that outlived their owner's wait and deletes each one after it has
 * ended. park and sweep both let takeEnded sort the list under the mutex, then destroy the ended
 * threads once the lock is released.
 */
#include "plugin/residency/parked_threads.h"

namespace RezovErizo
{
ParkedThreads& ParkedThreads::instance()
{
    static ParkedThreads* const list = new ParkedThreads();
    return *list;
}

void ParkedThreads::park (std::unique_ptr<juce::Thread> thread)
{
    std::vector<std::unique_ptr<juce::Thread>> ended;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        takeEnded (ended);
        if (thread != nullptr)
        {
            // A thread that ends right after this check is still parked; the next park or sweep
            // picks it up.
            if (thread->isThreadRunning())
                threads.push_back (std::move (thread));
            else
                ended.push_back (std::move (thread));
        }
    }
    // A thread's destructor may release large buffers: outside the lock.
}

std::size_t ParkedThreads::sweep()
{
    // Declared outside the locked block, so the ended threads are destroyed after the mutex is
    // free.
    std::vector<std::unique_ptr<juce::Thread>> ended;
    std::size_t running = 0;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        takeEnded (ended);
        running = threads.size();
    }
    return running;
}

void ParkedThreads::takeEnded (std::vector<std::unique_ptr<juce::Thread>>& ended)
{
    auto keep = threads.begin();
    for (auto& thread : threads)
    {
        // Compacts in place. With A running, B ended and C running, A is moved onto itself, which
        // unique_ptr survives, B goes to ended, C moves into slot 1, and the erase below drops the
        // emptied slot 2.
        if (thread->isThreadRunning())
            *keep++ = std::move (thread);
        else
            ended.push_back (std::move (thread));
    }
    threads.erase (keep, threads.end());
}
} // namespace RezovErizo
