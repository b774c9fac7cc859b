/*
 * Captures system audio and hardware input and plays the graph's output through a single aggregate
 * device. open builds the aggregate, sizes the buffers, attaches ioProc and registers property
 * listeners; start then lets the device run, and stop goes through teardown, so a stopped sink
 * must be opened again before it can start. Each device callback passes through ioProc into
 * render, which splits the input into the two captured sources, lets the graph pull them with
 * read, and interleaves the result back. The listeners compare the current device state with
 * baselines taken in open and raise failed, which is just a flag for the owner to act on.
 */
#include "desktop/audio/mac_tap_sink.h"

#include "platform/audio/system_audio/system_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace velko::vasq
{
namespace Audio = RezovErizo::Platform::Audio;
using Stage = mac::TapAggregate::Stage;
using mac::Scope;
using mac::Selector;

// Hands out the next part of the slice render has just stored. readPosition moves on with each
// call, so a graph may pull a slice in pieces: with 512 frames available, three reads of 200
// return 200, 200 and 112. Whatever is missing from a request is filled with silence, and a
// disabled source gives silence and returns 0.
int MacTapSink::CapturedSource::read (float* const* channels, int numFrames)
{
    const auto position = readPosition.load (std::memory_order_relaxed);
    // ioProc zeroes available but leaves readPosition as it was, so the difference can be
    // negative; the clamp turns that into 0, and also a negative numFrames.
    const auto n = enabled ? std::clamp (available.load (std::memory_order_relaxed) - position, 0, std::max (numFrames, 0)) : 0;
    for (int c = 0; c < channelCount; ++c)
    {
        if (channels[c] == nullptr)
            continue;
        if (n > 0)
            std::memcpy (channels[c], buffers[(std::size_t) c].data() + position, (std::size_t) n * sizeof (float));
        // The max keeps the end of the range from lying before its start when numFrames is
        // negative.
        std::fill (channels[c] + n, channels[c] + std::max (numFrames, n), 0.0f);
    }
    readPosition.store (position + n, std::memory_order_relaxed);
    return n;
}

juce::String MacTapSink::CapturedSource::label() const
{
    if (systemAudio)
        return "System audio";
    return owner.tap.inputName.isNotEmpty() ? owner.tap.inputName : juce::String ("Hardware input");
}

double MacTapSink::CapturedSource::addedLatencyFrames() const
{
    return std::max (0, owner.streamLatencyFrames (systemAudio ? tapStream : inputStream));
}

double MacTapSink::outputLatencyFrames() const { return streamLatencyFrames (outputStream); }

bool MacTapSink::ioReport (RezovErizo::Platform::Audio::IoReport& report) const
{
    if (! running || ioService == nullptr || tap.aggregateId == 0 || ioProcId == 0)
        return false;
    return ioService->ioReport (tap.aggregateId, ioProcId, report);
}

int MacTapSink::streamLatencyFrames (AggregateStream stream) const
{
    if (tap.aggregateId == 0 || ! running)
        return -1;
    // The tap's stream is the input stream without a terminal type; the hardware input's has one.
    const auto scope = stream == outputStream ? Scope::output : Scope::input;
    // For the two input kinds both comparisons must agree: tapStream matches a terminal type of 0,
    // inputStream a nonzero one. The first match answers, and for the output that is simply the
    // first stream listed.
    for (const auto& info : mac::streamList (tap.aggregateId, scope))
        if (stream == outputStream || (stream == tapStream) == (info.terminalType == 0))
            return mac::latencyFrames (info.streamId);
    return -1;
}

MacTapSink::MacTapSink (juce::String output, juce::String input, bool tapWanted)
    : outputUid (std::move (output)), inputUid (std::move (input)), wantTap (tapWanted)
{
}

MacTapSink::~MacTapSink() { teardown(); }

// Returns false so that callers can fail and leave in one statement. teardown touches neither the
// stage nor the text, so a failure recorded just before it can still be read afterwards.
bool MacTapSink::fail (Stage stage, const juce::String& text)
{
    failureStage = stage;
    lastErrorText = text;
    return false;
}

juce::String MacTapSink::label() const
{
    return "System audio: " + (tap.aggregateId != 0 ? tap.outputName : juce::String ("(not prepared)"));
}

// Offers both ends of the device's range and the usual sizes strictly between them, in rising
// order and without duplicates. A range of 14 to 512 gives 14, 16, 32, 64, 128, 256, 480 and 512;
// a range with equal ends gives one size.
std::vector<int> MacTapSink::bufferSizes() const
{
    if (tap.aggregateId == 0)
        return {};
    const auto lo = tap.rangeMin;
    // The same ceiling as maxFrames has in open.
    const auto hi = std::min (tap.rangeMax, 8192);
    if (lo <= 0 || hi < lo)
        return {};
    std::vector<int> sizes { lo };
    for (const auto size : { 16, 32, 64, 128, 256, 480, 512, 960, 1024, 2048, 4096, 8192 })
        if (size > lo && size < hi)
            sizes.push_back (size);
    if (hi > lo)
        sizes.push_back (hi);
    return sizes;
}

// The list depends on the built tap and on followDefault and awaitedOutput, so open calls it once
// these have their final values.
std::vector<MacTapSink::Watch> MacTapSink::watchedProperties() const
{
    std::vector<Watch> watches;
    if (tap.aggregateId == 0)
        return watches;
    const auto aggregate = tap.aggregateId;
    const auto output = tap.outputDeviceId;
    watches.push_back ({ aggregate, { Selector::processorOverload } });
    watches.push_back ({ aggregate, { Selector::deviceIsAlive } });
    watches.push_back ({ output, { Selector::deviceIsAlive } });
    watches.push_back ({ output, { Selector::nominalSampleRate } });
    watches.push_back ({ aggregate, { Selector::streamConfiguration, Scope::input } });
    watches.push_back ({ output, { Selector::streamConfiguration, Scope::input } });
    watches.push_back ({ aggregate, { Selector::streamConfiguration, Scope::output } });
    watches.push_back ({ output, { Selector::streamConfiguration, Scope::output } });
    // An input on the output's own device is already covered by that device's deviceIsAlive watch.
    if (tap.inputDeviceId != 0 && tap.inputDeviceId != tap.outputDeviceId)
        watches.push_back ({ tap.inputDeviceId, { Selector::deviceIsAlive } });
    if (tap.tapId != 0)
        watches.push_back ({ tap.tapId, { Selector::tapFormat } });
    if (followDefault.load())
        watches.push_back ({ Audio::systemObject, { Selector::defaultOutputDevice } });
    if (awaitedOutput.isNotEmpty())
        watches.push_back ({ Audio::systemObject, { Selector::devices } });
    return watches;
}

// Prepares everything short of starting the device. The teardown comes first because the buffers,
// baselines and ids replaced below may still be in use by the callbacks of an earlier open.
bool MacTapSink::open (const Format& requested)
{
    teardown();
    lastErrorText = {};
    failureStage = Stage::none;
    failed = false;
    overloadCount = 0;

    juce::String unsupported;
    if (wantTap && ! mac::processTapsSupported (&unsupported))
        return fail (Stage::systemTooOld, unsupported);

    // An empty outputUid stands for the default output. It is resolved to a concrete device here,
    // and the last check of this method compares against that same device.
    resolvedOutputUid = outputUid;
    if (resolvedOutputUid.isEmpty())
        if (const auto device = mac::defaultOutputDevice(); device != 0)
            resolvedOutputUid = mac::stringProperty (device, Selector::deviceUid);
    if (resolvedOutputUid.isEmpty())
        return fail (Stage::deviceUnavailable, "There is no output device.");

    juce::String error;
    if (! tap.build ({ resolvedOutputUid, inputUid, wantTap, requested.sampleRate, requested.periodFrames, true, outputUid.isEmpty() },
                     error))
        return fail (tap.stage, error);

    openedFormat = {};
    openedFormat.sampleRate = tap.aggregateRate;
    openedFormat.channels = std::clamp (tap.outputChannels, 0, 128);
    openedFormat.periodFrames = tap.grantedFrames;
    for (const auto code : tap.speakerCodes)
    {
        // Stops at the channel count, so the code list can't outgrow the format's channels.
        if ((int) openedFormat.speakerCodes.size() >= openedFormat.channels)
            break;
        // A negative code is stored as 255 and sets no mask bit: the codes 0, 1 and -1 become the
        // entries 0, 1 and 255, with bits 0 and 1 set in the mask.
        openedFormat.speakerCodes.push_back ((std::uint8_t) (code < 0 ? 255 : code));
        if (code >= 0)
            openedFormat.speakerMask |= std::uint64_t (1) << code;
    }

    // The largest slice render handles at once. A device callback may be longer than this, as
    // render then loops; the lower bound of 64 keeps that loop's step above zero.
    maxFrames = std::clamp (std::max (tap.grantedFrames, tap.maxFramesHint), 64, 8192);
    outputBuffers.assign ((std::size_t) openedFormat.channels, std::vector<float> ((std::size_t) maxFrames, 0.0f));
    // The pointers refer to the vectors just assigned, so they must be rebuilt whenever
    // outputBuffers is.
    outputPointers.clear();
    for (auto& buffer : outputBuffers)
        outputPointers.push_back (buffer.data());

    auto& system = systemAudioSource;
    system.enabled = tap.tapChannels >= 1;
    // Without a tap the source still takes on the channel count of the first output stream, so the
    // graph sees a normal layout and reads silence from it.
    system.channelCount = std::clamp (system.enabled ? tap.tapChannels : tap.firstOutputStreamChannels, 0, 128);
    system.firstChannel = tap.tapFirstChannel;
    auto& hardware = hardwareInputSource;
    hardware.enabled = tap.inputChannels > 0;
    hardware.channelCount = std::clamp (tap.inputChannels, 0, 128);
    hardware.firstChannel = tap.inputFirstChannel;
    for (auto* source : { &system, &hardware })
    {
        source->buffers.assign ((std::size_t) source->channelCount, std::vector<float> ((std::size_t) maxFrames, 0.0f));
        source->available = 0;
        source->readPosition = 0;
    }

    ioService = Audio::ioCallbacks();
    const auto callbacks = ioService;
    Audio::IoProcId id = 0;
    const auto attach = callbacks == nullptr ? Audio::Status::unavailable : callbacks->createIoProc (tap.aggregateId, &ioProc, this, id);
    // An id of 0 counts as a failure too, because the rest of the class takes 0 to mean that no IO
    // proc is attached.
    if (attach != Audio::Status::ok || id == 0)
    {
        // Asked before teardown, which destroys the aggregate the question is about.
        const auto reason = callbacks == nullptr ? std::string() : callbacks->failureReason (tap.aggregateId);
        fail (Stage::ioProcFailed, "Could not attach to the aggregate device (" + juce::String (attach) + ")"
                                       + (reason.empty() ? juce::String() : ": " + juce::String (reason)) + ".");
        teardown();
        return false;
    }
    // Stored only after success: on the failure path above teardown still finds 0 and skips
    // stopping and destroying the IO proc.
    ioProcId = id;

    // Streams the callback neither reads nor writes are switched off; a refusal leaves them on.
    for (const auto& [scope, switches] : { std::pair { Scope::input, &tap.inputStreamOn }, { Scope::output, &tap.outputStreamOn } })
        if (! switches->empty() && callbacks->setStreamUsage (tap.aggregateId, ioProcId, scope, *switches) == Audio::Status::ok)
        {
            std::vector<std::uint32_t> readBack;
            callbacks->streamUsage (tap.aggregateId, ioProcId, scope, readBack); // a difference is not an error
        }

    // The baselines must be in place before the first listener is added, since a notice can arrive
    // on another thread as soon as it is.
    baseRate = openedFormat.sampleRate;
    baseTapRate = tap.tapRate;
    baseTapChannels = tap.tapChannels;
    baseOutputDevice = tap.outputDeviceId;
    baseAggregateIn = mac::channelCount (tap.aggregateId, Scope::input);
    baseAggregateOut = mac::channelCount (tap.aggregateId, Scope::output);
    baseDeviceIn = mac::channelCount (tap.outputDeviceId, Scope::input);
    baseDeviceOut = mac::channelCount (tap.outputDeviceId, Scope::output);
    // Must precede watchedProperties, which adds the default-output watch only when this is set.
    followDefault = outputUid.isEmpty();

    watchService = Audio::audioPropertyService();
    for (const auto& watch : watchedProperties())
    {
        const auto status = watchService != nullptr ? watchService->addPropertyListener (watch.object, watch.address, &propertyListener, this)
                                                    : Audio::Status::unavailable;
        if (status != Audio::Status::ok)
        {
            fail (Stage::listenerFailed, "Could not watch the audio devices for changes (" + juce::String (status) + ").");
            teardown();
            return false;
        }
        // Recorded one by one, so that when a later registration fails teardown removes just the
        // listeners that were added.
        registeredWatches.push_back (watch);
    }

    // A change before the listener was registered sends it no notice, so the default is compared
    // once more. open still succeeds; the owner learns of the move through hasFailed.
    if (followDefault.load() && mac::stringProperty (mac::defaultOutputDevice(), Selector::deviceUid) != resolvedOutputUid)
        failed = true; // the default moved while this opened
    return true;
}

// Starts the device that open prepared. On a sink that is already running it returns true and does
// not take over the new callback. After a failed start the aggregate and IO proc stay in place, so
// start can be tried again without another open.
bool MacTapSink::start (Callback* newCallback)
{
    if (running)
        return true;
    if (tap.aggregateId == 0 || ioProcId == 0)
        return fail (Stage::startFailed, "The system-audio sink was not prepared.");
    soundSeen = false;
    silentSeconds = 0.0;
    lastSilenceCheckMs = 0.0;
    // This and the callback must be set before startDevice, because the first IO callback may run
    // before that call returns; with stopping still true it would play silence.
    stopping = false;
    callback = newCallback;
    failureStage = Stage::none;
    const auto status = ioService->startDevice (tap.aggregateId, ioProcId);
    if (status == Audio::Status::ok)
    {
        running = true;
        return true;
    }
    callback = nullptr;
    if (status == Audio::Status::permissions)
        return fail (Stage::startFailed,
                     tap.outputName + " is in exclusive use by another app. Quit that app or release the device, then try again.");
    const auto reason = ioService->failureReason (tap.aggregateId);
    return fail (Stage::startFailed, "Could not start " + tap.outputName + " (" + juce::String (status) + ")"
                                         + (reason.empty() ? juce::String() : ": " + juce::String (reason)) + ".");
}

// Polls once a millisecond with no time limit. After waitReportMs it prints one line and goes on
// waiting, because returning early would let teardown release what a call is still using.
void MacTapSink::waitUntilIdle (const std::atomic<std::int32_t>& counter, const char* name)
{
    const auto began = std::chrono::steady_clock::now();
    bool reported = false;
    while (counter.load() != 0)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
        if (! reported && std::chrono::steady_clock::now() - began > std::chrono::milliseconds (waitReportMs))
        {
            std::fprintf (stderr, "MacTapSink: still waiting for %s to return\n", name);
            std::fflush (stderr);
            reported = true;
        }
    }
}

// Can be called from any state, also on a sink that was never opened or only half opened: the
// steps are guarded by ids or loop over an empty list. The order matters: stop the IO, wait for
// it, remove the listeners, and only then destroy the tap whose ids they use.
void MacTapSink::teardown()
{
    // Together with the counter and fence in ioProc this settles the race with a starting
    // callback: either the wait below sees ioProcBusy raised, or that callback sees stopping and
    // leaves the graph alone.
    stopping.store (true);
    std::atomic_thread_fence (std::memory_order_seq_cst);
    const auto callbacks = ioService;
    if (tap.aggregateId != 0 && ioProcId != 0 && callbacks != nullptr)
    {
        if (running)
            callbacks->stopDevice (tap.aggregateId, ioProcId);
        // A callback may still be inside render, using the graph and the buffers, so the callback
        // pointer is cleared only after this wait.
        waitUntilIdle (ioProcBusy, "the IOProc");
        callbacks->destroyIoProc (tap.aggregateId, ioProcId);
    }
    running = false;
    ioProcId = 0;
    ioService = nullptr;
    callback = nullptr;

    // The layer's remove itself waits for a call in progress, so wait (and report a hung call)
    // before removing; remove then covers a call that began in between.
    waitUntilIdle (listenerBusy, "a property listener");
    // watchService is not null when there is an entry here, as open records a watch only after the
    // service has accepted it.
    for (const auto& watch : registeredWatches)
        watchService->removePropertyListener (watch.object, watch.address, &propertyListener, this);
    registeredWatches.clear();
    watchService = nullptr;

    tap.destroy();
    // With no channels and the source disabled, a late read returns 0 and writes nothing.
    for (auto* source : { &systemAudioSource, &hardwareInputSource })
    {
        source->enabled = false;
        source->channelCount = 0;
    }
}

// Entry point on the IO thread; client is the sink that open passed to createIoProc. Raising the
// busy counter must come before any other use of the sink and lowering it must come last, since
// teardown relies on it.
std::int32_t MacTapSink::ioProc (mac::AudioObjectId, const Audio::IoBufferList* input, Audio::IoBufferList* output, void* client)
{
    auto& sink = *static_cast<MacTapSink*> (client);
    sink.ioProcBusy.fetch_add (1);
    std::atomic_thread_fence (std::memory_order_seq_cst);
    sink.render (input, output);
    // The captured frames count only during the callback, so a read made after it finds nothing
    // available.
    sink.systemAudioSource.available.store (0, std::memory_order_relaxed);
    sink.hardwareInputSource.available.store (0, std::memory_order_relaxed);
    sink.ioProcBusy.fetch_sub (1);
    return 0;
}

// Works through a callback in slices of at most maxFrames: with maxFrames 512, a callback of 1200
// frames renders 512, 512 and 176. Each slice is demultiplexed, rendered and interleaved before
// the next one begins, because they share the same buffers.
void MacTapSink::render (const Audio::IoBufferList* input, Audio::IoBufferList* output)
{
    // Derives the frame count from the first buffer of 4-byte samples: 4096 bytes in 2 channels
    // are 512 frames. -1 means there is no usable buffer, which is not the same as a buffer with 0
    // frames.
    const auto framesOf = [] (const Audio::IoBufferList* list) -> int {
        if (list == nullptr || list->count == 0 || list->buffers[0].channels == 0)
            return -1;
        return (int) (list->buffers[0].byteSize / (list->buffers[0].channels * 4));
    };
    auto frames = framesOf (output);
    // The output sets the length; the input decides only when there is no usable output.
    if (frames < 0)
        frames = std::max (framesOf (input), 0);
    // Read once, so all slices of one callback go to the same graph, or to none.
    auto* const graph = stopping.load() ? nullptr : callback.load();

    for (int offset = 0; offset < frames; offset += maxFrames)
    {
        const auto h = std::min (maxFrames, frames - offset);
        // Demultiplex the aggregate's input channels into the two sources.
        int channelBase = 0;
        // channelBase numbers the channels across all buffers. With two stereo buffers and a
        // source whose firstChannel is 2, the second channel of the second buffer is channel 3 and
        // lands in that source's buffer 1.
        for (std::uint32_t b = 0; input != nullptr && b < input->count; ++b)
        {
            const auto& buffer = input->buffers[b];
            const auto k = (int) buffer.channels;
            if (k == 0)
                continue;
            const auto f = (int) (buffer.byteSize / ((std::uint32_t) k * 4));
            // The frames this buffer really holds for the slice; the rest of the slice becomes
            // silence. With 600 frames in the buffer, offset 512 and a slice of 512, that is 88.
            const auto a = buffer.data != nullptr && f >= offset ? std::min (h, f - offset) : 0;
            for (int i = 0; i < k; ++i)
            {
                const auto channel = channelBase + i;
                float* target = nullptr;
                auto& sys = systemAudioSource;
                auto& hw = hardwareInputSource;
                // The system source is asked first, so it wins a channel that both ranges contain;
                // a channel in neither range is dropped.
                if (sys.enabled && channel >= sys.firstChannel && channel < sys.firstChannel + sys.channelCount)
                    target = sys.buffers[(std::size_t) (channel - sys.firstChannel)].data();
                else if (hw.enabled && channel >= hw.firstChannel && channel < hw.firstChannel + hw.channelCount)
                    target = hw.buffers[(std::size_t) (channel - hw.firstChannel)].data();
                if (target == nullptr)
                    continue;
                for (int t = 0; t < a; ++t)
                    target[t] = buffer.data[(std::size_t) ((offset + t) * k + i)];
                std::fill (target + a, target + h, 0.0f);
            }
            channelBase += k;
        }
        // Rewinds both sources for the new slice. This has to happen between the copy above and
        // renderBlock, in which the graph reads them.
        for (auto* source : { &systemAudioSource, &hardwareInputSource })
        {
            source->available.store (h, std::memory_order_relaxed);
            source->readPosition.store (0, std::memory_order_relaxed);
        }
        // soundSeen stays set until the next start, so the scan stops costing anything after the
        // first sound. The negated comparison lets a NaN count as sound too.
        if (systemAudioSource.enabled && ! soundSeen.load (std::memory_order_relaxed) && h > 0)
            for (const auto& channel : systemAudioSource.buffers)
                if (std::any_of (channel.begin(), channel.begin() + h, [] (float v) { return ! (v == 0.0f); }))
                {
                    soundSeen.store (true, std::memory_order_relaxed);
                    break;
                }

        if (graph != nullptr)
            graph->renderBlock (outputPointers.data(), h);
        else
            for (auto& channel : outputBuffers)
                std::fill (channel.begin(), channel.begin() + h, 0.0f);

        // Interleave the graph's channels into the aggregate's output buffers.
        int v = 0;
        for (std::uint32_t b = 0; output != nullptr && b < output->count; ++b)
        {
            auto& buffer = output->buffers[b];
            const auto w = (int) buffer.channels;
            // Device channels beyond the opened format get silence. A buffer without data is
            // skipped, but v still moves past its channels so that later buffers keep their
            // places.
            if (buffer.data != nullptr)
                for (int j = 0; j < w; ++j)
                    for (int t = 0; t < h; ++t)
                        buffer.data[(std::size_t) ((offset + t) * w + j)] =
                            v + j < openedFormat.channels ? outputBuffers[(std::size_t) (v + j)][(std::size_t) t] : 0.0f;
            v += w;
        }
    }
}

// An awaited output takes precedence: while one is named, the default output is not consulted.
bool MacTapSink::playsBesideTheUsersOutput() const
{
    if (! running)
        return false;
    if (awaitedOutput.isNotEmpty())
        return mac::deviceIdForUid (awaitedOutput) != 0;
    if (! followDefault.load())
        return false;
    const auto current = mac::defaultOutputDevice();
    return current != 0 && current != baseOutputDevice.load();
}

// Reads the current value again for each address instead of relying on the notice itself, so a
// notice without a real change leaves the sink running. It can raise failed but not clear it; the
// next open does that.
void MacTapSink::propertyListener (mac::AudioObjectId object, std::uint32_t count, const Audio::PropertyAddress* addresses,
                                   void* client)
{
    auto& sink = *static_cast<MacTapSink*> (client);
    sink.listenerBusy.fetch_add (1);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const auto& address = addresses[i];
        switch (address.selector)
        {
            case Selector::defaultOutputDevice:
                if (sink.followDefault.load() && mac::defaultOutputDevice() != sink.baseOutputDevice.load())
                    sink.failed = true;
                break;
            case Selector::deviceIsAlive:
            {
                std::uint32_t alive = 0;
                std::uint32_t size = sizeof alive;
                const auto service = Audio::audioPropertyService();
                // A read that fails or returns the wrong size counts as a dead device.
                if (service == nullptr || service->getPropertyData (object, address, 0, nullptr, size, &alive) != Audio::Status::ok
                    || size != sizeof alive || alive == 0)
                    sink.failed = true;
                break;
            }
            case Selector::nominalSampleRate:
            {
                const auto reading = mac::readNominalRate (object);
                // Half a hertz of tolerance: 48000.2 still matches a baseline of 48000, while
                // 44100 does not.
                if (reading.status != Audio::Status::ok || std::abs (reading.rate - sink.baseRate.load()) >= 0.5)
                    sink.failed = true;
                break;
            }
            // An overload is counted for xrunCount and does not fail the sink.
            case Selector::processorOverload: sink.overloadCount.fetch_add (1); break;
            case Selector::devices:
                if (sink.awaitedOutput.isNotEmpty() && mac::deviceIdForUid (sink.awaitedOutput) != 0)
                    sink.failed = true; // the chosen output is back
                break;
            case Selector::streamConfiguration:
            {
                // The same property is watched on the output device and on the aggregate, so the
                // object decides which pair of baselines applies.
                const auto isDevice = object == sink.baseOutputDevice.load();
                const auto isInput = address.scope == Scope::input;
                const auto baseline = isDevice ? (isInput ? sink.baseDeviceIn.load() : sink.baseDeviceOut.load())
                                               : (isInput ? sink.baseAggregateIn.load() : sink.baseAggregateOut.load());
                if (mac::channelCount (object, isInput ? Scope::input : Scope::output) != baseline)
                    sink.failed = true;
                break;
            }
            case Selector::tapFormat:
            {
                // The starting values can't match a real format, so a query that leaves them
                // untouched fails the sink.
                double rate = -1.0;
                int channels = -1;
                mac::tapFormat (object, rate, channels);
                if (rate < 0.0 || std::abs (rate - sink.baseTapRate.load()) >= 0.5 || channels != sink.baseTapChannels.load())
                    sink.failed = true;
                break;
            }
            default: break;
        }
    }
    sink.listenerBusy.fetch_sub (1);
}
} // namespace velko::vasq
