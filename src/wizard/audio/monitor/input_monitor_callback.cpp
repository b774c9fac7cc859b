/*
 * Processes one device block for monitoring and playback. The outputs are cleared, the mixer is
 * added into them, and the chosen input channel then goes to the localization ring, the spectrum
 * analyser and the level meter. When two devices run as a pair, the output half mixes and stamps
 * the probe while the input half meters, each on its own thread. Localization works without a
 * level listener, but the analyser and the levels need one. Results leave through the atomics of
 * the taps and the level event ring.
 */
#include "wizard/audio/monitor/input_monitor_callback.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/devices/master_audio_callback.h"
#include "wizard/audio/monitor/localization_feed.h"
#include "wizard/audio/monitor/playback_mixer.h"
#include "wizard/audio/monitor/spectrum_analyzer.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
InputMonitorCallback::InputMonitorCallback (InputMonitorHost& hostToUse, MonitorTaps& tapsToUse,
                                            PlaybackMixer& mixerToUse, WizardDebugLogger* loggerToUse)
    : host (hostToUse), taps (tapsToUse), mixer (mixerToUse), logger (loggerToUse)
{
}

void InputMonitorCallback::log (int level, int channel, const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (level, channel, text);
}

void InputMonitorCallback::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                             float* const* outputs, int numOutputs, int numSamples,
                                                             const juce::AudioIODeviceCallbackContext&)
{
    if (numSamples <= 0)
        return;
    // A block of 10000 samples is processed up to 8192; the other 1808 stay silent in the outputs
    // and are not metered.
    const auto n = std::min (numSamples, maxBlockSamples);
    // Counted so that a cleared localization pointer is known to be out of every block.
    const LocalizationBlockScope inFlight (taps.localizationBlocksInFlight);

    // Beyond the first n samples nothing is rendered: clear the whole block so that the
    // speakers never get what was left in the device's buffer.
    if (outputs != nullptr)
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr)
                juce::FloatVectorOperations::clear (outputs[c], numSamples);

    const auto hasOutputs = outputs != nullptr && numOutputs > 0;
    const auto hasInputs = inputs != nullptr && numInputs > 0;
    // Read once, so that the whole block follows one path even if the pair starts or stops
    // meanwhile.
    const auto pairRunning = host.isPairRunning();

    // Input half of a pair: it has nothing to render, and metering here keeps the level ring to
    // one producing thread.
    if (! hasOutputs && pairRunning)
    {
        if (hasInputs)
            meterInput (inputs, numInputs, numOutputs, n, true);
        return;
    }

    if (hasOutputs)
        mixer.mixInto (outputs, numOutputs, n);

    // Output half of a pair: the probe is stamped here with the master's position, because
    // metering skips the stamp in a pair. It is stamped only while a capture ring is registered.
    if (! hasInputs && pairRunning)
    {
        auto* probe = taps.localizationProbeSource.load (std::memory_order_acquire);
        if (hasOutputs && probe != nullptr && taps.localizationCapture.load (std::memory_order_acquire) != nullptr)
            if (const auto* master = host.masterCallback())
                probe->stampPlayAnchor (master->streamPosition());
        return;
    }

    meterInput (inputs, numInputs, numOutputs, n, pairRunning);
}

// Picks the clock the input samples belong to: the pair's input device when there is one,
// otherwise the master callback, or 0 without either.
std::int64_t InputMonitorCallback::inputStreamPosition (bool pairRunning) const noexcept
{
    if (pairRunning)
        if (const auto* pairInput = host.pairInputCallback())
            return pairInput->streamPosition();
    const auto* master = host.masterCallback();
    return master != nullptr ? master->streamPosition() : 0;
}

void InputMonitorCallback::meterInput (const float* const* inputs, int numInputs, int numOutputs, int n,
                                       bool pairRunning)
{
    const auto metering = taps.levelListener.load (std::memory_order_acquire) != nullptr;
    const auto channel = taps.monitoredChannel.load();
    if (channel < 0)
    {
        // No channel chosen: a zero event per block lets the reader's meter fall instead of
        // holding the last level. Localization gets no samples on this path.
        if (metering)
        {
            taps.inputRms.store (0.0f);
            taps.inputPeak.store (0.0f);
            levelEvents.push ({ LevelEventRing::inputLevelKind, 0.0f, 0 });
        }
        return;
    }
    // Channel numbers start at 0, so channel 2 on a two-input device ends here; the last levels
    // stay as they were.
    if (inputs == nullptr || channel >= numInputs || inputs[channel] == nullptr)
        return;
    const auto* samples = inputs[channel];

    // With a single device, this one value anchors both the recording and the probe, which puts
    // them on the same time line.
    const auto position = inputStreamPosition (pairRunning);
    if (auto* ring = taps.localizationCapture.load (std::memory_order_acquire))
        feedMicRing (*ring, samples, n, position);
    if (! pairRunning)
        if (auto* probe = taps.localizationProbeSource.load (std::memory_order_acquire))
            probe->stampPlayAnchor (position);

    // Localization above has been served by now; what follows is for the listener's meter and the
    // analyser.
    if (! metering)
        return;
    if (auto* analyzer = taps.spectrumAnalyzer.load (std::memory_order_acquire))
        analyzer->pushSamples (samples, n);

    float peak = 0.0f;
    // Summed in double, because a float total over thousands of squares would lose the small ones.
    // The samples 0.5 and -0.5 give peak 0.5 and RMS 0.5. The caller has turned away empty blocks,
    // so n is at least 1.
    double sumOfSquares = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const auto s = samples[i];
        peak = std::max (peak, std::abs (s));
        sumOfSquares += static_cast<double> (s) * s;
    }
    const auto rms = static_cast<float> (std::sqrt (sumOfSquares / n));
    taps.inputRms.store (rms);
    taps.inputPeak.store (peak);

    // Building these strings allocates, so it happens once in the object's life; the flag is not
    // set again when monitoring restarts.
    if (firstBlockLogPending)
    {
        firstBlockLogPending = false;
        log (2, 0, "Audio callback started - input monitoring active");
        log (2, 0, "Callback parameters: " + juce::String (numInputs) + " inputs, " + juce::String (numOutputs)
                       + " outputs, " + juce::String (n) + " samples");
    }

    // A wild sample (a device fault) must not overflow the event's integer peak.
    const auto scaledPeak = std::min (static_cast<double> (peak) * 1000000.0, 2147483647.0);
    // A peak of 0.5 is sent as 500000, and the cap takes effect at a peak of about 2147. If the
    // ring is full the event is lost, but the atomics above already hold this block's levels.
    levelEvents.push ({ LevelEventRing::inputLevelKind, rms, static_cast<int> (scaledPeak) });
}

void InputMonitorCallback::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    if (device == nullptr)
        return;
    log (2, 0, "Audio device about to start: " + device->getName());
    const auto bufferSize = device->getCurrentBufferSizeSamples();
    // This only warns: the block call still runs and limits itself to the maximum.
    if (bufferSize > maxBlockSamples)
        log (0, 4, "WARNING: Buffer size " + juce::String (bufferSize) + " exceeds maximum "
                       + juce::String (maxBlockSamples) + " - audio may not work correctly!");
}

void InputMonitorCallback::audioDeviceStopped()
{
    log (2, 0, "Audio device stopped");
}

void InputMonitorCallback::audioDeviceError (const juce::String& message)
{
    log (0, 4, "Audio device error in InputMonitorCallback: " + message);
    host.monitorDeviceFailed();
}
} // namespace RezovErizo::Wizard
