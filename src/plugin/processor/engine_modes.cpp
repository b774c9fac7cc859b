// Where the processor's convolution runs: the engine request per host shape (resolved
// from the remembered cell and the GPU probe's devices), the routing engine's request
// fields written from it, the GPU capability probe that every instance of the process
// shares, the engine preferences it flushes, and the debounced rebuild of the live engine
// after a change.

#include "plugin/processor/engine_modes.h"

#include "plugin/processor/processor_core.h"

#include "plugin/engine/processing_state.h"
#include "plugin/engine_mode/engine_resolution.h"
#include "plugin/engine_mode/latency_options.h"
#include "plugin/engine_mode/remembered_device.h"
#include "plugin/gpu/accelerated_convolver_factory.h"
#include "plugin/processor/detail/debounce_timer.h"
#include "plugin/engine/engine_read_scope.h"

#include <algorithm>

using RezovErizo::EngineModes;
using RezovErizo::ProcessorCore;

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
EngineModes::EngineModes (ProcessorCore& owner) : core (owner)
{
}

EngineModes::~EngineModes() = default;

void EngineModes::initialiseEngineModes()
{
    // A GPU or hybrid request is built on its device; where none opens, the engine falls
    // back to its CPU convolver and reports "engine_declined".
    core.calibration.engine.acceleratedConvolverFactory = &RezovErizo::Gpu::createAcceleratedBatchedConvolver;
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
    hooks.workerStarted = [inFlight = core.workers.countBlock()] { inFlight->countUp(); };
    hooks.workerFinished = [inFlight = core.workers.countBlock()] { inFlight->countDown(); };

    // Runs on whichever thread delivers the verdict; all engine work happens on the
    // message thread (the post is dropped when there is none).
    auto onVerdict = [weak = juce::WeakReference<ProcessorCore> (&core)] (const RezovErizo::Gpu::Verdict&) {
        juce::MessageManager::callAsync ([weak] {
            auto* p = weak.get();
            if (p == nullptr || p->workers.isStopping())
                return;
            auto& modes = p->engineModes;
            modes.resolveEngineSettingsForGrain (p->calibration.hostSampleRate.load(), p->calibration.hostBlockSize.load(), true, "gpu verdict");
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

    inputs.offline = core.audioPath.isRenderingOffline();
    // A remembered GPU needs the verdict: ask for it once, from the message thread.
    if (inputs.remembered.has_value() && inputs.remembered->engine != EngineKind::cpu && ! inputs.offline
        && ! gpuCapability->isPublished() && ! engineProbeRequested.exchange (true))
    {
        juce::MessageManager::callAsync ([weak = juce::WeakReference<ProcessorCore> (&core)] {
            if (auto* p = weak.get())
                if (! p->workers.isStopping())
                    p->engineModes.requestGpuCapabilityProbe();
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

    if (cell.isValid() && ! core.audioPath.isRenderingOffline() && RezovErizo::isRememberableCell (settings))
    {
        bool remember = false;
        {
            const std::lock_guard<std::mutex> lock (enginePrefs.getLock());
            remember = enginePrefs.getRemember();
        }
        if (remember)
            enginePrefs.setCell (cell, settings);
    }

    core.notices.notifyParameterChanged ("engineSettings");
    core.healthPoll.refreshClockKeepAlive();
    core.healthPoll.refreshFullscreenGuard();
    scheduleEngineModeRebuild();
}

void EngineModes::applyEngineCellToRequest (const RezovErizo::EnginePrefs::Cell& cell)
{
    const bool gpu = ! engineForcedCpuForSession.load() && namesGpu (cell);
    core.calibration.engine.batchedEngineRequested = gpu;
    core.calibration.engine.acceleratorRequested = gpu ? kGpuFamily : kCpuFamily;
    core.calibration.engine.acceleratorKind = gpu ? kGpuEngineKind : RezovErizo::EngineKind::cpu;
    core.calibration.engine.hybridMode = RezovErizo::hybridModeOf (cell.hybridMode);
    core.calibration.engine.setRequestedDevice (gpu ? cell.device : juce::String (RezovErizo::Gpu::cpuDeviceId));
    core.calibration.engine.latencyAllowanceBlocks = gpu ? std::max<std::int32_t> (0, cell.q) : 0;
    invalidateResidentsForEngineRequest();
    core.residency.invalidateResidentsForRequestLocked();
}

void EngineModes::invalidateResidentsForEngineRequest()
{
    // The reference self-test time belongs to the engine the old request built.
    core.applyChain.selfTestBaseline.store (-1.0);
}

//==============================================================================
void EngineModes::scheduleEngineModeRebuild()
{
    if (core.workers.isStopping())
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
    juce::MessageManager::callAsync ([weak = juce::WeakReference<ProcessorCore> (&core)] {
        if (auto* p = weak.get())
            p->engineModes.scheduleEngineModeRebuild();
    });
}

void EngineModes::applyEngineModeRebuild()
{
    if (core.workers.isStopping())
        return;
    const double rate = core.calibration.hostSampleRate.load();
    const int block = core.calibration.hostBlockSize.load();

    {
        // The live engine already is what the request asks for.
        const EngineReadScope read (*core.calibration.engine.activeProcessCalls);
        const auto* state = core.calibration.engine.liveState.load();
        if (state != nullptr && state->ready && (! (rate > 0.0) || rate == state->hostSampleRate)
            && (block < 1 || block == state->blockSize))
        {
            const bool sameGpu = ! core.calibration.engine.isAcceleratorDeclined() && core.calibration.engine.acceleratorKind == kGpuEngineKind
                                 && state->acceleratorKind == kGpuEngineKind
                                 && state->hybridMode == core.calibration.engine.hybridMode
                                 && state->latencyAllowanceSamples
                                        == std::max (state->blockSize, 0) * std::max<std::int32_t> (core.calibration.engine.latencyAllowanceBlocks, 0)
                                 && state->convolverDevice == core.calibration.engine.getRequestedDevice();
            const bool sameCpu = core.calibration.engine.acceleratorKind == RezovErizo::EngineKind::cpu
                               && state->acceleratorKind == RezovErizo::EngineKind::cpu;
            if (sameGpu || sameCpu)
                return;
        }
    }

    if (! core.calibration.configManager.isConfigurationLoaded.load() || ! (rate > 0.0))
        return;

    // The health poll starts afresh with the new engine.
    core.calibration.engine.renderMissCount.store (0);
    core.calibration.engine.renderMissFlag.store (0);
    {
        const EngineReadScope read (*core.calibration.engine.activeProcessCalls);
        if (auto* state = core.calibration.engine.liveState.load(); state != nullptr && state->batchedConvolver != nullptr)
            (void) state->batchedConvolver->takeMissCount(); // the health level since the last take
    }
    engineBusy.store (true);
    pushEnginePageState();

    // The worker holds the core (launchCountedWorker); the weak reference is for its
    // message-thread continuation only.
    const bool started = core.workers.launch ([this, weak = juce::WeakReference<ProcessorCore> (&core)] {
        auto* p = &core;
        try
        {
            const std::lock_guard<std::recursive_mutex> lock (p->calibration.configApplyLock);
            if (p->workers.isStopping())
                throw std::runtime_error ("the instance is being torn down");
            const double buildRate = p->calibration.hostSampleRate.load();
            const int buildBlock = p->calibration.hostBlockSize.load();
            if (p->calibration.configManager.isConfigurationLoaded.load() && buildRate > 0.0)
            {
                auto cache = p->applyChain.prepareIrBuildCache();
                RezovErizo::loadIntoEngine (p->calibration.configManager, p->calibration.engine, buildBlock, {}, &cache, buildRate, &p->workers.stopFlag());
                const bool prepared = p->applyChain.prepareEngineForHost (kEngineModeRebuildContext, buildBlock, buildRate);
                if (! prepared && ! p->calibration.engine.hasReadyLiveState())
                    p->applyChain.handleEnginePrepareFailure (buildBlock, p->calibration.engine.getLastBuildFailure(), false, buildRate);
                p->applyChain.applyEqChannelLayout();
                p->applyChain.rebuildBypassEq();
                p->notices.notifyConfigurationChanged();
                if (prepared)
                    p->applyChain.updateReportedLatencyFromConfig();
            }
        }
        catch (const std::exception& e)
        {
            p->notices.diagnostic (juce::String ("engine-mode rebuild failed: ") + e.what());
        }
        catch (...)
        {
            p->notices.diagnostic ("engine-mode rebuild failed: unknown exception");
        }

        // Cleared before the push is posted, so that the page sees the rebuild ended.
        engineBusy.store (false);
        juce::MessageManager::callAsync ([weak] {
            if (auto* alive = weak.get())
                alive->engineModes.pushEnginePageState();
        });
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
    const double rate = core.calibration.hostSampleRate.load();
    const int block = core.calibration.hostBlockSize.load();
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
    core.notices.pushPageState();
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
    return RezovErizo::EnginePrefs::CellKey::forHostShape (core.calibration.hostSampleRate.load(), core.calibration.hostBlockSize.load());
}

juce::String EngineModes::getEngineStatusReason() const
{
    {
        const EngineReadScope read (*core.calibration.engine.activeProcessCalls);
        if (const auto* state = core.calibration.engine.liveState.load(); state != nullptr && state->batchedConvolver != nullptr)
            if (const char* status = state->batchedConvolver->getStatusText(); status != nullptr && *status != '\0')
                return juce::String (status);
    }
    return core.calibration.engine.declineReason != nullptr ? juce::String (core.calibration.engine.declineReason) : juce::String();
}
