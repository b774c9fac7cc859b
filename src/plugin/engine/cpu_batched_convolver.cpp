#include "plugin/engine/cpu_batched_convolver.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace RezovErizo
{
CpuBatchedConvolver::CpuBatchedConvolver (ParallelPrepare::ThreadStarter startThread)
    : threadStarter (std::move (startThread))
{
}

CpuBatchedConvolver::~CpuBatchedConvolver() = default;

int CpuBatchedConvolver::registerRoute (const std::vector<float>* samples, int conversionMode, const RouteDescriptor& descriptor,
                                        double irSampleRate)
{
    RouteSlot slot;
    if (samples != nullptr && ! samples->empty())
        slot.stage = std::make_unique<JUCEConvolutionProcessor> (*samples, irSampleRate, conversionMode);
    slot.descriptor = descriptor;
    slots.push_back (std::move (slot));
    return static_cast<int> (slots.size()) - 1;
}

bool CpuBatchedConvolver::prepare (int newMaxBlockSize, double sampleRate, const ConvolverOptions*)
{
    statusText = nullptr;
    maxBlockSize = newMaxBlockSize;
    feedCount = 0;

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
        slot.buffer.assign (samples, 0.0f);

    // The long tails of all routes share a bounded set of workers.
    const int stages = static_cast<int> (std::count_if (slots.begin(), slots.end(), [] (const RouteSlot& slot) { return slot.stage != nullptr; }));
    tailWorkers = stages > 0 ? TailWorkerPool::forJobs (stages) : nullptr;

    const auto prepareSlot = [this, sampleRate, newMaxBlockSize] (int index) {
        auto& slot = slots[static_cast<std::size_t> (index)];
        if (slot.stage == nullptr)
            return;
        slot.stage->setTailWorkers (tailWorkers);
        if (preparedSet != nullptr)
            slot.stage->setPreparedSet (preparedSet, { slot.descriptor.irInput, slot.descriptor.irOutput, slot.descriptor.irSpecIndex });
        slot.stage->setShareSpectra (shareSpectra);
        slot.stage->prepare (sampleRate, newMaxBlockSize);
    };
    const auto outcome = ParallelPrepare::run (getSlotCount(), ParallelPrepare::machineWorkerLimit(), prepareSlot, threadStarter);
    if (outcome.failure != nullptr)
        std::rethrow_exception (outcome.failure);

    // As many workers as the tails' work needs (see TailWorkerPool::provideFor).
    if (tailWorkers != nullptr)
    {
        double multiplyAddsPerSecond = 0.0;
        for (const auto& slot : slots)
            if (slot.stage != nullptr && slot.stage->getConvolver() != nullptr)
                multiplyAddsPerSecond += slot.stage->getConvolver()->tailMultiplyAddsPerSample() * sampleRate;
        tailWorkers->provideFor (multiplyAddsPerSecond);
    }

    preparedSet.reset();
    return true;
}

int CpuBatchedConvolver::getSlotFeed (int slot) const
{
    return isSlot (slot) ? slots[static_cast<std::size_t> (slot)].feed : -1;
}

int CpuBatchedConvolver::getSlotTap (int slot) const
{
    return isSlot (slot) ? slot : -1;
}

int CpuBatchedConvolver::getTapSlot (int tap) const
{
    return isSlot (tap) ? tap : -1;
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
    const auto requested = resetRequests.load();
    if (requested != resetsSeen)
    {
        resetsSeen = requested;
        for (auto& slot : slots)
            if (slot.stage != nullptr)
                slot.stage->reset();
    }

    const auto wanted = static_cast<std::size_t> (std::max (count, 0));
    if (tailWorkers != nullptr)
        tailWorkers->holdWakeUps();
    for (auto& slot : slots)
    {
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

void CpuBatchedConvolver::readSlot (int slot, float* destination, int count) noexcept
{
    if (! isSlot (slot) || destination == nullptr)
        return;
    const auto& route = slots[static_cast<std::size_t> (slot)];
    const bool ownBuffer = route.stage != nullptr || route.feed < 0 || route.feed >= feedCount;
    const auto& source = ownBuffer ? route.buffer : feedBuffers[static_cast<std::size_t> (route.feed)];
    const auto n = std::min (static_cast<std::size_t> (std::max (count, 0)), source.size());
    std::memcpy (destination, source.data(), sizeof (float) * n);
}

void CpuBatchedConvolver::contributePreparedIr (PreparedIrSet& collection) const
{
    for (const auto& slot : slots)
    {
        if (slot.stage == nullptr || ! slot.stage->isReady() || slot.stage->getConvolver() == nullptr)
            continue;
        const PreparedIrKey key { slot.descriptor.irInput, slot.descriptor.irOutput, slot.descriptor.irSpecIndex };
        if (key.input < 0 || key.output < 0 || key.index < 0 || collection.contains (key))
            continue;
        PreparedIr entry;
        if (slot.stage->exportPreparedIr (entry))
            collection.add (key, std::move (entry));
    }
}
} // namespace RezovErizo
