/*
 * Feeds queued jobs to a single thread: add appends under the mutex and wakes run, which takes the
 * oldest job and executes it with the lock released, so callers of add do not wait for a running
 * request.
 */
#include "common/auth/request_worker.h"

#include "platform/thread_priority.h"

namespace RezovErizo::Wizard
{
RequestWorker::RequestWorker (const char* threadName)
    : name (threadName), thread ([this] { run(); })
{
}

RequestWorker::~RequestWorker()
{
    {
        // Setting the flag under the mutex keeps the worker from missing the wake-up between
        // testing its condition and going to sleep.
        std::lock_guard<std::mutex> guard (mutex);
        stopping = true;
        jobs.clear();
    }
    cancelToken.cancel();
    wake.notify_all();
    thread.join();
}

void RequestWorker::add (Job job)
{
    {
        std::lock_guard<std::mutex> guard (mutex);
        if (stopping)
            return;
        jobs.push_back (std::move (job));
    }
    wake.notify_all();
}

void RequestWorker::run()
{
    Platform::setCurrentThreadName (name);

    for (;;)
    {
        Job job;
        {
            std::unique_lock<std::mutex> lock (mutex);
            wake.wait (lock, [this] { return stopping || ! jobs.empty(); });
            if (stopping)
                return;
            job = std::move (jobs.front());
            jobs.pop_front();
        }

        try
        {
            job (cancelToken);
        }
        catch (...)
        {
            // A job's failure ends that job, not the worker.
        }
    }
}
} // namespace RezovErizo::Wizard
