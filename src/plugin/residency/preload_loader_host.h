#pragma once

#include "plugin/calibration/npz_config_loader.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace RezovErizo::Residency
{
/** What the snapshot preload's loader needs of its processor. The processor implements
    it; the loader calls it only through IPreloadLoaderHost::Access, that is under the
    processor's preload owner mutex and only while the processor exists. */
class IPreloadLoaderHost
{
public:
    /** Runs the function under the processor's preload owner mutex, with the host, or with
        null once the processor is gone (the owner revoked). */
    using Access = std::function<void (const std::function<void (IPreloadLoaderHost*)>&)>;

    virtual ~IPreloadLoaderHost() = default;

    /** The processor's teardown has begun. */
    virtual bool isShuttingDown() const = 0;
    /** Raises the processor's in-flight worker count and returns what lowers it again
        (with a notification). The returned function needs no host: a preload item that
        ends after its processor revoked the owner still counts itself down, so the
        teardown's wait for workers ends with it. */
    virtual std::function<void()> beginCountedWorker() = 0;
    /** Registers the load's cancel flag in the in-flight token list, and removes it again
        (removeInFlightToken, which may post a deferred linked-state adoption). */
    virtual void addInFlightToken (std::atomic<bool>* cancelFlag, std::shared_ptr<std::atomic<bool>> owner) = 0;
    virtual void removeInFlightToken (std::atomic<bool>* cancelFlag) = 0;
    /** The shared setting shareMemory. */
    virtual bool shareMemory() const = 0;
    /** The processor's load generation. */
    virtual std::uint64_t loadGeneration() const = 0;
    /** The "io:" reason when the configuration does not fit the host's channel layout,
        else empty. */
    virtual juce::String channelShortfall (const NPZConfigLoader& config) const = 0;
    /** Adds a calibration to the list of calibrations that do not fit the host channels. */
    virtual void addUnfitCalibration (const juce::String& uuid) = 0;
    /** Sets the resident fill-requested flag. */
    virtual void requestResidentFill() = 0;
    /** Memory ran out: markShutdown on the processor's calibration cache. */
    virtual void markCacheShutdown() = 0;
};
} // namespace RezovErizo::Residency
