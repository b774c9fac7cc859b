#include "plugin/engine/user_eq/user_input_eq.h"

#include <algorithm>
#include <cmath>

// The audio path of the user input EQ. Nothing here allocates, locks, frees or makes a
// system call: the snapshot is read through one atomic pointer, all filter memory lives
// in the EQ object, and gains and clears use the vector operations.

namespace RezovErizo
{
namespace
{
    using Band = UserInputEQ::Band;
    using Section = UserInputEQ::Section;

    /** Transposed direct form II: y = b0 x + z; z = b1 x - a1 y. */
    void runFirstOrder (const Band& band, float* samples, int numSamples, float& state) noexcept
    {
        const float b0 = band.firstOrderB0, b1 = band.firstOrderB1, a1 = band.firstOrderA1;
        float z = state;
        for (int i = 0; i < numSamples; ++i)
        {
            const float x = samples[i];
            const float y = b0 * x + z;
            z = b1 * x - a1 * y;
            samples[i] = y;
        }
        state = z;
    }

    /** Trapezoidal state-variable section; the states are flushed to 0 once they have
        decayed below the flush level, so a silent input leaves no denormal residue. */
    void runSection (const Section& s, float* samples, int numSamples, float* state) noexcept
    {
        const float a1 = s.a1, a2 = s.a2, a3 = s.a3, m0 = s.m0, m1 = s.m1, m2 = s.m2;
        float s1 = state[0], s2 = state[1];
        for (int i = 0; i < numSamples; ++i)
        {
            const float x = samples[i];
            const float u = x - s2;
            const float bp = a1 * s1 + a2 * u;
            const float lp = s2 + a2 * s1 + a3 * u;
            s1 = 2.0f * bp - s1;
            s2 = 2.0f * lp - s2;
            samples[i] = m0 * x + m1 * bp + m2 * lp;
        }
        state[0] = std::abs (s1) < UserInputEQ::kStateFlushLevel ? 0.0f : s1;
        state[1] = std::abs (s2) < UserInputEQ::kStateFlushLevel ? 0.0f : s2;
    }

    void runBand (const Band& band, float* samples, int numSamples, float* state) noexcept
    {
        if (band.off)
            return;

        const int count = std::clamp (band.sectionCount, 0, UserInputEQ::kMaxSections);
        if (band.hasFirstOrder)
            runFirstOrder (band, samples, numSamples, state[0]);

        const int firstHalf = band.splitCascade ? count / 2 : count;
        for (int s = 0; s < firstHalf; ++s)
            runSection (band.sections[(size_t) s], samples, numSamples, state + 2 + 2 * s);

        if (band.splitCascade)
        {
            runFirstOrder (band, samples, numSamples, state[1]);
            for (int s = firstHalf; s < count; ++s)
                runSection (band.sections[(size_t) s], samples, numSamples, state + 2 + 2 * s);
        }
    }

    void applyGain (float* samples, int numSamples, float gain) noexcept
    {
        if (gain != 1.0f) // a gain that is not a number is applied too
            juce::FloatVectorOperations::multiply (samples, gain, numSamples);
    }
} // namespace

void UserInputEQ::runStage (const BandSet& bands, int bank, int channel, float* samples, int numSamples) noexcept
{
    for (int b = 0; b < kBandsPerStage; ++b)
        runBand (bands[(size_t) b], samples, numSamples, bandState (bank, channel, b));
}

void UserInputEQ::clearFilterChannels (int count) noexcept
{
    const int channels = std::clamp (count, 0, kMaxChannels);
    for (int bank = 0; bank < kFilterBanks; ++bank)
        juce::FloatVectorOperations::clear (bandState (bank, 0, 0), channels * kBandsPerStage * kStateFloatsPerBand);
}

void UserInputEQ::process (juce::AudioBuffer<float>& buffer, int numSamples)
{
    const juce::ScopedNoDenormals noDenormals;
    const SnapshotReclaimer::ReadScope readScope (*reclaimer);

    const Snapshot* snapshot = liveSnapshot.load (std::memory_order_seq_cst);
    if (numSamples < 1 || snapshot == nullptr)
        return;
    // Never past the end of the caller's channels.
    numSamples = std::min (numSamples, buffer.getNumSamples());
    if (numSamples < 1)
        return;

    const int channels = std::min ({ buffer.getNumChannels(), channelCount.load (std::memory_order_relaxed), kMaxChannels });

    if (snapshot->generation != lastGeneration)
    {
        // A new snapshot restarts every filter from silence.
        clearFilterChannels (std::min (std::max (clearedChannels, channels), kMaxChannels));
        lastGeneration = snapshot->generation;
        clearedChannels = 0;
    }
    clearedChannels = std::max (clearedChannels, channels);

    const int tabCount = std::clamp (snapshot->tabCount, 0, kMaxTabs);

    for (int c = 0; c < channels; ++c)
    {
        float* samples = buffer.getWritePointer (c);
        if (samples == nullptr)
            continue;

        if (! snapshot->allBypass)
        {
            runStage (snapshot->allBands, 0, c, samples, numSamples);
            applyGain (samples, numSamples, snapshot->allGain);
        }

        for (int t = 0; t < tabCount; ++t)
        {
            const auto& tab = snapshot->tabs[(size_t) t];
            if (! tab.channels[(size_t) c] || tab.bypass)
                continue;
            runStage (tab.bands, 1 + t, c, samples, numSamples);
            applyGain (samples, numSamples, tab.gain);
        }

        applyGain (samples, numSamples, snapshot->headroomGain);

        if (snapshot->lfeChannels[(size_t) c])
        {
            applyGain (samples, numSamples, snapshot->lfeGain);
            if (snapshot->lfeMute)
                juce::FloatVectorOperations::clear (samples, numSamples);
        }
    }
}
} // namespace RezovErizo
