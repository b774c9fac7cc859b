#include "wizard/audio/capture/measurement_audio_processor.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/thread_priority.h"
#include "wizard/audio/capture/measurement_log_numbers.h"
#include "wizard/audio/capture/sweep_resource_manager.h"
#include "wizard/settings/wizard_config.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <sched.h>

namespace RezovErizo::Wizard
{
using L = WizardDebugLogger;

MeasurementProcessorSettings MeasurementProcessorSettings::fromWizardConfig()
{
    const auto& config = WizardConfig::instance();
    MeasurementProcessorSettings settings;
    settings.ringBufferSize = config.ringBufferSize;
    settings.preRollSeconds = config.preRollDurationSeconds;
    settings.postRollSeconds = config.postRollDurationSeconds;
    return settings;
}

int MeasurementProcessorSettings::ringSamplesForRate (double rate) const
{
    const double base = ringBufferSize > 0 ? ringBufferSize : WizardConfig::defaultRingBufferSize;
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
    shuttingDown.store (true);
    stopMeasurement();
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
    return extraPlays > 0 ? extendedTotalSamples : takeLengthSamples;
}

//==============================================================================
// Audio thread

void MeasurementAudioProcessor::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                                  float* const* outputs, int numOutputs, int n,
                                                                  const juce::AudioIODeviceCallbackContext&)
{
    callbackCounter.fetch_add (1);
    std::atomic_thread_fence (std::memory_order_seq_cst);
    struct LeaveCount
    {
        std::atomic<std::uint64_t>& counter;
        ~LeaveCount() { counter.fetch_add (1); }
    } leave { callbackCounter };

    if (shuttingDown.load() || inputs == nullptr || outputs == nullptr || n <= 0)
        return;

    for (int channel = 0; channel < numOutputs; ++channel)
        if (outputs[channel] != nullptr)
            juce::FloatVectorOperations::clear (outputs[channel], n);

    if (! measuring.load())
        return;
    if (! recording.load())
    {
        sweepSounding.store (false);
        return;
    }

    auto* const source = sweepSource.get();
    if (n > sssBuffer.getNumSamples() || sssBuffer.getNumChannels() < 1 || source == nullptr)
    {
        raiseBlockError();
        return;
    }

    const auto playedBefore = renderedSamples.load();
    juce::FloatVectorOperations::clear (sssBuffer.getWritePointer (0), n);
    renderSweepBlock (*source, 0, n);

    const auto p = playedBefore - (std::int64_t) playIndex * takeLengthSamples;
    sweepSounding.store (p >= sweepStartSample && p < sweepStartSample + sweepLengthSamples);

    if (outputChannel >= 0 && outputChannel < numOutputs && outputs[outputChannel] != nullptr)
        juce::FloatVectorOperations::multiply (outputs[outputChannel], sssBuffer.getReadPointer (0), outputGain.load(), n);

    if (firstBlockStreamPosition.load() < 0)
        firstBlockStreamPosition.store (blockStreamPosition);

    writeCaptureRing (inputs, numInputs, n);
    analyseInputBlock (inputs, numInputs, n, eventRing);

    const auto newPlayed = renderedSamples.fetch_add (n) + n;
    const auto renderLength = getRenderLength();
    if (newPlayed >= renderLength && ! clipped.load() && ! completeSignalled.exchange (true))
        completePending.store (true);

    const double fraction = renderLength > 0 ? (double) newPlayed / (double) renderLength : 0.0;
    if (listener != nullptr && (int) (100.0 * fraction) != (int) (100.0 * lastProgress))
    {
        lastProgress = fraction;
        eventRing.push ({ MeasurementEvent::Progress, (float) fraction, 0 });
    }
}

void MeasurementAudioProcessor::raiseBlockError() noexcept
{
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

    if (playIndex < extraPlays)
    {
        const auto boundary = (std::int64_t) (playIndex + 1) * takeLengthSamples;
        const auto played = renderedSamples.load();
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
    captureRing.prepareToWrite (n, start1, size1, start2, size2);
    if (size1 + size2 < n)
    {
        ringOverflow.store (true);
        // Blocks after the completing one fall beyond the recording: their loss costs nothing.
        if (! completeSignalled.load())
            ringOverflowSeen.store (true);
    }

    const int channel = inputChannel.load();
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
    captureRing.finishedWrite (size1 + size2);
}

void MeasurementAudioProcessor::analyseInputBlock (const float* const* inputs, int numInputs, int n,
                                                   MeasurementEventRing& target) noexcept
{
    const int channel = inputChannel.load();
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
    deviceLayer->pushInputLevel ({ MeasurementEvent::InputLevel, rms, (std::int32_t) (1.0e6f * peak) });

    if (peak >= clipLevel && ! clipped.exchange (true))
    {
        recording.store (false);
        target.push ({ MeasurementEvent::InputClipping, 0.0f, 0 });
    }
    deviceLayer->pushSpectrumBlock (samples, n);
}

void MeasurementAudioProcessor::renderOutputStream (float* const* outputs, int numOutputs, int numSamples, std::int64_t)
{
    for (int channel = 0; channel < numOutputs; ++channel)
        if (outputs[channel] != nullptr)
            juce::FloatVectorOperations::clear (outputs[channel], numSamples);
}

void MeasurementAudioProcessor::captureInputStream (const float* const*, int, int, std::int64_t) {}

void MeasurementAudioProcessor::audioDeviceError (const juce::String&)
{
    recording.store (false);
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
        computeSweepTiming();
    }
    else
    {
        log (L::info, L::audio, "Measurement audio device starting: sampleRate=" + plainNumber (rate) + " Hz (unchanged)");
    }

    const int blockSize = device->getCurrentBufferSizeSamples();
    if (blockSize > 0 && sampleRate.load() > 0.0)
        blockMilliseconds.store (blockSize * 1000.0 / sampleRate.load());
    if (blockSize > sssBuffer.getNumSamples())
        sssBuffer.setSize (1, blockSize);
    log (L::info, L::audio, "SSS buffer prepared for " + juce::String (blockSize) + " samples");
}

void MeasurementAudioProcessor::audioDeviceStopped()
{
    const juce::ScopedLock scope (lock);
    log (L::info, L::audio, "Measurement audio device stopped");
    stopMeasurement();
}

//==============================================================================
// Timing

void MeasurementAudioProcessor::computeSweepTiming()
{
    if (sweepSource != nullptr)
    {
        const auto& m = sweepSource->getSweepMetadata();
        takeLengthSamples = m.totalSamples;
        sweepStartSample = m.sweepStartSample;
        sweepLengthSamples = m.sweepEndSample - m.sweepStartSample;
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
        takeLengthSamples = 0;
    }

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
    exactCounts = true;
    sweepStartSample = preRoll;
    sweepLengthSamples = sweep;
    postRollSamples = postRoll;
    takeLengthSamples = preRoll + sweep + postRoll;
    preRollSeconds = (double) preRoll / sampleRate.load();
    postRollSeconds = (double) postRoll / sampleRate.load();
}

void MeasurementAudioProcessor::ensureSssBufferSize (int samples)
{
    if (samples > sssBuffer.getNumSamples())
        sssBuffer.setSize (1, samples);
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

    if (recording.load() || measuring.load())
        stopMeasurement();

    const int tableRate = tableRateForDeviceRate (rate);
    auto source = sweepResources != nullptr ? sweepResources->getSweepSource (tableRate, profile) : nullptr;
    sweepSource = std::move (source);

    if (sweepSource == nullptr)
    {
        log (L::info, L::audio, "ERROR: No sweep source available for sample rate " + plainNumber (rate));
        if (listener != nullptr)
            listener.load()->error ("No sweep file available for sample rate " + plainNumber (rate) + " Hz");
        return false;
    }
    if (! sweepSource->prepareToPlay (512, rate))
    {
        log (L::info, L::audio, "ERROR: Failed to prepare sweep source");
        if (listener != nullptr)
            listener.load()->error ("Failed to prepare sweep playback");
        releaseSweepSource();
        return false;
    }

    computeSweepTiming();
    extraPlays = 0;
    extendedTotalSamples = 0;

    if (profile == nullptr)
    {
        const auto* row = singleSweepProfileForRate (tableRate);
        if (deviceLayer != nullptr && deviceLayer->isCurrentDeviceAggregate() && row != nullptr)
        {
            extraPlays = 1;
            extendedTotalSamples = (std::int64_t) row->rate + row->sweepSamples + row->startSilence + row->totalSamples;
            log (L::info, L::audio, "Clock-drift reference active: capture extended to " + juce::String (extendedTotalSamples)
                                        + " samples (" + juce::String ((double) extendedTotalSamples / rate, 1) + "s)");
        }
    }
    else if (takes >= 2)
    {
        extraPlays = 1;
        extendedTotalSamples = 2 * takeLengthSamples;
        log (L::info, L::audio, "Multi-take capture: 2 takes, " + juce::String (extendedTotalSamples) + " samples ("
                                    + juce::String ((double) extendedTotalSamples / rate, 1) + "s)");
    }

    const auto renderLength = getRenderLength();
    auto capacity = armTwoStreamCapture (renderLength);
    if (capacity < 1)
        capacity = renderLength;
    auto buffer = preallocateRecordingBuffer (logger, capacity);

    captureRing.reset();
    ringOverflow.store (false);
    ringOverflowSeen.store (false);
    eventRing.discardAll();

    {
        const juce::ScopedLock scope (lock);
        std::swap (recordingBuffer, buffer);
        playIndex = 0;
        outputChannel = channel;
        sweepSounding.store (false);
        renderedSamples.store (0);
        transferredSamples.store (0);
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

    recording.store (true);
    measuring.store (true);
    if (listener != nullptr)
        listener.load()->started();
    log (L::info, L::audio, "Measurement started: totalSamples=" + juce::String (takeLengthSamples) + " ("
                                + plainNumber ((double) takeLengthSamples / rate) + "s)");
    return true;
}

std::int64_t MeasurementAudioProcessor::armTwoStreamCapture (std::int64_t)
{
    // A capture across two devices needs the pair's clock map, which this processor does not
    // make yet: every capture records the single device's block.
    return 0;
}

juce::AudioBuffer<float> MeasurementAudioProcessor::preallocateRecordingBuffer (WizardDebugLogger* log, std::int64_t samples)
{
    if (log != nullptr)
        log->log (L::info, L::audio, "Pre-allocating recording buffer: " + juce::String (samples) + " samples ("
                                         + juce::String (samples / 262144) + " MB)");
    juce::AudioBuffer<float> buffer (1, (int) std::clamp<std::int64_t> (samples, 0, std::numeric_limits<int>::max()));
    buffer.clear();
    return buffer;
}

//==============================================================================
// Stop, abort, release

void MeasurementAudioProcessor::stopMeasurement()
{
    log (L::info, L::audio, "Stopping measurement");
    resetCapture (true);
    log (L::info, L::audio, "Measurement stopped and state reset");
}

void MeasurementAudioProcessor::abortMeasurement()
{
    log (L::info, L::audio, "Aborting measurement (error path - no stopped callback)");
    resetCapture (false);
}

void MeasurementAudioProcessor::resetCapture (bool tellListener)
{
    measuring.store (false);
    recording.store (false);
    sweepSounding.store (false);
    releaseSweepSource();
    if (transferThread != nullptr)
    {
        transferThread->signalThreadShouldExit();
        transferThread->waitForThreadToExit (5000);
        transferThread.reset();
    }
    renderedSamples.store (0);
    transferredSamples.store (0);
    completeSignalled.store (false);
    completePending.store (false);
    transferDone.store (false);
    clipped.store (false);
    blockErrorRaised.store (false);
    if (tellListener && listener != nullptr)
        listener.load()->stopped();
}

void MeasurementAudioProcessor::releaseSweepSource()
{
    std::atomic_thread_fence (std::memory_order_seq_cst);
    const auto first = callbackCounter.load();
    const auto firstOutput = outputCallbackCounter.load();
    const double budget = std::max (250.0, std::ceil (20.0 * blockMilliseconds.load()));

    const auto stillInside = [&] {
        const auto now = callbackCounter.load();
        const auto nowOutput = outputCallbackCounter.load();
        return (now == first && (now & 1) != 0) || (nowOutput == firstOutput && (nowOutput & 1) != 0);
    };

    if (stillInside())
    {
        const double deadline = juce::Time::getMillisecondCounterHiRes() + budget;
        while (stillInside())
        {
            if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            {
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
            while (captureRing.getNumReady() > 0)
                transferReadySamples();
            log (L::info, L::audio, "Transfer thread: Final recording position: " + juce::String (transferredSamples.load())
                                        + " samples");
            transferDone.store (true);
            completePending.store (false);
            break;
        }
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
        const auto n = (int) std::clamp<std::int64_t> (length - written, 0, size);
        if (n > 0)
            std::memcpy (recordingBuffer.getWritePointer (0, (int) written), ring + start, (size_t) n * sizeof (float));
        written += n;
    };
    copy (start1, size1);
    copy (start2, size2);
    transferredSamples.store (written);
    captureRing.finishedRead (size1 + size2);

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
    MeasurementEvent event;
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

    if (! transferDone.exchange (false))
        return;

    finalizeRecording();
    stopAfterCompletion();
}

void MeasurementAudioProcessor::finalizeRecording()
{
    const auto length = (std::int64_t) recordingBuffer.getNumSamples();
    const auto transferred = transferredSamples.load();
    findings.ringOverflowed = ringOverflowSeen.load();
    findings.transferredSamples = transferred;
    findings.recordingSamples = length;
    findings.finalized = true;
    if (transferred != length)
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
        transferThread->waitForThreadToExit (1000);
        transferThread.reset();
    }
    renderedSamples.store (0);
    transferredSamples.store (0);
    completeSignalled.store (false);
}
} // namespace RezovErizo::Wizard
