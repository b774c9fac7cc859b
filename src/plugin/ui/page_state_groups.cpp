#include "plugin/ui/page_state_groups.h"

#include "plugin/engine/engine_read_scope.h"
#include "plugin/engine/processing_state.h"
#include "plugin/engine_mode/latency_options.h"
#include "plugin/processor/rezoverizo_processor.h"
#include "plugin/snapshots/shared_snapshot_store.h"
#include "plugin/knob/knob_page_state.h"
#include "plugin/ui/page_build_info.h"
#include "plugin/ui/page_settings.h"

#include <cmath>
#include <map>

namespace RezovErizo::PageStateGroups
{
namespace
{
using Core = RezovErizoProcessor::Core;

/** A group under construction: fields in the order they are set. */
struct Group
{
    juce::DynamicObject::Ptr object { new juce::DynamicObject() };

    Group& set (const char* name, const juce::var& value)
    {
        object->setProperty (name, value);
        return *this;
    }
    juce::var var() const { return juce::var (object.get()); }
};

/** The knob block's inputs: the knob tick's state once the knob client exists, the
    start decision and the shared store's linked sync. */
KnobPageInputs knobPageInputs (const Core& c)
{
    KnobPageInputs inputs;
    if (const auto* client = c.knobTick.client())
    {
        inputs.panel = &c.knobTick.panel();
        inputs.clientStatus = client->getStatus();
        inputs.instanceId = client->getInstanceId();
        inputs.tilmetNotRunning = client->isTilmetNotRunning();
    }
    const auto& start = c.tilmetStart.state();
    inputs.startPhase = start.phase;
    inputs.startDetail = start.detail;
    inputs.startReason = start.reason;
    if (const auto store = c.position.snapshotStore)
    {
        inputs.linkedFlag = store->isSyncOn();
        inputs.syncAvailable = store->isSyncAvailable();
    }
    return inputs;
}

bool isOn (const juce::AudioProcessorParameter* parameter)
{
    return parameter != nullptr && parameter->getValue() >= 0.5f;
}

/** The configuration's facts the meter groups use, copied under the manager's lock. */
struct MeterConfiguration
{
    bool loaded = false;
    int inputs = 0;
    int outputs = 0;
    juce::StringArray inputNames;
    juce::StringArray outputNames;
    std::vector<std::uint8_t> inputIsLfe;
};

MeterConfiguration meterConfiguration (Core& core)
{
    MeterConfiguration m;
    auto& manager = core.calibration.configManager;
    const auto config = manager.getCurrentConfiguration();
    {
        const std::lock_guard<std::mutex> lock (manager.stateMutex);
        m.loaded = manager.isConfigurationLoaded.load();
        m.inputs = m.loaded ? std::max (0, (int) manager.numInputs) : 0;
        m.outputs = m.loaded ? std::max (0, (int) manager.numOutputs) : 0;
    }
    if (m.loaded && config != nullptr)
    {
        m.inputNames = config->inputNames;
        m.outputNames = config->outputNames;
        m.inputIsLfe = config->inputIsLfe;
    }
    return m;
}

int meterCount (int metered, int configured)
{
    return std::clamp (std::max (metered, configured), 0, (int) Core::kMeterChannels);
}

juce::StringArray channelNames (int count, int configured, const juce::StringArray& configNames,
                                const juce::StringArray& overrides, const char* fallbackWord)
{
    juce::StringArray names;
    for (int i = 0; i < count; ++i)
    {
        if (i < overrides.size() && overrides[i].isNotEmpty())
            names.add (overrides[i]);
        else if (i < configured && i < configNames.size())
            names.add (configNames[i]);
        else
            names.add (juce::String (fallbackWord) + " " + juce::String (i + 1));
    }
    return names;
}

juce::var boolArray (const std::array<std::atomic<bool>, Core::kMeterChannels>& flags, int count)
{
    juce::Array<juce::var> list;
    for (int i = 0; i < count; ++i)
        list.add (flags[(size_t) i].load());
    return list;
}

/** The live engine's shape and kind, read while the audio thread may reclaim it. */
struct LiveEngine
{
    bool running = false;
    EngineKind kind = EngineKind::cpu;
    double sampleRate = 0.0;
    int blockSize = 0;
};

LiveEngine liveEngine (Core& core)
{
    LiveEngine live;
    auto& engine = core.calibration.engine;
    const EngineReadScope read (*engine.activeProcessCalls);
    if (const auto* state = engine.liveState.load(); state != nullptr && state->ready)
    {
        live.running = true;
        live.kind = state->convolverKindInUse != 0 ? state->acceleratorKind : EngineKind::cpu;
        live.sampleRate = state->hostSampleRate;
        live.blockSize = state->blockSize;
    }
    return live;
}

/** The shape the page's engine values are for: the live engine's when it is a valid
    grain, else the host's. */
std::pair<double, int> effectiveShape (Core& core, const LiveEngine& live)
{
    if (live.running && live.sampleRate >= EngineCellKey::minSampleRate && live.sampleRate <= EngineCellKey::maxSampleRate
        && live.blockSize >= EngineCellKey::minBlockSize && live.blockSize <= EngineCellKey::maxBlockSize)
        return { live.sampleRate, live.blockSize };
    const double hostRate = core.getHostSampleRate();
    const double rate = std::isfinite (hostRate) && hostRate > 0.0 ? std::round (hostRate) : 0.0;
    return { rate, core.getHostBlockSize() };
}
} // namespace

//==============================================================================
juce::var core (RezovErizoProcessor& processor)
{
    auto& c = processor.core();
    const auto state = c.calibration.configManager.getStateSnapshot();
    const auto store = c.position.snapshotStore;

    Group linked;
    linked.set ("on", store != nullptr && store->isSyncOn())
        .set ("available", store != nullptr && store->isSyncAvailable())
        .set ("calUnavailable", c.linked.linkedCalUnavailable.load());

    Group g;
    g.set ("configLoaded", c.calibration.configManager.isConfigurationLoaded.load())
        .set ("configFileName", state.fileName)
        .set ("configFilePath", state.configPath)
        .set ("volume", c.hostParams.volumeParam != nullptr ? (double) c.hostParams.volumeParam->get() : 1.0)
        .set ("bypass", isOn (c.hostParams.bypassParam))
        .set ("gainLimit", c.controls.gainLimit.load())
        .set ("dim", isOn (c.hostParams.dimParam))
        .set ("dimAmountDb", (double) c.meteringPage.dimAmountDb.load())
        .set ("mute", c.controls.muted.load())
        .set ("knob", buildKnobUiState (knobPageInputs (c)))
        .set ("linkedSync", linked.var())
        .set ("zoom", (double) c.meteringPage.uiZoom.load())
        .set ("autoBypassRendering", c.controls.autoBypassRendering.load())
        .set ("showExtraChannels", c.meteringPage.showExtraChannels.load())
        .set ("spectrumSource", c.spectrumAnalyzer.sourceIsOutput() ? 1 : 0)
        .set ("meterFullscreen", c.meteringPage.meterFullscreen.load())
        .set ("hostSampleRate", processor.getSampleRate())
        .set ("calibrationResolveFailureName", c.calibration.configManager.getUnresolvedName());
    return g.var();
}

juce::var account (RezovErizoProcessor& processor)
{
    auto& signIn = processor.core().signIn;
    const bool signedIn = signIn.isSignedIn();
    Group g;
    g.set ("authState", signedIn ? "authenticated" : "none")
        .set ("authEmail", signedIn ? signIn.authentication().getSignInRecord().userEmail : juce::String());
    return g.var();
}

juce::var meterLayout (RezovErizoProcessor& processor)
{
    auto& c = processor.core();
    const auto config = meterConfiguration (c);
    const int nIn = meterCount (c.audioPath.getMeteredInputChannels(), config.inputs);
    const int nOut = meterCount (c.audioPath.getMeteredOutputChannels(), config.outputs);

    const auto overrides = c.displayNames.get();
    const auto inputNames = channelNames (nIn, config.inputs, config.inputNames, overrides.inputs, "Input");
    const auto outputNames = channelNames (nOut, config.outputs, config.outputNames, overrides.outputs, "Output");

    juce::Array<juce::var> heightHints, lfe;
    for (int i = 0; i < nIn; ++i)
    {
        heightHints.add (isHeightChannelName (inputNames[i]));
        lfe.add (config.loaded && i < (int) config.inputIsLfe.size() && config.inputIsLfe[(size_t) i] != 0);
    }

    Group g;
    g.set ("meterInputNames", inputNames)
        .set ("meterInputHeightHints", heightHints)
        .set ("meterInputIsLfe", lfe)
        .set ("meterOutputNames", outputNames)
        .set ("meterCfgInputCount", config.inputs)
        .set ("meterCfgOutputCount", config.outputs);
    return g.var();
}

juce::var meterMuteSolo (RezovErizoProcessor& processor)
{
    auto& c = processor.core();
    const auto config = meterConfiguration (c);
    const int nIn = meterCount (c.audioPath.getMeteredInputChannels(), config.inputs);
    const int nOut = meterCount (c.audioPath.getMeteredOutputChannels(), config.outputs);
    Group g;
    g.set ("meterInputMute", boolArray (c.controls.inputMuteFlags, nIn))
        .set ("meterInputSolo", boolArray (c.controls.inputSoloFlags, nIn))
        .set ("meterOutputMute", boolArray (c.controls.outputMuteFlags, nOut))
        .set ("meterOutputSolo", boolArray (c.controls.outputSoloFlags, nOut));
    return g.var();
}

juce::var engine (RezovErizoProcessor& processor)
{
    auto& c = processor.core();
    auto& modes = c.engineModes;
    // Asks for the probe while it has not answered; re-resolves a shape forced onto the CPU.
    modes.refreshEngineModeForPageState();

    const bool resolved = modes.gpuCapability->isPublished();
    const auto verdict = modes.gpuCapability->currentVerdict();
    juce::Array<juce::var> devices;
    for (const auto& device : modes.gpuCapability->snapshotVerdict())
    {
        if (device.isCpu)
            continue;
        Group d;
        d.set ("id", device.id)
            .set ("name", device.name)
            .set ("vendorId", device.vendorId)
            .set ("kind", device.integrated ? "igpu" : "discrete")
            .set ("usable", device.usable)
            .set ("reason", device.reason);
        devices.add (d.var());
    }

    const auto request = modes.getEngineRequest();
    const auto live = liveEngine (c);
    const auto [rate, block] = effectiveShape (c, live);
    const auto key = EngineCellKey::forHostShape (rate, block);
    const auto effective = LatencyOptions::effectiveCell (request, key);
    const bool gpuDevice = request.device.isNotEmpty() && request.device != Gpu::cpuDeviceId;
    const auto statusReason = modes.getEngineStatusReason();
    const int dismissed = c.calibration.engine.acknowledgedBuilds[EngineModes::kOomNoticeDismissedSlot].load();
    const int generation = c.calibration.engine.buildsStarted.load();

    juce::Array<juce::var> options;
    for (const auto q : LatencyOptions::build (block, rate))
    {
        Group o;
        o.set ("q", q).set ("ms", latencyOptionMs (q, block, rate)).set ("text", latencyOptionText (q, block, rate));
        options.add (o.var());
    }

    bool remember = false, keepAlive = false;
    {
        const std::lock_guard<std::mutex> lock (modes.enginePrefs.getLock());
        remember = modes.enginePrefs.getRemember();
        keepAlive = modes.enginePrefs.getClockKeepAlive();
    }

    Group backends;
    backends.set ("cpu", true).set ("gpu", true).set ("hybrid", true);

    Group g;
    g.set ("gpuResolved", resolved)
        .set ("gpuAvailable", resolved && verdict.available)
        .set ("gpuReason", resolved ? verdict.reason : juce::String (Gpu::VerdictWords::probing))
        .set ("gpuDevices", devices)
        .set ("gpuDevice", gpuDevice ? request.device : juce::String())
        .set ("engine", engineKindWord (request.engine))
        .set ("engineActive", live.running ? engineKindWord (live.kind) : "cpu")
        .set ("engineForcedCpuForSession", modes.engineForcedCpuForSession.load())
        .set ("engineStatusReason", statusReason)
        .set ("engineOomNoticeDismissed", dismissed != 0 && dismissed == generation)
        .set ("engineBuildGeneration", generation)
        .set ("hybridMode", request.hybridMode)
        .set ("latencyQ", effective.q)
        .set ("latencyApplies", request.engine != EngineKind::cpu && ((live.running && live.kind != EngineKind::cpu) || (gpuDevice && statusReason.isEmpty())))
        .set ("engineBackends", backends.var())
        .set ("latencyOptions", options)
        .set ("remember", remember)
        .set ("clockKeepAlive", keepAlive)
        .set ("clockKeepAliveBuilt", false)
        .set ("engineBusy", modes.engineBusy.load())
        .set ("blockSize", block)
        .set ("sampleRate", rate)
        .set ("missCount", c.healthPoll.missTotal.load());
    return g.var();
}

juce::var engineDiagnostics (RezovErizoProcessor& processor)
{
    auto& engine = processor.core().calibration.engine;
    EngineStatus status;
    bool filled = false;
    {
        const EngineReadScope read (*engine.activeProcessCalls);
        if (auto* state = engine.liveState.load(); state != nullptr && state->ready && state->batchedConvolver != nullptr)
            filled = state->batchedConvolver->fillEngineStatus (status);
    }
    Group g;
    if (! filled)
        return g.set ("engineDiagnostics", juce::var()).var();

    Group d;
    d.set ("hostSpeedRatio", status.hostSpeedRatio)
        .set ("hostFasterThanRealtimeWhileReportingRealtime", status.hostFasterThanRealtimeWhileReportingRealtime)
        .set ("nonRealtimeBlocks", (juce::int64) status.nonRealtimeBlocks)
        .set ("offlineGrainWaits", (juce::int64) status.offlineGrainWaits)
        .set ("offlineWaitTimeouts", (juce::int64) status.offlineWaitTimeouts)
        .set ("zeroAllowanceMode", status.zeroAllowanceMode)
        .set ("watchdogMs", status.watchdogMs)
        .set ("grainStalls", (juce::int64) status.grainStalls)
        .set ("grainStallTimeouts", (juce::int64) status.grainStallTimeouts)
        .set ("watchdogTripped", status.watchdogTripped)
        .set ("worstStallMs", status.worstStallMs)
        .set ("deadlineMs", status.deadlineMs)
        .set ("workerPriority", status.workerPriority)
        .set ("renderMisses", (juce::int64) status.renderMisses)
        .set ("renderBlocks", (juce::int64) status.renderBlocks);
    return g.set ("engineDiagnostics", d.var()).var();
}

juce::var snapshots (RezovErizoProcessor& processor)
{
    auto& c = processor.core();
    const auto store = c.position.snapshotStore;
    const auto settings = store != nullptr ? store->getSettings() : c.position.sharedSettings.get();
    const auto load = store != nullptr ? store->getLastLoad() : SharedSnapshotStore::LoadReport();
    const bool unavailable = load.error;
    const bool readOnly = load.error || load.futureVersion;

    Group s;
    if (! unavailable)
    {
        const auto table = store != nullptr ? store->getSlots() : SnapshotSlotTable();
        juce::Array<juce::var> slots;
        for (int i = 0; i < SnapshotSlotTable::slotCount; ++i)
        {
            const auto& slot = table[i];
            Group o;
            o.set ("index", i)
                .set ("empty", slot.empty)
                .set ("name", slot.name)
                .set ("colorIndex", slot.colorIndex)
                .set ("calDisplayName", slot.calDisplayName)
                .set ("hasLoudness", slot.hasRefLoudness && slot.loudnessGroup.isNotEmpty())
                .set ("volumeMode", SnapshotSlot::volumeModeToString (slot.volumeMode))
                .set ("muteSoloMode", slot.muteSoloMode == SnapshotSlot::muteSoloRecall ? "recall" : "leave")
                .set ("hasMuteSolo", slot.muteSoloJson.isNotEmpty())
                .set ("loudnessOffsetDb", slot.loudnessOffsetDb)
                .set ("measurementId", slot.measurementId);
            slots.add (o.var());
        }
        s.set ("slots", slots);
    }
    const juce::String reason = ! readOnly ? juce::String()
                                : load.futureVersion && ! load.error
                                    ? juce::String ("The snapshots file was written by a newer version of this plugin.")
                                    : juce::String ("The snapshots file could not be read.");
    s.set ("slotsUnavailable", unavailable)
        .set ("activeSlot", c.position.activeSnapshotSlot.load())
        .set ("keepInMemory", settings.keepInMemory)
        .set ("shareMemory", settings.shareMemory)
        .set ("constantLatency", settings.constantLatency)
        .set ("hostParamMode", SnapshotSettings::textOf (settings.hostParamMode))
        .set ("recallInProgress", c.position.recallInFlight.load() != 0)
        .set ("recallingSlot", c.recall.recallingSlot.load())
        .set ("storeReadOnly", readOnly)
        .set ("storeReadOnlyReason", reason);

    Group g;
    return g.set ("snapshots", s.var()).var();
}

juce::var routing (RezovErizoProcessor& processor)
{
    auto& c = processor.core();
    Group g;
    if (! c.calibration.configManager.isConfigurationLoaded.load())
        return g.set ("routingText", "Load a configuration file to see routing information").set ("routingTitle", "Active Routes").var();

    // Input -> its routes' lines, inputs in ascending order, routes in the engine's order.
    std::map<int, juce::String> byInput;
    int routeCount = 0;
    {
        auto& engine = c.calibration.engine;
        const EngineReadScope read (*engine.activeProcessCalls);
        if (const auto* state = engine.liveState.load(); state != nullptr && state->ready)
        {
            for (const auto& route : state->routeChains)
            {
                ++routeCount;
                auto& text = byInput[route.input];
                text << "  -> Output " << juce::String (route.output + 1);
                if (route.processors.empty())
                {
                    text << "\n";
                    continue;
                }
                text << " (" << juce::String ((int) route.processors.size()) << " processors)\n";
                for (const auto& stage : route.processors)
                    text << "       * [" << stage->getType().toUpperCase() << "] " << stage->getDescription() << "\n";
            }
        }
    }

    juce::String overview;
    for (const auto& [input, lines] : byInput)
        overview << "Input " << juce::String (input + 1) << "\n" << lines << "\n";
    return g.set ("routingText", routeCount == 0 ? juce::String ("No active routes") : overview)
        .set ("routingTitle", "Active Routes (" + juce::String (routeCount) + ")")
        .var();
}

juce::var buildInformation (RezovErizoProcessor& processor)
{
    const juce::PluginHostType hostType;
    const juce::String hostId = hostType.isAbletonLive() ? "ableton"
                                : hostType.isFruityLoops() ? "flstudio"
                                : hostType.isReaper() ? "reaper"
                                : "";
    Group g;
    g.set ("buildInfo", juce::String ("Version ") + PageBuildInfo::version + "\nBuilt " + PageBuildInfo::builtAt)
        .set ("appVersion", PageBuildInfo::version)
        // The installer document's entry for this platform: a build for another one is never offered.
        .set ("installerVersionPlatform", "linux")
        // The page holds no host names: where it looks for releases comes from here.
        .set ("installerVersionUrl", PageSettings::installerVersionUrl())
        .set ("downloadPageUrl", PageSettings::downloadPageUrl())
        .set ("hostId", hostId)
        .set ("isAAX", processor.wrapperType == juce::AudioProcessor::wrapperType_AAX);
    return g.var();
}

//==============================================================================
namespace
{
bool isUsableShape (int blockSize, double sampleRate)
{
    return std::isfinite (sampleRate) && sampleRate > 0.0 && blockSize >= 1 && blockSize <= LatencyOptions::maxBlockSize;
}
} // namespace

double latencyOptionMs (int q, int blockSize, double sampleRate)
{
    return q >= 1 && isUsableShape (blockSize, sampleRate) ? (double) q * blockSize * 1000.0 / sampleRate : 0.0;
}

juce::String latencyOptionText (int q, int blockSize, double sampleRate)
{
    if (q <= 0)
        return "Off";
    const char* plural = q == 1 ? "" : "s";
    if (isUsableShape (blockSize, sampleRate))
        return juce::String::formatted ("%.1f ms (%d block%s)", (double) q * blockSize * 1000.0 / sampleRate, q, plural);
    return juce::String::formatted ("%d block%s", q, plural);
}

bool isHeightChannelName (const juce::String& name)
{
    // The named height positions, and the top middle pair ("TML", "TMR") that some
    // layouts name only by their letters.
    static const char* const words[] = { "height", "overhead", "top", "tmh", "vh", "oh", "tml", "tmr" };
    const auto lower = name.toLowerCase();
    for (const auto* word : words)
        if (lower.contains (word))
            return true;
    return false;
}
} // namespace RezovErizo::PageStateGroups
