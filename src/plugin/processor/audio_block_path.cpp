// The processor's audio path: one host block per processBlock call, on the host's audio
// thread. Nothing here allocates, frees, locks or logs: the buffers were sized by host
// preparation, view buffers are re-pointed inside storage sized there, long blocks are cut
// into chunks, parameters are read through their lock-free values and every value other
// threads read is an atomic. The engine's only synchronised step is its own atomic
// shared-pointer load of the bypass gains while bypass is involved.

#include "plugin/processor/audio_block_path.h"

#include "plugin/engine/block_peak.h"
#include "plugin/engine/processing_state.h"
#include "plugin/engine/engine_read_scope.h"
#include "plugin/processor/host_channel_order.h"
#include "platform/thread_cancellation.h"

#include <algorithm>
#include <cmath>
#include <utility>

using RezovErizo::AudioBlockPath;

namespace
{
// One default-constructed logger shared by every runEngine call, so the audio thread does not
// build one per block.
const RezovErizo::RoutingEngineThreadSafe::Logger noEngineLog;

/** Raises a held peak: a plain compare and store, the reader takes it by exchange. */
void raisePeak (std::atomic<float>& held, float peak) noexcept
{
    // Load and store are separate steps, which is enough with a single writer: if the reader's
    // exchange falls between them, the new peak is simply held for its next take. A NaN peak
    // compares false and is never stored.
    if (peak > held.load (std::memory_order_relaxed))
        held.store (peak, std::memory_order_relaxed);
}

using RezovErizo::EngineReadScope;

// The sources of the live spectrum.
constexpr int kInputSpectrum = 0;
constexpr int kOutputSpectrum = 1;

// After the given time a one-pole with this coefficient has 1/e (about 37 %) of its distance left.
// For 0.05 s at 48000 Hz that is exp (-1 / 2400), about 0.99958 per sample.
double onePoleCoefficient (double seconds, double sampleRate)
{
    const auto rate = static_cast<float> (sampleRate); // the coefficients use the rate as a float
    return std::exp (-1.0 / (seconds * static_cast<double> (rate)));
}

/** One sample's step of a one-pole toward target. */
inline double onePoleStep (double value, double target, double coefficient) noexcept
{
    // In this form a value equal to its target stays exactly there, because the difference is 0.
    // applyGainStage relies on that when it tests whether a step still moves the value.
    return (value - target) * coefficient + target;
}

/** Storage for a view of channels x samples, so that re-pointing it never allocates. */
void sizeViewStorage (juce::AudioBuffer<float>& view, int channels, int samples)
{
    if (view.getNumChannels() != channels || view.getNumSamples() != samples)
        view.setSize (channels, samples);
}
} // namespace

// Keeps references only, so the four objects must outlive this path. Nothing is sized here: until
// prepare has run, a fixed build fails its size check and outputs silence, while a plain build has
// no channel order and works directly on the host buffer.
AudioBlockPath::AudioBlockPath (ChannelVariant channelVariant, CalibrationCore& calibrationCore, AudioControls& audioControls,
                                HostParameters& hostParameters, InputSpectrumAnalyzer& spectrumAnalyzer)
    : variant (channelVariant),
      calibration (calibrationCore),
      controls (audioControls),
      params (hostParameters),
      spectrum (spectrumAnalyzer)
{
}

// Sets every smoothing state to a value rather than letting it glide, then sizes the buffers that
// pointView later re-points. The size and order chosen here decide which route processBlock takes.
void AudioBlockPath::prepare (double sampleRate, int blockSize, bool configurationLoaded)
{
    nonRealtimeFlag.store (params.host->isNonRealtime());

    outputGain.gainCoefficient = onePoleCoefficient (kGainSmoothingSeconds, sampleRate);
    outputGain.currentGain = params.volumeParam->get();
    muteSoloCoefficient = static_cast<float> (onePoleCoefficient (kMuteRampSeconds, sampleRate));
    for (const bool inputSide : { true, false })
    {
        const auto& muteFlags = inputSide ? controls.inputMuteFlags : controls.outputMuteFlags;
        const auto& soloFlags = inputSide ? controls.inputSoloFlags : controls.outputSoloFlags;
        auto& gains = (inputSide ? inputMuteSolo : outputMuteSolo).gains;
        bool anySolo = false;
        for (const auto& solo : soloFlags)
            anySolo = anySolo || solo.load();
        // The condition covers both terms: a muted channel is closed even when it is soloed, and
        // one solo anywhere closes every channel without its own. With solo on channel 2 alone,
        // all others start at 0.
        for (std::size_t c = 0; c < gains.size(); ++c)
            gains[c] = muteFlags[c].load() || (anySolo && ! soloFlags[c].load()) ? 0.0f : 1.0f;
    }
    // With no calibration loaded, the first block outside bypass that finds one restarts the fade
    // from 0.
    silencedMark = ! configurationLoaded;
    outputGain.fadeCoefficient = onePoleCoefficient (kFadeInSeconds, sampleRate);
    // The grace is counted in samples, not wall time: 8 s at 48000 Hz is 384000 samples.
    graceLimit = static_cast<std::int64_t> (kAwaitingGraceSeconds * static_cast<float> (sampleRate));
    graceCounter = 0;
    graceRunning = false;

    // A recognised surround layout is processed in canonical channel order.
    hostChannelOrder = RezovErizo::hostChannelOrderFor (params.host->getChannelLayoutOfBus (false, 0));

    // At least one sample, so that the chunk loops, which advance by this capacity, always move
    // forward.
    const int samples = std::max (1, blockSize);
    if (RezovErizo::isFixedVariant (variant))
    {
        const int n = canonicalChannels();
        if (workBuffer.getNumSamples() != samples || workBuffer.getNumChannels() != n)
            workBuffer.setSize (n, samples);
        workBuffer.clear();
        sizeViewStorage (viewBuffer, n, samples);
        viewCapacitySamples = samples;
        // Lowered before the rebuild, so a layout change that arrives while the map is being built
        // raises it again and the next block rebuilds.
        canonicalMapStale.store (false);
        updateCanonicalMap();
    }
    else if (! hostChannelOrder.empty())
    {
        sizeViewStorage (viewBuffer, static_cast<int> (hostChannelOrder.size()), samples);
        viewCapacitySamples = samples;
    }
    else
    {
        // Without a channel order the capacity of 0 sends processPlainBuildBlock straight to the
        // host buffer.
        viewBuffer.setSize (0, 0);
        viewCapacitySamples = 0;
    }
}

int AudioBlockPath::delayedChannels() const
{
    // A fixed build delays its canonical channels, whatever the host connects. A plain build takes
    // the larger of the host's input and output counts, capped at kMaxHostChannels.
    return RezovErizo::isFixedVariant (variant) ? canonicalChannels()
                                                : std::min (kMaxHostChannels, std::max (params.host->getTotalNumInputChannels(),
                                                                                        params.host->getTotalNumOutputChannels()));
}

void AudioBlockPath::setDryRenderLatency (int samples)
{
    dryRenderDelay.setLength (samples, delayedChannels());
}

float AudioBlockPath::takeInputPeak (int channel)
{
    // Taking a peak also resets it, so two readers would share the peaks between them. A channel
    // outside the meter range reads as 0.
    return channel >= 0 && channel < kMeterChannels ? meters.input[(size_t) channel].exchange (0.0f) : 0.0f;
}

float AudioBlockPath::takeOutputPeak (int channel)
{
    return channel >= 0 && channel < kMeterChannels ? meters.output[(size_t) channel].exchange (0.0f) : 0.0f;
}

void AudioBlockPath::clearPeaks()
{
    for (int c = 0; c < kMeterChannels; ++c)
    {
        meters.input[(size_t) c].store (0.0f);
        meters.output[(size_t) c].store (0.0f);
    }
}

void AudioBlockPath::withdrawSnapshotEchoSlot (int slotValue)
{
    // Clears the mark only while it still holds this slot: a mark already consumed by the audio
    // thread, or replaced by a later recall, is left as it is. The exchange may overwrite
    // slotValue, which is only a local copy.
    snapshotTriggers.echoSlotValue.compare_exchange_strong (slotValue, -1);
}

void AudioBlockPath::markSnapshotEchoTrigger (int index)
{
    if (index >= 0 && index < kSnapshotSlots)
        snapshotTriggers.echoTriggers[(size_t) index].store (1);
}

void AudioBlockPath::processBlock (juce::AudioBuffer<float>& buffer)
{
    const juce::ScopedNoDenormals noDenormals; // flush-to-zero and denormals-are-zero for the whole block; restored on every exit
    // Counts host blocks, not chunks, and does so before any processing, so a block that fails is
    // counted too.
    calibration.engine.processEpoch->fetch_add (1);
    if (RezovErizo::isFixedVariant (variant))
        processFixedBuildBlock (buffer);
    else
        processPlainBuildBlock (buffer);
}

void AudioBlockPath::pointView (juce::AudioBuffer<float>& view, float* const* channels, int numChannels, int numSamples)
{
    // setSize with avoidReallocating keeps the storage host preparation sized (at least
    // numChannels x numSamples); only the channel table is then replaced.
    view.setNotClear();
    // The clear flag had to be dropped first, because setSize zeroes the storage of a buffer still
    // flagged clear. This call can also reset the channel table to the view's own storage, so the
    // pointers are written after it.
    view.setSize (numChannels, numSamples, false, false, true);
    // The table belongs to the view, which makes the const_cast legitimate. The samples still
    // belong to whoever supplied the channels, so the view is valid only as long as they are.
    auto** table = const_cast<float**> (view.getArrayOfWritePointers());
    for (int i = 0; i < numChannels; ++i)
        table[i] = channels[i];
}

// The first buffer is what gets processed, perhaps a view of one chunk; host is the whole host
// buffer. A failure silences all of host, including chunks already finished, and the false result
// tells the caller to stop.
bool AudioBlockPath::processGuarded (juce::AudioBuffer<float>& buffer, juce::AudioBuffer<float>& host)
{
    try
    {
        processBlockImpl (buffer);
        return true;
    }
    catch (abi::__forced_unwind&)
    {
        // This handler must stay ahead of the catch-all: glibc aborts the process when a forced
        // unwind is caught and not rethrown.
        throw; // the thread's cancellation: it ends the thread, not the block
    }
    catch (...)
    {
        // The flag can be relied on when a view was processed, because the callers dropped it by
        // taking host's write pointers before the first chunk.
        if (! host.hasBeenCleared())
            host.clear();
        blockStatus.store (static_cast<std::uint8_t> (BlockStatus::Failed));
        return false;
    }
}

// Walks the buses as channel pairs. The host buffer packs active buses without gaps, so a disabled
// bus takes no position: with four canonical channels and only the second bus active, the
// positions are -1, -1, 0, 1.
void AudioBlockPath::updateCanonicalMap()
{
    const int n = canonicalChannels();
    auto& map = canonicalMap;
    for (const bool isInput : { true, false })
    {
        auto& positions = isInput ? map.inputPosition : map.outputPosition;
        int next = 0;
        for (int b = 0; b < n / 2; ++b)
        {
            const auto* bus = params.host->getBus (isInput, b);
            const bool active = bus != nullptr && bus->getNumberOfChannels() > 0;
            positions[(size_t) (2 * b)] = active ? next : -1;
            positions[(size_t) (2 * b + 1)] = active ? next + 1 : -1;
            if (active)
                next += 2;
        }
        (isInput ? map.hostInputs : map.hostOutputs) = next;
    }
    map.identity = true;
    for (int k = 0; k < n; ++k)
    {
        const auto i = (size_t) k;
        // A channel missing on both sides (-1 and -1) does not count as in place. One disabled bus
        // is therefore enough to rule out identity and send blocks through the work buffer.
        map.inPlace[i] = map.inputPosition[i] >= 0 && map.inputPosition[i] == map.outputPosition[i];
        map.identity = map.identity && map.inPlace[i];
    }
    // JUCE hands over one buffer for both directions, with as many channels as the larger side
    // needs.
    map.hostChannels = std::max (map.hostInputs, map.hostOutputs);
}

void AudioBlockPath::processFixedBuildBlock (juce::AudioBuffer<float>& buffer)
{
    const int n = canonicalChannels();
    if (canonicalMapStale.load (std::memory_order_relaxed))
    {
        canonicalMapStale.store (false, std::memory_order_relaxed); // a change meanwhile raises it again
        updateCanonicalMap();
    }
    const auto& map = canonicalMap;

    // The positions in the map index the host's channel table directly, so a buffer with a
    // different channel count could be read out of range. Such a block, or one arriving before the
    // buffers are sized, is silenced and reported as Failed.
    if (buffer.getNumChannels() != map.hostChannels || workBuffer.getNumChannels() < n || workBuffer.getNumSamples() < 1
        || viewBuffer.getNumChannels() < n)
    {
        if (! buffer.hasBeenCleared())
            buffer.clear();
        blockStatus.store (static_cast<std::uint8_t> (BlockStatus::Failed));
        return;
    }

    // Host and canonical order agree, so the whole block is processed in place, with neither a
    // copy nor a split into chunks.
    if (map.identity)
    {
        processGuarded (buffer, buffer);
        return;
    }

    float* const* host = buffer.getArrayOfWritePointers(); // marks the host buffer not clear
    workBuffer.setNotClear();
    const int chunkLength = workBuffer.getNumSamples();
    const int numSamples = buffer.getNumSamples();
    std::array<float*, RezovErizo::kMaxCanonicalChannels> slots {};

    // With a capacity of 480, a host block of 1024 samples runs as 480, 480 and 64. Each chunk
    // passes through the entire chain, and the smoothing states carry over from one to the next.
    for (int pos = 0; pos < numSamples; pos += chunkLength)
    {
        const int count = std::min (chunkLength, numSamples - pos);
        // All inputs are gathered before any output is written back, since one channel's output
        // position can be another's input position. If only the second of two buses has an output,
        // canonical channel 2 writes to host position 0, where channel 0's input was.
        for (int k = 0; k < n; ++k)
        {
            const auto i = (size_t) k;
            float* work = workBuffer.getWritePointer (k);
            if (map.inPlace[i])
            {
                slots[i] = host[map.inputPosition[i]] + pos;
                continue;
            }
            // A canonical channel without a host input must be zeroed, or it would feed the engine
            // what the previous chunk left in the work buffer.
            if (map.inputPosition[i] >= 0)
                juce::FloatVectorOperations::copy (work, host[map.inputPosition[i]] + pos, count);
            else
                juce::FloatVectorOperations::clear (work, count);
            slots[i] = work;
        }

        pointView (viewBuffer, slots.data(), n, count);
        if (! processGuarded (viewBuffer, buffer))
            return;

        // In-place channels were processed directly in host memory. Of the others, those with a
        // host output are copied back and the rest are dropped.
        for (int k = 0; k < n; ++k)
        {
            const auto i = (size_t) k;
            if (! map.inPlace[i] && map.outputPosition[i] >= 0)
                juce::FloatVectorOperations::copy (host[map.outputPosition[i]] + pos, workBuffer.getReadPointer (k), count);
        }
    }
}

// Reorders by pointer alone: with order {0, 2, 1} the view's channel 1 is host channel 2, so
// results land in the right place with no copy back. If the order does not fit this buffer, the
// block runs in host order.
void AudioBlockPath::processPlainBuildBlock (juce::AudioBuffer<float>& buffer)
{
    const auto& order = hostChannelOrder;
    const int channels = buffer.getNumChannels();
    const int capacity = viewBuffer.getNumChannels() >= channels ? viewCapacitySamples : 0;
    if (order.empty() || channels > kMaxHostChannels || channels != static_cast<int> (order.size()) || capacity < 1)
    {
        processGuarded (buffer, buffer);
        return;
    }

    float* const* host = buffer.getArrayOfWritePointers(); // marks the host buffer not clear
    const int numSamples = buffer.getNumSamples();
    std::array<float*, kMaxHostChannels> slots {};
    for (int pos = 0; pos < numSamples; pos += capacity)
    {
        const int count = std::min (capacity, numSamples - pos);
        for (int i = 0; i < channels; ++i)
            slots[(size_t) i] = host[order[(size_t) i]] + pos;
        pointView (viewBuffer, slots.data(), channels, count);
        if (! processGuarded (viewBuffer, buffer))
            return;
    }
}

//==============================================================================
void AudioBlockPath::processBlockImpl (juce::AudioBuffer<float>& buffer)
{
    // A block that threw may have left its count behind, and meterOutputs would then take old
    // peaks for new ones.
    gainStagePeakChannels = 0;
    const bool offline = params.host->isNonRealtime();
    nonRealtimeFlag.store (offline);
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    meters.inputChannels.store (numChannels);
    const bool loaded = calibration.configManager.isConfigurationLoaded.load();

    const bool inputClear = buffer.hasBeenCleared();
    // Input meters and spectrum are fed before the input mute/solo, so a muted input still shows
    // its level.
    for (int c = 0; c < std::min (numChannels, kMeterChannels); ++c)
        raisePeak (meters.input[(size_t) c], inputClear ? 0.0f : RezovErizo::blockPeak (buffer.getReadPointer (c), numSamples));
    spectrum.pushSamples (kInputSpectrum, buffer, numSamples);

    const bool bypass = params.bypassParam->get();
    controls.bypassState.store (bypass);

    // The order matters: the limit clamps the volume before dim scales it, and mute overrides
    // both. A volume of 2.0 with the limit on and a dim gain of 0.1 gives 0.1; without the limit
    // it gives 0.2.
    float target = params.volumeParam->get();
    if (controls.gainLimit.load() && target > 1.0f)
    {
        target = 1.0f;
        gainLimitEngaged.store (true);
    }
    if (params.dimParam->get())
        target *= controls.dimGain.load();
    if (controls.muted.load())
        target = 0.0f;
    outputGain.targetGain.store (target);

    // Comes before all the early returns, so a recall request is noticed even while the output is
    // silent.
    detectSnapshotTriggers();
    calibration.engine.bypassRequested.store (bypass);

    if (controls.autoBypassRendering.load() && offline)
    {
        if (! loaded)
        {
            dryRenderRunning = false;
            silence (buffer);
            return;
        }
        // The input passes unchanged but for the latency the host compensates: it keeps
        // its place in the render.
        if (! dryRenderRunning)
            dryRenderDelay.restart();
        // The delay line restarts only on the first block of a dry run. Later blocks continue it,
        // so the sound is unbroken across block borders.
        dryRenderRunning = true;
        dryRenderDelay.process (buffer);
        blockStatus.store (static_cast<std::uint8_t> (BlockStatus::Processing));
        // The gain stage is skipped here, so its gain is moved to the target at once; otherwise
        // the next normal block would ramp from an outdated value.
        outputGain.currentGain = target;
        silencedMark = false;
        meterOutputs (buffer, false);
        return;
    }
    dryRenderRunning = false;

    applyMuteSolo (buffer, numSamples, true);

    if (bypass)
    {
        if (! loaded)
        {
            silence (buffer);
            return;
        }
        blockStatus.store (static_cast<std::uint8_t> (BlockStatus::Processing));
        // The engine runs in bypass too, with the request published above. When it has no ready
        // state the block is cleared, yet the gain stage still runs so that its smoothing keeps
        // advancing.
        const bool ran = runEngine (buffer);
        if (ran)
        {
            if (calibration.engine.stateSwitched)
                outputGain.fadeLevel = 0.0;
        }
        else
        {
            buffer.clear();
        }
        applyGainStage (buffer, numSamples);
        // If the engine did not run, the first block after bypass is treated as following silence
        // and fades in.
        silencedMark = ! ran;
        meterOutputs (buffer, ran);
        applyMuteSolo (buffer, numSamples, false);
        return;
    }

    if (! loaded)
    {
        if (controls.awaitingCalibrationLoad.load())
        {
            if (! graceRunning)
            {
                graceCounter = 0;
                graceRunning = true;
            }
            // At 48000 Hz with blocks of 512 the grace lasts 750 blocks. Once it is used up,
            // control falls through to silence() and the status becomes Silenced; graceRunning
            // stays set, so the next block does not start a new grace.
            if (graceCounter < graceLimit)
            {
                graceCounter += numSamples;
                outputGain.fadeLevel = 0.0;
                blockStatus.store (static_cast<std::uint8_t> (BlockStatus::AwaitingCalibration));
                outputGain.currentGain = target;
                buffer.clear();
                silencedMark = true;
                meterOutputs (buffer, false);
                return;
            }
        }
        else
        {
            graceRunning = false;
        }
        silence (buffer);
        return;
    }

    // A loaded calibration ends the wait. The flag is written only when it is set, which spares a
    // store in every ordinary block.
    if (controls.awaitingCalibrationLoad.load())
        controls.awaitingCalibrationLoad.store (false);
    if (silencedMark)
    {
        outputGain.fadeLevel = 0.0;
        silencedMark = false;
    }
    if (runEngine (buffer))
    {
        // stateSwitched is read after the engine call and the fade reset before the gain stage, so
        // the very block that switched already starts from silence.
        if (calibration.engine.stateSwitched)
            outputGain.fadeLevel = 0.0;
        applyGainStage (buffer, numSamples);
        blockStatus.store (static_cast<std::uint8_t> (BlockStatus::Processing));
        meterOutputs (buffer, true);
        applyMuteSolo (buffer, numSamples, false);
        return;
    }
    // A configuration is loaded but the engine had no ready state. Setting the fade to 0 here
    // makes the next block that runs fade in, without needing silencedMark.
    blockStatus.store (static_cast<std::uint8_t> (BlockStatus::Silenced));
    buffer.clear();
    outputGain.fadeLevel = 0.0;
    outputGain.currentGain = target;
    meterOutputs (buffer, false);
}

// Needs this block's target gain to be stored already. The gain may jump to it because nothing is
// audible, and the mark makes the next corrected block fade in.
void AudioBlockPath::silence (juce::AudioBuffer<float>& buffer)
{
    blockStatus.store (static_cast<std::uint8_t> (BlockStatus::Silenced));
    outputGain.currentGain = outputGain.targetGain.load();
    buffer.clear(); // does nothing when the buffer is flagged clear
    outputGain.fadeLevel = 0.0;
    silencedMark = true;
    meterOutputs (buffer, false);
}

bool AudioBlockPath::runEngine (juce::AudioBuffer<float>& buffer)
{
    return calibration.engine.process (buffer, nonRealtimeFlag.load(), noEngineLog);
}

// Multiplies the block by smoothed gain times fade-in. Only the settled path records peaks; after
// a ramp the count stays 0 and meterOutputs measures the buffer itself.
void AudioBlockPath::applyGainStage (juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int numChannels = buffer.getNumChannels();
    const double target = outputGain.targetGain.load();
    const double gainCoefficient = outputGain.gainCoefficient;
    const double fadeCoefficient = outputGain.fadeCoefficient;
    double current = outputGain.currentGain;
    double fade = outputGain.fadeLevel;

    // Both one-poles at rest (they settle a few hundred steps of rounding short of their
    // targets, where a step no longer moves them): every sample of the ramp below would
    // be this one gain, so the block is multiplied by it (also at unity, which flushes
    // denormal samples as the ramp's multiply does).
    if (onePoleStep (current, target, gainCoefficient) == current && onePoleStep (fade, 1.0, fadeCoefficient) == fade)
    {
        const auto gain = static_cast<float> (fade * current);
        const int metered = std::min (numChannels, kMeterChannels);
        for (int c = 0; c < metered; ++c)
            gainStagePeaks[(size_t) c] = RezovErizo::scaleAndPeak (buffer.getWritePointer (c), gain, numSamples);
        for (int c = metered; c < numChannels; ++c)
            juce::FloatVectorOperations::multiply (buffer.getWritePointer (c), gain, numSamples);
        gainStagePeakChannels = metered;
        if (numChannels > 0)
            buffer.setNotClear();
        return;
    }

    // The ramp is computed once per stretch and applied to every channel, so all channels get
    // identical gains. 500 samples run as 256 and 244, with current and fade carried across.
    for (int start = 0; start < numSamples; start += kGainRampChunk)
    {
        const int count = std::min (kGainRampChunk, numSamples - start);
        for (int j = 0; j < count; ++j)
        {
            current = onePoleStep (current, target, gainCoefficient);
            fade = onePoleStep (fade, 1.0, fadeCoefficient);
            gainRamp[(size_t) j] = static_cast<float> (fade * current);
        }
        for (int c = 0; c < numChannels; ++c)
            juce::FloatVectorOperations::multiply (buffer.getWritePointer (c, start), gainRamp.data(), count);
    }
    outputGain.currentGain = current;
    outputGain.fadeLevel = fade;
    if (numChannels > 0)
        buffer.setNotClear();
}

// Moves each channel's gain toward open or closed, linearly within the block, to the value a
// one-pole would reach by its end. Channels beyond kMeterChannels pass unchanged.
void AudioBlockPath::applyMuteSolo (juce::AudioBuffer<float>& buffer, int numSamples, bool inputSide)
{
    const auto& muteFlags = inputSide ? controls.inputMuteFlags : controls.outputMuteFlags;
    const auto& soloFlags = inputSide ? controls.inputSoloFlags : controls.outputSoloFlags;
    auto& gains = (inputSide ? inputMuteSolo : outputMuteSolo).gains;

    bool anySolo = false;
    for (const auto& solo : soloFlags)
        anySolo = anySolo || solo.load (std::memory_order_relaxed);
    float k = -1.0f; // the block's ramp factor, computed when a channel first needs it
    // Read once up front, because taking a write pointer in the loop drops the flag.
    const bool clear = buffer.hasBeenCleared();

    for (int c = 0; c < std::min (buffer.getNumChannels(), kMeterChannels); ++c)
    {
        const auto i = (size_t) c;
        const bool closed = muteFlags[i].load (std::memory_order_relaxed) || (anySolo && ! soloFlags[i].load (std::memory_order_relaxed));
        const float target = closed ? 0.0f : 1.0f;
        const float start = gains[i];
        // An open channel at rest costs no multiply and leaves its samples untouched.
        if (target == 1.0f && start >= kMuteGainOpen)
        {
            gains[i] = 1.0f;
            continue;
        }
        // The coefficient raised to the block length equals that many one-pole steps. At 48000 Hz,
        // 480 samples give about 0.37, so a channel closing from 1 ends the block near 0.37. An
        // empty block gives 1 and moves nothing.
        if (k < 0.0f)
            k = std::pow (muteSoloCoefficient, static_cast<float> (numSamples));
        float end = (start - target) * k + target;
        // The exponential only approaches its target, so the ends are snapped: a closed channel
        // becomes truly silent and an open one can take the shortcut above.
        if (end < kMuteGainClosed)
            end = 0.0f;
        if (end > kMuteGainOpen)
            end = 1.0f;
        if (! clear && numSamples > 0)
        {
            float* samples = buffer.getWritePointer (c);
            const float step = (end - start) / static_cast<float> (numSamples);
            // The end value is not reached inside the block but is where the next one starts:
            // going from 1 to 0.6 over four samples gives 1, 0.9, 0.8, 0.7, and the next block
            // begins at 0.6.
            for (int j = 0; j < numSamples; ++j)
                samples[j] *= start + static_cast<float> (j) * step;
        }
        gains[i] = end;
    }
}

// Runs after the gain stage but before the output mute/solo, so a muted output still shows its
// level.
void AudioBlockPath::meterOutputs (juce::AudioBuffer<float>& buffer, bool engineRan)
{
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    // Opened before liveState is loaded and held until return, so every use of state falls inside
    // the scope.
    const EngineReadScope read (*calibration.engine.activeProcessCalls);
    auto* state = calibration.engine.liveState.load();
    const int stateOutputs = state != nullptr ? std::min (state->numOutputs, state->outputAccumulator.getNumChannels()) : 0;
    // The engine can have more outputs than the host buffer: with 2 host channels and 8 engine
    // outputs, 8 are metered, the last 6 from the engine's accumulator.
    const int metered = std::max (numChannels, stateOutputs);
    meters.outputChannels.store (metered);

    if (RezovErizo::isFixedVariant (variant) && ! buffer.hasBeenCleared())
        for (int c = 0; c < std::min (numChannels, canonicalChannels()); ++c)
            if (canonicalMap.outputPosition[(size_t) c] < 0)
                buffer.clear (c, 0, numSamples);

    const bool clear = buffer.hasBeenCleared();
    const int known = std::exchange (gainStagePeakChannels, 0); // this block's alone
    for (int c = 0; c < std::min (numChannels, kMeterChannels); ++c)
    {
        float peak = 0.0f;
        // Clearing single channels does not set the buffer's clear flag, so the map is asked
        // again. This test must precede the recorded peaks, which were taken before the channel
        // was cleared.
        if (clear || (RezovErizo::isFixedVariant (variant) && c < canonicalChannels() && canonicalMap.outputPosition[(size_t) c] < 0))
            peak = 0.0f; // cleared above
        else if (c < known)
            peak = gainStagePeaks[(size_t) c];
        else
            peak = RezovErizo::blockPeak (buffer.getReadPointer (c), numSamples);
        raisePeak (meters.output[(size_t) c], peak);
    }
    spectrum.pushSamples (kOutputSpectrum, buffer, numSamples);

    if (! engineRan || state == nullptr)
        return;
    const bool stateClear = state->outputAccumulator.hasBeenCleared();
    // The smallest of the three lengths keeps the read within the state's block, its current chunk
    // and this block.
    const int count = std::min ({ state->blockSize, static_cast<int> (state->currentChunkLength.load()), numSamples });
    for (int c = numChannels; c < std::min (metered, kMeterChannels); ++c)
    {
        // The gain stage works on the buffer alone, so these peaks are without output gain and
        // fade-in.
        const float peak = stateClear || c >= stateOutputs || count <= 0 ? 0.0f : RezovErizo::blockPeak (state->outputAccumulator.getReadPointer (c), count);
        raisePeak (meters.output[(size_t) c], peak);
    }
}

// Turns parameter changes into at most one pending recall per call. A change the processor
// announced as its own uses up its echo mark instead of asking for a recall.
void AudioBlockPath::detectSnapshotTriggers()
{
    auto& triggers = snapshotTriggers;
    // The parameter stores its plain value snapped to a whole slot, so its own integer is
    // the nearest one; reading it costs no trip through the normalised range and back.
    const int slot = params.snapshotParam->get();
    std::array<bool, kSnapshotSlots> on {};
    for (int i = 0; i < kSnapshotSlots; ++i)
        on[(size_t) i] = params.snapshotTriggerParams[(size_t) i] != nullptr && params.snapshotTriggerParams[(size_t) i]->get();

    // During a restore, or before there are valid previous values, the current ones only become
    // the baseline, so they cannot look like a host's request.
    if (controls.restoreInProgress.load() || ! triggers.primed.load())
    {
        triggers.previousSlot = slot;
        triggers.previousTriggers = on;
        triggers.primed.store (true);
        return;
    }

    int candidate = -1;
    if (controls.hostParamMode.load() == RezovErizo::HostParamMode::triggers)
    {
        for (int i = 0; i < kSnapshotSlots; ++i)
        {
            const auto index = (size_t) i;
            auto& echo = triggers.echoTriggers[index];
            if (on[index] && ! triggers.previousTriggers[index])
            {
                // The exchange tests and consumes the mark in one step, so it excuses a single
                // switch-on. If several triggers rise in the same block, the highest index wins.
                std::uint8_t expected = 1;
                if (! echo.compare_exchange_strong (expected, 0)) // a successful exchange is our own echo
                    candidate = i;
            }
            else if (! on[index] && echo.load (std::memory_order_relaxed) != 0)
            {
                // The trigger is off, so a mark left standing would swallow a later switch-on by
                // the host.
                echo.store (0);
            }
        }
    }
    else if (slot > 0 && slot != triggers.previousSlot)
    {
        // The parameter counts slots from 1 and 0 asks for nothing, so a move to 5 requests slot
        // index 4.
        int expected = slot;
        if (! triggers.echoSlotValue.compare_exchange_strong (expected, -1))
            candidate = slot - 1;
    }

    triggers.previousSlot = slot;
    triggers.previousTriggers = on;
    // A newer request replaces one not yet taken. Without a candidate, the earlier request stays
    // pending.
    if (candidate >= 0)
        triggers.pendingRecallSlot.store (candidate);
}
