#include "plugin/engine/feed_tap_convolver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace RezovErizo
{
using fftconvolver::Buffer;

namespace
{
// A feed's block of a delayed level, from the end of the block until its spectrum is in the ring.
constexpr int kDue = 0, kTransforming = 1, kTransformed = 2;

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

    struct Level // a delayed level's (only when a route of the feed has partitions in it)
    {
        Buffer<float> input; // the current block's P samples, then P zeros
        Buffer<float> block; // the last complete block, then P zeros: transformed by the first job that needs it
        Buffer<float> ring;
        std::size_t slots = 0;
        std::size_t current = 0;
        std::atomic<int> transform { kTransformed }; // of block into ring slot current
        float* ringRe (std::size_t slot, std::size_t bins) noexcept { return ring.data() + slot * bins; }
        float* ringIm (std::size_t slot, std::size_t bins) noexcept { return ring.data() + (slots + slot) * bins; }
    };
    Level level[kMaxLevels];

    float* ringRe (std::size_t slot, std::size_t bins) noexcept { return ring.data() + slot * bins; }
    float* ringIm (std::size_t slot, std::size_t bins) noexcept { return ring.data() + (slots + slot) * bins; }
};

static_assert (TailWorkerPool::kFirstJobLane + 3 <= TailWorkerPool::kLanes, "a pool lane for each delayed level");

class FeedTapConvolver::TailJob final : public TailWorkerPool::Job
{
public:
    TailJob (FeedTapConvolver& o, Tap& t, std::size_t l) : owner (o), tap (t), level (l)
    {
        // The levels are in the order of their blocks: the smallest, due soonest, takes the first lane.
        setLane (TailWorkerPool::kFirstJobLane + static_cast<int> (l));
    }
    void run() noexcept { owner.sumLevel (tap, level, fft); }
    Platform::RealFft fft; // 2P

protected:
    void runTailJob() noexcept override { run(); }

private:
    FeedTapConvolver& owner;
    Tap& tap;
    std::size_t level;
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

    struct Level // a delayed level's (only when a route of the tap has partitions in it)
    {
        Buffer<float> sum;        // C_P re, C_P im
        Buffer<float> inverse[2]; // 2P each
        std::size_t currentInverse = 0;
        Buffer<float> output; // P: being made by the job
        Buffer<float> heard;  // P: heard during the level's current block
        std::unique_ptr<TailJob> job;
    };
    Level level[kMaxLevels];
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
        for (auto& level : tap->level)
            if (level.job != nullptr)
                TailWorkerPool::finishWith (static_cast<TailWorkerPool::Job&> (*level.job));
    }
}

bool FeedTapConvolver::makeLevelSpectra (std::size_t l, const PartitionSource& source, std::size_t first, std::size_t count,
                                         LevelLink& made)
{
    // Partition q of the level covers the source partitions from first + q P / B on: each
    // source partition's samples (its spectrum transformed back) are laid side by side in a
    // block of P and transformed once at 2P.
    made = {};
    if (count <= first)
        return true;
    const auto& level = levels[l];
    const auto perBlock = level.block / source.block;
    const auto partitions = (count - first + perBlock - 1) / perBlock;
    const auto bins = level.bins;
    auto spectra = std::make_unique<Buffer<float>> (2 * partitions * bins);
    Buffer<float> samples (2 * source.block);
    Buffer<float> block (2 * level.block);
    Platform::RealFft sourceFft, levelFft;
    if (! sourceFft.init (2 * source.block) || ! levelFft.init (2 * level.block))
        return false;
    for (std::size_t q = 0; q < partitions; ++q)
    {
        block.clear();
        for (std::size_t i = 0; i < perBlock && first + q * perBlock + i < count; ++i)
        {
            const auto p = first + q * perBlock + i;
            sourceFft.inverse (source.re (p), source.im (p), samples.data());
            std::memcpy (block.data() + i * source.block, samples.data(), sizeof (float) * source.block);
        }
        levelFft.forward (block.data(), spectra->data() + q * bins, spectra->data() + (partitions + q) * bins);
    }
    made = { spectra->data(), spectra->data() + partitions * bins, partitions };
    madeSpectra.push_back (std::move (spectra));
    return true;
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
    if (! shortFft.init (2 * headBlock))
        return false;
    shortScale = shortFft.inverseScale();

    // The delayed levels: the middle one (when it lies strictly between H and T), the long
    // tail, the far one.
    levelCount = 0;
    std::size_t middleLevel = kMaxLevels, longLevel = kMaxLevels, farLevel = kMaxLevels;
    if (tailBlock > 0)
    {
        std::size_t middle = 1;
        while ((middle * 2) * (middle * 2) <= headBlock * tailBlock)
            middle *= 2;
        if (middle > headBlock && middle < tailBlock)
        {
            middleLevel = levelCount;
            levels[levelCount++].block = middle;
        }
        longLevel = levelCount;
        levels[levelCount++].block = tailBlock;
        farLevel = levelCount;
        levels[levelCount++].block = kFarFactor * tailBlock;
    }
    for (std::size_t l = 0; l < levelCount; ++l)
    {
        levels[l].bins = levels[l].block + 1;
        levels[l].fill = 0;
    }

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

    // The middle level pays where several routes sum into one tap: its transforms back are
    // shared by them, and so are the feeds' of an input that several routes read. A tap of
    // one route keeps its short partitions over the whole first 2T: there one more transform
    // each way and one more job per block of M cost more than the reads they save.
    std::vector<std::size_t> routesOfTap (static_cast<std::size_t> (tapCount), 0);
    for (const auto& route : routes)
        ++routesOfTap[static_cast<std::size_t> (route.tap)];

    links.clear();
    madeSpectra.clear();
    for (auto& load : levelLoad)
        load = 0.0;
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
        const bool shared = routesOfTap[static_cast<std::size_t> (route->tap)] > 1;
        if (middleLevel < levelCount && shared)
        {
            const auto first = 2 * levels[middleLevel].block / headBlock; // the first short partition past [0, 2M)
            const auto heads = s.head.segmentCount;
            const auto c = shortBins;
            const PartitionSource source { headBlock,
                                           [&] (std::size_t p) { return p < heads ? s.head.re + p * c : s.tail0.re + (p - heads) * c; },
                                           [&] (std::size_t p) { return p < heads ? s.head.im + p * c : s.tail0.im + (p - heads) * c; } };
            if (! makeLevelSpectra (middleLevel, source, first, link.shortCount, link.level[middleLevel]))
                return false;
            link.shortCount = std::min (link.shortCount, first);
        }
        if (longLevel < levelCount)
        {
            link.level[longLevel] = { s.tail.re, s.tail.im, s.tail.segmentCount };
            // The far level takes over from 2F: the long tail's partitions from (2F - 2T) / T on.
            const auto first = (2 * levels[farLevel].block - 2 * tailBlock) / tailBlock;
            if (shared && s.tail.segmentCount > first)
            {
                const auto c = tailBlock + 1;
                const PartitionSource source { tailBlock, [&] (std::size_t p) { return s.tail.re + p * c; },
                                               [&] (std::size_t p) { return s.tail.im + p * c; } };
                if (! makeLevelSpectra (farLevel, source, first, s.tail.segmentCount, link.level[farLevel]))
                    return false;
                link.level[longLevel].count = first;
            }
        }
        auto& feed = *feeds[link.feed];
        feed.slots = std::max (feed.slots, link.shortCount);
        auto& tap = *taps[static_cast<std::size_t> (route->tap)];
        if (tap.linkCount == 0)
            tap.firstLink = links.size();
        ++tap.linkCount;
        tap.older = tap.older || link.shortCount > 1;
        for (std::size_t l = 0; l < levelCount; ++l)
        {
            feed.level[l].slots = std::max (feed.level[l].slots, link.level[l].count);
            // The pool's lanes are sized by the delayed levels alone, as for the stages: the
            // older sums are short jobs that the ahead lane's worker takes between blocks.
            levelLoad[l] += double (link.level[l].count) * double (levels[l].bins) / double (levels[l].block);
        }
        links.push_back (link);
    }

    pool = std::move (workers);
    for (auto& feed : feeds)
    {
        feed->input.resize (2 * headBlock);
        feed->ring.resize (2 * feed->slots * shortBins);
        for (std::size_t l = 0; l < levelCount; ++l)
        {
            auto& level = feed->level[l];
            if (level.slots == 0)
                continue;
            level.input.resize (2 * levels[l].block);
            level.block.resize (2 * levels[l].block);
            level.transform.store (kTransformed);
            level.ring.resize (2 * level.slots * levels[l].bins);
        }
    }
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
        for (std::size_t l = 0; l < levelCount; ++l)
        {
            bool used = false;
            for (std::size_t i = tap.firstLink; i < tap.firstLink + tap.linkCount; ++i)
                used = used || links[i].level[l].count > 0;
            if (! used)
                continue;
            const auto block = levels[l].block;
            auto& level = tap.level[l];
            level.sum.resize (2 * levels[l].bins);
            level.inverse[0].resize (2 * block);
            level.inverse[1].resize (2 * block);
            level.output.resize (block);
            level.heard.resize (block);
            level.job = std::make_unique<TailJob> (*this, tap, l);
            if (! level.job->fft.init (2 * block))
                return false;
            if (pool != nullptr && ! pool->attach())
                pool = nullptr;
        }
    }
    fill = currentInverse = 0;
    ready = true;
    return true;
}

double FeedTapConvolver::laneMultiplyAddsPerSample (int lane) const noexcept
{
    const int level = lane - TailWorkerPool::kFirstJobLane;
    return level >= 0 && level < static_cast<int> (kMaxLevels) ? levelLoad[level] : 0.0;
}

std::size_t FeedTapConvolver::getWorkingBytes() const noexcept
{
    std::size_t floats = 0;
    for (const auto& feed : feeds)
    {
        floats += feed->input.size() + feed->ring.size();
        for (const auto& level : feed->level)
            floats += level.input.size() + level.block.size() + level.ring.size();
    }
    for (const auto& tap : taps)
    {
        floats += tap->output.size() + tap->pre.size() + tap->conv.size() + tap->inverse[0].size() + tap->inverse[1].size();
        for (const auto& level : tap->level)
            floats += level.sum.size() + level.inverse[0].size() + level.inverse[1].size() + level.output.size() + level.heard.size();
        if (tap->ahead != nullptr)
            floats += tap->ahead->sum.size();
    }
    for (const auto& spectra : madeSpectra)
        floats += spectra->size();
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

void FeedTapConvolver::sumLevel (Tap& tap, std::size_t level, Platform::RealFft& fft) noexcept
{
    const auto& k = *kernels;
    const auto c = levels[level].bins;
    const auto block = levels[level].block;
    auto& own = tap.level[level];
    float* re = own.sum.data();
    float* im = re + c;
    std::memset (re, 0, sizeof (float) * 2 * c);
    for (std::size_t l = tap.firstLink; l < tap.firstLink + tap.linkCount; ++l)
    {
        const auto& link = links[l];
        const auto& part = link.level[level];
        auto& feed = feeds[link.feed]->level[level];
        if (part.count > 0)
            transformFeedBlock (*feeds[link.feed], level, fft);
        for (std::size_t p = 0; p < part.count; ++p)
        {
            const auto slot = nextSlot (feed.current, p, feed.slots);
            k.complexMultiplyAccumulate (re, im, part.re + p * c, part.im + p * c, feed.ringRe (slot, c), feed.ringIm (slot, c), c);
        }
    }
    auto& current = own.inverse[own.currentInverse];
    const auto& last = own.inverse[own.currentInverse ^ 1];
    fft.inverseUnscaled (re, im, current.data());
    k.addScaledVectors (own.output.data(), current.data(), last.data() + block, fft.inverseScale(), block);
    own.currentInverse ^= 1;
}

void FeedTapConvolver::transformFeedBlock (Feed& owner, std::size_t level, Platform::RealFft& fft) noexcept
{
    auto& feed = owner.level[level];
    // The first job that needs the feed's last block transforms it; a job that finds it being
    // transformed waits the few microseconds that takes.
    int state = feed.transform.load (std::memory_order_acquire);
    if (state == kTransformed)
        return;
    if (state == kDue && feed.transform.compare_exchange_strong (state, kTransforming, std::memory_order_acquire))
    {
        const auto bins = levels[level].bins;
        fft.forward (feed.block.data(), feed.ringRe (feed.current, bins), feed.ringIm (feed.current, bins));
        feed.transform.store (kTransformed, std::memory_order_release);
        return;
    }
    while (feed.transform.load (std::memory_order_acquire) != kTransformed)
        std::this_thread::yield();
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
            if (pool != nullptr)
                pool->settleAtDeadline (*tap.ahead);
            else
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

void FeedTapConvolver::endLevelBlock (std::size_t l) noexcept
{
    auto& level = levels[l];
    for (auto& tapPointer : taps)
    {
        auto& own = tapPointer->level[l];
        if (own.job == nullptr)
            continue;
        if (pool != nullptr)
            pool->waitFor (*own.job);
        own.heard.swap (own.output);
    }
    // Each feed's block moves to where the jobs transform it (by the first job that needs
    // it): at the largest blocks a transform per feed here would take most of a call.
    for (auto& feedPointer : feeds)
    {
        auto& feed = feedPointer->level[l];
        if (feed.slots == 0)
            continue;
        feed.current = feed.current > 0 ? feed.current - 1 : feed.slots - 1;
        feed.input.swap (feed.block); // the new input's samples are all written over during the next block
        feed.transform.store (kDue, std::memory_order_release);
    }
    for (auto& tapPointer : taps)
    {
        auto& own = tapPointer->level[l];
        if (own.job == nullptr)
            continue;
        if (pool == nullptr || ! pool->post (*own.job))
            own.job->run();
    }
    level.fill = 0;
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
            for (std::size_t l = 0; l < levelCount; ++l)
                if (feed.level[l].slots > 0)
                    std::memcpy (feed.level[l].input.data() + levels[l].fill, feed.input.data() + position, sizeof (float) * piece);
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
            for (std::size_t l = 0; l < levelCount; ++l)
                if (tap.level[l].job != nullptr)
                    k.addVectors (out, out, tap.level[l].heard.data() + levels[l].fill, piece);
        }

        fill += piece;
        for (std::size_t l = 0; l < levelCount; ++l)
            levels[l].fill += piece;
        if (fill == headBlock)
        {
            fill = 0;
            currentInverse ^= 1;
            for (auto& feed : feeds)
            {
                std::memset (feed->input.data(), 0, sizeof (float) * headBlock);
                feed->current = feed->current > 0 ? feed->current - 1 : feed->slots - 1;
            }
            for (std::size_t l = 0; l < levelCount; ++l)
                if (levels[l].fill == levels[l].block)
                    endLevelBlock (l);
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
        for (auto& level : tap->level)
            if (level.job != nullptr)
                TailWorkerPool::wait (*level.job);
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
        for (auto& level : feed->level)
        {
            level.input.clear();
            level.block.clear();
            level.ring.clear();
            level.current = 0;
            level.transform.store (kTransformed);
        }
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
        for (auto& level : tap->level)
        {
            level.sum.clear();
            level.inverse[0].clear();
            level.inverse[1].clear();
            level.currentInverse = 0;
            level.output.clear();
            level.heard.clear();
        }
    }
    fill = currentInverse = 0;
    for (auto& level : levels)
        level.fill = 0;
}
} // namespace RezovErizo
