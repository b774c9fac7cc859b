// The configuration apply chain: the current calibration becomes the live engine for the
// host's shape; a failed build keeps the live engine only when it was built for the
// host's current rate and block size and for the configuration that is still current,
// and otherwise retires it; the EQ layout, the bypass EQ, the page and the reported
// latency follow. Every flow holds configApplyLock for its whole run.

#include "plugin/processor/configuration_apply_chain.h"


#include "plugin/calibration/calibration_config_cache.h"
#include "plugin/calibration/calibration_identity_match.h"
#include "plugin/calibration/calibration_lease.h"
#include "plugin/engine/cpu_batched_convolver.h"
#include "plugin/engine/engine_memory_ledger.h"
#include "plugin/engine/impulse_response_resampling.h"
#include "plugin/engine/juce_convolution_processor.h"
#include "plugin/engine/processing_state.h"
#include "plugin/engine/engine_read_scope.h"
#include "plugin/processor/detail/debounce_timer.h"
#include "plugin/processor/audio_block_path.h"
#include "plugin/processor/calibration_core.h"
#include "plugin/processor/calibration_load_flow.h"
#include "plugin/processor/engine_residency.h"
#include "plugin/processor/host_parameters.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/snapshot_position.h"
#include "plugin/processor/worker_accounting.h"
#include "plugin/snapshots/share/shared_spectra_block.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <limits>
#include <utility>

using RezovErizo::ConfigurationApplyChain;

namespace RezovErizo
{
namespace
{
/** One more than the highest input or route output channel; 0 without inputs. */
int channelsUsedBy (const NPZConfigLoader& config)
{
    // Starting at -1 makes a configuration without inputs give 0. The sum is kept in 64 bits so
    // that adding one to the highest channel cannot overflow before the clamp to int; inputs 0 and
    // 1 routed to outputs up to 7 give 8.
    std::int64_t highest = -1;
    for (const auto& [input, channel] : config.inputs)
    {
        highest = std::max<std::int64_t> (highest, input);
        for (const auto& [output, chain] : channel.routes)
            highest = std::max<std::int64_t> (highest, output);
    }
    return static_cast<int> (std::min<std::int64_t> (highest + 1, std::numeric_limits<int>::max()));
}

juce::String describeParameter (const ProcessorSpec::Params& params)
{
    // Arrays are logged by length only, so a long one stays on one line as "array[4096]"; a
    // parameter type not tested here gives an empty text.
    if (const auto* value = std::get_if<float> (&params))
        return juce::String (*value);
    if (const auto* values = std::get_if<std::vector<float>> (&params))
        return "array[" + juce::String (static_cast<int> (values->size())) + "]";
    if (std::holds_alternative<juce::String> (params))
        return "string";
    return {};
}

void logRoutes (const NPZConfigLoader& config, const std::function<void (const juce::String&)>& routeLog)
{
    // The route number runs on across all inputs, while the processor index restarts at 0 for each
    // route: the last of three processors reads "2/3".
    int route = 0;
    for (const auto& [input, channel] : config.inputs)
    {
        for (const auto& [output, chain] : channel.routes)
        {
            const int count = static_cast<int> (chain.size());
            routeLog ("Loading route " + juce::String (route++) + ": " + juce::String (input) + " -> " + juce::String (output) + " with "
                      + juce::String (count) + " processors");
            for (int i = 0; i < count; ++i)
            {
                const auto& step = chain[(size_t) i];
                routeLog ("    Processor " + juce::String (i) + "/" + juce::String (count) + ": type='" + step.type + "', format='"
                          + step.unit + "', value=" + describeParameter (step.params));
            }
        }
    }
}
} // namespace

int engineChannelsFor (const NPZConfigLoader& config)
{
    return std::max (channelsUsedBy (config), RoutingEngineThreadSafe::kMinChannels);
}

// Builds into pendingState and publishes from there, so the live engine is untouched until a build
// has produced something. The local config pointer keeps the configuration alive through the build
// even if the manager moves on to another one.
void loadIntoEngine (ConfigurationManager& manager, RoutingEngineThreadSafe& engine, int blockSize,
                     const std::function<void (const juce::String&)>& routeLog,
                     RoutingEngineThreadSafe::IrBuildCache* cache, double sampleRate, const std::atomic<bool>* abandoned)
{
    if (! manager.isConfigurationLoaded.load())
        return;
    const auto config = manager.getCurrentConfiguration();
    if (config == nullptr)
        return;
    engine.buildProcessingState (*config, blockSize, engineChannelsFor (*config), cache, sampleRate);
    if (engine.pendingState != nullptr)
    {
        // The flag is read once the build is over, so setting it here discards the result rather
        // than shortening the work.
        if (abandoned != nullptr && abandoned->load())
            engine.pendingState.reset(); // nobody will hear it: freed here, on the builder's thread
        else
            engine.publishPendingState();
    }
    if (routeLog)
        logRoutes (*config, routeLog);
}
} // namespace RezovErizo

using RezovErizo::EngineReadScope;

//==============================================================================
ConfigurationApplyChain::ConfigurationApplyChain (CalibrationCore& calibrationToUse, WorkerAccounting& workersToUse,
                                                  HostParameters& hostParamsToUse, PageNotices& noticesToUse,
                                                  SnapshotPosition& positionToUse, EngineResidency& residencyToUse,
                                                  CalibrationLoadFlow& loadFlowToUse, AudioBlockPath& audioPathToUse)
    : calibration (calibrationToUse),
      workers (workersToUse),
      hostParams (hostParamsToUse),
      notices (noticesToUse),
      position (positionToUse),
      residency (residencyToUse),
      loadFlow (loadFlowToUse),
      audioPath (audioPathToUse),
      bypassEqDebounceTimer (std::make_unique<RezovErizo::DebounceTimer> ([this] { rebuildBypassEq(); }))
{
}

// Defined in this file, where DebounceTimer is a complete type, which std::unique_ptr needs to
// delete it.
ConfigurationApplyChain::~ConfigurationApplyChain() = default;

// Returns true when an apply was started or has already run inline, false when there is nothing to
// do. The checks here are made without configApplyLock and only spare a useless thread;
// runConfigApply repeats them under the lock before it acts on them.
bool ConfigurationApplyChain::launchConfigApplyWorker()
{
    if (! calibration.configManager.isConfigurationLoaded.load())
        return false;
    {
        // configApplyLock is not held here, so the read scope covers every use of state. A live
        // state without route chains does not count as an engine and lets the apply go on.
        const EngineReadScope read (*calibration.engine.activeProcessCalls);
        const auto* state = calibration.engine.liveState.load();
        if (state != nullptr && ! state->routeChains.empty())
            return false; // flows that change the configuration build their own engine
    }
    if (calibration.hostSampleRate.load() <= 0.0)
        return false; // the host's preparation builds the engine

    // Captured by value into the worker, because the worker can outlive this call. Both ways of
    // running go through it: an exception leaving a thread function would end the process, and
    // inline it would reach the caller.
    const auto applyCatching = [this] (const juce::String& failurePrefix) {
        try
        {
            runConfigApply();
        }
        catch (const std::exception& e)
        {
            notices.diagnostic (failurePrefix + e.what());
        }
        catch (...)
        {
            notices.diagnostic (failurePrefix + "unknown exception");
        }
    };
    if (workers.launch ([applyCatching] { applyCatching ("config-apply worker failed: "); }))
        return true;

    // The fallback blocks the caller for the whole build, and the result is true even if that
    // build fails; the failure is reported through notices instead.
    notices.diagnostic (juce::String::fromUTF8 ("config apply: could not start apply thread \u2014 applying inline"));
    applyCatching ("config-apply inline failed: ");
    return true;
}

void ConfigurationApplyChain::runConfigApply()
{
    const std::lock_guard<std::recursive_mutex> lock (calibration.configApplyLock);
    // Rate, configuration and live engine are looked at again now that the lock is held: another
    // flow may have built an engine while this one waited, and building a second would replace it
    // for nothing.
    const double rate = calibration.hostSampleRate.load();
    if (! calibration.configManager.isConfigurationLoaded.load() || rate <= 0.0)
        return;
    {
        const EngineReadScope read (*calibration.engine.activeProcessCalls);
        const auto* state = calibration.engine.liveState.load();
        if (state != nullptr && ! state->routeChains.empty())
            return;
    }
    // Block size and rate are read once and used for the build, the recorded shape and any failure
    // report, so these agree even if the host changes its settings meanwhile.
    const int block = calibration.hostBlockSize.load();

    bool prepared = false;
    bool attempted = false;
    try
    {
        auto cache = prepareIrBuildCache();
        bool payloadPresent = true;
        // A slim configuration has to get its payload back before it can be built. If that fails,
        // neither the build nor prepareEngineForHost runs, and attempted stays false so that the
        // failure below names the payload as the reason.
        if (calibration.configManager.getCurrentConfiguration()->slim)
            payloadPresent = reloadDroppedCalibrationPayload();
        if (payloadPresent)
        {
            // The worker stop flag goes in as the abandoned flag, so a build finished during
            // teardown is freed instead of published. prepareEngineForHost must come after this
            // call, since it judges the outcome by the engine's lastBuildFailed.
            RezovErizo::loadIntoEngine (calibration.configManager, calibration.engine, block, {}, &cache, rate, &workers.stopFlag());
            attempted = true;
            prepared = prepareEngineForHost ("config apply", block, rate);
        }
    }
    catch (const std::exception& e)
    {
        // Caught here rather than left to the launcher, so that the page notice, EQ layout and
        // bypass EQ below still follow a failed build.
        notices.diagnostic (juce::String ("config apply: engine build threw: ") + e.what());
        handleEnginePrepareFailure (block, e.what(), false, rate);
        attempted = true;
        prepared = false;
    }
    catch (...)
    {
        notices.diagnostic ("config apply: engine build threw (unknown)");
        handleEnginePrepareFailure (block, "unknown exception", false, rate);
        attempted = true;
        prepared = false;
    }

    // Reached after a build that reported failure without throwing, or a payload that could not be
    // re-read. After a throw it can run a second time; the latch and the warning flag then keep
    // the retry and the dialog from being raised twice.
    if (! prepared && ! calibration.engine.hasReadyLiveState())
        handleEnginePrepareFailure (block, attempted ? calibration.engine.getLastBuildFailure() : juce::String (kPayloadNotReReadText), false, rate);

    notices.notifyConfigurationChanged();
    applyEqChannelLayout();
    rebuildBypassEq();
    // Latency is reported only after a successful prepare; otherwise the host keeps the figure it
    // last received.
    if (prepared)
        updateReportedLatencyFromConfig();
}

RezovErizo::RoutingEngineThreadSafe::IrBuildCache ConfigurationApplyChain::prepareIrBuildCache()
{
    // Convolvers retired from this calibration's engines go to the resident engines
    // through the cache's sink.
    RezovErizo::RoutingEngineThreadSafe::IrBuildCache cache;
    // The sink is tied to the uuid current at this moment, so the cache belongs to the build of
    // this configuration and should not be kept for a later one.
    residency.installResidentSink (cache, calibration.configManager.getStateSnapshot().uuid);
    return cache;
}

// Returns true when the current configuration has its payload, either because it was never slim or
// because a full copy has just replaced it. False leaves the slim configuration in place.
bool ConfigurationApplyChain::reloadDroppedCalibrationPayload()
{
    std::shared_ptr<RezovErizo::NPZConfigLoader> slimConfig;
    {
        const std::lock_guard<std::mutex> lock (calibration.configManager.stateMutex);
        // The pointer is copied under stateMutex and the lock is dropped before the slow file
        // work. The copy keeps the slim object alive and later tells retire which configuration
        // the fresh one is meant to replace.
        slimConfig = calibration.configManager.currentConfiguration;
    }
    if (slimConfig == nullptr)
        return false;
    if (! slimConfig->slim)
        return true;

    const auto snapshot = calibration.configManager.getStateSnapshot();
    const auto key = snapshot.uuid.trim().toLowerCase();
    const auto path = snapshot.configPath;
    // The path is tested before a juce::File is made from it, because that constructor expects an
    // absolute path.
    if (! snapshot.loaded || key.isEmpty() || path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return false;
    const juce::File file (path);
    if (! file.exists() || file.isDirectory())
        return false;

    juce::File match;
    // The file is identified by uuid, not by path alone, since its content may have changed since
    // the first load. From here on match is the file that is read, not the recorded path.
    if (RezovErizo::uuidOfFileIfItMatches (file, key, &match).isEmpty())
        return false;

    auto token = std::make_shared<std::atomic<bool>> (false);
    // Registering the token lets cancelInFlightLoads reach this re-read as it does any other load.
    // The flag is tested before reading and again afterwards, so a cancelled re-read never
    // replaces the configuration.
    loadFlow.addInFlightToken (token);

    bool replaced = false;
    if (! token->load())
    {
        auto lease = RezovErizo::loadCalibrationCached (match, calibration.configManager.shareMemory.load());
        auto fresh = lease.configuration;
        // A matching uuid is not enough: the file may have been rewritten under the same id.
        // Channel count, creation time, user, measurement and name must all agree with the slim
        // copy, so a file that now uses 10 channels where the slim one used 8 is refused.
        const bool same = fresh != nullptr && ! token->load() && ! fresh->slim
                          && RezovErizo::channelsUsedBy (*fresh) == RezovErizo::channelsUsedBy (*slimConfig)
                          && fresh->createdAt == slimConfig->createdAt && fresh->userId == slimConfig->userId
                          && fresh->measurementId == slimConfig->measurementId && fresh->calibrationName == slimConfig->calibrationName;
        if (same)
            replaced = RezovErizo::CalibrationConfigCache::retire (calibration.configManager, fresh, slimConfig);
    }
    loadFlow.removeInFlightToken (token);
    return replaced;
}

// Call it after loadIntoEngine with configApplyLock held. On failure it leaves preparedSampleRate
// and preparedBlockSize alone, so they still describe the live engine and
// handleEnginePrepareFailure can compare them with the shape the host wants.
bool ConfigurationApplyChain::prepareEngineForHost (const char* context, int blockSize, double sampleRate)
{
    if (calibration.engine.lastBuildFailed)
    {
        notices.diagnostic (juce::String (context) + ": engine build failed at " + juce::String (sampleRate) + " Hz / " + juce::String (blockSize)
                    + juce::String::fromUTF8 (" samples \u2014 keeping the live engine: ") + calibration.engine.getLastBuildFailure());
        return false;
    }

    calibration.preparedSampleRate = sampleRate;
    calibration.preparedBlockSize = blockSize;
    // Success ends the failure episode: clearing these flags lets the next failure warn, latch and
    // ask for a retry again.
    enginePrepareWarningShown.store (false);
    engineRetryPending.store (false);
    engineFailureLatched.store (false);
    engineFailureWasSlimPayload.store (false);

    // The caller holds configApplyLock, so the live state cannot be retired meanwhile.
    const auto* state = calibration.engine.liveState.load();
    // Still a success for the caller: without a ready state only the memory and self-test figures
    // below are skipped.
    if (state == nullptr || ! state->ready)
        return true;

    const auto footprint = RezovErizo::RoutingEngineThreadSafe::ledgerFootprint (*state, RezovErizo::EngineMemoryLedger::kDefaultEngineBytes);
    if (calibration.engineLedgerId != 0 && footprint > 0)
        RezovErizo::EngineMemoryLedger::instance().setEngineBytes (calibration.engineLedgerId, footprint);

    if (state->batchedConvolver != nullptr)
    {
        double selfTest = state->batchedConvolver->getDeviceReport().selfTestMs;
        // Written as a negated comparison so that NaN, like zero, falls back to the recorded
        // facts. If these hold no time either, the earlier baseline stays.
        if (! (selfTest > 0.0))
            selfTest = RezovErizo::RoutingEngineThreadSafe::captureConvolverFacts (*state).selfTestMs;
        if (selfTest > 0.0)
            selfTestBaseline = selfTest;
    }
    return true;
}

void ConfigurationApplyChain::handleEnginePrepareFailure (int blockSize, const juce::String& reason, bool configurationReplaced,
                                                      double sampleRate)
{
    bool retire = false;
    {
        const std::lock_guard<std::recursive_mutex> lock (calibration.configApplyLock);
        // An engine prepared for 48000 Hz / 512 is retired when a build for 96000 Hz / 512 fails,
        // because it no longer fits the host. If the failed build was for 48000 Hz / 512 too, it
        // is retired only when the configuration was replaced.
        const bool shapeDiffers = ! (calibration.preparedSampleRate == sampleRate && calibration.preparedBlockSize == blockSize);
        const bool liveReady = calibration.engine.hasReadyLiveState();
        retire = liveReady && (shapeDiffers || configurationReplaced);
        if (retire)
        {
            // The live pointer is swapped to null first, so no new reader can pick up the state
            // that is then retired.
            calibration.engine.retireState (calibration.engine.liveState.exchange (nullptr));
            if (auto* ledger = RezovErizo::EngineMemoryLedger::existingInstance())
                ledger->forgetEngine (calibration.engineLedgerId);
            calibration.preparedSampleRate = 0.0;
            calibration.preparedBlockSize = 0;
        }
        // Only the first failure that leaves no usable engine asks for a retry. Later ones find
        // the latch set and change nothing until a successful prepare or
        // retireLoadedCalibrationEngine clears it, which keeps a failing retry from arming itself
        // again.
        if ((retire || ! liveReady) && ! engineFailureLatched.exchange (true))
        {
            engineRetryPending.store (true);
            if (reason == RezovErizo::RoutingEngineThreadSafe::kSlimConfigurationFailure)
                engineFailureWasSlimPayload.store (true);
        }
    }

    if (retire)
        notices.notifyConfigurationChanged();

    const juce::String outcome = retire ? (configurationReplaced ? "previous config's engine retired" : "wrong-shape engine retired")
                                        : "live engine kept";
    notices.diagnostic ("engine prepare failed at " + juce::String (sampleRate) + " Hz / " + juce::String (blockSize)
                + juce::String::fromUTF8 (" samples \u2014 ") + outcome + (reason.isNotEmpty() ? ": " + reason : juce::String()));

    // The exchange stands last so that the flag is set only when a warning is really raised. A
    // kept live engine or a slim payload failure gets just the diagnostic line above.
    if (! calibration.engine.hasReadyLiveState() && ! engineFailureWasSlimPayload.load() && ! enginePrepareWarningShown.exchange (true))
        showEnginePrepareFailedWarning (juce::String (kEnginePrepareWarningText) + (reason.isNotEmpty() ? " (" + reason + ")" : juce::String()));
}

void ConfigurationApplyChain::updateReportedLatencyFromConfig()
{
    // Taken before anything is read: a later report works from figures at least as new.
    const auto order = latencyReportsMade.fetch_add (1) + 1;
    const double rate = calibration.hostSampleRate.load();
    const bool loaded = calibration.configManager.isConfigurationLoaded.load();
    std::int64_t configLatency = 0;
    if (rate > 0.0 && loaded)
    {
        if (const auto config = calibration.configManager.getCurrentConfiguration())
        {
            // At 48000 Hz a pdcMs of 10 gives 480 samples. With two impulse response stages on the
            // longest path and 64 samples of conversion each, configLatency is 480 + 2 * 64 = 608;
            // a convolver latency of 512 then makes the total 1120.
            const double pdcSeconds = static_cast<double> (config->pdcMs) * 0.001;
            const std::int64_t pdcSamples = config->pdcMs > 0.0f ? static_cast<std::int64_t> (std::nearbyint (rate * pdcSeconds)) : 0;
            const int stages = RezovErizo::RoutingEngineThreadSafe::mostIrStagesOnAPath (*config);
            const std::int64_t conversion = RezovErizo::chooseImpulseResponseConversion (config->fs, rate, config->pdcMs).latencySamples;
            configLatency = pdcSamples + stages * conversion;
        }
    }
    // With nothing loaded the output is silent: the calibration on its way reports its
    // latency now, so that the host hears of it once. Only the per-route engine adds
    // nothing to what the file declares.
    const auto expected = loaded || calibration.engine.batchedEngineRequested.load() ? std::nullopt : expectedLatency.samplesAt (rate);
    if (expected.has_value())
        configLatency = *expected;

    std::int64_t total = configLatency;
    {
        const EngineReadScope read (*calibration.engine.activeProcessCalls);
        const auto* state = calibration.engine.liveState.load();
        if (state != nullptr && state->ready)
            total += state->convolverLatencySamples;
    }

    // The channels no calibration output covers sit where a covered channel with no
    // calibration delay sits: the budget itself, whatever the constant-latency latch reports.
    const int budget = static_cast<int> (std::clamp<std::int64_t> (total, 0, std::numeric_limits<int>::max()));
    int report = static_cast<int> (total);
    if (position.sharedSettings.get().constantLatency)
    {
        const std::lock_guard<std::recursive_mutex> lock (calibration.configApplyLock);
        // A negative value means nothing is pinned yet. Once 1120 is pinned, a later calibration
        // needing 608 still reports 1120 to the host, while the budget passed on for uncovered
        // channels is 608.
        if (pinnedLatencySamples < 0)
        {
            // Pinning now would freeze a figure that belongs to no loaded calibration. An expected
            // latency is posted unpinned; without one nothing is posted.
            if (rate <= 0.0 || ! loaded)
            {
                if (expected.has_value())
                    postLatency (report, budget, order); // latched once the calibration is loaded
                return;
            }
            pinnedLatencySamples = report;
        }
        report = pinnedLatencySamples;
    }
    postLatency (report, budget, order);
}

void ConfigurationApplyChain::LatencyExpectationScope::begin (const juce::File& file)
{
    if (chain.calibration.configManager.isConfigurationLoaded.load())
        return;
    chain.expectedLatency.expect (file);
    chain.updateReportedLatencyFromConfig();
}

ConfigurationApplyChain::LatencyExpectationScope::~LatencyExpectationScope()
{
    // Forgotten before the report, so that a load that came to nothing takes its expected latency
    // back from the host.
    chain.expectedLatency.forget();
    if (chain.calibration.configManager.isConfigurationLoaded.load())
        return; // the loaded calibration reports its own latency
    // A destructor is noexcept by default, so an exception escaping from here would end the
    // process.
    try
    {
        chain.updateReportedLatencyFromConfig();
    }
    catch (...)
    {
        // Memory ran out posting the report: the next preparation reports again.
    }
}

void ConfigurationApplyChain::postLatency (int samples, int uncoveredDelay, std::uint64_t order)
{
    const auto report = [this, samples, uncoveredDelay, order]
    {
        // A report that waited in the queue while a newer one was applied is stale.
        auto applied = latencyReportApplied.load();
        // Claims the order number before touching anything. If reports 5 and 6 are queued and 6 is
        // applied first, 5 finds 5 < 6 and returns. A failed exchange reloads applied, so the test
        // is repeated against the newest value.
        do
            if (order < applied)
                return;
        while (! latencyReportApplied.compare_exchange_weak (applied, order));
        // The uncovered channels, the dry render and the host are updated in one step, so a
        // dropped stale report cannot leave them with figures from different reports.
        calibration.engine.setUncoveredChannelDelay (uncoveredDelay, audioPath.delayedChannels());
        audioPath.setDryRenderLatency (samples);
        hostParams.host->setLatencySamples (samples);
    };
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr || messageManager->isThisTheMessageThread())
    {
        if (! workers.isStopping()) // a worker outliving the teardown reports to no host
            report();
        return;
    }
    notices.post (report);
}

void ConfigurationApplyChain::applyEqChannelLayout()
{
    if (! calibration.configManager.isConfigurationLoaded.load())
    {
        calibration.userEq.setChannelLayout (nullptr, 0);
        return;
    }
    // The local pointer keeps the inputIsLfe data alive for the call. Without a configuration or
    // LFE flags the layout is set to null with a count of 0.
    const auto config = calibration.configManager.getCurrentConfiguration();
    if (config == nullptr || config->inputIsLfe.empty())
        calibration.userEq.setChannelLayout (nullptr, 0);
    else
        calibration.userEq.setChannelLayout (config->inputIsLfe.data(), static_cast<int> (config->inputIsLfe.size()));
}

void ConfigurationApplyChain::retireLoadedCalibrationEngine (bool unloadConfiguration)
{
    {
        const std::lock_guard<std::recursive_mutex> lock (calibration.configApplyLock);
        // The configuration is cleared under the same lock as the engine, so runConfigApply cannot
        // rebuild the old calibration in between. Without unloadConfiguration the calibration
        // stays loaded, and a later apply may build it again.
        if (unloadConfiguration)
            calibration.configManager.clearConfiguration();
        calibration.engine.retireState (calibration.engine.liveState.exchange (nullptr));
        RezovErizo::EngineMemoryLedger::instance().forgetEngine (calibration.engineLedgerId);
        calibration.preparedSampleRate = 0.0;
        calibration.preparedBlockSize = 0;
        enginePrepareWarningShown.store (false);
        engineRetryPending.store (false);
        engineFailureLatched.store (false);
        engineFailureWasSlimPayload.store (false);
    }
    // A warning that became pending meanwhile belongs to a newer failure: it stays.
    if (juce::MessageManager::existsAndIsCurrentThread())
        notices.pendingEngineWarning.clear();
    else
        notices.hopToMessageThread ([this] {
            // The flag was cleared above, so finding it set means a failure has come since, and
            // its text must not be erased.
            if (! enginePrepareWarningShown.load())
                notices.pendingEngineWarning.clear();
        });
    applyEqChannelLayout();
}

void ConfigurationApplyChain::showEnginePrepareFailedWarning (const juce::String& detail)
{
    // Off the message thread the call repeats itself there and this one ends, so
    // pendingEngineWarning is read and written here on that thread alone.
    if (notices.hopToMessageThread ([this, detail] { showEnginePrepareFailedWarning (detail); }))
        return;
    if (! enginePrepareWarningShown.load())
        return; // a successful prepare since the failure made it stale
    if (notices.hasPage())
        notices.pushWarningDialog (kEnginePrepareWarningTitle, detail);
    else
        notices.pendingEngineWarning = detail;
}

void ConfigurationApplyChain::flushPendingEngineWarning()
{
    if (! notices.hasPage() || notices.pendingEngineWarning.isEmpty())
        return;
    // Emptied before showing, because the call below may park the text again if the page has gone;
    // clearing afterwards would lose it. The call also drops the text if a prepare has succeeded
    // since it was parked.
    const auto parked = std::exchange (notices.pendingEngineWarning, {});
    showEnginePrepareFailedWarning (parked);
}
