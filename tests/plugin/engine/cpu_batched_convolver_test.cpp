/*
 * These tests drive a CPU convolver the way an engine would: routes are registered, prepare runs
 * once, then each block pushes its feeds, processes one batch and reads the taps. A route's slot
 * takes its input from a feed and puts its output on a tap; routes may share a feed and, with
 * merging on, a tap. Helpers at the top build descriptors, prepared convolvers and block loops for
 * the unmerged tests, which mostly compare a tap with the same impulse response run through a
 * stage alone. Further tests cover thread use, shared blocks, and a set of prepared responses
 * handed from one build to the next. The parameterized suite at the end checks merged taps against
 * a direct convolution in double precision.
 */
#include "ir_stage_test_support.h"

#include "plugin/engine/cpu_batched_convolver.h"
#include "plugin/snapshots/share/shared_blocks.h"
#include "plugin/snapshots/share/shared_spectra_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr double kRate = 48000.0;
// The block that preparedConvolver prepares for and the piece size runBatches cuts its signals
// into. A test that needs another block has to build its convolver and its loop by hand.
constexpr int kBlock = 256;

// irFirst decides the feed: true lets the route share its input's feed, false gives it one of its
// own. stepIndex becomes the third part of the route's key in a prepared set, after input and
// output.
RouteDescriptor routeFrom (int input, int output, bool irFirst, int stepIndex = 0)
{
    RouteDescriptor descriptor;
    descriptor.irInput = input;
    descriptor.irOutput = output;
    descriptor.irSpecIndex = stepIndex;
    descriptor.input = input;
    descriptor.output = output;
    descriptor.irFirst = irFirst;
    // Only a negative output marks stages after the response here; the merged tests overwrite this
    // field from their own case data.
    descriptor.hasPostChain = output < 0;
    return descriptor;
}

struct Route
{
    // preparedConvolver registers the address of taps, not a copy, so a Route must stay alive and
    // unmoved until prepare has returned.
    RouteDescriptor descriptor;
    std::vector<float> taps; // empty: registered without an impulse response
};

// The order matters: routes first, then the adopted set and the sharing mode, and prepare last,
// because prepare acts on all of them. A failed prepare is recorded as a test failure, but the
// convolver is still returned.
std::unique_ptr<CpuBatchedConvolver> preparedConvolver (const std::vector<Route>& routes, bool share = false,
                                                        std::shared_ptr<const PreparedIrSet> set = nullptr,
                                                        ParallelPrepare::ThreadStarter starter = {})
{
    auto convolver = std::make_unique<CpuBatchedConvolver> (std::move (starter));
    for (const auto& route : routes)
        convolver->registerRoute (route.taps.empty() ? nullptr : &route.taps, 0, route.descriptor, kRate);
    // Moving the pointer leaves the convolver as the holder of this reference, so a test can tell
    // from the use count whether prepare let go of it.
    if (set != nullptr)
        convolver->adoptPreparedIrSet (std::move (set));
    convolver->setShareSpectra (share);
    EXPECT_TRUE (convolver->prepare (kBlock, kRate, nullptr));
    return convolver;
}

/** Runs blocks through the convolver, each feed getting the signal of its key (the slot's
    input for shared feeds), and collects every tap. */
std::vector<std::vector<float>> runBatches (CpuBatchedConvolver& convolver, const std::map<int, std::vector<float>>& feedSignals,
                                            std::size_t total)
{
    // Feeds missing from feedSignals are not pushed at all. Each signal needs at least total
    // samples, since the loop reads it without a length check.
    std::vector<std::vector<float>> taps (static_cast<std::size_t> (convolver.getTapCount()), std::vector<float> (total));
    for (std::size_t done = 0; done < total; done += kBlock)
    {
        // The last piece may be short: 30000 samples make 117 blocks of 256 and a final one of 48.
        const int count = static_cast<int> (std::min<std::size_t> (kBlock, total - done));
        for (const auto& [feed, signal] : feedSignals)
            convolver.pushFeed (feed, signal.data() + done, count);
        EXPECT_TRUE (convolver.processBatch (count, false));
        for (int tap = 0; tap < convolver.getTapCount(); ++tap)
            convolver.readTap (tap, taps[std::size_t (tap)].data() + done, count);
    }
    return taps;
}

/** Three routes from input 0 that start with their impulse response, one from input 0 with
    a stage before it, one from input 1, one route without an impulse response from input 2. */
std::vector<Route> mixedRoutes()
{
    // The tests rely on this order, because slots follow registration: slot 3 is the route with a
    // stage before its response (key 0, 3, 1) and slot 5 the one without a response.
    return {
        { routeFrom (0, 0, true), decayingNoise (3000, 71) },
        { routeFrom (0, 1, true), decayingNoise (9000, 72) },
        { routeFrom (0, 2, true), decayingNoise (500, 73) },
        { routeFrom (0, 3, false, 1), decayingNoise (6000, 74) },
        { routeFrom (1, 1, true), decayingNoise (7000, 75) },
        { routeFrom (2, 2, true), {} },
    };
}

TEST (CpuBatchedConvolver, RoutesStartingWithTheirImpulseResponseShareTheInputsFeed)
{
    auto convolver = preparedConvolver (mixedRoutes());
    EXPECT_EQ (convolver->getSlotCount(), 6);
    EXPECT_EQ (convolver->getFeedCount(), 4);
    // Feeds are numbered as they are first needed. Slots 0 to 2 share input 0's feed, slot 3 also
    // reads input 0 but needs a feed of its own for the output of its earlier stage, and inputs 1
    // and 2 bring feeds 2 and 3.
    const std::vector<int> feeds { 0, 0, 0, 1, 2, 3 };
    for (int slot = 0; slot < 6; ++slot)
    {
        EXPECT_EQ (convolver->getSlotFeed (slot), feeds[std::size_t (slot)]) << slot;
        EXPECT_EQ (convolver->getSlotTap (slot), slot);
        EXPECT_EQ (convolver->getTapSlot (slot), slot);
    }
    EXPECT_EQ (convolver->getTapCount(), 6);
    // The indices just outside the valid range 0 to 5 on either side: lookups answer -1 and the
    // tail length answers zero.
    for (const int outside : { -1, 6 })
    {
        EXPECT_EQ (convolver->getSlotFeed (outside), -1);
        EXPECT_EQ (convolver->getSlotTap (outside), -1);
        EXPECT_EQ (convolver->getTapSlot (outside), -1);
        EXPECT_EQ (convolver->getSlotTailSeconds (outside), 0.0);
    }
}

TEST (CpuBatchedConvolver, ThreeSharedRoutesAndOnePreChainRouteGiveTwoFeeds)
{
    auto convolver = preparedConvolver ({ { routeFrom (0, 0, true), decayingNoise (100, 76) },
                                          { routeFrom (0, 1, true), decayingNoise (100, 77) },
                                          { routeFrom (0, 2, true), decayingNoise (100, 78) },
                                          { routeFrom (0, 3, false), decayingNoise (100, 79) } });
    EXPECT_EQ (convolver->getFeedCount(), 2);
    EXPECT_EQ (convolver->getSlotFeed (3), 1);
}

TEST (CpuBatchedConvolver, RouteWithANegativeInputGetsAFeedOfItsOwn)
{
    // Both routes start with their response and name the same input, which would give one feed if
    // -1 were treated like a real channel. Two feeds show that a negative input is not used as a
    // sharing key.
    auto convolver = preparedConvolver ({ { routeFrom (-1, 0, true), decayingNoise (100, 80) },
                                          { routeFrom (-1, 1, true), decayingNoise (100, 81) } });
    EXPECT_EQ (convolver->getFeedCount(), 2);
}

TEST (CpuBatchedConvolver, EveryTapEqualsItsRoutesStageAlone)
{
    const auto routes = mixedRoutes();
    auto convolver = preparedConvolver (routes);
    const std::size_t total = 30000;
    // The keys are feed numbers, not inputs. Feed 1 belongs to slot 3 alone, so its noise stands
    // for what the stage before that response would deliver.
    const std::map<int, std::vector<float>> feedSignals { { 0, noise (total, 82) }, { 1, noise (total, 83) },
                                                          { 2, noise (total, 84) }, { 3, noise (total, 85) } };
    const auto taps = runBatches (*convolver, feedSignals, total);

    for (int slot = 0; slot < 6; ++slot)
    {
        const auto& input = feedSignals.at (convolver->getSlotFeed (slot));
        const auto& route = routes[std::size_t (slot)];
        if (route.taps.empty())
        {
            // Exact equality is right here, as no arithmetic touches the samples of a route
            // without a response.
            EXPECT_EQ (taps[std::size_t (slot)], input) << "a route without an impulse response passes its feed";
            EXPECT_EQ (convolver->getSlotStage (slot), nullptr);
            continue;
        }
        // The reference stage gets the same taps, rate and block size, so both sides partition the
        // response alike and only rounding may separate them.
        auto alone = preparedStage (route.taps, kRate, kBlock, false);
        EXPECT_LT (maxAbsDifference (taps[std::size_t (slot)], runStage (*alone, input, kBlock)), 1e-6) << slot;
        // The tail is the response's length in time: 3000 taps at 48000 Hz give 0.0625 seconds.
        EXPECT_DOUBLE_EQ (convolver->getSlotTailSeconds (slot), double (route.taps.size()) / kRate);
    }
}

TEST (CpuBatchedConvolver, FeedNotPushedLeavesItsSlotsAsTheyWere)
{
    const std::vector<Route> routes { { routeFrom (0, 0, true), decayingNoise (3000, 86) },
                                      { routeFrom (1, 1, true), decayingNoise (3000, 87) } };
    auto convolver = preparedConvolver (routes);
    const auto x = noise (3 * kBlock, 88);
    std::vector<float> before (kBlock), after (kBlock), other (kBlock);

    // The first batch feeds both slots, so that slot 0 has an output which the next batch could
    // wrongly change.
    convolver->pushFeed (0, x.data(), kBlock);
    convolver->pushFeed (1, x.data(), kBlock);
    convolver->processBatch (kBlock, false);
    convolver->readTap (0, before.data(), kBlock);

    // Only feed 1 gets its second block. Slot 0 must neither run on silence nor on its old input
    // again, so its tap has to read back bit for bit as before.
    convolver->pushFeed (1, x.data() + kBlock, kBlock);
    convolver->processBatch (kBlock, false);
    convolver->readTap (0, after.data(), kBlock);
    EXPECT_EQ (after, before);

    // The skipped block never reached the stage: its next block is the stage's second.
    convolver->pushFeed (0, x.data() + kBlock, kBlock);
    convolver->processBatch (kBlock, false);
    convolver->readTap (0, after.data(), kBlock);
    auto alone = preparedStage (routes[0].taps, kRate, kBlock, false);
    // The reference runs the first two blocks without a gap, and its second half is what slot 0
    // must now give. Had the skipped batch advanced slot 0, its history would sit one block too
    // far back and this would differ.
    const auto expected = runStage (*alone, { x.begin(), x.begin() + 2 * kBlock }, kBlock);
    EXPECT_LT (maxAbsDifference (after, { expected.begin() + kBlock, expected.end() }), 1e-6);
}

TEST (CpuBatchedConvolver, AfterMarkReusedTheNextBatchStartsFromSilence)
{
    auto convolver = preparedConvolver (mixedRoutes());
    // Longer than the longest response (9000 taps), so the stages' whole histories are filled when
    // the run ends. Anything markReused left behind would sound in the first samples of the second
    // run.
    const std::size_t total = 12000;
    const std::map<int, std::vector<float>> feedSignals { { 0, noise (total, 89) }, { 1, noise (total, 90) },
                                                          { 2, noise (total, 91) }, { 3, noise (total, 92) } };
    const auto first = runBatches (*convolver, feedSignals, total);
    convolver->markReused();
    const auto second = runBatches (*convolver, feedSignals, total);
    for (std::size_t tap = 0; tap < first.size(); ++tap)
        EXPECT_LT (maxAbsDifference (first[tap], second[tap]), 1e-6) << tap;
}

TEST (CpuBatchedConvolver, BadArgumentsOnTheAudioThreadAreIgnored)
{
    auto convolver = preparedConvolver (mixedRoutes());
    const auto x = noise (kBlock, 93);
    convolver->pushFeed (-1, x.data(), kBlock);
    // The feed count is one past the last valid feed index.
    convolver->pushFeed (convolver->getFeedCount(), x.data(), kBlock);
    convolver->pushFeed (0, nullptr, kBlock);
    // x holds just 256 samples, so the clipping also keeps the copy from reading past its end.
    convolver->pushFeed (0, x.data(), 100000); // clipped to the block
    // Neither a negative nor an oversized count makes a batch fail: both calls still report true,
    // with the wait flag off and on.
    EXPECT_TRUE (convolver->processBatch (-3, false));
    EXPECT_TRUE (convolver->processBatch (100000, true));
    // A marker value no call may overwrite. The reads below use slots on both sides of the valid
    // range, a null destination and a negative count, so all 256 samples must still be 5.
    std::vector<float> out (kBlock, 5.0f);
    convolver->readSlot (-1, out.data(), kBlock);
    convolver->readSlot (6, out.data(), kBlock);
    convolver->readTap (0, nullptr, kBlock);
    convolver->readTap (0, out.data(), -4);
    EXPECT_TRUE (std::all_of (out.begin(), out.end(), [] (float v) { return v == 5.0f; }));
}

TEST (CpuBatchedConvolver, NeverDeclinesAndReportsNoDeviceFigures)
{
    auto convolver = preparedConvolver (mixedRoutes());
    EXPECT_STREQ (convolver->getStatusText(), "");
    EXPECT_FALSE (convolver->isAccelerated());
    EXPECT_FALSE (convolver->wantsEveryFeed());
    EXPECT_EQ (convolver->getLatencySamples(), 0);
    EXPECT_EQ (convolver->takeMissCount(), 0);
    EngineStatus status;
    // A marker: fillEngineStatus has to return false and leave the record alone, so the 9 must
    // survive the call.
    status.renderBlocks = 9;
    EXPECT_FALSE (convolver->fillEngineStatus (status));
    EXPECT_EQ (status.renderBlocks, 9);
    const auto figures = convolver->getPreparedFigures();
    EXPECT_EQ (figures.hostBytes, 0u);
    EXPECT_EQ (figures.deviceBytes, 0u);
    EXPECT_FALSE (figures.unifiedMemory);
    const auto facts = convolver->getDeviceReport();
    EXPECT_EQ (facts.sampleRate, 0.0);
    EXPECT_EQ (facts.blockSize, 0);
    EXPECT_TRUE (facts.device.isEmpty());
    DeviceMemoryFacts health;
    EXPECT_FALSE (convolver->queryDeviceHealth (health));
    // The request is ignored; the convolver stays awake and isDormant keeps answering false.
    convolver->setDormant (true);
    EXPECT_FALSE (convolver->isDormant());
}

TEST (EngineStatus, FreshRecordIsIdleWithEverythingElseZero)
{
    const EngineStatus status;
    EXPECT_EQ (status.hybridMode, HybridMode::twoStageHead);
    EXPECT_EQ (status.state, "idle");
    EXPECT_EQ (status.workerPriority, "inherited");
    EXPECT_EQ (status.lastResult, "ok");
    EXPECT_EQ (status.selfTestResult, "not-run");
    EXPECT_EQ (status.renderMisses, 0);
    EXPECT_EQ (status.deadlineMs, 0.0);
    EXPECT_FALSE (status.watchdogTripped);
}

TEST (CpuBatchedConvolver, StageFailureAbortsPrepareWithItsException)
{
    // This convolver has been prepared once already, so its stages are ready and the call below is
    // their second preparation.
    auto convolver = preparedConvolver (mixedRoutes());
    try
    {
        convolver->prepare (kBlock, kRate, nullptr);
        // Reached only if no exception came out of prepare. An exception of another type would
        // pass the handler below and fail the test as well.
        FAIL() << "stages refuse a second preparation";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_NE (std::string (error.what()).find ("prepare() called twice"), std::string::npos);
    }
}

TEST (CpuBatchedConvolver, PreparesOnAtMostEightThreads)
{
    std::vector<Route> routes;
    // Twenty routes are more than the eight threads allowed, so it is the thread limit and not the
    // amount of work that bounds the count.
    for (int i = 0; i < 20; ++i)
        routes.push_back ({ routeFrom (i, i, true), decayingNoise (2000, 100 + unsigned (i)) });
    int started = 0;
    auto convolver = preparedConvolver (routes, false, nullptr, [&] (std::function<void()> body) {
        ++started;
        return std::thread (std::move (body));
    });
    // The calling thread does a share of the work itself, so one thread fewer than the limit is
    // started: 7 for a limit of 8, none for a limit of 1.
    EXPECT_EQ (started, ParallelPrepare::machineWorkerLimit() - 1);
    EXPECT_LE (started, 7);
    for (int slot = 0; slot < 20; ++slot)
        EXPECT_TRUE (convolver->getSlotStage (slot)->isReady()) << slot;
}

int threadsOfThisProcess()
{
    // Linux lists one directory per live thread under this path. The count covers the whole
    // process, so only the difference between two calls says something about the code run between
    // them.
    int threads = 0;
    for (const auto& entry : std::filesystem::directory_iterator ("/proc/self/task"))
        threads += entry.is_directory() ? 1 : 0;
    return threads;
}

TEST (CpuBatchedConvolver, LongTailsOfManyRoutesShareABoundedSetOfWorkers)
{
    // A full 12 x 12 matrix: 144 routes, each with a long tail (more than twice the tail
    // block of 2048). A thread per route would make 144.
    std::vector<Route> routes;
    // The seeds run from 200 to 343, one per route, so no two routes have the same response.
    for (int input = 0; input < 12; ++input)
        for (int output = 0; output < 12; ++output)
            routes.push_back ({ routeFrom (input, output, true), decayingNoise (5000, 200 + unsigned (input * 12 + output)) });
    const int before = threadsOfThisProcess();
    auto convolver = preparedConvolver (routes);
    // Counted after prepare has returned: helper threads of the preparation must be gone by then,
    // and what remains must fit the pool's limit.
    EXPECT_LE (threadsOfThisProcess() - before, TailWorkerPool::kMaxThreads);

    // And every route still sounds as its stage alone.
    const auto x = noise (6 * 2048, 201);
    // Twelve routes share each input's feed, so the 144 slots fill only 12 entries, all with the
    // same signal.
    std::map<int, std::vector<float>> feeds;
    for (int slot = 0; slot < convolver->getSlotCount(); ++slot)
        feeds[convolver->getSlotFeed (slot)] = x;
    const auto taps = runBatches (*convolver, feeds, x.size());
    // The first route, one from the middle (slot 77 is input 6, output 5) and the last. Exact
    // equality shows that running tails on shared workers changes no bit of the result.
    for (const int slot : { 0, 77, 143 })
    {
        auto alone = preparedStage (routes[std::size_t (slot)].taps, kRate, kBlock, false);
        EXPECT_EQ (taps[std::size_t (slot)], runStage (*alone, x, kBlock)) << slot;
    }
}

TEST (CpuBatchedConvolver, AHostBlockOfTwoTailBlocksWaitsForTheJobItPostedItself)
{
    // A batch holds the workers' wake-up until its routes have posted their tail jobs.
    // With a host block of 16384 the tail block is 8192, so every batch posts a route's
    // job and then waits for that very job within the same call: the wait must wake the
    // pool, and each route still sounds as its stage alone.
    constexpr int block = 16384;
    // Both responses are longer than twice the tail block (2 x 8192 = 16384), so each route has a
    // long tail and posts jobs to the pool.
    const std::vector<Route> routes { { routeFrom (0, 0, true), decayingNoise (20000, 301) },
                                      { routeFrom (1, 1, true), decayingNoise (18000, 302) } };
    // Built by hand, because preparedConvolver would prepare for 256 samples and runBatches would
    // cut its calls to that size.
    auto convolver = std::make_unique<CpuBatchedConvolver>();
    for (const auto& route : routes)
        convolver->registerRoute (&route.taps, 0, route.descriptor, kRate);
    ASSERT_TRUE (convolver->prepare (block, kRate, nullptr));

    // Four host blocks, which is eight tail blocks, so jobs from earlier batches also contribute
    // to later output.
    const std::size_t total = 4 * block;
    const std::vector<std::vector<float>> inputs { noise (total, 303), noise (total, 304) };
    std::vector<std::vector<float>> taps (2, std::vector<float> (total));
    for (std::size_t done = 0; done < total; done += block)
    {
        for (int slot = 0; slot < 2; ++slot)
            convolver->pushFeed (convolver->getSlotFeed (slot), inputs[std::size_t (slot)].data() + done, block);
        ASSERT_TRUE (convolver->processBatch (block, false));
        for (int slot = 0; slot < 2; ++slot)
            convolver->readTap (slot, taps[std::size_t (slot)].data() + done, block);
    }
    for (int slot = 0; slot < 2; ++slot)
    {
        auto alone = preparedStage (routes[std::size_t (slot)].taps, kRate, block, false);
        EXPECT_EQ (taps[std::size_t (slot)], runStage (*alone, inputs[std::size_t (slot)], block)) << slot;
    }
}

TEST (CpuBatchedConvolver, RefusedPreparationThreadsLeaveTheWorkToTheCaller)
{
    std::vector<Route> routes;
    for (int i = 0; i < 6; ++i)
        routes.push_back ({ routeFrom (i, i, true), decayingNoise (2000, 120 + unsigned (i)) });
    int attempts = 0;
    // The starter refuses as the system does when it has no thread to give. The return type must
    // be written out: a body that only throws would otherwise be deduced to return void, which
    // doesn't fit a starter that hands back a thread.
    auto convolver = preparedConvolver (routes, false, nullptr, [&] (std::function<void()>) -> std::thread {
        ++attempts;
        throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again));
    });
    // After the first refusal no further thread may be asked for. There is no attempt at all where
    // the limit leaves the whole work to the caller.
    EXPECT_LE (attempts, 1);
    for (int slot = 0; slot < 6; ++slot)
        EXPECT_TRUE (convolver->getSlotStage (slot)->isReady()) << slot;
}

TEST (CpuBatchedConvolver, RoutesWithTheSameImpulseResponseShareOneBlock)
{
    const auto taps = decayingNoise (8000, 130);
    auto convolver = preparedConvolver ({ { routeFrom (0, 0, true), taps }, { routeFrom (1, 1, true), taps } }, true);
    // Different input and output channels must not matter: the blocks are compared by mapped
    // address, so equal contents in two separate mappings would fail.
    const auto& first = convolver->getSlotStage (0)->getSharedBlock();
    const auto& second = convolver->getSlotStage (1)->getSharedBlock();
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    EXPECT_EQ (first->mapping().address, second->mapping().address);
    // Each stage counts as a holder of its own, even though both live in one convolver and see one
    // mapping.
    EXPECT_EQ (share::blockReferenceCount (first->mapping().registry, first->mapping().slotIndex), 2);
}

// ---------------------------------------------------------------------------------------
// Prepared impulse responses from one build to the next

std::shared_ptr<const PreparedIrSet> collect (const CpuBatchedConvolver& convolver)
{
    // The set carries the rate and block its responses were prepared for; they match what
    // preparedConvolver uses, so a later build can adopt it.
    auto set = std::make_shared<PreparedIrSet> (kRate, kBlock);
    convolver.contributePreparedIr (*set);
    return set;
}

TEST (CpuBatchedConvolver, ContributesOneEntryPerStageUnderItsRouteKey)
{
    auto routes = mixedRoutes();
    routes.push_back ({ routeFrom (3, -1, true), decayingNoise (100, 131) }); // negative key: not collected
    auto convolver = preparedConvolver (routes);
    PreparedIrSet set (kRate, kBlock);
    PreparedIr earlier;
    // A length none of the routes has, so it is plain afterwards whether this entry or the
    // convolver's own sits under the key.
    earlier.irLength = 12345;
    set.add ({ 0, 1, 0 }, earlier);
    convolver->contributePreparedIr (set);

    std::vector<PreparedIrKey> keys;
    for (const auto& entry : set.getEntries())
        keys.push_back (entry.first);
    // Keys read input, output, step index. The key 0, 1, 0 was added first and yet comes second,
    // so entries are listed in key order. Two routes are absent: the one from input 2, which has
    // no response, and the one with output -1.
    const std::vector<PreparedIrKey> expected { { 0, 0, 0 }, { 0, 1, 0 }, { 0, 2, 0 }, { 0, 3, 1 }, { 1, 1, 0 } };
    EXPECT_EQ (keys, expected);
    EXPECT_EQ (set.find ({ 0, 1, 0 })->irLength, 12345u) << "an entry already collected stays";
    EXPECT_EQ (set.find ({ 0, 3, 1 })->sourceTapCount, 6000u);
}

TEST (CpuBatchedConvolver, RebuildWithThePreparedSetDoesFftWorkOnlyForChangedImpulseResponses)
{
    for (const bool share : { false, true })
    {
        auto routes = mixedRoutes();
        auto first = preparedConvolver (routes, share);
        const auto set = collect (*first);

        // The transform counter is a running total for the class, so only the difference across a
        // build counts, and nothing else may transform responses meanwhile.
        const auto beforeSame = fftconvolver::FFTConvolver::impulseResponseTransformCount();
        auto same = preparedConvolver (routes, share, set);
        EXPECT_EQ (fftconvolver::FFTConvolver::impulseResponseTransformCount(), beforeSame) << "share " << share;

        // The route keeps its key (0, 1, 0) while its taps change from 9000 to 9500. Reuse must
        // therefore depend on the taps and not on the key alone, or the old response would go on
        // sounding.
        routes[1].taps = decayingNoise (9500, 132);
        const auto beforeChanged = fftconvolver::FFTConvolver::impulseResponseTransformCount();
        auto changed = preparedConvolver (routes, share, set);
        // The layout for blocks of 256, tail blocks of 2048 and 9500 taps. Each partition of the
        // response costs one transform, so the three segment counts add up to the work of exactly
        // one changed route.
        const auto plan = fftconvolver::TwoStageFFTConvolver::planTwoStageLayout (256, 2048, 9500);
        EXPECT_EQ (fftconvolver::FFTConvolver::impulseResponseTransformCount() - beforeChanged,
                   plan.head.segmentCount + plan.tail0.segmentCount + plan.tail.segmentCount)
            << "share " << share;

        const std::size_t total = 20000;
        const std::map<int, std::vector<float>> feedSignals { { 0, noise (total, 133) }, { 1, noise (total, 134) },
                                                              { 2, noise (total, 135) }, { 3, noise (total, 136) } };
        const auto reference = runBatches (*first, feedSignals, total);
        const auto reused = runBatches (*same, feedSignals, total);
        for (std::size_t tap = 0; tap < reference.size(); ++tap)
            EXPECT_LT (maxAbsDifference (reference[tap], reused[tap]), 1e-6) << tap;
    }
}

TEST (CpuBatchedConvolver, AllocatesOnlyWhatItsModeConvolvesWithAndCountsIt)
{
    // Merged, the stages only hold their spectra (no rings, no slot buffers): every byte the
    // back end convolves with is the merged convolver's and the feeds'. Unmerged, the stages
    // convolve with their own rings. Either way the impulse responses are read during prepare
    // only: freed afterwards, the taps still sound.
    for (const bool merge : { false, true })
    {
        auto routes = mixedRoutes();
        CpuBatchedConvolver convolver;
        // Merging has to be chosen before prepare, which allocates for the chosen mode.
        convolver.setMergeTaps (merge);
        for (const auto& route : routes)
            convolver.registerRoute (route.taps.empty() ? nullptr : &route.taps, 0, route.descriptor, kRate);
        ASSERT_TRUE (convolver.prepare (kBlock, kRate, nullptr));
        // Swapping with an empty temporary gives the memory back; clear() would keep the capacity,
        // and the old taps would still be there to read.
        for (auto& route : routes)
            std::vector<float>().swap (route.taps);

        // The route without a response has no stage and adds nothing to this sum.
        std::size_t stageBytes = 0;
        for (int slot = 0; slot < convolver.getSlotCount(); ++slot)
            if (const auto* stage = convolver.getSlotStage (slot))
                stageBytes += stage->getWorkingBytes();
        // One block of floats per feed: 4 x 256 x 4 = 4096 bytes. Unmerged, the six slots add an
        // output block each, another 6144 bytes.
        const std::size_t feedBytes = std::size_t (convolver.getFeedCount()) * kBlock * sizeof (float);
        const std::size_t slotBytes = merge ? 0 : std::size_t (convolver.getSlotCount()) * kBlock * sizeof (float);
        if (merge)
        {
            EXPECT_EQ (stageBytes, 0u);
            EXPECT_GT (convolver.getWorkingBytes(), feedBytes); // the merged convolver's rings and sums
        }
        else
        {
            EXPECT_GT (stageBytes, 0u);
            EXPECT_EQ (convolver.getWorkingBytes(), stageBytes + feedBytes + slotBytes);
        }

        const std::size_t total = 4096;
        const std::map<int, std::vector<float>> feedSignals { { 0, noise (total, 141) }, { 1, noise (total, 142) },
                                                              { 2, noise (total, 143) }, { 3, noise (total, 144) } };
        for (const auto& tap : runBatches (convolver, feedSignals, total))
            EXPECT_TRUE (std::any_of (tap.begin(), tap.end(), [] (float v) { return v != 0.0f; })) << "merged " << merge;
    }
}

TEST (CpuBatchedConvolver, PrepareDropsTheAdoptedSet)
{
    auto first = preparedConvolver (mixedRoutes());
    auto set = collect (*first);
    auto second = preparedConvolver (mixedRoutes(), false, set);
    // second is still alive here, so a count of 1 means that prepare itself released the set and
    // only this test holds it. Otherwise a running convolver would keep the responses of earlier
    // builds in memory.
    EXPECT_EQ (set.use_count(), 1);
}
} // namespace

// Merged taps: the routes of one output sum into one tap, every transform is shared. Each
// case runs the back end as the engine does (every feed pushed every block, in calls whose
// sizes cycle through a pattern) and holds every tap to the exact convolution of its routes.
struct MergedRoute
{
    int input;
    int output;
    std::size_t length; // taps of the impulse response; 0: the route has none
    std::size_t delay;  // samples of a stage before the impulse response (a feed of its own)
    bool postChain;     // stages after the impulse response (a tap of its own)
};

struct MergedCase
{
    const char* name;
    // Sizes of successive calls, repeated from the start until the input is used up. None may
    // exceed block, as longer calls would be clipped and samples lost.
    std::vector<std::size_t> calls;
    std::vector<MergedRoute> routes;
    int block = kBlock; // the largest call; it sets the partition sizes
};

class MergedTaps : public ::testing::TestWithParam<MergedCase>
{
};

TEST_P (MergedTaps, EveryTapIsTheExactSumOfItsRoutes)
{
    const auto& c = GetParam();
    const std::size_t total = 40000;
    // Bursts over 6201 of the 40000 samples keep the direct convolution cheap. The lone sample at
    // 33000 acts as an impulse, and the gaps let late partitions sound without fresh input over
    // them.
    const SparseSignal::Stretch stretches[] { { 0, 2500 }, { 9000, 700 }, { 21000, 3000 }, { 33000, 1 } };

    auto convolver = std::make_unique<CpuBatchedConvolver>();
    convolver->setMergeTaps (true);
    std::vector<std::vector<float>> responses;
    // A route without a response still gets a one-tap entry, which keeps the indices in step with
    // the routes; it is not registered, a null pointer is passed instead.
    for (std::size_t r = 0; r < c.routes.size(); ++r)
        responses.push_back (decayingNoise (std::max<std::size_t> (c.routes[r].length, 1), 400 + unsigned (r)));
    // A second loop, because registering hands out addresses of elements: a push_back after that
    // could reallocate the vector and leave earlier routes with dangling pointers.
    for (std::size_t r = 0; r < c.routes.size(); ++r)
    {
        const auto& route = c.routes[r];
        // A delay means a stage before the response, so such a route is not irFirst and gets its
        // own feed. The convolver doesn't apply the delay; the test puts it into that feed's
        // signal.
        auto descriptor = routeFrom (route.input, route.output, route.delay == 0, int (r));
        descriptor.hasPostChain = route.postChain;
        convolver->registerRoute (route.length == 0 ? nullptr : &responses[r], 0, descriptor, kRate);
    }
    ASSERT_TRUE (convolver->prepare (c.block, kRate, nullptr));
    // With merged taps the caller must push all feeds for each batch, unlike the unmerged mode,
    // where a feed may be left out.
    EXPECT_TRUE (convolver->wantsEveryFeed());

    // Each feed's signal: its input's, delayed by the route's delay stage.
    std::map<int, SparseSignal> feedSignal;
    for (int slot = 0; slot < convolver->getSlotCount(); ++slot)
    {
        const auto& route = c.routes[std::size_t (slot)];
        std::vector<SparseSignal::Stretch> shifted;
        for (const auto& s : stretches)
            shifted.push_back ({ s.start + route.delay, s.length });
        // The seed depends on the input alone, so slots that share a feed compute the same signal
        // and overwriting the map entry below does no harm.
        auto signal = sparseSignal (total, shifted, 500 + unsigned (route.input));
        if (route.delay > 0)
        {
            // The delayed feed is rebuilt as an exact shifted copy of the plain input: with a
            // delay of 37, sample 0 moves to 37 and the last 37 samples drop off. The shifted
            // stretches stay, as the direct convolution looks for input only inside them.
            const auto plain = sparseSignal (total, { std::begin (stretches), std::end (stretches) }, 500 + unsigned (route.input));
            std::fill (signal.samples.begin(), signal.samples.end(), 0.0f);
            std::copy (plain.samples.begin(), plain.samples.end() - std::ptrdiff_t (route.delay), signal.samples.begin() + std::ptrdiff_t (route.delay));
        }
        feedSignal[convolver->getSlotFeed (slot)] = signal;
    }

    // The expected taps: each output's mergeable routes in one, every other route alone.
    const int tapCount = convolver->getTapCount();
    std::vector<std::vector<double>> expected (static_cast<std::size_t> (tapCount), std::vector<double> (total, 0.0));
    std::map<int, int> tapOfOutput;
    for (int slot = 0; slot < convolver->getSlotCount(); ++slot)
    {
        const auto& route = c.routes[std::size_t (slot)];
        const int tap = convolver->getSlotTap (slot);
        ASSERT_GE (tap, 0);
        // A delay doesn't prevent merging, since it lies before the response. Stages after the
        // response do, because they need that route's output by itself.
        const bool mergeable = route.length > 0 && ! route.postChain;
        if (mergeable)
        {
            // try_emplace keeps the first tap seen for an output, so each later mergeable route is
            // compared with it.
            const auto [known, added] = tapOfOutput.try_emplace (route.output, tap);
            EXPECT_EQ (known->second, tap) << "routes to output " << route.output << " share one tap";
        }
        const auto& x = feedSignal.at (convolver->getSlotFeed (slot));
        if (route.length == 0)
        {
            // A route without a response keeps a tap of its own that still names its slot, and the
            // feed must come through unchanged.
            EXPECT_EQ (convolver->getTapSlot (tap), slot);
            for (std::size_t i = 0; i < total; ++i)
                expected[std::size_t (tap)][i] += x.samples[i];
            continue;
        }
        const auto y = directConvolution (x, responses[std::size_t (slot)]);
        for (std::size_t i = 0; i < total; ++i)
            expected[std::size_t (tap)][i] += y[i];
    }
    for (const auto& [output, tap] : tapOfOutput)
    {
        // The init-capture is needed because before C++20 a lambda can't capture a structured
        // binding directly. In DelaysAndOwnTaps, output 0 has three mergeable routes, so its tap
        // names no slot; output 1 has one, so its tap does.
        const auto routesOnTap = std::count_if (c.routes.begin(), c.routes.end(), [output = output] (const MergedRoute& r) {
            return r.output == output && r.length > 0 && ! r.postChain;
        });
        EXPECT_EQ (convolver->getTapSlot (tap) < 0, routesOnTap > 1) << "a tap of several routes belongs to none";
    }

    // Kept as a lambda so that both runs use the same calls in the same order, which the exact
    // comparison of their results depends on.
    const auto run = [&] {
        std::vector<std::vector<float>> taps (static_cast<std::size_t> (tapCount), std::vector<float> (total));
        processInPieces (total, c.calls, [&] (std::size_t done, std::size_t count) {
            for (const auto& [feed, signal] : feedSignal)
                convolver->pushFeed (feed, signal.samples.data() + done, int (count));
            EXPECT_TRUE (convolver->processBatch (int (count), false));
            for (int tap = 0; tap < tapCount; ++tap)
                convolver->readTap (tap, taps[std::size_t (tap)].data() + done, int (count));
        });
        return taps;
    };
    const auto taps = run();
    for (int tap = 0; tap < tapCount; ++tap)
        EXPECT_LT (peakRelativeError (taps[std::size_t (tap)], expected[std::size_t (tap)]), kMaxPeakError) << "tap " << tap;

    // A reused back end starts from silence: the same input gives the same taps again.
    convolver->markReused();
    // Exact equality also needs the position inside a block to be reset: in Matrix, 40000 samples
    // are 156 blocks of 256 and 64 more, so the first run stops in the middle of a block.
    const auto again = run();
    for (int tap = 0; tap < tapCount; ++tap)
        EXPECT_EQ (again[std::size_t (tap)], taps[std::size_t (tap)]) << "tap " << tap;
}

// The name of each case becomes the end of its test's name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P (
    CpuBatchedConvolver, MergedTaps,
    ::testing::Values (
        // Three inputs into two outputs, every length from one partition to a long tail of
        // several partitions, one input feeding three routes.
        MergedCase { "Matrix", { 256 },
                     { { 0, 0, 9000, 0, false }, { 1, 0, 300, 0, false }, { 2, 0, 5000, 0, false },
                       { 0, 1, 1, 0, false }, { 1, 1, 20000, 0, false }, { 0, 2, 2048, 0, false } } },
        // Calls of odd sizes: blocks and tail blocks end inside calls.
        MergedCase { "OddCalls", { 100, 256, 37, 1, 200 },
                     { { 0, 0, 9000, 0, false }, { 1, 0, 4097, 0, false }, { 0, 1, 6000, 0, false }, { 1, 1, 257, 0, false } } },
        // Delays before the response (feeds of their own) summing with plain routes, a route
        // with stages after its response (a tap of its own) and one with no response at all.
        MergedCase { "DelaysAndOwnTaps", { 256, 64 },
                     { { 0, 0, 7000, 0, false }, { 0, 0, 3000, 37, false }, { 1, 0, 12000, 300, false },
                       { 1, 1, 5000, 0, true }, { 0, 1, 4500, 0, false }, { 1, 2, 0, 0, false } } },
        // Small blocks: short partitions of 64, the middle level's blocks of 256 from 512 to
        // 4096 (a route ending inside it, one inside its first block) and the long tail past it.
        MergedCase { "SmallBlocks", { 64, 17, 1, 46 },
                     { { 0, 0, 9000, 0, false }, { 1, 0, 3000, 0, false }, { 0, 1, 700, 0, false }, { 1, 1, 520, 0, false } },
                     64 },
        // Long responses summed into one tap: past 2 x 8192 the far level's partitions of 8192
        // take over from the long tail's of 2048, for the first tap's routes; the second tap's
        // long route has the tap to itself and keeps the long tail throughout.
        MergedCase { "FarLevel", { 256, 77, 179 },
                     { { 0, 0, 39000, 0, false }, { 1, 0, 26000, 0, false }, { 1, 1, 36000, 0, false } } },
        // Large blocks: short partitions of 256 up to 2048, the middle level's of 1024 up to
        // 16384, the long tail's of 8192 past it.
        MergedCase { "LargeBlocks", { 4096, 1000, 3096 },
                     { { 0, 0, 30000, 0, false }, { 1, 0, 17000, 0, false }, { 0, 1, 2100, 0, false } }, 4096 }),
    [] (const ::testing::TestParamInfo<MergedCase>& info) { return std::string (info.param.name); });
