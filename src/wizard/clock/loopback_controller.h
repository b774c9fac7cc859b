#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{
/** The loopback engine: one spare output channel wired to one spare input channel, used as
    the timing reference between an input and an output that run on two clocks. It plays a
    phase-locked 1 kHz test tone and short chirp markers at known output-stream positions
    (the start and stop markers of a listening capture, pings), records the loopback input
    around each marker's expected arrival in a capture window, and finds the arrival by
    correlation: the loopback latency in input-stream samples. It keeps the session's
    latency statistics at the adopted rate.

    The master audio callback hands it every block after the block's target has written
    the outputs; on a two-device pair the output stream calls only renderOutput and the
    input stream only captureInput, each with its own stream position. Every buffer is
    allocated at construction: the audio calls allocate, lock and throw nothing, and touch
    only their one configured channel, only when its index is inside the given count and
    its pointer is present.

    Threads: renderOutput and captureInput on audio threads (two at once in a pair); every
    other call on the message thread. No lock: the fields that cross threads are atomics;
    marker and window positions are written with release order and read with acquire
    order, each window armed before its marker's position is written, so the audio thread
    never renders a marker whose window is not armed. The marker samples and the lengths
    change only in prepareForRate, which first waits for the audio calls in flight to
    leave (see activeBlocks). */
class LoopbackController
{
public:
    static constexpr int noChannel = -1;
    static constexpr int markerCapacity = 8192;
    static constexpr int windowCapacity = 131072;
    static constexpr int maximumRate = 192000;

    /** Maps an output-stream position to the input-stream position heard at the same
        instant; the controller's implementation follows the pair's clock fit. */
    class OutToIn
    {
    public:
        virtual ~OutToIn() = default;
        /** True when input and output are two devices, so positions must be mapped. */
        virtual bool isPaired() const = 0;
        /** False when no mapping is available. */
        virtual bool mapOutputToInput (std::int64_t outputPosition, double& inputPosition) const = 0;
    };

    /** A recording of the loopback input from `start` on; the audio thread fills it. */
    struct CaptureWindow
    {
        CaptureWindow();

        /** Audio thread: copies the part of the block that falls inside [start, start + length). */
        void collect (const float* input, std::int64_t position, int numSamples, int length) noexcept;
        void disarm() noexcept;
        bool isComplete (int length) const noexcept { return length > 0 && start.load (std::memory_order_acquire) >= 0 && filled.load() >= length; }

        std::vector<float> samples;             // windowCapacity samples
        std::atomic<std::int64_t> start { -1 }; // input position of samples[0]; -1: disarmed
        std::atomic<std::int32_t> filled { 0 }; // highest offset written plus one
    };

    LoopbackController();
    /** The ping and position-map members are virtual so that the page controller's tests can script them. */
    virtual ~LoopbackController() = default;

    void setEnabled (bool on) noexcept { enabled.store (on); }
    bool isEnabled() const noexcept { return enabled.load(); }

    /** The loopback output and input channel indices; noChannel (or any negative) for none. */
    void setChannels (int outputChannelIndex, int inputChannelIndex) noexcept;

    /** The output level of tone and markers: 0, -3 or -15 dBFS. */
    void setLevel (int dbfs) noexcept;
    int level() const noexcept { return levelDbfs; }

    void setTestTone (bool on) noexcept { testToneOn.store (on); }
    bool isTestToneOn() const noexcept { return testToneOn.load(); }

    /** The position map asked when markers are armed; not owned, null for none. */
    virtual void setOutToIn (const OutToIn* map) noexcept { outToIn = map; }

    /** Adopts a rate (rounded, 1 to 192000 Hz): rebuilds the marker and the lengths and
        disarms everything. Refused (false, nothing changed) while the test tone is on, a
        marker or window is armed, or an audio call does not leave within a bound. A new
        rate clears the latency statistics. */
    bool prepareForRate (double rate);

    /** Adds the tone and the markers that fall in the block to the loopback output
        channel, and meters it. */
    void renderOutput (float* const* outputs, int numOutputs, int numSamples, std::int64_t position) noexcept;

    /** Meters the loopback input channel and fills the armed windows. */
    void captureInput (const float* const* inputs, int numInputs, int numSamples, std::int64_t position) noexcept;

    /** Arms the start (stop) marker of a listening capture 50 ms after an output position;
        the start marker clears the stop marker. */
    void scheduleMarker (std::int64_t outputPosition);
    void scheduleStopMarker (std::int64_t outputPosition);
    void clearStartStopMarkers();

    /** Arms a ping 50 ms after an output position: its marker's output position, or -1
        when unprepared, without a marker or while a ping is armed. */
    virtual std::int64_t armPing (std::int64_t outputPosition);
    /** Detects the armed ping (latency = arrival - expected) and always disarms it. */
    virtual bool consumeDetection (double& latency, double& score);
    virtual void cancelPing();
    virtual bool isPingArmed() const noexcept;
    virtual bool isPingWindowComplete() const noexcept { return pingWindow.isComplete (pingLength.load()); }

    /** Searches the window's first `length` samples for the marker within +-halfWidth of
        centre (step 1: plain correlation; 2 or more: interpolated to 1/step of a sample).
        When the score reaches 0.3, position receives the input position of the marker's
        first sample and score the score. */
    bool detectMarker (const CaptureWindow& window, int length, int halfWidth, int step, double centre,
                       double& position, double& score) const;

    void addLatencySample (double latency);

    /** How long the next ping takes, lead included; 0 when unprepared. */
    virtual double pingWindowSeconds() const;

    /** The marker: a 40 ms linear chirp from 200 Hz to 0.4 x rate, 15 % cosine tapers, peak 1. */
    static std::vector<double> buildMarker (int rate);

    float takeInputPeak() noexcept { return inputPeak.exchange (0.0f); }
    float takeOutputPeak() noexcept { return outputPeak.exchange (0.0f); }

    // What the controller reads.
    int adoptedRate() const noexcept { return sampleRate.load(); }
    bool isPrepared() const noexcept { return prepared.load(); }
    bool latencyKnown = false;  // a latency was measured at the current rate
    double latencyMean = 0.0;   // input samples
    double latencyStdDev = 0.0; // sample standard deviation; 0 for fewer than two

    // The listening capture's windows and what their detection needs (message thread).
    const CaptureWindow& startCaptureWindow() const noexcept { return startWindow; }
    const CaptureWindow& stopCaptureWindow() const noexcept { return stopWindow; }
    int captureWindowLength() const noexcept { return windowLength; }
    int markerSamples() const noexcept { return markerLength; }
    std::int64_t startMarkerOutput() const noexcept { return startMarkerOut; }
    std::int64_t stopMarkerOutput() const noexcept { return stopMarkerOut; }
    double startExpectedInput() const noexcept { return startExpectedIn; }
    double stopExpectedInput() const noexcept { return stopExpectedIn; }
    const std::vector<double>& latencySamples() const noexcept { return latencies; }

private:
    /** Counts an audio call in flight for prepareForRate's hand-over. */
    struct BlockScope;

    double expectedInputOf (std::int64_t outputPosition) const;
    void armMarker (std::atomic<std::int64_t>& markerAt, CaptureWindow& window, std::int64_t& markerOut,
                    double& expectedIn, std::int64_t outputPosition);
    void renderMarker (float* out, int numSamples, std::int64_t position, std::int64_t markerAt) const noexcept;
    int leadSamples() const noexcept;
    bool anythingArmed() const noexcept;

    std::atomic<bool> enabled { false };
    std::atomic<bool> prepared { false };
    std::atomic<bool> testToneOn { false };
    std::atomic<std::int32_t> sampleRate { 0 };
    std::atomic<int> outputChannel { noChannel };
    std::atomic<int> inputChannel { noChannel };
    int levelDbfs = -3;
    std::atomic<float> gain { 0.70794578f };

    // Written only by prepareForRate, with no audio call in flight.
    std::vector<float> marker;
    int markerLength = 0;
    int windowLength = 0;
    int narrowPingLength = 0;
    int widePingLength = 0;

    CaptureWindow startWindow, stopWindow, pingWindow;
    std::atomic<std::int32_t> pingLength { 0 };
    std::atomic<std::int64_t> startMarkerAt { -1 }, stopMarkerAt { -1 }, pingMarkerAt { -1 };

    // Message thread only.
    const OutToIn* outToIn = nullptr;
    double pingCentre = 0.0;
    int pingHalfWidth = 0;
    int pingStep = 1;
    std::int64_t startMarkerOut = -1, stopMarkerOut = -1, pingMarkerOut = -1;
    double startExpectedIn = 0.0, stopExpectedIn = 0.0, pingExpectedIn = 0.0;
    std::vector<double> latencies;

    // Audio threads.
    std::atomic<float> inputPeak { 0.0f };
    std::atomic<float> outputPeak { 0.0f };
    float toneLevel = 0.0f;              // the output thread's tone envelope, 0..1
    std::atomic<int> activeBlocks { 0 }; // audio calls past their prepared check
};

/** How many consecutive periods of `periodSeconds` stay within `toleranceSamples` of drift
    at `ppm`, capped at 4 s worth of periods; at least 1. */
std::int32_t coherentPeriodCount (double ppm, double rate, double periodSeconds, double toleranceSamples);
} // namespace RezovErizo::Wizard
