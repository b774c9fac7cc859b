/*
 * Calls a function periodically on its own thread until destruction wakes and joins that thread.
 */
#include "platform/audio/simulated/simulated_file_follower.h"

namespace RezovErizo::Platform::Audio
{
SimulatedFileFollower::SimulatedFileFollower (std::function<void()> readIn)
    : read (std::move (readIn)), follower ([this] { follow(); })
{
}

SimulatedFileFollower::~SimulatedFileFollower()
{
    {
        const std::lock_guard lock (mutex);
        stopped = true;
    }
    stopping.notify_all();
    follower.join();
}

void SimulatedFileFollower::follow()
{
    std::unique_lock lock (mutex);
    // The wait gives false when the period runs out, which leads to a read, and true once stopped
    // is set.
    while (! stopping.wait_for (lock, period, [this] { return stopped; }))
    {
        // Unlocked so that the destructor can set the flag during a slow read.
        lock.unlock();
        read();
        lock.lock();
    }
}
} // namespace RezovErizo::Platform::Audio
