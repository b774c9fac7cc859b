/*
 * Convolves one channel with an impulse response that prepare() brings to the host rate. The
 * spectra come from a matching prepared entry, a block shared through the registry or a private
 * build, tried in that order; an entry that matches but fails to load throws instead of falling
 * through. A stage that holds spectra alone is switched to convolving later by
 * convolveHeldSpectra(). After a successful prepare() the source taps are gone and cannot be built
 * from again. Until ready is set, convolve() writes silence.
 */
#include "plugin/engine/juce_convolution_processor.h"

#include "plugin/engine/impulse_response_resampling.h"
#include "plugin/engine/spectra_block_source.h"
#include "plugin/snapshots/share/share_registry.h"
#include "plugin/snapshots/share/shared_spectra_block.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace RezovErizo
{
namespace
{
    /** The share registry of this module, found or created once per process. */
    share::RegistryHeader* processRegistry() noexcept
    {
        // The first result is kept for the life of the process, a null one included.
        static share::RegistryHeader* const registry = share::findOrCreateRegistry();
        return registry;
    }

    // Counts the three spectra parts for the stage's own memory figure, which is not the plan's
    // totalBytes.
    std::size_t layoutSpectraBytes (const fftconvolver::TwoStageLayout& plan) noexcept
    {
        return static_cast<std::size_t> (plan.head.byteCount() + plan.tail0.byteCount() + plan.tail.byteCount());
    }
} // namespace

JUCEConvolutionProcessor::JUCEConvolutionProcessor (std::vector<float> authoredTaps, double authoredRate, int mode)
    : taps (std::move (authoredTaps)), tapCount (taps.size()), irSampleRate (authoredRate), conversionMode (mode)
{
}

// The borrowed vector must stay alive and unchanged until prepare() has succeeded, which drops the
// pointer. A null pointer acts like an empty response and so becomes a unit impulse.
JUCEConvolutionProcessor::JUCEConvolutionProcessor (const std::vector<float>* borrowed, double authoredRate, int mode)
    : borrowedTaps (borrowed), tapCount (borrowed != nullptr ? borrowed->size() : 0), irSampleRate (authoredRate), conversionMode (mode)
{
}

JUCEConvolutionProcessor::~JUCEConvolutionProcessor() = default;

// Must come before prepare(), which looks the key up and then lets go of the set.
void JUCEConvolutionProcessor::setPreparedSet (std::shared_ptr<const PreparedIrSet> set, const PreparedIrKey& key)
{
    preparedSet = std::move (set);
    preparedKey = key;
}

void JUCEConvolutionProcessor::prepare (double newSampleRate, int newMaxBlockSize)
{
    // Dropped before anything can throw, so a failed call leaves convolve() writing silence. A
    // failed first build can be tried again, because tapsReleased is set at the very end.
    ready = false;
    if (tapsReleased)
        throw std::runtime_error ("JUCEConvolutionProcessor: prepare() called twice; the authored taps were released after the first "
                                  "build and a second build would silently convolve nothing (see the release note in prepare())");

    AudioProcessorBase::prepare (newSampleRate, newMaxBlockSize);
    chunkCapacity = std::max (1, newMaxBlockSize);
    const int head = std::min (chunkCapacity, kMaxHeadBlock);

    // A retry with the same head size keeps the convolver and the worker arrangement it already
    // has.
    if (convolver == nullptr || headChunk != head)
    {
        auto fresh = std::make_unique<ThreadedTwoStageFFTConvolver>();
        // A spectra-only stage never runs a tail: it takes no worker.
        if (! spectraOnly && ! fresh->useWorkers (tailWorkers))
            fresh->startWorker(); // a refused thread leaves it running the tail inline
        convolver = std::move (fresh);
        headChunk = head;
    }
    convolver->holdSpectraOnly (spectraOnly);

    // Twice the host block before the limits apply: a block of 480 asks for 960. The unrounded
    // sizes go to the convolver and the layout plan; the rounded ones below serve to compare
    // against a prepared entry.
    const int tailRaw = std::max (kMinTailBlock, 2 * std::min (chunkCapacity, kMaxTailHostBlock));
    const auto headBlock = fftconvolver::FFTConvolver::nextPowerOfTwo (static_cast<std::size_t> (head));
    const auto tailBlock = fftconvolver::FFTConvolver::nextPowerOfTwo (static_cast<std::size_t> (tailRaw));

    const PreparedIr* entry = findUsableEntry (headBlock, tailBlock);
    std::vector<float> hostTaps;
    if (entry == nullptr)
    {
        // Without a usable authored rate the taps are taken to be at the host rate already, so
        // they are copied, not converted.
        const double sourceRate = irSampleRate > 0.0 ? irSampleRate : newSampleRate;
        resampleImpulseResponse (borrowedTaps != nullptr ? *borrowedTaps : taps, conversionMode, hostTaps, sourceRate, newSampleRate);
        if (hostTaps.empty())
            hostTaps.assign (1, 1.0f);
    }

    // The convolver may still view the block of an earlier, failed attempt.
    convolver->release();
    sharedBlock.reset();

    if (entry != nullptr)
    {
        if (! initFromEntry (*entry))
        {
            convolver->release();
            sharedBlock.reset();
            throwInitFailure (static_cast<std::size_t> (entry->irLength), head, tailRaw);
        }
    }
    else if (! (shareSpectra && initFromSharedBlock (hostTaps, head, tailRaw)))
    {
        initOwnSpectra (hostTaps, head, tailRaw);
    }

    tailSamples = entry != nullptr ? static_cast<std::size_t> (entry->irLength) : hostTaps.size();
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<float>().swap (hostTaps);
    std::vector<float>().swap (taps);
    borrowedTaps = nullptr;
    tapsReleased = true;
    // The stage no longer needs the set: a shared block it uses is kept alive by sharedBlock.
    preparedSet.reset();
    tailWorkers.reset();
    ready = true;
}

// Turns a stage that was prepared to hold spectra alone into a running one. If it is not in that
// state it just reports ready, so a repeated call changes nothing. On failure ready drops and the
// stage goes silent.
bool JUCEConvolutionProcessor::convolveHeldSpectra (std::shared_ptr<TailWorkerPool> pool)
{
    if (! ready || convolver == nullptr || ! convolver->holdsSpectraOnly())
        return ready;
    spectraOnly = false;
    if (! convolver->convolveHeldSpectra())
    {
        ready = false;
        return false;
    }
    if (! convolver->useWorkers (std::move (pool)))
        convolver->startWorker(); // a refused thread leaves it running the tail inline
    return true;
}

// Returns an entry only if it can replace the build outright: the set fits this rate and block
// size, the key is found, the authored tap count agrees, and the spectra are valid with the same
// block sizes. Anything else gives null, and prepare() builds from the taps.
const PreparedIr* JUCEConvolutionProcessor::findUsableEntry (std::size_t headBlock, std::size_t tailBlock) const
{
    if (preparedSet == nullptr || ! preparedSet->fits (sampleRate, maxBlockSize))
        return nullptr;
    const PreparedIr* entry = preparedSet->find (preparedKey);
    if (entry == nullptr || entry->sourceTapCount != tapCount)
        return nullptr;

    if (entry->sharedBlock != nullptr)
    {
        const auto& view = entry->sharedBlock->view();
        const bool fits = fftconvolver::TwoStageFFTConvolver::validateTwoStageSpectraView (view) && view.headBlockSize == headBlock && view.tailBlockSize == tailBlock;
        return fits ? entry : nullptr;
    }
    const auto& spectra = entry->spectra;
    const bool fits = fftconvolver::TwoStageFFTConvolver::validateTwoStageSpectra (spectra) && spectra.headBlockSize == headBlock
                      && spectra.tailBlockSize == tailBlock;
    return fits ? entry : nullptr;
}

// Covers three cases: view the entry's shared block, copy that block when this stage may not
// share, or load the entry's own spectra. spectraBytes counts private memory, so it is 0 for a
// view.
bool JUCEConvolutionProcessor::initFromEntry (const PreparedIr& entry)
{
    if (entry.sharedBlock != nullptr && shareSpectra)
    {
        // Taken into the member first, so the block lives as long as the convolver views it.
        sharedBlock = entry.sharedBlock;
        spectraBytes = 0;
        return convolver->initFromSpectraView (sharedBlock->view());
    }
    if (entry.sharedBlock != nullptr)
    {
        const auto copy = fftconvolver::copySpectra (entry.sharedBlock->view());
        spectraBytes = copy.byteCount();
        return convolver->initFromSpectra (copy);
    }
    spectraBytes = entry.spectra.byteCount();
    return convolver->initFromSpectra (entry.spectra);
}

// A false return is not an error: prepare() then calls initOwnSpectra(). sharedBlock is set after
// the view is accepted, so it stays null on each failing path.
bool JUCEConvolutionProcessor::initFromSharedBlock (const std::vector<float>& hostTaps, int head, int tailRaw)
{
    const auto plan = fftconvolver::TwoStageFFTConvolver::planTwoStageLayout (static_cast<std::size_t> (head),
                                                                               static_cast<std::size_t> (tailRaw), hostTaps.size());
    if (plan.totalBytes == 0 || plan.head.segmentCount == 0)
        return false;

    auto block = acquireSpectraBlock (processRegistry(), plan, sampleRate, chunkCapacity, hostTaps.data(), hostTaps.size());
    // A block whose size differs from the plan cannot hold this layout, so it is refused.
    if (block == nullptr || block->mapping().size != plan.totalBytes)
        return false;
    if (! convolver->initFromSpectraView (block->view()))
        return false;
    sharedBlock = std::move (block);
    spectraBytes = 0;
    return true;
}

void JUCEConvolutionProcessor::initOwnSpectra (const std::vector<float>& hostTaps, int head, int tailRaw)
{
    const auto plan = fftconvolver::TwoStageFFTConvolver::planTwoStageLayout (static_cast<std::size_t> (head),
                                                                               static_cast<std::size_t> (tailRaw), hostTaps.size());
    spectraBytes = layoutSpectraBytes (plan);
    // Clears what a failed initFromSharedBlock() may have left in the convolver before building
    // anew.
    convolver->release();
    if (! convolver->init (static_cast<std::size_t> (head), static_cast<std::size_t> (tailRaw), hostTaps.data(), hostTaps.size()))
        throwInitFailure (hostTaps.size(), head, tailRaw);
}

// Does not return. irLength is the length at the host rate, which can differ from the authored tap
// count.
void JUCEConvolutionProcessor::throwInitFailure (std::size_t irLength, int head, int tailRaw) const
{
    const juce::String text = "JUCEConvolutionProcessor: convolver init failed (" + juce::String (static_cast<int> (irLength))
                              + " injected taps @ " + juce::String (sampleRate) + " Hz, head " + juce::String (head) + ", tail "
                              + juce::String (tailRaw) + ")";
    throw std::runtime_error (text.toStdString());
}

void JUCEConvolutionProcessor::process (float* samples, int numSamples) noexcept
{
    convolve (samples, samples, numSamples);
}

void JUCEConvolutionProcessor::convolve (const float* input, float* output, int numSamples) noexcept
{
    if (input == nullptr || output == nullptr || numSamples <= 0)
        return;
    // Overwrites the output rather than leaving it: when working in place, the buffer would
    // otherwise pass the dry input through.
    if (! ready)
    {
        std::fill_n (output, numSamples, 0.0f);
        return;
    }
    // The convolver takes each piece of input before it writes that piece of output, so
    // the samples need no copy of their own even in place. It cuts the call into pieces of
    // at most headChunk and posts its next block's ahead sums once, at the end.
    convolver->processCall (input, output, static_cast<std::size_t> (numSamples), static_cast<std::size_t> (headChunk));
}

void JUCEConvolutionProcessor::reset()
{
    if (convolver != nullptr)
        convolver->reset();
}

double JUCEConvolutionProcessor::getTailLengthSeconds() const
{
    if (tailSamples == 0 || sampleRate <= 0.0)
        return 0.0;
    // Uses the converted, trimmed length at the host rate: 96000 samples at 48000 Hz give 2
    // seconds.
    return static_cast<double> (tailSamples) / sampleRate;
}

juce::String JUCEConvolutionProcessor::getDescription() const
{
    // Shows the authored count, not the converted length; an empty response counts as 1 because it
    // becomes a unit impulse.
    return "Convolution " + juce::String (static_cast<juce::uint64> (std::max<std::size_t> (tapCount, 1))) + " samples";
}

// Fills an entry that findUsableEntry() can later match. A stage on a shared block passes on a
// reference to it; otherwise the convolver exports its spectra. The unused field is emptied, since
// a non-null sharedBlock takes precedence when the entry is read.
bool JUCEConvolutionProcessor::exportPreparedIr (PreparedIr& entry) const
{
    if (! ready || convolver == nullptr)
        return false;
    if (sharedBlock != nullptr)
    {
        entry.spectra = {};
        entry.sharedBlock = sharedBlock;
    }
    else
    {
        entry.spectra = convolver->exportSpectra();
        entry.sharedBlock = nullptr;
    }
    // irLength is the converted length and restores the tail length; sourceTapCount is the
    // authored one and is checked on lookup. The two must not be swapped.
    entry.irLength = tailSamples;
    entry.sourceTapCount = tapCount;
    return true;
}
} // namespace RezovErizo
