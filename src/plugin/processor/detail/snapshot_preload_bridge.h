/*
 * Joins two host interfaces in one object, so that the preload's start and its loader both reach
 * the same EngineResidency. The first group of overrides serves the start, which asks for
 * settings, slots and a loader; the second serves that loader while it works, with shutdown,
 * cancellation and generation queries. The bridge keeps no state of its own beyond the reference.
 */
#pragma once

#include "plugin/processor/engine_residency.h"
#include "plugin/residency/preload_loader_host.h"
#include "plugin/residency/snapshot_preload_host.h"


/** What the snapshot preload and its loader need of the instance. The preload's start
    uses it on the message thread; the loader only through preloadOwner, under its mutex
    and only while the processor exists. */
class RezovErizo::EngineResidency::SnapshotPreloadBridge final : public RezovErizo::Residency::ISnapshotPreloadHost,
                                                         public RezovErizo::Residency::IPreloadLoaderHost
{
public:
    // Only a reference is stored, so the residency must outlive the bridge.
    explicit SnapshotPreloadBridge (EngineResidency& owner) : residency (owner) {}

    // ISnapshotPreloadHost
    bool keepInMemory() const override;
    double hostSampleRate() const override;
    void setPreloadDeferred (bool deferred) override;
    void setPreloadRate (double sampleRate) override;
    RezovErizo::ConfigurationManager& configurationManager() override;
    bool runWithConfigApplyLockIfFree (const std::function<void()>& work) override;
    RezovErizo::SnapshotSlotTable snapshotSlots() const override;
    void recordSlotRedirect (const juce::String& recordedUuid, const juce::String& fileUuid) override;
    bool isUnfitCalibration (const juce::String& uuid) const override;
    void refreshSnapshotCalibrationIndex() override;
    RezovErizo::Residency::CalibrationConfigCache<CachedCalibration>::Loader makePreloadLoader() override;

    // IPreloadLoaderHost
    bool isShuttingDown() const override;
    std::function<void()> beginCountedWorker() override;
    // cancelFlag is a plain pointer and owner the shared handle passed along with it; removal gets
    // the pointer alone, so both calls have to be given the same address.
    void addInFlightToken (std::atomic<bool>* cancelFlag, std::shared_ptr<std::atomic<bool>> owner) override;
    void removeInFlightToken (std::atomic<bool>* cancelFlag) override;
    bool shareMemory() const override;
    std::uint64_t loadGeneration() const override;
    juce::String channelShortfall (const RezovErizo::NPZConfigLoader& config) const override;
    void addUnfitCalibration (const juce::String& uuid) override;
    void requestResidentFill() override;
    void markCacheShutdown() override;

private:
    EngineResidency& residency;
};
