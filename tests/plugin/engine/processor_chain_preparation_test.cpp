// Chain preparation: input and route chains from the processor entries, alignment delays for converted
// impulse responses, parallel preparation with the lowest failing job reported, the wiring
// to a batched convolver and the checks of a convolver handed in ready, and the collection
// of prepared impulse responses.

#include "routing_test_support.h"

#include "plugin/engine/juce_convolution_processor.h"
#include "plugin/engine/route_delay_processor_optimized.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using State = RoutingEngineThreadSafe::ProcessingState;

constexpr double kRate = 48000.0;
constexpr int kBlock = 64;

// Calls buildProcessorChains directly on an engine and a state it owns, without the rest of an
// engine build. Values a test needs in the engine, such as the alignment figures, must therefore
// be set by hand before build().
class ProcessorChainPreparation : public ::testing::Test
{
protected:
    // The context keeps a pointer into config, so config must outlive the build that uses the
    // context.
    RoutingEngineThreadSafe::ChainBuildContext contextFor (const NPZConfigLoader& config, bool collect = false)
    {
        RoutingEngineThreadSafe::ChainBuildContext context;
        context.inputs = &config.inputs;
        context.blockSize = kBlock;
        context.hostSampleRate = kRate;
        context.collect = collect;
        return context;
    }

    // With injected set, the convolver counts as ready: it is checked against the routes instead
    // of having them registered. The context is a member so that tests can read the mismatch and
    // the collected set after the call.
    bool build (const NPZConfigLoader& config, IBatchedConvolver* convolver = nullptr, bool injected = false, bool collect = false)
    {
        context = contextFor (config, collect);
        engine.configSampleRate = config.fs;
        // Each build starts from empty chains, as each attempt of an engine build does.
        state.inputStages.clear();
        state.routeChains.clear();
        state.routeFeeds.clear();
        state.outputTaps.clear();
        return engine.buildProcessorChains (state, context, convolver, injected);
    }

    RoutingEngineThreadSafe engine;
    State state;
    RoutingEngineThreadSafe::ChainBuildContext context;
};

TEST_F (ProcessorChainPreparation, AConfigurationWithoutStagesStillPreparesTheConvolver)
{
    auto config = configAt48k();
    // The subscript alone creates input 0, with neither stages nor routes.
    config.inputs[0];
    FakeConvolver convolver (FakeConvolver::Shape {});
    EXPECT_TRUE (build (config, &convolver));
    EXPECT_TRUE (state.inputStages.empty());
    EXPECT_TRUE (state.routeChains.empty());
    // The convolver is prepared once even though there is no route to give it.
    EXPECT_EQ (convolver.prepareCalls, 1);
    EXPECT_FALSE (engine.lastBuildFailed);
}

// One place for an unsupported step: inInputStage puts it on input 2, otherwise it goes on route
// 0->3. The text must match the failure message exactly, including the channel or route.
struct UnsupportedCase
{
    const char* name;
    bool inInputStage;
    const char* text;
};

class ProcessorChainPreparationUnsupported : public ProcessorChainPreparation, public ::testing::WithParamInterface<UnsupportedCase>
{
};

TEST_P (ProcessorChainPreparationUnsupported, FailsTheBuildWithTheStagesPlace)
{
    auto config = configAt48k();
    addRoute (config, 0, 3, { gainStep (1.0f) });
    // The unsupported step stands second, behind a valid gain, so the build has to look past the
    // first step to find it.
    if (GetParam().inInputStage)
        config.inputs[2].inputProcessors = { gainStep (1.0f), step ("eq", 1.0f) };
    else
        config.inputs[0].routes[3].push_back (step ("eq", 1.0f));
    EXPECT_FALSE (build (config));
    EXPECT_TRUE (engine.lastBuildFailed);
    EXPECT_EQ (engine.getLastBuildFailure(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P (Places, ProcessorChainPreparationUnsupported,
                          ::testing::Values (UnsupportedCase { "InputStage", true, "unsupported input processor type \"eq\" on channel 2" },
                                             UnsupportedCase { "Route", false, "unsupported processor type \"eq\" for route 0->3" }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (ProcessorChainPreparation, AnEmptyImpulseResponseMakesNoStageButADroppedOneCountsForAlignment)
{
    auto config = configAt48k();
    auto dropped = irStep ({});
    // The flag tells an impulse response whose samples were let go from one that was empty to
    // begin with. Both lack samples here, but only the flagged one still adds conversion latency
    // to its path.
    dropped.irPayloadDropped = true;
    config.inputs[0].inputProcessors = { irStep ({}), gainStep (0.5f) };
    config.inputs[1].inputProcessors = { dropped };
    addRoute (config, 0, 0, {});
    addRoute (config, 1, 1, {});
    // The slowest path has one converted impulse response at 10 samples. Route 0->0 has none and
    // gets a delay stage to make up for it; route 1->1 has its one on the input stage and needs
    // nothing.
    engine.maxIrStagesOnAPath = 1;
    engine.irConversionLatencySamples = 10;
    ASSERT_TRUE (build (config)) << engine.getLastBuildFailure();
    ASSERT_EQ (state.inputStages.at (0).processors.size(), 1u);
    EXPECT_EQ (state.inputStages.at (0).processors[0]->getType(), "gain");
    EXPECT_TRUE (state.inputStages.at (1).processors.empty());
    ASSERT_EQ (state.routeChains.size(), 2u);
    ASSERT_EQ (state.routeChains[0].processors.size(), 1u) << "the empty one does not count: route 0->0 is padded";
    EXPECT_TRUE (state.routeChains[1].processors.empty()) << "the dropped one counts: route 1->1 is already the slowest";
}

TEST_F (ProcessorChainPreparation, PadsEveryRouteToThePathWithTheMostConvertedImpulseResponses)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { irStep ({ 1.0f }) });
    addRoute (config, 0, 1, { irStep ({ 1.0f }), irStep ({ 1.0f }) });
    addRoute (config, 0, 2, { gainStep (1.0f) });
    engine.maxIrStagesOnAPath = 2;
    engine.irConversionLatencySamples = 37;
    ASSERT_TRUE (build (config)) << engine.getLastBuildFailure();

    // Reads the delay from the last stage of a chain and gives 0 if that stage is no delay. back()
    // needs a non-empty chain, which holds here because no route is configured without steps.
    const auto alignment = [this] (std::size_t route) -> int {
        const auto& stages = state.routeChains[route].processors;
        auto* delay = dynamic_cast<RouteDelayProcessorOptimized*> (stages.back().get());
        return delay != nullptr ? delay->getDelaySamples() : 0;
    };
    // Each route is padded by (2 - its impulse responses) * 37 samples: one gives 37, two give 0
    // and none gives 74.
    EXPECT_EQ (alignment (0), 37);
    EXPECT_EQ (alignment (1), 0);
    // Two stages mean that no delay was appended at all; the lambda alone could not tell that from
    // a delay of 0 samples.
    EXPECT_EQ (state.routeChains[1].processors.size(), 2u);
    EXPECT_EQ (alignment (2), 74);
}

TEST_F (ProcessorChainPreparation, HandsEachRoutesFirstImpulseResponseToTheBatchedConvolver)
{
    auto config = configAt48k();
    // The first impulse response leaves the chain for the convolver, so four steps become three
    // stages: gain, convolution, gain.
    addRoute (config, 0, 0, { gainStep (0.5f), irStep ({ 0.25f, 0.5f }), irStep ({ 1.0f }), gainStep (2.0f) });
    addRoute (config, 0, 1, { irStep ({ 1.0f, 0.0f, 0.5f }) });
    addRoute (config, 1, 1, { delaySamplesStep (4.0f) });
    FakeConvolver convolver (FakeConvolver::Shape {});
    ASSERT_TRUE (build (config, &convolver)) << engine.getLastBuildFailure();

    ASSERT_EQ (state.routeChains.size(), 3u);
    const auto& first = state.routeChains[0];
    ASSERT_EQ (first.processors.size(), 3u);
    // convolutionIndex is the number of stages that run before the convolver, and so the position
    // where the chain resumes after it.
    EXPECT_EQ (first.convolutionIndex, 1) << "the first ir stood after the gain";
    EXPECT_EQ (first.processors[1]->getType(), "convolution") << "the second ir is a stage of its own";
    EXPECT_EQ (state.routeChains[1].convolutionIndex, 0);
    EXPECT_EQ (state.routeChains[2].convolutionIndex, 1) << "without an ir all stages run before the convolver";

    ASSERT_EQ (convolver.descriptors.size(), 3u) << "every route gets a slot";
    const auto& d0 = convolver.descriptors[0];
    EXPECT_EQ (d0.irInput, 0);
    EXPECT_EQ (d0.irOutput, 0);
    // irSpecIndex counts in the configured steps, where the gain is 0 and the first impulse
    // response 1. A route without one gets -1 and registers no samples, as the third descriptor
    // shows.
    EXPECT_EQ (d0.irSpecIndex, 1);
    EXPECT_FALSE (d0.irFirst);
    EXPECT_TRUE (d0.hasPostChain);
    EXPECT_EQ (convolver.registeredSamples[0], (std::vector<float> { 0.25f, 0.5f }));
    EXPECT_TRUE (convolver.descriptors[1].irFirst);
    EXPECT_FALSE (convolver.descriptors[1].hasPostChain);
    EXPECT_EQ (convolver.descriptors[2].irSpecIndex, -1);
    EXPECT_TRUE (convolver.registeredSamples[2].empty());

    // The fake gives each slot its own feed and tap.
    ASSERT_EQ (state.routeFeeds.size(), 3u);
    // A feed names a chain when stages must run before the convolver, and -1 when the input can go
    // in unprocessed.
    EXPECT_EQ (state.routeFeeds[0].chainIndex, 0) << "the gain runs on the feed";
    EXPECT_EQ (state.routeFeeds[1].chainIndex, -1) << "the raw input";
    EXPECT_EQ (state.outputTaps[1].output, 1);
    EXPECT_EQ (state.outputTaps[2].chainIndex, 2);
    EXPECT_EQ (state.routeChains[2].outputLane, 2);
}

// A refusal by the convolver is kept apart from a failed build: build() returns false, but
// lastBuildFailed stays false and the cause is in declineReason. The convolver's own status text
// is passed on, with "engine_declined" as the fallback when it gives none.
TEST_F (ProcessorChainPreparation, ADecliningConvolverLeavesItsVerdictAndNoFailureText)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { irStep ({ 1.0f }) });
    for (const char* status : { "engine_out_of_vram", "" })
    {
        auto shape = FakeConvolver::Shape {};
        shape.prepareResult = false;
        shape.statusText = status;
        FakeConvolver convolver (shape);
        EXPECT_FALSE (build (config, &convolver));
        EXPECT_FALSE (engine.lastBuildFailed);
        EXPECT_STREQ (engine.declineReason, *status != '\0' ? status : "engine_declined");
    }
}

TEST_F (ProcessorChainPreparation, DeclinesAConvolverThatMergesTapsWithoutWantingEveryFeed)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { irStep ({ 1.0f }) });
    addRoute (config, 0, 1, { irStep ({ 1.0f }) });
    auto shape = FakeConvolver::Shape {};
    // A single tap for two routes that go to different outputs, 0 and 1.
    shape.taps = 1;
    FakeConvolver convolver (shape);
    EXPECT_FALSE (build (config, &convolver));
    EXPECT_FALSE (engine.lastBuildFailed);
    EXPECT_STREQ (engine.declineReason, "engine_declined");
}

// A ready convolver that does not fit the four routes of the test. slotFeed[i] is the input stream
// that slot i reads; it is left empty where the number of slots alone decides.
struct InjectedCase
{
    const char* name;
    int slots;
    std::vector<int> slotFeed;
    const char* text;
};

class ProcessorChainPreparationInjected : public ProcessorChainPreparation, public ::testing::WithParamInterface<InjectedCase>
{
};

TEST_P (ProcessorChainPreparationInjected, ReportsWhyAReadyConvolverDoesNotFit)
{
    // Routes in order: 0->0 (raw), 0->1 (a delay before the ir), 1->1 (raw), 2->2 (raw).
    auto config = configAt48k();
    addRoute (config, 0, 0, { irStep ({ 1.0f }) });
    addRoute (config, 0, 1, { delaySamplesStep (2.0f), irStep ({ 1.0f }) });
    addRoute (config, 1, 1, { irStep ({ 1.0f }) });
    addRoute (config, 2, 2, { irStep ({ 1.0f }) });
    auto shape = FakeConvolver::Shape::withSlots (GetParam().slots);
    shape.slotFeed = GetParam().slotFeed;
    FakeConvolver convolver (shape);
    // A misfit is reported through the context's mismatch and its text, so lastBuildFailed must
    // stay false although build() returns false.
    EXPECT_FALSE (build (config, &convolver, true));
    EXPECT_FALSE (engine.lastBuildFailed);
    EXPECT_TRUE (context.mismatch);
    EXPECT_EQ (context.mismatchText, GetParam().text);
}

// Slots follow the route order 0->0, 0->1, 1->1, 2->2. In { 0, 2, 1, 1 } the last two slots read
// stream 1 although their routes come from inputs 1 and 2. In { 0, 0, 1, 2 } the first two share
// stream 0 and input 0, yet the delay of route 0->1 runs on its feed and would reach route 0->0 as
// well.
INSTANTIATE_TEST_SUITE_P (
    Shapes, ProcessorChainPreparationInjected,
    ::testing::Values (InjectedCase { "RouteCount", 3, {}, "route count (3 slots) does not match this configuration" },
                       InjectedCase { "FeedJoiningTwoInputs", 4, { 0, 2, 1, 1 }, "input map (stream 1 carries input 1 and input 2)" },
                       InjectedCase { "PreChainRouteSharingItsFeed", 4, { 0, 0, 1, 2 },
                                      "input map (the pre-chain route 0->1 does not own stream 0)" }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (ProcessorChainPreparation, AReadyConvolverThatFitsIsWiredWithoutRegisteringRoutes)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { irStep ({ 1.0f }) });
    addRoute (config, 1, 1, { irStep ({ 1.0f }) });
    FakeConvolver convolver (FakeConvolver::Shape::withSlots (2));
    ASSERT_TRUE (build (config, &convolver, true));
    // No descriptors and no prepare call: a ready convolver is wired up as it stands, and
    // preparing it again is not part of the build.
    EXPECT_TRUE (convolver.descriptors.empty());
    EXPECT_EQ (convolver.prepareCalls, 0);
    EXPECT_EQ (state.routeChains[1].convolverSlot, 1);
    EXPECT_EQ (state.routeFeeds[1].input, 1);
}

TEST_F (ProcessorChainPreparation, CollectsThePreparedImpulseResponsesOnlyWhenAsked)
{
    auto config = configAt48k();
    config.inputs[1].inputProcessors = { gainStep (1.0f), irStep ({ 0.5f, 0.25f }) };
    addRoute (config, 0, 2, { gainStep (1.0f), irStep ({ 1.0f, 0.5f }) });
    ASSERT_TRUE (build (config));
    // Null means that collecting was not asked for; a collecting build that finds no impulse
    // response gives an empty set instead, as the end of this test checks.
    EXPECT_EQ (context.newIrSet, nullptr);

    ASSERT_TRUE (build (config, nullptr, false, true));
    ASSERT_NE (context.newIrSet, nullptr);
    EXPECT_EQ (context.newIrSet->getSampleRate(), kRate);
    EXPECT_EQ (context.newIrSet->getBlockSize(), kBlock);
    const auto& entries = context.newIrSet->getEntries();
    ASSERT_EQ (entries.size(), 2u);
    // The key is input, output and position among the configured steps, so the gain in front makes
    // the index 1. Input stages have no output and use -1. Route 0->2 comes first because the set
    // sorts by input before output.
    EXPECT_EQ (entries[0].first, (PreparedIrKey { 0, 2, 1 }));
    EXPECT_EQ (entries[1].first, (PreparedIrKey { 1, -1, 1 }));

    auto gainsOnly = configAt48k();
    addRoute (gainsOnly, 0, 0, { gainStep (1.0f) });
    ASSERT_TRUE (build (gainsOnly, nullptr, false, true));
    ASSERT_NE (context.newIrSet, nullptr);
    EXPECT_TRUE (context.newIrSet->getEntries().empty());
}

//==============================================================================
/** A stage whose prepare throws, after a pause. */
class FailingStage final : public AudioProcessorBase
{
public:
    // standard selects what prepare() throws: a std::runtime_error with a message, or a plain int
    // that carries none.
    FailingStage (int delayMs, bool standard) : pauseMs (delayMs), standardException (standard) {}
    void prepare (double, int) override
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (pauseMs));
        if (standardException)
            throw std::runtime_error ("no room for the filter");
        throw 42;
    }
    void process (float*, int) noexcept override {}
    void reset() override {}
    juce::String getDescription() const override { return "failing"; }
    juce::String getType() const override { return "failing"; }

private:
    int pauseMs;
    bool standardException;
};

// Inherits prepare() from the base class, so its job succeeds.
class QuietStage final : public AudioProcessorBase
{
public:
    void process (float*, int) noexcept override {}
    void reset() override {}
    juce::String getDescription() const override { return "quiet"; }
    juce::String getType() const override { return "quiet"; }
};

TEST (ProcessorChainPreparationJobs, ReportsTheLowestFailingJobWhateverTheTiming)
{
    // Jobs hold raw pointers to the stages, so this vector must outlive them. Its growth does no
    // harm, since moving a unique_ptr leaves the stage where it is.
    std::vector<std::unique_ptr<AudioProcessorBase>> stages;
    std::vector<RoutingEngineThreadSafe::PrepareJob> jobs;
    for (int i = 0; i < 8; ++i)
    {
        // Job 2 fails after 30 ms and job 5 at once, so with several workers the higher job tends
        // to fail first and must still lose to job 2.
        if (i == 2)
            stages.push_back (std::make_unique<FailingStage> (30, true));
        else if (i == 5)
            stages.push_back (std::make_unique<FailingStage> (0, false));
        else
            stages.push_back (std::make_unique<QuietStage>());
        jobs.push_back ({ stages.back().get(), "prepare() failed for job " + juce::String (i) });
    }
    EXPECT_EQ (RoutingEngineThreadSafe::prepareStages (jobs, kRate, kBlock, {}), juce::String ("prepare() failed for job 2: no room for the filter"));

    // Removes the job but not its stage, leaving the int-throwing one as the only failure. It now
    // sits at position 4, yet the message says 5 because the text was fixed when the job was made.
    jobs.erase (jobs.begin() + 2);
    EXPECT_EQ (RoutingEngineThreadSafe::prepareStages (jobs, kRate, kBlock, {}), juce::String ("prepare() failed for job 5: unknown exception"));
    // No jobs means no failure, which is reported as nullopt and not as a blank message.
    EXPECT_EQ (RoutingEngineThreadSafe::prepareStages ({}, kRate, kBlock, {}), std::nullopt);
}

TEST (ProcessorChainPreparationJobs, ARefusedThreadStopsTheBuildOnlyAfterTheStartedThreadsAreJoined)
{
    // The caller takes one worker place, so a limit of 3 is the least that asks for two threads:
    // one to start and one to be refused.
    if (ParallelPrepare::machineWorkerLimit() < 3)
        GTEST_SKIP() << "needs room for more than one preparation thread";

    std::atomic<int> running { 0 };
    std::atomic<int> started { 0 };
    RoutingEngineThreadSafe engine;
    engine.prepareThreadStarter = [&] (std::function<void()> body) -> std::thread {
        if (started.load() == 1)
            throw std::system_error (std::make_error_code (std::errc::resource_unavailable_try_again));
        started.fetch_add (1);
        // Counted before the thread exists, so running is already 1 when the next request is
        // refused, even if the new thread has not been scheduled yet.
        running.fetch_add (1);
        return std::thread ([body = std::move (body), &running] {
            // Keeps the started thread busy past the refusal. If the build gave up without joining
            // it, running would most likely still be 1 at the check below.
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
            body();
            running.fetch_sub (1);
        });
    };

    // Six routes with two gains each give plenty of stages, so the number of jobs does not hold
    // the worker count below three.
    auto config = configAt48k();
    for (int c = 0; c < 6; ++c)
        addRoute (config, c, c, { gainStep (0.5f), gainStep (2.0f) });
    // ParallelPrepare::run copes with a refused thread by itself, but an engine build passes the
    // refusal on to its caller as the original exception type.
    EXPECT_THROW (engine.buildProcessingState (config, kBlock, channelsFor (config), nullptr, kRate), std::system_error);
    EXPECT_EQ (started.load(), 1);
    EXPECT_EQ (running.load(), 0) << "the started thread was joined before the refusal was reported";
    // Nothing half built may be left pending for later use.
    EXPECT_EQ (engine.pendingState, nullptr);
    // Succeeds only if the mutex was let go while the exception left the build. The lock taken
    // here must be given back, or the engine would be destroyed with its mutex held.
    EXPECT_TRUE (engine.buildMutex.try_lock()) << "the build released its mutex";
    engine.buildMutex.unlock();
}
} // namespace
