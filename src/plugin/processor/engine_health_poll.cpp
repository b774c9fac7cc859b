// The engine health poll: every 250 ms on the message thread it takes the flags and
// counters that the audio thread, the workers and the page functions raise (they never do
// slow or host-visible work themselves) and acts on them; and the clock keep-alive and the
// fullscreen guard, which only keep their status on this platform.

#include "plugin/processor/engine_health_poll.h"

#include "plugin/processor/processor_core.h"

#include "common/crash/crash_folders.h"
#include "plugin/engine/processing_state.h"
#include "plugin/calibration/calibration_config_cache.h"
#include "plugin/engine_mode/engine_status_log.h"
#include "plugin/residency/cache_size_estimates.h"
#include "plugin/engine/engine_read_scope.h"
#include "plugin/snapshots/shared_snapshot_store.h"

#include <algorithm>

using RezovErizo::EngineHealthPoll;
using RezovErizo::ProcessorCore;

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

/** Runs the poll every kEngineHealthPollMs. Message thread; reaches the instance only
    through its core's weak reference. The tick touches no member of the timer once the
    poll has started, so the timer may be destroyed meanwhile. */
class EngineHealthPoll::Timer final : public juce::Timer
{
public:
    explicit Timer (ProcessorCore& owner) : core (&owner) {}

    ~Timer() override
    {
        core = nullptr;
        stopTimer();
    }

    void timerCallback() override
    {
        if (auto* c = core.get())
            c->healthPoll.runEngineHealthTick();
    }

private:
    juce::WeakReference<ProcessorCore> core;
};

EngineHealthPoll::EngineHealthPoll (ProcessorCore& owner) : core (owner)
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
            timer = std::make_unique<Timer> (core);
        timer->startTimer (kEngineHealthPollMs);
        return;
    }
    juce::MessageManager::callAsync ([weak = juce::WeakReference<ProcessorCore> (&core)] {
        if (auto* p = weak.get())
            if (! p->workers.isStopping())
                p->healthPoll.startEngineHealthPoll();
    });
}

void EngineHealthPoll::runEngineHealthTick()
{
    if (! core.workers.beginTask())
        return;
    try
    {
        pollEngineHealth();
    }
    catch (...)
    {
        // A failed step is tried again at the next tick.
    }
    core.workers.endTask();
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
    const EngineReadScope read (*core.calibration.engine.activeProcessCalls);
    const auto* state = core.calibration.engine.liveState.load();
    return state != nullptr && state->ready ? state->acceleratorKind : RezovErizo::EngineKind::cpu;
}

RezovErizo::EnginePrefs::CellKey EngineHealthPoll::healthPollCellKey() const
{
    {
        const std::lock_guard<std::mutex> lock (core.engineModes.engineRequestLock);
        if (core.engineModes.activeEngineCell.isValid())
            return core.engineModes.activeEngineCell;
    }
    return RezovErizo::EnginePrefs::CellKey::forHostShape (core.calibration.hostSampleRate.load(), core.calibration.hostBlockSize.load());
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
    core.engineModes.flushEnginePrefsIfDue ((std::int64_t) healthPollCounterNow());

    // The calibration cache holds calibrations only while keepInMemory is on, and within
    // its budget, which other instances' use moves.
    const bool keepInMemory = core.position.sharedSettings.get().keepInMemory;
    core.residency.calibrationCache.setEnabled (keepInMemory);
    core.residency.calibrationCache.trimToCurrentBudget();

    // A GPU device that failed or stalled: every resident engine goes, with the slim cache
    // entries it made possible, and a fill builds them again where they can be built.
    if (statusReasonOf (core.calibration.engine) == kDeviceStoppedReason)
    {
        const auto residents = core.residency.residentEngines.size();
        core.residency.residentEngines.releaseAll();
        if (residents > 0)
        {
            core.residency.dropSlimEntriesWithoutResident (core.calibration.hostSampleRate.load());
            core.residency.requestResidentFill();
        }
    }

    if (core.residency.slimSweepPending.exchange (false))
    {
        if (const double rate = core.calibration.hostSampleRate.load(); rate > 0.0)
            core.residency.dropSlimEntriesWithoutResident (rate);
        else
            core.residency.slimSweepPending.store (true); // waits for the host's rate
    }

    // The volume parameter follows the gain limit's clamp, so the host records it.
    if (core.audioPath.takeGainLimitEngaged() && core.controls.gainLimit.load() && core.hostParams.volumeParam != nullptr && core.hostParams.volumeParam->get() > 1.0f)
        core.hostParams.volumeParam->setValueNotifyingHost (core.hostParams.volumeParam->convertTo0to1 (1.0f));

    // Superseded parsed configurations lose their last references here, on the message
    // thread and outside the manager's lock.
    const bool configurationChanged = core.notices.configurationChangePending.exchange (false);
    {
        std::shared_ptr<RezovErizo::NPZConfigLoader> former;
        std::vector<std::shared_ptr<RezovErizo::NPZConfigLoader>> retired;
        {
            const std::lock_guard<std::mutex> lock (core.calibration.configManager.stateMutex);
            former = std::move (core.calibration.configManager.previousConfiguration);
            core.calibration.configManager.previousConfiguration = nullptr;
            retired.swap (core.calibration.configManager.retiredConfigurations);
        }
    }

    // A slim live configuration (its samples dropped while its engine was resident) gets
    // its full form back from the cache, never waiting behind a running apply or build.
    if (const double rate = core.calibration.hostSampleRate.load(); keepInMemory && rate > 0.0)
    {
        std::unique_lock<std::recursive_mutex> applyLock (core.calibration.configApplyLock, std::try_to_lock);
        if (applyLock.owns_lock())
        {
            const auto current = core.calibration.configManager.getCurrentConfiguration();
            const auto state = core.calibration.configManager.getStateSnapshot();
            const auto uuid = state.uuid.trim().toLowerCase();
            if (current != nullptr && current->slim && state.loaded && uuid.isNotEmpty())
                if (const auto cached = core.residency.calibrationCache.acquire (uuid, rate);
                    cached != nullptr && cached->config != nullptr && ! cached->config->slim
                    && RezovErizo::requiredChannelCount (*cached->config) == RezovErizo::requiredChannelCount (*current))
                    RezovErizo::CalibrationConfigCache::retire (core.calibration.configManager, cached->config, current);
        }
    }

    // A snapshot recall the host asked for through a parameter, once.
    if (const int slot = core.audioPath.takePendingRecallSlot(); slot >= 0)
        core.recall.snapshotBeginRecallAs (slot, false);

    // A preload and a fill follow a configuration change, a change of the slots'
    // calibrations and any change of what resident engines are built for (keepInMemory,
    // the engine request, the host's shape); a changed request also ends a fill that is
    // still building for the old one, a changed configuration a preload of the old one.
    {
        if (configurationChanged)
            ++core.residency.preloadLoadGeneration;
        juce::String slotCalibrations;
        if (core.position.snapshotStore != nullptr)
            for (const auto& slot : core.position.snapshotStore->getSlots().slots)
                if (! slot.empty)
                    slotCalibrations << slot.calFileUuid << '|' << slot.calPath << '\n';
        bool wanted = configurationChanged || slotCalibrations != core.residency.lastSlotCalibrations;
        core.residency.lastSlotCalibrations = slotCalibrations;

        EngineResidency::ResidentFillInputs inputs;
        inputs.keepInMemory = keepInMemory;
        inputs.request = core.residency.residentRequest();
        inputs.sampleRate = core.calibration.hostSampleRate.load();
        inputs.blockSize = core.calibration.hostBlockSize.load();
        if (! (inputs == core.residency.lastResidentFillInputs))
        {
            EngineResidency::ResidentFillInputs sameRequest = core.residency.lastResidentFillInputs;
            sameRequest.request = inputs.request;
            if (! (sameRequest == core.residency.lastResidentFillInputs))
                ++core.residency.residentFillGeneration;
            core.residency.lastResidentFillInputs = inputs;
            wanted = true;
        }
        if (wanted)
        {
            core.residency.preloadDeferred.store (true);
            core.residency.requestResidentFill();
        }
    }
    core.residency.startDeferredSnapshotPreload();
    core.residency.startResidentFillIfRequested();

    // A failed engine apply is tried again; while nothing could start it (no host shape
    // yet, say) with a calibration loaded and no engine live, at the next tick once more.
    if (core.applyChain.engineRetryPending.exchange (false))
    {
        const bool started = core.applyChain.launchConfigApplyWorker();
        if (! started && ! core.calibration.engine.hasReadyLiveState() && core.calibration.configManager.isConfigurationLoaded.load())
            core.applyChain.engineRetryPending.store (true);
        else
            core.applyChain.engineFailureWasSlimPayload.store (false);
    }

    refreshClockKeepAlive();
    refreshFullscreenGuard();

    // Missed blocks: counted unless the host renders offline, logged once per engine state.
    const int misses = core.calibration.engine.renderMissCount.exchange (0);
    int health = core.calibration.engine.renderMissFlag.exchange (0);
    {
        const EngineReadScope read (*core.calibration.engine.activeProcessCalls);
        if (auto* state = core.calibration.engine.liveState.load(); state != nullptr && state->ready && state->batchedConvolver != nullptr)
            health = std::max (health, state->batchedConvolver->takeMissCount());
    }
    const bool skipReport = skipNextMissReport.exchange (false);
    const juce::String reason = statusReasonOf (core.calibration.engine);
    // An accelerator that can no longer serve (device stopped, grains late) declines to the CPU.
    if (core.calibration.engine.declineAccelerator (reason))
        core.engineModes.scheduleEngineModeRebuild();
    if (misses != 0 && ! core.audioPath.isRenderingOffline())
    {
        const int total = missTotal.fetch_add (misses) + misses;
        if (! skipReport)
        {
            const auto request = core.engineModes.getEngineRequest();
            if (! missLogged.exchange (true))
                RezovErizo::appendEngineMissLog (
                    RezovErizo::crashLogsFolder(),
                    formatEngineMissLine (timeStamp(), misses, total, request, activeEngineKind(), healthPollCellKey(), reason));
            core.engineModes.pushEnginePageState();
        }
    }

    // Engine status: logged and pushed when its text changes.
    {
        const auto request = core.engineModes.getEngineRequest();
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
            core.engineModes.pushEnginePageState();
        }
    }

    // A degraded or failed engine is shown once per engine state.
    if (health != 0 && ! healthNoticed.exchange (true))
        core.engineModes.pushEnginePageState();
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
