/*
 * Convolves the registered routes block by block on the CPU, either each with its own stage or,
 * when mergeTaps is set, through one FeedTapConvolver that sums routes of the same output.
 * registerRoute collects the slots; prepare gives them feeds and taps, has the stages prepared in
 * parallel and records in merged which way is used. For each block the caller writes input with
 * pushFeed, runs processBatch and then fetches results with readTap or readSlot. These calls share
 * the feed buffers, the fed flags and the index tables without a lock here, and prepare rebuilds
 * them.
 */
#include "plugin/engine/cpu_batched_convolver.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace RezovErizo
{
CpuBatchedConvolver::CpuBatchedConvolver (ParallelPrepare::ThreadStarter startThread)
    : threadStarter (std::move (startThread))
{
}

CpuBatchedConvolver::~CpuBatchedConvolver() = default;

// The returned index is the slot's handle for the slot getters and readSlot; slots are only
// appended here, so earlier handles stay valid. Null or empty samples still take a slot, but one
// without a stage, which hands its feed through.
int CpuBatchedConvolver::registerRoute (const std::vector<float>* samples, int conversionMode, const RouteDescriptor& descriptor,
                                        double irSampleRate)
{
    RouteSlot slot;
    // The stage reads the samples where the caller keeps them (they outlive prepare).
    if (samples != nullptr && ! samples->empty())
        slot.stage = std::make_unique<JUCEConvolutionProcessor> (samples, irSampleRate, conversionMode);
    slot.descriptor = descriptor;
    slots.push_back (std::move (slot));
    return static_cast<int> (slots.size()) - 1;
}

// Starts from the unmerged state, so calling it again with other sizes rebuilds feeds, taps and
// buffers for the same slots. A failure in a stage leaves as an exception, not as a false result.
bool CpuBatchedConvolver::prepare (int newMaxBlockSize, double sampleRate, const ConvolverOptions*)
{
    statusText = nullptr;
    maxBlockSize = newMaxBlockSize;
    feedCount = 0;
    merged = false;
    mergedConvolver.reset();

    // Routes 0->0 and 0->1 with irFirst and a route 1->0 without it get feeds 0, 0 and 1. A route
    // with stages before its impulse response needs its own feed, because its signal is no longer
    // the raw input.
    std::map<int, int> feedOfInput; // raw input channel -> its shared feed
    for (auto& slot : slots)
    {
        if (slot.descriptor.irFirst && slot.descriptor.input >= 0)
        {
            const auto [position, added] = feedOfInput.try_emplace (slot.descriptor.input, feedCount);
            if (added)
                ++feedCount;
            slot.feed = position->second;
        }
        else
        {
            slot.feed = feedCount++;
        }
    }

    const auto samples = static_cast<std::size_t> (std::max (0, newMaxBlockSize));
    feedBuffers.assign (static_cast<std::size_t> (feedCount), std::vector<float> (samples, 0.0f));
    feedFed.assign (static_cast<std::size_t> (feedCount), 0);
    for (auto& slot : slots)
        std::vector<float>().swap (slot.buffer); // sized below when the stages convolve on their own

    // Merged taps: one per output for the routes that end with their impulse response, one
    // of its own for every other route.
    tapOfSlot.clear();
    tapOwner.clear();
    coreTap.clear();
    if (mergeTaps)
    {
        // Three mergeable slots with outputs 0, 1 and 0 get taps 0, 1 and 0, and tapOwner becomes
        // { -1, 1 }: -1 marks a tap that belongs to no single slot.
        std::map<int, int> tapOfOutput;
        for (int s = 0; s < getSlotCount(); ++s)
        {
            const auto& slot = slots[static_cast<std::size_t> (s)];
            const bool mergeable = slot.stage != nullptr && ! slot.descriptor.hasPostChain && slot.descriptor.output >= 0;
            // The next free tap number is only a proposal; if the output already has a tap, the
            // lookup replaces it and nothing is appended below.
            int tap = static_cast<int> (tapOwner.size());
            if (mergeable)
            {
                const auto [position, added] = tapOfOutput.try_emplace (slot.descriptor.output, tap);
                tap = position->second;
                if (! added)
                    tapOwner[static_cast<std::size_t> (tap)] = -1;
            }
            if (tap == static_cast<int> (tapOwner.size()))
            {
                // tapOwner and coreTap grow together, so a tap number indexes both. The -1 in
                // coreTap stands until prepareMerged finds a convolving route for the tap.
                tapOwner.push_back (s);
                coreTap.push_back (-1);
            }
            tapOfSlot.push_back (tap);
        }
    }

    // The long tails of all routes share a bounded set of workers.
    const int stages = static_cast<int> (std::count_if (slots.begin(), slots.end(), [] (const RouteSlot& slot) { return slot.stage != nullptr; }));
    // The pool is requested before it is known whether merging will succeed, so the count covers
    // the stages' own jobs as well as the merged ones.
    const int mergedJobs = mergeTaps ? FeedTapConvolver::jobsFor (static_cast<int> (tapOwner.size())) : 0;
    tailWorkers = stages > 0 ? TailWorkerPool::forJobs (stages + mergedJobs) : nullptr;

    // Merged, the stages only make the spectra the merged convolver reads: no rings, no
    // tail workers of their own.
    const auto prepareSlot = [this, sampleRate, newMaxBlockSize] (int index) {
        // Each call touches only the slot of its own index, while the values read from the members
        // stay fixed during the run; keep it so, since several calls may run at once.
        auto& slot = slots[static_cast<std::size_t> (index)];
        if (slot.stage == nullptr)
            return;
        // These settings must be in place before the stage's prepare, which is the last step.
        slot.stage->setSpectraOnly (mergeTaps);
        if (! mergeTaps)
            slot.stage->setTailWorkers (tailWorkers);
        if (preparedSet != nullptr)
            slot.stage->setPreparedSet (preparedSet, { slot.descriptor.irInput, slot.descriptor.irOutput, slot.descriptor.irSpecIndex });
        slot.stage->setShareSpectra (shareSpectra);
        slot.stage->prepare (sampleRate, newMaxBlockSize);
    };
    const auto outcome = ParallelPrepare::run (getSlotCount(), ParallelPrepare::machineWorkerLimit(), prepareSlot, threadStarter);
    // A failure inside a job is carried back in the outcome and thrown again here, on the thread
    // that called prepare.
    if (outcome.failure != nullptr)
        std::rethrow_exception (outcome.failure);

    if (mergeTaps)
        prepareMerged (newMaxBlockSize);
    // prepareMerged leaves merged false when it cannot build the shared convolver. The stages hold
    // only spectra at this point, so each must be switched to convolving before the first block.
    if (mergeTaps && ! merged)
    {
        // The stages convolve on their own after all.
        for (auto& slot : slots)
            if (slot.stage != nullptr && ! slot.stage->convolveHeldSpectra (tailWorkers))
                throw std::runtime_error ("CpuBatchedConvolver: a stage could not convolve its spectra");
    }
    // Only separate stages write to slot buffers; merged output is read from the shared convolver,
    // so the buffers stay empty there.
    if (! merged)
        for (auto& slot : slots)
            slot.buffer.assign (samples, 0.0f);

    // As many workers as the tails' work needs (see TailWorkerPool::provideFor).
    if (merged && tailWorkers != nullptr)
    {
        for (int lane = TailWorkerPool::kFirstJobLane; lane < TailWorkerPool::kLanes; ++lane)
            tailWorkers->provideFor (lane, mergedConvolver->laneMultiplyAddsPerSample (lane) * sampleRate);
    }
    else if (tailWorkers != nullptr)
    {
        double multiplyAddsPerSecond = 0.0;
        for (const auto& slot : slots)
            if (slot.stage != nullptr && slot.stage->getConvolver() != nullptr)
                multiplyAddsPerSecond += slot.stage->getConvolver()->tailMultiplyAddsPerSample() * sampleRate;
        tailWorkers->provideFor (multiplyAddsPerSecond);
    }

    // The set serves one prepare only; a later one needs it supplied again.
    preparedSet.reset();
    return true;
}

// Builds the shared convolver from the spectra of the prepared stages, so it must run after them.
// The members are set only once its prepare has succeeded.
void CpuBatchedConvolver::prepareMerged (int newMaxBlockSize)
{
    std::vector<FeedTapConvolver::Route> routes;
    int coreTaps = 0;
    for (int s = 0; s < getSlotCount(); ++s)
    {
        const auto& slot = slots[static_cast<std::size_t> (s)];
        if (slot.stage == nullptr || slot.stage->getConvolver() == nullptr || slot.feed < 0)
            continue;
        // Core taps are numbered densely in the order they are first met. If tap 0 has no stage
        // and taps 1 and 2 do, these become core taps 0 and 1.
        auto& core = coreTap[static_cast<std::size_t> (tapOfSlot[static_cast<std::size_t> (s)])];
        if (core < 0)
            core = coreTaps++;
        routes.push_back ({ slot.feed, core, slot.stage->getConvolver()->spectraView() });
    }
    auto convolver = std::make_unique<FeedTapConvolver>();
    if (! convolver->prepare (feedCount, coreTaps, routes, newMaxBlockSize, tailWorkers))
    {
        // Stages of different partition sizes cannot share transforms: each convolves alone.
        tapOfSlot.clear();
        tapOwner.clear();
        coreTap.clear();
        return;
    }
    // These pointers stay valid because feedBuffers is resized only in prepare, which comes back
    // here before merged is set again.
    feedData.assign (static_cast<std::size_t> (feedCount), nullptr);
    for (int f = 0; f < feedCount; ++f)
        feedData[static_cast<std::size_t> (f)] = feedBuffers[static_cast<std::size_t> (f)].data();
    mergedConvolver = std::move (convolver);
    merged = true;
}

// Counts capacities rather than sizes, for sample buffers, stages and the merged convolver; the
// small index tables are left out.
std::size_t CpuBatchedConvolver::getWorkingBytes() const noexcept
{
    std::size_t bytes = 0;
    for (const auto& feed : feedBuffers)
        bytes += feed.capacity() * sizeof (float);
    for (const auto& slot : slots)
    {
        bytes += slot.buffer.capacity() * sizeof (float);
        if (slot.stage != nullptr)
            bytes += slot.stage->getWorkingBytes();
    }
    if (mergedConvolver != nullptr)
        bytes += mergedConvolver->getWorkingBytes();
    return bytes;
}

int CpuBatchedConvolver::getSlotFeed (int slot) const
{
    return isSlot (slot) ? slots[static_cast<std::size_t> (slot)].feed : -1;
}

int CpuBatchedConvolver::getSlotTap (int slot) const
{
    if (! isSlot (slot))
        return -1;
    // Unmerged, slot and tap numbers are the same, so callers can use taps in both modes.
    return merged ? tapOfSlot[static_cast<std::size_t> (slot)] : slot;
}

int CpuBatchedConvolver::getTapSlot (int tap) const
{
    if (! merged)
        return isSlot (tap) ? tap : -1;
    // Also gives -1 for a tap that several slots share, not just for one out of range.
    return tap >= 0 && tap < static_cast<int> (tapOwner.size()) ? tapOwner[static_cast<std::size_t> (tap)] : -1;
}

double CpuBatchedConvolver::getSlotTailSeconds (int slot) const
{
    if (! isSlot (slot) || slots[static_cast<std::size_t> (slot)].stage == nullptr)
        return 0.0;
    return slots[static_cast<std::size_t> (slot)].stage->getTailLengthSeconds();
}

const JUCEConvolutionProcessor* CpuBatchedConvolver::getSlotStage (int slot) const noexcept
{
    return isSlot (slot) ? slots[static_cast<std::size_t> (slot)].stage.get() : nullptr;
}

// Must come before processBatch for the same block. Only count samples are overwritten, at most
// the prepared block size; the rest of the buffer keeps its earlier contents.
void CpuBatchedConvolver::pushFeed (int feed, const float* samples, int count) noexcept
{
    if (feed < 0 || samples == nullptr || feed >= feedCount)
        return;
    auto& buffer = feedBuffers[static_cast<std::size_t> (feed)];
    const auto n = std::min (static_cast<std::size_t> (std::max (count, 0)), buffer.size());
    std::memcpy (buffer.data(), samples, sizeof (float) * n);
    feedFed[static_cast<std::size_t> (feed)] = 1;
}

bool CpuBatchedConvolver::processBatch (int count, bool) noexcept
{
    // Resets are carried out here, between blocks, rather than where they are requested. Several
    // requests since the last batch lead to one reset.
    const auto requested = resetRequests.load();
    if (requested != resetsSeen)
    {
        resetsSeen = requested;
        if (merged)
            mergedConvolver->reset();
        else
            for (auto& slot : slots)
                if (slot.stage != nullptr)
                    slot.stage->reset();
    }

    const auto wanted = static_cast<std::size_t> (std::max (count, 0));
    if (merged)
    {
        // A count above the prepared size is cut: prepared for 512, a call with 1024 processes
        // 512.
        const auto n = std::min (wanted, static_cast<std::size_t> (std::max (maxBlockSize, 0)));
        // The merged convolver takes all feeds together, so one that was not pushed must be
        // silent, or its previous block would sound again.
        for (int f = 0; f < feedCount; ++f)
            if (feedFed[static_cast<std::size_t> (f)] == 0)
                std::fill (feedBuffers[static_cast<std::size_t> (f)].begin(), feedBuffers[static_cast<std::size_t> (f)].end(), 0.0f);
        if (tailWorkers != nullptr)
            tailWorkers->holdWakeUps();
        mergedConvolver->process (feedData.data(), n);
        if (tailWorkers != nullptr)
            tailWorkers->endHold();
        // Clearing the flags makes a push count for one batch only.
        std::fill (feedFed.begin(), feedFed.end(), std::uint8_t { 0 });
        return true;
    }
    if (tailWorkers != nullptr)
        tailWorkers->holdWakeUps();
    for (auto& slot : slots)
    {
        // Without new input a separate stage is not run, and its slot buffer keeps the last
        // result.
        if (slot.stage == nullptr || slot.feed < 0 || feedFed[static_cast<std::size_t> (slot.feed)] == 0)
            continue;
        const auto& feed = feedBuffers[static_cast<std::size_t> (slot.feed)];
        const auto n = std::min ({ wanted, slot.buffer.size(), feed.size() });
        slot.stage->convolve (feed.data(), slot.buffer.data(), static_cast<int> (n));
    }
    if (tailWorkers != nullptr)
        tailWorkers->endHold();

    std::fill (feedFed.begin(), feedFed.end(), std::uint8_t { 0 });
    return true;
}

// Writes at most the prepared block size and leaves the rest of destination alone. readTap and
// readSlot forward to each other in opposite modes, so they cannot loop.
void CpuBatchedConvolver::readTap (int tap, float* destination, int count) noexcept
{
    if (! merged)
    {
        readSlot (tap, destination, count);
        return;
    }
    if (tap < 0 || tap >= static_cast<int> (tapOwner.size()) || destination == nullptr)
        return;
    const auto n = std::min (static_cast<std::size_t> (std::max (count, 0)), static_cast<std::size_t> (std::max (maxBlockSize, 0)));
    const int core = coreTap[static_cast<std::size_t> (tap)];
    if (core >= 0)
    {
        std::memcpy (destination, mergedConvolver->getTapOutput (core), sizeof (float) * n);
        return;
    }
    // A route without an impulse response passes its feed through.
    const auto& route = slots[static_cast<std::size_t> (tapOwner[static_cast<std::size_t> (tap)])];
    if (route.feed >= 0 && route.feed < feedCount)
        std::memcpy (destination, feedBuffers[static_cast<std::size_t> (route.feed)].data(), sizeof (float) * n);
}

void CpuBatchedConvolver::readSlot (int slot, float* destination, int count) noexcept
{
    if (! isSlot (slot) || destination == nullptr)
        return;
    if (merged)
    {
        // A slot merged with others reads the sum of its tap.
        readTap (tapOfSlot[static_cast<std::size_t> (slot)], destination, count);
        return;
    }
    const auto& route = slots[static_cast<std::size_t> (slot)];
    // An unmerged slot without a stage has nothing written to its own buffer, so it reads straight
    // from its feed when that index is valid.
    const bool ownBuffer = route.stage != nullptr || route.feed < 0 || route.feed >= feedCount;
    const auto& source = ownBuffer ? route.buffer : feedBuffers[static_cast<std::size_t> (route.feed)];
    const auto n = std::min (static_cast<std::size_t> (std::max (count, 0)), source.size());
    std::memcpy (destination, source.data(), sizeof (float) * n);
}

// Offers the impulse responses of ready stages to the collection, which can serve another prepare.
void CpuBatchedConvolver::contributePreparedIr (PreparedIrSet& collection) const
{
    for (const auto& slot : slots)
    {
        if (slot.stage == nullptr || ! slot.stage->isReady() || slot.stage->getConvolver() == nullptr)
            continue;
        const PreparedIrKey key { slot.descriptor.irInput, slot.descriptor.irOutput, slot.descriptor.irSpecIndex };
        // An incomplete key cannot identify an entry, and for a key already present the earlier
        // entry stays.
        if (key.input < 0 || key.output < 0 || key.index < 0 || collection.contains (key))
            continue;
        PreparedIr entry;
        if (slot.stage->exportPreparedIr (entry))
            collection.add (key, std::move (entry));
    }
}
} // namespace RezovErizo
