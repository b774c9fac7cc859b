#pragma once

#include "wizard/audio/monitor/input_monitor_callback.h"
#include "wizard/audio/monitor/playback_mixer.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace RezovErizo::Wizard
{
/** Told of input levels while monitoring runs. The device layer uses the registered
    listener only as the switch that turns metering on; the listener drains the level ring
    itself and calls its own inputLevelChanged. */
class InputLevelListener
{
public:
    virtual ~InputLevelListener() = default;
    virtual void inputLevelChanged (float rms, float peak) = 0;
};

/** Input monitoring and the playback mixer, as the device manager holds them: the monitor
    callback that the master callback runs in Monitoring and Playback mode, the mixer it
    renders, and the operations that start and stop monitoring, choose the metered channel,
    register the spectrum analyser and live localization, and add and remove sources
    (switching the master callback's mode as they go).

    Threads: every operation on the message thread; the callback's block on the audio
    thread(s). The registrations cross to the audio side through the atomics of
    MonitorTaps; the mixer's list through its own lock. */
class InputMonitor
{
public:
    /** logger may be null. */
    InputMonitor (InputMonitorHost& host, WizardDebugLogger* logger);

    /** Stops a running monitoring first; registers the listener and the channel, switches
        the master callback to Monitoring, logs the microphone permission; then, when an
        analyser is given, restarts it at the current rate and registers it. */
    void startInputMonitoring (InputLevelListener* listener, int channel, SpectrumAnalyzer* analyzer = nullptr);
    void stopInputMonitoring();
    void setMonitoringChannel (int channel);

    /** Null clears. The analyser must be cleared before its thread stops. */
    void setSpectrumAnalyzer (SpectrumAnalyzer* analyzer) noexcept;
    /** Live localization's ring and probe source; null clears (the source first, the ring
        last). A clear returns once no block that may still hold the old pointer runs, so the
        caller may free the ring or the source right after it. */
    void setLocalizationCapture (MicRing* ring) noexcept;
    void setLocalizationProbeSource (ProbePlayAnchor* probe) noexcept;

    /** The source is prepared by whoever adds it. */
    void addAudioSource (juce::AudioSource* source);
    /** Releases the source; a source that was never added changes nothing. */
    void removeAudioSource (juce::AudioSource* source);
    /** Releases and drops every source (the device's release). */
    void releaseAllSources() { mixer.releaseAll(); }

    bool isMonitoringActive() const noexcept { return monitoringActive; }
    float inputRms() const noexcept { return taps.inputRms.load(); }
    float inputPeak() const noexcept { return taps.inputPeak.load(); }
    int monitoredChannel() const noexcept { return taps.monitoredChannel.load(); }
    /** The analyser registered now, null: none. Any thread, audio threads included. */
    SpectrumAnalyzer* registeredSpectrumAnalyzer() const noexcept { return taps.spectrumAnalyzer.load (std::memory_order_acquire); }

    InputMonitorCallback& callback() noexcept { return monitorCallback; }
    LevelEventRing& levelEvents() noexcept { return monitorCallback.levelEvents; }

private:
    void log (const juce::String& text) const;
    void zeroLevels() noexcept;
    /** Waits until no block is inside the monitor callback. */
    void awaitBlocksOutOfLocalization() const noexcept;
    static constexpr const char* keepLine = "Measurement active \xe2\x80\x94 keeping Measurement mode (not switching to Idle)";

    InputMonitorHost& host;
    WizardDebugLogger* const logger;
    MonitorTaps taps;
    PlaybackMixer mixer;
    InputMonitorCallback monitorCallback { host, taps, mixer, logger };
    bool monitoringActive = false; // message thread

    JUCE_DECLARE_NON_COPYABLE (InputMonitor)
};
} // namespace RezovErizo::Wizard
