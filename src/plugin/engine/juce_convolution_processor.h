#pragma once

#include "plugin/engine/audio_processor_base.h"
#include "plugin/engine/prepared_ir_set.h"
#include "plugin/engine/threaded_two_stage_fft_convolver.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace RezovErizo
{
class SharedSpectraBlock;

/** The "ir" stage: convolves one channel in place with one impulse response of the
    calibration, at the host rate, without added latency.

    prepare brings the authored taps to the host rate, picks a head block of
    min (block, 256) and a tail block of max (2048, 2 x min (block, 4096)), and builds a
    two-stage convolver whose long tail runs on a worker thread (the owner's shared
    workers, or one of its own). Its spectra come, in this
    order, from a prepared entry of an earlier build of the same calibration and host shape
    (no resampling, no FFTs), from a read-only block shared with every other stage of the
    process that convolves the same impulse response at the same rate and block size, or
    from the stage's own computation. The build frees the authored taps, so a stage is
    prepared once; a second prepare throws.

    Real-time path (process, convolve, reset): no allocation and no lock; a late tail job
    is slept for on a semaphore.

    Threads: the owner sets shareSpectra and the prepared set before prepare; prepare runs
    on one build thread (stages prepare in parallel); process and reset run on the audio
    thread; the getters read what prepare left and are for the build thread. Destroy off
    the audio thread. */
class JUCEConvolutionProcessor final : public AudioProcessorBase
{
public:
    /** Largest head block: the piece of a host block the convolver is handed at once. */
    static constexpr int kMaxHeadBlock = 256;
    /** The tail block is at least this long... */
    static constexpr int kMinTailBlock = 2048;
    /** ...and twice the host block up to this one (so at most 8192). */
    static constexpr int kMaxTailHostBlock = 4096;

    /** taps at irSampleRate (a rate <= 0 means the host rate), converted with
        conversionMode (kLinearPhaseConversion or kMinimumPhaseConversion). */
    JUCEConvolutionProcessor (std::vector<float> taps, double irSampleRate, int conversionMode);
    /** The same over taps owned elsewhere (a calibration configuration), which must stay
        alive and unchanged until prepare has returned: the stage reads them there and keeps
        no copy. */
    JUCEConvolutionProcessor (const std::vector<float>* borrowedTaps, double irSampleRate, int conversionMode);
    ~JUCEConvolutionProcessor() override;

    JUCEConvolutionProcessor (const JUCEConvolutionProcessor&) = delete;
    JUCEConvolutionProcessor& operator= (const JUCEConvolutionProcessor&) = delete;

    /** Builds the convolver; throws std::runtime_error when it cannot (a second prepare,
        or a prepared entry the convolver refuses) and std::bad_alloc when memory runs out.
        A failed prepare leaves the stage silent. */
    void prepare (double newSampleRate, int newMaxBlockSize) override;
    void process (float* samples, int numSamples) noexcept override;
    /** process from one array into another (they may be the same); audio thread. */
    void convolve (const float* input, float* output, int numSamples) noexcept;
    void reset() override;
    double getTailLengthSeconds() const override;
    juce::String getDescription() const override;
    juce::String getType() const override { return "convolution"; }

    /** May use spectra shared with other stages of the process. Before prepare. */
    void setShareSpectra (bool share) noexcept { shareSpectra = share; }

    /** With only set (before prepare), prepare makes and holds the spectra but builds no
        convolution state and takes no tail worker: the owner convolves with
        getConvolver()->spectraView() itself, and process outputs silence until
        convolveHeldSpectra. */
    void setSpectraOnly (bool only) noexcept { spectraOnly = only; }

    /** After a spectra-only prepare: builds the convolution state (and takes a tail worker)
        so that process convolves. Throws std::bad_alloc when memory runs out; false when the
        convolver refuses. Build thread. */
    bool convolveHeldSpectra (std::shared_ptr<TailWorkerPool> pool);

    /** Bytes of the convolver's own working state (input rings, sums, tail buffers), not
        counting spectra; 0 before prepare and for a spectra-only stage. */
    std::size_t getWorkingBytes() const noexcept { return convolver != nullptr ? convolver->workingBytes() : 0; }

    /** The workers that run the long tail (shared by the stages of one engine); without
        them, or when they have no room, the convolver starts a worker of its own. Before
        prepare. */
    void setTailWorkers (std::shared_ptr<TailWorkerPool> pool) noexcept { tailWorkers = std::move (pool); }

    /** Offers the entries of an earlier build; key is this stage's place in the
        configuration. Before prepare; dropped at its end. */
    void setPreparedSet (std::shared_ptr<const PreparedIrSet> set, const PreparedIrKey& key);

    /** This stage's spectra for the next build: a reference to the block it views, or a
        copy of its convolver's spectra. False, leaving entry untouched, before a
        successful prepare. */
    bool exportPreparedIr (PreparedIr& entry) const;

    bool isReady() const noexcept { return ready; }
    const ThreadedTwoStageFFTConvolver* getConvolver() const noexcept { return convolver.get(); }
    /** The block the convolver views; null when it owns its spectra. */
    const std::shared_ptr<const SharedSpectraBlock>& getSharedBlock() const noexcept { return sharedBlock; }
    /** Bytes of spectra the convolver owns; 0 while it views a block. */
    std::size_t getSpectraBytes() const noexcept { return spectraBytes; }
    /** Length of the impulse response at the host rate. */
    std::size_t getTailSamples() const noexcept { return tailSamples; }
    std::size_t getTapCount() const noexcept { return tapCount; }

private:
    const PreparedIr* findUsableEntry (std::size_t headBlock, std::size_t tailBlock) const;
    bool initFromEntry (const PreparedIr& entry);
    bool initFromSharedBlock (const std::vector<float>& hostTaps, int head, int tailRaw);
    void initOwnSpectra (const std::vector<float>& hostTaps, int head, int tailRaw);
    [[noreturn]] void throwInitFailure (std::size_t irLength, int head, int tailRaw) const;

    std::vector<float> taps;        // authored impulse response at irSampleRate; emptied by the build
    const std::vector<float>* borrowedTaps = nullptr; // or the taps where their owner keeps them, until prepare returns
    bool spectraOnly = false;       // prepare holds the spectra only (setSpectraOnly)
    std::size_t tapCount = 0;       // authored taps; kept after they are freed
    bool tapsReleased = false;      // the build freed the taps
    double irSampleRate = 0.0;      // rate of the authored taps; <= 0: the host rate
    int conversionMode = 0;         // kLinearPhaseConversion or kMinimumPhaseConversion
    std::size_t tailSamples = 0;    // impulse-response length at the host rate
    bool shareSpectra = false;      // may use the share registry
    std::shared_ptr<const SharedSpectraBlock> sharedBlock; // the block the convolver views, if any
    std::size_t spectraBytes = 0;   // spectra the convolver owns; 0 while it views a block
    std::shared_ptr<TailWorkerPool> tailWorkers; // offered by the owner; the convolver keeps what it uses
    std::unique_ptr<ThreadedTwoStageFFTConvolver> convolver; // built by prepare
    int headChunk = 0;              // head block asked for; largest piece handed to the convolver
    int chunkCapacity = 1;          // max (1, host block size)
    bool ready = false;             // the convolver is built; until then process outputs silence
    std::shared_ptr<const PreparedIrSet> preparedSet; // offered by the owner; dropped by prepare
    PreparedIrKey preparedKey;      // this stage's key in preparedSet
};
} // namespace RezovErizo
