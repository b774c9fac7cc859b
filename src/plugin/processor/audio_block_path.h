#pragma once

#include "plugin/processor/audio_controls.h"
#include "plugin/processor/calibration_core.h"
#include "plugin/processor/channel_variant.h"
#include "plugin/processor/dry_render_delay.h"
#include "plugin/processor/host_parameters.h"
#include "plugin/processor/input_spectrum_analyzer.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace RezovErizo
{
/** One plug-in instance's audio path: per host block it maps the host's buses onto the
    build's canonical channels, meters the input, reads the parameters and the audio
    controls, detects snapshot-trigger edges, applies input mute/solo, runs the routing
    engine, applies the output gain with its smoothing and fade-in, meters the output and
    applies output mute/solo; it decides when the output is silent and publishes a
    status byte. The metered input and output go on to the live spectrum.

    Threads: processBlock and everything it calls run on the host's audio thread; they
    allocate nothing, log nothing and take no lock (the buffers are sized by prepare, the
    parameters are read through their lock-free values). prepare runs in host preparation
    on a host thread while the audio thread is not running; setDryRenderLatency runs on
    the message thread and hands its ring over through DryRenderDelay's atomics. The published values (peaks,
    status, target gain, the pending recall slot, the echo marks) are atomics any thread
    may read or take. Members marked (A) are written by the audio thread only. */
class AudioBlockPath
{
public:
    /** Status of the last audio block. */
    enum class BlockStatus : std::uint8_t
    {
        Processing = 0,
        AwaitingCalibration = 1,
        Silenced = 2,
        Failed = 3,
    };

    static constexpr int kMeterChannels = AudioControls::kChannels;
    static constexpr int kSnapshotSlots = HostParameters::kSnapshotSlots;
    static constexpr int kMaxHostChannels = RezovErizo::kMaxPlainChannels;
    static constexpr double kGainSmoothingSeconds = 0.05; // one-pole time of the output gain
    static constexpr double kFadeInSeconds = 0.03;        // one-pole time of the output fade-in
    static constexpr double kMuteRampSeconds = 0.01;      // one-pole time of the mute/solo gains
    static constexpr double kAwaitingGraceSeconds = 8.0;  // silence while a calibration is on its way
    static constexpr float kMuteGainClosed = 0.0001f;     // mute/solo gains below this snap to 0
    static constexpr float kMuteGainOpen = 0.99999f;      // ... and above this to 1
    /** Samples of the per-block gain ramp computed at a time. */
    static constexpr int kGainRampChunk = 256;

    AudioBlockPath (ChannelVariant variant, CalibrationCore& calibration, AudioControls& controls, HostParameters& params,
                    InputSpectrumAnalyzer& spectrum);

    AudioBlockPath (const AudioBlockPath&) = delete;
    AudioBlockPath& operator= (const AudioBlockPath&) = delete;

    /** One host block (audio thread). */
    void processBlock (juce::AudioBuffer<float>& buffer);

    /** Host preparation: the coefficients and starting values for the rate (preparation
        never ramps), the view buffers for the block size and the host's channel order.
        configurationLoaded: a calibration is loaded now (the first corrected block fades
        in when none is). */
    void prepare (double sampleRate, int blockSize, bool configurationLoaded);

    //==============================================================================
    // Published values; any thread

    BlockStatus getBlockStatus() const noexcept { return static_cast<BlockStatus> (blockStatus.load()); }
    /** The held peak of a channel, taken by exchange with 0. */
    float takeInputPeak (int channel);
    float takeOutputPeak (int channel);
    /** Sets every held peak to 0 (a new calibration's meters start empty). */
    void clearPeaks();
    int getMeteredInputChannels() const noexcept { return meters.inputChannels.load(); }
    int getMeteredOutputChannels() const noexcept { return meters.outputChannels.load(); }
    float getTargetGain() const noexcept { return outputGain.targetGain.load(); }
    /** Whether the gain limit clamped the volume since the last call; taken by the call. */
    bool takeGainLimitEngaged() { return gainLimitEngaged.exchange (false); }
    /** The host's offline-render flag as the last block (or preparation) saw it. */
    bool isRenderingOffline() const noexcept { return nonRealtimeFlag.load(); }
    /** The latency the plug-in now reports to its host (message thread, before the host
        is told): what auto-bypass passes through while the host renders offline is
        delayed by as much, so that a host compensating the latency keeps it in place. */
    void setDryRenderLatency (int samples);
    /** The channels a delay of the whole block holds (message thread). */
    int delayedChannels() const;
    /** Plain build: the host position of each canonical channel (empty: host order). */
    const std::vector<int>& getHostChannelOrder() const noexcept { return hostChannelOrder; }

    /** The host changed the buses' layout (the processor's processorLayoutsChanged, on a
        host thread): the next block rebuilds the fixed builds' channel map, which is
        otherwise built once by prepare. */
    void channelLayoutChanged() noexcept { canonicalMapStale.store (true); }

    //==============================================================================
    // Snapshot host parameters

    /** The slot (0..15) a host parameter asked to recall, or -1; taken by the call. */
    int takePendingRecallSlot() { return snapshotTriggers.pendingRecallSlot.exchange (-1); }
    /** The next block only records the parameters' values (the host parameter mode changed). */
    void unprimeSnapshotTriggers() { snapshotTriggers.primed.store (false); }
    /** A recall that moves the "snapshot" parameter to slotValue itself: the next block
        ignores that one change. */
    void markSnapshotEchoSlot (int slotValue) { snapshotTriggers.echoSlotValue.store (slotValue); }
    /** Withdraws the mark when the parameter did not move to slotValue after all. */
    void withdrawSnapshotEchoSlot (int slotValue);
    /** A recall that switches trigger index (0..15) on itself. */
    void markSnapshotEchoTrigger (int index);

private:
    struct MeterPeaks
    {
        std::array<std::atomic<float>, kMeterChannels> input {};  // held input peaks
        std::array<std::atomic<float>, kMeterChannels> output {}; // held output peaks
        std::atomic<int> inputChannels { 0 };  // channel count of the last block
        std::atomic<int> outputChannels { 0 }; // metered output channel count
    };

    /** The two one-poles run in double precision: in float they stall about 4e-5 short
        of their target (the step falls below half a float step near 1). */
    struct OutputGainState
    {
        std::atomic<float> targetGain { 1.0f }; // where the output gain moves to
        double currentGain = 1.0;               // (A)
        double gainCoefficient = 0.0;           // exp (-1 / (50 ms x rate))
        double fadeLevel = 0.0;                 // (A) 0..1
        double fadeCoefficient = 0.0;           // exp (-1 / (30 ms x rate))
    };

    struct MuteSoloState
    {
        MuteSoloState() { gains.fill (1.0f); }
        std::array<float, kMeterChannels> gains {}; // (A) current gain per channel, 1 = open
    };

    struct SnapshotTriggerState
    {
        int previousSlot = 0;                                          // (A)
        std::array<bool, kSnapshotSlots> previousTriggers {};          // (A)
        std::atomic<int> echoSlotValue { -1 };                         // slot value the processor wrote itself; -1 none
        std::array<std::atomic<std::uint8_t>, kSnapshotSlots> echoTriggers {}; // triggers the processor switched on itself
        std::atomic<bool> primed { false };                            // previous values are valid
        std::atomic<int> pendingRecallSlot { -1 };                     // slot 0..15 asked for; -1 none
    };

    /** Fixed builds: where each canonical channel lives in the host buffer. */
    struct CanonicalChannelMap
    {
        std::array<int, RezovErizo::kMaxCanonicalChannels> inputPosition {};  // -1 none
        std::array<int, RezovErizo::kMaxCanonicalChannels> outputPosition {}; // -1 none
        std::array<bool, RezovErizo::kMaxCanonicalChannels> inPlace {};
        bool identity = false;
        int hostInputs = 0;
        int hostOutputs = 0;
        int hostChannels = 0;
    };

    void processFixedBuildBlock (juce::AudioBuffer<float>& buffer);
    void processPlainBuildBlock (juce::AudioBuffer<float>& buffer);
    void updateCanonicalMap();
    /** processBlockImpl with the block's failure guard. */
    bool processGuarded (juce::AudioBuffer<float>& buffer, juce::AudioBuffer<float>& host);
    /** The block in canonical channel order. */
    void processBlockImpl (juce::AudioBuffer<float>& buffer);
    void applyMuteSolo (juce::AudioBuffer<float>& buffer, int numSamples, bool inputSide);
    void meterOutputs (juce::AudioBuffer<float>& buffer, bool engineRan);
    /** Runs the engine when it has a ready live state; false when it has none. */
    bool runEngine (juce::AudioBuffer<float>& buffer);
    void applyGainStage (juce::AudioBuffer<float>& buffer, int numSamples);
    void silence (juce::AudioBuffer<float>& buffer);
    void detectSnapshotTriggers();
    int canonicalChannels() const noexcept { return RezovErizo::canonicalChannelsOf (variant); }
    /** Re-points a view buffer at the given channels, numSamples long, without allocating
        (its storage was sized by prepare). */
    static void pointView (juce::AudioBuffer<float>& view, float* const* channels, int numChannels, int numSamples);

    const ChannelVariant variant;
    CalibrationCore& calibration;
    AudioControls& controls;
    HostParameters& params;
    InputSpectrumAnalyzer& spectrum;

    MeterPeaks meters;
    OutputGainState outputGain;
    MuteSoloState inputMuteSolo;
    MuteSoloState outputMuteSolo;
    float muteSoloCoefficient = 0.0f;     // exp (-1 / (10 ms x rate))
    SnapshotTriggerState snapshotTriggers;
    CanonicalChannelMap canonicalMap;     // (A) built by prepare and after a layout change
    std::atomic<bool> canonicalMapStale { true }; // the buses changed since canonicalMap was built
    std::atomic<std::uint8_t> blockStatus { static_cast<std::uint8_t> (BlockStatus::Silenced) };
    std::atomic<bool> gainLimitEngaged { false };
    std::atomic<bool> nonRealtimeFlag { false };
    DryRenderDelay dryRenderDelay;        // auto-bypass's offline sound, as late as the reported latency
    bool dryRenderRunning = false;        // (A) the last block went through dryRenderDelay
    bool silencedMark = true;             // (A) the last block was silent: the next corrected one fades in
    bool graceRunning = false;            // (A)
    std::int64_t graceCounter = 0;        // (A) samples of the awaiting grace used
    std::int64_t graceLimit = 0;          // samples of the awaiting grace
    std::array<float, kGainRampChunk> gainRamp {}; // (A) per-sample output gain of one stretch
    /** (A) The settled gain stage's peaks of this block's first gainStagePeakChannels
        channels, taken in its multiply; the output meter uses them instead of a pass of
        its own. 0 when the stage did not run or ramped. */
    std::array<float, kMeterChannels> gainStagePeaks {};
    int gainStagePeakChannels = 0;

    juce::AudioBuffer<float> workBuffer;  // fixed builds: N x max (1, block), remapped channels
    juce::AudioBuffer<float> viewBuffer;  // its channel table is re-pointed per chunk
    int viewCapacitySamples = 0;          // samples the view's storage holds per channel
    std::vector<int> hostChannelOrder;    // plain build: host position of each canonical channel
};
} // namespace RezovErizo
