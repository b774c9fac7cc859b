/*
 * Writes either pink noise or a finite sine beep into one channel of each output block. The
 * control calls only change state under the lock; getNextAudioBlock turns that state into samples,
 * advances the fade or the beep's countdown, and clears the channel when a sound ends. The two
 * sounds exclude each other: playBeep switches the noise off, and setOutputChannel disarms the
 * beep. A positive rate has to arrive through prepareToPlay first, since fade speed and beep pitch
 * derive from it.
 */
#include "wizard/audio/capture/test_tone_generator.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr double twoPi = 6.283185307179586476925286766559;
constexpr float largestWhiteInput = 0.9999999f;
} // namespace

TestToneGenerator::TestToneGenerator()
{
    random.setSeedRandomly();
}

TestToneGenerator::~TestToneGenerator()
{
    stop();
}

void TestToneGenerator::prepareToPlay (int, double newSampleRate)
{
    const juce::ScopedLock held (lock);
    // A rate of zero or less is stored too but leaves the old fade step, and the next block then
    // drops an armed beep. At 48000 Hz a full fade takes 0.05 * 48000 = 2400 samples.
    sampleRate = newSampleRate;
    if (sampleRate > 0.0)
        fadeStep = 1.0f / (float) (fadeSeconds * sampleRate);
    pinkState.fill (0.0f);
}

void TestToneGenerator::releaseResources()
{
    const juce::ScopedLock held (lock);
    fadeGain = 0.0f;
    noiseState.store ((std::int32_t) NoiseState::Off);
    beepMode.store (0);
    beepPlaying.store (false);
    phase = 0.0;
    beepLengthSamples = 0;
    beepRemainingSamples = 0;
    outputChannel.store (-1);
    pinkState.fill (0.0f);
}

void TestToneGenerator::setLevel (float newLevel)
{
    const juce::ScopedLock held (lock);
    level.store (std::clamp (newLevel, 0.0f, 1.0f));
}

void TestToneGenerator::stop()
{
    const juce::ScopedLock held (lock);
    if (beepMode.load() == 1 && beepPlaying.load())
    {
        endBeep();
        return;
    }
    const auto state = (NoiseState) noiseState.load();
    // The fade starts from the current gain, so a stop at gain 0.4 during the fade-in takes 0.4 of
    // the full fade time.
    if (state == NoiseState::FadingIn || state == NoiseState::On)
        noiseState.store ((std::int32_t) NoiseState::FadingOut);
}

void TestToneGenerator::playBeep (int channel)
{
    const juce::ScopedLock held (lock);
    noiseState.store ((std::int32_t) NoiseState::Off);
    fadeGain = 0.0f;
    beepMode.store (1);
    beepPlaying.store (true);
    outputChannel.store (channel);
    phase = 0.0;
    beepFrequency = beepHz;
    // At 44100 Hz this gives 2205 samples. The minimum of one sample below keeps the countdown
    // positive.
    beepLengthSamples = sampleRate > 0.0 ? (std::int32_t) std::lround (beepSeconds * sampleRate) : beepLengthWithoutRate;
    if (beepLengthSamples < 2)
        beepLengthSamples = 1;
    beepRemainingSamples = beepLengthSamples;
}

void TestToneGenerator::setOutputChannel (int channel)
{
    const juce::ScopedLock held (lock);
    beepPlaying.store (false);
    beepMode.store (0);

    const auto state = (NoiseState) noiseState.load();
    // Moving during a fade-in keeps the ramp where it is; a fade-out is replaced by full level at
    // once. The same channel again, while the noise is on or fading in, changes nothing.
    if (state != NoiseState::Off && channel != outputChannel.load())
    {
        outputChannel.store (channel);
        if (state == NoiseState::FadingOut)
        {
            noiseState.store ((std::int32_t) NoiseState::On);
            fadeGain = 1.0f;
        }
    }
    else if (state == NoiseState::FadingOut)
    {
        noiseState.store ((std::int32_t) NoiseState::FadingIn);
    }
    else if (state == NoiseState::Off)
    {
        // fadeGain is 0 whenever the state is Off, so the fade-in starts from silence.
        outputChannel.store (channel);
        noiseState.store ((std::int32_t) NoiseState::FadingIn);
    }
}

void TestToneGenerator::endBeep() noexcept
{
    beepPlaying.store (false);
    beepMode.store (0);
    outputChannel.store (-1);
}

float TestToneGenerator::nextPinkSample() noexcept
{
    // Paul Kellet's refined pink-noise filter, in single precision.
    const float w = 2.0f * std::min (random.nextFloat(), largestWhiteInput) - 1.0f;
    auto& b = pinkState;
    b[0] = 0.99886f * b[0] + 0.0555179f * w;
    b[1] = 0.99332f * b[1] + 0.0750759f * w;
    b[2] = 0.96900f * b[2] + 0.1538520f * w;
    b[3] = 0.86650f * b[3] + 0.3104856f * w;
    b[4] = 0.55000f * b[4] + 0.5329522f * w;
    b[5] = -0.7616f * b[5] - 0.0168980f * w;
    // b[6] still holds the previous sample's white input here; it is renewed only after the sum,
    // which gives the filter its one-sample delay.
    const float pink = (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + 0.5362f * w) * 0.25f;
    b[6] = 0.115926f * w;
    return pink;
}

void TestToneGenerator::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    // Audio thread: this generator's lock and nothing else; no allocation.
    const juce::ScopedLock held (lock);
    info.clearActiveBufferRegion();
    if (info.buffer == nullptr || info.numSamples <= 0)
        return;

    auto& block = *info.buffer;
    const int channel = outputChannel.load();
    const bool channelValid = channel >= 0 && channel < block.getNumChannels();
    const float gain = level.load();

    if (beepMode.load() == 1 && beepPlaying.load())
    {
        if (channelValid && sampleRate > 0.0)
        {
            float* out = block.getWritePointer (channel, info.startSample);
            // A 2400-sample beep has 2400 / 4 = 600, capped to 64; a very short one gets 1, which
            // avoids a division by zero below.
            int ramp = std::min (beepLengthSamples / 4, longestBeepRamp);
            if (ramp < 2)
                ramp = 1;
            const int count = std::min (info.numSamples, beepRemainingSamples);
            const double step = twoPi * beepFrequency / sampleRate;
            for (int i = 0; i < count; ++i)
            {
                const int elapsed = beepLengthSamples - beepRemainingSamples;
                // With a ramp of 64 the gain runs 1/64, 2/64 up to 1, holds, and falls back to
                // 1/64 on the last sample. The countdown persists between blocks, so a beep may
                // span several.
                const float g = elapsed < ramp ? (float) (elapsed + 1) / (float) ramp
                              : ramp < beepRemainingSamples ? 1.0f
                                                            : (float) beepRemainingSamples / (float) ramp;
                out[i] = (float) (std::sin (phase) * g * gain);
                phase += step;
                if (phase >= twoPi)
                    phase -= twoPi;
                --beepRemainingSamples;
            }
            if (beepRemainingSamples <= 0)
                endBeep();
        }
        else
        {
            endBeep();
        }
        return;
    }

    // With a channel the block lacks, the noise keeps its state and its fade pauses, whereas a
    // beep is ended above.
    if ((NoiseState) noiseState.load() == NoiseState::Off || ! channelValid)
        return;

    float* out = block.getWritePointer (channel, info.startSample);
    for (int i = 0; i < info.numSamples; ++i)
    {
        const float pink = nextPinkSample();
        // The state is read again for each sample because a fade can finish inside the block;
        // after a fade-out ends, the Off case writes zeros for the rest.
        switch ((NoiseState) noiseState.load())
        {
            case NoiseState::FadingOut:
                fadeGain -= fadeStep;
                if (fadeGain <= 0.0f)
                {
                    fadeGain = 0.0f;
                    noiseState.store ((std::int32_t) NoiseState::Off);
                    outputChannel.store (-1);
                }
                break;
            case NoiseState::On:
                fadeGain = 1.0f;
                break;
            case NoiseState::FadingIn:
                fadeGain += fadeStep;
                if (fadeGain >= 1.0f)
                {
                    fadeGain = 1.0f;
                    noiseState.store ((std::int32_t) NoiseState::On);
                }
                break;
            case NoiseState::Off:
                fadeGain = 0.0f;
                break;
        }
        out[i] = pink * gain * fadeGain;
    }
}
} // namespace RezovErizo::Wizard
