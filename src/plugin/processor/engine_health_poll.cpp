// The engine health poll: every 250 ms on the message thread it takes the flags and
// counters that the audio thread, the workers and the page functions raise (they never do
// slow or host-visible work themselves) and acts on them; and the clock keep-alive and the
// fullscreen guard, which only keep their status on this platform.

#include "plugin/processor/engine_health_poll.h"

#include "plugin/processor/audio_block_path.h"
#include "plugin/processor/audio_controls.h"
#include "plugin/processor/calibration_core.h"
#include "plugin/processor/configuration_apply_chain.h"
#include "plugin/processor/engine_modes.h"
#include "plugin/processor/engine_residency.h"
#include "plugin/processor/host_parameters.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/snapshot_position.h"
#include "plugin/processor/snapshot_recall.h"
#include "plugin/processor/worker_accounting.h"

#include "common/crash/crash_folders.h"
#include "plugin/engine/processing_state.h"
#include "plugin/calibration/calibration_config_cache.h"
#include "plugin/engine_mode/engine_status_log.h"
#include "plugin/residency/cache_size_estimates.h"
#include "plugin/engine/engine_read_scope.h"
#include "plugin/snapshots/shared_snapshot_store.h"

#include <algorithm>

using RezovErizo::EngineHealthPoll;

using RezovErizo::EngineReadScope;

namespace
{
constexpr const char* kLogLineEnd = "\r\n";
constexpr const char* kNoReason = "-";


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

/** Runs the poll every kEngineHealthPollMs. Message thread; reaches the poll only
    through its weak reference. The tick touches no member of the timer once the
    poll has started, so the timer may be destroyed meanwhile. */
class EngineHealthPoll::Timer final : public juce::Timer
{
public:
    explicit Timer (EngineHealthPoll& owner) : poll (&owner) {}

    ~Timer() override
    {
        poll = nullptr;
        stopTimer();
    }

    void timerCallback() override
    {
        if (auto* alive = poll.get())
            alive->runEngineHealthTick();
    }

private:
    juce::WeakReference<EngineHealthPoll> poll;
};

EngineHealthPoll::EngineHealthPoll (CalibrationCore& calibrationToUse, WorkerAccounting& workersToUse, AudioControls& controlsToUse,
                                    HostParameters& hostParamsToUse, SnapshotPosition& positionToUse, PageNotices& noticesToUse,
                                    ConfigurationApplyChain& applyChainToUse, AudioBlockPath& audioPathToUse,
                                    EngineModes& engineModesToUse, EngineResidency& residencyToUse, SnapshotRecall& recallToUse)
    : calibration (calibrationToUse),
      workers (workersToUse),
      controls (controlsToUse),
      hostParams (hostParamsToUse),
      position (positionToUse),
      notices (noticesToUse),
      applyChain (applyChainToUse),
      audioPath (audioPathToUse),
      engineModes (engineModesToUse),
      residency (residencyToUse),
      recall (recallToUse)
{
}

EngineHealthPoll::~EngineHealthPoll() = default;

void EngineHealthPoll::stop()
{
    timer.reset();
}

bool EngineHealthPoll::isRunning() const
{
    return timer != nullptr && timer->isTimerRunning();
}

//==============================================================================
void EngineHealthPoll::setEngineHealthPollAutoStart (bool on) noexcept
{
    healthPollAutoStart().store (on);
}

bool EngineHealthPoll::getEngineHealthPollAutoStart() noexcept
{
    return healthPollAutoStart().load();
}

void EngineHealthPoll::startEngineHealthPoll()
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr)
        return;
    if (messageManager->isThisTheMessageThread())
    {
        if (timer == nullptr)
            timer = std::make_unique<Timer> (*this);
        timer->startTimer (kEngineHealthPollMs);
        return;
    }
    notices.post ([this] {
        if (! workers.isStopping())
            startEngineHealthPoll();
    });
}

void EngineHealthPoll::runEngineHealthTick()
{
    if (! workers.beginTask())
        return;
    try
    {
        pollEngineHealth();
    }
    catch (...)
    {
        // A failed step is tried again at the next tick.
    }
    workers.endTask();
}

std::int64_t EngineHealthPoll::healthPollWallNow() const
{
    return healthPollWallClockMs ? healthPollWallClockMs() : (std::int64_t) juce::Time::currentTimeMillis();
}

double EngineHealthPoll::healthPollCounterNow() const
{
    return healthPollCounterMs ? healthPollCounterMs() : juce::Time::getMillisecondCounterHiRes();
}

void EngineHealthPoll::onEngineStateSwapped()
{
    skipNextMissReport.store (true);
    missLogged.store (false);
    healthNoticed.store (false);
}

//==============================================================================
RezovErizo::EngineKind EngineHealthPoll::activeEngineKind() const
{
    const EngineReadScope read (*calibration.engine.activeProcessCalls);
    const auto* state = calibration.engine.liveState.load();
    return state != nullptr && state->ready ? state->acceleratorKind : RezovErizo::EngineKind::cpu;
}

RezovErizo::EnginePrefs::CellKey EngineHealthPoll::healthPollCellKey() const
{
    {
        const std::lock_guard<std::mutex> lock (engineModes.engineRequestLock);
        if (engineModes.activeEngineCell.isValid())
            return engineModes.activeEngineCell;
    }
    return RezovErizo::EnginePrefs::CellKey::forHostShape (calibration.hostSampleRate.load(), calibration.hostBlockSize.load());
}

juce::String EngineHealthPoll::formatEngineMissLine (const juce::String& timeStamp, int misses, int total,
                                                        const RezovErizo::EnginePrefs::Cell& request, RezovErizo::EngineKind activeKind,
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
void EngineHealthPoll::pollEngineHealth()
{
    const auto timeStamp = [this] { return juce::Time (healthPollWallNow()).toISO8601 (true); };

    // Preferences changed at least 300 ms ago reach the shared file.
    engineModes.flushEnginePrefsIfDue ((std::int64_t) healthPollCounterNow());

    // The calibration cache holds calibrations only while keepInMemory is on, and within
    // its budget, which other instances' use moves.
    const bool keepInMemory = position.sharedSettings.get().keepInMemory;
    residency.calibrationCache.setEnabled (keepInMemory);
    residency.calibrationCache.trimToCurrentBudget();

    // A GPU device that failed or stalled: every resident engine goes, with the slim cache
    // entries it made possible, and a fill builds them again where they can be built.
    if (statusReasonOf (calibration.engine) == kDeviceStoppedReason)
    {
        const auto residents = residency.residentEngines.size();
        residency.residentEngines.releaseAll();
        if (residents > 0)
        {
            residency.dropSlimEntriesWithoutResident (calibration.hostSampleRate.load());
            residency.requestResidentFill();
        }
    }

    if (residency.slimSweepPending.exchange (false))
    {
        if (const double rate = calibration.hostSampleRate.load(); rate > 0.0)
            residency.dropSlimEntriesWithoutResident (rate);
        else
            residency.slimSweepPending.store (true); // waits for the host's rate
    }

    // The volume parameter follows the gain limit's clamp, so the host records it.
    if (audioPath.takeGainLimitEngaged() && controls.gainLimit.load() && hostParams.volumeParam != nullptr && hostParams.volumeParam->get() > 1.0f)
        hostParams.volumeParam->setValueNotifyingHost (hostParams.volumeParam->convertTo0to1 (1.0f));

    // Superseded parsed configurations lose their last references here, on the message
    // thread and outside the manager's lock.
    const bool configurationChanged = notices.configurationChangePending.exchange (false);
    {
        std::shared_ptr<RezovErizo::NPZConfigLoader> former;
        std::vector<std::shared_ptr<RezovErizo::NPZConfigLoader>> retired;
        {
            const std::lock_guard<std::mutex> lock (calibration.configManager.stateMutex);
            former = std::move (calibration.configManager.previousConfiguration);
            calibration.configManager.previousConfiguration = nullptr;
            retired.swap (calibration.configManager.retiredConfigurations);
        }
    }

    // A slim live configuration (its samples dropped while its engine was resident) gets
    // its full form back from the cache, never waiting behind a running apply or build.
    if (const double rate = calibration.hostSampleRate.load(); keepInMemory && rate > 0.0)
    {
        std::unique_lock<std::recursive_mutex> applyLock (calibration.configApplyLock, std::try_to_lock);
        if (applyLock.owns_lock())
        {
            const auto current = calibration.configManager.getCurrentConfiguration();
            const auto state = calibration.configManager.getStateSnapshot();
            const auto uuid = state.uuid.trim().toLowerCase();
            if (current != nullptr && current->slim && state.loaded && uuid.isNotEmpty())
                if (const auto cached = residency.calibrationCache.acquire (uuid, rate);
                    cached != nullptr && cached->config != nullptr && ! cached->config->slim
                    && RezovErizo::requiredChannelCount (*cached->config) == RezovErizo::requiredChannelCount (*current))
                    RezovErizo::CalibrationConfigCache::retire (calibration.configManager, cached->config, current);
        }
    }

    // A snapshot recall the host asked for through a parameter, once.
    if (const int slot = audioPath.takePendingRecallSlot(); slot >= 0)
        recall.snapshotBeginRecallAs (slot, false);

    // A preload and a fill follow a configuration change, a change of the slots'
    // calibrations and any change of what resident engines are built for (keepInMemory,
    // the engine request, the host's shape); a changed request also ends a fill that is
    // still building for the old one, a changed configuration a preload of the old one.
    {
        if (configurationChanged)
            ++residency.preloadLoadGeneration;
        juce::String slotCalibrations;
        if (position.snapshotStore != nullptr)
            for (const auto& slot : position.snapshotStore->getSlots().slots)
                if (! slot.empty)
                    slotCalibrations << slot.calFileUuid << '|' << slot.calPath << '\n';
        bool wanted = configurationChanged || slotCalibrations != residency.lastSlotCalibrations;
        residency.lastSlotCalibrations = slotCalibrations;

        EngineResidency::ResidentFillInputs inputs;
        inputs.keepInMemory = keepInMemory;
        inputs.request = residency.residentRequest();
        inputs.sampleRate = calibration.hostSampleRate.load();
        inputs.blockSize = calibration.hostBlockSize.load();
        if (! (inputs == residency.lastResidentFillInputs))
        {
            EngineResidency::ResidentFillInputs sameRequest = residency.lastResidentFillInputs;
            sameRequest.request = inputs.request;
            if (! (sameRequest == residency.lastResidentFillInputs))
                ++residency.residentFillGeneration;
            residency.lastResidentFillInputs = inputs;
            wanted = true;
        }
        if (wanted)
        {
            residency.preloadDeferred.store (true);
            residency.requestResidentFill();
        }
    }
    residency.startDeferredSnapshotPreload();
    residency.startResidentFillIfRequested();

    // A failed engine apply is tried again; while nothing could start it (no host shape
    // yet, say) with a calibration loaded and no engine live, at the next tick once more.
    if (applyChain.engineRetryPending.exchange (false))
    {
        const bool started = applyChain.launchConfigApplyWorker();
        if (! started && ! calibration.engine.hasReadyLiveState() && calibration.configManager.isConfigurationLoaded.load())
            applyChain.engineRetryPending.store (true);
        else
            applyChain.engineFailureWasSlimPayload.store (false);
    }

    refreshClockKeepAlive();
    refreshFullscreenGuard();

    // Missed blocks: counted unless the host renders offline, logged once per engine state.
    const int misses = calibration.engine.renderMissCount.exchange (0);
    int health = calibration.engine.renderMissFlag.exchange (0);
    {
        const EngineReadScope read (*calibration.engine.activeProcessCalls);
        if (auto* state = calibration.engine.liveState.load(); state != nullptr && state->ready && state->batchedConvolver != nullptr)
            health = std::max (health, state->batchedConvolver->takeMissCount());
    }
    const bool skipReport = skipNextMissReport.exchange (false);
    const juce::String reason = statusReasonOf (calibration.engine);
    // An accelerator that can no longer serve (device stopped, grains late) declines to the CPU.
    if (calibration.engine.declineAccelerator (reason))
        engineModes.scheduleEngineModeRebuild();
    if (misses != 0 && ! audioPath.isRenderingOffline())
    {
        const int total = missTotal.fetch_add (misses) + misses;
        if (! skipReport)
        {
            const auto request = engineModes.getEngineRequest();
            if (! missLogged.exchange (true))
                RezovErizo::appendEngineMissLog (
                    RezovErizo::crashLogsFolder(),
                    formatEngineMissLine (timeStamp(), misses, total, request, activeEngineKind(), healthPollCellKey(), reason));
            engineModes.pushEnginePageState();
        }
    }

    // Engine status: logged and pushed when its text changes.
    {
        const auto request = engineModes.getEngineRequest();
        const auto activeKind = activeEngineKind();
        const auto key = healthPollCellKey();
        const juce::String text =
            reason.isEmpty() ? juce::String() : RezovErizo::formatEngineStatusLine ({}, reason, request, activeKind, key).trim();
        if (text != lastEngineStatus)
        {
            lastEngineStatus = text;
            if (reason.isNotEmpty())
                RezovErizo::appendEngineMissLog (RezovErizo::crashLogsFolder(),
                                                 RezovErizo::formatEngineStatusLine (timeStamp(), reason, request, activeKind, key));
            engineModes.pushEnginePageState();
        }
    }

    // A degraded or failed engine is shown once per engine state.
    if (health != 0 && ! healthNoticed.exchange (true))
        engineModes.pushEnginePageState();
}

//==============================================================================
void EngineHealthPoll::refreshClockKeepAlive()
{
    // No clock keep-alive mechanism exists in this build, whatever the preference asks;
    // the page learns that from "clockKeepAliveBuilt".
    clockKeepAliveActive.exchange (false);
}

void EngineHealthPoll::refreshFullscreenGuard()
{
    // The guard has no mechanism on this platform.
    fullscreenGuardGate.exchange (false);
    fullscreenGuardHeld.exchange (0);
}
