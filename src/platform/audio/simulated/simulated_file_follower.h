#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace RezovErizo::Platform::Audio
{
/** Runs a file's reading every period on a thread of its own, never on the world's device threads, until
    it is destroyed: the simulated room's files that a person or a test rewrites while a program runs.

    Threads: made and destroyed on any one thread; the destructor sets the stop flag and joins the thread
    (a reading in progress finishes first). `mutex` guards the stop flag; read runs on the follower thread
    without it. */
class SimulatedFileFollower
{
public:
    static constexpr auto period = std::chrono::milliseconds (50);

    explicit SimulatedFileFollower (std::function<void()> read);
    ~SimulatedFileFollower();

    SimulatedFileFollower (const SimulatedFileFollower&) = delete;
    SimulatedFileFollower& operator= (const SimulatedFileFollower&) = delete;

private:
    void follow();

    const std::function<void()> read;
    std::mutex mutex;
    std::condition_variable stopping;
    bool stopped = false;  // guarded by mutex
    std::thread follower;  // last: it starts once the members above exist
};
} // namespace RezovErizo::Platform::Audio
