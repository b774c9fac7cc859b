/*
 * Carries audio from the audio thread to a worker that turns it into spectrum frames for the page.
 * pushSamples writes a ring and then advances writePosition; the worker in run compares that
 * position with its own baseline, copies the newest window, analyses it and publishes the bytes
 * under frameLock. Changes of source, format or channel limit reach the worker through
 * configCounter, which makes it reconfigure before it analyses again. updateRunState ties ring,
 * thread and enabled bit together: the ring must exist before the bit is set, and the bit is
 * cleared before the worker is stopped.
 */
#include "plugin/processor/input_spectrum_analyzer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

namespace RezovErizo
{
namespace
{
// Packs both values into one word so that a single exchange replaces them together and shows
// whether either changed. The rate is kept as its float bits: 2 channels at 48000 Hz give
// 0x473B800000000002.
std::uint64_t packFormat (int channels, float sampleRate) noexcept
{
    std::uint32_t rateBits = 0;
    std::memcpy (&rateBits, &sampleRate, sizeof rateBits);
    return (std::uint64_t { rateBits } << 32) | (std::uint32_t) channels;
}

/** Channels a push writes and the worker analyses: the page's limit when it is below the
    configured count, otherwise all of them. */
int channelsShown (int limit, int configured) noexcept
{
    // With 6 configured channels, a limit of 2 gives 2, while limits of 0 or 8 give 6.
    return limit >= 1 && limit < configured ? limit : configured;
}
} // namespace

InputSpectrumAnalyzer::InputSpectrumAnalyzer()
    : juce::Thread ("Velko Spectrum"),
      workingFrame ((std::size_t) kFrameBytes, 0)
{
    // Reserved up front so that publishConfiguration, which assigns at most kMaxBins values, need
    // not allocate while it holds the frame lock.
    publishedConfig.frequencies.reserve (kMaxBins);
}

InputSpectrumAnalyzer::~InputSpectrumAnalyzer()
{
    stateBits.fetch_and (~kEnabledBit);
    signalThreadShouldExit();
    notify();
    // The wait has no limit because the worker uses members that are destroyed right after this
    // body; notify ends its idle wait early.
    waitForThreadToExit (-1);
}

bool InputSpectrumAnalyzer::tryLockFrame() noexcept
{
    std::uint32_t expected = 0;
    // The strong form does not fail spuriously, so false means that the lock was really held.
    // Acquire pairs with the release in unlockFrame, which makes the previous holder's writes
    // visible.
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
    // Stored last, so a reader that sees this epoch and then takes the lock finds this
    // configuration or a later one.
    publishedConfigEpoch.store (configuration.counter);
}

void InputSpectrumAnalyzer::publishFrame (std::uint32_t counter, int channels, int bins, const std::uint8_t* bytes)
{
    // Both counts are clamped before the copy, which keeps channels x bins within the kFrameBytes
    // of the destination.
    channels = std::clamp (channels, 0, kMaxChannels);
    bins = std::clamp (bins, 0, kMaxBins);
    lockFrame();
    std::memcpy (publishedFrame.bytes.data(), bytes, (std::size_t) (channels * bins));
    publishedFrame.counter = counter;
    publishedFrame.channels = channels;
    publishedFrame.bins = bins;
    // Counted while the lock is held, so a reader holding it sees a number that belongs to the
    // frame beside it.
    frameSequence.fetch_add (1);
    unlockFrame();
}

bool InputSpectrumAnalyzer::setSourceIsOutput (bool output) noexcept
{
    // The atomic bit operations leave the enabled bit alone, and the value they return tells
    // whether this very call made the change.
    const auto before = output ? stateBits.fetch_or (kSourceBit) : stateBits.fetch_and (~kSourceBit);
    const bool changed = ((before & kSourceBit) != 0) != output;
    if (changed)
        configCounter.fetch_add (1);
    return changed;
}

void InputSpectrumAnalyzer::setInputFormat (int channels, float sampleRate) noexcept
{
    const auto format = packFormat (std::clamp (channels, 0, kMaxChannels), sampleRate);
    // Preparing again with the same format leaves the counter alone, so the worker keeps its
    // configuration.
    if (inputFormat.exchange (format) != format)
        configCounter.fetch_add (1);
}

int InputSpectrumAnalyzer::configuredChannels() const noexcept
{
    return std::clamp ((int) (std::uint32_t) inputFormat.load(), 0, kMaxChannels);
}

float InputSpectrumAnalyzer::configuredSampleRate() const noexcept
{
    const auto rateBits = (std::uint32_t) (inputFormat.load() >> 32);
    float rate = 0.0f;
    std::memcpy (&rate, &rateBits, sizeof rate);
    return rate;
}

const float* InputSpectrumAnalyzer::ringChannel (int channel) const noexcept
{
    auto* samples = ring.load (std::memory_order_acquire);
    // Channels lie one after another in a single block: channel 2 starts at sample 131072.
    return samples != nullptr && channel >= 0 && channel < kRingChannels ? samples + (std::size_t) channel * kRingSamples
                                                                          : nullptr;
}

//==============================================================================
int InputSpectrumAnalyzer::pushSamples (int source, const juce::AudioBuffer<float>& buffer, int count) noexcept
{
    // One comparison checks both bits: input samples pass only when the state is 2, output samples
    // only when it is 3.
    if (stateBits.load (std::memory_order_relaxed) != ((std::uint32_t) source | kEnabledBit))
        return 0;
    count = std::min (count, buffer.getNumSamples());
    const int configured = configuredChannels();
    float* samples = ring.load (std::memory_order_acquire);
    if (count <= 0 || configured <= 0 || samples == nullptr)
        return 0;

    const int n = std::min (count, kMaxPushSamples);
    // Stored before the samples are written, because analyseFrame adds it to writePosition to
    // allow for a push still under way.
    lastPushSize.store (n, std::memory_order_relaxed);
    // Skips the oldest part of an oversized block: of 40000 samples, the first 7232 are left out.
    const int from = count - n;
    const auto position = writePosition.load (std::memory_order_relaxed);
    const int start = (int) (position % kRingSamples);
    // A write that passes the ring's end is split. At position 65000, 1024 samples go as 536 up to
    // the end and 488 from index 0.
    const int firstPart = std::min (n, kRingSamples - start);
    const bool cleared = buffer.hasBeenCleared();

    const int written = channelsShown (channelLimit.load (std::memory_order_relaxed), configured);
    for (int c = 0; c < written; ++c)
    {
        float* channelRing = samples + (std::size_t) c * kRingSamples;
        // A configured channel that the buffer lacks, or a cleared buffer, is written as silence;
        // otherwise samples from an earlier lap of the ring would be analysed as new.
        if (c < buffer.getNumChannels() && ! cleared)
        {
            const float* block = buffer.getReadPointer (c, from);
            juce::FloatVectorOperations::copy (channelRing + start, block, firstPart);
            if (firstPart < n)
                juce::FloatVectorOperations::copy (channelRing, block + firstPart, n - firstPart);
        }
        else
        {
            juce::FloatVectorOperations::clear (channelRing + start, firstPart);
            if (firstPart < n)
                juce::FloatVectorOperations::clear (channelRing, n - firstPart);
        }
    }
    // The release store comes after the samples, so a worker that reads this position with acquire
    // also sees them. The position itself never wraps at the ring size; only the index does.
    writePosition.store (position + (std::uint64_t) n, std::memory_order_release);
    return n;
}

//==============================================================================
void InputSpectrumAnalyzer::updateRunState()
{
    if (editorAttached.load() && pageRequested.load())
    {
        if (ring.load() == nullptr)
        {
            ringStorage.reset (new (std::nothrow) float[(std::size_t) kRingChannels * kRingSamples]());
            // Without memory the enabled bit stays clear and no worker starts; a later call tries
            // the allocation again.
            if (ringStorage == nullptr)
                return;
            ring.store (ringStorage.get(), std::memory_order_release);
        }
        // A worker already told to exit still counts as running, and without this wait the test
        // below would start no successor.
        if (isThreadRunning() && threadShouldExit())
            waitForThreadToExit (kStopWaitMs);
        if (! isThreadRunning())
            startThread (juce::Thread::Priority::low);
        stateBits.fetch_or (kEnabledBit);
        return;
    }

    // The ring stays allocated, so a push that has already passed its state check still writes
    // into valid memory.
    stateBits.fetch_and (~kEnabledBit);
    if (isThreadRunning())
    {
        signalThreadShouldExit();
        notify();
        waitForThreadToExit (kStopWaitMs);
    }
}

void InputSpectrumAnalyzer::startWorkerIfMissing()
{
    if (editorAttached.load() && pageRequested.load() && ring.load() != nullptr && ! isThreadRunning())
        startThread (juce::Thread::Priority::low);
}

//==============================================================================
void InputSpectrumAnalyzer::run()
{
    const juce::ScopedNoDenormals noDenormals; // the old mode returns with run

    // Samples pushed before this start are ignored, so the first frame after a pause is not made
    // from old audio.
    readBaseline = writePosition.load (std::memory_order_acquire);
    frameMade = false;
    while (! threadShouldExit())
    {
        const auto counter = configCounter.load();
        // Before any configuration both counters can be 0 and match, hence the extra test of
        // fftSize.
        const bool configured = counter == appliedCounter ? rows.fftSize() > 0 : reconfigure (counter);
        if (configured && wantsFrame())
            analyseFrame();
        wait (kIdlePassMs);
    }
}

bool InputSpectrumAnalyzer::reconfigure (std::uint32_t k)
{
    const auto bits = stateBits.load();
    // Settings are changed before the counter is raised, so a change that slips in after this test
    // still brings another pass here.
    if (configCounter.load() != k)
        return false; // the next pass takes the newer value

    const int configured = configuredChannels();
    const int channels = channelsShown (channelLimit.load(), configured);
    const double sampleRate = configuredSampleRate();
    if (! (sampleRate > 0.0))
        return false;

    if (! rows.configure (sampleRate))
        return false; // tried again on the next pass
    try
    {
        timeBuffer.assign ((std::size_t) rows.fftSize(), 0.0f);
        nextConfig.frequencies.clear();
        nextConfig.frequencies.reserve (kMaxBins);
        for (const auto& bin : rows.binLayout().bins)
            nextConfig.frequencies.push_back (bin.centre);
    }
    catch (const std::bad_alloc&)
    {
        return false; // the applied counter stays: tried again on the next pass
    }

    // Reached only when every step that can fail has succeeded; until appliedCounter changes, run
    // analyses nothing with half-applied settings.
    channelsInUse = channels;
    appliedCounter = k;
    // Moving the baseline makes the next frame wait for a full window pushed after this point,
    // rather than reach back to samples of the former source, format or channel limit.
    readBaseline = writePosition.load (std::memory_order_acquire);
    frameMade = false;

    nextConfig.counter = k;
    nextConfig.sampleRate = sampleRate;
    nextConfig.fftSize = rows.fftSize();
    nextConfig.source = (bits & kSourceBit) != 0 ? 1 : 0;
    nextConfig.channels = channels;
    publishConfiguration (nextConfig);
    return true;
}

bool InputSpectrumAnalyzer::wantsFrame() const noexcept
{
    if (ring.load (std::memory_order_acquire) == nullptr || silenceHint.load())
        return false;
    const auto position = writePosition.load (std::memory_order_acquire);
    // With an fftSize of 4096 and a baseline of 10000, the first frame waits for position 14096.
    // After that any new samples are enough, so successive windows may overlap, and an unchanged
    // position makes no second frame.
    return position - readBaseline >= (std::uint64_t) rows.fftSize() && (! frameMade || position != lastAnalysedPosition);
}

void InputSpectrumAnalyzer::analyseFrame()
{
    const float* samples = ring.load (std::memory_order_acquire);
    const int n = rows.fftSize();
    const int bins = rows.binCount();
    const auto position = writePosition.load (std::memory_order_acquire);
    // Cannot go below zero, because wantsFrame has seen at least n samples since the baseline. The
    // same window serves every channel, which keeps the traces aligned in time.
    const auto first = position - (std::uint64_t) n;
    const int start = (int) (first % kRingSamples);
    const int firstPart = std::min (n, kRingSamples - start);

    for (int c = 0; c < channelsInUse; ++c)
    {
        if (threadShouldExit())
            return;
        const float* channelRing = samples + (std::size_t) c * kRingSamples;
        std::memcpy (timeBuffer.data(), channelRing + start, sizeof (float) * (std::size_t) firstPart);
        // Copies the part that wrapped to the ring's start; its size is 0 when the window did not
        // wrap.
        std::memcpy (timeBuffer.data() + firstPart, channelRing, sizeof (float) * (std::size_t) (n - firstPart));

        // A push that may have reached the oldest samples while they were copied spoils
        // the frame; the next pass tries again.
        const auto reach = writePosition.load (std::memory_order_acquire) + (std::uint64_t) lastPushSize.load (std::memory_order_relaxed);
        // With first at 100000 and pushes of 512, the frame is dropped once writePosition passes
        // 165024. The window and one push must fit in the ring together: with pushes of 32768
        // samples, a window longer than 32768 could never pass.
        if (reach > first + (std::uint64_t) kRingSamples)
            return;

        rows.analyseRow (timeBuffer.data(), workingFrame.data() + (std::size_t) c * (std::size_t) bins);
    }
    publishFrame (appliedCounter, channelsInUse, bins, workingFrame.data());
    // Set only after publishing, so a frame given up above leaves the position unrecorded and the
    // next pass can retry.
    lastAnalysedPosition = position;
    frameMade = true;
}

//==============================================================================
void InputSpectrumAnalyzer::pushToPage (juce::OutputStream& script, std::uint32_t counter, int channels,
                                        const std::uint8_t* bytes, std::size_t byteCount)
{
    // The guards make the script do nothing on a page that has not set up its bridge or handler.
    script << "if(window.nativeBridge&&window.nativeBridge.onSpectrumData)window.nativeBridge.onSpectrumData({e:"
           << juce::String (counter) << ",n:" << juce::String (channels) << ",b:\"";
    // Base64 text has no quotes or backslashes, so it can stand inside the quoted string without
    // escaping.
    juce::Base64::convertToBase64 (script, bytes, byteCount);
    script << "\"})";
}
} // namespace RezovErizo
