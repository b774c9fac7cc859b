/*
 * Convolves audio with a long impulse response split in time: [0, T) and [T, 2T) run in small
 * blocks of H inside head, the rest in blocks of T as a background job. The init methods release
 * the old state first, then meet in initStagesFromView when there is something to convolve.
 * process feeds the head, adds tail samples worked out earlier, and at the end of a T block swaps
 * buffers and starts the next job. A subclass can move that job to another thread by overriding
 * its start and wait methods; the job's buffers may be touched only between the wait and the next
 * start.
 */
#include "plugin/engine/two_stage_fft_convolver.h"

#include <algorithm>
#include <cstring>

namespace fftconvolver
{
namespace
{
    // Rounds up to a multiple of the alignment. If a were 64, 100 would become 128 and 128 would
    // stay.
    std::uint64_t alignStage (std::uint64_t offset) noexcept
    {
        const auto a = TwoStageLayout::kStageAlignment;
        return (offset + a - 1) / a * a;
    }

    bool isPowerOfTwo (std::size_t value) noexcept
    {
        // Clearing the lowest set bit leaves 0 for a power of two: 8 & 7 is 0, but 12 & 11 is 8.
        // Zero would pass that test, so it is ruled out first.
        return value != 0 && (value & (value - 1)) == 0;
    }

    bool planesMatch (const PartitionSpectra& stage) noexcept
    {
        // The product can wrap around. Dividing it back by complexSize shows that, so a wrapped
        // count cannot match two short planes.
        const auto values = stage.segmentCount * stage.complexSize;
        if (stage.complexSize != 0 && values / stage.complexSize != stage.segmentCount)
            return false;
        return stage.re.size() == values && stage.im.size() == values;
    }

    bool stageShapeFits (std::size_t blockSize, std::size_t segmentCount, std::size_t complexSize, std::size_t expectedBlock) noexcept
    {
        if (segmentCount == 0)
            return true;
        return blockSize == expectedBlock && isPowerOfTwo (blockSize) && blockSize <= FFTConvolver::kMaxBlockSize
               && complexSize == blockSize + 1;
    }

    std::size_t floatsFor (std::uint64_t bytes) noexcept
    {
        return static_cast<std::size_t> ((bytes + sizeof (float) - 1) / sizeof (float));
    }

    // An empty stage passes whatever its other fields hold. Otherwise re and im must each lead to
    // segmentCount * complexSize floats, a length the bare pointers cannot show.
    bool viewUsable (const PartitionSpectraView& view) noexcept
    {
        if (view.segmentCount == 0)
            return true;
        return view.re != nullptr && view.im != nullptr && isPowerOfTwo (view.blockSize) && view.complexSize == view.blockSize + 1;
    }
} // namespace

// release calls waitForBackgroundProcessing, but from this destructor the call reaches the base
// version, which does nothing. A subclass with a job running elsewhere must finish it in its own
// destructor, before the buffers go.
TwoStageFFTConvolver::~TwoStageFFTConvolver()
{
    // Members go in reverse order: the tail first, then the first tail, then the head.
    release();
}

// Call it once the stages are set up, since their sizes decide what is allocated. Without a tail
// the buffers stay empty, and process takes an empty tailInput as the sign to run the head alone.
void TwoStageFFTConvolver::allocateTailBuffers()
{
    const auto t = tailBlockSize;
    if (! tail.isEmpty())
    {
        tailOutput.resize (t);
        tailPrecalculated.resize (t);
        backgroundInput.resize (t);
        tailInput.resize (t);
        // Sums made ahead need a ring with slots to spare. The real sums are followed by the
        // imaginary ones, hence twice the complex size.
        if (head.getRingSlots() > head.getSegmentCount() + firstTail.segmentCount)
            aheadSums.resize (2 * head.getComplexSize());
    }
    tailInputFill = 0;
    precalculatedPos = 0;
}

// The old response is gone even when the arguments turn out bad. A length of 0 succeeds and leaves
// the convolver empty; it is tested before the null check, so an empty response needs no pointer.
bool TwoStageFFTConvolver::init (std::size_t requestedHead, std::size_t requestedTail, const float* ir, std::size_t irLength)
{
    release();
    if (irLength == 0)
        return true;
    if (requestedHead == 0 || requestedTail == 0 || ir == nullptr)
        return false;
    if (std::max (requestedHead, requestedTail) > FFTConvolver::kMaxBlockSize)
        return false;

    // The spectra go into one block of their own, laid out as a shared block would be, and
    // the stages view them there.
    const auto plan = planTwoStageLayout (requestedHead, requestedTail, irLength);
    try
    {
        ownSpectra.resize (floatsFor (plan.totalBytes));
        if (! computeTwoStageSpectra (plan, ir, irLength, ownSpectra.data(), ownSpectra.size() * sizeof (float)))
        {
            release();
            return false;
        }
    }
    catch (...)
    {
        release();
        throw;
    }
    return initStagesFromView (viewOfLayout (plan, ownSpectra.data()));
}

bool TwoStageFFTConvolver::validateTwoStageSpectra (const TwoStageSpectra& s)
{
    for (const auto* stage : { &s.head, &s.tail0, &s.tail })
    {
        if (! planesMatch (*stage))
            return false;
        if (stage->segmentCount != 0 && (stage->complexSize == 0 || stage->blockSize == 0))
            return false;
    }
    const bool headEmpty = s.head.segmentCount == 0;
    const bool tail0Empty = s.tail0.segmentCount == 0;
    const bool tailEmpty = s.tail.segmentCount == 0;
    if (! tailEmpty && (headEmpty || tail0Empty))
        return false;
    if (headEmpty)
        return tail0Empty && tailEmpty;
    if (s.headBlockSize == 0 || s.tailBlockSize < s.headBlockSize)
        return false;
    // Shapes the processing relies on: B + 1 bins of power-of-two blocks, the head and the
    // first tail in blocks of H and the tail in blocks of T.
    if (! isPowerOfTwo (s.headBlockSize) || ! isPowerOfTwo (s.tailBlockSize))
        return false;
    // A first tail continues a head that spans all of [0, T).
    if (! tail0Empty && s.head.segmentCount * s.headBlockSize != s.tailBlockSize)
        return false;
    return stageShapeFits (s.head.blockSize, s.head.segmentCount, s.head.complexSize, s.headBlockSize)
           && stageShapeFits (s.tail0.blockSize, s.tail0.segmentCount, s.tail0.complexSize, s.headBlockSize)
           && stageShapeFits (s.tail.blockSize, s.tail.segmentCount, s.tail.complexSize, s.tailBlockSize);
}

// Every init ends here, with the spectra in a view (of the own block or of shared memory):
// the first tail follows the head, which transforms the input both convolve. A stage that
// fails or throws leaves the convolver empty.
bool TwoStageFFTConvolver::initStagesFromView (const TwoStageSpectraView& v)
{
    // In this mode the view is kept, and no stage or buffer is set up until convolveHeldSpectra.
    if (spectraOnly)
    {
        headBlockSize = v.headBlockSize;
        tailBlockSize = v.tailBlockSize;
        heldSpectra = v;
        return true;
    }
    try
    {
        headBlockSize = v.headBlockSize;
        tailBlockSize = v.tailBlockSize;
        // The first tail continues the head only when the head spans all of [0, T).
        bool ok = v.tail0.segmentCount == 0 || v.head.segmentCount * v.headBlockSize == v.tailBlockSize;
        if (ok)
            ok = head.initFromSpectraView (v.head, v.tail0);
        // Set before allocateTailBuffers, which counts its segments, and kept for exportSpectra.
        if (ok)
            firstTail = v.tail0;
        if (ok && v.tail.segmentCount != 0)
            ok = tail.initFromSpectraView (v.tail);
        if (! ok)
        {
            release();
            return false;
        }
        allocateTailBuffers();
    }
    catch (...)
    {
        release();
        throw;
    }
    return true;
}

bool TwoStageFFTConvolver::initFromSpectra (const TwoStageSpectra& s)
{
    release();
    if (! validateTwoStageSpectra (s))
        return false;
    if (s.head.segmentCount == 0)
        return true;

    const auto plan = layoutOf (s);
    try
    {
        ownSpectra.resize (floatsFor (plan.totalBytes));
        auto* block = reinterpret_cast<char*> (ownSpectra.data());
        // Puts the imaginary plane straight after the real one, the arrangement viewOfLayout
        // expects. An empty stage has empty planes, as validation has checked, so nothing is
        // copied for it.
        const auto copyStage = [block] (const PartitionSpectra& stage, const TwoStageLayout::Stage& placed) {
            auto* realPlane = reinterpret_cast<float*> (block + placed.byteOffset);
            std::copy (stage.re.begin(), stage.re.end(), realPlane);
            std::copy (stage.im.begin(), stage.im.end(), realPlane + stage.re.size());
        };
        copyStage (s.head, plan.head);
        copyStage (s.tail0, plan.tail0);
        copyStage (s.tail, plan.tail);
    }
    catch (...)
    {
        release();
        throw;
    }
    return initStagesFromView (viewOfLayout (plan, ownSpectra.data()));
}

bool TwoStageFFTConvolver::validateTwoStageSpectraView (const TwoStageSpectraView& v) noexcept
{
    if (! viewUsable (v.head) || ! viewUsable (v.tail0) || ! viewUsable (v.tail))
        return false;
    if (v.head.segmentCount == 0)
        return v.tail0.segmentCount == 0 && v.tail.segmentCount == 0;
    if (v.tail.segmentCount != 0 && v.tail0.segmentCount == 0)
        return false;
    if (v.headBlockSize == 0 || v.tailBlockSize < v.headBlockSize || ! isPowerOfTwo (v.headBlockSize) || ! isPowerOfTwo (v.tailBlockSize))
        return false;
    if (v.head.blockSize != v.headBlockSize)
        return false;
    // The first tail starts at T, and the head has to reach it exactly: H = 64 and T = 256 take 4
    // head segments.
    if (v.tail0.segmentCount != 0 && (v.tail0.blockSize != v.headBlockSize || v.head.segmentCount * v.headBlockSize != v.tailBlockSize))
        return false;
    return v.tail.segmentCount == 0 || v.tail.blockSize == v.tailBlockSize;
}

// The planes are not copied into ownSpectra, and firstTail or heldSpectra goes on pointing at
// them. The caller's memory must therefore stay valid until release, the next init or destruction.
bool TwoStageFFTConvolver::initFromSpectraView (const TwoStageSpectraView& v)
{
    release();
    if (! validateTwoStageSpectraView (v))
        return false;
    if (v.head.segmentCount == 0)
        return true;
    return initStagesFromView (v);
}

void TwoStageFFTConvolver::process (const float* input, float* output, std::size_t count) noexcept
{
    if (output == nullptr || count == 0)
        return;
    if (tailInput.size() == 0 || input == nullptr)
    {
        head.process (input, output, count);
        callEnded();
        return;
    }

    const auto& k = selectSpectrumKernels();
    const auto h = headBlockSize;
    const auto t = tailBlockSize;
    std::size_t done = 0;
    while (done < count)
    {
        // Pieces stop at the next H boundary and, T being a multiple of H, at T as well. With H =
        // 64, T = 256 and tailInputFill at 200, a call of 100 samples is cut into 56 and 44.
        const auto piece = std::min (count - done, h - (tailInputFill % h));
        if (tailInputFill % h == 0)
        {
            // Comes before head.process, because a subclass may hand the head its older sums here
            // for the block about to start.
            headBlockStarts();
            // What this block reads and writes beside the input, cold at many routes, comes
            // in while the input is kept and transformed.
            head.prefetchBlockStart();
            prefetchRead (tailPrecalculated.data() + precalculatedPos, piece);
            prefetchWrite (tailInput.data() + tailInputFill, piece);
        }

        // The input piece is kept first, so in-place callers lose nothing to the head's
        // output; the head's blocks line up with these pieces, so it computes as it would
        // over the whole call.
        float* kept = tailInput.data() + tailInputFill;
        std::memcpy (kept, input + done, sizeof (float) * piece);
        head.process (kept, output + done, piece);

        // The head has written its output by now, so the tail is added on top. precalculatedPos
        // and tailInputFill move together, which keeps tail and input aligned.
        k.addVectors (output + done, output + done, tailPrecalculated.data() + precalculatedPos, piece);
        precalculatedPos += piece;
        tailInputFill += piece;

        // The completed tail block becomes the background job's input by exchanging the
        // two buffers; the old background input is overwritten by the next tail block.
        if (! tail.isEmpty() && tailInputFill == t && backgroundInput.size() == t && tailOutput.size() == t)
        {
            // The wait comes first because a running job reads backgroundInput and writes
            // tailOutput, the buffers swapped below. With T = 256, input 0 to 255 is handed over
            // at 256 and its result is swapped in at 512; that lag of 2T is where the tail begins
            // in the response.
            waitForBackgroundProcessing();
            tailPrecalculated.swap (tailOutput);
            backgroundInput.swap (tailInput);
            startBackgroundProcessing();
        }

        if (tailInputFill == t)
        {
            tailInputFill = 0;
            precalculatedPos = 0;
        }
        done += piece;
    }
    callEnded();
}

// newest is a slot of the head's ring. This may run on a worker, so aheadSums must be left alone
// until it has finished.
void TwoStageFFTConvolver::sumOlderAhead (std::size_t newest) noexcept
{
    if (aheadSums.size() == 0)
        return;
    const auto c = head.getComplexSize();
    float* sums = aheadSums.data();
    head.sumOlderAhead (newest, sums, sums + c);
}

// Passes on what sumOlderAhead stored, real sums first. Call it after that run has finished and
// before the head processes the block the sums were made for.
void TwoStageFFTConvolver::useOlderAhead() noexcept
{
    if (aheadSums.size() == 0)
        return;
    const auto c = head.getComplexSize();
    const float* sums = aheadSums.data();
    head.useOlderSum (sums, sums + c);
}

// Drops the signal history but keeps spectra and sizes, so processing can go on without another
// init. Waiting first keeps a job from writing into buffers being cleared. aheadSums keeps its old
// content; the threaded subclass clears aheadPosted in its wait, so stale sums are not taken.
void TwoStageFFTConvolver::reset()
{
    waitForBackgroundProcessing();
    head.reset();
    tail.reset();
    tailOutput.clear();
    tailPrecalculated.clear();
    tailInput.clear();
    backgroundInput.clear();
    tailInputFill = 0;
    precalculatedPos = 0;
}

// Waits before freeing anything a job could use, and frees ownSpectra after the stages and views
// that may point into it. spectraOnly is left as it was, so a later init follows the same mode.
void TwoStageFFTConvolver::release()
{
    waitForBackgroundProcessing();
    tail.release();
    head.release();
    firstTail = {};
    tailOutput.resize (0);
    tailPrecalculated.resize (0);
    tailInput.resize (0);
    backgroundInput.resize (0);
    aheadSums.resize (0);
    tailInputFill = 0;
    precalculatedPos = 0;
    headBlockSize = 0;
    tailBlockSize = 0;
    heldSpectra = {};
    ownSpectra.resize (0);
}

// Run inline, the call that completes a T block pays for the whole tail job. Its result still goes
// out one tail block later, so the output timing is the same as with a worker.
void TwoStageFFTConvolver::startBackgroundProcessing()
{
    processBackgroundTail();
}

// An inline job is over when startBackgroundProcessing returns, so there is nothing to wait for.
void TwoStageFFTConvolver::waitForBackgroundProcessing()
{
}

void TwoStageFFTConvolver::processBackgroundTail() noexcept
{
    tail.process (backgroundInput.data(), tailOutput.data(), tailBlockSize);
}

TwoStageLayout TwoStageFFTConvolver::planTwoStageLayout (std::size_t requestedHead, std::size_t requestedTail, std::size_t irLength)
{
    TwoStageLayout plan;
    if (requestedHead == 0 || requestedTail == 0 || irLength == 0)
        return plan;
    if (std::max (requestedHead, requestedTail) > FFTConvolver::kMaxBlockSize)
        return plan;

    // The smaller request becomes H, whichever argument it came in. Requests of 100 and 1000 with
    // 5000 samples give H = 128 and T = 1024: head 0 to 1023, first tail 1024 to 2047, tail the
    // remaining 2952.
    const std::uint64_t h = FFTConvolver::nextPowerOfTwo (std::min (requestedHead, requestedTail));
    const std::uint64_t t = FFTConvolver::nextPowerOfTwo (std::max (requestedHead, requestedTail));
    const std::uint64_t length = irLength;
    plan.headBlockSize = h;
    plan.tailBlockSize = t;

    const auto describe = [] (TwoStageLayout::Stage& stage, std::uint64_t block, std::uint64_t offset, std::uint64_t count) {
        stage.blockSize = block;
        stage.irOffset = offset;
        stage.irLength = count;
        stage.segmentCount = FFTConvolver::segmentCountFor (block, count);
        stage.complexSize = block + 1;
    };

    describe (plan.head, h, 0, std::min (t, length));
    if (t < length)
        describe (plan.tail0, h, t, std::min (t, length - t));
    if (2 * t < length)
        describe (plan.tail, t, 2 * t, length - 2 * t);

    placeStages (plan);
    return plan;
}

// Segment counts and complex sizes must be filled in beforehand, as the byte counts depend on
// them. Empty stages take neither room nor padding.
void TwoStageFFTConvolver::placeStages (TwoStageLayout& plan) noexcept
{
    std::uint64_t end = plan.head.byteCount();
    if (plan.tail0.segmentCount != 0)
    {
        plan.tail0.byteOffset = alignStage (end);
        end = plan.tail0.byteOffset + plan.tail0.byteCount();
    }
    if (plan.tail.segmentCount != 0)
    {
        plan.tail.byteOffset = alignStage (end);
        end = plan.tail.byteOffset + plan.tail.byteCount();
    }
    plan.totalBytes = end;
}

// irOffset and irLength are not filled in, since the spectra exist already. The plan serves for
// placing and viewing them, not for computeTwoStageSpectra.
TwoStageLayout TwoStageFFTConvolver::layoutOf (const TwoStageSpectra& spectra) noexcept
{
    TwoStageLayout plan;
    plan.headBlockSize = spectra.headBlockSize;
    plan.tailBlockSize = spectra.tailBlockSize;
    const auto describe = [] (TwoStageLayout::Stage& stage, const PartitionSpectra& from) {
        stage.blockSize = from.blockSize;
        stage.segmentCount = from.segmentCount;
        stage.complexSize = from.complexSize;
    };
    describe (plan.head, spectra.head);
    describe (plan.tail0, spectra.tail0);
    describe (plan.tail, spectra.tail);
    placeStages (plan);
    return plan;
}

// Stages are written one after another, so after a false return the block may hold some of them
// and must not be used.
bool TwoStageFFTConvolver::computeTwoStageSpectra (const TwoStageLayout& layout, const float* ir, std::size_t irLength,
                                                   void* block, std::size_t blockBytes)
{
    if (layout.headBlockSize == 0 || layout.tailBlockSize == 0 || layout.head.segmentCount == 0)
        return false;
    if (ir == nullptr || block == nullptr || blockBytes < layout.totalBytes)
        return false;

    bool headWritten = false;
    for (const auto* stage : { &layout.head, &layout.tail0, &layout.tail })
    {
        if (stage->segmentCount == 0)
            continue;
        // Checked before the pointer into ir is formed, so a plan made for a longer response does
        // not read past the end.
        if (stage->irOffset + stage->irLength > irLength)
            return false;
        PartitionSpectraView written;
        const bool ok = FFTConvolver::computePartitionSpectra (stage->blockSize, ir + stage->irOffset, stage->irLength,
                                                               static_cast<char*> (block) + stage->byteOffset,
                                                               stage->byteCount(), written);
        if (! ok)
            return false;
        if (stage == &layout.head)
            headWritten = written.segmentCount != 0;
    }
    return headWritten;
}

// The view owns nothing and is valid as long as block is. im starts segmentCount * complexSize
// floats after re: 3 segments of 65 bins put it at float 195.
TwoStageSpectraView TwoStageFFTConvolver::viewOfLayout (const TwoStageLayout& layout, const void* block) noexcept
{
    TwoStageSpectraView view;
    if (block == nullptr)
        return view;
    view.headBlockSize = layout.headBlockSize;
    view.tailBlockSize = layout.tailBlockSize;
    const auto describe = [block] (PartitionSpectraView& stageView, const TwoStageLayout::Stage& stage) {
        if (stage.segmentCount == 0)
            return;
        const auto* realPlane = reinterpret_cast<const float*> (static_cast<const char*> (block) + stage.byteOffset);
        stageView.blockSize = stage.blockSize;
        stageView.segmentCount = stage.segmentCount;
        stageView.complexSize = stage.complexSize;
        stageView.re = realPlane;
        stageView.im = realPlane + stage.segmentCount * stage.complexSize;
    };
    describe (view.head, layout.head);
    describe (view.tail0, layout.tail0);
    describe (view.tail, layout.tail);
    return view;
}

bool TwoStageFFTConvolver::convolveHeldSpectra()
{
    if (! spectraOnly)
        return true;
    // Cleared first, or initStagesFromView would just hold the view again. release is not called
    // beforehand, because it would free ownSpectra, which the held view may point into.
    spectraOnly = false;
    const auto held = heldSpectra;
    heldSpectra = {};
    if (held.head.segmentCount == 0)
        return true;
    return initStagesFromView (held);
}

std::size_t TwoStageFFTConvolver::workingBytes() const noexcept
{
    const auto buffers = tailOutput.size() + tailPrecalculated.size() + tailInput.size() + backgroundInput.size() + aheadSums.size();
    return sizeof (float) * buffers + head.workingBytes() + tail.workingBytes();
}

TwoStageSpectra TwoStageFFTConvolver::exportSpectra() const
{
    // Spectra that are merely held have no stages set up to export from, so the copy is made from
    // the held view.
    if (spectraOnly)
        return heldSpectra.head.segmentCount == 0 ? TwoStageSpectra {} : copySpectra (heldSpectra);
    TwoStageSpectra spectra;
    if (head.isEmpty())
        return spectra;
    spectra.headBlockSize = headBlockSize;
    spectra.tailBlockSize = tailBlockSize;
    spectra.head = head.exportSpectra();
    spectra.tail0 = copySpectra (firstTail);
    spectra.tail = tail.exportSpectra();
    return spectra;
}
} // namespace fftconvolver
