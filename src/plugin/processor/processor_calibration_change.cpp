// What a change of calibration undoes on the processor: a session restore still busy
// with the previous calibration (and its download), and the display names set for the
// previous calibration's channels.

#include "plugin/processor/processor_core.h"

#include "plugin/calibration/calibration_download_registry.h"

using RezovErizo::ProcessorCore;

void ProcessorCore::cancelPendingSessionRestore()
{
    juce::String downloading;
    {
        const std::lock_guard<std::mutex> lock (restoreStateMutex);
        if (restoreCancelFlag != nullptr)
            restoreCancelFlag->store (true);
        ++restoreGeneration; // a restore that finishes later learns it was abandoned
        pendingStateActive = false;
        controls.restoreInProgress.store (false);
        pendingState.reset();
        downloading = restoringCalibrationId;
        restoringCalibrationId.clear();
    }
    // Outside the mutex: cancelling a stream may take a moment.
    if (downloading.isNotEmpty())
        RezovErizo::cancelCalibrationDownload (downloading);
}

void ProcessorCore::resetInputDisplayNames()
{
    const auto count = calibration.configManager.getCurrentConfiguration()->inputNames.size();
    displayNames.update ([count] (RezovErizo::ChannelDisplayNames& names) { RezovErizo::ChannelDisplayNames::reset (names.inputs, count); });
}

void ProcessorCore::resetOutputDisplayNames()
{
    const auto count = calibration.configManager.getCurrentConfiguration()->outputNames.size();
    displayNames.update ([count] (RezovErizo::ChannelDisplayNames& names) { RezovErizo::ChannelDisplayNames::reset (names.outputs, count); });
}
