#pragma once

#include "plugin/processor/spectrum_row_analysis.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace RezovErizo
{
/** The live spectrum behind the user-EQ graph, one trace per channel of the processor's
    input or output. The audio thread copies each block of the selected signal into a
    ring per channel (pushSamples); a low-priority worker (this thread, "Velko Spectrum")
    takes the newest N samples of every channel, analyses them (SpectrumRowAnalysis) and
    publishes the bytes as a frame, and the bin layout as a configuration, under
    frameLock. The editor's timer takes the newest frame without waiting and sends it to
    the page (onSpectrumData), the layout once per configuration in the page state
    (spectrumConfig), and wakes the worker with notify() on every tick with sound.

    The worker runs only while an editor shows the page and the page asks for frames
    (updateRunState); the ring (kRingChannels x kRingSamples floats) is allocated at the
    first start and kept until destruction.

    Threads:
    - pushSamples: the audio thread only; no lock, no allocation. It writes only the
      ring, writePosition and lastPushSize.
    - updateRunState, startWorkerIfMissing: the message thread.
    - run: the worker; its state (the members after "Worker state") is its own.
    - stateBits, inputFormat, configCounter and the flags are atomics any thread reads;
      each names its writer. The published configuration and frame are written and read
      only while frameLock is held: the worker spins for it, the editor's timer and the
      state push take it with one compare-and-swap (tryLockFrame) and skip a turn when it
      is held.
    - The destructor (the processor's, on the message thread) waits until the worker has
      ended. */
class InputSpectrumAnalyzer final : public juce::Thread
{
public:
    /** stateBits bit 0: the spectrum shows the outputs (clear: the inputs). */
    static constexpr std::uint32_t kSourceBit = 1u;
    /** stateBits bit 1: an editor shows the page and the page asked for frames. */
    static constexpr std::uint32_t kEnabledBit = 2u;
    static constexpr int kMaxChannels = 32;
    static constexpr int kMaxBins = SpectrumBinLayout::kMaxBins;
    static constexpr int kFrameBytes = kMaxChannels * kMaxBins;
    /** The level of byte 0 of a bin, and the dB per byte step. */
    static constexpr int kMinDb = -90;
    static constexpr double kStepDb = 0.5;
    /** The ring: samples per channel, and the most one push takes (the newest of a block). */
    static constexpr int kRingChannels = kMaxChannels;
    static constexpr int kRingSamples = 65536;
    static constexpr int kMaxPushSamples = 32768;
    /** How long a stop or a restart waits for the worker to end. */
    static constexpr int kStopWaitMs = 250;
    /** The worker's pass without a wake-up. */
    static constexpr int kIdlePassMs = 500;

    /** A bin layout the worker analyses with. */
    struct Configuration
    {
        std::uint32_t counter = 0;       // configCounter value it was made for
        double sampleRate = 0.0;
        std::int32_t fftSize = 0;
        std::int32_t source = 0;         // 0 input, 1 output
        std::int32_t channels = 0;       // channels in use
        std::vector<float> frequencies;  // bin centres in Hz, at most kMaxBins
    };

    /** One analysed frame: a byte per bin, channel after channel. */
    struct Frame
    {
        std::array<std::uint8_t, kFrameBytes> bytes {};
        std::uint32_t counter = 0;
        std::int32_t channels = 0;
        std::int32_t bins = 0;
    };

    /** No thread is started and no ring exists yet. */
    InputSpectrumAnalyzer();
    /** Stops the worker and waits, without a time limit, until it has ended. */
    ~InputSpectrumAnalyzer() override;

    //==============================================================================
    /** Bit 0: source (the spectrum-source setting); bit 1: enabled (updateRunState). */
    std::atomic<std::uint32_t> stateBits { 0 };
    /** Low 32 bits the configured channel count, high 32 bits the sample rate as a
        float; written when the host prepares (setInputFormat). */
    std::atomic<std::uint64_t> inputFormat { 0 };
    /** Raised by whoever really changes the source bit, inputFormat or channelLimit. */
    std::atomic<std::uint32_t> configCounter { 0 };
    /** Channels the page shows; 0 all configured channels (the editor's timer). */
    std::atomic<std::int32_t> channelLimit { 0 };
    /** An editor shows the page (the editor). */
    std::atomic<bool> editorAttached { false };
    /** The page asked for frames (setSpectrumActive). */
    std::atomic<bool> pageRequested { false };
    /** The editor's last meter tick was silent: nothing to analyse (the editor's timer). */
    std::atomic<bool> silenceHint { false };
    /** Samples pushed so far; a sample's ring index is its position modulo kRingSamples
        (the audio thread; stored after the samples, read with acquire ordering). */
    std::atomic<std::uint64_t> writePosition { 0 };
    /** Samples the last push wrote (the audio thread). */
    std::atomic<std::int32_t> lastPushSize { 0 };

    //==============================================================================
    // Published by the worker under frameLock.

    /** 0 free, 1 held. */
    std::atomic<std::uint32_t> frameLock { 0 };
    Configuration publishedConfig;
    Frame publishedFrame;
    /** Counter value of the last published configuration; 0 before the first. Written
        after the lock is released. */
    std::atomic<std::uint32_t> publishedConfigEpoch { 0 };
    /** Frames published so far. */
    std::atomic<std::uint64_t> frameSequence { 0 };

    /** One compare-and-swap; false when the lock is held. */
    bool tryLockFrame() noexcept;
    void unlockFrame() noexcept;
    /** Publishes a configuration (then its counter as publishedConfigEpoch). Spins for
        the lock. */
    void publishConfiguration (const Configuration& configuration);
    /** Publishes a frame of channels x bins bytes and counts it. Spins for the lock. */
    void publishFrame (std::uint32_t counter, int channels, int bins, const std::uint8_t* bytes);

    //==============================================================================
    /** The source bit as the spectrum-source setting sets it: raises configCounter when
        it really changed and returns whether it did. Any thread. */
    bool setSourceIsOutput (bool output) noexcept;
    bool sourceIsOutput() const noexcept { return (stateBits.load() & kSourceBit) != 0; }
    bool isEnabled() const noexcept { return (stateBits.load() & kEnabledBit) != 0; }

    /** The configured channel count (at most kMaxChannels) and the sample rate, as the
        host prepares the processor; raises configCounter when either really changed.
        A host thread, while the audio thread is not running. */
    void setInputFormat (int channels, float sampleRate) noexcept;
    int configuredChannels() const noexcept;
    float configuredSampleRate() const noexcept;

    /** Audio thread: copies the newest samples (at most kMaxPushSamples) of a block of
        the given source (0 input, 1 output) into the ring, when the analyser is enabled
        and that source is selected. Returns the samples taken per channel (0 when none). */
    int pushSamples (int source, const juce::AudioBuffer<float>& buffer, int count) noexcept;

    /** Message thread, after editorAttached or pageRequested changed: with both set,
        allocates the ring if needed, starts the worker (after waiting up to kStopWaitMs
        for one still ending) and sets the enabled bit; otherwise clears the enabled bit
        and asks the worker to end, waiting up to kStopWaitMs (a worker that takes
        longer ends at its next check; it is never killed). */
    void updateRunState();
    /** Message thread: starts the worker when both flags are set, the ring exists and
        no worker runs (one that was still ending when updateRunState gave up on it). */
    void startWorkerIfMissing();

    /** The ring's samples of one channel (kRingSamples); null before the first start. */
    const float* ringChannel (int channel) const noexcept;

    /** Appends the page event of one frame: onSpectrumData({e:counter,n:channels,b:"..."})
        with the bytes in standard Base64. */
    static void pushToPage (juce::OutputStream& script, std::uint32_t counter, int channels, const std::uint8_t* bytes,
                            std::size_t byteCount);

private:
    void run() override;
    /** Applies the configuration of counter value k; false when there is none to analyse
        with (the counter moved on, or no sample rate). */
    bool reconfigure (std::uint32_t k);
    /** One frame from the newest N samples of every channel in use; published unless the
        ring was overwritten meanwhile or the thread is asked to exit. */
    void analyseFrame();
    bool wantsFrame() const noexcept;
    void lockFrame() noexcept;

    std::unique_ptr<float[]> ringStorage; // message thread allocates it once; freed by the destructor
    std::atomic<float*> ring { nullptr };

    //==============================================================================
    // Worker state
    SpectrumRowAnalysis rows;
    std::uint32_t appliedCounter = 0;
    int channelsInUse = 0;
    std::uint64_t readBaseline = 0;
    std::uint64_t lastAnalysedPosition = 0;
    bool frameMade = false; // since readBaseline
    std::vector<float> timeBuffer;
    std::vector<std::uint8_t> workingFrame;
    Configuration nextConfig;
};
} // namespace RezovErizo
