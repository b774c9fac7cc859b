#pragma once

#include "wizard/audio/monitor/level_event_ring.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>

namespace RezovErizo::Wizard
{
class InputLevelListener;
class PlaybackMixer;
class SpectrumAnalyzer;
class WizardAudioCallback;
class WizardDebugLogger;
struct MicRing;
class ProbePlayAnchor;

/** What the input monitor needs of the device manager that holds it. */
class InputMonitorHost
{
public:
    virtual ~InputMonitorHost() = default;

    // Any thread, audio threads included: lock-free reads.
    /** The master callback; null before the manager made it. */
    virtual WizardAudioCallback* masterCallback() const noexcept = 0;
    /** The callback of a pair's input device; null when there is none. */
    virtual WizardAudioCallback* pairInputCallback() const noexcept = 0;
    /** Two devices run as a pair. */
    virtual bool isPairRunning() const noexcept = 0;

    // Message thread.
    virtual double currentSampleRate() const = 0;
    /** The measurement processor attached to the master callback is measuring. */
    virtual bool isMeasurementRunning() const = 0;
    /** Logs the microphone permission for the operation named by tag. */
    virtual void logMicrophonePermissionStatus (const juce::String& tag) = 0;

    // Message or device threads.
    /** A device reported an error to the monitor: the device state needs recovery. */
    virtual void monitorDeviceFailed() = 0;
};

/** What the monitor's message-thread side registers for the audio side to read. Every
    field is an atomic: pointers are published with release and read with acquire once per
    use; whoever clears a pointer keeps its object alive until the blocks in flight ended. */
struct MonitorTaps
{
    std::atomic<InputLevelListener*> levelListener { nullptr }; // null: no metering
    std::atomic<float> inputRms { 0.0f };                      // last metered block, linear
    std::atomic<float> inputPeak { 0.0f };                     // last metered block, linear
    std::atomic<std::int32_t> monitoredChannel { 0 };          // negative: none
    std::atomic<SpectrumAnalyzer*> spectrumAnalyzer { nullptr };
    std::atomic<MicRing*> localizationCapture { nullptr };
    std::atomic<ProbePlayAnchor*> localizationProbeSource { nullptr };
    std::atomic<std::int32_t> localizationBlocksInFlight { 0 }; // blocks inside the monitor callback now
};

/** Counts one block as in flight for as long as it lives. Audio thread. */
struct LocalizationBlockScope
{
    explicit LocalizationBlockScope (std::atomic<std::int32_t>& counter) noexcept : count (counter) { count.fetch_add (1); }
    ~LocalizationBlockScope() { count.fetch_sub (1); }
    LocalizationBlockScope (const LocalizationBlockScope&) = delete;
    LocalizationBlockScope& operator= (const LocalizationBlockScope&) = delete;
    std::atomic<std::int32_t>& count;
};

/** The audio side of input monitoring, run by the master callback in its Monitoring and
    Playback modes: renders the playback mixer into the outputs, meters one input channel
    into the level ring, feeds that channel to the spectrum analyser and to live
    localization, and keeps the localization probe's phase. In a two-device pair it is
    called from each device's thread: with outputs only (mixes, never meters) and with
    inputs only (meters, never writes outputs).

    Threads: the block call on the audio thread(s); the notifications on the message or
    device threads. The block allocates nothing and takes no lock but the mixer's, except
    that the first metered block of the run logs its two start lines. A block longer than
    maxBlockSamples has all its outputs cleared and its first maxBlockSamples processed.
    levelEvents has one producer (the metering thread) and one consumer. */
class alignas (64) InputMonitorCallback final : public juce::AudioIODeviceCallback
{
public:
    static constexpr int maxBlockSamples = 8192;

    /** logger may be null: then nothing is logged. */
    InputMonitorCallback (InputMonitorHost& host, MonitorTaps& taps, PlaybackMixer& mixer, WizardDebugLogger* logger);

    LevelEventRing levelEvents;

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceError (const juce::String& message) override;

private:
    void meterInput (const float* const* inputs, int numInputs, int numOutputs, int n, bool pairRunning);
    std::int64_t inputStreamPosition (bool pairRunning) const noexcept;
    void log (int level, int channel, const juce::String& text) const;

    InputMonitorHost& host;
    MonitorTaps& taps;
    PlaybackMixer& mixer;
    WizardDebugLogger* const logger;
    bool firstBlockLogPending = true; // audio thread: the start lines are still to be logged

    JUCE_DECLARE_NON_COPYABLE (InputMonitorCallback)
};
} // namespace RezovErizo::Wizard
