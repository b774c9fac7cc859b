#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace RezovErizo
{
/** The live spectrum behind the user-EQ graph: the values the processor, its worker and
    the editor's timer share, and the page event that carries one frame. The worker that
    analyses the selected signal publishes its bin layout (a configuration) and its
    frames here under frameLock; the editor's timer takes the newest frame without
    waiting and sends it to the page (onSpectrumData), the layout once per configuration
    in the page state (spectrumConfig).

    Threads: stateBits, inputFormat, configCounter and the flags are atomics that any
    thread reads; each names its writer. The published configuration and frame are
    written and read only while frameLock is held: the writer spins for it, the editor's
    timer takes it with one compare-and-swap (tryLockFrame) and skips a tick when it is
    held. updateRunState runs on the message thread. */
class InputSpectrumAnalyzer final
{
public:
    /** stateBits bit 0: the spectrum shows the outputs (clear: the inputs). */
    static constexpr std::uint32_t kSourceBit = 1u;
    /** stateBits bit 1: an editor shows the page and the page asked for frames. */
    static constexpr std::uint32_t kEnabledBit = 2u;
    static constexpr int kMaxChannels = 32;
    static constexpr int kMaxBins = 512;
    static constexpr int kFrameBytes = kMaxChannels * kMaxBins;
    /** The level of byte 0 of a bin, and the dB per byte step. */
    static constexpr int kMinDb = -90;
    static constexpr double kStepDb = 0.5;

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

    InputSpectrumAnalyzer();

    //==============================================================================
    /** Bit 0: source (the spectrum-source setting); bit 1: enabled (updateRunState). */
    std::atomic<std::uint32_t> stateBits { 0 };
    /** Low 32 bits the configured channel count, high 32 bits the sample rate as a
        float; written when the host prepares. */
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

    /** Sets the enabled bit while editorAttached and pageRequested are both set, and
        clears it otherwise. Message thread. */
    void updateRunState() noexcept;

    /** Appends the page event of one frame: onSpectrumData({e:counter,n:channels,b:"..."})
        with the bytes in standard Base64. */
    static void pushToPage (juce::OutputStream& script, std::uint32_t counter, int channels, const std::uint8_t* bytes,
                            std::size_t byteCount);

private:
    void lockFrame() noexcept;
};
} // namespace RezovErizo
