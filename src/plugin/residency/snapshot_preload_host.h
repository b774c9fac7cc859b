#pragma once

#include "plugin/calibration/configuration_manager.h"
#include "plugin/residency/cached_calibration.h"
#include "plugin/residency/instance_calibration_cache.h"
#include "plugin/snapshots/snapshot_slot.h"

#include <functional>

namespace RezovErizo::Residency
{
/** What the start of a snapshot preload needs of its processor, on the message thread or in
    the engine health poll while the processor is alive. The processor implements it. */
class ISnapshotPreloadHost
{
public:
    virtual ~ISnapshotPreloadHost() = default;

    /** The shared setting keepInMemory. */
    virtual bool keepInMemory() const = 0;
    /** The host sample rate; 0 before the first preparation. */
    virtual double hostSampleRate() const = 0;
    /** The processor's preload-deferred flag (the health poll retries while it is set). */
    virtual void setPreloadDeferred (bool deferred) = 0;
    /** Records the rate the preload runs for. */
    virtual void setPreloadRate (double sampleRate) = 0;
    virtual ConfigurationManager& configurationManager() = 0;
    /** Runs work holding the processor's configApplyLock when the lock can be had without
        waiting; false, without running it, when it is busy. */
    virtual bool runWithConfigApplyLockIfFree (const std::function<void()>& work) = 0;
    /** A copy of the 16 snapshot slots, taken under the slot table's mutex. */
    virtual SnapshotSlotTable snapshotSlots() const = 0;
    /** A slot's recorded uuid is superseded by its file's uuid (the slot redirect map). */
    virtual void recordSlotRedirect (const juce::String& recordedUuid, const juce::String& fileUuid) = 0;
    /** The calibration is on the list of calibrations that do not fit the host channels. */
    virtual bool isUnfitCalibration (const juce::String& uuid) const = 0;
    /** refreshSnapshotCalibrationIndex: the protected uuids, slot paths and slot redirects. */
    virtual void refreshSnapshotCalibrationIndex() = 0;
    /** The loader the preloader calls for each item: makeSnapshotPreloadLoader with the
        processor's preload owner and its current load generation. */
    virtual CalibrationConfigCache<CachedCalibration>::Loader makePreloadLoader() = 0;
};
} // namespace RezovErizo::Residency
