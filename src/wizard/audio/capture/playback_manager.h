#pragma once

#include "wizard/audio/capture/channel_routing_callback.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <memory>

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;
class WizardDebugLogger;

/** Plays a stored recording to one output channel of the open device: loads the WAV file,
    measures its level, routes it through the master callback in Playback mode and reports
    start, progress every 50 ms and the end to its listeners.

    Threads: message thread only; the routing callback it owns runs on the audio thread. The
    transport's own lock guards its start, stop and position. The members the page controller
    calls are virtual, so that its tests can record them on the real class. */
class PlaybackManager : public juce::ChangeListener
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void playbackStarted() {}
        /** The played fraction of the file; not clamped. */
        virtual void playbackProgress (double /*fraction*/) {}
        virtual void playbackFinished() {}
    };

    /** Ticks the owner's progress while a recording plays. */
    class ProgressTimer final : public juce::Timer
    {
    public:
        explicit ProgressTimer (PlaybackManager& manager) : owner (manager) {}
        void timerCallback() override { owner.reportProgress(); }

    private:
        PlaybackManager& owner;
    };

    static constexpr int progressIntervalMs = 50;

    /** logger may be null. */
    explicit PlaybackManager (WizardDebugLogger* logger);
    ~PlaybackManager() override;

    /** Borrowed; it outlives the manager. */
    virtual void setDeviceManager (WizardAudioDeviceManager* manager) { deviceManager = manager; }
    bool loadRecording (const juce::File& file, int outputChannel);
    void startPlayback();
    virtual void stopPlayback();
    /** Linear gain from the next block on; each load starts at 1. */
    void setGain (float gain);

    virtual void addListener (Listener* listener) { listeners.add (listener); }
    virtual void removeListener (Listener* listener) { listeners.remove (listener); }

    bool isFileLoaded() const noexcept { return fileLoaded; }
    float getRecordingRms() const noexcept { return recordingRms; }
    float getRecordingPeak() const noexcept { return recordingPeak; }

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

private:
    void reportProgress();
    /** The first channel's RMS and peak, read once in blocks. */
    void measureLevels (juce::AudioFormatReader& reader);
    void info (const juce::String& text) const;
    void error (const juce::String& text) const;

    juce::AudioFormatManager formatManager;
    std::unique_ptr<juce::AudioFormatReaderSource> readerSource;
    juce::AudioTransportSource transportSource;
    WizardAudioDeviceManager* deviceManager = nullptr;
    std::unique_ptr<ChannelRoutingCallback> routingCallback;
    bool fileLoaded = false;
    float recordingRms = 0.0f;
    float recordingPeak = 0.0f;
    std::unique_ptr<ProgressTimer> progressTimer;
    juce::ListenerList<Listener> listeners;
    WizardDebugLogger* const logger;

    JUCE_DECLARE_NON_COPYABLE (PlaybackManager)
};
} // namespace RezovErizo::Wizard
