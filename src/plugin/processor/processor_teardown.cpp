// The parts of the processor's teardown that stand on their own: the cancellation of the
// process's transfers, the bounded wait for the counted workers and the removal from the
// configuration manager's listeners and the clearing of the weak references on the
// message thread. The destructor
// (rezoverizo_processor.cpp) runs them in its order.

#include "plugin/processor/rezoverizo_processor.h"

#include "plugin/calibration/calibration_download_registry.h"

#include <chrono>
#include <utility>

void RezovErizoProcessor::cancelProcessTransfers()
{
    // The registry is process-wide: the downloads of other instances stop too, as they
    // would when the host unloads the plug-in.
    RezovErizo::cancelAllCalibrationDownloads();
}

bool RezovErizoProcessor::waitForInFlightWorkers()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (std::max (0, workerWaitMs));
    std::unique_lock<std::mutex> lock (inFlightCount->mutex);
    while (inFlightCount->count > 0)
        if (inFlightCount->done.wait_until (lock, deadline) == std::cv_status::timeout)
            return inFlightCount->count == 0;
    return true;
}

void RezovErizoProcessor::runOnMessageThreadForTeardown (const std::function<void()>& work)
{
    // Work on what the message thread reads without a lock (the manager's listener list,
    // the weak-reference master) must not meet a change message or a posted continuation
    // running there. It runs on the message thread, waited for at most
    // kMessageThreadPassWaitMs; when the message thread does not come to it in time it
    // runs here after all, and then never there.
    struct Pass
    {
        std::mutex mutex;
        std::function<void()> work; // empty once run or given up
        juce::WaitableEvent done;
    };

    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr || messageManager->isThisTheMessageThread())
    {
        work();
        return;
    }

    auto pass = std::make_shared<Pass>();
    pass->work = work;
    const bool posted = juce::MessageManager::callAsync ([pass] {
        const std::lock_guard<std::mutex> lock (pass->mutex);
        if (auto task = std::exchange (pass->work, nullptr))
            task();
        pass->done.signal();
    });
    if (posted && pass->done.wait (kMessageThreadPassWaitMs))
        return;

    const std::lock_guard<std::mutex> lock (pass->mutex);
    if (auto task = std::exchange (pass->work, nullptr))
        task();
}
