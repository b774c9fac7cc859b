// The engine health poll: every 250 ms on the message thread it takes the flags and
// counters that the audio thread, the workers and the page functions raise (they never do
// slow or host-visible work themselves) and acts on them; and the clock keep-alive and the
// fullscreen guard, which only keep their status on this platform.

#include "plugin/processor/rezoverizo_processor.h"

#include "common/crash/crash_folders.h"
#include "plugin/engine/processing_state.h"
#include "plugin/calibration/calibration_config_cache.h"
#include "plugin/engine_mode/engine_status_log.h"
#include "plugin/residency/cache_size_estimates.h"
#include "plugin/processor/detail/engine_health_poll_timer.h"
#include "plugin/engine/engine_read_scope.h"
#include "plugin/snapshots/shared_snapshot_store.h"

#include <algorithm>

using RezovErizo::EngineReadScope;

namespace
{
constexpr const char* kLogLineEnd = "\r\n";
constexpr const char* kNoReason = "-";
/** The engine kinds that run on an accelerator. */
constexpr int kGpuKind = 1;
constexpr int kHybridKind = 2;


/** The ready live convolver's status text when it has one, else the engine's stored
    reason; empty when neither says anything. */
juce::String statusReasonOf (const RezovErizo::RoutingEngineThreadSafe& engine)
{
    {
        const EngineReadScope read (*engine.activeProcessCalls);
        if (const auto* state = engine.liveState.load(); state != nullptr && state->ready && state->batchedConvolver != nullptr)
            if (const char* status = state->batchedConvolver->getStatusText(); status != nullptr && *status != '\0')
                return juce::String (status);
    }
    return engine.declineReason != nullptr ? juce::String (engine.declineReason) : juce::String();
}


std::atomic<bool>& healthPollAutoStart()
{
    static std::atomic<bool> on { true };
    return on;
}
} // namespace

//==============================================================================
void RezovErizoProcessor::setEngineHealthPollAutoStart (bool on) noexcept
{
    healthPollAutoStart().store (on);
}

bool RezovErizoProcessor::getEngineHealthPollAutoStart() noexcept
{
    return healthPollAutoStart().load();
}

void RezovErizoProcessor::startEngineHealthPoll()
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr)
        return;
    if (messageManager->isThisTheMessageThread())
    {
        if (engineHealthPollTimer == nullptr)
            engineHealthPollTimer = std::make_unique<EngineHealthPollTimer> (*this);
        engineHealthPollTimer->startTimer (kEngineHealthPollMs);
        return;
    }
    juce::MessageManager::callAsync ([weak = juce::WeakReference<RezovErizoProcessor> (this)] {
        if (auto* p = weak.get())
            if (! p->shuttingDown.load())
                p->startEngineHealthPoll();
    });
}

void RezovErizoProcessor::runEngineHealthTick()
{
    {
        const std::lock_guard<std::mutex> lock (inFlightMutex);
        if (shuttingDown.load())
            return;
        ++inFlightWorkers;
    }
    try
    {
        pollEngineHealth();
    }
    catch (...)
    {
        // A failed step is tried again at the next tick.
    }
    finishCountedWorker();
}

std::int64_t RezovErizoProcessor::healthPollWallNow() const
{
    return healthPollWallClockMs ? healthPollWallClockMs() : (std::int64_t) juce::Time::currentTimeMillis();
}

double RezovErizoProcessor::healthPollCounterNow() const
{
    return healthPollCounterMs ? healthPollCounterMs() : juce::Time::getMillisecondCounterHiRes();
}

void RezovErizoProcessor::onEngineStateSwapped()
{
    skipNextMissReport.store (true);
    missLogged.store (false);
    healthNoticed.store (false);
}

//==============================================================================
int RezovErizoProcessor::activeEngineKind() const
{
    const EngineReadScope read (*engine.activeProcessCalls);
    const auto* state = engine.liveState.load();
    if (state != nullptr && state->ready && (state->acceleratorKind == kGpuKind || state->acceleratorKind == kHybridKind))
        return state->acceleratorKind;
    return 0;
}

RezovErizo::EnginePrefs::CellKey RezovErizoProcessor::healthPollCellKey() const
{
    {
        const std::lock_guard<std::mutex> lock (engineRequestLock);
        if (activeEngineCell.isValid())
            return activeEngineCell;
    }
    return RezovErizo::EnginePrefs::CellKey::forHostShape (hostSampleRate.load(), hostBlockSize.load());
}

juce::String RezovErizoProcessor::formatEngineMissLine (const juce::String& timeStamp, int misses, int total,
                                                        const RezovErizo::EnginePrefs::Cell& request, int activeKind,
                                                        const RezovErizo::EnginePrefs::CellKey& key,
                                                        const juce::String& reason) const
{
    const auto effective = RezovErizo::EnginePrefs::effectiveCell (request, key);
    return timeStamp + " " + kEngineMissWord + " misses=" + juce::String (misses) + " total=" + juce::String (total)
         + " engine=" + RezovErizo::engineKindWord (request.engine) + " active=" + RezovErizo::engineKindWord (activeKind)
         + " device=" + request.device + " hybridMode=" + juce::String (request.hybridMode) + " q=" + juce::String (effective.q)
         + " fs=" + juce::String (key.sampleRate) + " block=" + juce::String (key.blockSize)
         + " reason=" + (reason.isEmpty() ? juce::String (kNoReason) : reason) + kLogLineEnd;
}

//==============================================================================
void RezovErizoProcessor::pollEngineHealth()
{
    const auto timeStamp = [this] { return juce::Time (healthPollWallNow()).toISO8601 (true); };

    // Preferences changed at least 300 ms ago reach the shared file.
    flushEnginePrefsIfDue ((std::int64_t) healthPollCounterNow());

    // The calibration cache holds calibrations only while keepInMemory is on, and within
    // its budget, which other instances' use moves.
    const bool keepInMemory = getSharedSettings().keepInMemory;
    calibrationCache.setEnabled (keepInMemory);
    calibrationCache.trimToCurrentBudget();

    // A GPU device that failed or stalled: every resident engine goes, with the slim cache
    // entries it made possible, and a fill builds them again where they can be built.
    if (statusReasonOf (engine) == kDeviceStoppedReason)
    {
        const auto residents = residentEngines.size();
        residentEngines.releaseAll();
        if (residents > 0)
        {
            dropSlimEntriesWithoutResident (hostSampleRate.load());
            requestResidentFill();
        }
    }

    if (slimSweepPending.exchange (false))
    {
        if (const double rate = hostSampleRate.load(); rate > 0.0)
            dropSlimEntriesWithoutResident (rate);
        else
            slimSweepPending.store (true); // waits for the host's rate
    }

    // The volume parameter follows the gain limit's clamp, so the host records it.
    if (takeGainLimitEngaged() && gainLimit.load() && volumeParam != nullptr && volumeParam->get() > 1.0f)
        volumeParam->setValueNotifyingHost (volumeParam->convertTo0to1 (1.0f));

    // Superseded parsed configurations lose their last references here, on the message
    // thread and outside the manager's lock.
    const bool configurationChanged = configurationChangePending.exchange (false);
    {
        std::shared_ptr<RezovErizo::NPZConfigLoader> former;
        std::vector<std::shared_ptr<RezovErizo::NPZConfigLoader>> retired;
        {
            const std::lock_guard<std::mutex> lock (configManager.stateMutex);
            former = std::move (configManager.previousConfiguration);
            configManager.previousConfiguration = nullptr;
            retired.swap (configManager.retiredConfigurations);
        }
    }

    // A slim live configuration (its samples dropped while its engine was resident) gets
    // its full form back from the cache, never waiting behind a running apply or build.
    if (const double rate = hostSampleRate.load(); keepInMemory && rate > 0.0)
    {
        std::unique_lock<std::recursive_mutex> applyLock (configApplyLock, std::try_to_lock);
        if (applyLock.owns_lock())
        {
            const auto current = configManager.getCurrentConfiguration();
            const auto state = configManager.getStateSnapshot();
            const auto uuid = state.uuid.trim().toLowerCase();
            if (current != nullptr && current->slim && state.loaded && uuid.isNotEmpty())
                if (const auto cached = calibrationCache.acquire (uuid, rate);
                    cached != nullptr && cached->config != nullptr && ! cached->config->slim
                    && RezovErizo::requiredChannelCount (*cached->config) == RezovErizo::requiredChannelCount (*current))
                    RezovErizo::CalibrationConfigCache::retire (configManager, cached->config, current);
        }
    }

    // A snapshot recall the host asked for through a parameter, once.
    if (const int slot = takePendingRecallSlot(); slot >= 0)
        snapshotBeginRecallAs (slot, false);

    // A preload and a fill follow a configuration change, a change of the slots'
    // calibrations and any change of what resident engines are built for (keepInMemory,
    // the engine request, the host's shape); a changed request also ends a fill that is
    // still building for the old one, a changed configuration a preload of the old one.
    {
        if (configurationChanged)
            ++preloadLoadGeneration;
        juce::String slotCalibrations;
        if (snapshotStore != nullptr)
            for (const auto& slot : snapshotStore->getSlots().slots)
                if (! slot.empty)
                    slotCalibrations << slot.calFileUuid << '|' << slot.calPath << '\n';
        bool wanted = configurationChanged || slotCalibrations != lastSlotCalibrations;
        lastSlotCalibrations = slotCalibrations;

        ResidentFillInputs inputs;
        inputs.keepInMemory = keepInMemory;
        inputs.request = residentRequest();
        inputs.sampleRate = hostSampleRate.load();
        inputs.blockSize = hostBlockSize.load();
        if (! (inputs == lastResidentFillInputs))
        {
            ResidentFillInputs sameRequest = lastResidentFillInputs;
            sameRequest.request = inputs.request;
            if (! (sameRequest == lastResidentFillInputs))
                ++residentFillGeneration;
            lastResidentFillInputs = inputs;
            wanted = true;
        }
        if (wanted)
        {
            preloadDeferred.store (true);
            requestResidentFill();
        }
    }
    startDeferredSnapshotPreload();
    startResidentFillIfRequested();

    // A failed engine apply is tried again; while nothing could start it (no host shape
    // yet, say) with a calibration loaded and no engine live, at the next tick once more.
    if (engineRetryPending.exchange (false))
    {
        const bool started = launchConfigApplyWorker();
        if (! started && ! engine.hasReadyLiveState() && configManager.isConfigurationLoaded.load())
            engineRetryPending.store (true);
        else
            engineFailureWasSlimPayload.store (false);
    }

    refreshClockKeepAlive();
    refreshFullscreenGuard();

    // Missed blocks: counted unless the host renders offline, logged once per engine state.
    const int misses = engine.renderMissCount.exchange (0);
    int health = engine.renderMissFlag.exchange (0);
    {
        const EngineReadScope read (*engine.activeProcessCalls);
        if (auto* state = engine.liveState.load(); state != nullptr && state->ready && state->batchedConvolver != nullptr)
            health = std::max (health, state->batchedConvolver->takeMissCount());
    }
    const bool skipReport = skipNextMissReport.exchange (false);
    const juce::String reason = statusReasonOf (engine);
    // An accelerator that can no longer serve (device stopped, grains late) declines to the CPU.
    if (engine.declineAccelerator (reason))
        scheduleEngineModeRebuild();
    if (misses != 0 && ! isRenderingOffline())
    {
        const int total = missTotal.fetch_add (misses) + misses;
        if (! skipReport)
        {
            const auto request = getEngineRequest();
            if (! missLogged.exchange (true))
                RezovErizo::appendEngineMissLog (
                    RezovErizo::crashLogsFolder(),
                    formatEngineMissLine (timeStamp(), misses, total, request, activeEngineKind(), healthPollCellKey(), reason));
            pushEnginePageState();
        }
    }

    // Engine status: logged and pushed when its text changes.
    {
        const auto request = getEngineRequest();
        const int activeKind = activeEngineKind();
        const auto key = healthPollCellKey();
        const juce::String text =
            reason.isEmpty() ? juce::String() : RezovErizo::formatEngineStatusLine ({}, reason, request, activeKind, key).trim();
        if (text != lastEngineStatus)
        {
            lastEngineStatus = text;
            if (reason.isNotEmpty())
                RezovErizo::appendEngineMissLog (RezovErizo::crashLogsFolder(),
                                                 RezovErizo::formatEngineStatusLine (timeStamp(), reason, request, activeKind, key));
            pushEnginePageState();
        }
    }

    // A degraded or failed engine is shown once per engine state.
    if (health != 0 && ! healthNoticed.exchange (true))
        pushEnginePageState();
}

//==============================================================================
void RezovErizoProcessor::refreshClockKeepAlive()
{
    // No clock keep-alive mechanism exists in this build, whatever the preference asks;
    // the page learns that from "clockKeepAliveBuilt".
    clockKeepAliveActive.exchange (false);
}

void RezovErizoProcessor::refreshFullscreenGuard()
{
    // The guard has no mechanism on this platform.
    fullscreenGuardGate.exchange (false);
    fullscreenGuardHeld.exchange (0);
}
