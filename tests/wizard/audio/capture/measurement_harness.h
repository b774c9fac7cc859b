#pragma once

// The device layer as the measurement processor sees it, a listener that records what it
// hears, and an audio thread that plays the master callback's blocks through a loopback
// room: what the output channel plays comes back on the input channel after a delay.

#include "support/realtime_guard.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/measurement_audio_processor.h"
#include "wizard/audio/capture/measurement_status_listener.h"
#include "wizard/audio/devices/master_audio_callback.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace RezovErizo::Testing
{
class FakeMeasurementDeviceLayer final : public Wizard::IMeasurementDeviceLayer
{
public:
    double getCurrentSampleRate() const override { return rate; }
    bool isCurrentDeviceAggregate() const override { return aggregate; }
    std::optional<int> currentDeviceXRunCount() const override { return xruns; }
    bool hasInputMonitor() const noexcept override { return inputMonitor; }
    void pushInputLevel (const Wizard::MeasurementEvent&) noexcept override { levels.fetch_add (1); }
    void pushSpectrumBlock (const float*, int) noexcept override { spectrumBlocks.fetch_add (1); }

    double rate = 48000.0;
    bool aggregate = false;
    std::optional<int> xruns;
    bool inputMonitor = true;
    std::atomic<int> levels { 0 };
    std::atomic<int> spectrumBlocks { 0 };
};

/** An open device of a given rate and block size, for the start notification. */
class FakeAudioDevice final : public juce::AudioIODevice
{
public:
    FakeAudioDevice (double deviceRate, int blockSize) : juce::AudioIODevice ("fake", "fake"), rate (deviceRate), block (blockSize) {}

    juce::StringArray getOutputChannelNames() override { return { "1", "2" }; }
    juce::StringArray getInputChannelNames() override { return { "1", "2" }; }
    juce::Array<double> getAvailableSampleRates() override { return { rate }; }
    juce::Array<int> getAvailableBufferSizes() override { return { block }; }
    int getDefaultBufferSize() override { return block; }
    juce::String open (const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start (juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return true; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return block; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 3; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    double rate;
    int block;
};

/** Records the processor's listener calls in order, as words. */
class RecordingListener final : public Wizard::MeasurementAudioProcessor::MeasurementListener
{
public:
    void started() override { add ("started"); }
    void progress (double fraction) override
    {
        lastProgress = fraction;
        ++progressCalls;
    }
    void completed() override { add ("completed"); }
    void stopped() override { add ("stopped"); }
    void error (const juce::String& message) override { add ("error: " + message); }

    std::vector<juce::String> calls() const
    {
        const std::lock_guard<std::mutex> guard (mutex);
        return words;
    }
    int count (const juce::String& word) const
    {
        const auto all = calls();
        return (int) std::count (all.begin(), all.end(), word);
    }

    double lastProgress = 0.0;
    int progressCalls = 0;

private:
    void add (const juce::String& word)
    {
        const std::lock_guard<std::mutex> guard (mutex);
        words.push_back (word);
    }

    mutable std::mutex mutex; // stopped may come from the thread that stops
    std::vector<juce::String> words;
};

/** The status listener's calls, in order. */
class RecordingStatusListener final : public Wizard::MeasurementStatusListener
{
public:
    void measurementStarted (int channel) override { calls.push_back ("started " + juce::String (channel)); }
    void measurementProgress (double, double frequencyHz) override { frequencies.push_back (frequencyHz); }
    void measurementCompleted (int channel) override { calls.push_back ("completed " + juce::String (channel)); }
    void measurementStopped() override { calls.push_back ("stopped"); }
    void measurementError (const juce::String& message) override { calls.push_back ("error " + message); }

    std::vector<juce::String> calls;
    std::vector<double> frequencies;
};

/** Runs blocks of the master callback on a thread of its own, as a device's audio thread:
    two outputs and two inputs; input 0 carries output 0 back after `delay` samples (at least
    one block), or the samples of the function start was given. Counts the thread's allocations and locks. */
class LoopbackAudioThread
{
public:
    LoopbackAudioThread (Wizard::WizardAudioCallback& master, int blockSamples, int delaySamples)
        : callback (master), block (blockSamples),
          outputs (2, std::vector<float> ((size_t) blockSamples)),
          inputs (2, std::vector<float> ((size_t) blockSamples)),
          line ((size_t) std::max (delaySamples, blockSamples), 0.0f)
    {
        jassert (delaySamples >= blockSamples); // the line holds the last `delay` samples played
    }

    ~LoopbackAudioThread() { stop(); }

    void start (std::function<float()> inputOverride = {})
    {
        constant = std::move (inputOverride);
        running.store (true);
        thread = std::thread ([this] {
            violations = countRealtimeViolations ([this] {
                while (running.load())
                {
                    runBlock();
                    if (pace)
                        std::this_thread::sleep_for (std::chrono::microseconds (200));
                }
            });
        });
    }

    void stop()
    {
        running.store (false);
        if (thread.joinable())
            thread.join();
    }

    /** Blocks run so far. */
    std::uint64_t blocks() const noexcept { return blockCount.load(); }

    RealtimeCounts violations;
    bool pace = false;

private:
    void runBlock()
    {
        const float* in[2] = { inputs[0].data(), inputs[1].data() };
        float* out[2] = { outputs[0].data(), outputs[1].data() };
        // The block's input: what output 0 played one line length earlier.
        for (int i = 0; i < block; ++i)
        {
            inputs[0][(size_t) i] = constant ? constant() : line[(size_t) i];
            inputs[1][(size_t) i] = 0.0f;
        }
        callback.audioDeviceIOCallbackWithContext (in, 2, out, 2, block, {});
        // Shift the delay line and append this block's output.
        std::copy (line.begin() + block, line.end(), line.begin());
        std::copy (outputs[0].begin(), outputs[0].end(), line.end() - block);
        blockCount.fetch_add (1);
    }

    Wizard::WizardAudioCallback& callback;
    const int block;
    std::vector<std::vector<float>> outputs, inputs;
    std::vector<float> line; // the last `delay` samples played: its head is the next input
    std::function<float()> constant;
    std::atomic<bool> running { false };
    std::atomic<std::uint64_t> blockCount { 0 };
    std::thread thread;
};

/** The logged lines' texts, oldest first. */
inline std::vector<juce::String> loggedLines (const Wizard::WizardDebugLogger& logger)
{
    std::vector<juce::String> lines;
    for (const auto& entry : logger.snapshot().lines)
        lines.push_back (entry.message);
    return lines;
}

inline int countLines (const Wizard::WizardDebugLogger& logger, const juce::String& text)
{
    int n = 0;
    for (const auto& line : loggedLines (logger))
        n += line == text ? 1 : 0;
    return n;
}

/** The lag within radius of centre (refined between frames by a parabola through the peak)
    at which the recording best matches the take over [from, from + length) of the take. */
inline double matchLag (const juce::AudioBuffer<float>& recording, const std::vector<float>& take, int from, int length,
                        int centre, int radius)
{
    std::vector<double> scores;
    for (int lag = centre - radius; lag <= centre + radius; ++lag)
    {
        double score = 0.0;
        for (int i = from; i < from + length && i < (int) take.size(); ++i)
            if (i + lag >= 0 && i + lag < recording.getNumSamples())
                score += (double) recording.getSample (0, i + lag) * take[(size_t) i];
        scores.push_back (score);
    }
    const auto peak = (int) (std::max_element (scores.begin(), scores.end()) - scores.begin());
    double shift = 0.0;
    if (peak > 0 && peak + 1 < (int) scores.size())
    {
        const double a = scores[(size_t) peak - 1], b = scores[(size_t) peak], c = scores[(size_t) peak + 1];
        if (a - 2.0 * b + c != 0.0)
            shift = 0.5 * (a - c) / (a - 2.0 * b + c);
    }
    return centre - radius + peak + shift;
}

inline bool hasLineStartingWith (const Wizard::WizardDebugLogger& logger, const juce::String& start)
{
    for (const auto& line : loggedLines (logger))
        if (line.startsWith (start))
            return true;
    return false;
}
} // namespace RezovErizo::Testing
