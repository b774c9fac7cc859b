#pragma once

#include "wizard/audio/devices/measurement_stream_target.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace RezovErizo::Wizard
{
class LoopbackController;
class WizardDebugLogger;

/** One entry of a callback's block time-stamp ring. */
struct BlockStamp
{
    std::int64_t streamPosition = 0; // the block's first sample on its stream
    std::int64_t monotonicNs = 0;    // host clock at block entry
    std::int64_t hostTimeNs = 0;     // the device's time of the block; 0 when the device gives none
    std::uint32_t streamEpoch = 0;   // the stream start the block belongs to
};

/** Processing time of the blocks of one device (role Both): count, longest, total and a
    histogram in which bucket k holds blocks of at most 1000 * 2^k ns (k up to 30) and
    bucket 31 everything longer. The audio thread writes; any thread reads. Each total sits
    on its own cache line so that readers do not slow the writer. */
struct BlockTimingStats
{
    static constexpr int bucketCount = 32;

    /** The bucket of a block that took elapsedNs. */
    static int bucketFor (std::uint64_t elapsedNs) noexcept;

    void record (std::uint64_t elapsedNs) noexcept;

    alignas (64) std::atomic<std::uint64_t> blockCount { 0 };
    alignas (64) std::atomic<std::uint64_t> longestNs { 0 };
    alignas (64) std::atomic<std::uint64_t> totalNs { 0 };
    alignas (64) std::array<std::atomic<std::uint32_t>, bucketCount> histogram {};
};

/** The one juce::AudioIODeviceCallback every audio block of the wizard passes through. The
    device manager keeps two: the master callback (registered for a single device, or run on
    the output device of a two-device pair in role Output) and the pair input callback (run
    on the pair's input device in role Input, following the master as its partner).

    Each block goes, by the current Mode, to one borrowed target: the monitor callback, the
    playback callback or the measurement processor; the loopback controller taps every
    block besides. On the way the callback counts blocks, keeps the stream position (the
    samples delivered since the stream's last start; a block's position is the count before
    it), the stream epoch, a ring of block time stamps for the clock analysis and the
    input-silence watch of the liveness check. The callback never changes its own mode.

    A target that throws does not end the process: each entry catches, clears the outputs
    of that block and counts the exception (targetExceptions).

    Threads: the setters, setMode, the stamp-ring sizing and draining and the silence-watch
    arming run on the message thread. The block call runs on the device's audio thread; in
    a pair the master and the pair input callback run on two audio threads at once and
    share the master's mode and targets. The block path allocates nothing, takes no lock
    and never logs: targets, role, partner, mode and every counter are atomics; the stamp
    ring has one producer (the audio thread) and one consumer (drainStamps). A target must
    be cleared here before its owner destroys it: a setter that replaces or clears a target
    returns only once every block that may still hold the old one has left (each block
    counts its entry and exit on the callback whose targets it reads, one audio thread per
    counter, so the setter waits for the exits to reach the entries it saw; it never gives
    up and frees early). */
class WizardAudioCallback final : public juce::AudioIODeviceCallback
{
public:
    enum Mode : std::int32_t
    {
        Idle = 0,        // nobody; outputs are cleared
        Monitoring = 1,  // the monitor callback
        Measurement = 2, // the measurement processor
        Playback = 3,    // the playback callback
    };

    enum class RouterRole : std::uint8_t
    {
        Both = 0,   // one device carries input and output
        Output = 1, // the output device of a pair
        Input = 2,  // the input device of a pair
    };

    /** Classes of the last device error (lastErrorKind). */
    static constexpr std::int32_t errorOther = 1;
    static constexpr std::int32_t errorXrun = 2;   // "underrun" or "overrun"
    static constexpr std::int32_t errorClosed = 3; // "not open" or "closed"
    static constexpr std::int32_t errorEmpty = 99;

    /** The class of a device error message; a case-sensitive substring test, first match wins. */
    static std::int32_t classifyDeviceError (const juce::String& message) noexcept;

    /** The log word of a role: "both", "output" or "input". */
    static const char* roleName (RouterRole role) noexcept;

    /** logger may be null: then nothing is logged. */
    explicit WizardAudioCallback (WizardDebugLogger* logger);
    ~WizardAudioCallback() override;

    // Message thread ------------------------------------------------------------------
    void setMode (Mode newMode);
    Mode getMode() const noexcept { return static_cast<Mode> (mode.load()); }

    /** The partner is kept for role Input only (the master callback to follow); other roles
        clear it. */
    void setRouterRole (RouterRole role, WizardAudioCallback* partner);
    RouterRole getRouterRole() const noexcept { return routerRole.load(); }
    WizardAudioCallback* getPartner() const noexcept { return partner.load(); }

    /** Targets, borrowed; null clears. */
    void setMonitorCallback (juce::AudioIODeviceCallback* callback);
    void setPlaybackCallback (juce::AudioIODeviceCallback* callback);
    void setLoopbackController (LoopbackController* controller);
    void setMeasurementProcessor (IMeasurementStreamTarget* processor);
    /** The measurement processor set now; null: none. */
    IMeasurementStreamTarget* getMeasurementProcessor() const noexcept { return measurementProcessor.load(); }

    /** Sizes the stamp ring for requestedBlocks stamps: the smallest power of two that is at
        least 2 and at least the request, all zero, with its indices and overflow count reset.
        Stamping is switched off; call it only while no device runs this callback. */
    void resetStampRing (std::int64_t requestedBlocks);
    void setStampRingEnabled (bool on) noexcept { stampRingEnabled.store (on); }
    bool isStampRingEnabled() const noexcept { return stampRingEnabled.load(); }
    std::size_t stampRingCapacity() const noexcept { return stampRing.size(); }

    /** Appends the stamps written since the last drain whose epoch is the current stream
        epoch (stamps of an earlier stream are skipped) and marks them all consumed. The
        one consumer of the ring. */
    void drainStamps (std::vector<BlockStamp>& into);

    /** Starts a new generation of the input-silence watch (never generation 0) and clears
        the longest-run record. */
    void armSilenceWatch() noexcept;
    void disarmSilenceWatch() noexcept { silenceWatchArmed.store (false); }

    /** The longest-run record, left 0: generation in the top 24 bits, run in the low 40. */
    std::uint64_t takeLongestSilentRun() noexcept { return longestSilentRun.exchange (0); }
    static constexpr int silentRunBits = 40;
    static constexpr std::uint64_t longestRecordableRun = (std::uint64_t { 1 } << silentRunBits) - 1;

    /** Clears the stream-restart flag and tells whether it was set. */
    bool takeStreamRestarted() noexcept { return streamRestarted.exchange (false); }
    /** Whether a start is still to be taken, leaving it to the taker. */
    bool streamRestartPending() const noexcept { return streamRestarted.load(); }

    // Any thread ----------------------------------------------------------------------
    std::int64_t streamPosition() const noexcept { return position.load(); }
    std::int32_t startCount() const noexcept { return starts.load(); }
    std::uint32_t streamEpoch() const noexcept { return epoch.load(); }
    std::uint64_t stampRingOverflows() const noexcept { return overflows.load(); }
    std::uint64_t callbackCount() const noexcept { return callbacks.load(); }
    std::uint64_t idleBlocks() const noexcept { return idleCount.load(); }
    std::uint64_t monitorBlocks() const noexcept { return monitorCount.load(); }
    std::uint64_t measurementBlocks() const noexcept { return measurementCount.load(); }
    std::int64_t lastCallbackMs() const noexcept { return lastCallbackTimeMs.load(); }
    std::int32_t lastModeSeen() const noexcept { return lastMode.load(); }
    std::int32_t lastErrorKind() const noexcept { return errorKind.load(); }
    std::uint64_t targetExceptions() const noexcept { return exceptions.load(); }
    std::uint64_t silentRunSamples() const noexcept { return silentRun.load (std::memory_order_relaxed); }
    std::uint32_t silenceWatchGeneration() const noexcept { return watchGeneration.load(); }
    std::uint32_t lastSignalGeneration() const noexcept { return signalGeneration.load(); }
    const BlockTimingStats& blockTiming() const noexcept { return *timing; }

    // juce::AudioIODeviceCallback --------------------------------------------------------
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceError (const juce::String& message) override;

private:
    void blockAsBoth (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int numSamples,
                      const juce::AudioIODeviceCallbackContext& context);
    void blockAsOutput (float* const* outputs, int numOutputs, int numSamples,
                        const juce::AudioIODeviceCallbackContext& context);
    void blockAsInput (const float* const* inputs, int numInputs, int numSamples,
                       const juce::AudioIODeviceCallbackContext& context);
    /** A pair side's block entry: takes the block's stream position, stamps and counts it. */
    std::int64_t beginStampedBlock (int numSamples, const juce::AudioIODeviceCallbackContext& context) noexcept;
    void stamp (std::int64_t blockPosition, std::int64_t entryNs, const juce::AudioIODeviceCallbackContext& context) noexcept;
    void trackInputSilence (const float* const* inputs, int numInputs, int numSamples, std::int32_t modeNow,
                            const IMeasurementStreamTarget* processor) noexcept;
    void countBlock() noexcept;
    void countException() noexcept { exceptions.fetch_add (1); }
    static void clearOutputs (float* const* outputs, int numOutputs, int numSamples) noexcept;

    /** Entries and exits of the blocks of one audio thread that read this callback's targets. */
    struct BlockPassage
    {
        std::atomic<std::uint64_t> entered { 0 };
        std::atomic<std::uint64_t> left { 0 };
    };
    /** Counts one block through a passage (audio thread; lock-free). */
    struct BlockInFlight
    {
        explicit BlockInFlight (BlockPassage& p) noexcept : passage (p) { passage.entered.fetch_add (1); }
        ~BlockInFlight() { passage.left.fetch_add (1); }
        BlockPassage& passage;
    };
    /** Message thread, after a target was stored: waits until every block that entered
        before has left, on this callback's own thread and on its follower's. */
    void waitForBlocksHoldingOldTargets() const;

    /** Runs notify on the monitor callback, the measurement processor and the playback
        callback, each if set, in that order; one that throws is counted (and logged under
        what, unless it is null: an error may arrive on the audio thread) and the others
        still run. */
    template <typename Notify>
    void notifyTargets (const char* what, Notify&& notify);
    void log (const juce::String& text) const;

    WizardDebugLogger* const logger; // where the setters and notifications log; may be null

    std::atomic<std::int32_t> mode { Idle };                          // current Mode
    std::atomic<RouterRole> routerRole { RouterRole::Both };          // this callback's role
    std::atomic<WizardAudioCallback*> partner { nullptr };            // role Input: the master to follow
    std::atomic<juce::AudioIODeviceCallback*> monitorCallback { nullptr };  // target of Monitoring
    std::atomic<IMeasurementStreamTarget*> measurementProcessor { nullptr }; // target of Measurement
    std::atomic<juce::AudioIODeviceCallback*> playbackCallback { nullptr }; // target of Playback
    std::atomic<LoopbackController*> loopbackController { nullptr };  // taps every block
    BlockPassage ownBlocks;      // this callback's blocks (roles Both and Output)
    BlockPassage followerBlocks; // blocks of the pair input callback that follows this one

    std::atomic<std::int64_t> position { 0 };     // samples delivered since the last start
    std::atomic<std::int32_t> starts { 0 };       // starts of the stream(s) this callback leads
    std::atomic<bool> streamRestarted { false };  // set by each such start; the controller takes it
    std::atomic<std::uint32_t> epoch { 0 };       // starts of this callback's own stream

    std::atomic<bool> stampRingEnabled { false };     // blocks are time-stamped
    std::vector<BlockStamp> stampRing;                // capacity a power of two; sized off the audio path
    std::uint64_t stampRingMask = 0;                  // capacity - 1
    std::atomic<std::uint64_t> stampRingWrite { 0 };  // stamps written (producer)
    std::atomic<std::uint64_t> stampRingRead { 0 };   // stamps consumed (consumer)
    std::atomic<std::uint64_t> overflows { 0 };       // stamps dropped on a full ring

    std::atomic<bool> silenceWatchArmed { false };          // the input-silence watch is on
    std::atomic<std::uint32_t> watchGeneration { 0 };       // advanced by each arming
    std::uint32_t seenGeneration = 0;                       // audio thread: generation silentRun counts for
    std::atomic<std::uint64_t> silentRun { 0 };             // current run of silent samples (audio thread writes)
    std::atomic<std::uint64_t> longestSilentRun { 0 };      // packed generation and longest run
    std::atomic<std::uint32_t> signalGeneration { 0 };      // generation in which signal was last seen

    std::atomic<std::int32_t> errorKind { 0 };              // class of the last device error
    const std::unique_ptr<BlockTimingStats> timing;         // role Both block times
    std::atomic<std::uint64_t> callbacks { 0 };             // blocks seen, all roles
    std::atomic<std::uint64_t> idleCount { 0 }, monitorCount { 0 }, measurementCount { 0 }; // role Both, per mode
    std::atomic<std::int64_t> lastCallbackTimeMs { 0 };     // wall clock at the last block's entry
    std::atomic<std::int32_t> lastMode { -1 };              // mode the last block went by (Both, Output)
    std::atomic<std::uint64_t> exceptions { 0 };            // exceptions caught from targets

    JUCE_DECLARE_NON_COPYABLE (WizardAudioCallback)
};
} // namespace RezovErizo::Wizard
