/*
 * Prepares and runs a convolution whose response is cut in two: FFT convolvers on the CPU take the
 * start of each response and a grain pipeline on the device takes the rest. Routes are registered
 * first, then a single prepare resamples the responses, picks the split, starts both halves and
 * sizes the buffers. After that each audio block goes pushFeed, processBatch, then readTap or
 * readSlot, in that order. One ring per input links the stages: pushes write it, and processBatch
 * reads it at different delays for the heads and the pipeline. The heads leave their output in
 * per-route accumulators, which readTap adds to the pipeline's row before the miss fade.
 */
#include "plugin/gpu/hybrid_batched_convolver.h"

#include "plugin/engine/impulse_response_resampling.h"
#include "plugin/gpu/metal_grain_device.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace RezovErizo::Gpu
{
namespace
{
// A negative value would wrap to a huge size, so callers rule it out first, as pushFeed and
// readTap do for their indices.
std::size_t toSize (std::int64_t value) noexcept
{
    return static_cast<std::size_t> (value);
}

// Doubles from 1, so 600 gives 1024 and anything up to 1 gives 1. The limit ends the loop for
// larger values; with a power of two as limit, the result never exceeds it.
std::int64_t smallestPowerOfTwoAtLeast (std::int64_t value, std::int64_t limit) noexcept
{
    std::int64_t power = 1;
    while (power < value && power < limit)
        power <<= 1;
    return power;
}

void addInto (float* destination, const float* source, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        destination[i] += source[i];
}
} // namespace

// Members are initialised in declaration order, and device is declared before pipeline, so *device
// is valid when the pipeline is built on it. Swapping the two declarations would dereference a
// null pointer here.
HybridBatchedConvolver::HybridBatchedConvolver (std::unique_ptr<IGrainDevice> openedDevice)
    : device (std::move (openedDevice)), pipeline (std::make_unique<GrainPipeline> (*device))
{
}

HybridBatchedConvolver::~HybridBatchedConvolver()
{
    routeStates.clear();
    pipeline.reset();
    device.reset();
}

std::unique_ptr<HybridBatchedConvolver> HybridBatchedConvolver::create (const juce::String& deviceId)
{
    try
    {
        auto opened = std::make_unique<MetalBackend::MetalGrainDevice>();
        if (! opened->openDevice (deviceId))
            return nullptr;
        return std::make_unique<HybridBatchedConvolver> (std::move (opened));
    }
    catch (...)
    {
        return nullptr;
    }
}

// Only the pointer to the samples is stored, and they are first read in prepare. The returned
// index is the slot number; it indexes requests and routeStates alike and is the number used to
// ask the pipeline about the route.
int HybridBatchedConvolver::registerRoute (const std::vector<float>* samples, int conversionMode, const RouteDescriptor& descriptor,
                                           double irSampleRate)
{
    requests.push_back ({ samples, irSampleRate, conversionMode, descriptor });
    return static_cast<int> (requests.size()) - 1;
}

bool HybridBatchedConvolver::prepare (int maxBlockSize, double sampleRate, const ConvolverOptions* options)
{
    // Earlier results are dropped before the single-attempt check, so a second call returns false
    // and leaves the convolver unprepared even if the first one succeeded.
    prepared = false;
    active = false;
    facts = Facts {};

    // Prepared at most once: the pipeline holds the routes of the first attempt.
    if (prepareAttempted)
        return false;
    prepareAttempted = true;

    const ConvolverOptions given = options != nullptr ? *options : ConvolverOptions {};
    bool ready = false;
    try
    {
        ready = prepareInside (maxBlockSize, sampleRate, given);
    }
    catch (const std::bad_alloc&)
    {
        // No exception leaves prepare: a failure is recorded in the pipeline, whose text
        // getStatusText falls back on when the geometry holds no verdict.
        pipeline->markFailed ("engine_out_of_host_memory");
    }
    catch (...)
    {
        pipeline->markFailed ("engine_declined");
    }

    // The heads hold their own partitions and the pipeline its device copy of the tails:
    // the resampled responses are not read again, and can be long.
    for (auto& state : routeStates)
    {
        // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
        // capacity. This runs after a failed attempt too.
        std::vector<float>().swap (state.resampled);
        std::vector<float>().swap (state.tail);
    }

    if (! ready)
    {
        prepared = false;
        active = false;
    }
    return ready;
}

bool HybridBatchedConvolver::prepareInside (int b, double r, const ConvolverOptions& options)
{
    // These refusals set no geometry verdict, and they use up the single attempt like any other
    // failure.
    if (r <= 0.0 || b < 1 || options.engineKind != EngineKind::hybrid || options.latencySamples < 0)
        return false;

    // The pipeline's latency is a whole number of blocks; the heads take the same.
    const int c = options.latencySamples / b;
    const int allowance = c * b;
    const int g = GrainPipeline::blocksPerGrainFor (c) * b;

    routeStates.clear();
    routeStates.resize (requests.size());
    std::size_t longest = 0;
    for (std::size_t i = 0; i < requests.size(); ++i)
    {
        const auto& request = requests[i];
        // A null or empty response leaves resampled empty. The loop goes on so that longest is
        // known, and the checks below then refuse the whole set.
        if (request.impulseResponse == nullptr || request.impulseResponse->empty())
            continue;
        // A response without a positive rate of its own is taken to be at the host rate already.
        resampleImpulseResponse (*request.impulseResponse, request.tag, routeStates[i].resampled,
                                 request.sampleRate > 0.0 ? request.sampleRate : r, r);
        longest = std::max (longest, routeStates[i].resampled.size());
    }

    // This is b + g rounded up to whole grains. As g is a multiple of b, that comes to two grains:
    // with b = 256 and g = 1024, (256 + 1024 + 1023) / 1024 = 2, so h = 2048.
    const int h = std::max (2, (b + g + g - 1) / g) * g;
    geometry = Geometry {};
    geometry.headLength = h;

    if (g < 1 || longest < 1)
    {
        geometry.verdict = "hybrid_bad_geometry";
        return false;
    }
    // The longest response must reach past the head, otherwise the device would have nothing to
    // convolve.
    if (static_cast<std::size_t> (h) >= longest)
    {
        geometry.verdict = "hybrid_ir_too_short";
        return false;
    }

    // Without a split the early head covers the whole head, so e stays equal to h.
    int e = h;
    if (options.hybridMode == HybridMode::twoStageHead)
    {
        // The partition is at least twice the block, computed in 64 bits so that doubling b cannot
        // overflow. For b = 256, p = 512 and early = (1536 + 255 + 256) / 512 * 512 = 1536. The
        // split is made only if one more partition still fits in the head: 1536 + 512 <= 2048
        // passes, while h = 1024 keeps a single head.
        const auto p = std::max<std::int64_t> (kMinSplitPartition, smallestPowerOfTwoAtLeast (2 * static_cast<std::int64_t> (b), kMaxSplitPartition));
        const auto early = std::max<std::int64_t> (1, (3 * p + b - 1 + p / 2) / p) * p;
        if (early + p <= h)
        {
            e = static_cast<int> (early);
            geometry.twoStage = true;
        }
    }
    geometry.earlyLength = e;

    // Every route needs at least one tail sample, so one short response refuses the set even when
    // the others are long. With h = 2048, a response of 2048 samples fails and one of 2049 passes.
    for (const auto& state : routeStates)
    {
        if (state.resampled.empty())
        {
            geometry.verdict = "hybrid_latency_only_slot";
            return false;
        }
        if (state.resampled.size() <= static_cast<std::size_t> (h))
        {
            geometry.verdict = "hybrid_ir_no_tail_span";
            return false;
        }
    }
    geometry.ok = true;

    for (auto& state : routeStates)
    {
        const float* samples = state.resampled.data();
        state.earlyHead = std::make_unique<fftconvolver::FFTConvolver>();
        if (! state.earlyHead->init (toSize (b), samples, toSize (e)))
            return false;
        if (geometry.twoStage)
        {
            state.lateHead = std::make_unique<fftconvolver::FFTConvolver>();
            // The late head starts at sample e and ends at h, so the two heads meet without gap or
            // overlap and the tail carries on from h.
            if (! state.lateHead->init (toSize (b), samples + e, toSize (h - e)))
                return false;
        }
        state.tail.assign (state.resampled.begin() + h, state.resampled.end());
        state.hasEarlyHead = true;
        state.hasLateHead = geometry.twoStage;
    }

    // The pipeline is given pointers into routeStates, so that vector must not be resized from
    // here until its prepare has returned. The tails are already at rate r, hence r and not the
    // request's own rate.
    for (std::size_t i = 0; i < requests.size(); ++i)
        pipeline->addRoute (&routeStates[i].tail, 0, requests[i].info, r);
    pipeline->setShareOutputRows (true);

    bool pipelineReady = false;
    try
    {
        pipelineReady = pipeline->prepare (b, options, r);
    }
    catch (const std::bad_alloc&)
    {
        pipeline->markFailed ("engine_out_of_host_memory");
    }
    catch (...)
    {
        pipeline->markFailed ("engine_declined");
    }
    if (! pipelineReady || ! pipeline->isActive())
        return false;

    // The routes of every output row, in ascending route order.
    const int rows = pipeline->getNumOutputRows();
    // Counts are stored one place up and then summed into start offsets. For three routes on rows
    // 0, 1, 0 the counts are {0, 2, 1} and the starts {0, 2, 3}; rowRoutes becomes {0, 2, 1}, so
    // row 0 owns entries 0 and 1.
    rowStarts.assign (toSize (rows) + 1, 0);
    for (std::size_t i = 0; i < requests.size(); ++i)
        ++rowStarts[toSize (pipeline->getRowForRoute (static_cast<int> (i))) + 1];
    for (int o = 0; o < rows; ++o)
        rowStarts[toSize (o) + 1] += rowStarts[toSize (o)];
    rowRoutes.assign (requests.size(), 0);
    // A moving copy of the starts serves as the fill cursor for each row, which leaves rowStarts
    // intact for readTap.
    std::vector<std::uint32_t> next (rowStarts.begin(), rowStarts.end() - 1);
    for (std::size_t i = 0; i < requests.size(); ++i)
        rowRoutes[next[toSize (pipeline->getRowForRoute (static_cast<int> (i)))]++] = static_cast<std::uint32_t> (i);

    earlyDelay = allowance;
    // Each part is delayed by where it starts in the response plus the allowance. The tail's delay
    // leaves the allowance out because the pipeline adds it itself; adding it here would make the
    // tail late against the heads.
    lateDelay = e + allowance;
    gpuDelay = h;
    // The longest delay plus two blocks keeps the oldest samples still to be read clear of the
    // block being written. With b = 256, allowance 768, e = 1536 and h = 2048 this is 2304 + 512 =
    // 2816.
    ringLength = std::max ({ h, allowance, e + allowance }) + 2 * b;
    const int inputs = pipeline->getNumInputs();
    rings.assign (toSize (ringLength) * toSize (std::max (1, inputs)), 0.0f);
    pushedCounts.assign (toSize (inputs), 0);
    scratch.assign (toSize (b), 0.0f);
    earlyRows.assign (toSize (inputs) * toSize (b), 0.0f);
    anyLateHead = geometry.twoStage;
    if (anyLateHead)
        lateRows.assign (toSize (inputs) * toSize (b), 0.0f);
    // Each route's accumulator holds one block for the early head, followed by one for the late
    // head if there is one.
    accumulatorStride = anyLateHead ? 2 * b : b;
    accumulators.assign (requests.size() * toSize (accumulatorStride), 0.0f);
    for (std::size_t i = 0; i < routeStates.size(); ++i)
        routeStates[i].input = pipeline->getInputForRoute (static_cast<int> (i));

    writePosition = 0;
    preparedBlockSize = b;
    lastBlockLength = 0;
    advancePending = false;
    blockStarted = false;
    // Restarts requested before this point count as done, since everything starts from silence
    // anyway.
    resetApplied = resetRequested.load();

    latency = allowance;
    prepared = true;
    facts = { r, b, options.engineKind, options.hybridMode, allowance, options.deviceId };
    active = true;
    return true;
}

// --- Audio thread ------------------------------------------------------------------------

void HybridBatchedConvolver::applyReset() noexcept
{
    // The counter is read before anything is cleared. A request that arrives during the clearing
    // makes the values differ again and causes another reset in the next block, so it is not lost.
    resetApplied = resetRequested.load();
    for (auto& state : routeStates)
    {
        if (state.earlyHead != nullptr)
            state.earlyHead->reset();
        if (state.lateHead != nullptr)
            state.lateHead->reset();
    }
    std::fill (rings.begin(), rings.end(), 0.0f);
    std::fill (accumulators.begin(), accumulators.end(), 0.0f);
    // The pipeline restarts in this same block, so heads and tail start together.
    pipeline->requestReset();
}

// Runs its body once per block, at the first pushFeed or at processBatch if nothing was pushed;
// processBatch clears blockStarted at the end.
void HybridBatchedConvolver::beginBlock() noexcept
{
    if (blockStarted)
        return;
    pipeline->beginBlock(); // the heads' time counts against the block's wait budget
    if (resetRequested.load() != resetApplied)
        applyReset();
    if (advancePending)
    {
        // The step is the length of the previous block, which may be shorter or longer than the
        // prepared one. The sum is made in 64 bits before wrapping: 2688 + 256 in a ring of 2816
        // gives 128.
        writePosition = static_cast<int> ((static_cast<std::int64_t> (writePosition) + lastBlockLength) % ringLength);
        advancePending = false;
    }
    blockStarted = true;
}

void HybridBatchedConvolver::readRing (int input, int delay, float* destination, int count) noexcept
{
    const float* ring = ringOf (input);
    // The remainder is negative when the delay reaches back past the ring's start: position 256
    // with delay 2304 gives -2048, which becomes 768 in a ring of 2816.
    int start = (writePosition - delay) % ringLength;
    if (start < 0)
        start += ringLength;
    const int first = std::min (count, ringLength - start);
    std::memcpy (destination, ring + start, sizeof (float) * toSize (first));
    if (first < count)
        std::memcpy (destination + first, ring, sizeof (float) * toSize (count - first));
}

void HybridBatchedConvolver::zeroRing (int input, int from, int count) noexcept
{
    float* ring = ringOf (input);
    // Clamping to the ring length keeps both fills inside the ring; a longer count clears all of
    // it once. from may lie past the end but must not be negative.
    count = std::min (count, ringLength);
    int start = from % ringLength;
    const int first = std::min (count, ringLength - start);
    std::fill (ring + start, ring + start + first, 0.0f);
    std::fill (ring, ring + (count - first), 0.0f);
}

void HybridBatchedConvolver::pushFeed (int feed, const float* samples, int count) noexcept
{
    if (feed < 0 || count <= 0 || samples == nullptr || ! prepared || feed >= pipeline->getNumInputs())
        return;
    // Samples beyond the prepared block size are dropped. Each push starts at writePosition, so a
    // second push to the same feed within a block replaces the first and does not append to it.
    const int n = std::min (count, preparedBlockSize);
    beginBlock();

    float* ring = ringOf (feed);
    const int first = std::min (n, ringLength - writePosition);
    std::memcpy (ring + writePosition, samples, sizeof (float) * toSize (first));
    if (first < n)
        std::memcpy (ring, samples + first, sizeof (float) * toSize (n - first));
    pushedCounts[toSize (feed)] = n;
}

void HybridBatchedConvolver::runHeads (int count) noexcept
{
    const auto b = toSize (preparedBlockSize);
    for (std::size_t r = 0; r < routeStates.size(); ++r)
    {
        auto& state = routeStates[r];
        // Routes fed by the same input read the same delayed row, but each has its own convolvers
        // and accumulator.
        const auto input = toSize (state.input);
        float* accumulator = accumulators.data() + r * toSize (accumulatorStride);
        if (state.hasEarlyHead)
            state.earlyHead->process (earlyRows.data() + input * b, accumulator, toSize (count));
        if (state.hasLateHead)
            state.lateHead->process (lateRows.data() + input * b, accumulator + b, toSize (count));
    }
}

bool HybridBatchedConvolver::processBatch (int count, bool nonRealtime) noexcept
{
    if (! prepared)
        return false;
    beginBlock();

    const int b = preparedBlockSize;
    const int inputs = pipeline->getNumInputs();
    bool result = false;

    if (count > 0 && count <= b)
    {
        for (int i = 0; i < inputs; ++i)
        {
            // What was not pushed in this block is silence.
            const int pushed = pushedCounts[toSize (i)];
            // Without this the gap would still hold samples from the ring's previous lap, and they
            // would be heard again.
            if (pushed < count)
                zeroRing (i, writePosition + pushed, count - pushed);

            const float* ring = ringOf (i);
            int start = (writePosition - gpuDelay) % ringLength;
            if (start < 0)
                start += ringLength;
            const int first = std::min (count, ringLength - start);
            // The delayed block goes over as two spans, the second of which is empty unless the
            // read wraps, so no linear copy is needed first.
            pipeline->pushInput (i, ring + start, first, ring, count - first);
        }

        // The heads run first: the grain is looked at only when the CPU's share is done.
        for (int i = 0; i < inputs; ++i)
        {
            readRing (i, earlyDelay, earlyRows.data() + toSize (i) * toSize (b), count);
            if (anyLateHead)
                readRing (i, lateDelay, lateRows.data() + toSize (i) * toSize (b), count);
        }
        runHeads (count);

        result = pipeline->processBlock (count, nonRealtime);
    }
    else if (count > b)
    {
        // Longer than prepared (the engine never sends such blocks): the block's input
        // counts as silence.
        for (int i = 0; i < inputs; ++i)
            zeroRing (i, writePosition, count);
        std::fill (earlyRows.begin(), earlyRows.end(), 0.0f);
        std::fill (lateRows.begin(), lateRows.end(), 0.0f);
        // Rows and accumulators hold b samples, so the heads are run over the silence in pieces:
        // 600 samples with b = 256 become 256, 256 and 88.
        for (int done = 0; done < count; done += b)
            runHeads (std::min (b, count - done));
        result = pipeline->processBlock (count, nonRealtime);
    }
    else
    {
        // With a count of zero or less the ring position does not advance, so whatever was pushed
        // for this block is discarded.
        result = pipeline->processBlock (count, nonRealtime);
    }

    // Clearing the counts makes an input that gets no push in the next block count as silence
    // there.
    std::fill (pushedCounts.begin(), pushedCounts.end(), 0);
    lastBlockLength = std::max (count, 0);
    advancePending = true;
    blockStarted = false;
    // The fade learns the outcome once per block, before the taps are read, so readTap must come
    // after processBatch.
    fade.startBlock (result);
    return result;
}

// On a refused argument the destination is left untouched. Otherwise at most one prepared block is
// written, and samples beyond it keep their old content. The bound uses tap + 1 because rowStarts
// has one entry more than there are rows: with 2 rows, tap 2 is refused.
void HybridBatchedConvolver::readTap (int tap, float* destination, int count) noexcept
{
    if (tap < 0 || count <= 0 || destination == nullptr || ! prepared || toSize (tap) + 1 >= rowStarts.size())
        return;

    const int m = std::min (count, preparedBlockSize);
    std::fill (destination, destination + m, 0.0f);

    for (auto k = rowStarts[toSize (tap)]; k < rowStarts[toSize (tap) + 1]; ++k)
    {
        const auto route = toSize (rowRoutes[k]);
        const auto& state = routeStates[route];
        const float* accumulator = accumulators.data() + route * toSize (accumulatorStride);
        if (state.hasEarlyHead)
            addInto (destination, accumulator, m);
        if (state.hasLateHead)
            addInto (destination, accumulator + preparedBlockSize, m);
    }

    // Zeroed first, so that any sample readOutput leaves unwritten adds silence and not the
    // previous tap's output.
    std::fill (scratch.begin(), scratch.begin() + m, 0.0f);
    pipeline->readOutput (tap, scratch.data(), m);
    addInto (destination, scratch.data(), m);
    fade.apply (destination, m);
}

// Delivers the slot's whole output row. Slots that share a row each get the same mix, so adding up
// both would count it twice.
void HybridBatchedConvolver::readSlot (int slot, float* destination, int count) noexcept
{
    const int row = pipeline->getRowForRoute (slot);
    if (row >= 0)
        readTap (row, destination, count);
}

void HybridBatchedConvolver::markReused() noexcept
{
    // Only the request is counted here; the state belongs to the audio thread, which clears it in
    // beginBlock. Several requests between two blocks lead to one reset.
    resetRequested.fetch_add (1);
}

// --- Status ------------------------------------------------------------------------------

const char* HybridBatchedConvolver::getStatusText() const
{
    // A rejected geometry explains the failure by itself. In other cases the reason, or the
    // running state, comes from the pipeline.
    if (! geometry.ok && geometry.verdict != nullptr && *geometry.verdict != '\0')
        return geometry.verdict;
    return pipeline->getStatusText();
}

ConvolverMemoryUsage HybridBatchedConvolver::getPreparedFigures() const
{
    // Capacities are used and not sizes, because they are what the vectors really hold.
    std::size_t floats = rings.capacity() + scratch.capacity() + earlyRows.capacity() + lateRows.capacity() + accumulators.capacity();
    const auto bytes = floats * sizeof (float) + pushedCounts.capacity() * sizeof (int)
                     + (rowStarts.capacity() + rowRoutes.capacity()) * sizeof (std::uint32_t);

    DeviceMemoryFacts residency;
    device->deviceResidency (residency);
    return { static_cast<std::uint64_t> (pipeline->getHostBytes()) + bytes, static_cast<std::uint64_t> (device->getDeviceBytes()),
             residency.unifiedMemory };
}

PreparedConvolverFacts HybridBatchedConvolver::getDeviceReport() const
{
    // Until preparation has succeeded the report keeps its default values.
    if (! active)
        return {};

    PreparedConvolverFacts report;
    report.sampleRate = facts.sampleRate;
    report.blockSize = facts.blockSize;
    report.numChannels = pipeline->getNumInputs();
    report.acceleratorKind = facts.engineKind;
    report.hybridMode = facts.hybridMode;
    // The division is exact because the allowance was built from whole blocks: 768 / 256 = 3.
    report.latencyAllowanceBlocks = facts.blockSize > 0 ? facts.allowance / facts.blockSize : 0;
    report.device = facts.deviceId;
    const auto figures = getPreparedFigures();
    report.hostBytes = figures.hostBytes;
    report.deviceBytes = figures.deviceBytes;
    report.selfTestMs = pipeline->getSelfTestMs();
    return report;
}
} // namespace RezovErizo::Gpu
