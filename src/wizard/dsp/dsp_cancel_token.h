#pragma once

#include <atomic>

namespace RezovErizo::Wizard
{

// Handed to every DSP job: the controller's job generation counter and the value
// it had when the job was posted. The job is cancelled once the counter has moved
// on (a newer capture or a teardown superseded it). Jobs only read the counter;
// a null counter never cancels. Copyable; the counter must outlive the job.
struct DspCancelToken
{
    const std::atomic<int>* generation = nullptr;
    int postedGeneration = 0;

    bool cancelled() const
    {
        return generation != nullptr && generation->load (std::memory_order_acquire) != postedGeneration;
    }
};

} // namespace RezovErizo::Wizard
