#pragma once

#include "plugin/calibration/npz_config_loader.h"
#include "plugin/engine/audio_processor_base.h"
#include "plugin/engine/batched_convolver.h"
#include "plugin/engine/engine_kind.h"
#include "plugin/engine/parallel_prepare.h"
#include "plugin/engine/prepared_ir_set.h"
#include "plugin/engine/processed_input_post_processor.h"
#include "plugin/engine/uncovered_channel_delay.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace RezovErizo
{
class JUCEConvolutionProcessor;
class SharedSpectraBlock;

/** What the processor factory made of one processor entry. */
enum class ProcessorCreateResult : std::int32_t
{
    ok = 0,          // a stage was created
    skipped = 1,     // an impulse response without samples: no stage, and no error
    unsupported = 2, // a type other than the five, or parameters of the wrong form
};

/** The correction engine of one processor instance: everything the audio thread needs for
    one calibration at one host shape lives in one ProcessingState, built on a worker,
    parked as the pending state, published with one atomic exchange, and handed to the
    retired-state reclamation when it is replaced, which frees it off the audio thread once
    no process call can still read it.

    Threads:
    - process: the host's audio thread only. Per block it allocates nothing, frees nothing
      and takes no lock: it reads the live state and the bypass gains through plain atomic
      pointers, and a late convolution tail job is slept for without a lock.
    - buildProcessingState: a worker; builds of one engine are serialised by buildMutex.
    - publishPendingState, retireState, setEffectiveBypassGains: workers or the message
      thread, never the audio thread. A bypass gain record that is replaced is reclaimed
      as a retired state is, once no process call can still read it.
    - setUncoveredChannelDelay: the message thread, where the processor reports its
      latency; publishPendingState also asks the uncovered-channel delay for the history
      the new state's bypass reads; the rings they make reach the audio thread as
      UncoveredChannelDelay says.
    - the request members are atomics the processor may change at any time;
      requestedDevice, lastBuildFailure and baseBypassGains are only touched with the
      library's atomic shared-pointer load and store; the owner of the effective bypass
      gains is guarded by bypassGainsMutex.
    - destruction: after the audio thread has stopped calling process. */
class RoutingEngineThreadSafe
{
public:
    struct ProcessingState; // processing_state.h
    struct RetiredStateHolder;

    using Logger = std::function<void (const juce::String&)>;
    using ConvolverSink = std::function<void (std::unique_ptr<IBatchedConvolver>, PreparedConvolverFacts)>;
    using ReclaimScheduler = std::function<bool (std::function<void()>)>;
    /** Runs a task on the message thread after a delay (juce::Timer::callAfterDelay when empty). */
    using ReclaimTimer = std::function<void (int delayMs, std::function<void()> task)>;
    using StageList = std::vector<std::unique_ptr<AudioProcessorBase>>;

    /** Sample rate assumed before the first build. */
    static constexpr double kInitialConfigSampleRate = 48000.0;
    /** Fewest channels a state is built for. */
    static constexpr int kMinChannels = 16;
    /** Most host channels a block carries (the plain build's limit). */
    static constexpr int kMaxHostChannels = 128;
    /** Length of the bypass cross-fade. */
    static constexpr double kBypassFadeSeconds = 0.002;
    /** Longest bypass delay honoured. */
    static constexpr float kMaxBypassDelayMs = 1000.0f;
    /** Diagnostics reach the logger only while a state has processed at most this many chunks. */
    static constexpr int kLoggedChunks = 4;
    /** Weight of the newest chunk time in the running average. */
    static constexpr double kChunkTimeAverageWeight = 0.05;
    /** Interval of the message-thread checks of a retired state. */
    static constexpr int kReclaimIntervalMs = 50;
    /** Checks without a new process call after which a stopped host is assumed. */
    static constexpr int kReclaimEpochChecks = 40;
    /** Rates closer than this need no impulse-response conversion. */

    static constexpr const char* kDefaultDevice = "cpu";
    static constexpr const char* kEngineDeclined = "engine_declined";
    static constexpr const char* kZeroAllowanceStatus = "engine_zero_allowance";
    /** Why a build runs on the CPU although an accelerator without latency allowance was
        requested: the audio thread would wait for every grain, which real-time use cannot
        afford (an engine built while the host renders offline may still use it). */
    static constexpr const char* kZeroAllowanceRefused = "engine_zero_allowance_refused";
    static constexpr const char* kSlimConfigurationFailure = "calibration payload dropped; reloading from disk";
    static constexpr const char* kInjectionRejectedPrefix = "injected convolver rejected: ";

    /** The caller's optional companion of one build (filled and owned by the caller). */
    struct IrBuildCache
    {
        std::shared_ptr<const PreparedIrSet> reusableIrSet; // prepared impulse responses the stages may take over
        bool collectIrSet = false;                          // gather this build's prepared impulse responses
        std::shared_ptr<const PreparedIrSet> builtIrSet;    // out: the gathered set; cleared when a build starts
        std::unique_ptr<IBatchedConvolver> offeredConvolver; // a prepared convolver offered for reuse; taken or destroyed
        PreparedConvolverFacts offeredFacts;                // the shape offeredConvolver was prepared for
        ConvolverSink convolverSink;                        // moved into the new state; receives its convolver at reclamation
        bool offeredConvolverUsed = false;                  // out: the new state runs on offeredConvolver
        juce::String injectionVerdict;                      // out: empty, or why offeredConvolver was refused
    };

    /** Impulse-response memory of stages: shared blocks (each counted once after the caller
        sorts and de-duplicates the list) and the bytes of private spectra. */
    struct IrMemoryTally
    {
        std::vector<std::shared_ptr<const SharedSpectraBlock>> sharedBlocks;
        std::uint64_t privateBytes = 0;
    };

    /** One stage to prepare during a build. */
    struct PrepareJob
    {
        AudioProcessorBase* stage = nullptr; // owned by its chain
        juce::String messagePrefix;          // leads the failure text
    };

    /** What the chain preparation reads and reports during one attempt of a build. */
    struct ChainBuildContext
    {
        bool convolverOption = true;                        // handed to every convolution stage and to the batched convolver
        std::shared_ptr<const PreparedIrSet> reusableIrSet; // may be null
        bool collect = false;                               // gather the prepared impulse responses
        const std::map<std::int32_t, InputChannelConfig>* inputs = nullptr;
        int blockSize = 0;
        double hostSampleRate = 0.0;
        const ConvolverOptions* prepareOptions = nullptr;   // passed to the batched convolver's prepare
        bool mismatch = false;                              // out: an injected convolver does not fit
        juce::String mismatchText;                          // out: why
        std::shared_ptr<const PreparedIrSet> newIrSet;      // out: set when collect holds and the attempt succeeds
    };

    RoutingEngineThreadSafe();
    ~RoutingEngineThreadSafe();

    RoutingEngineThreadSafe (const RoutingEngineThreadSafe&) = delete;
    RoutingEngineThreadSafe& operator= (const RoutingEngineThreadSafe&) = delete;

    //==============================================================================
    // Audio thread.

    /** Processes one host block in place with the live state; leaves it untouched when
        there is no ready state. log may be empty. Returns whether a ready state ran. */
    bool process (juce::AudioBuffer<float>& buffer, bool nonRealtime, const Logger& log);

    /** Whether a ready state is live, read under the reader count. Any thread. */
    bool hasReadyLiveState() const noexcept;

    /** How late the host channels no calibration output covers leave: the corrected path's
        latency budget, in samples, for up to channels host channels. Message thread. */
    void setUncoveredChannelDelay (int samples, int channels) { uncoveredDelay.setLength (samples, channels); }
    /** The label of the configuration the live state was built for (its calibration's
        name); empty without a live state. Any thread but the audio thread. */
    juce::String getConfigLabel() const;

    //==============================================================================
    // Build, publication and retirement.

    /** Builds a state for config at one host shape and leaves it in pendingState (true), or
        leaves the engine as it was with a failure text (false). numChannels is the caller's
        channel count (at least kMinChannels). Holds buildMutex throughout. Memory exhaustion
        and a refused preparation thread leave as exceptions, with the new state destroyed. */
    bool buildProcessingState (const NPZConfigLoader& config, int blockSize, int numChannels, IrBuildCache* cache,
                               double hostSampleRate);

    /** Makes the pending state live with one atomic exchange and retires the state it
        replaces; false when nothing is pending. */
    bool publishPendingState();

    /** Hands a state that left liveState (or never entered it) to the reclamation. Null is
        ignored. Never on the audio thread. */
    void retireState (ProcessingState* state);

    /** Replaces the bypass gains the audio thread applies (null: every gain 1.0); the record
        replaced is freed off the audio thread once no process call can still read it. Not
        the audio thread. */
    void setEffectiveBypassGains (std::shared_ptr<const std::vector<float>> gains);

    /** The bypass gains the audio thread applies. Not the audio thread. */
    std::shared_ptr<const std::vector<float>> getEffectiveBypassGains() const;

    /** Checks a retired state every kReclaimIntervalMs on the message thread and frees it
        once the audio thread has moved past it (see retired_state_reclamation.cpp). */
    static void scheduleRetiredStateReclaim (std::shared_ptr<ProcessingState> state,
                                             std::shared_ptr<std::atomic<std::uint64_t>> processEpoch,
                                             std::shared_ptr<std::atomic<int>> activeProcessCalls,
                                             std::uint64_t retireEpoch,
                                             int attempt,
                                             ReclaimScheduler scheduler,
                                             ConvolverSink sink,
                                             ReclaimTimer timer = {});

    //==============================================================================
    // Stages.

    /** The processor factory: one stage for one processor entry, constructed but not prepared.
        sampleRate is the processing rate. Never throws for bad entries. */
    std::unique_ptr<AudioProcessorBase> createProcessor (const ProcessorSpec& step, double sampleRate,
                                                         ProcessorCreateResult& result) const;

    /** An impulse-response stage over taps at irSampleRate; samples that are not finite
        count as silence. */
    static std::unique_ptr<JUCEConvolutionProcessor> makeConvolutionStage (std::vector<float> taps, int conversionMode,
                                                                           double irSampleRate);
    /** Sets every tap that is not finite to 0: such samples count as silence in every
        convolution path. */
    static void zeroNonFiniteTaps (std::vector<float>& taps) noexcept;

    /** Fills the state's stage chains for one attempt of a build; see
        processor_chain_preparation.cpp. */
    bool buildProcessorChains (ProcessingState& state, ChainBuildContext& context, IBatchedConvolver* convolver,
                               bool injected);

    /** Prepares every job's stage on up to ParallelPrepare::kMaxWorkers threads; the text of
        the lowest failing job, or nothing. Throws the system's refusal of a thread once the
        threads that did start have been joined. */
    static std::optional<juce::String> prepareStages (const std::vector<PrepareJob>& jobs, double sampleRate, int blockSize,
                                                      const ParallelPrepare::ThreadStarter& startThread);

    //==============================================================================
    // Reading back.

    juce::String getLastBuildFailure() const;
    void setLastBuildFailure (const juce::String& text);
    juce::String getRequestedDevice() const;
    void setRequestedDevice (const juce::String& device);

    /** Called with the live convolver's status word: when it says the accelerator can no
        longer serve (kDeviceStoppedStatus, kLateGrainsStatus), builds for the same request
        run on the CPU and report that word as their declineReason, until the request
        changes; an offered accelerated convolver is refused for it too. True when this
        declines the live state's accelerator for the first time (a later live state on it,
        a recalled resident engine say, is declined again), so a rebuild is due. Not the
        audio thread. */
    bool declineAccelerator (const juce::String& status);

    /** Whether the request as it stands now has been declined that way. Not the audio thread. */
    bool isAcceleratorDeclined() const;

    /** The shape and figures of a state's convolution. */
    static PreparedConvolverFacts captureConvolverFacts (const ProcessingState& state);

    /** Adds the impulse-response memory of one chain of stages to tally. */
    static void collectIrMemory (IrMemoryTally& tally, const StageList& stages);

    /** The bytes the memory ledger charges for a ready state's engine: an accelerated back
        end's own figure, else floorBytes (what a CPU engine is taken to hold at least);
        raised to what the state's stages and the CPU back end really hold (their own
        spectra and working buffers, and the shared spectra blocks they read); the shared
        blocks of a registry are then left out (the registry charges them once), leaving at
        least 1 byte. Build thread. */
    static std::int64_t ledgerFootprint (const ProcessingState& state, std::int64_t floorBytes);

    /** An "ir" entry that counts for the alignment of converted impulse responses: one with
        samples, or one whose samples a slim copy dropped. */
    static bool countsForIrAlignment (const ProcessorSpec& step);
    static int countIrAlignmentEntries (const ProcessorChain& chain);
    /** The most counted impulse responses on one input-stage-plus-route path of config. */
    static int mostIrStagesOnAPath (const NPZConfigLoader& config);

    /** A copy of a convolver's verdict word that lives as long as the process (the
        convolver may not), for declineReason; kEngineDeclined for null or empty. */
    static const char* internVerdict (const char* text);

    //==============================================================================
    // Members, in the order the processor and the reclamation rely on.

    std::atomic<ProcessingState*> liveState { nullptr }; // owning; what the audio thread processes with
    std::unique_ptr<ProcessingState> pendingState;       // the last successful build, waiting to be published
    std::mutex buildMutex;                               // held for the whole of every build
    std::shared_ptr<std::atomic<std::uint64_t>> processEpoch; // process calls so far (the processor also counts its blocks)
    std::shared_ptr<std::atomic<int>> activeProcessCalls;     // calls between reading liveState and finishing with it
    std::shared_ptr<const std::vector<float>> baseBypassGains;      // the published configuration's bypass gains
    std::atomic<const std::vector<float>*> effectiveBypassGains { nullptr }; // the bypass gains the audio thread applies (see setEffectiveBypassGains)
    double configSampleRate = kInitialConfigSampleRate; // the last built configuration's own rate
    std::int32_t irConversionMode = 0;                  // 0 standard, 1 low-latency conversion to the host rate
    std::int32_t irConversionLatencySamples = 0;        // latency of the low-latency conversion; 0 in mode 0
    std::int32_t maxIrStagesOnAPath = 0;                // most counted impulse responses on one input-plus-route path
    std::atomic<bool> bypassRequested { false };        // stored by the processor before every block

    // The engine request: the processor may change it while a build runs (which then
    // builds the old or the new field values, and a rebuild follows the change).
    std::atomic<bool> batchedEngineRequested { false };   // build routes through one batched convolver
    std::atomic<std::int32_t> acceleratorRequested { 0 };  // 0 CPU batched convolver, 1 accelerator
    std::atomic<EngineKind> acceleratorKind { EngineKind::cpu };
    std::atomic<HybridMode> hybridMode { HybridMode::twoStageHead };
    std::atomic<std::int32_t> latencyAllowanceBlocks { 0 }; // extra latency an accelerator may use, in host blocks
    std::atomic<bool> convolverOptionFlag { true };        // forwarded to the convolution stages and the batched convolver
    std::shared_ptr<const juce::String> requestedDevice; // accelerator device; "cpu" at first

    /** Makes the accelerated convolver of a request (a GPU or hybrid engine) on a device, or
        null when the device cannot be used. Installed by the owner that links the GPU back ends
        (the engine itself does not depend on them); without one, accelerator requests are declined. */
    using AcceleratedConvolverFactory = std::function<std::unique_ptr<IBatchedConvolver> (EngineKind engineKind, const juce::String& deviceId)>;
    AcceleratedConvolverFactory acceleratedConvolverFactory;

    std::atomic<std::int32_t> renderMissFlag { 0 };  // raised to 1 when a batch fails; taken by the processor
    std::atomic<std::int32_t> renderMissCount { 0 }; // failed batches; taken by the processor
    const char* declineReason = nullptr;             // why the last build declined the accelerator; null when it did not
    bool lastBuildFailed = false;                    // the last build ended with a failure text
    std::shared_ptr<const juce::String> lastBuildFailure; // that text; empty after success
    std::atomic<std::int32_t> acknowledgedBuilds[2] { 0, 0 }; // written by the page bridge; not read here
    std::atomic<std::int32_t> buildsStarted { 0 };   // incremented at the start of every build

    std::atomic<bool> hostRendersOffline { false };      // the non-real-time flag of the last process call
    UncoveredChannelDelay uncoveredDelay;                // the host channels beyond the live state's outputs

    std::atomic<std::int32_t> bypassFadeRemaining { 0 }; // samples left in the running bypass fade
    std::atomic<bool> bypassed { false };                // the bypass state the audio thread last switched to
    std::uint64_t generationCounter = 0;                 // incremented at every publication
    std::uint64_t lastSeenGeneration = 0;                // audio thread: generation of the state it used last
    bool stateSwitched = false;                          // audio thread: first block after meeting a new generation

    std::atomic<double> lastChunkMicros { 0.0 };
    std::atomic<double> averageChunkMicros { 0.0 };
    std::atomic<double> maxChunkMicros { 0.0 };
    std::atomic<std::int32_t> timedChunks { 0 };
    std::atomic<double> inputStageMicros { 0.0 };
    std::atomic<double> routeMicros { 0.0 };
    std::atomic<double> outputCopyMicros { 0.0 };
    std::atomic<bool> timingEnabled { false }; // measure the times above

    std::function<void()> onStatePublished;   // called after each publication; its exceptions are swallowed
    ReclaimScheduler reclaimScheduler;        // runs a reclaim task off the audio thread; false when it cannot
    std::atomic<IProcessedInputPostProcessor*> inputPostProcessor { nullptr }; // the user input EQ; not owned

    /** Where the retired-state checks are timed; empty for juce::Timer::callAfterDelay. */
    ReclaimTimer reclaimTimer;
    /** Where stage preparation threads come from; empty for std::thread. */
    ParallelPrepare::ThreadStarter prepareThreadStarter;

private:
    struct BlockView; // the host channels of one chunk

    /** An accelerator request that declineAccelerator refused, with its reason. */
    struct DeclinedRequest
    {
        EngineKind kind = EngineKind::cpu;
        juce::String device;
        std::int32_t allowanceBlocks = 0;
        HybridMode hybridMode = HybridMode::twoStageHead;
        const char* reason = nullptr; // null: nothing declined
        std::uint64_t generation = 0; // of the live state that was declined last
    };

    bool matchesRequest (const DeclinedRequest& declined) const;
    /** The reason the request as it stands was declined for, or null. */
    const char* declinedReasonForRequest() const;

    mutable std::mutex declineMutex;  // guards declinedRequest (never taken on the audio thread)
    DeclinedRequest declinedRequest;

    /** Makes gains the effective bypass gains; returns the record they replace. */
    std::shared_ptr<const std::vector<float>> swapEffectiveBypassGains (std::shared_ptr<const std::vector<float>> gains);

    /** Hands a state and a bypass gain record that left the audio thread's pointers (each
        may be null) to the reclamation, as one retirement. */
    void retire (ProcessingState* state, std::shared_ptr<const std::vector<float>> gains);

    mutable std::mutex bypassGainsMutex; // guards bypassGainsOwner (never taken on the audio thread)
    std::shared_ptr<const std::vector<float>> bypassGainsOwner; // owns what effectiveBypassGains points to

    void processStateBlock (ProcessingState& state, BlockView& view, int numSamples, bool bypass, bool nonRealtime,
                            const std::vector<float>* gains, const Logger& log);
    void runRoutes (ProcessingState& state, BlockView& view, int numSamples, bool nonRealtime, const Logger& log);
    /** The first outputs' bypass sound of the chunk into the state's bypassSignal; with
        heard false only their delay lines are fed (and the gains in force kept). */
    static void renderBypassSignal (ProcessingState& state, int numSamples, const std::vector<float>* gains, int outputs,
                                    int copyChannels, bool heard) noexcept;

    std::unique_ptr<IBatchedConvolver> createBatchedConvolver (std::int32_t& kindInUse);
    juce::String offeredConvolverRefusal (IBatchedConvolver& offered, const PreparedConvolverFacts& offeredFacts,
                                          const PreparedConvolverFacts& wanted) const;
};
} // namespace RezovErizo
