// The engine build: conversion facts, the bypass path, the choice of convolver (an offered
// one checked field by field, a declined accelerator, a fresh CPU one), slim
// configurations, failures that leave the engine as it was, and the silence-gate tails.

#include "routing_test_support.h"

#include "plugin/engine/cpu_batched_convolver.h"
#include "plugin/engine/engine_memory_ledger.h"
#include "plugin/engine/impulse_response_resampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using State = RoutingEngineThreadSafe::ProcessingState;

constexpr double kRate = 48000.0;

// The smallest configuration that has impulse responses in both places: one in input 0's input
// stage, two in series on route 0->0, and none on route 0->1, which has only a gain. Its paths
// therefore carry three and one impulse responses, an inequality the stage count and latency tests
// below rely on.
NPZConfigLoader irConfig (float fs, float pdcMs)
{
    NPZConfigLoader config;
    config.fs = fs;
    config.pdcMs = pdcMs;
    config.inputs[0].inputProcessors = { irStep ({ 1.0f, 0.5f }) };
    addRoute (config, 0, 0, { irStep ({ 1.0f, 0.5f }), irStep ({ 0.5f }) });
    addRoute (config, 0, 1, { gainStep (0.5f) });
    return config;
}

class EngineBuild : public ::testing::Test
{
protected:
    // The body runs after both members are constructed, so the timer is installed before a test
    // makes its first build.
    EngineBuild() { timer.install (engine); }

    // Builds with the channel count the configuration itself implies and leaves the result in the
    // engine's pending state. Nothing goes live here; a test that needs a live state must publish
    // afterwards. A null cache means no convolver is offered and nothing is collected.
    bool build (const NPZConfigLoader& config, int block = 128, RoutingEngineThreadSafe::IrBuildCache* cache = nullptr, double rate = kRate)
    {
        return engine.buildProcessingState (config, block, channelsFor (config), cache, rate);
    }

    // Dereferences without a check, so call it only after a build has succeeded. The reference
    // belongs to the engine's current pending state; fetch it again after another build rather
    // than keeping it.
    State& pending() { return *engine.pendingState; }

    // Declared before the engine, so it is constructed first and outlives the engine when the
    // fixture is torn down.
    ManualReclaimTimer timer;
    RoutingEngineThreadSafe engine;
};

// A budget of 0 ms is the strictest, yet mode 0 with no latency is expected, because 48000 Hz
// impulse responses at a 48000 Hz host rate need no resampling at all.
TEST_F (EngineBuild, EqualRatesNeedNoConversionWhateverTheLatencyBudget)
{
    ASSERT_TRUE (build (irConfig (48000.0f, 0.0f)));
    EXPECT_EQ (engine.irConversionMode, 0);
    EXPECT_EQ (engine.irConversionLatencySamples, 0);
    EXPECT_EQ (engine.configSampleRate, 48000.0);
    EXPECT_EQ (engine.maxIrStagesOnAPath, 3) << "one in the input stage and two in route 0->0";
}

TEST_F (EngineBuild, ConvertsWithLowLatencyWhenTheStandardConversionExceedsTheBudget)
{
    ASSERT_TRUE (build (irConfig (44100.0f, 0.0f)));
    EXPECT_EQ (engine.irConversionMode, 1);
    // The expected latency is measured from the mode 1 resampler itself instead of being written
    // as a constant, so the test follows a change of filter. The check that it exceeds zero keeps
    // the comparisons from passing trivially.
    const auto pre = static_cast<int> (spreadPre (measureResamplerSpread (1, 44100.0, kRate)));
    EXPECT_EQ (engine.irConversionLatencySamples, pre);
    ASSERT_GT (pre, 0);

    // Route 0->1 carries one converted impulse response (the input stage's), route 0->0 three.
    const auto& lastOfShortPath = pending().routeChains[1].processors.back();
    // The longest path is delayed by 3 * pre and this one by 1 * pre, so its chain must end with
    // the missing 2 * pre. Without that compensation the two outputs would drift apart by two
    // conversions.
    EXPECT_EQ (lastOfShortPath->getLatencySamples(), 2 * pre);

    // The same rates with a budget of 1000 ms: now mode 0 fits, and no conversion latency is
    // recorded for it. Only the budget differs from the first build, so it alone decides the mode.
    ASSERT_TRUE (build (irConfig (44100.0f, 1000.0f)));
    EXPECT_EQ (engine.irConversionMode, 0);
    EXPECT_EQ (engine.irConversionLatencySamples, 0);
}

struct BypassDelayCase
{
    // Becomes the suffix of the generated test name, so it must be unique and hold only characters
    // that are valid in an identifier.
    const char* name;
    float milliseconds;
    int samples;
};

class EngineBuildBypassDelays : public EngineBuild, public ::testing::WithParamInterface<BypassDelayCase>
{
};

// The delay is given in milliseconds and stored in samples at the build's rate. The rest of the
// configuration leaves bypass shaping off, as the zero cases show, so the delay alone switches it
// on.
TEST_P (EngineBuildBypassDelays, TakesTheDelayToWholeSamplesWithinOneSecond)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { gainStep (1.0f) });
    config.bypassDelaysMs = { GetParam().milliseconds };
    ASSERT_TRUE (build (config));
    EXPECT_EQ (pending().bypassDelaySamples[0], GetParam().samples);
    // The delay line holds exactly the delay, so a channel without one has an empty line. Code
    // that indexes the line has to treat size zero as no delay.
    EXPECT_EQ (pending().bypassDelayLines[0].size(), std::size_t (GetParam().samples));
    EXPECT_EQ (pending().bypassShaping, GetParam().samples > 0);
}

// At 48 samples per millisecond, 2000 ms would be 96000 samples and is held to 48000, while 0.5 /
// 48 ms is half a sample and rounds up to 1. The NaN case needs its own row because comparisons
// with NaN are false, so an ordinary range check may let it through.
INSTANTIATE_TEST_SUITE_P (Delays, EngineBuildBypassDelays,
                          ::testing::Values (BypassDelayCase { "ClampedToOneSecond", 2000.0f, 48000 },
                                             BypassDelayCase { "NegativeIsNone", -5.0f, 0 },
                                             BypassDelayCase { "HalfASampleIsOne", 0.5f / 48.0f, 1 },
                                             BypassDelayCase { "OneMillisecond", 1.0f, 48 },
                                             BypassDelayCase { "NotANumberIsNone", std::numeric_limits<float>::quiet_NaN(), 0 }),
                          [] (const auto& info) { return std::string (info.param.name); });

// Bypass normally passes each input to the output of the same number. Here input 3 is an LFE
// channel routed to subwoofer outputs 4 and 5, so those two take input 3 as their source, and
// output 3 has none.
TEST_F (EngineBuild, DerivesTheBypassPathFromFirstOutputsAndSubwoofers)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { gainStep (1.0f) });
    addRoute (config, 1, 1, { gainStep (1.0f) });
    addRoute (config, 3, 4, { gainStep (1.0f) });
    addRoute (config, 3, 5, { gainStep (1.0f) });
    config.inputIsLfe = { 0, 0, 0, 1 };
    config.outputIsSub = { 0, 0, 0, 0, 1, 1 };
    config.bypassGainFactors = { 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f };
    config.bypassPolarity = { 1.0f, -1.0f };
    ASSERT_TRUE (build (config));
    const auto& s = pending();
    EXPECT_EQ (s.outputSource[0], 0);
    EXPECT_EQ (s.outputSource[1], 1);
    // Output 2 has no route, yet it still passes its own input through in bypass.
    EXPECT_EQ (s.outputSource[2], 2);
    // -1 marks an output without a source. Input 3 has moved to the subwoofers, so repeating it on
    // output 3 would play it on a channel not meant for it.
    EXPECT_EQ (s.outputSource[3], -1);
    EXPECT_EQ (s.outputSource[4], 3);
    EXPECT_EQ (s.outputSource[5], 3);
    // Input 3 feeds two outputs but is listed once, takes slot 0 and needs one channel of the
    // remap buffer. The buffer grows with the distinct remapped sources, not with the outputs they
    // feed.
    EXPECT_EQ (s.remappedSources, (std::vector<std::int32_t> { 3 }));
    EXPECT_EQ (s.sourceSlot[3], 0);
    EXPECT_EQ (s.remapBuffer.getNumChannels(), 1);
    EXPECT_EQ (s.bypassGainInForce[0], 0.9f);
    EXPECT_EQ (s.bypassGainInForce[3], 0.0f);
    // Output 4 starts at 0.6, the factor at index 3, and not at the 0.5 stored at its own index.
    // Gains follow the source input, whereas output 3, having no source, starts at 0.
    EXPECT_EQ (s.bypassGainInForce[4], 0.6f) << "a remapped output starts at its source's gain";
    EXPECT_EQ (s.bypassGainInForce[10], 1.0f) << "beyond the gain vector";
    EXPECT_EQ (s.bypassPolarity[1], -1.0f);
    EXPECT_TRUE (s.bypassShaping);
    // 96 samples are 2 ms at 48000 Hz. The 44100 Hz build in the next test expects 88, the whole
    // samples in 88.2, so the fade keeps its duration and not its sample count.
    EXPECT_EQ (s.bypassFadeSamples, 96);
    EXPECT_EQ (*s.bypassGains, config.bypassGainFactors);
}

TEST_F (EngineBuild, SizesEveryBufferForTheShapeAndLeavesAReadyPendingState)
{
    auto config = configAt48k();
    addRoute (config, 2, 20, { gainStep (1.0f) });
    const int buildsBefore = engine.buildsStarted.load();
    // Calls the engine directly to choose the shape: output 20 is the highest index, so 21
    // channels are the fewest that hold it. The host rate differs from the configuration's, which
    // shows that the state and its fade length follow the host.
    ASSERT_TRUE (engine.buildProcessingState (config, 256, 21, nullptr, 44100.0));
    const auto& s = pending();
    EXPECT_TRUE (s.ready);
    EXPECT_EQ (s.numChannels, 21);
    EXPECT_EQ (s.blockSize, 256);
    EXPECT_EQ (s.hostSampleRate, 44100.0);
    EXPECT_EQ (s.outputAccumulator.getNumChannels(), 21);
    EXPECT_EQ (s.inputStageBuffer.getNumSamples(), 256);
    EXPECT_EQ (s.bypassInputCopy.getNumChannels(), 21);
    // Sized for the host's maximum and not for the 21 channels of this build, unlike the buffers
    // checked around it.
    EXPECT_EQ (s.chunkChannels.size(), std::size_t (RoutingEngineThreadSafe::kMaxHostChannels)) << "a chunk carries every host channel";
    EXPECT_EQ (s.inputGates.size(), 21u);
    EXPECT_EQ (s.bypassFadeSamples, 88);
    EXPECT_EQ (s.convolverDevice, "cpu");
    // No batched engine was requested, so the device reads "cpu" although there is no convolver
    // object. Test the pointer, not the device text, to learn whether one exists.
    EXPECT_EQ (s.batchedConvolver, nullptr);
    // Compared with the count read before the call, so the check covers this build alone, whatever
    // the counter held earlier.
    EXPECT_EQ (engine.buildsStarted.load(), buildsBefore + 1);
    EXPECT_FALSE (engine.lastBuildFailed);
    EXPECT_EQ (engine.getLastBuildFailure(), "");
}

// A gate may close only after everything an input feeds has rung out. Input 0's longest path is
// its 100-sample delay plus 4800 taps; route 0->1 ends after 110 samples and does not count.
TEST_F (EngineBuild, GatesEachInputAfterItsLongestPathInWholeBlocksPlusOne)
{
    auto config = configAt48k();
    config.inputs[0].inputProcessors = { delaySamplesStep (100.0f) };
    addRoute (config, 0, 0, { irStep (std::vector<float> (4800, 0.01f)) });
    addRoute (config, 0, 1, { delaySamplesStep (10.0f) });
    // The tail must not depend on where the convolution runs, so the same numbers are expected
    // with chains alone and with a batched convolver.
    for (const bool batched : { false, true })
    {
        engine.batchedEngineRequested = batched;
        ASSERT_TRUE (build (config));
        const auto tail = (4800.0 + 100.0) / kRate;
        // Worked through: 4900 samples / 128 is 38.28, rounded up to 39 blocks, plus one is 40
        // blocks or 5120 samples. Rounding down, or leaving out the extra block, would give a
        // shorter gate than the engine promises.
        EXPECT_EQ (pending().inputGates[0].tailSamples, 128 * (std::int64_t (std::ceil (tail * kRate / 128.0)) + 1)) << batched;
        EXPECT_EQ (pending().inputGates[1].tailSamples, 128) << "no path: one block";
    }
}

TEST_F (EngineBuild, AFailedBuildLeavesTheLiveAndPendingStatesAndItsText)
{
    auto good = configAt48k();
    addRoute (good, 0, 0, { gainStep (1.0f) });
    // One state is published and a second is then built and left waiting, so the failing builds
    // below have both a live and a pending state they could damage.
    ASSERT_TRUE (buildAndPublish (engine, good, 64, kRate));
    auto* live = engine.liveState.load();
    ASSERT_TRUE (build (good, 64));
    auto* waiting = engine.pendingState.get();

    // The slim flag alone makes this build fail, even though the configuration has only a gain: a
    // slim configuration needs a prepared convolver to be offered and taken, and none is offered
    // here.
    auto slim = good;
    slim.slim = true;
    EXPECT_FALSE (build (slim, 64));
    EXPECT_EQ (engine.getLastBuildFailure(), "calibration payload dropped; reloading from disk");
    EXPECT_TRUE (engine.lastBuildFailed);

    // Copied from the good configuration and not from the slim one, so the processor type is the
    // only possible cause. The expected text names both the type and the route.
    auto unsupported = good;
    unsupported.inputs[0].routes[0].push_back (step ("compressor", 1.0f));
    EXPECT_FALSE (build (unsupported, 64));
    EXPECT_EQ (engine.getLastBuildFailure(), "unsupported processor type \"compressor\" for route 0->0");

    // Comparing addresses shows that neither state was replaced. A caller can go on playing the
    // live state, or publish the waiting one, after any of these failures.
    EXPECT_EQ (engine.liveState.load(), live);
    EXPECT_EQ (engine.pendingState.get(), waiting);

    // A later success clears both the text and the flag, so they describe the latest build and not
    // the latest failure.
    ASSERT_TRUE (build (good, 64));
    EXPECT_EQ (engine.getLastBuildFailure(), "");
    EXPECT_FALSE (engine.lastBuildFailed);
}

// Declining an accelerator is not a build failure: the build returns true, the reason goes to
// declineReason, and the state describes the CPU convolver that took over.
TEST_F (EngineBuild, AnAcceleratorWithoutADeviceIsDeclinedAndTheCpuConvolverServes)
{
    auto config = irConfig (48000.0f, 10.0f);
    engine.batchedEngineRequested = true;
    engine.acceleratorRequested = 1;
    engine.acceleratorKind = EngineKind::gpu;
    engine.latencyAllowanceBlocks = 2;
    engine.setRequestedDevice ("00000000000000ab");
    ASSERT_TRUE (build (config));
    EXPECT_STREQ (engine.declineReason, "engine_declined");
    const auto& s = pending();
    ASSERT_NE (dynamic_cast<CpuBatchedConvolver*> (s.batchedConvolver.get()), nullptr);
    EXPECT_EQ (s.convolverKindInUse, 0);
    EXPECT_EQ (s.acceleratorKind, EngineKind::cpu);
    EXPECT_EQ (s.convolverDevice, "cpu");
    EXPECT_EQ (s.hybridMode, HybridMode::twoStageHead);
    // The request allowed 2 blocks, which would be 256 samples here. The CPU convolver is given no
    // allowance, so that latency must not remain in the state.
    EXPECT_EQ (s.latencyAllowanceSamples, 0);
}

/** Requests an accelerator whose convolvers are fakes; status is what each reports. */
class EngineBuildAccelerator : public EngineBuild
{
protected:
    EngineBuildAccelerator()
    {
        engine.batchedEngineRequested = true;
        engine.acceleratorRequested = 1;
        engine.acceleratorKind = EngineKind::gpu;
        engine.latencyAllowanceBlocks = 2;
        engine.setRequestedDevice ("00000000000000ab");
        // Installed before any build, so every accelerator request in these tests gets a fake and
        // no real device is needed. The lambda captures the fixture and reads status at each call.
        // These fakes start with no slots, unlike offered ones, which must already match the
        // configuration.
        engine.acceleratedConvolverFactory = [this] (EngineKind, const juce::String&) -> std::unique_ptr<IBatchedConvolver> {
            auto shape = FakeConvolver::Shape::withSlots (0);
            shape.accelerated = true;
            shape.everyFeed = true;
            shape.statusText = status;
            return std::make_unique<FakeConvolver> (shape);
        };
    }

    // Publishing is attempted only if the build succeeded, so a false result never comes from
    // publishing a state left by an earlier build. Inside this fixture the name hides the free
    // helper of the same name.
    bool buildAndPublish()
    {
        return build (config) && engine.publishPendingState();
    }

    // Reads the live state and not the pending one, so something must have been published first.
    int liveKind() { return engine.liveState.load()->convolverKindInUse; }

    NPZConfigLoader config = irConfig (48000.0f, 10.0f);
    const char* status = "";
};

TEST_F (EngineBuildAccelerator, WithoutLatencyAllowanceItIsRefusedForRealTimeUse)
{
    // Everything else in the request stays as the fixture set it, so the zero allowance is the
    // only ground for refusal.
    engine.latencyAllowanceBlocks = 0;
    ASSERT_TRUE (build (config));
    EXPECT_STREQ (engine.declineReason, RoutingEngineThreadSafe::kZeroAllowanceRefused);
    EXPECT_NE (dynamic_cast<CpuBatchedConvolver*> (pending().batchedConvolver.get()), nullptr);
    EXPECT_EQ (pending().acceleratorKind, EngineKind::cpu);

    // An engine built while the host renders offline, whose blocks may wait, takes it.
    juce::AudioBuffer<float> buffer (2, 16);
    // A new JUCE buffer has undefined contents, so it is cleared before being processed.
    buffer.clear();
    // The second argument reports offline rendering. The engine remembers it for the next build,
    // so this call has to come before the build that is expected to accept the accelerator.
    engine.process (buffer, true, {});
    ASSERT_TRUE (build (config));
    // The reason from the refused build is gone: each build sets declineReason afresh, and null
    // means nothing was declined.
    EXPECT_EQ (engine.declineReason, nullptr);
    EXPECT_EQ (pending().convolverKindInUse, 1);
}

TEST_F (EngineBuildAccelerator, OneThatGaveUpDeclinesToTheCpuUntilTheRequestChanges)
{
    // Declining acts on the accelerator in the live state, so one must be published before
    // declineAccelerator can have any effect.
    ASSERT_TRUE (buildAndPublish());
    ASSERT_EQ (liveKind(), 1);
    EXPECT_FALSE (engine.declineAccelerator ("engine_declined")) << "not a word of giving up";
    EXPECT_FALSE (engine.isAcceleratorDeclined());

    for (const char* word : { kLateGrainsStatus, kDeviceStoppedStatus })
    {
        SCOPED_TRACE (word);
        // The allowance goes from 2 to 3 and then to 4. On the second pass this also lifts the
        // decline left by the first word, since a decline holds only for the request it was made
        // under.
        engine.latencyAllowanceBlocks += 1; // a new request: the accelerator is tried again
        EXPECT_FALSE (engine.isAcceleratorDeclined());
        ASSERT_TRUE (buildAndPublish());
        ASSERT_EQ (liveKind(), 1);

        // True tells the caller that a rebuild is due. It is returned once per decline, so a
        // caller that polls the status does not start a rebuild each time it sees the same word.
        EXPECT_TRUE (engine.declineAccelerator (word));
        EXPECT_FALSE (engine.declineAccelerator (word)) << "declined once: no second rebuild is due";
        EXPECT_TRUE (engine.isAcceleratorDeclined());
        ASSERT_TRUE (buildAndPublish());
        EXPECT_EQ (liveKind(), 0);
        EXPECT_STREQ (engine.declineReason, word);
        EXPECT_FALSE (engine.declineAccelerator (word)) << "the live state runs on the CPU";
        // A second rebuild under the unchanged request guards against a decline that is used up by
        // the first one, which would make the engine alternate between accelerator and CPU.
        ASSERT_TRUE (buildAndPublish());
        EXPECT_EQ (liveKind(), 0) << "declined for as long as the request stands";
    }
}

TEST_F (EngineBuildAccelerator, ADeclinedRequestRefusesAnOfferedAcceleratorAndDeclinesALaterOneAgain)
{
    // An accelerated convolver prepared for this request, as a resident engine holds one.
    const auto offer = [this] (RoutingEngineThreadSafe::IrBuildCache& cache) {
        auto shape = FakeConvolver::Shape::withSlots (2);
        shape.accelerated = true;
        shape.everyFeed = true;
        cache.offeredConvolver = std::make_unique<FakeConvolver> (shape);
        // Starts from the CPU facts and changes the three fields in which this fixture's request
        // differs. All of them must agree with the engine, or the offer would be refused for
        // another reason than the decline tested here.
        cache.offeredFacts = cpuFacts (kRate, 128, channelsFor (config));
        cache.offeredFacts.acceleratorKind = EngineKind::gpu;
        cache.offeredFacts.latencyAllowanceBlocks = 2;
        cache.offeredFacts.device = "00000000000000ab";
    };

    RoutingEngineThreadSafe::IrBuildCache taken;
    offer (taken);
    // The offer must be taken and go live first; otherwise there would be no accelerator to
    // decline. An identical offer is then made again, so only the decline can explain the
    // different outcome.
    ASSERT_TRUE (build (config, 128, &taken) && engine.publishPendingState());
    ASSERT_TRUE (taken.offeredConvolverUsed) << taken.injectionVerdict;
    ASSERT_TRUE (engine.declineAccelerator (kLateGrainsStatus));

    RoutingEngineThreadSafe::IrBuildCache refused;
    offer (refused);
    ASSERT_TRUE (build (config, 128, &refused));
    EXPECT_FALSE (refused.offeredConvolverUsed);
    EXPECT_EQ (refused.injectionVerdict, "injected convolver rejected: engine status: declined for this request (engine_late_grains)");
    EXPECT_EQ (pending().convolverKindInUse, 0);

    // A later live state on an accelerator (here for another request) is declined anew,
    // for its own request.
    engine.pendingState.reset();
    // Changing the allowance from 2 to 3 makes a new request, so the earlier decline no longer
    // applies and the factory supplies an accelerator. The next decline returns true again, since
    // it is recorded for this request.
    engine.latencyAllowanceBlocks = 3;
    ASSERT_TRUE (buildAndPublish());
    ASSERT_EQ (liveKind(), 1);
    EXPECT_TRUE (engine.declineAccelerator (kLateGrainsStatus));
    EXPECT_TRUE (engine.isAcceleratorDeclined());
}

TEST_F (EngineBuild, BuildsWithoutABatchedConvolverUnlessOneIsRequested)
{
    ASSERT_TRUE (build (irConfig (48000.0f, 10.0f)));
    EXPECT_EQ (pending().batchedConvolver, nullptr);
    EXPECT_EQ (engine.declineReason, nullptr);
    // With a batched convolver the first impulse response of a route moves into it and only the
    // second stays in the chain. Here nothing takes the first, so both remain.
    EXPECT_EQ (pending().routeChains[0].processors.size(), 2u) << "both impulse responses convolve in the chain";
}

//==============================================================================
struct OfferCase
{
    const char* name;
    // Receives facts and a shape that fit the build and alters what the case is about, so each
    // refusal has a single cause.
    std::function<void (PreparedConvolverFacts&, FakeConvolver::Shape&)> change;
    const char* verdict; // empty: taken
};

class EngineBuildOfferedConvolver : public EngineBuild, public ::testing::WithParamInterface<OfferCase>
{
};

TEST_P (EngineBuildOfferedConvolver, TakesAConvolverOnlyWhenEverythingFits)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { irStep ({ 1.0f }) });
    addRoute (config, 1, 1, { irStep ({ 1.0f }) });
    engine.batchedEngineRequested = true;

    // These facts describe exactly the build made below: the same rate, 128-sample blocks and 16
    // channels. The two slots match the two routes with an impulse response.
    auto facts = cpuFacts (kRate, 128, 16);
    auto shape = FakeConvolver::Shape::withSlots (2);
    GetParam().change (facts, shape);
    std::atomic<int> destroyed { 0 };
    auto fake = std::make_unique<FakeConvolver> (shape);
    fake->destroyed = &destroyed;
    // Kept before ownership moves to the cache, so the test can tell that the engine holds this
    // very object and not an equal one.
    auto* offered = fake.get();
    RoutingEngineThreadSafe::IrBuildCache cache;
    cache.offeredConvolver = std::move (fake);
    cache.offeredFacts = facts;

    ASSERT_TRUE (build (config, 128, &cache)) << engine.getLastBuildFailure();
    EXPECT_EQ (cache.offeredConvolver, nullptr) << "taken or destroyed, never left behind";
    // An empty verdict marks the cases in which the offer is taken. The engine then owns the
    // object and marks it as reused once; otherwise it is destroyed during the build, which still
    // succeeds.
    if (*GetParam().verdict == '\0')
    {
        EXPECT_TRUE (cache.offeredConvolverUsed);
        EXPECT_EQ (cache.injectionVerdict, "");
        EXPECT_EQ (pending().batchedConvolver.get(), offered);
        EXPECT_EQ (offered->reusedMarks.load(), 1);
        EXPECT_EQ (destroyed.load(), 0);
    }
    else
    {
        EXPECT_FALSE (cache.offeredConvolverUsed);
        EXPECT_EQ (cache.injectionVerdict, juce::String ("injected convolver rejected: ") + GetParam().verdict);
        EXPECT_EQ (destroyed.load(), 1);
        EXPECT_NE (dynamic_cast<CpuBatchedConvolver*> (pending().batchedConvolver.get()), nullptr) << "a fresh convolver serves";
    }
}

// Block size 512 and 32 channels exceed what the build needs and are refused all the same: the
// facts must be equal, not merely large enough. A status text is not fatal in itself, as the
// zero-allowance case is taken while a stopped device is refused.
INSTANTIATE_TEST_SUITE_P (
    Offers, EngineBuildOfferedConvolver,
    ::testing::Values (
        OfferCase { "Fitting", [] (auto&, auto&) {}, "" },
        OfferCase { "ZeroAllowanceStatusIsNoObstacle", [] (auto&, auto& s) { s.statusText = "engine_zero_allowance"; }, "" },
        OfferCase { "SampleRate", [] (auto& f, auto&) { f.sampleRate = 44100.0; }, "sample rate" },
        OfferCase { "BlockSize", [] (auto& f, auto&) { f.blockSize = 512; }, "block size" },
        OfferCase { "ChannelCount", [] (auto& f, auto&) { f.numChannels = 32; }, "channel count" },
        OfferCase { "EngineKind", [] (auto& f, auto&) { f.acceleratorKind = EngineKind::gpu; }, "engine kind" },
        OfferCase { "HybridMode", [] (auto& f, auto&) { f.hybridMode = HybridMode::singleHead; }, "hybrid mode" },
        OfferCase { "LatencyAllowance", [] (auto& f, auto&) { f.latencyAllowanceBlocks = 1; }, "latency allowance" },
        OfferCase { "Device", [] (auto& f, auto&) { f.device = "00000000000000ab"; }, "device" },
        OfferCase { "StoppedDevice", [] (auto&, auto& s) { s.statusText = "engine_device_stopped"; }, "engine status: engine_device_stopped" },
        OfferCase { "TrippedWatchdog", [] (auto&, auto& s) { s.watchdogTripped = true; }, "engine status: the render watchdog has tripped" },
        OfferCase { "Dormant", [] (auto&, auto& s) { s.dormant = true; },
                    "engine status: dormant (the caller must wake a resident before offering it)" },
        OfferCase { "Accelerated", [] (auto&, auto& s) { s.accelerated = true; }, "back end (accelerator vs CPU)" },
        OfferCase { "OtherRoutes", [] (auto&, auto& s) { s.slots = 3; },
                    "route count (3 slots) does not match this configuration" }),
    [] (const auto& info) { return std::string (info.param.name); });

// The facts and the slot count would fit, so the missing request is the only cause of the refusal.
// The object is released during the build and does not linger in the cache.
TEST_F (EngineBuild, AnOfferedConvolverIsDestroyedWhenNoBatchedEngineIsRequested)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { irStep ({ 1.0f }) });
    std::atomic<int> destroyed { 0 };
    auto fake = std::make_unique<FakeConvolver> (FakeConvolver::Shape::withSlots (1));
    fake->destroyed = &destroyed;
    RoutingEngineThreadSafe::IrBuildCache cache;
    cache.offeredConvolver = std::move (fake);
    cache.offeredFacts = cpuFacts (kRate, 128, 16);
    ASSERT_TRUE (build (config, 128, &cache));
    EXPECT_EQ (destroyed.load(), 1);
    EXPECT_EQ (cache.injectionVerdict, "injected convolver rejected: batched engine not requested");
}

// The route's impulse response has no samples left, so only a convolver that already holds it can
// serve. This is the one case in which a slim configuration builds.
TEST_F (EngineBuild, ATakenConvolverCarriesASlimConfiguration)
{
    auto config = configAt48k();
    auto dropped = irStep ({});
    dropped.irPayloadDropped = true;
    addRoute (config, 0, 0, { dropped });
    config.slim = true;
    engine.batchedEngineRequested = true;
    RoutingEngineThreadSafe::IrBuildCache cache;
    cache.offeredConvolver = std::make_unique<FakeConvolver> (FakeConvolver::Shape::withSlots (1));
    cache.offeredFacts = cpuFacts (kRate, 128, 16);
    EXPECT_TRUE (build (config, 128, &cache)) << engine.getLastBuildFailure();
    EXPECT_TRUE (cache.offeredConvolverUsed);

    // The first build emptied the cache, so a second convolver is offered, now with facts for
    // 64-sample blocks. It is refused, a fresh convolver would need the dropped samples, and the
    // build therefore fails instead of falling back.
    cache.offeredFacts.blockSize = 64;
    cache.offeredConvolver = std::make_unique<FakeConvolver> (FakeConvolver::Shape::withSlots (1));
    EXPECT_FALSE (build (config, 128, &cache));
    EXPECT_EQ (engine.getLastBuildFailure(), "calibration payload dropped; reloading from disk");
}

// The memory ledger charges a CPU engine the larger of the fixed floor and what it holds
// (its stages' spectra, its own buffers); a small engine and a lowered floor show both sides.
TEST_F (EngineBuild, TheLedgerChargesTheLargerOfTheFloorAndWhatTheEngineHolds)
{
    auto config = configAt48k();
    config.inputs[0].inputProcessors = { irStep (std::vector<float> (3000, 0.01f)) };
    addRoute (config, 0, 0, { irStep (std::vector<float> (20000, 0.001f)) });
    addRoute (config, 0, 1, { irStep (std::vector<float> (9000, 0.002f)) });
    engine.batchedEngineRequested = true;
    ASSERT_TRUE (build (config)) << engine.getLastBuildFailure();
    ASSERT_NE (dynamic_cast<const CpuBatchedConvolver*> (pending().batchedConvolver.get()), nullptr);

    // The spectra in shared blocks of the registry are charged there, not here: a floor
    // far above the engine is charged less those blocks.
    const auto kFloor = EngineMemoryLedger::kDefaultEngineBytes;
    // The charge is the larger of floor and holdings, less the shared blocks. With a floor above
    // the holdings, subtracting the charge from the floor leaves just the shared part.
    const auto shared = kFloor - RoutingEngineThreadSafe::ledgerFootprint (pending(), kFloor);
    EXPECT_GE (shared, 0);
    // With a floor of 0 the charge is the holdings less the shared blocks, so adding those back
    // gives the full amount.
    const auto held = RoutingEngineThreadSafe::ledgerFootprint (pending(), 0) + shared; // all it holds
    // Every tap's spectrum takes at least two floats, and the back end's buffers come on top.
    EXPECT_GT (held, std::int64_t { 8 } * (3000 + 20000 + 9000));
    // Also confirms the assumption behind the value of shared: had the engine held more than the
    // default floor, the subtraction above would not have isolated the shared blocks.
    EXPECT_LT (held, kFloor);

    EXPECT_EQ (RoutingEngineThreadSafe::ledgerFootprint (pending(), held - 1000), held - shared)
        << "an engine above the floor is charged what it holds";
    EXPECT_EQ (RoutingEngineThreadSafe::ledgerFootprint (pending(), held + 1000), held + 1000 - shared);
}

// The offer passes the checks on facts and slots, but the build ends without any batched
// convolver. That is not a failure: each route's single impulse response returns to its own chain,
// and the offer counts as unused.
TEST_F (EngineBuild, FallsBackToChainsWhenTheConvolverGivesUp)
{
    auto config = configAt48k();
    addRoute (config, 0, 0, { irStep ({ 1.0f }) });
    addRoute (config, 0, 1, { irStep ({ 0.5f }) });
    engine.batchedEngineRequested = true;
    auto shape = FakeConvolver::Shape::withSlots (2);
    shape.taps = 1; // merges taps but does not want every feed
    RoutingEngineThreadSafe::IrBuildCache cache;
    cache.offeredConvolver = std::make_unique<FakeConvolver> (shape);
    cache.offeredFacts = cpuFacts (kRate, 128, 16);
    ASSERT_TRUE (build (config, 128, &cache));
    EXPECT_EQ (pending().batchedConvolver, nullptr);
    EXPECT_FALSE (cache.offeredConvolverUsed);
    ASSERT_EQ (pending().routeChains[1].processors.size(), 1u);
    EXPECT_EQ (pending().routeChains[1].processors[0]->getType(), "convolution");
}

TEST_F (EngineBuild, GathersThePreparedImpulseResponsesAndHandsOnTheSink)
{
    auto config = irConfig (48000.0f, 10.0f);
    engine.batchedEngineRequested = true;
    int sinkCalls = 0;
    RoutingEngineThreadSafe::IrBuildCache cache;
    cache.collectIrSet = true;
    cache.convolverSink = [&sinkCalls] (std::unique_ptr<IBatchedConvolver>, PreparedConvolverFacts) { ++sinkCalls; };
    ASSERT_TRUE (build (config, 128, &cache));
    ASSERT_NE (cache.builtIrSet, nullptr);
    const auto& entries = cache.builtIrSet->getEntries();
    ASSERT_EQ (entries.size(), 3u) << "the convolver's route ir, the chain's second ir and the input stage's";
    // The second number is the output, with -1 for the input stage, and the third is the position
    // among the impulse responses there. The entries come in key order, so the input stage is
    // first, then route 0->0's two.
    EXPECT_EQ (entries[0].first, (PreparedIrKey { 0, -1, 0 }));
    EXPECT_EQ (entries[1].first, (PreparedIrKey { 0, 0, 0 }));
    EXPECT_EQ (entries[2].first, (PreparedIrKey { 0, 0, 1 }));
    ASSERT_TRUE (pending().convolverSink);
    // The build only stores the sink in the pending state; it must not hand over a convolver that
    // the new state is still going to use.
    EXPECT_EQ (sinkCalls, 0);

    // A rebuild that offers the set builds the same engine.
    RoutingEngineThreadSafe::IrBuildCache again;
    again.reusableIrSet = cache.builtIrSet;
    // A separate engine, so nothing but the offered set can carry over from the first build.
    RoutingEngineThreadSafe rebuilt;
    rebuilt.batchedEngineRequested = true;
    ManualReclaimTimer rebuiltTimer;
    rebuiltTimer.install (rebuilt);
    ASSERT_TRUE (rebuilt.buildProcessingState (config, 128, channelsFor (config), &again, kRate));
    ASSERT_TRUE (rebuilt.publishPendingState());
    ASSERT_TRUE (engine.publishPendingState());
    // Eight blocks of 128 samples with a sine on input 0 alone. It reaches output 0 through all
    // three impulse responses and output 1 through the input stage and the gain, so comparing both
    // channels covers every prepared entry.
    Signals in = silence (2, 1024);
    in[0] = sine (1024, 555.0, kRate);
    const auto a = runEngine (engine, in, 128);
    const auto b = runEngine (rebuilt, in, 128);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < 1024; ++i)
            ASSERT_NEAR (a[c][i], b[c][i], 1e-6f);
}
} // namespace
