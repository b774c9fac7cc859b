/*
 * Message-thread side of input monitoring and source playback. Starting monitoring publishes a
 * listener and channel through the shared taps and puts the master callback into Monitoring mode;
 * stopping undoes this and clears the levels. Adding a source moves the master callback to
 * Playback mode, and removing the last one returns it to Idle, unless monitoring is active or a
 * measurement holds the device. The audio callback reads the taps without a lock, so pointers are
 * published before the mode switch, and clearing a localization pointer waits for the blocks in
 * flight.
 */
#include "wizard/audio/monitor/input_monitor.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/devices/master_audio_callback.h"
#include "wizard/audio/monitor/spectrum_analyzer.h"

#include <thread>

namespace RezovErizo::Wizard
{
InputMonitor::InputMonitor (InputMonitorHost& hostToUse, WizardDebugLogger* loggerToUse)
    : host (hostToUse), logger (loggerToUse)
{
}

void InputMonitor::log (const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (2, 0, text);
}

void InputMonitor::zeroLevels() noexcept
{
    taps.inputRms.store (0.0f);
    taps.inputPeak.store (0.0f);
}

void InputMonitor::startInputMonitoring (InputLevelListener* listener, int channel, SpectrumAnalyzer* analyzer)
{
    if (monitoringActive)
        stopInputMonitoring();

    // The listener and channel go in before the mode switch, so that the first Monitoring block
    // already meters the requested channel.
    taps.levelListener.store (listener, std::memory_order_release);
    taps.monitoredChannel.store (channel);

    if (auto* master = host.masterCallback())
    {
        master->setMonitorCallback (&monitorCallback);
        master->setMode (WizardAudioCallback::Monitoring);
        monitoringActive = true;
        log ("Master callback switched to Monitoring mode");
    }
    else if (logger != nullptr)
    {
        logger->log (0, 4, "Master callback not initialized!");
    }

    host.logMicrophonePermissionStatus ("startInputMonitoring");
    log ("Started input monitoring on channel " + juce::String (channel));

    if (analyzer != nullptr)
    {
        // The analyser rebuilds its tables for the current rate before it is registered here.
        analyzer->restart (host.currentSampleRate());
        setSpectrumAnalyzer (analyzer);
    }
}

void InputMonitor::stopInputMonitoring()
{
    if (! monitoringActive)
        return;
    if (auto* master = host.masterCallback())
    {
        // Measurement mode belongs to another user of the device and is left alone; the monitor's
        // own state below is cleared either way.
        if (master->getMode() == WizardAudioCallback::Measurement)
        {
            log (juce::CharPointer_UTF8 (keepLine));
        }
        else
        {
            master->setMode (WizardAudioCallback::Idle);
            log ("Master callback switched to Idle mode");
        }
    }
    monitoringActive = false;
    // A null listener is what makes the audio callback skip metering.
    taps.levelListener.store (nullptr, std::memory_order_release);
    zeroLevels();
    log ("Stopped input monitoring");
}

void InputMonitor::setMonitoringChannel (int channel)
{
    taps.monitoredChannel.store (channel);
    // The stored levels belong to the previous channel and would otherwise be shown for the new
    // one until its first block.
    zeroLevels();
    log ("Changed monitoring to channel " + juce::String (channel));
}

void InputMonitor::setSpectrumAnalyzer (SpectrumAnalyzer* analyzer) noexcept
{
    taps.spectrumAnalyzer.store (analyzer, std::memory_order_release);
}

void InputMonitor::setLocalizationCapture (MicRing* ring) noexcept
{
    // Only a clear waits. Replacing one ring directly with another returns at once, so pass null
    // first if the old ring is to be freed.
    taps.localizationCapture.store (ring, std::memory_order_seq_cst);
    if (ring == nullptr)
        awaitBlocksOutOfLocalization();
}

void InputMonitor::setLocalizationProbeSource (ProbePlayAnchor* probe) noexcept
{
    taps.localizationProbeSource.store (probe, std::memory_order_seq_cst);
    if (probe == nullptr)
        awaitBlocksOutOfLocalization();
}

void InputMonitor::awaitBlocksOutOfLocalization() const noexcept
{
    // A block counts itself in before it loads a pointer, so once the count is seen at 0
    // after the store, every block that could have loaded the old pointer has ended; later
    // blocks load null. A block takes microseconds: the wait is bounded only against a
    // wedged driver thread.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 2000.0;
    while (taps.localizationBlocksInFlight.load (std::memory_order_seq_cst) != 0
           && juce::Time::getMillisecondCounterHiRes() < deadline)
        std::this_thread::yield();
}

void InputMonitor::addAudioSource (juce::AudioSource* source)
{
    if (source == nullptr)
        return;
    // A duplicate is refused by the mixer, but the code goes on, so adding a source again can
    // still bring the master callback back to Playback mode.
    if (mixer.add (source))
        log ("Added audio source to mixer");

    auto* master = host.masterCallback();
    // The same callback renders the mixer in Monitoring mode too, so a running monitor needs no
    // switch.
    if (master == nullptr || monitoringActive)
        return;
    master->setPlaybackCallback (&monitorCallback);
    // A running capture owns the device: switching it to Playback would stall it.
    if (master->getMode() == WizardAudioCallback::Measurement && host.isMeasurementRunning())
    {
        log (juce::CharPointer_UTF8 (keepLine));
        return;
    }
    // Also reached from a Measurement mode in which nothing is being measured; here that mode
    // gives way, whereas stopping and removing keep it.
    master->setMode (WizardAudioCallback::Playback);
    log ("Set master callback to playback mode for audio sources");
}

void InputMonitor::removeAudioSource (juce::AudioSource* source)
{
    if (! mixer.remove (source))
        return;
    log ("Removed audio source from mixer");

    auto* master = host.masterCallback();
    // With two sources, removing the first leaves the mixer non-empty and the mode stays; removing
    // the second goes on to Idle.
    if (! mixer.isEmpty() || monitoringActive || master == nullptr)
        return;
    if (master->getMode() == WizardAudioCallback::Measurement)
    {
        log (juce::CharPointer_UTF8 (keepLine));
        return;
    }
    master->setMode (WizardAudioCallback::Idle);
    log ("Set master callback to idle mode - no active sources");
}
} // namespace RezovErizo::Wizard
