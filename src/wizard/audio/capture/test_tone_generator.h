#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace RezovErizo::Wizard
{
/** The wizard's test tone on one output channel: pink noise with 50 ms fades
    (loudspeaker identification and the sensitivity test) or a 50 ms 2000 Hz beep with
    short linear ramps (the measurement cue).

    The callers stop the generator, detach it from the playback mixer, prepare it with the
    device's rate, attach it again, set the level, then start the noise with
    setOutputChannel or the beep with playBeep.

    Threads: every operation, the audio callback included, holds the generator's own
    recursive lock for its whole duration (the one lock the audio thread takes here); the
    atomic fields may also be read without it. The audio callback allocates nothing. */
class TestToneGenerator : public juce::AudioSource
{
public:
    enum class NoiseState : std::int32_t
    {
        Off = 0,
        FadingIn = 1,
        On = 2,
        FadingOut = 3,
    };

    static constexpr double beepHz = 2000.0;
    static constexpr double beepSeconds = 0.05;
    static constexpr double fadeSeconds = 0.05;
    static constexpr int beepLengthWithoutRate = 2400;
    static constexpr int longestBeepRamp = 64;

    TestToneGenerator();
    ~TestToneGenerator() override;

    /** Takes the rate (a positive one sets the fade speed) and resets the pink filter. */
    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    /** Silences everything and forgets the channel. */
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    /** Ends any beep; starts the noise on channel, or moves it there (a playing noise moves
        at full level, a fade-out on the same channel fades back in). */
    void setOutputChannel (int channel);
    /** Ends a beep at once, otherwise fades the noise out. */
    void stop();
    /** Arms one beep on channel; the noise stops at once. */
    void playBeep (int channel);
    /** Linear output level, clamped to [0, 1]. */
    void setLevel (float newLevel);

    int getOutputChannel() const noexcept { return outputChannel.load(); }
    float getLevel() const noexcept { return level.load(); }
    bool isBeepArmed() const noexcept { return beepMode.load() == 1; }
    NoiseState getNoiseState() const noexcept { return (NoiseState) noiseState.load(); }

private:
    void endBeep() noexcept;
    float nextPinkSample() noexcept;

    std::atomic<std::int32_t> outputChannel { -1 }; // -1: none
    std::atomic<float> level { 1.0f };               // 0..1
    std::atomic<std::int32_t> beepMode { 0 };        // 1 while a beep is armed
    std::atomic<bool> beepPlaying { false };         // the beep sounds only with beepMode 1 too
    double sampleRate = 0.0;
    double phase = 0.0; // beep oscillator, radians in [0, 2 pi)
    double beepFrequency = beepHz;
    std::int32_t beepLengthSamples = 0;
    std::int32_t beepRemainingSamples = 0;
    std::array<float, 7> pinkState {}; // b0..b6 of the pink filter
    juce::Random random;               // white noise
    float fadeGain = 0.0f;             // 0..1
    float fadeStep = 0.0f;             // per sample; 0 until a positive rate arrives
    std::atomic<std::int32_t> noiseState { (std::int32_t) NoiseState::Off };
    juce::CriticalSection lock; // held by every operation

    JUCE_DECLARE_NON_COPYABLE (TestToneGenerator)
};
} // namespace RezovErizo::Wizard
