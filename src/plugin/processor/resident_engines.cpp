// Resident engines of the processor: the resident sink that keeps a retired engine's
// prepared convolver for later recalls, the recall's lookup, the invalidations when the
// calibration, the host shape or the engine request change, and the release of engines
// on counted workers. Nothing here runs on the audio thread.

#include "plugin/processor/engine_residency.h"

#include "plugin/processor/processor_core.h"
#include "plugin/processor/detail/resident_fill_thread.h"
#include "plugin/processor/detail/snapshot_preload_bridge.h"

#include "plugin/engine/engine_memory_ledger.h"
#include "plugin/residency/detail/release_off_thread.h"
#include "plugin/residency/resident_admission.h"

using RezovErizo::EngineResidency;
using RezovErizo::ProcessorCore;

namespace
{
using RezovErizo::ResidentEngineSet;

// Takes the path for an engine no processor can account for: with no counted workers to launch on,
// it goes as a list of one to releaseOffThread. A null engine is ignored.
void releaseUnowned (std::unique_ptr<ResidentEngineSet::Engine> engine)
{
    if (engine == nullptr)
        return;
    ResidentEngineSet::EngineList list;
    list.push_back (std::move (engine));
    RezovErizo::detail::releaseOffThread (std::move (list));
}
} // namespace

//==============================================================================
EngineResidency::EngineResidency (ProcessorCore& owner) : core (owner)
{
}

EngineResidency::~EngineResidency() = default;

// Connects the set to this object through callbacks that capture this: engines the set lets go are
// released on counted workers, byte totals go to residentBytesChanged, and a proposed total is
// checked by residentAdmission.
void EngineResidency::initialiseResidentEngines()
{
    residentEngines.setCapacity (ResidentEngineSet::kDefaultCapacity);
    residentEngines.setReleaseEngines ([this] (ResidentEngineSet::EngineList&& engines) {
        releaseResidentEnginesTracked (std::move (engines));
    });
    residentEngines.setOnChanged ([this] (std::int64_t total) { residentBytesChanged (total); });
    residentEngines.setOverBudget ([this] (std::int64_t proposed) { return residentAdmission (proposed); });
}

// Called from stopWork after workers.stop(). The owner handle is revoked first, so a sink still
// held by a build cache finds no processor and releases its convolver by itself instead of
// offering it to a set being emptied.
void EngineResidency::shutDownResidentEngines()
{
    preloadOwner->revoke();
    // Workers no longer start at this point, so the release callback is replaced by one that
    // destroys the engines on the calling thread.
    residentEngines.setReleaseEngines ([] (ResidentEngineSet::EngineList&& engines) { engines.clear(); });
    residentEngines.releaseAll();
}

void EngineResidency::residentBytesChanged (std::int64_t total)
{
    // A negative total is published as 0. The process-wide ledger is told only when this processor
    // has an id there; an id of 0 leaves just the local counter updated.
    const auto bytes = std::max<std::int64_t> (0, total);
    residentBytes.store (bytes);
    if (core.calibration.engineLedgerId != 0)
        RezovErizo::EngineMemoryLedger::instance().setResidentBytes (core.calibration.engineLedgerId, bytes);
}

bool EngineResidency::residentAdmission (std::int64_t proposedTotal) const
{
    // Runs under the set's mutex: it takes the cache's mutex for the budget setting, then the ledger's.
    return calibrationCache.residentOverBudget (proposedTotal);
}

//==============================================================================
EngineResidency::ResidentRequest EngineResidency::residentRequestLocked() const
{
    // The caller holds engineRequestLock, so the four fields describe one request and not a mix of
    // an old and a new one.
    ResidentRequest request;
    request.engineKind = core.calibration.engine.acceleratorKind;
    request.hybridMode = core.calibration.engine.hybridMode;
    // A negative allowance counts as 0, so -1 and 0 give the same key. The fill's temporary engine
    // clamps it the same way, which keeps built and requested keys comparable.
    request.latencyQ = std::max<std::int32_t> (0, core.calibration.engine.latencyAllowanceBlocks);
    request.device = core.calibration.engine.getRequestedDevice();
    return request;
}

// Takes engineRequestLock itself. That is a std::mutex, so code already holding it must call
// residentRequestLocked instead.
EngineResidency::ResidentRequest EngineResidency::residentRequest() const
{
    const std::lock_guard<std::mutex> lock (core.engineModes.engineRequestLock);
    return residentRequestLocked();
}

// Engines are kept only when the shared setting asks for it and the engine kind is not the CPU
// one. The caller holds engineRequestLock.
bool EngineResidency::residencyWantedLocked() const
{
    return core.position.sharedSettings.get().keepInMemory && core.calibration.engine.acceleratorKind != RezovErizo::EngineKind::cpu;
}

bool EngineResidency::residencyWanted() const
{
    const std::lock_guard<std::mutex> lock (core.engineModes.engineRequestLock);
    return residencyWantedLocked();
}

void EngineResidency::updateResidentEnginesEnabled()
{
    residentEngines.setEnabled (residencyWanted());
}

// For callers already inside engineRequestLock, such as invalidateResidentsForRequestLocked; the
// unlocked variant would take the same mutex twice.
void EngineResidency::updateResidentEnginesEnabledLocked()
{
    residentEngines.setEnabled (residencyWantedLocked());
}

// Describes the engine wanted now: the host's current rate and block size plus the current
// request. The uuid and channel count go in as given, so a count of 0 yields a key that
// takeResidentEngineForRecall still has to complete.
RezovErizo::ResidentEngineKey EngineResidency::makeResidentKey (const juce::String& uuid, int channelCount) const
{
    const auto request = residentRequest();
    RezovErizo::ResidentEngineKey key;
    key.uuid = uuid;
    key.sampleRate = core.calibration.hostSampleRate.load();
    key.blockSize = core.calibration.hostBlockSize.load();
    key.device = request.device;
    key.engineKind = request.engineKind;
    key.latencyQ = request.latencyQ;
    key.hybridMode = request.hybridMode;
    key.channels = channelCount;
    return key;
}

//==============================================================================
void EngineResidency::installResidentSink (RezovErizo::RoutingEngineThreadSafe::IrBuildCache& cache, const juce::String& uuid)
{
    // A sink already present stays, together with the uuid it was made for. A caller that reuses a
    // cache for another calibration has to clear the sink first, as lendResidentEngineForRecall
    // does.
    if (cache.convolverSink || uuid.isEmpty() || ! residencyWanted())
        return;

    // The sink holds the owner handle and the uuid by value, never this, because the build cache
    // may call it after the processor has gone; access then passes a null processor.
    cache.convolverSink = [owner = preloadOwner, uuid] (std::unique_ptr<RezovErizo::IBatchedConvolver> convolver,
                                                       RezovErizo::PreparedConvolverFacts facts) {
        if (convolver == nullptr)
            return;
        auto adapter = std::make_unique<RezovErizo::IBatchedConvolverResidentAdapter> (std::move (convolver), facts);
        owner->access ([&] (ProcessorCore* processor) {
            if (processor != nullptr)
                processor->residency.offerRetiredConvolver (uuid, std::move (adapter), facts);
        });
        // When the offer was made, the adapter has been moved from and is null here, so this call
        // does nothing.
        releaseUnowned (std::move (adapter)); // the processor is gone
    };
}

// Decides whether a retired convolver becomes resident. Its key comes from the facts it was
// prepared with, and that key is compared with the present host shape and request; on a mismatch
// or a refused admission the adapter goes to a counted worker.
void EngineResidency::offerRetiredConvolver (const juce::String& uuid,
                                                 std::unique_ptr<RezovErizo::IBatchedConvolverResidentAdapter> adapter,
                                                 const RezovErizo::PreparedConvolverFacts& facts)
{
    const auto drop = [this, &adapter] {
        ResidentEngineSet::EngineList list;
        list.push_back (std::move (adapter));
        releaseResidentEnginesTracked (std::move (list));
    };

    bool wanted = false;
    ResidentRequest request;
    {
        // Both answers are read under one lock, so the wish to keep engines and the request
        // compared below belong together.
        const std::lock_guard<std::mutex> lock (core.engineModes.engineRequestLock);
        wanted = residencyWantedLocked();
        request = residentRequestLocked();
    }
    const auto key = RezovErizo::residentKeyFromFacts (uuid, facts);
    // An engine rebuilt for the calibration that is live (a new host preparation, an
    // engine-mode rebuild) would only duplicate the live engine, which becomes resident
    // itself once another calibration replaces it.
    const bool duplicatesLive = core.calibration.configManager.isConfigurationLoaded.load() && core.calibration.configManager.getStateSnapshot().uuid == uuid;
    // A key that differs in one field could not serve a recall now. An engine prepared at 48000 Hz
    // and 512 samples, for example, is dropped once the host runs at 96000 Hz.
    if (! wanted || duplicatesLive || key.sampleRate != core.calibration.hostSampleRate.load() || key.blockSize != core.calibration.hostBlockSize.load() || key.device != request.device
        || key.engineKind != request.engineKind || key.hybridMode != request.hybridMode || key.latencyQ != request.latencyQ)
    {
        drop();
        return;
    }

    RezovErizo::DeviceMemoryFacts device;
    adapter->deviceResidency (device);
    // prepareEngineForHost keeps the baseline at the live engine's self-test time.
    const double reference = core.applyChain.selfTestBaseline.load();
    const auto admission = RezovErizo::evaluateResidentAdmission (*adapter->getConvolver(), facts, device, request.engineKind,
                                                                  reference > 0.0 ? reference : 0.0);
    if (! admission.admitted)
    {
        // Only a shortage of device budget with an acceptable self-test is worth making room for.
        // One resident is then evicted and the new engine inserted without a second evaluation;
        // every other refusal drops it.
        if (admission.verdict != RezovErizo::ResidentAdmission::kDeviceBudgetShort || admission.selfTestTooSlow)
        {
            drop();
            return;
        }
        residentEngines.evictOne();
    }
    residentEngines.insert (key, std::move (adapter), facts);
}

//==============================================================================
RezovErizo::ResidentEngineKey EngineResidency::takeResidentEngineForRecall (const juce::String& uuid,
                                                                                RezovErizo::RoutingEngineThreadSafe::IrBuildCache& cache,
                                                                                int channelCount)
{
    // The time is recorded before the early return, so a recall that finds no resident engine
    // counts too.
    lastResidentRecallMs.store (juce::Time::getMillisecondCounterHiRes());
    if (uuid.isEmpty() || ! residencyWanted())
        return {};

    auto key = makeResidentKey (uuid, channelCount);
    if (channelCount <= 0)
    {
        // Before the calibration is parsed its channel count is not known; one calibration
        // has one channel count, so the resident engine of its uuid at this shape is it.
        for (const auto& resident : residentEngines.keys())
        {
            // With the resident's channel count copied in, the comparison covers all the other
            // fields. Asked with 0 channels, a resident of the same uuid, shape and request with 8
            // channels matches, and its full key is used for the take.
            auto probe = key;
            probe.channels = resident.channels;
            if (probe == resident)
            {
                key = resident;
                break;
            }
        }
    }

    RezovErizo::PreparedConvolverFacts facts;
    auto engine = residentEngines.take (key, &facts);
    if (engine != nullptr)
    {
        // The flags change while the engine is outside the set, so the set is told explicitly
        // through notifyChanged.
        engine->setLive (true);
        engine->setParked (false);
        residentEngines.notifyChanged();
        if (auto* adapter = dynamic_cast<RezovErizo::IBatchedConvolverResidentAdapter*> (engine.get()))
        {
            // Convolver and facts move into the build cache together; what remains is an empty
            // adapter.
            cache.offeredConvolver = adapter->takeConvolver();
            cache.offeredFacts = facts;
            engine.reset(); // the empty adapter
        }
        else
        {
            // An engine of another type has no convolver to hand over, so it goes back under the
            // key it was taken with.
            residentEngines.insert (key, std::move (engine), facts);
        }
    }

    // The sink is installed whether or not an engine was found, so that a convolver this cache
    // gives up later can become resident. The returned key does not tell the two apart;
    // cache.offeredConvolver does.
    installResidentSink (cache, uuid);
    return key;
}

bool EngineResidency::lendResidentEngineForRecall (const juce::String& fileUuid, double, int,
                                                       RezovErizo::RoutingEngineThreadSafe::IrBuildCache& request)
{
    // The recall prepared its build cache while the previous calibration was loaded, so its
    // sink would file the new engine under the old uuid: the slot's calibration gets its own.
    request.convolverSink = nullptr;
    // The channel count is passed as 0 since the calibration is not parsed yet. The rate and block
    // size handed to this method are not used: the key takes the host's current values.
    takeResidentEngineForRecall (fileUuid, request, 0);
    return request.offeredConvolver != nullptr;
}

// Files an outgoing convolver under the caller's key. Unlike offerRetiredConvolver it runs no
// admission and does not compare the key with the host.
void EngineResidency::parkConvolverAsResident (const RezovErizo::ResidentEngineKey& key, OutgoingConvolver&& outgoing)
{
    // Only the convolver is moved out, so outgoing.facts can still be read below.
    auto convolver = std::move (outgoing.convolver);
    if (convolver == nullptr)
        return;
    if (key.uuid.isEmpty() || ! residencyWanted())
    {
        ResidentEngineSet::EngineList list;
        list.push_back (std::make_unique<RezovErizo::IBatchedConvolverResidentAdapter> (std::move (convolver), outgoing.facts));
        releaseResidentEnginesTracked (std::move (list));
        return;
    }
    residentEngines.insert (key, std::make_unique<RezovErizo::IBatchedConvolverResidentAdapter> (std::move (convolver), outgoing.facts),
                            outgoing.facts);
}

//==============================================================================
void EngineResidency::invalidateResidentsForUuid (const juce::String& uuid)
{
    if (uuid.isEmpty())
        return;
    // Removes the uuid's engines for every shape and request. The comparison is exact, so letter
    // case matters.
    residentEngines.removeIf ([uuid] (const RezovErizo::ResidentEngineKey& key) { return key.uuid == uuid; });
}

void EngineResidency::invalidateResidentsForShape (double sampleRate, int blockSize)
{
    residentEngines.removeIf ([sampleRate, blockSize] (const RezovErizo::ResidentEngineKey& key) {
        // One differing value is enough: going from 48000 Hz with 512 samples to 48000 Hz with 256
        // removes all engines prepared for 512.
        return key.blockSize != blockSize || key.sampleRate != sampleRate;
    });
}

// Called with engineRequestLock held after the request has changed. Engines of the old request go
// first, then the set is enabled or disabled for the new one; a change to the CPU engine does
// both.
void EngineResidency::invalidateResidentsForRequestLocked()
{
    const auto request = residentRequestLocked();
    residentEngines.removeIf ([request] (const RezovErizo::ResidentEngineKey& key) {
        return key.device != request.device || key.engineKind != request.engineKind || key.hybridMode != request.hybridMode
            || key.latencyQ != request.latencyQ;
    });
    updateResidentEnginesEnabledLocked();
}

// Passes a load failure on to the page only if it starts with the refusal prefix and the
// requirement after it starts with "io:". Other failures are left alone here.
void EngineResidency::reportGatedLoadFailure (const juce::String& failureText)
{
    const juce::String gated (RezovErizo::ConfigurationManager::refusalPrefix);
    if (! failureText.startsWith (gated))
        return;
    const auto requirement = failureText.substring (gated.length());
    if (requirement.startsWith ("io:"))
        core.notices.showCalibrationGateBlocked (requirement);
}

//==============================================================================
void EngineResidency::releaseResidentEnginesTracked (ResidentEngineSet::EngineList&& engines)
{
    if (engines.empty())
        return;
    // Once teardown has begun no worker starts: the engines go here.
    auto holder = std::make_shared<ResidentEngineSet::EngineList> (std::move (engines));
    // The shared holder keeps the list reachable after a refused launch; a list moved into the
    // lambda would already have gone with it.
    if (! core.workers.launch ([holder] { holder->clear(); }))
        holder->clear();
}
