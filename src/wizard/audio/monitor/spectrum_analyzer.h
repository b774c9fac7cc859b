#pragma once

#include <juce_core/juce_core.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace RezovErizo::Wizard
{
/** The input spectrum of input monitoring: the audio thread pushes the monitored channel
    into a FIFO; a low-priority thread ("SpectrumAnalyzer") transforms the newest frame
    about 30 times a second (Hann window, normalised so that a full-scale sine on a bin
    centre reads 0 dB) and publishes 256 logarithmic bands from 20 Hz to half the rate, in
    dB limited to -90..+6.

    Threads: restart, the destructor and takePublished on the message thread; pushSamples
    on the one audio thread that meters; run (and analyseLatest, which it calls) on the
    analyser thread. restart rewrites the layout only while the thread is stopped. The FIFO
    has one writer and one reader and no lock: the writer stores the samples, then
    publishes fifoWritten (release); the reader loads it (acquire) and only ever reads the
    newest fftSize samples of a FIFO four times longer than the largest frame.
    publishedLock guards published between the analyser and the message thread. */
class SpectrumAnalyzer : public juce::Thread
{
public:
    static constexpr int bandCount = 256;
    static constexpr float minDb = -90.0f;
    static constexpr float maxDb = 6.0f;
    static constexpr float minHz = 20.0f;
    static constexpr int fifoSize = 131072;
    static constexpr int passIntervalMs = 33;

    SpectrumAnalyzer();
    ~SpectrumAnalyzer() override;

    /** Stops the thread (joined, never killed), lays the analysis out for the rate
        (48000 when it is not positive), resets the published bands and starts the thread. */
    void restart (double rate);

    /** Asks the analyser thread to exit and waits up to timeoutMs; false when it still runs
        (it is never killed: it ends by itself and a later stop or the destructor joins it).
        Message thread. */
    virtual bool stopAnalyserThread (int timeoutMs)
    {
        signalThreadShouldExit();
        notify();
        return waitForThreadToExit (timeoutMs);
    }

    /** Audio thread: appends count samples; a null pointer does nothing. */
    void pushSamples (const float* samples, int count) noexcept;

    /** Copies the latest bands into into when they changed since the last take. */
    bool takePublished (std::vector<float>& into);

    /** One analysis pass over the newest frame; false (nothing published) before a restart
        or while fewer than fftSize samples were pushed. Analyser thread. */
    bool analyseLatest();

    /** Samples ever pushed; any thread. */
    std::int64_t samplesPushed() const noexcept { return fifoWritten.load (std::memory_order_acquire); }

    // The layout in force; read while the thread is stopped or from it.
    double analysisRate() const noexcept { return sampleRate; }
    int transformSize() const noexcept { return fftSize; }
    float topHz() const noexcept { return maxHz; }
    float windowNormalisation() const noexcept { return normalisation; }
    const std::vector<float>& windowValues() const noexcept { return window; }
    const std::array<int, bandCount>& bandStarts() const noexcept { return bandStart; }
    const std::array<int, bandCount>& bandEnds() const noexcept { return bandEnd; }

private:
    void run() override;
    void layOutBands();

    std::atomic<bool> active { false };   // analysis runs
    double sampleRate = 48000.0;
    int fftOrder = 14;
    int fftSize = 16384;
    float maxHz = 24000.0f;
    std::unique_ptr<juce::dsp::FFT> fft;
    std::vector<float> window;            // symmetric Hann, fftSize long
    float normalisation = 1.0f;           // 2 / sum of the window
    std::vector<float> fftBuffer;         // windowed frame, then magnitudes; room for the largest transform
    std::vector<float> frame;             // the newest fftSize samples, oldest first
    std::array<int, bandCount> bandStart {}; // first bin of each band
    std::array<int, bandCount> bandEnd {};   // one past its last bin
    std::array<float, bandCount> levels {};  // analyser thread: the pass's bands

    std::vector<float> fifo;                       // written by the audio thread
    std::atomic<std::int64_t> fifoWritten { 0 };   // samples ever pushed

    juce::SpinLock publishedLock;
    std::array<float, bandCount> published {}; // guarded by publishedLock
    std::atomic<bool> publishedNew { false };  // published changed since the last take

    JUCE_DECLARE_NON_COPYABLE (SpectrumAnalyzer)
};
} // namespace RezovErizo::Wizard
