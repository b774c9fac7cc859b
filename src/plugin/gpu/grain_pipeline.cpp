/*
 * Collects audio blocks into grains, has a device convolve them on a separate thread and returns
 * the results after a fixed delay. Routes are added first, then prepare runs; after that a block
 * is its pushInput calls, one processBlock and then the readOutput calls. The two threads share
 * rings of grain slots without a lock: a slot's sequence entry is -1 while the slot is rewritten
 * and holds the grain's number once it is whole. Routes without an impulse response bypass the
 * device through delay rings.
 */
#include "plugin/gpu/grain_pipeline.h"

#include "plugin/engine/fft_convolver.h"
#include "plugin/engine/impulse_response_resampling.h"
#include "plugin/engine/parallel_prepare.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

namespace RezovErizo::Gpu
{
namespace
{
constexpr std::size_t kSequenceAlignment = 64;
constexpr int kOutOfMemoryCodeA = -1; // device codes that mean the device ran out of memory
constexpr int kOutOfMemoryCodeB = -2;

std::size_t toSize (std::int64_t value) noexcept
{
    return static_cast<std::size_t> (value);
}

/** Matches word at text, case as written; returns the position after it or null. */
const char* skipWord (const char* text, const char* word) noexcept
{
    const auto length = std::strlen (word);
    return std::strncmp (text, word, length) == 0 ? text + length : nullptr;
}

// Accepts null so that the matches in isOutOfMemoryText can be chained and tested once at the end.
const char* skipJoint (const char* text) noexcept
{
    return text != nullptr && (*text == '-' || *text == '_') ? text + 1 : nullptr;
}
} // namespace

// --- Self-test ---------------------------------------------------------------------------

/** Runs noise grains and then one reset grain of silence through the device, on a thread
    with the pipeline thread's priority, so that the time it takes is what the pipeline
    will see. */
class GrainPipeline::SelfTestThread final : public juce::Thread
{
public:
    SelfTestThread (IGrainDevice& deviceToTest, int iterationCount, std::size_t inputFloats, std::size_t outputFloats)
        : juce::Thread (kSelfTestThreadName), testedDevice (deviceToTest), iterations (iterationCount), input (inputFloats),
          output (outputFloats)
    {
    }

    // The fields are plain, not atomic, so this may be asked only after the thread has ended.
    bool passed() const noexcept { return finalOk && finalResetDone && grainsOk == iterations; }

private:
    void run() override
    {
        std::uint32_t x = kSelfTestSeed;
        for (auto& sample : input)
        {
            // Xorshift with the shifts 13, 17 and 5; a state of zero would stay zero, so the seed
            // must not be zero.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // The upper 23 bits times 2^-22 lie in [0, 2); less 1 and halved, the samples lie in
            // [-0.5, 0.5).
            sample = static_cast<float> ((static_cast<double> (x >> 9) * 0x1.0p-22 - 1.0) * 0.5);
        }

        for (int i = 0; i < iterations; ++i)
        {
            // An early return leaves finalOk false, so one failed grain fails the whole test.
            if (! testedDevice.processGrain (i, false, input.data(), output.data()).ok)
                return;
            ++grainsOk;
        }

        std::fill (input.begin(), input.end(), 0.0f);
        // The reset wipes the noise from the device's history, so that the first real grain does
        // not carry a tail of the test signal.
        const auto result = testedDevice.processGrain (iterations, true, input.data(), output.data());
        finalOk = result.ok;
        finalResetDone = result.resetDone;
    }

    IGrainDevice& testedDevice;
    const int iterations;
    std::vector<float> input;
    std::vector<float> output;
    int grainsOk = 0;
    bool finalOk = false;
    bool finalResetDone = false;
};

// --- Sequence tables ---------------------------------------------------------------------

void GrainPipeline::SequenceTable::Free::operator() (std::atomic<std::int64_t>* p) const noexcept
{
    ::operator delete[] (static_cast<void*> (p), std::align_val_t { kSequenceAlignment });
}

// Makes a table of at least one entry, all -1, which no grain number equals. The old table is
// released first, so a throwing allocation leaves an empty one. The atomics are built in place in
// aligned raw memory, which is why the matching deleter frees it with the same alignment.
void GrainPipeline::SequenceTable::allocate (int newCount)
{
    release();
    const auto n = static_cast<std::size_t> (std::max (1, newCount));
    void* memory = ::operator new[] (n * sizeof (std::atomic<std::int64_t>), std::align_val_t { kSequenceAlignment });
    auto* first = static_cast<std::atomic<std::int64_t>*> (memory);
    for (std::size_t i = 0; i < n; ++i)
        new (first + i) std::atomic<std::int64_t> (-1);
    entries.reset (first);
    count = static_cast<int> (n);
}

void GrainPipeline::SequenceTable::release() noexcept
{
    entries.reset();
    count = 0;
}

// --- Construction ------------------------------------------------------------------------

GrainPipeline::GrainPipeline (IGrainDevice& deviceToDrive)
    : juce::Thread (kThreadName), device (deviceToDrive)
{
    for (auto& entry : inputSequences)
        entry.store (-1);
}

GrainPipeline::~GrainPipeline()
{
    // Joined, never cancelled: the wake ends the thread's wait at once, and each pass of its
    // loop is one grain, whose wait for the device the device bounds.
    signalThreadShouldExit();
    grainReady.signal();
    stopThread (-1);
}

// Only the pointer to the impulse response is kept, so the vector must live until prepare has
// returned. A null or empty one is staged as null and makes the route latency-only. The staged
// lists grow in step with routes, so one index serves them all; that index is the returned route
// number.
int GrainPipeline::addRoute (const std::vector<float>* impulseResponse, int tag, const RouteDescriptor& info, double irSampleRate)
{
    RouteEntry entry;
    entry.info = info;
    routes.push_back (std::move (entry));
    stagedImpulseResponses.push_back (impulseResponse != nullptr && ! impulseResponse->empty() ? impulseResponse : nullptr);
    stagedRates.push_back (irSampleRate);
    stagedTags.push_back (tag);
    return static_cast<int> (routes.size()) - 1;
}

void GrainPipeline::markFailed (const char* failureVerdict) noexcept
{
    active.store (false);
    verdict = failureVerdict;
}

// --- Preparation -------------------------------------------------------------------------

bool GrainPipeline::prepare (int newBlockSize, const ConvolverOptions& options, double newSampleRate)
{
    // Both flags mean that the device stopped, and nothing here clears them; getStatusText reports
    // them ahead of any verdict.
    if (deviceFailed.load() || stalled.load())
        return false;

    if (workerDeclined || prepareAttempted)
    {
        verdict = "engine_declined";
        return false;
    }

    // Whatever follows, this was the one preparation: the caller's impulse responses are
    // gone once it returns, so no later call may reach the staged pointers.
    prepareAttempted = true;
    active.store (false);
    verdict = nullptr;
    report = GrainReport {};

    if (newSampleRate <= 0.0 || newBlockSize < 1 || routes.empty())
    {
        verdict = "engine_declined";
        return false;
    }

    sampleRate = newSampleRate;
    blockSize = newBlockSize;

    // The allowance counts in whole blocks, rounded down: 1000 samples at a block size of 256 give
    // c = 3 and a latency of 768.
    const int c = std::max (0, options.latencySamples) / blockSize;
    allowanceBlocks = c;
    zeroAllowance = c < 1;
    // This verdict does not end the preparation; it stays as the status text of a pipeline that
    // runs without allowance, unless a later step replaces it.
    if (zeroAllowance)
        verdict = "engine_zero_allowance";
    blocksPerGrain = blocksPerGrainFor (c);
    grainSize = blockSize * blocksPerGrain;
    bins = grainSize + 1;
    latency = static_cast<std::int64_t> (blockSize) * c;

    prepareRouteImpulseResponses();

    std::size_t longest = 0;
    for (const auto& route : routes)
        longest = std::max (longest, route.impulseResponse.size());
    // Rounded up: 1000 samples in grains of 256 need (1000 + 255) / 256 = 4 partitions. At least
    // one is kept when every route is latency-only.
    partitions = std::max (1, static_cast<int> ((longest + toSize (grainSize) - 1) / toSize (grainSize)));

    stagedImpulseResponses.clear();
    stagedRates.clear();
    stagedTags.clear();

    // Inputs: routes that may share their raw input take the one of their input key.
    std::map<int, int> inputOfKey;
    numInputs = 0;
    for (auto& route : routes)
    {
        // Only routes that apply their impulse response first can share, since they read the same
        // raw signal. Keys 5 and 5 with irFirst followed by a route without it give the inputs 0,
        // 0 and 1.
        if (route.info.irFirst && route.info.input >= 0)
        {
            const auto [position, added] = inputOfKey.try_emplace (route.info.input, numInputs);
            if (added)
                ++numInputs;
            route.input = position->second;
        }
        else
        {
            route.input = numInputs++;
        }
    }

    // Route kinds: latency-only routes read a direct ring, the others a convolution input.
    std::vector<int> directOfInput (toSize (numInputs), -1), convolutionOfInput (toSize (numInputs), -1);
    convolutionRoutes = directRoutes = convolutionInputs = directInputs = 0;
    for (auto& route : routes)
    {
        const auto input = toSize (route.input);
        if (route.impulseResponse.empty())
        {
            if (directOfInput[input] < 0)
                directOfInput[input] = directInputs++;
            route.directInput = directOfInput[input];
            ++directRoutes;
        }
        else
        {
            route.convolutionRoute = convolutionRoutes++;
            if (convolutionOfInput[input] < 0)
                convolutionOfInput[input] = convolutionInputs++;
            route.convolutionInput = convolutionOfInput[input];
        }
    }

    inputSlots.assign (toSize (numInputs), InputSlot {});
    for (std::size_t i = 0; i < inputSlots.size(); ++i)
        inputSlots[i] = { convolutionOfInput[i], directOfInput[i] };

    // With latency-only routes alone there is no work for a device, so the pipeline does not
    // start.
    if (convolutionRoutes == 0)
    {
        verdict = "engine_nothing_to_process";
        return false;
    }

    // Output rows.
    outputRows.clear();
    gpuRows = 0;
    std::map<int, int> rowOfChannel;
    for (std::size_t r = 0; r < routes.size(); ++r)
    {
        auto& route = routes[r];
        const bool latencyOnly = route.convolutionRoute < 0;
        // A row is shared only by convolution routes without a post chain that go to the same
        // known channel, as their sum can be formed on the device. A latency-only row has no GPU
        // row and is read from its direct ring.
        const bool ownRow = latencyOnly || route.info.hasPostChain || route.info.output < 0 || ! shareOutputRows;

        if (ownRow)
        {
            route.outputRow = static_cast<int> (outputRows.size());
            outputRows.push_back ({ latencyOnly ? -1 : gpuRows++, static_cast<int> (r), route.info.output });
            continue;
        }

        const auto [position, added] = rowOfChannel.try_emplace (route.info.output, static_cast<int> (outputRows.size()));
        // The first route of a channel opens the row and is named as its route. When a second one
        // joins, the route becomes -1, because the row is now a sum and belongs to no single
        // route.
        if (added)
            outputRows.push_back ({ gpuRows++, static_cast<int> (r), route.info.output });
        else
            outputRows[toSize (position->second)].route = -1;
        route.outputRow = position->second;
    }

    GrainDeviceSetup setup;
    setup.inputRows = convolutionInputs;
    setup.routes = convolutionRoutes;
    setup.grainSize = grainSize;
    setup.bins = bins;
    setup.partitions = partitions;
    setup.impulseResponses.assign (toSize (convolutionRoutes), nullptr);
    setup.routeInputs.assign (toSize (convolutionRoutes), 0);
    setup.outputRows = gpuRows;
    setup.routeOutputRows.assign (toSize (convolutionRoutes), 0);
    for (const auto& route : routes)
    {
        if (route.convolutionRoute < 0)
            continue;
        const auto index = toSize (route.convolutionRoute);
        // These pointers lead into the routes' own vectors, which are emptied once prepareDevice
        // has returned; a device must have taken what it needs by then.
        setup.impulseResponses[index] = &route.impulseResponse;
        setup.routeInputs[index] = route.convolutionInput;
        setup.routeOutputRows[index] = outputRows[toSize (route.outputRow)].gpuRow;
    }

    if (! device.prepareDevice (setup, report))
    {
        verdict = isOutOfMemoryText (device.getLastErrorText()) ? "engine_out_of_vram" : "engine_device_failed";
        return false;
    }

    // Swapping with an empty vector gives the memory back, which clear would not be bound to do.
    for (auto& route : routes)
        std::vector<float>().swap (route.impulseResponse);

    if (! runSelfTest())
    {
        // Running out of memory can show as either of two codes or as text, and it gets a verdict
        // of its own.
        const bool outOfMemory = report.code == kOutOfMemoryCodeA || report.code == kOutOfMemoryCodeB || isOutOfMemoryText (report.text);
        verdict = outOfMemory ? "engine_out_of_vram" : "engine_device_failed";
        return false;
    }

    // Rings.
    const auto g = toSize (grainSize);
    // Room for the latency, two grains and two spare slots, so that results are not overwritten
    // before they are read. A grain of 512 with a latency of 1024 gives 2048 / 512 + 2 = 6 slots.
    outputSlots = static_cast<int> ((2 * static_cast<std::int64_t> (grainSize) + latency) / grainSize + 2);
    stagingRows.assign (toSize (convolutionInputs) * toSize (blockSize), 0.0f);
    stagingFilled.assign (toSize (convolutionInputs), 0);
    directFilled.assign (toSize (directInputs), 0);
    inputRing.assign (toSize (kRingSlots) * toSize (convolutionInputs) * g, 0.0f);
    grainInput.assign (toSize (convolutionInputs) * g, 0.0f);
    for (auto& entry : inputSequences)
        entry.store (-1);
    outputRing.assign (toSize (outputSlots) * toSize (gpuRows) * g, 0.0f);
    outputSequences.allocate (outputSlots);
    // A power of two lets positions wrap with a mask. A block of 256 with a latency of 1024 needs
    // 1536 samples and gets 2048.
    directRingSize = static_cast<std::int64_t> (fftconvolver::FFTConvolver::nextPowerOfTwo (toSize (2 * static_cast<std::int64_t> (blockSize) + latency)));
    directRings.assign (toSize (directRingSize) * toSize (std::max (1, directInputs)), 0.0f);

    // Positions.
    totalSamples = grainsFilled = grainsFilledAtReset = totalAtReset = 0;
    fillPosition = 0;
    // Reading starts one latency before the first sample, and positions below zero are played as
    // silence.
    readPosition = -latency;
    latestComplete.store (-1);
    nextGrain = 0;
    resetPoint.store (-1);
    acknowledgedReset = -1;
    // Requests made before this point are taken as done, as the self-test has just cleared the
    // history.
    resetApplied = resetRequested.load();
    blockStartMs = -1.0;
    missWindowStartMs = -1.0;
    missesInWindow = 0;

    // The worker reads the geometry, rings and positions without a lock, so all of them must be
    // final before it starts. The active flag follows last and opens the audio calls.
    if (! startWorker())
    {
        workerDeclined = true;
        verdict = "engine_declined";
        return false;
    }

    workerStarted = true;
    active.store (true);
    return true;
}

// Resamples the staged impulse responses in parallel. Each job writes only to its own route, so
// the jobs need no lock. A failure is rethrown on the calling thread and leaves prepare by
// exception; since prepareAttempted is already set, a later prepare declines.
void GrainPipeline::prepareRouteImpulseResponses()
{
    const int count = static_cast<int> (routes.size());
    const auto job = [this] (int index) {
        const auto r = toSize (index);
        const auto* staged = stagedImpulseResponses[r];
        if (staged == nullptr)
            return;
        auto& route = routes[r];
        // A missing rate means the response is taken to be at the session's rate already.
        const double from = stagedRates[r] > 0.0 ? stagedRates[r] : sampleRate;
        resampleImpulseResponse (*staged, stagedTags[r], route.impulseResponse, from, sampleRate);
        // An empty response would make the route latency-only further on; a single 1.0 keeps it a
        // convolution route that passes its signal unchanged.
        if (route.impulseResponse.empty())
            route.impulseResponse.assign (1, 1.0f);
        route.lengthSeconds = static_cast<double> (route.impulseResponse.size()) / sampleRate;
    };

    const auto outcome = ParallelPrepare::run (count, ParallelPrepare::machineWorkerLimit(), job);
    if (outcome.failure != nullptr)
        std::rethrow_exception (outcome.failure);
}

bool GrainPipeline::startWithPriority (juce::Thread& thread) const
{
    const double rate = sampleRate > 0.0 ? sampleRate : kFallbackRate;
    // One grain's duration is the time the scheduler is told to expect: 512 samples at 48000 Hz
    // are about 10.7 ms. If a realtime thread is refused, an ordinary one at the highest priority
    // is tried.
    const auto options = juce::Thread::RealtimeOptions {}.withPriority (kWorkerPriority).withMaximumProcessingTimeMs (grainSize / rate * 1000.0);
    return thread.startRealtimeThread (options) || thread.startThread (juce::Thread::Priority::highest);
}

bool GrainPipeline::startWorker()
{
    return startWithPriority (*this);
}

bool GrainPipeline::runSelfTest()
{
    const auto started = nowMs();
    SelfTestThread test (device, kSelfTestIterations, toSize (convolutionInputs) * toSize (grainSize),
                         toSize (grainSize) * toSize (gpuRows));

    bool ran = startWithPriority (test);
    // The test object lives on this stack frame and its thread uses the members, so the function
    // must stay here until the thread has ended. No timeout applies; the device bounds its own
    // grains.
    if (ran)
        while (test.isThreadRunning())
            juce::Thread::sleep (kSelfTestPollMs);

    selfTestMs = nowMs() - started;

    if (! ran || ! test.passed())
        return false;

    report = GrainReport {};
    return true;
}

// Accepts "out", "of" and "memory" joined by '-' or '_' in any mix. The closing check for the end
// of the text rejects longer words such as "out-of-memory-pool".
bool GrainPipeline::isOutOfMemoryText (const char* text) noexcept
{
    if (text == nullptr)
        return false;
    const char* p = skipWord (text, "out");
    p = p != nullptr ? skipJoint (p) : nullptr;
    p = p != nullptr ? skipWord (p, "of") : nullptr;
    p = p != nullptr ? skipJoint (p) : nullptr;
    p = p != nullptr ? skipWord (p, "memory") : nullptr;
    return p != nullptr && *p == '\0';
}

// --- Audio thread ------------------------------------------------------------------------

double GrainPipeline::nowMs() noexcept
{
    return juce::Time::getMillisecondCounterHiRes();
}

// Health only rises. A failed exchange reloads current, so the loop ends as soon as another thread
// has stored the same or a higher level.
void GrainPipeline::raiseHealth (int level) noexcept
{
    int current = health.load();
    while (current < level && ! health.compare_exchange_weak (current, level))
    {
    }
}

// The layout is slot, then input, then sample. All inputs of a slot are therefore contiguous, and
// run copies them in one piece starting at input 0.
float* GrainPipeline::inputSlotRow (int slot, int convolutionInput) noexcept
{
    return inputRing.data() + (toSize (slot) * toSize (convolutionInputs) + toSize (convolutionInput)) * toSize (grainSize);
}

float* GrainPipeline::outputSlotRow (int slot, int gpuRow) noexcept
{
    return outputRing.data() + (toSize (slot) * toSize (gpuRows) + toSize (gpuRow)) * toSize (grainSize);
}

void GrainPipeline::writeDirect (int directInput, std::int64_t position, const float* samples, int count) noexcept
{
    float* ring = directRings.data() + toSize (directInput) * toSize (directRingSize);
    const auto mask = directRingSize - 1;
    for (int i = 0; i < count; ++i)
        ring[toSize ((position + i) & mask)] = samples[i];
}

void GrainPipeline::zeroDirect (int directInput, std::int64_t position, std::int64_t count) noexcept
{
    float* ring = directRings.data() + toSize (directInput) * toSize (directRingSize);
    const auto mask = directRingSize - 1;
    count = std::min (count, directRingSize);
    for (std::int64_t i = 0; i < count; ++i)
        ring[toSize ((position + i) & mask)] = 0.0f;
}

// Stamps the time at the first push of a block, or in processBlock when nothing was pushed, so the
// wait budget also covers the time spent between the pushes.
void GrainPipeline::beginBlock() noexcept
{
    if (blockStartMs < 0.0)
        blockStartMs = nowMs();
}

void GrainPipeline::pushInput (int input, const float* first, int firstCount, const float* second, int secondCount) noexcept
{
    if (input < 0 || ! active.load (std::memory_order_relaxed) || input >= numInputs)
        return;
    beginBlock();

    // An empty first part is replaced by the second, so that the code below always has its leading
    // samples in first.
    if (first == nullptr || firstCount <= 0)
    {
        first = second;
        firstCount = second != nullptr ? secondCount : 0;
        second = nullptr;
        secondCount = 0;
        if (first == nullptr || firstCount <= 0)
            return;
    }

    const int k = std::min (firstCount, blockSize);
    // Together the parts fill at most one block: with a block of 256, parts of 200 and 100 give k
    // = 200 and m = 56, and the last 44 samples are dropped.
    const int m = second != nullptr && secondCount > 0 && k < blockSize ? std::min (secondCount, blockSize - k) : 0;
    const auto& slot = inputSlots[toSize (input)];

    if (slot.directInput >= 0)
    {
        // totalSamples moves on only in processBlock, so all pushes of a block land at the same
        // position, and pushing an input twice overwrites the first push.
        writeDirect (slot.directInput, totalSamples, first, k);
        if (m > 0)
            writeDirect (slot.directInput, totalSamples + k, second, m);
        // A short push leaves the rest of the block silent rather than a ring's age old.
        zeroDirect (slot.directInput, totalSamples + k + m, blockSize - k - m);
        directFilled[toSize (slot.directInput)] = 1;
    }

    if (slot.convolutionInput >= 0)
    {
        // Convolution inputs wait in a staging row because the block may straddle two grains or
        // follow a reset, and only processBlock knows where it goes.
        float* row = stagingRows.data() + toSize (slot.convolutionInput) * toSize (blockSize);
        std::memcpy (row, first, sizeof (float) * toSize (k));
        if (m > 0)
            std::memcpy (row + k, second, sizeof (float) * toSize (m));
        std::fill (row + k + m, row + blockSize, 0.0f);
        stagingFilled[toSize (slot.convolutionInput)] = 1;
    }
}

bool GrainPipeline::processBlock (int count, bool nonRealtime) noexcept
{
    if (! active.load (std::memory_order_relaxed))
        return false;

    const auto requested = resetRequested.load();
    // A reset drops the partly filled grain and starts again at its beginning. With 10 grains
    // filled, grain 10 becomes the first of the new stretch, and resetPoint tells the pipeline
    // thread to clear the device's history when it gets there.
    if (requested != resetApplied)
    {
        resetApplied = requested;
        grainsFilledAtReset = grainsFilled;
        totalAtReset = totalSamples;
        fillPosition = 0;
        readPosition = -latency;
        resetPoint.store (grainsFilled);
    }

    beginBlock();
    const double blockStart = blockStartMs;
    blockStartMs = -1.0; // the next block starts afresh

    if (count <= 0)
        return true;

    // Staging rows and direct rings are sized for blockSize, so a larger block cannot be taken
    // over. Silence is stored in its place, which keeps the positions moving by count.
    const bool oversized = count > blockSize;
    for (int d = 0; d < directInputs; ++d)
        if (oversized || directFilled[toSize (d)] == 0)
            zeroDirect (d, totalSamples, count);

    if (oversized)
        raiseHealth (kHealthFailed);

    // Counted from the last reset. With a latency of 512 and blocks of 256, the first blocks read
    // from -512, -256 and then 0.
    readPosition = totalSamples - (totalAtReset + latency);

    // Fill grains.
    int placed = 0;
    while (placed < count)
    {
        // With 500 of 512 samples filled, a block of 256 is split into 12 samples that finish this
        // grain and 244 that open the next.
        const int take = std::min (grainSize - fillPosition, count - placed);
        const int slot = static_cast<int> (grainsFilled % kRingSlots);

        // The slot is being rewritten: the pipeline thread must not take its old grain.
        if (fillPosition == 0)
        {
            inputSequences[toSize (slot)].store (-1, std::memory_order_relaxed);
            // Pairs with the acquire fence after the copy in run: a copy that picked up any new
            // sample also sees that the entry has changed and is thrown away.
            std::atomic_thread_fence (std::memory_order_release);
        }

        for (int i = 0; i < convolutionInputs; ++i)
        {
            float* destination = inputSlotRow (slot, i) + fillPosition;
            if (oversized || stagingFilled[toSize (i)] == 0)
                std::fill (destination, destination + take, 0.0f);
            else
                std::memcpy (destination, stagingRows.data() + toSize (i) * toSize (blockSize) + toSize (placed), sizeof (float) * toSize (take));
        }

        fillPosition += take;
        placed += take;

        if (fillPosition == grainSize)
        {
            // The release store publishes the samples, and the entry is set before latestComplete,
            // so a reader that sees the new count finds the slot already marked.
            inputSequences[toSize (slot)].store (grainsFilled, std::memory_order_release);
            latestComplete.store (grainsFilled, std::memory_order_release);
            ++grainsFilled;
            fillPosition = 0;
            grainReady.signal();
        }
    }

    std::fill (stagingFilled.begin(), stagingFilled.end(), std::uint8_t { 0 });
    std::fill (directFilled.begin(), directFilled.end(), std::uint8_t { 0 });
    totalSamples += count;

    if (oversized || stalled.load())
        return false;

    // The whole block still lies within the latency, so no grain is needed for it.
    if (readPosition + count <= 0)
        return true;

    // Every grain the block touches must be back: position 384 with 256 samples ends at 639, which
    // in grains of 512 needs grains 0 and 1.
    const auto firstGrain = std::max<std::int64_t> (readPosition, 0) / grainSize;
    const auto lastGrain = (readPosition + count - 1) / grainSize;

    for (auto g = firstGrain; g <= lastGrain; ++g)
    {
        const auto s = grainsFilledAtReset + g;
        if (outputSequences[toSize (s % outputSlots)].load (std::memory_order_acquire) == s)
            continue;
        // The input of this grain is not complete yet, so the device cannot have started it and
        // waiting would gain nothing. It is not counted as a late grain.
        if (latestComplete.load (std::memory_order_acquire) < s)
            return false;

        const double now = nowMs();
        const double budget = waitBudgetMs (count, nonRealtime, now - blockStart);
        lastWaitBudgetMs = budget;
        if (budget > 0.0 && waitForGrain (s, now + budget))
            continue;

        // The wait can also end early because a grain was skipped, the device failed or the thread
        // is stopping; only a wait that used up its whole budget marks the device as stalled.
        if (nonRealtime)
        {
            // An offline render waited for the device as long as it may: the device is
            // taken to have stopped.
            if (nowMs() >= now + budget)
            {
                stalled.store (true);
                raiseHealth (kHealthFailed);
            }
        }
        else
        {
            countRealtimeMiss (now);
        }
        return false;
    }
    return true;
}

// Gives what is left of the allowed wait after the time the block has already used. The realtime
// limit is a share of the block's own duration, which for 480 samples at 48000 Hz is 10 ms.
double GrainPipeline::waitBudgetMs (int count, bool nonRealtime, double usedMs) const noexcept
{
    if (nonRealtime)
        return std::max (0.0, waitBoundMs - usedMs);
    // With a latency allowance the grain was complete a block ago: it is back, or late.
    if (! zeroAllowance)
        return 0.0;
    const double periodMs = static_cast<double> (count) / sampleRate * 1000.0;
    return std::max (0.0, kRealtimeWaitShare * periodMs - usedMs);
}

void GrainPipeline::countRealtimeMiss (double now) noexcept
{
    lateGrainMisses.fetch_add (1);
    raiseHealth (kHealthDegraded);
    // The window opens at a miss and is restarted by the first miss after it has run out, so
    // misses spread far apart do not add up.
    if (missWindowStartMs < 0.0 || now - missWindowStartMs > kMissWindowMs)
    {
        missWindowStartMs = now;
        missesInWindow = 0;
    }
    // The exchange lets only the first crossing raise the health level. Blocks are still processed
    // afterwards, with the status text telling of the late grains.
    if (++missesInWindow >= kMissesToDecline && ! declined.exchange (true))
        raiseHealth (kHealthFailed);
}

bool GrainPipeline::waitForGrain (std::int64_t sequence, double deadlineMs) noexcept
{
    if (! isThreadRunning() || threadShouldExit() || deviceFailed.load())
        return false;

    // Announced before the entry is checked, because run signals a finished grain only while
    // someone waits.
    waiters.fetch_add (1);
    const auto skippedAtStart = grainsSkipped.load();
    bool arrived = true;
    auto& entry = outputSequences[toSize (sequence % outputSlots)];

    while (entry.load (std::memory_order_acquire) != sequence)
    {
        // A changed skip count may mean that the awaited grain was dropped and will not come, so
        // the wait is given up without looking which one it was.
        if (threadShouldExit() || deviceFailed.load() || grainsSkipped.load() != skippedAtStart)
        {
            arrived = false;
            break;
        }
        const double left = deadlineMs - nowMs();
        if (left <= 0.0)
        {
            arrived = false;
            break;
        }
        // Waiting in slices bounds the cost of a missed signal, and of the skips that send none,
        // to one slice before the conditions are looked at again.
        grainDone.wait (std::min (kWaitSliceMs, left));
    }

    waiters.fetch_sub (1);
    return arrived;
}

// Copies one output row for the block that processBlock has just set up, at most blockSize
// samples. Whatever is not available, because of latency, a late grain or a rewritten slot, is
// filled with silence, so those m samples are always written once the opening checks have passed.
void GrainPipeline::readOutput (int row, float* buffer, int count) noexcept
{
    if (row < 0 || count <= 0 || buffer == nullptr || ! active.load (std::memory_order_relaxed) || row >= getNumOutputRows())
        return;

    const int m = std::min (count, blockSize);
    const auto p = readPosition;
    const auto& outputRow = outputRows[toSize (row)];

    if (outputRow.gpuRow < 0)
    {
        const int direct = outputRow.route >= 0 ? routes[toSize (outputRow.route)].directInput : -1;
        if (direct < 0)
        {
            std::fill (buffer, buffer + m, 0.0f);
            return;
        }
        const float* ring = directRings.data() + toSize (direct) * toSize (directRingSize);
        const auto mask = directRingSize - 1;
        // A latency-only route is a plain delay. Adding totalAtReset turns the position since the
        // reset into the absolute one used for writing, and samples from before the reset stay
        // silent.
        for (int j = 0; j < m; ++j)
            buffer[j] = p + j < 0 ? 0.0f : ring[toSize ((p + j + totalAtReset) & mask)];
        return;
    }

    int j = 0;
    while (j < m)
    {
        const auto d = p + j;
        if (d < 0)
        {
            const int zeros = static_cast<int> (std::min<std::int64_t> (m - j, -d));
            std::fill (buffer + j, buffer + j + zeros, 0.0f);
            j += zeros;
            continue;
        }

        // Grains are counted from the reset. With grains of 512 and 10 grains filled at the reset,
        // d = 700 lies in grain 11 at offset 188, which leaves up to 324 samples to take from this
        // slot.
        const auto s = d / grainSize + grainsFilledAtReset;
        const int offset = static_cast<int> (d % grainSize);
        const int length = std::min (grainSize - offset, m - j);
        const int slot = static_cast<int> (s % outputSlots);
        auto& entry = outputSequences[toSize (slot)];

        if (entry.load (std::memory_order_acquire) == s)
        {
            std::memcpy (buffer + j, outputSlotRow (slot, outputRow.gpuRow) + offset, sizeof (float) * toSize (length));
            // A slot rewritten meanwhile (possible only far behind) reads as silence.
            std::atomic_thread_fence (std::memory_order_acquire);
            if (entry.load (std::memory_order_relaxed) != s)
                std::fill (buffer + j, buffer + j + length, 0.0f);
        }
        else
        {
            std::fill (buffer + j, buffer + j + length, 0.0f);
        }
        j += length;
    }
}

// --- Any thread --------------------------------------------------------------------------

const char* GrainPipeline::getStatusText() const noexcept
{
    // The gravest condition wins: a stopped device hides late grains, and both hide the verdict
    // left by the preparation.
    if (deviceFailed.load() || stalled.load())
        return kDeviceStoppedStatus;
    if (declined.load())
        return kLateGrainsStatus;
    return verdict != nullptr ? verdict : "";
}

void GrainPipeline::setParked (bool shouldPark) noexcept
{
    parked.store (shouldPark);
    // A parked thread waits without a timeout, so it has to be woken once to return to its timed
    // waits.
    if (! shouldPark)
        grainReady.signal();
}

int GrainPipeline::getInputForRoute (int route) const noexcept
{
    const auto* entry = getRoute (route);
    return entry != nullptr ? entry->input : -1;
}

int GrainPipeline::getRowForRoute (int route) const noexcept
{
    const auto* entry = getRoute (route);
    return entry != nullptr ? entry->outputRow : -1;
}

int GrainPipeline::getRouteForRow (int row) const noexcept
{
    const auto* entry = getOutputRow (row);
    // The result is also -1 for a row shared by several routes, not just for a row that does not
    // exist.
    return entry != nullptr ? entry->route : -1;
}

double GrainPipeline::getRouteTailSeconds (int route) const noexcept
{
    const auto* entry = getRoute (route);
    return entry != nullptr ? entry->lengthSeconds : 0.0;
}

const GrainPipeline::RouteEntry* GrainPipeline::getRoute (int route) const noexcept
{
    return route >= 0 && route < getNumRoutes() ? &routes[toSize (route)] : nullptr;
}

const GrainPipeline::OutputRow* GrainPipeline::getOutputRow (int row) const noexcept
{
    return row >= 0 && row < getNumOutputRows() ? &outputRows[toSize (row)] : nullptr;
}

std::int64_t GrainPipeline::getHostBytes() const noexcept
{
    // Capacities, not sizes, since they are what the memory holds. The routes add nothing after a
    // successful preparation, because their responses have been released by then.
    std::size_t floats = stagingRows.capacity() + inputRing.capacity() + outputRing.capacity() + directRings.capacity()
                       + grainInput.capacity();
    for (const auto& route : routes)
        floats += route.impulseResponse.capacity();
    return static_cast<std::int64_t> (floats * sizeof (float));
}

// --- Pipeline thread ---------------------------------------------------------------------

void GrainPipeline::run()
{
    const auto g = toSize (grainSize);
    const auto rowFloats = toSize (convolutionInputs) * g;

    while (! threadShouldExit())
    {
        // A negative time waits until signalled. A parked thread is still woken by every completed
        // grain.
        grainReady.wait (parked.load() ? -1.0 : static_cast<double> (kIdleWaitMs));

        // One wake may stand for several grains, so all that are complete are worked off before
        // the next wait.
        while (! threadShouldExit() && ! deviceFailed.load() && nextGrain <= latestComplete.load (std::memory_order_acquire))
        {
            const auto latest = latestComplete.load (std::memory_order_acquire);
            // At this distance the grain being filled shares its slot with nextGrain. With 8
            // slots, latest 20 and next 13, grain 21 falls into the slot of 13, so the thread
            // moves on to 14.
            if (latest - nextGrain >= kRingSlots - 1)
            {
                // The audio thread is about to overwrite the oldest waiting grain.
                nextGrain = latest - kRingSlots + 2;
                grainsSkipped.fetch_add (1);
                raiseHealth (kHealthDegraded);
            }

            const int slot = static_cast<int> (nextGrain % kRingSlots);
            auto& entry = inputSequences[toSize (slot)];

            if (entry.load (std::memory_order_acquire) == nextGrain)
            {
                // The device works on a private copy, so the audio thread may refill the slot
                // while the grain is being convolved.
                std::memcpy (grainInput.data(), inputSlotRow (slot, 0), sizeof (float) * rowFloats);
                std::atomic_thread_fence (std::memory_order_acquire);

                if (entry.load (std::memory_order_relaxed) != nextGrain)
                {
                    // Refilled while being copied: the grain is lost like a skipped one.
                    grainsSkipped.fetch_add (1);
                    raiseHealth (kHealthDegraded);
                }
                else
                {
                    const auto point = resetPoint.load();
                    // The reset goes with the first grain at or after the point and is repeated
                    // with the following ones until the device confirms it. Without any reset the
                    // point is -1, equal to acknowledgedReset, and nothing is asked.
                    const bool reset = nextGrain >= point && acknowledgedReset < point;
                    const int outputSlot = static_cast<int> (nextGrain % outputSlots);
                    auto& done = outputSequences[toSize (outputSlot)];

                    // The slot is marked invalid before the device writes into it. The fence pairs
                    // with the one in readOutput, which checks the entry again after copying.
                    done.store (-1, std::memory_order_relaxed);
                    std::atomic_thread_fence (std::memory_order_release);

                    const auto result = device.processGrain (nextGrain, reset, grainInput.data(), outputSlotRow (outputSlot, 0));
                    if (reset && result.resetDone)
                        acknowledgedReset = point;

                    if (! result.ok)
                    {
                        raiseHealth (kHealthFailed);
                        // Stored before the signal, so that a waiter woken by it sees the failure
                        // and gives up. The inner loop takes no further grain after this.
                        deviceFailed.store (true);
                        grainDone.signal();
                        break;
                    }

                    // Publishes the finished rows: a reader that sees this number also sees the
                    // samples the device wrote.
                    done.store (nextGrain, std::memory_order_release);
                    if (waiters.load() > 0)
                        grainDone.signal();
                }
            }

            ++nextGrain;
        }
    }
}
} // namespace RezovErizo::Gpu
