#pragma once

#include "wizard/audio/capture/measurement_device_layer.h"
#include "wizard/audio/capture/measurement_event_ring.h"
#include "wizard/audio/capture/sweep_profile_tables.h"
#include "wizard/audio/capture/sweep_source.h"
#include "wizard/audio/devices/measurement_stream_target.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace RezovErizo::Wizard
{
class SweepResourceManager;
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
    start/stop notifications, the timing fields and the swap of the recording buffer. */
class MeasurementAudioProcessor final : public IMeasurementStreamTarget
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

    void setInputChannel (int channel) noexcept { inputChannel.store (channel); }
    void setOutputGain (float gain) noexcept { outputGain.store (gain); }

    static juce::AudioBuffer<float> preallocateRecordingBuffer (WizardDebugLogger* logger, std::int64_t samples);

    // Readers (message thread) -----------------------------------------------------------
    bool isMeasuring() const noexcept { return measuring.load(); }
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
    const CaptureFindings& getCaptureFindings() const noexcept { return findings; }
    const ISweepSource* getSweepSource() const noexcept { return sweepSource.get(); }

    // IMeasurementStreamTarget -------------------------------------------------------------
    void setBlockStreamPosition (std::int64_t position) noexcept override { blockStreamPosition = position; }
    /** The two halves of a device pair's capture: a pair capture is never armed here yet, so
        the render half plays silence and the capture half records nothing. */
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
    std::int64_t armTwoStreamCapture (std::int64_t renderLength);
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

    JUCE_DECLARE_NON_COPYABLE (MeasurementAudioProcessor)
};
} // namespace RezovErizo::Wizard
