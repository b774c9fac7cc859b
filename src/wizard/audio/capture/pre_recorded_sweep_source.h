#pragma once

#include "wizard/audio/capture/sweep_source.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>
#include <vector>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** A sweep held whole in memory: loaded from an audio file or a file image, or filled with
    a generated sweep. The parameters of a loaded sweep come from its file name when it is
    "sss_<fields>.wav" (field 2 the sweep length, 7 the start silence, 11 "." 12 the start
    frequency and 14 "." 15 the end frequency, each optionally ending in "hz"); counts
    outside the file read as 0.

    Threads: loads, fills and metadata reads run on the message thread, before the source
    is installed for playback or after it has been removed; getNextAudioBlock runs on the
    audio thread, which touches only the buffer, position and loaded (allocates nothing,
    takes no lock). getPosition, getProgress and isLoaded may be called from any thread. */
class PreRecordedSweepSource final : public ISweepSource
{
public:
    /** logger may be null: nothing is logged then. */
    explicit PreRecordedSweepSource (WizardDebugLogger* logger);

    bool loadFromFile (const juce::File& file) override;
    bool loadFromMemory (const void* data, size_t sizeInBytes, const juce::String& name) override;
    bool prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void resetPosition() override;
    void setPosition (std::int64_t position) override;
    std::int64_t getPosition() const override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    bool isLoaded() const override;
    const SweepMetadata& getSweepMetadata() const override;
    double getProgress() const override;

    /** Installs a generated sweep (the whole take: silences included) with its record,
        at position 0. */
    void fillGenerated (const std::vector<float>& samples, const SweepMetadata& record);

private:
    bool loadFromReader (juce::AudioFormatReader& reader, const juce::String& name, bool logDetails);
    void parseFileNameMetadata (const juce::String& name, SweepMetadata& record) const;
    void log (int level, int channel, const juce::String& text) const;

    juce::AudioFormatManager formatManager;
    juce::AudioBuffer<float> sweepBuffer;   // one channel: start silence, sweep, end silence
    std::atomic<std::int64_t> position { 0 }; // next sample to play
    std::atomic<bool> loaded { false };
    std::unique_ptr<SweepMetadata> metadata; // null until the first load or fill
    SweepMetadata defaultMetadata;           // reported while nothing is loaded
    WizardDebugLogger* logger;               // not owned, may be null

    JUCE_DECLARE_NON_COPYABLE (PreRecordedSweepSource)
};
} // namespace RezovErizo::Wizard
