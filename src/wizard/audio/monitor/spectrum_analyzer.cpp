/*
 * Turns the monitored input into a banded spectrum in decibels. The audio thread pushes samples
 * into a circular buffer, and a low-priority thread repeatedly windows the newest stretch,
 * transforms it and reduces it to one level per band. The result is published under a spin lock
 * with a flag that tells the reader something new is there. A restart joins the thread before it
 * rebuilds the transform, window and band table, since the analysis reads these without a lock.
 */
#include "wizard/audio/monitor/spectrum_analyzer.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// Equal to 2 to the power 15, the highest order a restart selects. The transform buffer is made at
// twice this size once, because the in-place transform needs double its length.
constexpr int largestTransform = 32768;
constexpr float magnitudeFloor = 1.0e-9f;
} // namespace

SpectrumAnalyzer::SpectrumAnalyzer()
    : juce::Thread ("SpectrumAnalyzer"),
      window (static_cast<std::size_t> (fftSize), 0.0f),
      fftBuffer (2 * largestTransform, 0.0f),
      frame (static_cast<std::size_t> (fftSize), 0.0f),
      fifo (fifoSize, 0.0f)
{
}

SpectrumAnalyzer::~SpectrumAnalyzer()
{
    active.store (false);
    stopThread (-1); // joined, never killed: each pass is one transform and checks the flag
}

void SpectrumAnalyzer::restart (double rate)
{
    // Clearing the flag makes a pass that has not yet begun its work return early, which shortens
    // the join.
    active.store (false);
    if (isThreadRunning())
        stopThread (-1);

    sampleRate = rate > 0.0 ? rate : 48000.0;
    // Doubling the length at high rates keeps the resolution: 48000 / 16384 and 96000 / 32768 both
    // give about 2.93 Hz per bin.
    fftOrder = sampleRate > 64000.0 ? 15 : 14;
    fftSize = 1 << fftOrder;
    maxHz = static_cast<float> (sampleRate / 2.0);
    fft = std::make_unique<juce::dsp::FFT> (fftOrder);

    window.assign (static_cast<std::size_t> (fftSize), 0.0f);
    double sum = 0.0;
    for (int i = 0; i < fftSize; ++i)
    {
        const auto w = 0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / (fftSize - 1));
        window[static_cast<std::size_t> (i)] = static_cast<float> (w);
        sum += w;
    }
    // A sine of amplitude 1 peaks at half the window's sum, so this factor brings it to about 1,
    // which is 0 dB.
    normalisation = sum > 0.0 ? static_cast<float> (2.0 / sum) : 1.0f;
    frame.assign (static_cast<std::size_t> (fftSize), 0.0f);
    layOutBands();

    {
        const juce::SpinLock::ScopedLockType lock (publishedLock);
        published.fill (0.0f);
    }
    publishedNew.store (false);

    // Set before the thread starts, because a pass does nothing while the flag is false.
    active.store (true);
    startThread (juce::Thread::Priority::low);
}

void SpectrumAnalyzer::layOutBands()
{
    const auto binWidth = sampleRate / fftSize;
    const auto lastBin = fftSize / 2;
    const auto ratio = static_cast<double> (maxHz) / minHz;
    for (int i = 0; i < bandCount; ++i)
    {
        // Band edges are spaced by a constant ratio: band 0 starts at minHz and the last band ends
        // at maxHz, half the sample rate.
        const auto low = minHz * std::pow (ratio, static_cast<double> (i) / bandCount);
        const auto high = minHz * std::pow (ratio, static_cast<double> (i + 1) / bandCount);
        // Bin 0, the constant offset, is kept out of the bands.
        const auto start = std::clamp (static_cast<int> (std::floor (low / binWidth)), 1, lastBin);
        const auto end = std::clamp (static_cast<int> (std::ceil (high / binWidth)), 1, lastBin);
        bandStart[static_cast<std::size_t> (i)] = start;
        // The end is exclusive. Where clamping leaves start and end both at 1, the end becomes 2,
        // so the band still has one bin.
        bandEnd[static_cast<std::size_t> (i)] = std::min (end > start ? end : start + 1, lastBin + 1);
    }
}

void SpectrumAnalyzer::pushSamples (const float* samples, int count) noexcept
{
    if (samples == nullptr || count <= 0)
        return;
    const auto written = fifoWritten.load (std::memory_order_relaxed);
    // The mask wraps correctly only if fifoSize is a power of two. The samples are stored before
    // the count is released, so the analysis never counts a sample that is not yet there.
    for (int i = 0; i < count; ++i)
        fifo[static_cast<std::size_t> ((written + i) & (fifoSize - 1))] = samples[i];
    fifoWritten.store (written + count, std::memory_order_release);
}

bool SpectrumAnalyzer::takePublished (std::vector<float>& into)
{
    // The flag is cleared before the copy: levels published in between set it again, so they may
    // be delivered twice but are not missed.
    if (! publishedNew.exchange (false))
        return false;
    const juce::SpinLock::ScopedLockType lock (publishedLock);
    into.assign (published.begin(), published.end());
    return true;
}

bool SpectrumAnalyzer::analyseLatest()
{
    const auto written = fifoWritten.load (std::memory_order_acquire);
    // Needs one full transform of input first, about 0.34 s at 48000 Hz.
    if (! active.load() || fft == nullptr || written < fftSize)
        return false;

    const auto first = written - fftSize;
    for (int i = 0; i < fftSize; ++i)
        frame[static_cast<std::size_t> (i)] = fifo[static_cast<std::size_t> ((first + i) & (fifoSize - 1))];

    juce::FloatVectorOperations::multiply (fftBuffer.data(), frame.data(), window.data(), fftSize);
    juce::FloatVectorOperations::clear (fftBuffer.data() + fftSize, fftSize);
    fft->performFrequencyOnlyForwardTransform (fftBuffer.data(), true);

    for (int band = 0; band < bandCount; ++band)
    {
        const auto begin = fftBuffer.begin() + bandStart[static_cast<std::size_t> (band)];
        const auto end = fftBuffer.begin() + bandEnd[static_cast<std::size_t> (band)];
        // The maximum rather than the mean keeps a narrow tone at its full level in a wide band.
        const auto m = begin < end ? *std::max_element (begin, end) : 0.0f;
        const auto scaled = m * normalisation;
        // A scaled magnitude of 0.1 gives -20 dB; the floor keeps the logarithm away from zero.
        const auto db = scaled > magnitudeFloor ? 20.0f * std::log10 (scaled) : minDb;
        levels[static_cast<std::size_t> (band)] = std::clamp (db, minDb, maxDb);
    }

    {
        // The levels are finished beforehand, so the spin lock is held just for a copy.
        const juce::SpinLock::ScopedLockType lock (publishedLock);
        published = levels;
    }
    publishedNew.store (true);
    return true;
}

void SpectrumAnalyzer::run()
{
    while (! threadShouldExit())
    {
        wait (passIntervalMs);
        // Stopping the thread also wakes the wait, so the flag is checked again before another
        // transform.
        if (threadShouldExit())
            return;
        analyseLatest();
    }
}
} // namespace RezovErizo::Wizard
