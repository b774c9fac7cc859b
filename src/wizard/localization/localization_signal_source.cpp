#include "wizard/localization/localization_signal_source.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace RezovErizo::Wizard
{
namespace
{
std::int64_t wrapIntoPeriod (std::int64_t value, std::int64_t period)
{
    return ((value % period) + period) % period;
}
} // namespace

LocalizationSignalSource::LocalizationSignalSource()
{
    for (auto& gain : slotGains)
        gain.store (1.0f, std::memory_order_relaxed);
    sharedCode.assign (static_cast<std::size_t> (periodSamples), 0.0f);
}

LocalizationSignalSource::~LocalizationSignalSource() = default;

bool LocalizationSignalSource::configure (const ProbeConfiguration& configuration)
{
    if (configuration.slotChannels.size() > maxSlots || configuration.periodOrder < minPeriodOrder
        || configuration.periodOrder > maxPeriodOrder)
        return false;

    const std::lock_guard<Platform::PriorityInheritingMutex> guard (lock);
    zadoffChu = configuration.zadoffChu;
    periodOrder = configuration.periodOrder;
    periodSamples = 1 << periodOrder;
    bandLowHz = configuration.bandLowHz;
    bandHighHz = configuration.bandHighHz;
    amplitude = std::clamp (configuration.amplitude, 0.0f, 1.0f);
    slotChannels.clearQuick();
    for (const int channel : configuration.slotChannels)
        slotChannels.add (channel);
    slotOffsets = configuration.slotOffsets;
    slotStride = slotChannels.isEmpty() ? 0 : periodSamples / slotChannels.size();
    phase = wrapIntoPeriod (phase, periodSamples);
    rebuildCodes();
    return true;
}

void LocalizationSignalSource::prepareToPlay (int, double newSampleRate)
{
    const std::lock_guard<Platform::PriorityInheritingMutex> guard (lock);
    sampleRate = newSampleRate;
    fadeStep = newSampleRate > 0.0 ? static_cast<float> (1.0 / (fadeSeconds * newSampleRate)) : 0.0f;
    phase = 0;
    fadeGain = 0.0f;
    playState.exchange (silent);
    resetMasterGains();
    rebuildCodes();
}

void LocalizationSignalSource::releaseResources()
{
    const std::lock_guard<Platform::PriorityInheritingMutex> guard (lock);
    playState.exchange (silent);
    fadeGain = 0.0f;
    phase = 0;
    resetMasterGains();
}

void LocalizationSignalSource::resetMasterGains()
{
    masterGainTarget.store (1.0f, std::memory_order_relaxed);
    masterGainCurrent = 1.0f;
    masterGainApplied.store (1.0f, std::memory_order_relaxed);
}

void LocalizationSignalSource::startProbes()
{
    const std::lock_guard<Platform::PriorityInheritingMutex> guard (lock);
    if (playState.load() == silent)
        phase = 0;
    playState.exchange (fadingIn);
}

void LocalizationSignalSource::fadeOutProbes()
{
    const std::lock_guard<Platform::PriorityInheritingMutex> guard (lock);
    const int state = playState.load();
    if (state == fadingIn || state == playing)
        playState.exchange (fadingOut);
}

ProbeBandHz LocalizationSignalSource::getEffectiveBand() const
{
    const std::lock_guard<Platform::PriorityInheritingMutex> guard (lock);
    return effectiveProbeBand (bandLowHz, bandHighHz, sampleRate);
}

void LocalizationSignalSource::setSlotGain (int slot, float gain)
{
    if (slot >= 0 && slot < maxSlots)
        slotGains[static_cast<std::size_t> (slot)].store (gain, std::memory_order_relaxed);
}

float LocalizationSignalSource::getSlotGain (int slot) const
{
    return slot >= 0 && slot < maxSlots ? slotGains[static_cast<std::size_t> (slot)].load (std::memory_order_relaxed) : 0.0f;
}

void LocalizationSignalSource::resetGains()
{
    for (auto& gain : slotGains)
        gain.store (1.0f, std::memory_order_relaxed);
    masterGainTarget.store (1.0f, std::memory_order_relaxed);
}

std::int64_t LocalizationSignalSource::getPhase() const
{
    const std::lock_guard<Platform::PriorityInheritingMutex> guard (lock);
    return phase;
}

void LocalizationSignalSource::stampPlayAnchor (std::int64_t mainStreamPosition)
{
    const std::lock_guard<Platform::PriorityInheritingMutex> guard (lock);
    if (playState.load() == silent)
    {
        playAnchorValid.store (false);
        return;
    }
    playAnchor.store (wrapIntoPeriod (mainStreamPosition - phase, periodSamples));
    playAnchorValid.store (true);
}

void LocalizationSignalSource::rebuildCodes()
{
    const auto length = static_cast<std::size_t> (std::max (periodSamples, 0));
    sharedCode.assign (length, 0.0f);
    slotCodes.clear();
    codeBandPower.clear();
    codePeak.clear();
    if (! (sampleRate > 0.0))
        return;

    const auto bins = probeBins (effectiveProbeBand (bandLowHz, bandHighHz, sampleRate), sampleRate, periodSamples);
    const int binCount = bins.count();
    if (binCount == 0)
        return;

    const bool withFft = hasFftForPeriod();
    spectrumScratch.assign (withFft ? length : 0, {});
    // One code over the given bins; all zero (peak 0, power 0) without a transform.
    auto makeCode = [&] (int highBin, int codeLength, int root, std::vector<float>& code)
    {
        if (! withFft)
        {
            code.assign (length, 0.0f);
            codePeak.push_back (0.0f);
            codeBandPower.push_back (0.0);
            return;
        }
        codePeak.push_back (synthesizeBandCode (bins.lowBin, highBin, codeLength, root, spectrumScratch, code));
        codeBandPower.push_back (meanBinPower (code, bins.lowBin, highBin, spectrumScratch));
    };

    if (zadoffChu)
    {
        const int slots = slotChannels.size();
        const int primeLength = binCount >= 2 ? largestPrimeAtMost (binCount) : 0;
        if (slots < 1 || primeLength < 2)
            return;
        slotCodes.resize (static_cast<std::size_t> (slots));
        for (int k = 0; k < slots; ++k)
            makeCode (bins.lowBin + primeLength - 1, primeLength, k + 1, slotCodes[static_cast<std::size_t> (k)]);
    }
    else
    {
        makeCode (bins.highBin, binCount, 1, sharedCode);
    }
    spectrumScratch = {};
}

void LocalizationSignalSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    info.clearActiveBufferRegion();

    const std::lock_guard<Platform::PriorityInheritingMutex> guard (lock);
    const int slots = slotChannels.size();
    int state = playState.load();
    if (state == silent || slots == 0 || info.buffer == nullptr || info.numSamples <= 0)
        return;

    const std::int64_t period = periodSamples;
    const float level = amplitude;
    const float target = masterGainTarget.load (std::memory_order_relaxed);

    // The slots that sound in this block: where they write, what they play, how loud.
    struct ActiveSlot
    {
        float* out = nullptr;
        const float* code = nullptr;
        std::int64_t shift = 0;
        float scale = 0.0f;
    };
    std::array<ActiveSlot, maxSlots> active;
    int activeCount = 0;
    const int channels = info.buffer->getNumChannels();

    if (zadoffChu)
    {
        if (slotCodes.size() != static_cast<std::size_t> (slots))
            return;
        for (int k = 0; k < slots && activeCount < maxSlots; ++k)
        {
            const int channel = slotChannels.getUnchecked (k);
            const auto& code = slotCodes[static_cast<std::size_t> (k)];
            if (channel < 0 || channel >= channels || code.size() != static_cast<std::size_t> (period))
                continue;
            active[static_cast<std::size_t> (activeCount++)] = { info.buffer->getWritePointer (channel, info.startSample), code.data(), 0,
                                                                 getSlotGain (k) * level };
        }
    }
    else
    {
        // No code built (no rate, no bins): silent, and the phase stays.
        if (sharedCode.size() != static_cast<std::size_t> (period) || codePeak.empty())
            return;
        const std::int64_t stride = period / slots;
        for (int k = 0; k < slots && activeCount < maxSlots; ++k)
        {
            const int channel = slotChannels.getUnchecked (k);
            if (channel < 0 || channel >= channels)
                continue;
            const std::int64_t offset = static_cast<std::size_t> (k) < slotOffsets.size() ? slotOffsets[static_cast<std::size_t> (k)] : 0;
            active[static_cast<std::size_t> (activeCount++)] = { info.buffer->getWritePointer (channel, info.startSample), sharedCode.data(),
                                                                 wrapIntoPeriod (k * stride - offset, period), getSlotGain (k) * level };
        }
    }

    const float step = fadeStep;
    for (int t = 0; t < info.numSamples; ++t)
    {
        switch (state)
        {
            case fadingIn:
                fadeGain += step;
                if (fadeGain >= 1.0f)
                {
                    fadeGain = 1.0f;
                    state = playing;
                    playState.exchange (state);
                }
                break;
            case playing:
                fadeGain = 1.0f;
                break;
            case fadingOut:
                fadeGain -= step;
                if (fadeGain <= 0.0f)
                {
                    fadeGain = 0.0f;
                    state = silent;
                    playState.exchange (state);
                }
                break;
            default:
                fadeGain = 0.0f;
                break;
        }

        const float toTarget = target - masterGainCurrent;
        if (toTarget > step)
            masterGainCurrent += step;
        else if (toTarget < -step)
            masterGainCurrent -= step;
        else
            masterGainCurrent = target;

        const float g = fadeGain * masterGainCurrent;
        const std::int64_t position = phase + t;
        for (int a = 0; a < activeCount; ++a)
        {
            const auto& slot = active[static_cast<std::size_t> (a)];
            slot.out[t] = slot.scale * g * slot.code[wrapIntoPeriod (position - slot.shift, period)];
        }
    }

    phase = wrapIntoPeriod (phase + info.numSamples, period);
    masterGainApplied.store (masterGainCurrent, std::memory_order_relaxed);
}
} // namespace RezovErizo::Wizard
