// Byte estimates of cached calibrations and the channel count a configuration needs.

#include "plugin/residency/cache_size_estimates.h"

#include "plugin/engine/prepared_ir_set.h"
#include "plugin/snapshots/share/share_registry.h"
#include "plugin/snapshots/share/shared_blocks.h"
#include "plugin/snapshots/share/shared_spectra_block.h"

#include <gtest/gtest.h>

namespace
{
using RezovErizo::NPZConfigLoader;
using RezovErizo::ProcessorSpec;

ProcessorSpec stage (const char* type, std::size_t samples = 0)
{
    ProcessorSpec step;
    step.type = type;
    if (samples > 0)
        step.params = std::vector<float> (samples, 0.5f);
    return step;
}

TEST (CacheSizeEstimates, PayloadCountsNodesStagesAndImpulseResponseSamples)
{
    EXPECT_EQ (RezovErizo::payloadBytes (nullptr), 0);
    EXPECT_EQ (RezovErizo::payloadBytes (std::make_shared<NPZConfigLoader>().get()), 0);

    NPZConfigLoader config;
    config.inputs[0].inputProcessors = { stage (ProcessorSpec::gainType) };
    config.inputs[0].routes[0] = { stage (ProcessorSpec::delayType), stage (ProcessorSpec::irType, 100) };
    config.inputs[0].routes[3] = {};
    config.inputs[2].routes[1] = { stage (ProcessorSpec::biquadType, 5) }; // coefficients, not samples
    const std::int64_t expected = (128 + 128)                  // input 0 and its gain stage
                                + (128 + 128 + 128 + 100 * 4)  // route 0->0 with a delay and an impulse response
                                + 128                          // route 0->3 without stages
                                + 128                          // input 2
                                + (128 + 128);                 // route 2->1 with its biquad
    EXPECT_EQ (RezovErizo::payloadBytes (&config), expected);
    EXPECT_EQ (RezovErizo::estimateCachedBytes (&config, nullptr), expected);
}

TEST (CacheSizeEstimates, PreparedSpectraCountUnlessTheyLiveInARegisteredSharedBlock)
{
    auto* registry = RezovErizo::share::createRegistry ("cache-size-estimates-test");
    ASSERT_NE (registry, nullptr);
    const auto fill = [] (void*, std::size_t) { return true; };
    {
        RezovErizo::PreparedIrSet prepared (48000.0, 256);

        RezovErizo::PreparedIr own;
        own.spectra.head.re.resize (10);
        own.spectra.head.im.resize (10);
        own.spectra.tail.re.resize (3);
        own.spectra.tail.im.resize (3);
        prepared.add ({ 0, 0, 0 }, std::move (own));

        RezovErizo::share::BlockRequest request;
        request.key[0] = 1;
        request.size = 1000;
        auto privateBlock = RezovErizo::share::acquireBlock (nullptr, request, fill);
        ASSERT_FALSE (privateBlock.isShared());
        RezovErizo::PreparedIr inPrivateBlock;
        inPrivateBlock.sharedBlock = std::make_shared<const RezovErizo::SharedSpectraBlock> (std::move (privateBlock.handle),
                                                                                             fftconvolver::TwoStageSpectraView {});
        prepared.add ({ 1, 1, 0 }, std::move (inPrivateBlock));

        request.key[0] = 2;
        request.size = 5000;
        auto sharedBlock = RezovErizo::share::acquireBlock (registry, request, fill);
        ASSERT_TRUE (sharedBlock.isShared());
        RezovErizo::PreparedIr inSharedBlock;
        inSharedBlock.sharedBlock = std::make_shared<const RezovErizo::SharedSpectraBlock> (std::move (sharedBlock.handle),
                                                                                            fftconvolver::TwoStageSpectraView {});
        prepared.add ({ 2, 2, 0 }, std::move (inSharedBlock));

        NPZConfigLoader config;
        config.inputs[0].routes[0] = {};
        EXPECT_EQ (RezovErizo::estimateCachedBytes (&config, &prepared), 256 + 26 * 4 + 1000);
        EXPECT_EQ (RezovErizo::estimateCachedBytes (nullptr, &prepared), 26 * 4 + 1000);
    }
    RezovErizo::share::unmapRegistry (registry);
}

TEST (CacheSizeEstimates, RequiredChannelsAreOneMoreThanTheHighestRoutedChannel)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<int, int>> routes; // input, output
        std::vector<int> inputsWithoutRoutes;
        std::int32_t expected;
    };
    const Case cases[] = {
        { "empty", {}, {}, 0 },
        { "inputs without routes", {}, { 5 }, 0 },
        { "one route", { { 0, 0 } }, {}, 1 },
        { "a high output", { { 0, 3 }, { 1, 1 } }, {}, 4 },
        { "a high input", { { 5, 1 } }, { 9 }, 6 },
        { "a route to no output", { { 2, -1 } }, {}, 3 },
    };
    for (const auto& c : cases)
    {
        NPZConfigLoader config;
        for (const auto input : c.inputsWithoutRoutes)
            config.inputs[input];
        for (const auto& [input, output] : c.routes)
            config.inputs[input].routes[output] = {};
        EXPECT_EQ (RezovErizo::requiredChannelCount (config), c.expected) << c.name;
    }
}
} // namespace
