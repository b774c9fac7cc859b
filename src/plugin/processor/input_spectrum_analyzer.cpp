#include "plugin/processor/input_spectrum_analyzer.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace RezovErizo
{
InputSpectrumAnalyzer::InputSpectrumAnalyzer()
{
    publishedConfig.frequencies.reserve (kMaxBins);
}

bool InputSpectrumAnalyzer::tryLockFrame() noexcept
{
    std::uint32_t expected = 0;
    return frameLock.compare_exchange_strong (expected, 1u, std::memory_order_acquire);
}

void InputSpectrumAnalyzer::unlockFrame() noexcept
{
    frameLock.store (0, std::memory_order_release);
}

void InputSpectrumAnalyzer::lockFrame() noexcept
{
    while (! tryLockFrame())
        std::this_thread::yield();
}

void InputSpectrumAnalyzer::publishConfiguration (const Configuration& configuration)
{
    lockFrame();
    publishedConfig.counter = configuration.counter;
    publishedConfig.sampleRate = configuration.sampleRate;
    publishedConfig.fftSize = configuration.fftSize;
    publishedConfig.source = configuration.source;
    publishedConfig.channels = configuration.channels;
    const auto bins = std::min<std::size_t> (configuration.frequencies.size(), kMaxBins);
    publishedConfig.frequencies.assign (configuration.frequencies.begin(), configuration.frequencies.begin() + (std::ptrdiff_t) bins);
    unlockFrame();
    publishedConfigEpoch.store (configuration.counter);
}

void InputSpectrumAnalyzer::publishFrame (std::uint32_t counter, int channels, int bins, const std::uint8_t* bytes)
{
    channels = std::clamp (channels, 0, kMaxChannels);
    bins = std::clamp (bins, 0, kMaxBins);
    lockFrame();
    std::memcpy (publishedFrame.bytes.data(), bytes, (std::size_t) (channels * bins));
    publishedFrame.counter = counter;
    publishedFrame.channels = channels;
    publishedFrame.bins = bins;
    frameSequence.fetch_add (1);
    unlockFrame();
}

bool InputSpectrumAnalyzer::setSourceIsOutput (bool output) noexcept
{
    const auto before = output ? stateBits.fetch_or (kSourceBit) : stateBits.fetch_and (~kSourceBit);
    const bool changed = ((before & kSourceBit) != 0) != output;
    if (changed)
        configCounter.fetch_add (1);
    return changed;
}

void InputSpectrumAnalyzer::updateRunState() noexcept
{
    if (editorAttached.load() && pageRequested.load())
        stateBits.fetch_or (kEnabledBit);
    else
        stateBits.fetch_and (~kEnabledBit);
}

void InputSpectrumAnalyzer::pushToPage (juce::OutputStream& script, std::uint32_t counter, int channels,
                                        const std::uint8_t* bytes, std::size_t byteCount)
{
    script << "if(window.nativeBridge&&window.nativeBridge.onSpectrumData)window.nativeBridge.onSpectrumData({e:"
           << juce::String (counter) << ",n:" << juce::String (channels) << ",b:\"";
    juce::Base64::convertToBase64 (script, bytes, byteCount);
    script << "\"})";
}
} // namespace RezovErizo
