// Where the processor's convolution runs: the engine request per host shape (resolved
// from the remembered cell and the GPU probe's devices), the routing engine's request
// fields written from it, the GPU capability probe that every instance of the process
// shares, the engine preferences it flushes, and the debounced rebuild of the live engine
// after a change.

#include "plugin/processor/engine_modes.h"

#include "plugin/processor/audio_block_path.h"
#include "plugin/processor/audio_controls.h"
#include "plugin/processor/calibration_core.h"
#include "plugin/processor/configuration_apply_chain.h"
#include "plugin/processor/engine_health_poll.h"
#include "plugin/processor/engine_residency.h"
#include "plugin/processor/host_parameters.h"
#include "plugin/processor/linked_instances.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/snapshot_position.h"
#include "plugin/processor/worker_accounting.h"

#include "plugin/engine/processing_state.h"
#include "plugin/engine_mode/engine_resolution.h"
#include "plugin/engine_mode/latency_options.h"
#include "plugin/engine_mode/remembered_device.h"
#include "plugin/gpu/accelerated_convolver_factory.h"
#include "plugin/processor/detail/debounce_timer.h"
#include "plugin/engine/engine_read_scope.h"

#include <algorithm>

using RezovErizo::EngineModes;

using RezovErizo::EngineReadScope;

namespace
{
/** The routing engine's numbers for the convolver family and the engine kind. */
constexpr std::int32_t kCpuFamily = 0;
constexpr std::int32_t kGpuFamily = 1;
/** What the routing engine records as the kind of a state that runs on the GPU; hybrid
    requests are handed over as this kind too. */
constexpr auto kGpuEngineKind = RezovErizo::EngineKind::gpu;

/** A cell that names a GPU engine on an actual device. */
bool namesGpu (const RezovErizo::EnginePrefs::Cell& cell)
{
    return cell.engine != RezovErizo::EngineKind::cpu && cell.device.isNotEmpty() && cell.device != RezovErizo::Gpu::cpuDeviceId;
}

} // namespace

//==============================================================================
EngineModes::EngineModes (CalibrationCore& calibrationToUse, WorkerAccounting& workersToUse, AudioControls& controlsToUse,
                          HostParameters& hostParamsToUse, SnapshotPosition& positionToUse, PageNotices& noticesToUse,
                          ConfigurationApplyChain& applyChainToUse, AudioBlockPath& audioPathToUse,
                          EngineHealthPoll& healthPollToUse, EngineResidency& residencyToUse, LinkedInstances& linkedToUse)
    : calibration (calibrationToUse),
      workers (workersToUse),
      controls (controlsToUse),
      hostParams (hostParamsToUse),
      position (positionToUse),
      notices (noticesToUse),
      applyChain (applyChainToUse),
      audioPath (audioPathToUse),
      healthPoll (healthPollToUse),
      residency (residencyToUse),
      linked (linkedToUse)
{
}

EngineModes::~EngineModes() = default;

void EngineModes::initialiseEngineModes()
{
    // A GPU or hybrid request is built on its device; where none opens, the engine falls
    // back to its CPU convolver and reports "engine_declined".
    calibration.engine.acceleratedConvolverFactory = &RezovErizo::Gpu::createAcceleratedBatchedConvolver;
}

void EngineModes::finishEngineModes()
{
    // The workers (the probe thread among them) have been waited for: a probe still
    // running now is abandoned, and its late answer skips this instance.
    {
        const std::lock_guard<std::mutex> lock (gpuProbeToken->mutex);
        gpuProbeToken->cancelled = true;
    }
    try
    {
        writeEnginePrefs(); // a failure stays pending for the preferences' own final write, which logs it
    }
    catch (...)
    {
    }
}

//==============================================================================
void EngineModes::requestGpuCapabilityProbe()
{
    RezovErizo::Gpu::Capability::ProbeHooks hooks;
    // The probe thread counts through the block, never through this processor.
    hooks.workerStarted = [inFlight = workers.countBlock()] { inFlight->countUp(); };
    hooks.workerFinished = [inFlight = workers.countBlock()] { inFlight->countDown(); };

    // Runs on whichever thread delivers the verdict; all engine work happens on the
    // message thread (the post is dropped when there is none).
    auto onVerdict = [weak = juce::WeakReference<EngineModes> (this)] (const RezovErizo::Gpu::Verdict&) {
        juce::MessageManager::callAsync ([weak] {
            auto* modesAlive = weak.get();
            if (modesAlive == nullptr || modesAlive->workers.isStopping())
                return;
            auto& modes = *modesAlive;
            modes.resolveEngineSettingsForGrain (modes.calibration.hostSampleRate.load(), modes.calibration.hostBlockSize.load(), true, "gpu verdict");
            modes.scheduleEngineModeRebuild();
            modes.pushEnginePageState();
        });
    };

    gpuCapability->requestProbe (gpuProbeToken, std::move (hooks), std::move (onVerdict));
}

//==============================================================================
std::vector<std::int32_t> EngineModes::buildLatencyOptions (int blockSize, double sampleRate)
{
    return RezovErizo::LatencyOptions::build (blockSize, sampleRate);
}

void EngineModes::resolveEngineSettingsForGrain (double sampleRate, int blockSize, bool force, const char*)
{
    using namespace RezovErizo;

    const auto key = EnginePrefs::CellKey::forHostShape (sampleRate, blockSize);
    if (! key.isValid())
        return;

    EngineResolutionInputs inputs;
    inputs.key = key;
    {
        const std::lock_guard<std::mutex> lock (engineRequestLock);
        if (! force && key == resolvedEngineCell)
            return;
        inputs.current = engineRequest;
    }

    {
        const std::lock_guard<std::mutex> lock (enginePrefs.getLock());
        enginePrefs.reload();
        inputs.remember = enginePrefs.getRemember();
        if (inputs.remember)
            inputs.remembered = enginePrefs.findCell (key);
    }

    inputs.offline = audioPath.isRenderingOffline();
    // A remembered GPU needs the verdict: ask for it once, from the message thread.
    if (inputs.remembered.has_value() && inputs.remembered->engine != EngineKind::cpu && ! inputs.offline
        && ! gpuCapability->isPublished() && ! engineProbeRequested.exchange (true))
    {
        notices.post ([this] {
            if (! workers.isStopping())
                requestGpuCapabilityProbe();
        });
    }

    inputs.verdictPublished = gpuCapability->isPublished();
    if (inputs.verdictPublished)
        inputs.listed = listedDevicesOf (gpuCapability->snapshotVerdict());

    const auto resolution = resolveEngineCell (inputs);

    {
        const std::lock_guard<std::mutex> lock (engineRequestLock);
        engineRequest = resolution.result;
        if (resolution.forcedCpu.has_value())
            engineForcedCpuForSession.store (*resolution.forcedCpu);
        applyEngineCellToRequest (EnginePrefs::effectiveCell (resolution.result, key));
        if (! inputs.offline)
        {
            activeEngineCell = key;
            resolvedEngineCell = key;
        }
        else if (! activeEngineCell.isValid())
        {
            activeEngineCell = key;
        }
    }

    if (resolution.writeBack)
        enginePrefs.setCell (key, resolution.result);
}

void EngineModes::applyEngineSettings (const RezovErizo::EnginePrefs::Cell& settings)
{
    RezovErizo::EnginePrefs::CellKey cell;
    {
        const std::lock_guard<std::mutex> lock (engineRequestLock);
        if (settings == engineRequest)
            return;
        engineRequest = settings;
        cell = activeEngineCell;
        applyEngineCellToRequest (RezovErizo::EnginePrefs::effectiveCell (settings, cell));
    }

    if (cell.isValid() && ! audioPath.isRenderingOffline() && RezovErizo::isRememberableCell (settings))
    {
        bool remember = false;
        {
            const std::lock_guard<std::mutex> lock (enginePrefs.getLock());
            remember = enginePrefs.getRemember();
        }
        if (remember)
            enginePrefs.setCell (cell, settings);
    }

    notices.notifyParameterChanged ("engineSettings");
    healthPoll.refreshClockKeepAlive();
    healthPoll.refreshFullscreenGuard();
    scheduleEngineModeRebuild();
}

void EngineModes::applyEngineCellToRequest (const RezovErizo::EnginePrefs::Cell& cell)
{
    const bool gpu = ! engineForcedCpuForSession.load() && namesGpu (cell);
    calibration.engine.batchedEngineRequested = gpu;
    calibration.engine.acceleratorRequested = gpu ? kGpuFamily : kCpuFamily;
    calibration.engine.acceleratorKind = gpu ? kGpuEngineKind : RezovErizo::EngineKind::cpu;
    calibration.engine.hybridMode = RezovErizo::hybridModeOf (cell.hybridMode);
    calibration.engine.setRequestedDevice (gpu ? cell.device : juce::String (RezovErizo::Gpu::cpuDeviceId));
    calibration.engine.latencyAllowanceBlocks = gpu ? std::max<std::int32_t> (0, cell.q) : 0;
    invalidateResidentsForEngineRequest();
    residency.invalidateResidentsForRequestLocked();
}

void EngineModes::invalidateResidentsForEngineRequest()
{
    // The reference self-test time belongs to the engine the old request built.
    applyChain.selfTestBaseline.store (-1.0);
}

//==============================================================================
void EngineModes::scheduleEngineModeRebuild()
{
    if (workers.isStopping())
        return;
    invalidateResidentsForEngineRequest();

    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr)
    {
        applyEngineModeRebuild();
        return;
    }
    if (messageManager->isThisTheMessageThread())
    {
        if (engineModeDebounceTimer == nullptr)
            engineModeDebounceTimer = std::make_unique<RezovErizo::DebounceTimer> ([this] { applyEngineModeRebuild(); });
        engineModeDebounceTimer->restart (kEngineModeDebounceMs); // a running countdown starts again
        return;
    }
    notices.post ([this] { scheduleEngineModeRebuild(); });
}

void EngineModes::applyEngineModeRebuild()
{
    if (workers.isStopping())
        return;
    const double rate = calibration.hostSampleRate.load();
    const int block = calibration.hostBlockSize.load();

    {
        // The live engine already is what the request asks for.
        const EngineReadScope read (*calibration.engine.activeProcessCalls);
        const auto* state = calibration.engine.liveState.load();
        if (state != nullptr && state->ready && (! (rate > 0.0) || rate == state->hostSampleRate)
            && (block < 1 || block == state->blockSize))
        {
            const bool sameGpu = ! calibration.engine.isAcceleratorDeclined() && calibration.engine.acceleratorKind == kGpuEngineKind
                                 && state->acceleratorKind == kGpuEngineKind
                                 && state->hybridMode == calibration.engine.hybridMode
                                 && state->latencyAllowanceSamples
                                        == std::max (state->blockSize, 0) * std::max<std::int32_t> (calibration.engine.latencyAllowanceBlocks, 0)
                                 && state->convolverDevice == calibration.engine.getRequestedDevice();
            const bool sameCpu = calibration.engine.acceleratorKind == RezovErizo::EngineKind::cpu
                               && state->acceleratorKind == RezovErizo::EngineKind::cpu;
            if (sameGpu || sameCpu)
                return;
        }
    }

    if (! calibration.configManager.isConfigurationLoaded.load() || ! (rate > 0.0))
        return;

    // The health poll starts afresh with the new engine.
    calibration.engine.renderMissCount.store (0);
    calibration.engine.renderMissFlag.store (0);
    {
        const EngineReadScope read (*calibration.engine.activeProcessCalls);
        if (auto* state = calibration.engine.liveState.load(); state != nullptr && state->batchedConvolver != nullptr)
            (void) state->batchedConvolver->takeMissCount(); // the health level since the last take
    }
    engineBusy.store (true);
    pushEnginePageState();

    // The worker holds the instance (a counted worker); the notices' post guards its
    // message-thread continuation.
    const bool started = workers.launch ([this] {
        try
        {
            const std::lock_guard<std::recursive_mutex> lock (calibration.configApplyLock);
            if (workers.isStopping())
                throw std::runtime_error ("the instance is being torn down");
            const double buildRate = calibration.hostSampleRate.load();
            const int buildBlock = calibration.hostBlockSize.load();
            if (calibration.configManager.isConfigurationLoaded.load() && buildRate > 0.0)
            {
                auto cache = applyChain.prepareIrBuildCache();
                RezovErizo::loadIntoEngine (calibration.configManager, calibration.engine, buildBlock, {}, &cache, buildRate, &workers.stopFlag());
                const bool prepared = applyChain.prepareEngineForHost (kEngineModeRebuildContext, buildBlock, buildRate);
                if (! prepared && ! calibration.engine.hasReadyLiveState())
                    applyChain.handleEnginePrepareFailure (buildBlock, calibration.engine.getLastBuildFailure(), false, buildRate);
                applyChain.applyEqChannelLayout();
                applyChain.rebuildBypassEq();
                notices.notifyConfigurationChanged();
                if (prepared)
                    applyChain.updateReportedLatencyFromConfig();
            }
        }
        catch (const std::exception& e)
        {
            notices.diagnostic (juce::String ("engine-mode rebuild failed: ") + e.what());
        }
        catch (...)
        {
            notices.diagnostic ("engine-mode rebuild failed: unknown exception");
        }

        // Cleared before the push is posted, so that the page sees the rebuild ended.
        engineBusy.store (false);
        notices.post ([this] { pushEnginePageState(); });
    });

    if (! started)
    {
        engineBusy.store (false);
        pushEnginePageState();
    }
}

//==============================================================================
void EngineModes::refreshEngineModeForPageState()
{
    if (! gpuCapability->isPublished())
    {
        requestGpuCapabilityProbe();
        return;
    }
    const double rate = calibration.hostSampleRate.load();
    const int block = calibration.hostBlockSize.load();
    if (engineForcedCpuForSession.load() && RezovErizo::EnginePrefs::CellKey::forHostShape (rate, block).isValid())
    {
        resolveEngineSettingsForGrain (rate, block, true, "page state");
        scheduleEngineModeRebuild();
    }
}

void EngineModes::flushEnginePrefsIfDue (std::int64_t nowMs)
{
    const std::lock_guard<std::mutex> lock (enginePrefs.getLock());
    if (enginePrefs.isFlushDue (nowMs))
        enginePrefs.write();
}

bool EngineModes::writeEnginePrefs()
{
    const std::lock_guard<std::mutex> lock (enginePrefs.getLock());
    return enginePrefs.write();
}

void EngineModes::pushEnginePageState()
{
    notices.pushPageState();
}

//==============================================================================
RezovErizo::EnginePrefs::Cell EngineModes::getEngineRequest() const
{
    const std::lock_guard<std::mutex> lock (engineRequestLock);
    return engineRequest;
}

RezovErizo::EnginePrefs::CellKey EngineModes::getActiveEngineCell() const
{
    const std::lock_guard<std::mutex> lock (engineRequestLock);
    return activeEngineCell;
}

RezovErizo::EnginePrefs::CellKey EngineModes::getResolvedEngineCell() const
{
    const std::lock_guard<std::mutex> lock (engineRequestLock);
    return resolvedEngineCell;
}

RezovErizo::EnginePrefs::CellKey EngineModes::pageEngineCell() const
{
    {
        const std::lock_guard<std::mutex> lock (engineRequestLock);
        if (activeEngineCell.isValid())
            return activeEngineCell;
    }
    return RezovErizo::EnginePrefs::CellKey::forHostShape (calibration.hostSampleRate.load(), calibration.hostBlockSize.load());
}

juce::String EngineModes::getEngineStatusReason() const
{
    {
        const EngineReadScope read (*calibration.engine.activeProcessCalls);
        if (const auto* state = calibration.engine.liveState.load(); state != nullptr && state->batchedConvolver != nullptr)
            if (const char* status = state->batchedConvolver->getStatusText(); status != nullptr && *status != '\0')
                return juce::String (status);
    }
    return calibration.engine.declineReason != nullptr ? juce::String (calibration.engine.declineReason) : juce::String();
}
