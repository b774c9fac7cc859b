/*
 * Loads a recording from disk, measures its level and plays it through the device's master
 * callback. The audio path runs from the file reader through the transport into the routing
 * callback, which the master callback holds by raw pointer. Loading builds this chain and sets the
 * loaded flag as its last step, so starting fails until a load has gone through completely.
 * Starting and stopping switch the master callback's mode and run the progress timer, while the
 * end of playback arrives as a change message from the transport. A device manager must be set
 * before a load can succeed.
 */
#include "wizard/audio/capture/playback_manager.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"

#include <cmath>

namespace RezovErizo::Wizard
{
using L = WizardDebugLogger;

namespace
{
constexpr int levelBlockSamples = 8192;
}

PlaybackManager::PlaybackManager (WizardDebugLogger* debugLogger)
    : progressTimer (std::make_unique<ProgressTimer> (*this)), logger (debugLogger)
{
    info ("PlaybackManager created");
    formatManager.registerBasicFormats();
    transportSource.addChangeListener (this);
}

PlaybackManager::~PlaybackManager()
{
    // The chain is taken down from its users inward: transport stopped, listener removed, master
    // callback cleared, source detached. After that the members can be destroyed without the audio
    // side or the transport still pointing at them.
    stopPlayback();
    transportSource.removeChangeListener (this);
    if (deviceManager != nullptr)
        deviceManager->getMasterCallback().setPlaybackCallback (nullptr);
    transportSource.setSource (nullptr);
    info ("PlaybackManager destroyed");
}

void PlaybackManager::info (const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (L::info, L::audio, text);
}

void PlaybackManager::error (const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (L::error, L::gen, text);
}

// A missing file is rejected before anything is touched, so the previous recording stays loaded.
// Later failures come after the old one has been dropped and leave nothing loaded.
bool PlaybackManager::loadRecording (const juce::File& file, int outputChannel)
{
    const auto path = file.getFullPathName();
    info ("Loading recording: " + path + " for output channel " + juce::String (outputChannel));
    if (path.isEmpty() || ! file.existsAsFile())
    {
        error ("Recording file does not exist: " + path);
        return false;
    }

    stopPlayback();
    // The transport keeps a raw pointer to the reader source, so it has to let go before the
    // source is destroyed.
    transportSource.setSource (nullptr);
    readerSource.reset();
    fileLoaded = false;
    recordingRms = recordingPeak = 0.0f;

    std::unique_ptr<juce::AudioFormatReader> reader (formatManager.createReaderFor (file));
    if (reader == nullptr)
    {
        error ("Failed to create audio reader for file: " + path);
        return false;
    }
    if (reader->numChannels < 1)
    {
        error ("Recording file has no channels: 0");
        return false;
    }
    info ("Loaded file with " + juce::String ((int) reader->numChannels) + " channels, " + juce::String (reader->sampleRate)
          + "Hz, " + juce::String (reader->lengthInSamples) + " samples");
    measureLevels (*reader);

    const double fileRate = reader->sampleRate;
    // The reader source takes ownership of the reader and deletes it with itself. The file's rate
    // goes to the transport so that it can convert to the device's rate; read-ahead is 0, so no
    // background thread is needed.
    readerSource = std::make_unique<juce::AudioFormatReaderSource> (reader.release(), true);
    transportSource.setSource (readerSource.get(), 0, nullptr, fileRate);

    // The master callback lets go of the old routing callback before it is destroyed.
    if (deviceManager != nullptr)
        deviceManager->getMasterCallback().setPlaybackCallback (nullptr);
    routingCallback = std::make_unique<ChannelRoutingCallback> (transportSource, outputChannel);

    if (deviceManager == nullptr)
    {
        error ("WizardAudioManager not set - cannot load recording");
        return false;
    }
    auto* device = deviceManager->getJuceDeviceManager().getCurrentAudioDevice();
    if (device == nullptr)
    {
        error ("No audio device available to prepare playback callback");
        return false;
    }
    // The callback is prepared for the open device before the master callback learns of it, so its
    // first block finds it ready.
    routingCallback->audioDeviceAboutToStart (device);
    info ("Prepared playback callback with buffer size: " + juce::String (device->getCurrentBufferSizeSamples())
          + " sample rate: " + juce::String (device->getCurrentSampleRate()));

    deviceManager->getMasterCallback().setPlaybackCallback (routingCallback.get());
    info ("Playback callback set in master callback");
    fileLoaded = true;
    info ("Recording loaded successfully for playback on channel " + juce::String (outputChannel));
    return true;
}

void PlaybackManager::measureLevels (juce::AudioFormatReader& reader)
{
    juce::AudioBuffer<float> block (1, levelBlockSamples);
    block.clear();
    double sumOfSquares = 0.0;
    float peak = 0.0f;
    for (juce::int64 start = 0; start < reader.lengthInSamples; start += levelBlockSamples)
    {
        // The last block is shortened to what is left: 20000 samples are read as 8192, 8192 and
        // 3616.
        const int count = (int) std::min<juce::int64> (levelBlockSamples, reader.lengthInSamples - start);
        reader.read (&block, 0, count, start, true, false);
        const float* samples = block.getReadPointer (0);
        for (int i = 0; i < count; ++i)
        {
            const float square = samples[i] * samples[i];
            sumOfSquares += square;
            peak = std::max (peak, std::abs (samples[i]));
        }
    }
    // Divides by the whole file length, not by blocks, so a short last block does not skew the
    // result. An empty file gives 0 for both levels.
    recordingRms = reader.lengthInSamples > 0 ? (float) std::sqrt (sumOfSquares / (double) reader.lengthInSamples) : 0.0f;
    recordingPeak = peak;
    info ("Recording stats: RMS=" + juce::String (recordingRms, 4) + " peak=" + juce::String (recordingPeak, 4));
}

void PlaybackManager::setGain (float gain)
{
    // Before the first load there is no routing callback and the value is dropped. Each load
    // builds a new callback, so the gain must be set again after it.
    if (routingCallback != nullptr)
        routingCallback->setGain (gain);
}

void PlaybackManager::startPlayback()
{
    if (! fileLoaded)
    {
        error ("Cannot start playback - no file loaded");
        return;
    }
    if (deviceManager == nullptr)
    {
        error ("Cannot start playback - WizardAudioManager not set");
        return;
    }
    info ("Starting playback");
    deviceManager->getMasterCallback().setMode (WizardAudioCallback::Playback);
    info ("Switched master callback to Playback mode");
    transportSource.start();
    progressTimer->startTimer (progressIntervalMs);
    listeners.call ([] (Listener& l) { l.playbackStarted(); });
}

// Also called by each load and by the destructor. The master callback goes to Idle even when
// nothing was playing, whatever mode it was in.
void PlaybackManager::stopPlayback()
{
    if (transportSource.isPlaying())
    {
        info ("Stopping playback");
        transportSource.stop();
        // Rewinds so that the next start plays from the beginning.
        transportSource.setPosition (0.0);
    }
    if (deviceManager != nullptr)
    {
        deviceManager->getMasterCallback().setMode (WizardAudioCallback::Idle);
        info ("Switched master callback to Idle mode");
    }
    progressTimer->stopTimer();
}

void PlaybackManager::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // The transport also reports its start, which the playing test filters out. A stop through
    // stopPlayback sends the same message as reaching the end, so listeners hear playbackFinished
    // for both.
    if (source != &transportSource || transportSource.isPlaying())
        return;
    progressTimer->stopTimer();
    listeners.call ([] (Listener& l) { l.playbackFinished(); });
    info ("Playback finished");
}

void PlaybackManager::reportProgress()
{
    double fraction = 0.0;
    if (fileLoaded && readerSource != nullptr)
    {
        const double length = transportSource.getLengthInSeconds();
        // Guards the division for an empty source, which reports 0. At 1.5 s of a 6 s file the
        // fraction is 0.25.
        if (length > 0.0)
            fraction = transportSource.getCurrentPosition() / length;
    }
    listeners.call ([fraction] (Listener& l) { l.playbackProgress (fraction); });
}
} // namespace RezovErizo::Wizard
