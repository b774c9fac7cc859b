// The live calibration as a whole: the re-hydrate reads a calibration whose payload was
// dropped to save memory from its file again, on a counted thread of its own under
// configApplyLock; the unload takes the instance back to having no calibration and clears
// everything the page shows of the calibration. Neither writes a log line: the
// diagnostic texts go to the notices' diagnosticLog, which drops them unless someone listens.

#include "plugin/processor/processor_core.h"

using RezovErizo::ProcessorCore;

void ProcessorCore::rehydrateLiveFromDiskAsync()
{
    if (! calibration.configManager.isConfigurationLoaded.load() || workers.isStopping())
        return;
    const bool started = workers.launch ([this] {
        try
        {
            const std::lock_guard<std::recursive_mutex> lock (calibration.configApplyLock);
            (void) applyChain.reloadDroppedCalibrationPayload(); // a failed re-read leaves the live configuration alone
        }
        catch (const std::exception& e)
        {
            notices.diagnostic (juce::String ("live re-hydrate worker failed: ") + e.what());
        }
        catch (...)
        {
            notices.diagnostic ("live re-hydrate worker failed: unknown exception");
        }
    });
    if (! started)
        notices.diagnostic (juce::String::fromUTF8 ("live re-hydrate: no worker thread available \u2014 skipped"));
}

void ProcessorCore::unloadCalibration()
{
    applyChain.retireLoadedCalibrationEngine (true);
    audioPath.clearPeaks();
    for (auto* flags : { &controls.inputMuteFlags, &controls.inputSoloFlags, &controls.outputMuteFlags, &controls.outputSoloFlags })
        for (auto& flag : *flags)
            flag.store (false);
    displayNames.set ({});
    notices.notifyConfigurationChanged();
    loadFlow.cancelInFlightLoads();
    loadFlow.setIntendedCalibrationId ({});
    if (auto* page = notices.getPage())
        page->pushState (false);
}
