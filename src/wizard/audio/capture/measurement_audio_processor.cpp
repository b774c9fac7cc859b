/*
 * Records an input while it plays a sweep, on one device or on an output and input pair. Starting
 * prepares the source, the buffer and the transfer thread, then raises the flags that let the
 * audio callbacks render and fill a ring. The transfer thread drains the ring into the recording
 * until completePending is set, and then sets transferDone. pollCompletion has to be called
 * repeatedly: it passes events to the listener and finishes the capture, cutting a pair's
 * recording by its clock map first.
 */
#include "wizard/audio/capture/measurement_audio_processor.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/thread_priority.h"
#include "wizard/audio/capture/device_manager_pair_clock.h"
#include "wizard/audio/capture/measurement_log_numbers.h"
#include "wizard/audio/capture/sweep_resource_manager.h"
#include "wizard/audio/capture/two_stream_arm.h"
#include "wizard/audio/capture/two_stream_clock_map.h"
#include "wizard/audio/capture/two_stream_cut.h"
#include "wizard/clock/monotonic_clock.h"
#include "wizard/dsp/fourth_order_high_pass.h"
#include "wizard/settings/wizard_config.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <sched.h>

namespace RezovErizo::Wizard
{
using L = WizardDebugLogger;

namespace
{
// Bits of streamsDone, one for each half of a pair capture; the capture is complete once both are
// set.
constexpr std::int32_t renderDoneBit = 1;
constexpr std::int32_t captureDoneBit = 2;
// The side numbers given to the pair clock: 2 asks for the input stream, 1 for the output stream.
constexpr int pairInputSide = 2;
constexpr int pairOutputSide = 1;
// Limits the pointer table that captureInputStream keeps on the stack, so that the audio thread
// need not allocate one.
constexpr int maxCaptureChannels = 64;

/** Counts a real-time half in and out of the processor, for releaseSweepSource. */
struct InsideCount
{
    // The count is odd while a callback is inside and even when it has left. The fence pairs with
    // the one in releaseSweepSource: either the release sees the odd count, or the callback sees
    // the lowered flags and leaves the source alone.
    explicit InsideCount (std::atomic<std::uint64_t>& c) : counter (c)
    {
        counter.fetch_add (1);
        std::atomic_thread_fence (std::memory_order_seq_cst);
    }
    ~InsideCount() { counter.fetch_add (1); }
    std::atomic<std::uint64_t>& counter;
};
} // namespace

MeasurementProcessorSettings MeasurementProcessorSettings::fromWizardConfig()
{
    const auto& config = WizardConfig::instance();
    MeasurementProcessorSettings settings;
    settings.ringBufferSize = config.ringBufferSizeInUse();
    settings.preRollSeconds = config.preRollSecondsInUse();
    settings.postRollSeconds = config.postRollSecondsInUse();
    return settings;
}

int MeasurementProcessorSettings::ringSamplesForRate (double rate) const
{
    // A configured size of zero or less gives way to the default.
    const double base = ringBufferSize > 0 ? ringBufferSize : WizardConfig::defaultRingBufferSize;
    // Written as a negation so that a NaN rate gets the base size too. Above 96000 the ring grows
    // with the rate, up to double: a base of 48000 becomes 72000 at 144000 and 96000 from 192000
    // on.
    if (! (rate > 96000.0))
        return (int) base;
    const double scaled = rate > 192000.0 ? base * 2.0 : base * (rate / 96000.0);
    return (int) std::nearbyint (scaled);
}

//==============================================================================
MeasurementAudioProcessor::DataTransferThread::DataTransferThread (MeasurementAudioProcessor& owner)
    : juce::Thread ("MeasurementDataTransfer"), processor (owner)
{
}

MeasurementAudioProcessor::DataTransferThread::~DataTransferThread()
{
    // Waits without a limit, because run works on the owner's members and must have ended before
    // they go.
    stopThread (-1);
}

void MeasurementAudioProcessor::DataTransferThread::run()
{
    processor.runTransfer (*this);
}

//==============================================================================
MeasurementAudioProcessor::MeasurementAudioProcessor (IMeasurementDeviceLayer* layer, WizardDebugLogger* debugLogger,
                                                      SweepResourceManager* resources,
                                                      const MeasurementProcessorSettings& settings)
    : captureRingSize (settings.ringSamplesForRate (layer != nullptr ? layer->getCurrentSampleRate() : 0.0)),
      captureRingBuffer (1, captureRingSize),
      captureRing (captureRingSize),
      sweepResources (resources),
      deviceLayer (layer),
      sssBuffer (1, initialSssBufferSamples),
      logger (debugLogger)
{
    captureRingBuffer.clear();
    log (L::info, L::audio, "MeasurementAudioProcessor created");
    sampleRate.store (deviceLayer != nullptr ? deviceLayer->getCurrentSampleRate() : 0.0);
    const double rate = sampleRate.load();
    log (L::info, L::audio, "Using device sample rate: " + plainNumber (rate) + " Hz");
    log (L::info, L::audio, "Capture ring: " + juce::String (captureRingSize) + " samples ("
                                + juce::String (rate > 0.0 ? captureRingSize / rate : 0.0, 2) + " s of drain headroom)");
    preRollSeconds = settings.preRollSeconds;
    postRollSeconds = settings.postRollSeconds;
    log (L::info, L::audio, "Configured timing: " + plainNumber (preRollSeconds) + "s pre-roll, "
                                + plainNumber (postRollSeconds) + "s post-roll");
    sssBuffer.clear();
}

MeasurementAudioProcessor::~MeasurementAudioProcessor()
{
    *alive = false;
    // Waits for a running decision job, which holds a pointer to this object. Results already
    // posted to the message thread find the alive flag lowered and do nothing.
    decisionPool.removeAllJobs (true, -1);
    // Raised before the stop, so that callbacks arriving during the teardown leave at their first
    // test.
    shuttingDown.store (true);
    stopMeasurement();
    // Sources are still parked here only when the release inside stopMeasurement ran out of time,
    // since a release that succeeds empties the list.
    if (! parkedSweepSources.empty())
    {
        log (L::info, L::audio, "WARNING: destroying " + juce::String ((int) parkedSweepSources.size())
                                    + " parked sweep source(s) - an audio callback never left the processor");
        parkedSweepSources.clear();
    }
    sweepSource.reset();
    log (L::info, L::audio, "MeasurementAudioProcessor destroyed");
}

void MeasurementAudioProcessor::log (int level, int channel, const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (level, channel, text);
}

std::int64_t MeasurementAudioProcessor::getRenderLength() const noexcept
{
    // With an extra play the rendering goes on to the extended length; otherwise it ends with the
    // single take.
    return extraPlays > 0 ? extendedTotalSamples : takeLengthSamples;
}

//==============================================================================
// Audio thread

void MeasurementAudioProcessor::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                                  float* const* outputs, int numOutputs, int n,
                                                                  const juce::AudioIODeviceCallbackContext&)
{
    // Counted before any state is read. The destructor counts the callback out on every early
    // return as well, so the count is even again whenever the callback has left.
    const InsideCount inside (callbackCounter);

    if (shuttingDown.load() || inputs == nullptr || outputs == nullptr || n <= 0)
        return;

    // Silence comes first, so an idle, stopped or failing processor does not play what the
    // device's buffer happened to hold.
    for (int channel = 0; channel < numOutputs; ++channel)
        if (outputs[channel] != nullptr)
            juce::FloatVectorOperations::clear (outputs[channel], n);

    if (! measuring.load())
        return;
    // Measuring without recording is the state after clipping or an error: the output stays silent
    // until the capture is stopped.
    if (! recording.load())
    {
        sweepSounding.store (false);
        return;
    }

    auto* const source = sweepSource.get();
    // A block longer than the scratch buffer cannot be rendered without allocating on the audio
    // thread, so it ends the capture as an error.
    if (n > sssBuffer.getNumSamples() || sssBuffer.getNumChannels() < 1 || source == nullptr)
    {
        raiseBlockError();
        return;
    }

    const auto playedBefore = renderedSamples.load();
    juce::FloatVectorOperations::clear (sssBuffer.getWritePointer (0), n);
    renderSweepBlock (*source, 0, n);

    // The position inside the current take: with takes of 100000 samples, 130000 played and
    // playIndex 1 it is 30000. The render above has already moved playIndex, so in the block that
    // crosses into the next take the value is negative and counts as not sounding.
    const auto p = playedBefore - (std::int64_t) playIndex * takeLengthSamples;
    sweepSounding.store (p >= sweepStartSample && p < sweepStartSample + sweepLengthSamples);

    // This overwrites the cleared channel with the scaled scratch samples; the other outputs stay
    // silent.
    if (outputChannel >= 0 && outputChannel < numOutputs && outputs[outputChannel] != nullptr)
        juce::FloatVectorOperations::multiply (outputs[outputChannel], sssBuffer.getReadPointer (0), outputGain.load(), n);

    // The start sets the value to -1, so only the first recorded block stores its position.
    if (firstBlockStreamPosition.load() < 0)
        firstBlockStreamPosition.store (blockStreamPosition);

    // The last block is written whole, even where it runs past the render length;
    // transferReadySamples drops the surplus.
    writeCaptureRing (inputs, numInputs, n);
    analyseInputBlock (inputs, numInputs, n, eventRing);

    const auto newPlayed = renderedSamples.fetch_add (n) + n;
    const auto renderLength = getRenderLength();
    // A clipped capture must not complete, and analyseInputBlock may have found the clipping in
    // this very block. The exchange lets one block alone raise the signal, although later blocks
    // also lie past the length.
    if (newPlayed >= renderLength && ! clipped.load() && ! completeSignalled.exchange (true))
        completePending.store (true);

    const double fraction = renderLength > 0 ? (double) newPlayed / (double) renderLength : 0.0;
    // An event is pushed only when the whole percentage changes: going from 0.256 to 0.259 stays
    // at 25 and pushes nothing, which keeps small blocks from filling the ring.
    if (listener != nullptr && (int) (100.0 * fraction) != (int) (100.0 * lastProgress))
    {
        lastProgress = fraction;
        eventRing.push ({ MeasurementEvent::Progress, (float) fraction, 0 });
    }
}

void MeasurementAudioProcessor::raiseBlockError() noexcept
{
    // Raised once per capture. It lowers recording but not measuring, and pollCompletion later
    // tells the listener; the audio thread does not call it.
    if (! blockErrorRaised.exchange (true))
    {
        recording.store (false);
        eventRing.push ({ MeasurementEvent::AudioError, 0.0f, 0 });
    }
}

void MeasurementAudioProcessor::renderSweepBlock (ISweepSource& source, int offset, int count) noexcept
{
    const auto render = [this, &source] (int start, int samples) {
        juce::AudioSourceChannelInfo info (&sssBuffer, start, samples);
        source.getNextAudioBlock (info);
    };

    // While a further play is due, the block has to be split where the current take ends, so that
    // the source restarts on the exact sample.
    if (playIndex < extraPlays)
    {
        const auto boundary = (std::int64_t) (playIndex + 1) * takeLengthSamples;
        const auto played = renderedSamples.load();
        // With a take of 1000 samples, 900 played and 256 wanted, the head is 100 samples; after
        // the reset the remaining 156 go to offset 100. A block that ends exactly on the boundary
        // is not split: the next call finds a head of 0 and only resets.
        if (played + count > boundary)
        {
            const int head = (int) std::max<std::int64_t> (0, std::min<std::int64_t> (count, boundary - played));
            if (head > 0)
                render (offset, head);
            source.resetPosition();
            ++playIndex;
            offset += head;
            count -= head;
        }
    }
    if (count > 0)
        render (offset, count);
}

void MeasurementAudioProcessor::writeCaptureRing (const float* const* inputs, int numInputs, int n) noexcept
{
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    // The free space may wrap around: a ring of 1024 at write position 1000 takes 100 samples as
    // 24 at its end and 76 at its start.
    captureRing.prepareToWrite (n, start1, size1, start2, size2);
    if (size1 + size2 < n)
    {
        // Two flags, because the transfer thread clears this one when it logs the overflow, while
        // ringOverflowSeen stays set for the findings.
        ringOverflow.store (true);
        // Blocks after the completing one fall beyond the recording: their loss costs nothing.
        if (! completeSignalled.load())
            ringOverflowSeen.store (true);
    }

    const int channel = inputChannel.load();
    // A missing input channel is recorded as silence, so the recording still advances in step with
    // the rendering.
    const float* source = channel >= 0 && channel < numInputs ? inputs[channel] : nullptr;
    auto* ring = captureRingBuffer.getWritePointer (0);
    if (source != nullptr)
    {
        if (size1 > 0)
            std::memcpy (ring + start1, source, (size_t) size1 * sizeof (float));
        if (size2 > 0)
            std::memcpy (ring + start2, source + size1, (size_t) size2 * sizeof (float));
    }
    else
    {
        if (size1 > 0)
            juce::FloatVectorOperations::clear (ring + start1, size1);
        if (size2 > 0)
            juce::FloatVectorOperations::clear (ring + start2, size2);
    }
    // Comes after the copies, because it makes the samples visible to the transfer thread. When
    // the ring was short this is less than n and the rest of the block is lost.
    captureRing.finishedWrite (size1 + size2);
}

void MeasurementAudioProcessor::analyseInputBlock (const float* const* inputs, int numInputs, int n,
                                                   MeasurementEventRing& target) noexcept
{
    // The caller names the ring for the clipping event: the input half of a pair passes its own,
    // so it does not push into the ring that the output half uses.
    const int channel = inputChannel.load();
    // Without an input monitor or a valid channel the whole analysis is skipped, the clipping test
    // included.
    if (deviceLayer == nullptr || ! deviceLayer->hasInputMonitor() || channel < 0 || channel >= numInputs
        || inputs[channel] == nullptr)
        return;

    const float* samples = inputs[channel];
    float sumOfSquares = 0.0f, peak = 0.0f;
    for (int i = 0; i < n; ++i)
    {
        sumOfSquares += samples[i] * samples[i];
        peak = std::max (peak, std::abs (samples[i]));
    }
    const float rms = std::sqrt (sumOfSquares / (float) (n < 2 ? 1 : n));
    // The event carries both measures: the RMS as the value and the peak in millionths as the
    // integer, so a peak of 0.5 travels as 500000.
    deviceLayer->pushInputLevel ({ MeasurementEvent::InputLevel, rms, (std::int32_t) (1.0e6f * peak) });

    // The first clipped block ends the recording, and the exchange keeps later blocks from
    // reporting it again. The flag also blocks the completion signal in both kinds of capture.
    if (peak >= clipLevel && ! clipped.exchange (true))
    {
        recording.store (false);
        target.push ({ MeasurementEvent::InputClipping, 0.0f, 0 });
    }
    deviceLayer->pushSpectrumBlock (samples, n);
}

void MeasurementAudioProcessor::renderOutputStream (float* const* outputs, int numOutputs, int n, std::int64_t blockStart)
{
    // The output half has its own count, since it may run at the same time as the other callback
    // and one shared count would lose its odd and even meaning.
    const InsideCount inside (outputCallbackCounter);
    if (n <= 0 || outputs == nullptr || shuttingDown.load())
        return;
    for (int channel = 0; channel < numOutputs; ++channel)
        if (outputs[channel] != nullptr)
            juce::FloatVectorOperations::clear (outputs[channel], n);

    // Once the render bit is set the output stays silent, though the input half may still be
    // recording its tail.
    if (! (measuring.load() && armed.load() && recording.load()) || (streamsDone.load() & renderDoneBit) != 0)
    {
        sweepSounding.store (false);
        return;
    }

    int offset = 0;
    if (! renderStarted)
    {
        // blockStart is the stream frame of the block's first sample. With an armed frame of
        // 10000, a block of 512 at 9800 starts rendering at offset 200 and plays 312 samples. If
        // the armed frame has already passed, rendering begins with the block.
        if (armedRenderFrame >= blockStart + n)
            return;
        const auto start = std::max (armedRenderFrame, blockStart);
        // Stores the frame that was really used. The input half needs it to work out its own end,
        // and the clock map is later built on it.
        renderStart.store (start);
        firstBlockStreamPosition.store (start);
        renderStarted = true;
        offset = (int) (start - blockStart);
    }

    auto* const source = sweepSource.get();
    if (n > sssBuffer.getNumSamples() || sssBuffer.getNumChannels() < 1 || source == nullptr)
    {
        raiseBlockError();
        return;
    }

    const int count = n - offset;
    const auto playedBefore = renderedSamples.load();
    for (int channel = 0; channel < sssBuffer.getNumChannels(); ++channel)
        juce::FloatVectorOperations::clear (sssBuffer.getWritePointer (channel), n);
    renderSweepBlock (*source, offset, count);

    const auto p = playedBefore - (std::int64_t) playIndex * takeLengthSamples;
    sweepSounding.store (p >= sweepStartSample && p < sweepStartSample + sweepLengthSamples);

    if (outputChannel >= 0 && outputChannel < numOutputs && outputs[outputChannel] != nullptr)
        juce::FloatVectorOperations::multiply (outputs[outputChannel] + offset, sssBuffer.getReadPointer (0, offset),
                                               outputGain.load(), count);

    // Adds only what was rendered, so the silent part before the armed frame does not count
    // towards the length.
    const auto played = renderedSamples.fetch_add (count) + count;
    const auto renderLength = getRenderLength();
    const double fraction = renderLength > 0 ? (double) played / (double) renderLength : 0.0;
    if (listener != nullptr && (int) (100.0 * fraction) != (int) (100.0 * lastProgress))
    {
        lastProgress = fraction;
        // Capped at 1, since the last block usually runs past the render length.
        eventRing.push ({ MeasurementEvent::Progress, (float) std::min (fraction, 1.0), 0 });
    }
    if (played >= renderLength)
        signalStreamDone (renderDoneBit);
}

void MeasurementAudioProcessor::captureInputStream (const float* const* inputs, int numInputs, int n, std::int64_t blockStart)
{
    // This half does not touch the sweep source, so it needs no inside count for
    // releaseSweepSource to watch.
    if (n <= 0 || inputs == nullptr || shuttingDown.load() || ! (measuring.load() && armed.load() && recording.load()))
        return;
    analyseInputBlock (inputs, numInputs, n, inputEventRing);
    // Tested again because the analysis above may have just ended the recording on clipping. The
    // metering goes on after this half has its frames, until the capture ends.
    if (! recording.load() || (streamsDone.load() & captureDoneBit) != 0)
        return;

    const auto blockEnd = blockStart + n;
    if (! captureStarted)
    {
        // A block that ends at or before the armed frame holds nothing to record.
        if (blockEnd <= armedCaptureFrame)
            return;
        captureStart.store (std::max (armedCaptureFrame, blockStart));
        captureStarted = true;
    }

    const auto start = captureStart.load();
    const auto capacity = (std::int64_t) recordingBuffer.getNumSamples();
    auto captured = capturedFrames.load();
    // The sum is the next input frame wanted. With an armed frame of 5000, a block of 512 at 4900
    // gives a skip of 100 and a count of 412.
    if (start + captured < blockEnd && captured < capacity)
    {
        const auto skip = std::max<std::int64_t> (0, start + captured - blockStart);
        // Cut to the room left in the recording, so the count of captured frames cannot pass the
        // buffer's size.
        const auto count = std::min<std::int64_t> (n - skip, capacity - captured);
        if (count > 0)
        {
            const int channels = std::min (numInputs, maxCaptureChannels);
            const float* table[maxCaptureChannels] = {};
            // The pointers move past the skipped frames; a null channel stays null, and
            // writeCaptureRing then records silence.
            for (int c = 0; c < channels; ++c)
                table[c] = inputs[c] != nullptr ? inputs[c] + skip : nullptr;
            writeCaptureRing (table, channels, (int) count);
            captured += count;
            capturedFrames.store (captured);
        }
    }

    // Until the output half has started, the end of the capture is unknown.
    const auto rendered = renderStart.load();
    if (rendered < 0)
        return;
    // The last rendered frame expressed in input frames, plus the plan's allowances. A render
    // start of 10000, a length of 480000, a ratio of 1 and an offset of 500 give 490500 before the
    // allowances are added.
    const auto mappedEnd = (std::int64_t) std::ceil ((double) (rendered + getRenderLength()) * mapRatio + mapOffset)
                           + driftAllowance + margin + lead;
    // A full buffer ends this half as well, since no later frame could be kept.
    if (start + captured >= mappedEnd || captured >= capacity)
        signalStreamDone (captureDoneBit);
}

void MeasurementAudioProcessor::signalStreamDone (std::int32_t bit) noexcept
{
    auto before = streamsDone.load();
    // A failed exchange reloads the value, so a bit set by the other half in between is not lost.
    // Afterwards it holds the state before this call's change.
    while ((before & bit) == 0 && ! streamsDone.compare_exchange_weak (before, before | bit))
    {
    }
    const auto other = bit == renderDoneBit ? captureDoneBit : renderDoneBit;
    // True only for the half that finishes second: it finds exactly the other bit set. A half that
    // signals again finds its own bit and raises nothing.
    if (before == other && ! clipped.load() && ! completeSignalled.exchange (true))
        completePending.store (true);
}

void MeasurementAudioProcessor::audioDeviceError (const juce::String&)
{
    recording.store (false);
    // An error in a pair capture is kept as a flag, which needs no place in the ring that the
    // output half pushes into.
    if (isPairCapture.load())
        pairDeviceError.store (true);
    else
        eventRing.push ({ MeasurementEvent::AudioError, 0.0f, 0 });
}

//==============================================================================
// Device start and stop

void MeasurementAudioProcessor::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    const juce::ScopedLock scope (lock);
    stoppedCallbacks.store (0);
    if (device == nullptr)
        return;

    const double rate = device->getCurrentSampleRate();
    const double current = sampleRate.load();
    if (rate != current || std::isnan (rate) || std::isnan (current))
    {
        sampleRate.store (rate);
        log (L::info, L::audio, "Sample rate changed to: " + plainNumber (rate) + " Hz");
        log (L::info, L::audio, "Sample rate changed - will need sweep file for " + plainNumber (rate) + " Hz");
        // The counts depend on the loaded sweep or on exact values, so they are worked out again
        // whenever the rate changes.
        computeSweepTiming();
    }
    else
    {
        log (L::info, L::audio, "Measurement audio device starting: sampleRate=" + plainNumber (rate) + " Hz (unchanged)");
    }

    const int blockSize = device->getCurrentBufferSizeSamples();
    // Feeds the waiting time in releaseSweepSource: 512 samples at 48000 make about 10.7 ms.
    if (blockSize > 0 && sampleRate.load() > 0.0)
        blockMilliseconds.store (blockSize * 1000.0 / sampleRate.load());
    // Grown here, before blocks arrive, because the block calls treat a buffer that is too small
    // as an error. It is not shrunk for a smaller block.
    if (blockSize > sssBuffer.getNumSamples())
        sssBuffer.setSize (1, blockSize);
    log (L::info, L::audio, "SSS buffer prepared for " + juce::String (blockSize) + " samples");
}

void MeasurementAudioProcessor::audioDeviceStopped()
{
    const juce::ScopedLock scope (lock);
    log (L::info, L::audio, "Measurement audio device stopped");
    // The stop waits for the transfer thread while the lock is held, so runTransfer must not take
    // this lock.
    stopMeasurement();
}

//==============================================================================
// Timing

void MeasurementAudioProcessor::computeSweepTiming()
{
    // A loaded source comes first, even when exact counts were set; those serve only while no
    // source is loaded.
    if (sweepSource != nullptr)
    {
        const auto& m = sweepSource->getSweepMetadata();
        takeLengthSamples = m.totalSamples;
        sweepStartSample = m.sweepStartSample;
        sweepLengthSamples = m.sweepEndSample - m.sweepStartSample;
        // What follows the sweep: a total of 1000 with the sweep from 100 to 900 gives a sweep of
        // 800 and a post-roll of 100.
        postRollSamples = m.totalSamples - m.sweepEndSample;
        log (L::info, L::audio, "Timing from sweep file: " + m.name);
    }
    else if (exactCounts)
    {
        log (L::info, L::audio, "Using exact pre-calculated sample counts");
        takeLengthSamples = sweepLengthSamples + sweepStartSample + postRollSamples;
    }
    else
    {
        log (L::info, L::audio, "WARNING: No sweep source available for timing calculation");
        // Only the total is zeroed; the other counts keep their last values.
        takeLengthSamples = 0;
    }

    // Everything below only builds log text, so it is skipped without a logger.
    if (logger == nullptr)
        return;
    const double rate = sampleRate.load();
    const auto line = [rate] (const char* what, std::int64_t samples) {
        return juce::String (what) + juce::String (samples) + " samples (" + plainNumber ((double) samples / rate) + "s)";
    };
    log (L::info, L::audio, "Timing calculated:");
    log (L::info, L::audio, line ("  Pre-roll: ", sweepStartSample));
    log (L::info, L::audio, line ("  Sweep: ", sweepLengthSamples));
    log (L::info, L::audio, line ("  Post-roll: ", postRollSamples));
    log (L::info, L::audio, line ("  Total: ", takeLengthSamples) + " - " + (exactCounts ? "exact counts" : "smooth number"));
}

void MeasurementAudioProcessor::getSweepTiming (SweepTiming& out) const
{
    const juce::ScopedLock scope (lock);
    out = {};
    if (sweepSource != nullptr)
    {
        const auto& m = sweepSource->getSweepMetadata();
        // The seconds come from the source's own rate and not the device's: 480000 samples at
        // 48000 give 10.
        out.sweepSeconds = (double) (m.sweepEndSample - m.sweepStartSample) / m.sampleRate;
        out.preSilenceSeconds = (double) m.sweepStartSample / m.sampleRate;
        out.postSilenceSeconds = (double) (m.totalSamples - m.sweepEndSample) / m.sampleRate;
        out.f1 = m.f1;
        out.f2 = m.f2;
        out.sampleRate = (std::int32_t) m.sampleRate;
        out.sweepSamples = (std::int32_t) m.sweepLengthSamples;
        out.preSilenceSamples = (std::int32_t) m.sweepStartSample;
        out.postSilenceSamples = (std::int32_t) (m.totalSamples - m.sweepEndSample);
        out.totalSamples = (std::int32_t) m.totalSamples;
        return;
    }
    const double rate = sampleRate.load();
    out.sweepSeconds = (double) sweepLengthSamples / rate;
    // Without a source these are the configured seconds, or those that setExactSampleCounts worked
    // out from its counts.
    out.preSilenceSeconds = preRollSeconds;
    out.postSilenceSeconds = postRollSeconds;
    out.f1 = 3.0;
    out.f2 = 24000.0;
    out.sampleRate = (std::int32_t) rate;
    out.sweepSamples = (std::int32_t) sweepLengthSamples;
    out.preSilenceSamples = (std::int32_t) sweepStartSample;
    out.postSilenceSamples = (std::int32_t) postRollSamples;
    out.totalSamples = (std::int32_t) takeLengthSamples;
}

void MeasurementAudioProcessor::setExactSampleCounts (std::int64_t preRoll, std::int64_t sweep, std::int64_t postRoll)
{
    const juce::ScopedLock scope (lock);
    // Makes computeSweepTiming keep these counts while no source is loaded; the total then stays
    // the sum of the three parts.
    exactCounts = true;
    sweepStartSample = preRoll;
    sweepLengthSamples = sweep;
    postRollSamples = postRoll;
    takeLengthSamples = preRoll + sweep + postRoll;
    preRollSeconds = (double) preRoll / sampleRate.load();
    postRollSeconds = (double) postRoll / sampleRate.load();
    log (L::info, L::audio, "Set exact sample counts:");
    log (L::info, L::audio, "  Pre-roll: " + juce::String (preRoll) + " samples");
    log (L::info, L::audio, "  Sweep: " + juce::String (sweep) + " samples");
    log (L::info, L::audio, "  Post-roll: " + juce::String (postRoll) + " samples");
    log (L::info, L::audio, "  Total: " + juce::String (takeLengthSamples) + " samples");
}

void MeasurementAudioProcessor::ensureSssBufferSize (int samples)
{
    // Grows only. The resize replaces memory that the callbacks render into, so it must not run
    // during a block.
    if (samples <= sssBuffer.getNumSamples())
        return;
    sssBuffer.setSize (1, samples);
    log (L::info, L::audio, "Resized sssBuffer to " + juce::String (samples) + " samples");
}

//==============================================================================
// Start

bool MeasurementAudioProcessor::startMeasurement (int channel, int takes, const MultiTakeProfile* profile)
{
    const double rate = sampleRate.load();
    log (L::info, L::audio, "Starting measurement on channel " + juce::String (channel) + " at sample rate "
                                + plainNumber (rate) + " Hz"
                                + (profile != nullptr ? " (multi-take, " + juce::String (takes) + " takes, take total "
                                                            + juce::String (profile->totalSamples) + ")"
                                                      : juce::String()));

    // Ending the old capture first also waits for callbacks to leave its source, which is replaced
    // below.
    if (recording.load() || measuring.load())
        stopMeasurement();
    // A decision still running for an earlier capture carries the old token, so deliverDecision
    // will drop its result.
    ++decisionToken;
    decisionPending = false;
    decisionHighPassEnabled = false;
    isGeoCapture = false;

    const int tableRate = tableRateForDeviceRate (rate);
    auto source = sweepResources != nullptr ? sweepResources->getSweepSource (tableRate, profile) : nullptr;
    sweepSource = std::move (source);

    // A failure here comes before any flag is raised or thread started, so telling the listener
    // and returning is enough.
    if (sweepSource == nullptr)
    {
        log (L::info, L::audio, "ERROR: No sweep source available for sample rate " + plainNumber (rate));
        if (listener != nullptr)
            listener.load()->error ("No sweep file available for sample rate " + plainNumber (rate) + " Hz");
        return false;
    }
    // The source was looked up by the table rate but is prepared with the rate the device really
    // runs at.
    if (! sweepSource->prepareToPlay (512, rate))
    {
        log (L::info, L::audio, "ERROR: Failed to prepare sweep source");
        if (listener != nullptr)
            listener.load()->error ("Failed to prepare sweep playback");
        releaseSweepSource();
        return false;
    }

    // Must follow the loading of the source, whose metadata gives the take length used for the
    // extended total below.
    computeSweepTiming();
    extraPlays = 0;
    extendedTotalSamples = 0;

    if (profile == nullptr)
    {
        const auto* row = singleSweepProfileForRate (tableRate);
        if (deviceLayer != nullptr && deviceLayer->isCurrentDeviceAggregate() && row != nullptr)
        {
            extraPlays = 1;
            // One whole take, then the second up to one second past its sweep. A row with rate
            // 48000, sweep 480000, start silence 48000 and total 600000 gives 1176000 samples.
            extendedTotalSamples = (std::int64_t) row->rate + row->sweepSamples + row->startSilence + row->totalSamples;
            log (L::info, L::audio, "Clock-drift reference active: capture extended to " + juce::String (extendedTotalSamples)
                                        + " samples (" + juce::String ((double) extendedTotalSamples / rate, 1) + "s)");
        }
    }
    else if (takes >= 2)
    {
        // Two takes are the most that is played here, so a request for five is treated like a
        // request for two.
        extraPlays = 1;
        extendedTotalSamples = 2 * takeLengthSamples;
        log (L::info, L::audio, "Multi-take capture: 2 takes, " + juce::String (extendedTotalSamples) + " samples ("
                                    + juce::String ((double) extendedTotalSamples / rate, 1) + "s)");
    }

    startPreparedCapture (channel);
    log (L::info, L::audio, "Measurement started: totalSamples=" + juce::String (takeLengthSamples) + " ("
                                + plainNumber ((double) takeLengthSamples / rate) + "s)");
    return true;
}

bool MeasurementAudioProcessor::startGeoMeasurement (int channel, std::unique_ptr<ISweepSource> source, int takes)
{
    isGeoCapture = true;
    ++decisionToken;
    decisionPending = false;
    const double rate = sampleRate.load();
    log (L::info, L::audio, "Starting GEO measurement on channel " + juce::String (channel) + " at sample rate "
                                + plainNumber (rate) + " Hz" + (takes >= 2 ? " (multi-take, 2 takes)" : ""));
    if (recording.load() || measuring.load())
        stopMeasurement();
    // Lets finishTwoStreamCapture filter the samples before the slope decision; startMeasurement
    // switches it off again.
    decisionHighPassEnabled = true;

    if (source == nullptr)
    {
        log (L::info, L::audio, "ERROR: No custom geo sweep source supplied");
        if (listener != nullptr)
            listener.load()->error ("No geo sweep source available");
        return false;
    }
    // The processor owns the source from here on, also when preparing it fails and it is released
    // at once.
    sweepSource = std::move (source);
    if (! sweepSource->prepareToPlay (512, rate))
    {
        log (L::info, L::audio, "ERROR: Failed to prepare geo sweep source");
        if (listener != nullptr)
            listener.load()->error ("Failed to prepare geo sweep playback");
        releaseSweepSource();
        return false;
    }

    computeSweepTiming();
    extraPlays = 0;
    extendedTotalSamples = 0;
    // A geometry capture holds two takes at most.
    if (takes >= 2)
    {
        extraPlays = 1;
        extendedTotalSamples = 2 * takeLengthSamples;
        log (L::info, L::audio, "Geo multi-take capture: 2 takes, " + juce::String (extendedTotalSamples) + " samples ("
                                    + juce::String ((double) extendedTotalSamples / rate, 1) + "s)");
    }

    startPreparedCapture (channel);
    log (L::info, L::audio, "Geo measurement started: totalSamples=" + juce::String (takeLengthSamples) + " ("
                                + plainNumber ((double) takeLengthSamples / rate) + "s)");
    return true;
}

void MeasurementAudioProcessor::startPreparedCapture (int channel)
{
    // The order below matters: buffer and counters are ready before the transfer thread starts,
    // and the thread runs before recording is raised, because the audio callbacks write as soon as
    // the flags allow it.
    const auto renderLength = getRenderLength();
    auto capacity = armTwoStreamCapture (renderLength);
    // The arm answers 0 when there is no pair to record; a single device captures exactly as many
    // samples as it plays.
    if (capacity < 1)
        capacity = renderLength;
    auto buffer = preallocateRecordingBuffer (logger, capacity);

    captureRing.reset();
    ringOverflow.store (false);
    ringOverflowSeen.store (false);
    // Events left over from an earlier capture would otherwise reach the listener as news of this
    // one.
    eventRing.discardAll();
    inputEventRing.discardAll();
    pairDeviceError.store (false);

    {
        const juce::ScopedLock scope (lock);
        // Swapped under the lock, while the old buffer is freed only at the end of the method,
        // after the lock has been released.
        std::swap (recordingBuffer, buffer);
        playIndex = 0;
        outputChannel = channel;
        sweepSounding.store (false);
        renderedSamples.store (0);
        transferredSamples.store (0);
        // -1 marks that no block has been recorded yet; the callbacks store a position only over a
        // negative value.
        firstBlockStreamPosition.store (-1);
        completeSignalled.store (false);
        completePending.store (false);
        transferDone.store (false);
        clipped.store (false);
        blockErrorRaised.store (false);
        lastProgress = 0.0;
        findings = {};
        sweepSource->resetPosition();
    }

    transferThread = std::make_unique<DataTransferThread> (*this);
    lastLoggedTransfer = 0;
    transferThread->startThread();

    // Allocating the buffer and starting the thread took time in which the output ran on, so the
    // armed frames are checked again just before recording starts.
    moveTwoStreamArmToNow();
    recording.store (true);
    // Raised last, since the callbacks test it first and then expect everything else to be in
    // place.
    measuring.store (true);
    if (listener != nullptr)
        listener.load()->started();
}

void MeasurementAudioProcessor::moveTwoStreamArmToNow()
{
    auto* const clock = pairClock();
    if (! armed.load() || ! isPairCapture.load() || clock == nullptr)
        return;
    const auto moved = moveTwoStreamArm (armPlan, clock->framesForSide (pairOutputSide), sampleRate.load());
    // An unchanged render frame means that the plan still lies far enough ahead.
    if (moved.armedRenderFrame == armPlan.armedRenderFrame)
        return;
    log (L::info, L::audio, "Two-stream capture armed on: render F_out " + juce::String (moved.armedRenderFrame) + ", capture F_in "
                              + juce::String (moved.armedCaptureFrame) + " (the output ran "
                              + juce::String (moved.armedRenderFrame - armPlan.armedRenderFrame) + " frames while the capture began)");
    // The plan and the two frames change together, before recording is raised; both halves test
    // that flag before they read the frames.
    armPlan = moved;
    armedRenderFrame = moved.armedRenderFrame;
    armedCaptureFrame = moved.armedCaptureFrame;
}

void MeasurementAudioProcessor::setPairDeviceManager (WizardAudioDeviceManager* manager)
{
    // A null manager removes the clock, and captures then run as on a single device.
    ownPairClock = manager != nullptr ? makeDeviceManagerPairClock (*manager) : nullptr;
}


MeasurementAudioProcessor::PairClock* MeasurementAudioProcessor::pairClock() noexcept
{
    // A clock supplied from outside takes precedence over the one built on the device manager.
    return suppliedPairClock != nullptr ? suppliedPairClock : ownPairClock.get();
}

std::int64_t MeasurementAudioProcessor::armTwoStreamCapture (std::int64_t renderLength)
{
    // Answers the frames the recording must hold, or 0 without a pair. The results of an earlier
    // pair capture are cleared in either case, so they cannot be taken for this one's.
    cutDone = false;
    rawCapture.setSize (0, 0);
    publishedAlign = {};
    publishedReport = {};
    streamsDone.store (0);
    renderStart.store (-1);
    captureStart.store (-1);
    cutInputFrame = -1;
    renderStarted = false;
    captureStarted = false;
    capturedFrames.store (0);

    auto* const clock = pairClock();
    // Lowered before the checks, so that after an early return pollCompletion finishes the capture
    // as a plain one.
    armed.store (false);
    isPairCapture.store (clock != nullptr && clock->isPair());
    const double fs = sampleRate.load();
    if (! isPairCapture.load() || renderLength < 1 || ! (fs > 0.0))
        return 0;

    TwoStreamArmFacts facts;
    facts.sampleRate = fs;
    facts.renderLength = renderLength;
    facts.inputBufferSize = clock->bufferSizeForSide (pairInputSide);
    facts.outputBufferSize = clock->bufferSizeForSide (pairOutputSide);
    // Epoch and time are kept because completion asks for the clock's behaviour from this moment
    // to the end.
    armEpoch = clock->deviceManager().currentEpoch();
    armTimeNs = monotonicNowNs();
    // The two positions are read directly one after the other, as time spent between them would
    // look like an offset between the streams.
    facts.outputFrames = clock->framesForSide (pairOutputSide);
    facts.inputFrames = clock->framesForSide (pairInputSide);
    facts.fit = clock->clockVerdict();

    const auto plan = planTwoStreamArm (facts);
    armPlan = plan;
    mapRatio = plan.mapRatio;
    mapOffset = plan.mapOffset;
    margin = plan.margin;
    driftAllowance = plan.driftAllowance;
    lead = plan.lead;
    armedRenderFrame = plan.armedRenderFrame;
    armedCaptureFrame = plan.armedCaptureFrame;
    clock->setHistorySeconds (plan.historySeconds);
    // Copied now, so a change of the setting during the capture does not affect its map.
    longBaselineAllowedAtArm = longBaselineAllowed;
    // Raised after the frames and the map are stored, since both halves read those only when
    // armed.
    armed.store (true);

    log (L::info, L::audio, "Two-stream capture armed: render F_out " + juce::String (armedRenderFrame) + ", capture F_in "
                              + juce::String (armedCaptureFrame) + ", capacity " + juce::String (plan.capacity) + " (margin "
                              + juce::String (margin) + ", drift " + juce::String (driftAllowance) + ", map "
                              + (plan.mapFromFit ? "fit" : "counters") + ")");
    return plan.capacity;
}

juce::AudioBuffer<float> MeasurementAudioProcessor::preallocateRecordingBuffer (WizardDebugLogger* log, std::int64_t samples)
{
    // 262144 samples of four bytes make one megabyte, so 600000 samples are logged as 2.
    if (log != nullptr)
        log->log (L::info, L::audio, "Pre-allocating recording buffer: " + juce::String (samples) + " samples ("
                                         + juce::String (samples / 262144) + " MB)");
    // The buffer takes an int length, so a negative count becomes 0 and a larger one the biggest
    // int.
    juce::AudioBuffer<float> buffer (1, (int) std::clamp<std::int64_t> (samples, 0, std::numeric_limits<int>::max()));
    // Samples that are never transferred then read as silence.
    buffer.clear();
    return buffer;
}

//==============================================================================
// Stop, abort, release

void MeasurementAudioProcessor::stopMeasurement()
{
    log (L::info, L::audio, "Stopping measurement");
    // The job of a pending decision keeps its old token and no longer matches.
    decisionToken += 2;
    decisionPending = false;
    resetCapture (true);
    log (L::info, L::audio, "Measurement stopped and state reset");
}

void MeasurementAudioProcessor::abortMeasurement()
{
    log (L::info, L::audio, "Aborting measurement (error path - no stopped callback)");
    ++decisionToken;
    decisionPending = false;
    resetCapture (false);
}

void MeasurementAudioProcessor::resetCapture (bool tellListener)
{
    // The flags fall first, so new blocks do nothing; the release then waits for a block already
    // past its tests. The counters are zeroed last, when the callbacks and the transfer thread no
    // longer move them.
    measuring.store (false);
    recording.store (false);
    sweepSounding.store (false);
    releaseSweepSource();
    if (transferThread != nullptr)
    {
        transferThread->signalThreadShouldExit();
        transferThread->waitForThreadToExit (5000);
        // If the five seconds above were not enough, the thread's destructor goes on waiting.
        transferThread.reset();
    }
    renderedSamples.store (0);
    transferredSamples.store (0);
    completeSignalled.store (false);
    completePending.store (false);
    transferDone.store (false);
    clipped.store (false);
    blockErrorRaised.store (false);
    armed.store (false);
    streamsDone.store (0);
    if (tellListener && listener != nullptr)
        listener.load()->stopped();
}

void MeasurementAudioProcessor::releaseSweepSource()
{
    std::atomic_thread_fence (std::memory_order_seq_cst);
    const auto first = callbackCounter.load();
    const auto firstOutput = outputCallbackCounter.load();
    // Twenty blocks, but at least 250 ms: blocks of 10.7 ms get 250, while 2048 samples at 48000
    // last 42.7 ms and get 854.
    const double budget = std::max (250.0, std::ceil (20.0 * blockMilliseconds.load()));

    const auto stillInside = [&] {
        const auto now = callbackCounter.load();
        const auto nowOutput = outputCallbackCounter.load();
        // Only an odd count that has not moved means that the same callback is still inside.
        // Starting from 7, another 7 is that callback; 8 or 9 shows that it has left, and a later
        // one already sees the lowered flags.
        return (now == first && (now & 1) != 0) || (nowOutput == firstOutput && (nowOutput & 1) != 0);
    };

    if (stillInside())
    {
        const double deadline = juce::Time::getMillisecondCounterHiRes() + budget;
        while (stillInside())
        {
            if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            {
                // Moving the pointer leaves the object where it is, so the late callback can go on
                // using it. A later release that finds no callback inside frees it.
                if (sweepSource != nullptr)
                    parkedSweepSources.push_back (std::move (sweepSource));
                log (L::info, L::audio, "WARNING: an audio callback was still running after " + plainNumber (budget)
                                            + " ms - sweep source parked, not destroyed");
                return;
            }
            juce::Thread::sleep (1);
        }
    }

    if (sweepSource != nullptr)
    {
        sweepSource->releaseResources();
        sweepSource.reset();
    }
    // No callback from before this call is still inside, so sources parked by earlier releases can
    // go too.
    parkedSweepSources.clear();
}

//==============================================================================
// Transfer

void MeasurementAudioProcessor::runTransfer (juce::Thread& thread)
{
    // The default time-sharing class, whatever the starting thread ran at; a refusal leaves
    // the inherited class, which still works.
    Platform::setCurrentThreadScheduling ({ SCHED_OTHER, 0 });
    log (L::info, L::audio, "Transfer thread started");
    while (! thread.threadShouldExit())
    {
        transferReadySamples();
        if (completePending.load())
        {
            // Samples written before the signal may still be in the ring, so it is emptied before
            // the thread ends.
            while (captureRing.getNumReady() > 0)
                transferReadySamples();
            log (L::info, L::audio, "Transfer thread: Final recording position: " + juce::String (transferredSamples.load())
                                        + " samples");
            // Stored after the last copy, because pollCompletion reads the recording as soon as it
            // sees this flag.
            transferDone.store (true);
            completePending.store (false);
            break;
        }
        // The exchange clears the flag, so an overflow that lasts gives at most one line per pass.
        if (ringOverflow.exchange (false))
            log (L::error, L::gen, "Ring buffer overflow detected in transfer thread");
        thread.wait (1);
    }
    log (L::info, L::audio, "Transfer thread exiting");
}

void MeasurementAudioProcessor::transferReadySamples()
{
    const int ready = captureRing.getNumReady();
    if (ready <= 0)
        return;

    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    captureRing.prepareToRead (ready, start1, size1, start2, size2);
    const auto* ring = captureRingBuffer.getReadPointer (0);
    auto written = transferredSamples.load();
    const auto length = (std::int64_t) recordingBuffer.getNumSamples();
    const auto copy = [&] (int start, int size) {
        // Cut at the end of the recording: with a length of 1000 and 900 written, a part of 256
        // copies 100 samples and the next part copies none.
        const auto n = (int) std::clamp<std::int64_t> (length - written, 0, size);
        if (n > 0)
            std::memcpy (recordingBuffer.getWritePointer (0, (int) written), ring + start, (size_t) n * sizeof (float));
        written += n;
    };
    copy (start1, size1);
    copy (start2, size2);
    transferredSamples.store (written);
    // Releases everything that was ready, including samples dropped past the end. Otherwise the
    // ring would never empty and the draining loop in runTransfer would not end.
    captureRing.finishedRead (size1 + size2);

    // Logs about once for each second of audio.
    if (written - lastLoggedTransfer > sampleRate.load())
    {
        log (L::info, L::audio, "Transfer thread: " + juce::String (written) + " / " + juce::String (length)
                                    + " samples recorded");
        lastLoggedTransfer = written;
    }
}

//==============================================================================
// Completion

void MeasurementAudioProcessor::pollCompletion()
{
    // Errors and progress are passed on from here, so the listener hears them on the polling
    // thread and not on an audio thread.
    if (pairDeviceError.exchange (false) && listener != nullptr)
        listener.load()->error ("Audio error occurred");

    MeasurementEvent event;
    // Both rings are emptied even without a listener, so old events do not pile up.
    while (inputEventRing.pop (event))
        if (listener != nullptr && event.kind == MeasurementEvent::InputClipping)
            listener.load()->error ("Input clipping detected");

    while (eventRing.pop (event))
    {
        if (listener == nullptr)
            continue;
        if (event.kind == MeasurementEvent::InputClipping)
            listener.load()->error ("Input clipping detected");
        else if (event.kind == MeasurementEvent::AudioError)
            listener.load()->error ("Audio error occurred");
        else if (event.kind == MeasurementEvent::Progress)
            listener.load()->progress ((double) event.value);
    }

    // Checked after the events, so errors and progress reach the listener before the completion. A
    // listener that aborts on an error clears this flag, and the capture then does not complete.
    // The exchange makes the completion run once.
    if (! transferDone.exchange (false))
        return;

    if (armed.load())
        completeTwoStreamCapture();
    else
        finalizeRecording();
    // Runs even while a decision is still out; the decision works on its own copy of the samples,
    // and the later cut uses values stored for it.
    stopAfterCompletion();
}

void MeasurementAudioProcessor::completeTwoStreamCapture()
{
    auto* const clock = pairClock();
    const auto renderLength = getRenderLength();
    const auto fout = renderStart.load(), fin = captureStart.load();
    const auto captured = std::min<std::int64_t> (recordingBuffer.getNumSamples(), transferredSamples.load());
    // Without a clock or without both start frames no map can be built, so the recording is
    // finished uncut.
    if (clock == nullptr || fout < 0 || fin < 0 || renderLength < 1)
    {
        finalizeRecording();
        return;
    }
    cutRenderLength = renderLength;
    cutCaptureStart = fin;
    // Kept separately, because transferredSamples is zeroed before a decision comes back.
    cutCapturedFrames = captured;

    std::int32_t takeSpan = 0;
    try
    {
        auto& streams = clock->deviceManager();
        TwoStreamClockMapInputs in;
        const auto now = monotonicNowNs();
        in.window = streams.clockVerdict (armEpoch, armTimeNs, now);
        // Clock steps split the window into stretches that are fitted one by one: steps at t1 and
        // t2 give the pieces arm to t1, t1 to t2 and t2 to now.
        if (in.window && in.window->pointCount >= 1 && in.window->stepCount >= 1)
        {
            auto start = armTimeNs;
            for (const auto& step : in.window->steps)
            {
                in.pieces.push_back (streams.clockVerdict (armEpoch, start, step.hostTimeNs));
                start = step.hostTimeNs;
            }
            in.pieces.push_back (streams.clockVerdict (armEpoch, start, now));
        }
        in.longBaseline = clock->clockVerdict (in.longBaselineStepCount);
        in.longBaselineAllowed = longBaselineAllowedAtArm;
        in.armRatio = mapRatio;
        in.armOffset = mapOffset;
        in.renderStart = fout;
        in.captureStart = fin;
        in.renderLength = renderLength;
        in.takeLength = takeLengthSamples;
        in.sweepStartSample = sweepStartSample;

        auto map = buildTwoStreamClockMap (in);
        map.report.epochKey = clock->epochKey();
        applyStreamCounters (map.report, streams.streamOffsets (armEpoch, armTimeNs), clock->bufferSizeForSide (pairInputSide),
                             clock->bufferSizeForSide (pairOutputSide));
        workingAlign = std::move (map.align);
        workingReport = std::move (map.report);
        takeSpan = map.takeSpan;
    }
    catch (...)
    {
        // A failure while the map is built still completes the capture, cut without slope
        // correction.
        workingAlign.slopeCorrection = false;
        cutAndFinalize();
        return;
    }

    // Without a known slope or without samples there is nothing to decide, so the cut follows at
    // once.
    if (! workingAlign.slopeKnown || captured < 1)
    {
        cutAndFinalize();
        return;
    }
    decisionTakeSpan = takeSpan;
    finishTwoStreamCapture();
}

void MeasurementAudioProcessor::cutAndFinalize()
{
    cutTwoStreamCapture();
    // Makes finalizeRecording judge the transfer by the frames captured, since the buffer now has
    // the length of the cut.
    finalizingAfterCut = true;
    finalizeRecording();
    finalizingAfterCut = false;
}

void MeasurementAudioProcessor::finishTwoStreamCapture()
{
    const auto token = ++decisionToken;
    decisionPending = true;
    const auto count = (size_t) std::max<std::int64_t> (0, std::min<std::int64_t> (cutCapturedFrames, recordingBuffer.getNumSamples()));
    // The job gets its own copy, because it runs on another thread and filters the samples in
    // place; the recording must stay as captured.
    std::vector<float> samples (count);
    if (count > 0 && recordingBuffer.getNumChannels() > 0)
        std::memcpy (samples.data(), recordingBuffer.getReadPointer (0), count * sizeof (float));
    // The cutoff is 0 unless the capture switched the high-pass on, as a geometry capture does.
    const double cutoff = decisionHighPassEnabled && decisionHighPassCutoff > 0.0 ? decisionHighPassCutoff : 0.0;
    const double fs = sampleRate.load();

    // The job takes copies of all it needs, along with a shared hold on the alive flag, which
    // stays readable after the processor is gone.
    decisionPool.addJob ([this, samples = std::move (samples), cutoff, fs, span = decisionTakeSpan, align = workingAlign,
                          token, stillAlive = alive]() mutable {
        SlopeDecision decision;
        bool success = true;
        try
        {
            highPassFourthOrder (samples.data(), samples.size(), cutoff, fs);
            decision = assessCaptureIntegrity (samples.data(), (int) samples.size(), align, span, 0, 1.0);
        }
        catch (...)
        {
            // A failed job still posts an answer. Without one the decision would stay pending and
            // the listener would not hear of the completion.
            decision = {};
            success = false;
        }
        // Delivered on the message thread, because the pending flag, the token and the working
        // report are plain members. The alive flag has to be tested before the processor is
        // touched.
        juce::MessageManager::callAsync ([this, decision, success, token, stillAlive] {
            if (*stillAlive)
                deliverDecision (decision, success, token);
        });
    });
}

void MeasurementAudioProcessor::deliverDecision (const SlopeDecision& decision, bool success, std::uint64_t token)
{
    // Drops results of a capture that was stopped, aborted or replaced: a job started with token 5
    // no longer matches after a stop has moved the token to 7.
    if (! decisionPending || token != decisionToken)
        return;
    decisionPending = false;
    if (success)
    {
        workingReport.decision = decision;
        workingReport.decided = true;
    }
    else
    {
        workingAlign.slopeCorrection = false;
        log (L::info, L::audio, "Two-stream D-3 decision failed on the decision thread - the capture completes undecided, "
                              "cut on its fit line (no slope correction)");
    }
    cutAndFinalize();
}

void MeasurementAudioProcessor::cutTwoStreamCapture()
{
    auto cut = cutTwoStreamRecording (recordingBuffer, cutCapturedFrames, cutRenderLength, workingAlign, workingReport);
    workingReport.truncatedFrames = cut.truncatedFrames;
    workingReport.missingLeadFrames = cut.missingLeadFrames;
    // Built now, because the report and the alignment are moved away below.
    const auto line = twoStreamCutLogLine (workingReport, workingAlign, cut);
    {
        // The cut itself was made before the lock was taken; only the exchange of the buffers
        // happens under it.
        const juce::ScopedLock scope (lock);
        rawCapture = std::move (recordingBuffer);
        // Shortened to the frames really captured, with the contents kept.
        rawCapture.setSize (1, (int) std::max<std::int64_t> (0, std::min<std::int64_t> (cutCapturedFrames, rawCapture.getNumSamples())), true);
        recordingBuffer = std::move (cut.recording);
        // When no frame fell inside the cut, the recording is plain silence.
        if (! cut.anyCopied)
            recordingBuffer.clear();
    }
    // The cut start counts from the first captured frame: a capture start of 5000 and a cut start
    // of 1200 give input frame 6200.
    cutInputFrame = cutCaptureStart + cut.cutStart;
    publishedAlign = std::move (workingAlign);
    workingAlign = {};
    publishedReport = std::move (workingReport);
    workingReport = {};
    cutDone = true;
    log (L::info, L::audio, line);
}

void MeasurementAudioProcessor::finalizeRecording()
{
    const auto length = (std::int64_t) recordingBuffer.getNumSamples();
    // After a cut the transfer is judged against what the capture half recorded; frames the
    // capture lacks show in the map report (truncated, missing lead).
    const auto transferred = finalizingAfterCut ? cutCapturedFrames : transferredSamples.load();
    // The findings are filled in before the listener is called, so it can read them from its
    // callback.
    findings.ringOverflowed = ringOverflowSeen.load();
    findings.transferredSamples = transferred;
    findings.recordingSamples = finalizingAfterCut ? cutCapturedFrames : length;
    findings.finalized = true;
    if (! finalizingAfterCut && transferred != length)
        log (L::info, L::audio, "Warning: Transfer may be incomplete - transferred " + juce::String (transferred) + " of "
                                    + juce::String (length) + " samples");
    if (listener != nullptr)
        listener.load()->completed();
    log (L::info, L::audio, "Recording finalized: " + juce::String (length) + " samples (buffer size)");
}

void MeasurementAudioProcessor::stopAfterCompletion()
{
    measuring.store (false);
    recording.store (false);
    sweepSounding.store (false);
    releaseSweepSource();
    if (transferThread != nullptr)
    {
        // The thread was seen to finish its work, so it leaves by itself and gets no exit signal.
        transferThread->waitForThreadToExit (1000);
        transferThread.reset();
    }
    // Clears less than resetCapture and does not call stopped; the clipping and arm flags keep
    // their values until the next start.
    renderedSamples.store (0);
    transferredSamples.store (0);
    completeSignalled.store (false);
}
} // namespace RezovErizo::Wizard
