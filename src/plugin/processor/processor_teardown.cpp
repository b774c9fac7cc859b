// The parts of the processor's teardown that stand on their own: the cancellation of the
// process's transfers and the bounded wait for the counted workers. The destructor
// (rezoverizo_processor.cpp) runs them in its order.

#include "plugin/processor/rezoverizo_processor.h"

#include "plugin/calibration/calibration_download_registry.h"

#include <chrono>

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
