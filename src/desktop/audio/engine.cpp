/*
 * Builds and tears down the audio path: start turns the settings into an opened MacTapSink, a list
 * of sources, shaped matrices, a prepared graph and a prepared loader, and only then lets the sink
 * call the graph. sources and sourceKinds run in parallel, and sources holds bare pointers into
 * ownedSink and ownedSources, so stop halts the sink before it drops them. Permission and failure
 * state outlives a start and decides whether the next one may use the tap. Probe and microphone
 * answers can arrive later; they may edit modeReason and call back, but the tap is opened only in
 * start.
 */
#include "desktop/audio/engine.h"

#include "desktop/audio/core_audio_helpers.h"
#include "desktop/audio/device_sink.h"
#include "desktop/audio/mac_tap_sink.h"
#include "desktop/loader/loader_host.h"
#include "desktop/shell/host_log.h"
#include "platform/audio/microphone_permission_service.h"
#include "platform/audio/system_audio/system_audio.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>

namespace velko::vasq
{
namespace Audio = RezovErizo::Platform::Audio;
using Stage = mac::TapAggregate::Stage;

// Builds the "; " list that splitReasons takes apart again. An empty side adds no separator, so a
// list never starts or ends with one on its account.
juce::String joinReasons (const juce::String& a, const juce::String& b)
{
    if (b.isEmpty())
        return a;
    if (a.isEmpty())
        return b;
    return a + "; " + b;
}

// Inverse of joinReasons: "a; b" has the separator at 1, giving "a", then continues at 3 and adds
// the rest, "b". A reason that itself contains "; " comes back as several pieces, so texts that
// are later looked up whole, such as waitingForTapText, must not contain it.
juce::StringArray splitReasons (const juce::String& reasons)
{
    juce::StringArray pieces;
    int from = 0;
    for (;;)
    {
        const auto at = reasons.indexOf (from, "; ");
        if (at < 0)
            break;
        pieces.add (reasons.substring (from, at));
        from = at + 2;
    }
    if (from < reasons.length())
        pieces.add (reasons.substring (from));
    return pieces;
}

namespace
{
juce::String joinPieces (const juce::StringArray& pieces) { return pieces.joinIntoString ("; "); }

bool isWindowsOnlyMode (SystemAudioMode m)
{
    return m == SystemAudioMode::windowsApoInsert || m == SystemAudioMode::asioOutput || m == SystemAudioMode::captureDevice;
}
} // namespace

Engine::Engine (mac::TapPermissionProbe::Clock probeClock) : tapProbe (std::move (probeClock)) {}

Engine::~Engine()
{
    // The sink goes first: after it no IO thread reads the graph, the sources or the matrices.
    release();
    // Microphone answers still on their way hold only a weak reference to this token; from here on
    // they find it expired and do nothing.
    lifeToken.reset();
}

// The pointers are borrowed, not owned. The graph receives them in start, so a change made while
// running reaches it only with the next start. Either matrix may be null; without a loader a start
// fails in prepareLoader.
void Engine::attach (RoutingMatrix* inputMatrixToShape, RoutingMatrix* outputMatrixToShape, LoaderHost* loader)
{
    inputMatrix = inputMatrixToShape;
    outputMatrix = outputMatrixToShape;
    loaderHost = loader;
}

bool Engine::matrixUsesSystemAudio (const juce::var& stored)
{
    // Nothing stored for this sink counts as using system audio, whereas a stored matrix with no
    // cells counts as a choice not to use it.
    if (! stored.isObject())
        return true;
    const auto* cells = stored.getProperty ("cells", {}).getArray();
    if (cells == nullptr || cells->isEmpty())
        return false;
    // A cell is a pair whose first element is the row id. Rows of the system audio are named
    // "sys:0", "sys:1" and so on by shapeMatrices, so the prefix is enough to recognise one.
    for (const auto& entry : *cells)
        if (const auto* pair = entry.getArray(); pair != nullptr && pair->size() == 2 && (*pair)[0].toString().startsWith ("sys:"))
            return true;
    return false;
}

//==============================================================================
void Engine::stop()
{
    // Only the reasons are withdrawn here; the keepAlive object itself survives a stop and goes in
    // release or at the next start.
    if (keepAlive != nullptr)
    {
        keepAlive->hardwareInputReason.exchange (false);
        keepAlive->performanceReason.exchange (false);
    }
    if (sink != nullptr)
        sink->stop(); // after it returns no renderBlock runs
    for (auto* source : sources)
        source->stop();
    // The bare pointers go before the objects they point to: some sources are members of
    // ownedSink, the others live in ownedSources.
    sources.clear();
    sourceKinds.clear();
    while (! ownedSources.empty())
        ownedSources.pop_back();
    ownedSink.reset();
    running = false;
    sink = nullptr;
}

void Engine::release()
{
    stop();
    keepAlive.reset();
}

void Engine::recordDeviceFailure (const juce::String& text, bool outputMissing)
{
    // Only an unbroken run of the same text counts: the first three failures in a row give
    // backoff, the fourth gives none, and a different text starts again at 1. A missing output is
    // looked for every second regardless of the count. A successful start clears the run.
    sameFailureCount = text == lastFailure ? sameFailureCount + 1 : 1;
    lastFailure = text;
    error = text;
    retryPolicy = outputMissing ? RetryPolicy::everySecond : sameFailureCount < 4 ? RetryPolicy::backoff : RetryPolicy::none;
    // start probes only while this text is empty, so clearing it lets the next attempt ask again.
    tapProbeError.clear();
}

void Engine::countTapFailure (const juce::String& text)
{
    // The count is compared before it is raised: the calls that find 0 and 1 only count, and the
    // third, which finds 2, gives up. Failed opens and failed probes share the counter; an open
    // that succeeds with the tap resets it.
    if (tapFailureCount++ >= 2)
    {
        tapGaveUp = true;
        givenUpReason = text;
    }
}

// Lifts the give-up only. tapPermission and tapProbeError keep their values and can still refuse
// the tap in tapAllowed.
void Engine::clearTapGaveUp()
{
    tapGaveUp = false;
    tapFailureCount = 0;
    givenUpReason.clear();
}

bool Engine::start (const Settings& settings, const std::function<void (const juce::String&)>& onSinkKey)
{
    // Everything reported about the previous run is reset below, but tapPermission, tapAnswered,
    // tapProbeError and the give-up state carry over, so that a restart does not ask again for
    // what is already known.
    stop();
    error.clear();
    modeReason.clear();
    detail.clear();
    retryPolicy = RetryPolicy::none;
    tapActive = false;
    changedOutputUid.clear();
    changedInputUid.clear();
    oldOutputRate = newOutputRate = oldInputRate = newInputRate = 0.0;
    permissionHintText.clear();
    permissionHintKind.clear();
    waitingForMicrophone = waitingForTapPermission = wantsTap = waiting = false;
    heldInputId.clear();
    sinkKey.clear();
    previousDefaultSink.clear();
    mode = "off";
    keepAlive.reset();

    // Mode: this platform captures through the process tap or not at all.
    auto m = settings.systemAudio.mode;
    if (isWindowsOnlyMode (m))
    {
        modeReason = systemAudioModeName (m) + " is Windows-only";
        m = SystemAudioMode::off;
    }
    else if (m == SystemAudioMode::linuxPipeWire)
    {
        modeReason = "linuxPipeWire is Linux-only";
        m = SystemAudioMode::off;
    }
    mode = systemAudioModeName (m);

    ISink::Format request;
    request.sampleRate = settings.sink.preferredSampleRate;
    request.periodFrames = settings.sink.preferredPeriodFrames;
    // An empty id stands for the default output. An id saved for another sink type is treated the
    // same way.
    auto outputId = settings.sink.type == "CoreAudio" ? settings.sink.id : juce::String();
    juce::String awaitedOutput;
    // A chosen output that is gone (unplugged, its sink removed): the default plays meanwhile,
    // and the page says so; the chosen one comes back with the next start that finds it. With no
    // default either (the server has not named the next one yet) the start finds no output and
    // looks again every second, as with no output at all.
    if (outputId.isNotEmpty() && mac::deviceIdForUid (outputId) == 0)
    {
        if (const auto fallback = mac::defaultOutputDevice(); fallback != 0)
        {
            modeReason = joinReasons (modeReason, "The chosen output (" + outputId + ") is not available: playing on the default output, "
                                                      + mac::stringProperty (fallback, mac::Selector::name) + ", meanwhile");
            HostLog::log ("engine", "the chosen output " + outputId + " is gone: falling back to the default output");
        }
        else
        {
            modeReason = joinReasons (modeReason, "The chosen output (" + outputId + ") is not available, and there is no other output to play on");
            HostLog::log ("engine", "the chosen output " + outputId + " is gone and there is no default output: waiting for one");
        }
        // The sink is told which output is awaited, while the cleared id makes this run use the
        // default output's matrix and sink key, not those of the absent device.
        awaitedOutput = outputId;
        outputId.clear();
    }
    auto inputId = settings.hwInput.enabled ? settings.hwInput.id : juce::String();

    if (m == SystemAudioMode::macProcessTap)
    {
        // The key must be built as the one stored in sinkKey further down, after the fallback
        // above has settled outputId; otherwise the decision would rest on another sink's matrix.
        wantsTap = matrixUsesSystemAudio (Settings::matrixFor (settings, "CoreAudio|" + outputId));
        if (wantsTap)
        {
            // Probes only while the answer is open and no earlier probe left an error. The call
            // can block for the grace time, and an answer within it already counts in the
            // tapAllowed check that follows.
            if (mac::processTapsSupported() && ! tapGaveUp && tapPermission == TapPermission::unknown
                && tapProbeError.isEmpty())
                startTapProbe (outputId);
            // A refusal keeps wantsTap: the substitute's label and the hardware input's hold
            // below tell a start that waits for the permission from one that needs no tap.
            juce::String why;
            tapActive = tapAllowed (&why);
            if (! tapActive)
                modeReason = joinReasons (modeReason, why);
        }
    }
    // May empty inputId and keep it in heldInputId, so it has to run before the sink is built with
    // that id. It also reads the tap permission, which the probe above may just have changed.
    if (inputId.isNotEmpty())
        requestMicrophoneOnce (inputId);

    auto tapSink = std::make_unique<MacTapSink> (outputId, inputId, tapActive);
    tapSink->awaitedOutput = awaitedOutput;
    if (! tapSink->open (request))
    {
        // Only a failure in the tap stage counts towards giving up; a device that cannot be opened
        // says nothing about the tap.
        if (tapActive && tapSink->stage() == Stage::tapFailed)
            countTapFailure (tapSink->lastError());
        // No output at all on a server that answers (the default removed and the next one not
        // yet chosen), or a chosen output gone between the look above and the open, is a passing
        // state; a server that is gone comes back with a device change.
        const auto outputMissing = tapSink->stage() == Stage::deviceUnavailable && mac::processTapsSupported()
                                && (tapSink->resolvedOutput().isEmpty() || mac::deviceIdForUid (tapSink->resolvedOutput()) == 0);
        // Records the failure before stop, which leaves error and retryPolicy alone, so both are
        // still there for the caller after the false return.
        recordDeviceFailure ("Output device: " + tapSink->lastError(), outputMissing);
        stop();
        return false;
    }
    if (tapActive)
        tapFailureCount = 0;

    // Opening may have switched a device's rate. A change is noted only when the earlier rate is
    // known and differs from the one now running: 44100 before and 48000 now is noted, 48000 and
    // 48000 is not.
    const auto& tap = tapSink->tapObject();
    if (tap.outputRateChanged && tap.outputPreviousRate > 0.0 && tap.outputPreviousRate != tapSink->format().sampleRate)
    {
        changedOutputUid = tapSink->resolvedOutput();
        oldOutputRate = tap.outputPreviousRate;
        newOutputRate = tapSink->format().sampleRate;
    }
    if (inputId.isNotEmpty() && tap.inputRateChanged && tap.inputPreviousRate > 0.0
        && tap.inputPreviousRate != tapSink->format().sampleRate)
    {
        changedInputUid = inputId;
        oldInputRate = tap.inputPreviousRate;
        newInputRate = tapSink->format().sampleRate;
    }
    // Runs in the middle of the start: running is still false and sink still null, so the handler
    // should read just the noted uids and rates.
    if (onDeviceRatesChanged && (changedOutputUid.isNotEmpty() || changedInputUid.isNotEmpty()))
        onDeviceRatesChanged();

    // System audio: the tap's channels, or silence of the device's width with a reason.
    if (tapActive)
        sources.push_back (&tapSink->systemAudioSource);
    else
    {
        juce::String label;
        if (m == SystemAudioMode::macProcessTap && ! mac::processTapsSupported())
            label = "System audio (needs a running PulseAudio or PipeWire server)";
        else if (wantsTap && (tapPermission == TapPermission::asking || tapPermission == TapPermission::unanswered))
            label = "System audio (waiting for permission)";
        else if (mode == "off")
            label = "System audio (off)";
        else
            label = "System audio (not captured until routed)";
        // At least one channel, so that a sink reporting no system audio channels still yields a
        // row.
        ownedSources.push_back (std::make_unique<SilentSource> (std::max (1, tapSink->systemAudioSource.numChannels()), label));
        sources.push_back (ownedSources.back().get());
    }
    sourceKinds.push_back ("sys");

    // Hardware input: its captured channels, or silence while it is held for a permission.
    if (tapSink->hardwareInputSource.numChannels() >= 1)
    {
        sources.push_back (&tapSink->hardwareInputSource);
        sourceKinds.push_back ("hw");
    }
    else if (heldInputId.isNotEmpty() && ! mac::isPrivateAggregate (heldInputId))
    {
        const auto device = mac::deviceIdForUid (heldInputId);
        const auto channels = device != 0 ? std::min (mac::channelCount (device, mac::Scope::input), 128) : 0;
        if (channels > 0)
        {
            ownedSources.push_back (std::make_unique<SilentSource> (
                channels, waitingForTapPermission ? "Hardware input (waiting for permission)" : "Hardware input (Microphone permission)"));
            sources.push_back (ownedSources.back().get());
            sourceKinds.push_back ("hw");
        }
    }

    const auto key = "CoreAudio|" + outputId;
    // Moving the pointer leaves the sink object where it is, so the addresses of its member
    // sources pushed above stay valid.
    ownedSink = std::move (tapSink);
    sink = ownedSink.get();

    format = sink->format();
    bufferSizes.clear();
    for (const auto size : sink->bufferSizes())
        if (size >= 1 && size <= 8192)
            bufferSizes.push_back (size);
    // A default below 1 means unknown and is reported as 0. Otherwise it is held between the first
    // and last offered size, which takes the list to be ascending: with 64 to 2048 offered, a
    // default of 4096 becomes 2048.
    const auto d = sink->defaultBufferSize();
    if (d < 1)
        bufferSizeDefault = 0;
    else if (bufferSizes.empty())
        bufferSizeDefault = std::min (d, 8192);
    else
        bufferSizeDefault = std::min (std::max (d, bufferSizes.front()), bufferSizes.back());

    // Only the sink's own sources need the format; a SilentSource ignores it.
    for (auto* source : sources)
        if (std::none_of (ownedSources.begin(), ownedSources.end(), [source] (const auto& owned) { return owned.get() == source; }))
            source->prepare (format);

    // Explicit speaker codes win over the mask, and a mask of 0 leaves only the channel count to
    // go by.
    if (! format.speakerCodes.empty())
        layout = ChannelLayout::fromSpeakerCodes (format.speakerCodes);
    else if (format.speakerMask == 0)
        layout = ChannelLayout::forChannelCount (format.channels);
    else
    {
        std::vector<std::uint8_t> codes;
        // Each set bit's number becomes a code, so bits 0, 1 and 3 give {0, 1, 3}. The loop may
        // collect one code more than there are channels, which is enough to detect a mismatch:
        // mask 7 with 2 channels yields three codes, and the layout then comes from the count.
        for (int bit = 0; bit < 64 && (int) codes.size() <= format.channels; ++bit)
            if ((format.speakerMask & (std::uint64_t (1) << bit)) != 0)
                codes.push_back ((std::uint8_t) bit);
        layout = (int) codes.size() == format.channels && format.channels >= 1 ? ChannelLayout::fromSpeakerCodes (codes)
                                                                               : ChannelLayout::forChannelCount (format.channels);
    }

    // Needs the final sources, format and layout. It runs before onSinkKey so that the handler
    // finds the matrices already in this sink's shape.
    shapeMatrices();
    sinkKey = key;
    if (onSinkKey)
        onSinkKey (sinkKey);

    std::vector<Graph::ActiveSource> active;
    for (size_t i = 0; i < sources.size(); ++i)
        active.push_back ({ sources[i], sourceKinds[i] });
    graph.inputMatrix = inputMatrix;
    graph.outputMatrix = outputMatrix;
    graph.loader = loaderHost;
    // Must precede prepareLoader, which is given the graph's blockSize.
    graph.prepare (format, layout, active);

    if (! prepareLoader (format.sampleRate, graph.blockSize))
    {
        error = "Loader refused the layout " + layout.channelSet.getDescription();
        // The same layout would be refused again, so no retry is scheduled.
        retryPolicy = RetryPolicy::none;
        tapProbeError.clear();
        stop();
        return false;
    }

    // Sources start before the sink, because the first device callback can read them as soon as
    // sink->start is under way.
    for (auto* source : sources)
        source->start();
    if (! sink->start (&graph))
    {
        // The sink's error text has to be read before stop, which destroys the sink.
        recordDeviceFailure ("Output device did not start: " + sink->lastError());
        stop();
        return false;
    }

    // Set before the refresh below, which does nothing unless running is true.
    running = true;
    if (tapActive)
        refreshPreviousDefaultSink();
    callbacksAtStart = graph.callbackCount.load();
    // Applies the remembered wish again, since whether a "hw" source exists may have changed with
    // this start.
    setHardwareInputKeepAwake (hardwareKeepAwake);
    sameFailureCount = 0;
    lastFailure.clear();
    graph.loaderLatency.store (std::max (0, loaderHost != nullptr ? loaderHost->latencySamples() : 0));
    return true;
}

void Engine::shapeMatrices()
{
    std::vector<RoutingMatrix::Row> inRows;
    for (size_t i = 0; i < sources.size(); ++i)
    {
        const auto& kind = sourceKinds[i];
        // Ids count from 0 and labels from 1: the second hardware channel is "hw:1", shown as
        // "Input 2".
        for (int c = 0; c < sources[i]->numChannels(); ++c)
            inRows.push_back ({ kind + ":" + juce::String (c), (kind == "sys" ? "System " : "Input ") + juce::String (c + 1), kind });
    }
    juce::StringArray columns;
    std::vector<RoutingMatrix::Row> outRows;
    for (int c = 0; c < format.channels; ++c)
    {
        const auto name = c < layout.names.size() ? layout.names[c] : juce::String();
        // Both matrices share these columns, one for each output channel: "1 Left" when the layout
        // names the channel, plain "1" otherwise.
        columns.add (layout.named && name.isNotEmpty() ? juce::String (c + 1) + " " + name : juce::String (c + 1));
        // The correction's channel that this output's row carries: where the device order and
        // the correction's channel order differ (7.1: rears before sides on the device), the row
        // names both, so that the page says where each of the correction's channels goes.
        const int engineChannel = c < (int) layout.order.size() ? layout.order[(size_t) c] : c;
        auto label = layout.named && name.isNotEmpty() ? name : juce::String (c + 1);
        if (engineChannel != c)
            label << " (correction channel " << (engineChannel + 1) << ")";
        outRows.push_back ({ "out:" + juce::String (c), label, "out" });
    }
    if (outputMatrix != nullptr)
        outputMatrix->setShape (std::move (outRows), columns, "sink:");
    if (inputMatrix != nullptr)
        inputMatrix->setShape (std::move (inRows), columns, "out:");
}

bool Engine::prepareLoader (double rate, int block)
{
    // With no processor hosted there is nothing to prepare, and start treats that as a failure.
    if (loaderHost == nullptr || loaderHost->getHostedProcessor() == nullptr)
        return false;
    juce::AudioProcessor::BusesLayout wanted;
    wanted.inputBuses.add (layout.channelSet);
    wanted.outputBuses.add (layout.channelSet);
    // Tries the named layout first, the same on input and output. If the processor does not
    // support it, or preparing with it fails, the fallback asks for the same number of discrete
    // channels without speaker meaning.
    if (loaderHost->getHostedProcessor()->checkBusesLayoutSupported (wanted)
        && loaderHost->prepare (rate, block, layout.channelSet))
        return true;
    return loaderHost->prepare (rate, block, juce::AudioChannelSet::discreteChannels (layout.channelSet.size()));
}

bool Engine::refreshPreviousDefaultSink()
{
    if (! running || ! tapActive)
        return false;
    const auto taps = RezovErizo::Platform::Audio::processTaps();
    if (taps == nullptr)
        return false;
    // True is returned only for a new, non-empty name. An empty answer keeps the last known name
    // instead of erasing it.
    const auto now = juce::String::fromUTF8 (taps->previousDefaultSink().c_str());
    if (now.isEmpty() || now == previousDefaultSink)
        return false;
    previousDefaultSink = now;
    return true;
}

void Engine::setHardwareInputKeepAwake (bool requested)
{
    // Remembered even without a keepAlive object, so that the next start can apply it.
    hardwareKeepAwake = requested;
    if (keepAlive == nullptr)
        return;
    const bool hwActive = std::find (sourceKinds.begin(), sourceKinds.end(), "hw") != sourceKinds.end();
    keepAlive->hardwareInputReason.exchange (requested && hwActive && mode != "asioOutput");
}

void Engine::setPerformanceReason (bool on)
{
    if (keepAlive != nullptr)
        keepAlive->performanceReason.exchange (on);
}

//==============================================================================
bool Engine::tapAllowed (juce::String* why) const
{
    // The order sets which reason is shown: missing support first, then the give-up, then the
    // state of the permission, and the last probe's error only while the permission is unknown.
    // why is written only on a refusal.
    juce::String reason;
    bool allowed = false;
    if (! mac::processTapsSupported (&reason))
        allowed = false;
    else if (tapGaveUp)
        reason = "System audio capture was given up after repeated failures: " + givenUpReason;
    else if (tapPermission == TapPermission::unanswered)
        reason = "System Audio Recording permission still pending";
    else if (tapPermission == TapPermission::asking)
        reason = waitingForTapText;
    else if (tapPermission == TapPermission::settled)
        allowed = true;
    else if (tapProbeError.isEmpty())
        allowed = true;
    else
        reason = tapProbeError;
    if (! allowed && why != nullptr)
        *why = reason;
    return allowed;
}

void Engine::startTapProbe (const juce::String& deviceUid)
{
    tapProbeError.clear();
    const bool launched = tapProbe.start (deviceUid, [this] (const mac::TapPermissionProbe::Result& result) {
        handleTapProbeResult (result, true);
    });
    // A probe that cannot be launched leaves the permission unknown but sets an error, so
    // tapAllowed refuses and later starts do not probe until that error is cleared.
    if (! launched)
    {
        tapProbeError = "Could not check the System Audio Recording permission: the check could not be started";
        HostLog::log ("engine", "tap permission probe: could not be started");
        return;
    }
    tapPermission = TapPermission::asking;
    HostLog::log ("engine", juce::String ("tap permission probe started")
                                + (tapAnswered ? juce::String() : " (the start waits up to " + juce::String (tapGraceMs) + " ms)"));
    // Only waits until a first answer has ever arrived; after that the probe runs in the
    // background and its callback delivers the result.
    const auto run = tapProbe.current();
    if (tapAnswered || run == nullptr || run->consumed)
        return;
    if (run->event.wait ((double) tapGraceMs))
    {
        // Claims the result for this start before handling it, with afterStart false because
        // modeReason does not yet hold the waiting text.
        run->consumed = true;
        const auto result = run->result;
        handleTapProbeResult (result, false);
    }
}

void Engine::handleTapProbeResult (const mac::TapPermissionProbe::Result& result, bool afterStart)
{
    // Status 1 is settled, 2 is unanswered, and anything else returns to unknown, always with an
    // error text so that the next start does not probe straight away.
    tapPermission = result.status == 1 ? TapPermission::settled : result.status == 2 ? TapPermission::unanswered
                                                                                     : TapPermission::unknown;
    if (tapPermission != TapPermission::unknown)
        tapAnswered = true;
    tapProbeError.clear();
    if (tapPermission == TapPermission::unknown)
    {
        const auto text = result.detail.isNotEmpty() ? result.detail : juce::String ("no answer");
        if (result.stage == Stage::tapFailed)
        {
            tapProbeError = text;
            // A probe that failed in the tap stage counts like a failed open, so three such
            // failures in a row also end in the give-up.
            countTapFailure (text);
        }
        else
            tapProbeError = "Could not check the System Audio Recording permission: " + text;
    }
    const char* word = result.status == 2 ? "unanswered" : result.status == 1 ? "settled"
                                                                              : "unknown";
    HostLog::log ("engine", juce::String ("tap permission probe: ") + word + " -- CreateIOProcID "
                                + juce::String (result.attachMs, 1) + " ms, probe total " + juce::String (result.totalMs, 1)
                                + " ms" + (afterStart ? " (after the start)" : " (inside the start grace)")
                                + (result.detail.isNotEmpty() ? ": " + result.detail : juce::String()));
    // Inside the grace time start itself goes on to call tapAllowed and writes the reason, so
    // there is nothing to replace.
    if (! afterStart)
        return;

    juce::String why;
    // Swaps the waiting text for the current refusal, or drops it when the tap is now allowed, and
    // leaves other reasons in place. The running sink does not change: it was built without the
    // tap, and only another start can include it.
    const auto replacement = tapAllowed (&why) ? juce::String() : why;
    auto pieces = splitReasons (modeReason);
    const auto at = pieces.indexOf (waitingForTapText);
    if (at >= 0)
    {
        if (replacement.isEmpty())
            pieces.remove (at);
        else
            pieces.set (at, replacement);
        modeReason = joinPieces (pieces);
    }
    if (onTapPermission)
        onTapPermission();
}

std::int32_t Engine::microphoneStatus()
{
    const auto service = Audio::microphonePermissionService();
    // Without a permission service there is nothing to ask, so the input counts as authorized.
    return service != nullptr ? service->authorizationStatus() : Audio::MicrophoneStatus::authorized;
}

void Engine::requestMicrophoneOnce (juce::String& inputId)
{
    // While the tap permission is still open the input is only held, and the microphone question
    // is not raised on top of it.
    if (wantsTap && (tapPermission == TapPermission::asking || tapPermission == TapPermission::unanswered))
    {
        waitingForTapPermission = true;
        heldInputId = inputId;
        inputId.clear();
        return;
    }
    const auto status = microphoneStatus();
    if (status == Audio::MicrophoneStatus::authorized)
        return;
    // From here the input is held for every status other than authorized, but only an undetermined
    // one leads to a request and the waiting text.
    waitingForMicrophone = true;
    heldInputId = inputId;
    inputId.clear();
    if (status != Audio::MicrophoneStatus::notDetermined)
        return;
    // One request in the Engine's lifetime. Later starts that still find the status undetermined
    // just show the waiting text again.
    if (! microphoneAsked)
    {
        microphoneAsked = true;
        HostLog::log ("engine", "microphone permission: asking (the hardware input stays out until it is answered)");
        if (const auto service = Audio::microphonePermissionService())
            service->requestAccess ([this, life = std::weak_ptr<int> (lifeToken)] (bool granted) {
                // Any thread: only a post, which does nothing once the Engine is gone.
                juce::MessageManager::callAsync ([this, life, granted] {
                    if (life.lock() == nullptr)
                        return;
                    HostLog::log ("engine", juce::String ("microphone permission ") + (granted ? "granted" : "denied"));
                    // A denial removes the waiting text, as nothing is pending any more. After a
                    // grant it stays until the next start rebuilds modeReason.
                    if (! granted)
                    {
                        auto pieces = splitReasons (modeReason);
                        pieces.removeString (waitingForMicrophoneText);
                        modeReason = joinPieces (pieces);
                    }
                    if (onMicrophonePermission)
                        onMicrophonePermission (granted);
                });
            });
    }
    modeReason = joinReasons (modeReason, waitingForMicrophoneText);
}

// Returns true when something was cleared that kept the next start from probing: an old probe
// error or an unanswered request. A settled permission or a running probe is left alone, and so is
// a give-up.
bool Engine::resetTapPermissionIfUnanswered()
{
    if (tapPermission == TapPermission::unknown)
    {
        if (tapProbeError.isEmpty())
            return false;
        tapProbeError.clear();
        return true;
    }
    if (tapPermission != TapPermission::unanswered)
        return false;
    tapPermission = TapPermission::unknown;
    HostLog::log ("engine", "tap permission: unanswered -> unknown (the next start asks again)");
    return true;
}

void Engine::setPermissionHint (const juce::String& text, const juce::String& kind)
{
    if (permissionHintText != text)
        permissionHintText = text;
    if (permissionHintKind != kind)
        permissionHintKind = kind;
}

void Engine::setEnabled (bool enabled)
{
    // Stored before the flag, so that a reader that sees the graph enabled also finds the current
    // latency.
    graph.loaderLatency.store (std::max (0, loaderHost != nullptr ? loaderHost->latencySamples() : 0));
    graph.enabled.store (enabled);
}

std::vector<float> Engine::takeMeterPeaks()
{
    std::vector<float> taken;
    for (int i = 0; i < graph.numMeters(); ++i)
        taken.push_back (graph.readMeter (i));
    return taken;
}

//==============================================================================
double Engine::latencyMs (double sysLatency, double hwLatency, int loaderLatencySamples, int periodFrames, double outputLatency,
                          double rate)
{
    // Every source of the graph runs on the sink's clock, so no FIFO of the graph's own adds delay;
    // what the audio system adds below the device layer does: its capture streams and FIFOs before
    // the sources, and its measured output after the sink, which then stands for the period.
    const double output = outputLatency >= 0.0 ? outputLatency : (double) periodFrames;
    // The sources run side by side, so the slower one counts, not their sum. With 480 and 0
    // frames, a loader of 256, a period of 512 and no measured output (-1), 1248 frames at 48000
    // make 26 ms; a measured output of 704 replaces the period and makes 30 ms.
    return (std::max (sysLatency, hwLatency) + loaderLatencySamples + output) * 1000.0 / (rate > 0.0 ? rate : 48000.0);
}

juce::var Engine::statusVar() const
{
    auto* o = new juce::DynamicObject();
    const auto pieces = splitReasons (modeReason);
    // True only when the engine runs and every reason is one of the two waiting texts; a single
    // other reason turns it off.
    bool permissionWaiting = running && ! pieces.isEmpty();
    for (const auto& piece : pieces)
        if (piece != waitingForTapText && piece != waitingForMicrophoneText)
            permissionWaiting = false;
    const bool enabled = graph.enabled.load();
    // The reported rate is 0 when not running, while the divisor falls back to 48000 so the
    // millisecond values never divide by zero.
    const double rate = running && format.sampleRate > 0.0 ? format.sampleRate : 0.0;
    const double divisor = rate > 0.0 ? rate : 48000.0;
    const int loaderLatencySamples = enabled && loaderHost != nullptr ? loaderHost->reportedLatency.load() : 0;

    o->setProperty ("running", running);
    o->setProperty ("enabled", enabled);
    o->setProperty ("mode", mode);
    o->setProperty ("modeReason", modeReason);
    o->setProperty ("detail", detail);
    o->setProperty ("waiting", waiting);
    o->setProperty ("permissionWaiting", permissionWaiting);
    if (permissionHintText.isNotEmpty())
    {
        auto* hint = new juce::DynamicObject();
        hint->setProperty ("kind", permissionHintKind.isNotEmpty() ? permissionHintKind : juce::String ("macSystemAudio"));
        hint->setProperty ("text", permissionHintText);
        o->setProperty ("permissionHint", juce::var (hint));
    }
    else
        o->setProperty ("permissionHint", juce::var());
    o->setProperty ("error", error);
    o->setProperty ("sampleRate", rate);
    // stop leaves format, layout and the buffer sizes as they were, so these values describe the
    // last opened sink even when the engine is stopped.
    o->setProperty ("periodFrames", (int) format.periodFrames);
    juce::Array<juce::var> sizes;
    for (const auto size : bufferSizes)
        sizes.add (size);
    o->setProperty ("bufferSizes", sizes);
    o->setProperty ("bufferSizeDefault", bufferSizeDefault);
    o->setProperty ("channels", (int) format.channels);
    o->setProperty ("layout", layout.channelSet.getDescription());
    o->setProperty ("layoutNamed", layout.named);
    o->setProperty ("sinkKey", sinkKey);
    const auto sinkLabel = sink != nullptr ? sink->label() : juce::String();
    o->setProperty ("sinkLabel", sinkLabel);
    o->setProperty ("modeLine", mode + (sink != nullptr ? " to " + sinkLabel : juce::String())
                                    + (asioStalled ? " -- ASIO not running: the Windows device plays unmuted" : ""));
    o->setProperty ("asioStalled", asioStalled);

    // The total starts with the sink's own dropouts and then adds those of each source.
    int underruns = sink != nullptr ? sink->xrunCount() : 0;
    int overruns = 0;
    // What the audio system adds before the sources are read: the system audio's, and the
    // hardware input's while the graph is enabled.
    double sysLatency = 0.0, hwLatency = 0.0;
    juce::Array<juce::var> list;
    for (size_t i = 0; i < sources.size(); ++i)
    {
        const auto* source = sources[i];
        if (sourceKinds[i] == "sys")
            sysLatency = std::max (sysLatency, source->addedLatencyFrames());
        else if (sourceKinds[i] == "hw" && enabled)
            hwLatency = std::max (hwLatency, source->addedLatencyFrames());
        auto* s = new juce::DynamicObject();
        s->setProperty ("id", sourceKinds[i]);
        s->setProperty ("kind", sourceKinds[i]);
        s->setProperty ("label", source->label());
        s->setProperty ("channels", source->numChannels());
        s->setProperty ("onSinkClock", source->isOnSinkClock());
        // Deviation from the sink's clock in parts per million: a ratio of 1.0001 gives 100.
        s->setProperty ("driftPpm", (source->clockRatio() - 1.0) * 1000000.0);
        s->setProperty ("underruns", source->underruns());
        s->setProperty ("overruns", source->overruns());
        underruns += source->underruns();
        overruns += source->overruns();
        list.add (juce::var (s));
    }
    o->setProperty ("sources", list);
    o->setProperty ("underruns", underruns);
    o->setProperty ("overruns", overruns);
    o->setProperty ("callbacks", (juce::int64) graph.callbackCount.load());
    o->setProperty ("loaderLatencySamples", loaderLatencySamples);
    o->setProperty ("loaderLatencyMs", 1000.0 * loaderLatencySamples / divisor);
    // Without a sink, -1 marks the output as unmeasured and latencyMs uses the period instead.
    o->setProperty ("latencyMs", latencyMs (sysLatency, hwLatency, loaderLatencySamples, format.periodFrames,
                                            sink != nullptr ? sink->outputLatencyFrames() : -1.0, divisor));
    return juce::var (o);
}
} // namespace velko::vasq
