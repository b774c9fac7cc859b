#include "plugin/engine/feed_tap_convolver.h"

#include <algorithm>
#include <cstring>

namespace RezovErizo
{
using fftconvolver::Buffer;

namespace
{
std::size_t nextSlot (std::size_t slot, std::size_t step, std::size_t slots) noexcept
{
    slot += step;
    return slot >= slots ? slot - slots : slot;
}
} // namespace

struct FeedTapConvolver::Feed
{
    // Short partitions: the current block (H samples, then H zeros) and the ring of the last
    // blocks' spectra (real plane, then imaginary plane).
    Buffer<float> input;
    Buffer<float> ring;
    std::size_t slots = 1;
    std::size_t current = 0;
    // Long tail (only when a route of the feed has one).
    Buffer<float> tailInput; // T samples of the current tail block
    Buffer<float> tailBlock; // the last complete tail block, then T zeros; read by the transform job
    Buffer<float> tailRing;
    std::size_t tailSlots = 0;
    std::size_t tailCurrent = 0;

    float* ringRe (std::size_t slot, std::size_t bins) noexcept { return ring.data() + slot * bins; }
    float* ringIm (std::size_t slot, std::size_t bins) noexcept { return ring.data() + (slots + slot) * bins; }
    float* tailRe (std::size_t slot, std::size_t bins) noexcept { return tailRing.data() + slot * bins; }
    float* tailIm (std::size_t slot, std::size_t bins) noexcept { return tailRing.data() + (tailSlots + slot) * bins; }
};

class FeedTapConvolver::TailJob final : public TailWorkerPool::Job
{
public:
    TailJob (FeedTapConvolver& o, Tap& t) : owner (o), tap (t) {}
    void run() noexcept { owner.sumTail (tap, fft); }
    Platform::RealFft fft; // 2T

protected:
    void runTailJob() noexcept override { run(); }

private:
    FeedTapConvolver& owner;
    Tap& tap;
};

class FeedTapConvolver::AheadJob final : public TailWorkerPool::AheadJob
{
public:
    AheadJob (FeedTapConvolver& o, Tap& t) : owner (o), tap (t) {}
    Buffer<float> sum; // C_H real parts, then C_H imaginary parts

protected:
    void runAheadJob() noexcept override;

private:
    FeedTapConvolver& owner;
    Tap& tap;
};

struct FeedTapConvolver::Tap
{
    std::size_t firstLink = 0, linkCount = 0;
    bool older = false;                // a route has more than one short partition
    Buffer<float> output;              // maxBlock samples
    Buffer<float> pre;                 // C_H re, C_H im: the current block's older sum when summed here
    const float* blockPreRe = nullptr; // the current block's older sum: pre, or the ahead job's
    const float* blockPreIm = nullptr;
    Buffer<float> conv;       // C_H re, C_H im
    Buffer<float> inverse[2]; // 2H each: the current block's unscaled inverse and the last one's
    bool aheadPosted = false;
    std::unique_ptr<FeedTapConvolver::AheadJob> ahead;
    // Long tail (only when a route of the tap has one).
    bool hasTail = false;
    Buffer<float> tailSum;        // C_T re, C_T im
    Buffer<float> tailInverse[2]; // 2T each
    std::size_t tailCurrentInverse = 0;
    Buffer<float> tailOutput; // T: being made by the tail job
    Buffer<float> tailHeard;  // T: heard during the current tail block
    std::unique_ptr<TailJob> tailJob;
};

void FeedTapConvolver::AheadJob::runAheadJob() noexcept
{
    const auto bins = owner.shortBins;
    owner.sumOlder (tap, sum.data(), sum.data() + bins);
}

FeedTapConvolver::FeedTapConvolver() = default;

FeedTapConvolver::~FeedTapConvolver()
{
    for (auto& tap : taps)
    {
        if (tap->ahead != nullptr)
            TailWorkerPool::finishWith (*tap->ahead);
        if (tap->tailJob != nullptr)
            TailWorkerPool::finishWith (static_cast<TailWorkerPool::Job&> (*tap->tailJob));
    }
}

bool FeedTapConvolver::prepare (int feedCount, int tapCount, const std::vector<Route>& routes, int maxBlockSize,
                                std::shared_ptr<TailWorkerPool> workers)
{
    ready = false;
    if (feedCount < 0 || tapCount < 0 || maxBlockSize < 1 || ! links.empty() || ! taps.empty())
        return false;
    kernels = &fftconvolver::selectSpectrumKernels();
    maxBlock = static_cast<std::size_t> (maxBlockSize);

    for (const auto& route : routes)
    {
        const auto& s = route.spectra;
        if (route.feed < 0 || route.feed >= feedCount || route.tap < 0 || route.tap >= tapCount || s.head.segmentCount == 0)
            return false;
        if (headBlock == 0)
        {
            headBlock = s.headBlockSize;
            tailBlock = s.tailBlockSize;
        }
        if (s.headBlockSize != headBlock || s.tailBlockSize != tailBlock || s.head.blockSize != headBlock
            || (s.tail0.segmentCount != 0 && s.tail0.blockSize != headBlock) || (s.tail.segmentCount != 0 && s.tail.blockSize != tailBlock))
            return false;
        // The first tail continues the head's partitions only when the head is full.
        if (s.tail0.segmentCount != 0 && s.head.segmentCount * headBlock != tailBlock)
            return false;
    }
    if (headBlock == 0)
    {
        ready = true; // no route: every tap is silent
        taps.clear();
        for (int t = 0; t < tapCount; ++t)
        {
            taps.push_back (std::make_unique<Tap>());
            taps.back()->output.resize (maxBlock);
        }
        return true;
    }
    shortBins = headBlock + 1;
    tailBins = tailBlock + 1;
    if (! shortFft.init (2 * headBlock))
        return false;
    shortScale = shortFft.inverseScale();

    // Links grouped by tap, then by feed, so one tap's sums walk each feed's ring together.
    std::vector<const Route*> ordered;
    for (const auto& route : routes)
        ordered.push_back (&route);
    std::stable_sort (ordered.begin(), ordered.end(),
                      [] (const Route* a, const Route* b) { return a->tap != b->tap ? a->tap < b->tap : a->feed < b->feed; });

    feeds.clear();
    for (int f = 0; f < feedCount; ++f)
        feeds.push_back (std::make_unique<Feed>());
    taps.clear();
    for (int t = 0; t < tapCount; ++t)
        taps.push_back (std::make_unique<Tap>());

    links.clear();
    workerLoad = 0.0;
    for (const auto* route : ordered)
    {
        const auto& s = route->spectra;
        Link link;
        link.feed = static_cast<std::size_t> (route->feed);
        link.headRe = s.head.re;
        link.headIm = s.head.im;
        link.headCount = s.head.segmentCount;
        link.firstRe = s.tail0.re;
        link.firstIm = s.tail0.im;
        link.shortCount = s.head.segmentCount + s.tail0.segmentCount;
        link.tailRe = s.tail.re;
        link.tailIm = s.tail.im;
        link.tailCount = s.tail.segmentCount;
        auto& feed = *feeds[link.feed];
        feed.slots = std::max (feed.slots, link.shortCount);
        feed.tailSlots = std::max (feed.tailSlots, link.tailCount);
        auto& tap = *taps[static_cast<std::size_t> (route->tap)];
        if (tap.linkCount == 0)
            tap.firstLink = links.size();
        ++tap.linkCount;
        tap.older = tap.older || link.shortCount > 1;
        tap.hasTail = tap.hasTail || link.tailCount > 0;
        // The pool is sized by the long tail alone, as for the stages: the older sums are
        // short jobs that one worker takes between blocks.
        if (link.tailCount > 0)
            workerLoad += double (link.tailCount) * double (tailBins) / double (tailBlock);
        links.push_back (link);
    }

    pool = std::move (workers);
    for (auto& feed : feeds)
    {
        feed->input.resize (2 * headBlock);
        feed->ring.resize (2 * feed->slots * shortBins);
        if (feed->tailSlots > 0)
        {
            feed->tailInput.resize (tailBlock);
            feed->tailBlock.resize (2 * tailBlock);
            feed->tailRing.resize (2 * feed->tailSlots * tailBins);
        }
    }
    if (std::any_of (feeds.begin(), feeds.end(), [] (const std::unique_ptr<Feed>& feed) { return feed->tailSlots > 0; })
        && ! tailFft.init (2 * tailBlock))
        return false;
    for (auto& tapPointer : taps)
    {
        auto& tap = *tapPointer;
        tap.output.resize (maxBlock);
        if (tap.linkCount == 0)
            continue;
        tap.pre.resize (2 * shortBins);
        tap.conv.resize (2 * shortBins);
        tap.inverse[0].resize (2 * headBlock);
        tap.inverse[1].resize (2 * headBlock);
        tap.blockPreRe = tap.pre.data();
        tap.blockPreIm = tap.pre.data() + shortBins;
        if (tap.older)
        {
            tap.ahead = std::make_unique<AheadJob> (*this, tap);
            tap.ahead->sum.resize (2 * shortBins);
            if (pool != nullptr && ! pool->attach())
                pool = nullptr;
        }
        if (tap.hasTail)
        {
            tap.tailSum.resize (2 * tailBins);
            tap.tailInverse[0].resize (2 * tailBlock);
            tap.tailInverse[1].resize (2 * tailBlock);
            tap.tailOutput.resize (tailBlock);
            tap.tailHeard.resize (tailBlock);
            tap.tailJob = std::make_unique<TailJob> (*this, tap);
            if (! tap.tailJob->fft.init (2 * tailBlock))
                return false;
            if (pool != nullptr && ! pool->attach())
                pool = nullptr;
        }
    }
    fill = tailFill = currentInverse = 0;
    ready = true;
    return true;
}

std::size_t FeedTapConvolver::getWorkingBytes() const noexcept
{
    std::size_t floats = 0;
    for (const auto& feed : feeds)
        floats += feed->input.size() + feed->ring.size() + feed->tailInput.size() + feed->tailBlock.size() + feed->tailRing.size();
    for (const auto& tap : taps)
    {
        floats += tap->output.size() + tap->pre.size() + tap->conv.size() + tap->inverse[0].size() + tap->inverse[1].size()
                  + tap->tailSum.size() + tap->tailInverse[0].size() + tap->tailInverse[1].size() + tap->tailOutput.size()
                  + tap->tailHeard.size();
        if (tap->ahead != nullptr)
            floats += tap->ahead->sum.size();
    }
    return floats * sizeof (float);
}

const float* FeedTapConvolver::getTapOutput (int tap) const noexcept
{
    if (tap < 0 || tap >= static_cast<int> (taps.size()))
        return nullptr;
    return taps[static_cast<std::size_t> (tap)]->output.data();
}

void FeedTapConvolver::sumOlder (const Tap& tap, float* re, float* im) const noexcept
{
    std::memset (re, 0, sizeof (float) * shortBins);
    std::memset (im, 0, sizeof (float) * shortBins);
    const auto& k = *kernels;
    const auto c = shortBins;
    for (std::size_t l = tap.firstLink; l < tap.firstLink + tap.linkCount; ++l)
    {
        const auto& link = links[l];
        auto& feed = *feeds[link.feed];
        for (std::size_t p = 1; p < link.shortCount; ++p)
        {
            const auto slot = nextSlot (feed.current, p, feed.slots);
            const float* aRe = p < link.headCount ? link.headRe + p * c : link.firstRe + (p - link.headCount) * c;
            const float* aIm = p < link.headCount ? link.headIm + p * c : link.firstIm + (p - link.headCount) * c;
            k.complexMultiplyAccumulate (re, im, aRe, aIm, feed.ringRe (slot, c), feed.ringIm (slot, c), c);
        }
    }
}

void FeedTapConvolver::sumTail (Tap& tap, Platform::RealFft& fft) noexcept
{
    const auto& k = *kernels;
    const auto c = tailBins;
    float* re = tap.tailSum.data();
    float* im = re + c;
    std::memset (re, 0, sizeof (float) * 2 * c);
    for (std::size_t l = tap.firstLink; l < tap.firstLink + tap.linkCount; ++l)
    {
        const auto& link = links[l];
        auto& feed = *feeds[link.feed];
        for (std::size_t p = 0; p < link.tailCount; ++p)
        {
            const auto slot = nextSlot (feed.tailCurrent, p, feed.tailSlots);
            k.complexMultiplyAccumulate (re, im, link.tailRe + p * c, link.tailIm + p * c, feed.tailRe (slot, c), feed.tailIm (slot, c), c);
        }
    }
    auto& current = tap.tailInverse[tap.tailCurrentInverse];
    const auto& last = tap.tailInverse[tap.tailCurrentInverse ^ 1];
    fft.inverseUnscaled (re, im, current.data());
    k.addScaledVectors (tap.tailOutput.data(), current.data(), last.data() + tailBlock, fft.inverseScale(), tailBlock);
    tap.tailCurrentInverse ^= 1;
}

void FeedTapConvolver::startBlock() noexcept
{
    // Each tap's older partitions for this block: summed ahead on a worker, or here.
    for (auto& tapPointer : taps)
    {
        auto& tap = *tapPointer;
        if (tap.linkCount == 0)
            continue;
        if (! tap.older)
        {
            tap.blockPreRe = tap.pre.data(); // stays zero
            tap.blockPreIm = tap.pre.data() + shortBins;
            continue;
        }
        if (tap.aheadPosted)
        {
            tap.aheadPosted = false;
            TailWorkerPool::settle (*tap.ahead);
            if (TailWorkerPool::take (*tap.ahead))
            {
                tap.blockPreRe = tap.ahead->sum.data();
                tap.blockPreIm = tap.ahead->sum.data() + shortBins;
                continue;
            }
            ++lateAhead;
            if (pool != nullptr)
                pool->countLateAheadJob();
        }
        sumOlder (tap, tap.pre.data(), tap.pre.data() + shortBins);
        tap.blockPreRe = tap.pre.data();
        tap.blockPreIm = tap.pre.data() + shortBins;
    }
}

void FeedTapConvolver::postTailJobs() noexcept
{
    for (auto& tapPointer : taps)
    {
        auto& tap = *tapPointer;
        if (tap.tailJob == nullptr)
            continue;
        if (pool == nullptr || ! pool->post (*tap.tailJob))
            tap.tailJob->run();
    }
}

void FeedTapConvolver::endTailBlock() noexcept
{
    for (auto& tapPointer : taps)
    {
        auto& tap = *tapPointer;
        if (tap.tailJob == nullptr)
            continue;
        if (pool != nullptr)
            pool->waitFor (*tap.tailJob);
        tap.tailHeard.swap (tap.tailOutput);
    }
    // The feeds' blocks of T are transformed here, one transform per feed and tail block:
    // waiting for them on a worker would hold this thread behind the workers' older sums.
    for (auto& feedPointer : feeds)
    {
        auto& feed = *feedPointer;
        if (feed.tailSlots == 0)
            continue;
        feed.tailCurrent = feed.tailCurrent > 0 ? feed.tailCurrent - 1 : feed.tailSlots - 1;
        std::memcpy (feed.tailBlock.data(), feed.tailInput.data(), sizeof (float) * tailBlock);
        tailFft.forward (feed.tailBlock.data(), feed.tailRe (feed.tailCurrent, tailBins), feed.tailIm (feed.tailCurrent, tailBins));
    }
    postTailJobs();
    tailFill = 0;
}

void FeedTapConvolver::process (const float* const* feedData, std::size_t count) noexcept
{
    if (! ready || feedData == nullptr)
        return;
    count = std::min (count, maxBlock);
    if (links.empty())
    {
        for (auto& tap : taps)
            tap->output.clear();
        return;
    }
    const auto& k = *kernels;
    const auto c = shortBins;
    std::size_t done = 0;
    while (done < count)
    {
        const bool blockStarts = fill == 0;
        const auto piece = std::min (headBlock - fill, count - done);
        const auto position = fill;

        for (std::size_t f = 0; f < feeds.size(); ++f)
        {
            auto& feed = *feeds[f];
            const float* in = feedData[f];
            if (in != nullptr)
                std::memcpy (feed.input.data() + position, in + done, sizeof (float) * piece);
            else
                std::memset (feed.input.data() + position, 0, sizeof (float) * piece);
            shortFft.forward (feed.input.data(), feed.ringRe (feed.current, c), feed.ringIm (feed.current, c));
            if (feed.tailSlots > 0)
                std::memcpy (feed.tailInput.data() + tailFill, feed.input.data() + position, sizeof (float) * piece);
        }
        if (blockStarts)
            startBlock();

        for (auto& tapPointer : taps)
        {
            auto& tap = *tapPointer;
            float* out = tap.output.data() + done;
            if (tap.linkCount == 0)
            {
                std::memset (out, 0, sizeof (float) * piece);
                continue;
            }
            float* convRe = tap.conv.data();
            float* convIm = convRe + c;
            const float* addRe = tap.blockPreRe;
            const float* addIm = tap.blockPreIm;
            for (std::size_t l = tap.firstLink; l < tap.firstLink + tap.linkCount; ++l)
            {
                const auto& link = links[l];
                auto& feed = *feeds[link.feed];
                k.complexMultiplyAdd (convRe, convIm, addRe, addIm, feed.ringRe (feed.current, c), feed.ringIm (feed.current, c),
                                      link.headRe, link.headIm, c);
                addRe = convRe;
                addIm = convIm;
            }
            auto& current = tap.inverse[currentInverse];
            shortFft.inverseUnscaled (convRe, convIm, current.data());
            k.addScaledVectors (out, current.data() + position, tap.inverse[currentInverse ^ 1].data() + headBlock + position,
                                shortScale, piece);
            if (tap.hasTail)
                k.addVectors (out, out, tap.tailHeard.data() + tailFill, piece);
        }

        fill += piece;
        if (tailBlock > 0)
            tailFill += piece;
        if (fill == headBlock)
        {
            fill = 0;
            currentInverse ^= 1;
            for (auto& feed : feeds)
            {
                std::memset (feed->input.data(), 0, sizeof (float) * headBlock);
                feed->current = feed->current > 0 ? feed->current - 1 : feed->slots - 1;
            }
            if (tailBlock > 0 && tailFill == tailBlock)
                endTailBlock();
        }
        done += piece;
    }

    // Between blocks: the next block's older sums can be made ahead on the workers.
    if (fill == 0 && pool != nullptr)
    {
        for (auto& tap : taps)
            if (tap->ahead != nullptr)
                tap->aheadPosted = pool->postAhead (*tap->ahead);
    }
}

void FeedTapConvolver::waitForAllJobs() noexcept
{
    for (auto& tap : taps)
    {
        if (tap->ahead != nullptr)
        {
            TailWorkerPool::settle (*tap->ahead);
            TailWorkerPool::take (*tap->ahead);
            tap->aheadPosted = false;
        }
        if (tap->tailJob != nullptr)
            TailWorkerPool::wait (*tap->tailJob);
    }
}

void FeedTapConvolver::reset() noexcept
{
    waitForAllJobs();
    for (auto& feed : feeds)
    {
        feed->input.clear();
        feed->ring.clear();
        feed->current = 0;
        feed->tailInput.clear();
        feed->tailBlock.clear();
        feed->tailRing.clear();
        feed->tailCurrent = 0;
    }
    for (auto& tap : taps)
    {
        tap->output.clear();
        tap->pre.clear();
        tap->conv.clear();
        tap->inverse[0].clear();
        tap->inverse[1].clear();
        tap->blockPreRe = tap->pre.data();
        tap->blockPreIm = tap->pre.data() + shortBins;
        tap->tailSum.clear();
        tap->tailInverse[0].clear();
        tap->tailInverse[1].clear();
        tap->tailCurrentInverse = 0;
        tap->tailOutput.clear();
        tap->tailHeard.clear();
    }
    fill = tailFill = currentInverse = 0;
}
} // namespace RezovErizo
