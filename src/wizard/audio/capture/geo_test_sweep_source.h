#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{
/** The geometry test sweep: an HF sweep and a sub sweep played one after another on a
    list of output channels, each play with its own gain, mixed into whatever else the
    playback mixer produced (other channels are never written).

    Threads: setSweep and stop run on the message thread while the source is detached
    from the playback mixer (the mixer's lock is what keeps them apart from the audio
    thread); getNextAudioBlock runs on the audio thread without a lock or an allocation.
    The progress counters are atomics, so the message thread may read them while the
    sweep plays. */
class GeoTestSweepSource final : public juce::AudioSource
{
public:
    struct Play
    {
        std::int32_t outputChannel = 0; // index into the block's channels
        float gain = 1.0f;              // linear
        bool useSubSweep = false;       // false plays the HF sweep
    };

    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    /** Copies channel 0 of both sweeps and the play list and restarts from the first play. */
    void setSweep (const juce::AudioBuffer<float>& hfSweep, const juce::AudioBuffer<float>& subSweep,
                   const std::vector<Play>& plays);

    /** Ends the test sweep: empties the play list, zeroes the counters and marks it
        finished. Answers the plays completed before the stop. */
    std::int32_t stop();

    /** The play list as setSweep set it (empty after stop). Message thread, like setSweep. */
    std::int32_t getPlayCount() const noexcept { return (std::int32_t) plays.size(); }
    const Play& getPlay (int index) const { return plays[(size_t) index]; }
    /** The length in samples of the sub sweep or of the HF sweep. */
    int getSweepLength (bool sub) const noexcept { return (sub ? subSweep : hfSweep).getNumSamples(); }

    std::int32_t getPlayIndex() const noexcept { return playIndex.load(); }
    std::int32_t getPlayPosition() const noexcept { return playPosition.load(); }
    std::int32_t getPlaysCompleted() const noexcept { return playsCompleted.load(); }
    bool isFinished() const noexcept { return finished.load(); }

private:
    juce::AudioBuffer<float> hfSweep { 1, 0 };  // one channel
    juce::AudioBuffer<float> subSweep { 1, 0 }; // one channel
    std::vector<Play> plays;
    std::atomic<std::int32_t> playIndex { 0 };      // the play being rendered
    std::atomic<std::int32_t> playPosition { 0 };   // samples of the current play already rendered
    std::atomic<std::int32_t> playsCompleted { 0 }; // playIndex after each advance
    std::atomic<bool> finished { true };            // no play left
};
} // namespace RezovErizo::Wizard
