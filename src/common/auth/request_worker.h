#pragma once

#include "common/network/network_helper.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace RezovErizo::Wizard
{
/** One thread that runs queued request jobs in order, each given the worker's cancel
    token for its requests.

    Destruction cancels that token, which aborts the request in flight at once,
    drops the jobs not yet started and joins the thread: nothing is killed (JUCE's
    timed thread stops end an overdue thread with pthread_cancel, which aborts C++
    code on Linux).

    Threads: add may be called from any thread; the destructor from any thread but
    the worker's own. */
class RequestWorker
{
public:
    using Job = std::function<void (NetworkHelper::CancelToken& cancelToken)>;

    explicit RequestWorker (const char* threadName);
    ~RequestWorker();

    void add (Job job);

private:
    void run();

    const char* name;
    NetworkHelper::CancelToken cancelToken;
    std::mutex mutex;               // guards jobs and stopping
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    std::thread thread;             // last: started once everything above exists

    JUCE_DECLARE_NON_COPYABLE (RequestWorker)
};
} // namespace RezovErizo::Wizard
