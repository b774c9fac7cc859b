#pragma once

#include "wizard/audio/capture/measurement_device_layer.h"
#include "wizard/audio/capture/measurement_event_ring.h"
#include "wizard/audio/capture/sweep_profile_tables.h"
#include "wizard/audio/capture/sweep_source.h"
#include "wizard/audio/capture/two_stream_arm.h"
#include "wizard/audio/capture/two_stream_map_report.h"
#include "wizard/audio/devices/measurement_stream_target.h"
#include "wizard/clock/stream_map_source.h"
#include "wizard/dsp/multi_take_processor.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
class SweepResourceManager;
class WizardAudioDeviceManager;
class WizardDebugLogger;

/** The timing of the capture's sweep, as the upload metadata and capture processing read it. */
struct SweepTiming
{
    double sweepSeconds = 0.0;
    double preSilenceSeconds = 0.0;
    double postSilenceSeconds = 0.0;
    double f1 = 0.0; // Hz
    double f2 = 0.0; // Hz
    std::int32_t sampleRate = 0;
    std::int32_t sweepSamples = 0;
    std::int32_t preSilenceSamples = 0;
    std::int32_t postSilenceSamples = 0;
    std::int32_t totalSamples = 0;
};

/** The capture ring and timing settings the processor is made with. */
struct MeasurementProcessorSettings
{
    int ringBufferSize = 1048576; // samples at rates up to 96 kHz; below 1: this default
    double preRollSeconds = 1.0;
    double postRollSeconds = 2.0;

    /** From the wizard's "audioProcessing" settings. */
    static MeasurementProcessorSettings fromWizardConfig();

    /** The capture ring for a device rate: the setting, scaled by rate / 96000 above 96 kHz
        and doubled above 192 kHz, rounded to the nearest integer (ties to even). */
    int ringSamplesForRate (double rate) const;
};

/** What a capture's transfer found, kept until the next start so that the take can be
    refused: the audio side lost samples to a full ring, or the recording came up short. */
struct CaptureFindings
{
    bool ringOverflowed = false;
    std::int64_t transferredSamples = 0;
    std::int64_t recordingSamples = 0;
    bool finalized = false;

    bool transferShort() const noexcept { return finalized && transferredSamples != recordingSamples; }
};

/** Plays the measurement sweep into one output channel and records one input channel, one
    capture at a time. The audio thread renders the sweep and writes the microphone into a
    lock-free capture ring; the transfer thread moves the ring into the recording, which was
    allocated before the capture started; progress, errors and clipping reach the message
    thread through eventRing, which pollCompletion drains.

    Threads: the juce::AudioIODeviceCallback calls run on the device's audio thread (the
    block call allocates nothing and takes no lock); audioDeviceAboutToStart and
    audioDeviceStopped take `lock`. Every other call runs on the message thread. The
    transfer thread is the only writer of the recording while a capture runs; the message
    thread reads it after the transfer is done. `lock` (recursive) guards the device
    start/stop notifications, the timing fields and the swap of the recording buffer.

    On a device pair the capture is armed at start: the output thread runs the render half
    and the input thread the capture half, each posting to its own event ring; once the
    transfer is done, pollCompletion maps output to input frames on the pair clock and cuts
    the recording, after a slope decision on the one "D-3 decision" pool thread when the
    clock gave a slope. The decision reaches the message thread through callAsync and is
    dropped when its token is stale (every start, stop and abort advances it). */
class MeasurementAudioProcessor : public IMeasurementStreamTarget
{
public:
    /** The life of a capture. Every call on the message thread, except stopped, which comes
        on the thread that stops the capture. */
    class MeasurementListener
    {
    public:
        virtual ~MeasurementListener() = default;
        virtual void started() = 0;
        virtual void progress (double fraction) = 0;
        virtual void completed() = 0;
        virtual void stopped() = 0;
        virtual void error (const juce::String& message) = 0;
    };

    /** The pair facts a two-stream capture reads. Side 2 is the pair's input stream, any other
        side the master callback's stream. Message thread, except framesForSide. */
    class PairClock
    {
    public:
        virtual ~PairClock() = default;
        virtual bool isPair() = 0;
        /** The stream position of that side's callback; 0 without one. */
        virtual std::int64_t framesForSide (int side) = 0;
        virtual StreamMapSource& deviceManager() = 0;
        /** Frames per block of that side's device; 0 without one. */
        virtual int bufferSizeForSide (int side) = 0;
        virtual juce::String epochKey() = 0;
        /** Values that are not finite or not above 10 s keep 10 s. */
        virtual void setHistorySeconds (double seconds) = 0;
        virtual std::optional<PairClockFit> clockVerdict() = 0;
        /** The same; stepCount: the steps the first fit found. */
        virtual std::optional<PairClockFit> clockVerdict (int& stepCount) = 0;
    };

    /** Moves the capture ring into the recording; polls every millisecond. */
    class DataTransferThread final : public juce::Thread
    {
    public:
        explicit DataTransferThread (MeasurementAudioProcessor& owner);
        ~DataTransferThread() override;
        void run() override;

    private:
        MeasurementAudioProcessor& processor;
    };

    static constexpr int initialSssBufferSamples = 4096;
    static constexpr float clipLevel = 0.99f;

    /** deviceLayer, logger and sweepResources may be null; none is owned. */
    MeasurementAudioProcessor (IMeasurementDeviceLayer* deviceLayer, WizardDebugLogger* logger,
                               SweepResourceManager* sweepResources, const MeasurementProcessorSettings& settings);
    ~MeasurementAudioProcessor() override;

    /** Borrowed; null: none. The audio thread reads it to decide on progress events. */
    void setListener (MeasurementListener* newListener) { listener.store (newListener); }

    // Message thread -------------------------------------------------------------------
    /** Starts one capture; profile null: a single-sweep capture. True when it runs. */
    bool startMeasurement (int outputChannel, int takes, const MultiTakeProfile* profile);
    /** Starts a geometry capture of the given sweep: one take, or two for takes >= 2. */
    bool startGeoMeasurement (int outputChannel, std::unique_ptr<ISweepSource> source, int takes);
    void stopMeasurement();
    /** The error path: as stopMeasurement, without telling the listener. */
    void abortMeasurement();
    /** Waits until no audio callback is inside, then destroys the sweep source; parks it when
        a callback does not leave in time. */
    void releaseSweepSource();
    void computeSweepTiming();
    void getSweepTiming (SweepTiming& out) const;
    void finalizeRecording();
    void setExactSampleCounts (std::int64_t preRoll, std::int64_t sweep, std::int64_t postRoll);
    void ensureSssBufferSize (int samples);
    /** Reports the audio side's events and finishes a capture whose transfer is done. */
    void pollCompletion();

    /** The manager whose pair the processor's own pair clock reads; null: none. */
    void setPairDeviceManager (WizardAudioDeviceManager* manager);
    /** Borrowed; used instead of the own pair clock while set. */
    virtual void setPairClock (PairClock* clock) { suppliedPairClock = clock; }
    /** A pair clock was supplied. */
    bool hasPairClock() const noexcept { return suppliedPairClock != nullptr; }
    /** The slope decision's high-pass of the next geometry captures (the band's start). */
    void setDecisionHighPassCutoff (double cutoffHz) noexcept { decisionHighPassCutoff = cutoffHz; }
    void setLongBaselineAllowed (bool allowed) noexcept { longBaselineAllowed = allowed; }
    /** Posts the slope decision of the completed pair capture; the cut follows its delivery. */
    void finishTwoStreamCapture();
    /** Cuts the pair capture's input recording to the render length and publishes its records. */
    void cutTwoStreamCapture();

    /** Drops a slope decision still on its way (its delivery will not cut). */
    void dropPendingDecision() noexcept
    {
        ++decisionToken;
        decisionPending = false;
    }
    void setSampleRate (double rate) noexcept { sampleRate.store (rate); }
    void setInputChannel (int channel) noexcept { inputChannel.store (channel); }
    void setOutputGain (float gain) noexcept { outputGain.store (gain); }
    float getOutputGain() const noexcept { return outputGain.load(); }

    static juce::AudioBuffer<float> preallocateRecordingBuffer (WizardDebugLogger* logger, std::int64_t samples);

    // Readers (message thread) -----------------------------------------------------------
    bool isMeasuring() const noexcept override { return measuring.load(); }
    bool isRecording() const noexcept { return recording.load(); }
    double getSampleRate() const noexcept { return sampleRate.load(); }
    /** The render length: both takes, or the extended capture, or one take. */
    std::int64_t getRenderLength() const noexcept;
    std::int64_t getTakeLengthSamples() const noexcept { return takeLengthSamples; }
    std::int32_t getExtraPlays() const noexcept { return extraPlays; }
    std::int64_t getFirstBlockStreamPosition() const noexcept { return firstBlockStreamPosition.load(); }
    int getSssBufferSamples() const noexcept { return sssBuffer.getNumSamples(); }
    int getCaptureRingSize() const noexcept { return captureRingSize; }
    std::size_t parkedSweepSourceCount() const noexcept { return parkedSweepSources.size(); }
    /** Valid after completed. */
    const juce::AudioBuffer<float>& getRecording() const noexcept { return recordingBuffer; }
    /** The same, for capture processing to filter in place while no capture runs. */
    juce::AudioBuffer<float>& editRecording() noexcept { return recordingBuffer; }
    /** The pair capture's input recording before its cut, likewise; empty without a cut. */
    juce::AudioBuffer<float>& editRawCapture() noexcept { return rawCapture; }
    const CaptureFindings& getCaptureFindings() const noexcept { return findings; }
    const ISweepSource* getSweepSource() const noexcept { return sweepSource.get(); }
    bool isTwoStreamArmed() const noexcept { return armed.load(); }
    bool isGeoMeasurement() const noexcept { return isGeoCapture; }
    bool isDecisionPending() const noexcept { return decisionPending; }
    /** Decision jobs queued or running. */
    int decisionJobCount() const { return decisionPool.getNumJobs(); }
    bool wasCut() const noexcept { return cutDone; }
    /** After a cut: the input recording before it, one channel. */
    const juce::AudioBuffer<float>& getRawCapture() const noexcept { return rawCapture; }
    const MultiTakeProcessor::CaptureAlign& getCaptureAlign() const noexcept { return publishedAlign; }
    /** The recording the published anchors place the takes on: the input from the capture
        start, before the cut (the cut recording already begins at the first anchor). Null
        unless a cut left anchors and samples. */
    const juce::AudioBuffer<float>* getTwoStreamRecording() const noexcept
    {
        return cutDone && ! publishedAlign.breakpoints.empty() && rawCapture.getNumSamples() > 0 ? &rawCapture : nullptr;
    }
    const TwoStreamMapReport& getMapReport() const noexcept { return publishedReport; }
    std::int64_t getRenderStartFrame() const noexcept { return renderStart.load(); }
    std::int64_t getCaptureStartFrame() const noexcept { return captureStart.load(); }
    /** The input frame at which the cut recording begins; -1 before a cut. */
    std::int64_t getCutInputFrame() const noexcept { return cutInputFrame; }

    // IMeasurementStreamTarget -------------------------------------------------------------
    void setBlockStreamPosition (std::int64_t position) noexcept override { blockStreamPosition = position; }
    /** The two halves of an armed pair capture: the sweep from the armed output frame on,
        the microphone from the armed input frame on. */
    void renderOutputStream (float* const* outputs, int numOutputs, int numSamples, std::int64_t streamPosition) override;
    void captureInputStream (const float* const* inputs, int numInputs, int numSamples, std::int64_t streamPosition) override;
    bool isRecordingSoundingSweep() const noexcept override { return recording.load() && sweepSounding.load(); }

    // juce::AudioIODeviceCallback -------------------------------------------------------
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceError (const juce::String& message) override;

private:
    // Audio thread
    /** source: the block call's one read of sweepSource, which the message thread may park
        while a late callback is still inside. */
    void renderSweepBlock (ISweepSource& source, int offset, int count) noexcept;
    void writeCaptureRing (const float* const* inputs, int numInputs, int numSamples) noexcept;
    void analyseInputBlock (const float* const* inputs, int numInputs, int numSamples, MeasurementEventRing& target) noexcept;
    void raiseBlockError() noexcept;

    // Transfer thread
    void transferReadySamples();
    void runTransfer (juce::Thread& thread);

    // Message thread
    /** stopMeasurement and abortMeasurement share this reset; tellListener: stop, not abort. */
    void resetCapture (bool tellListener);
    void stopAfterCompletion();
    /** The arming sequence once the sweep source is ready and the render length is known. */
    void startPreparedCapture (int channel);
    std::int64_t armTwoStreamCapture (std::int64_t renderLength);
    /** Just before the audio threads take the capture up: the armed frames moved on by what the
        output stream ran since the arm. */
    void moveTwoStreamArmToNow();
    PairClock* pairClock() noexcept;
    void completeTwoStreamCapture();
    void cutAndFinalize();
    void signalStreamDone (std::int32_t bit) noexcept;
    void deliverDecision (const SlopeDecision& decision, bool success, std::uint64_t token);
    void log (int level, int channel, const juce::String& text) const;

    std::atomic<std::int32_t> stoppedCallbacks { 0 };
    std::atomic<bool> sweepSounding { false }; // read by the master callback's silence tracker
    const int captureRingSize;
    juce::AudioBuffer<float> captureRingBuffer;
    juce::AbstractFifo captureRing;
    std::unique_ptr<DataTransferThread> transferThread;
    std::atomic<bool> completePending { false };
    std::atomic<bool> ringOverflow { false };     // cleared by the transfer thread once logged
    std::atomic<bool> ringOverflowSeen { false }; // kept for the capture's findings
    std::atomic<bool> transferDone { false };
    std::atomic<bool> shuttingDown { false };
    std::atomic<bool> measuring { false };
    std::atomic<bool> recording { false };
    bool exactCounts = false;
    std::atomic<bool> completeSignalled { false };
    SweepResourceManager* const sweepResources;
    std::unique_ptr<ISweepSource> sweepSource;
    std::atomic<std::uint64_t> callbackCounter { 0 };       // odd while the block call is inside
    std::atomic<std::uint64_t> outputCallbackCounter { 0 }; // the same for the pair's render half
    std::atomic<double> blockMilliseconds { 0.0 };
    std::vector<std::unique_ptr<ISweepSource>> parkedSweepSources;
    int outputChannel = -1;
    std::atomic<int> inputChannel { 0 };
    IMeasurementDeviceLayer* const deviceLayer;
    std::atomic<double> sampleRate { 96000.0 };
    double preRollSeconds = 1.0;
    double postRollSeconds = 2.0;
    std::atomic<std::int64_t> renderedSamples { 0 };
    std::int64_t sweepStartSample = 0;
    std::int64_t sweepLengthSamples = 0;
    std::int64_t postRollSamples = 0;
    std::int64_t takeLengthSamples = 0;
    std::int32_t extraPlays = 0;
    std::int32_t playIndex = 0;
    std::int64_t extendedTotalSamples = 0;
    juce::AudioBuffer<float> recordingBuffer;
    std::atomic<std::int64_t> transferredSamples { 0 };
    std::int64_t blockStreamPosition = 0;
    std::atomic<std::int64_t> firstBlockStreamPosition { -1 };
    juce::AudioBuffer<float> sssBuffer;
    double lastProgress = 0.0;
    std::atomic<MeasurementListener*> listener { nullptr };
    WizardDebugLogger* const logger;
    MeasurementEventRing eventRing;
    std::atomic<float> outputGain { 1.0f };
    std::atomic<bool> clipped { false };
    std::atomic<bool> blockErrorRaised { false };
    std::int64_t lastLoggedTransfer = 0;
    CaptureFindings findings;
    juce::CriticalSection lock;

    // Two-stream capture. Written on the message thread before recording starts, except
    // where a member says which audio thread owns it.
    PairClock* suppliedPairClock = nullptr;
    std::unique_ptr<PairClock> ownPairClock;
    std::atomic<bool> armed { false };
    std::atomic<std::int32_t> streamsDone { 0 };        // bit 0 render done, bit 1 capture done
    std::atomic<std::int64_t> renderStart { -1 };       // output thread
    std::atomic<std::int64_t> captureStart { -1 };      // input thread
    std::int64_t cutInputFrame = -1;
    TwoStreamArmPlan armPlan;
    std::int64_t armedRenderFrame = 0;
    std::int64_t armedCaptureFrame = 0;
    double mapOffset = 0.0;
    double mapRatio = 1.0;
    std::int64_t margin = 0;
    std::int64_t driftAllowance = 0;
    std::int64_t lead = 0;
    std::int64_t armTimeNs = 0;
    StreamEpoch armEpoch;
    double decisionHighPassCutoff = 0.0;
    bool decisionHighPassEnabled = false; // set by the geometry start, cleared by the listening start
    bool isGeoCapture = false;
    bool longBaselineAllowed = true;
    bool longBaselineAllowedAtArm = true;
    MultiTakeProcessor::CaptureAlign workingAlign;
    TwoStreamMapReport workingReport;
    std::int64_t cutRenderLength = 0;
    std::int64_t cutCaptureStart = 0;
    std::int64_t cutCapturedFrames = 0;
    std::int32_t decisionTakeSpan = 0;
    bool decisionPending = false;
    std::uint64_t decisionToken = 0;
    std::shared_ptr<bool> alive = std::make_shared<bool> (true);
    bool finalizingAfterCut = false;
    juce::ThreadPool decisionPool { juce::ThreadPoolOptions {}.withThreadName ("D-3 decision").withNumberOfThreads (1) };
    bool renderStarted = false;                  // output thread
    bool captureStarted = false;                 // input thread
    std::atomic<std::int64_t> capturedFrames { 0 }; // input thread
    MeasurementEventRing inputEventRing;         // input thread produces
    std::atomic<bool> isPairCapture { false };
    std::atomic<bool> pairDeviceError { false };
    bool cutDone = false;
    juce::AudioBuffer<float> rawCapture;
    MultiTakeProcessor::CaptureAlign publishedAlign;
    TwoStreamMapReport publishedReport;

    JUCE_DECLARE_NON_COPYABLE (MeasurementAudioProcessor)
};
} // namespace RezovErizo::Wizard
