// The processor factory: every processor entry becomes a stage or a result code; bad
// parameters give neutral stages, never failures.

#include "routing_test_support.h"

#include "plugin/engine/biquad_processor_optimized.h"
#include "plugin/engine/gain_processor.h"
#include "plugin/engine/juce_convolution_processor.h"
#include "plugin/engine/route_delay_processor_optimized.h"
#include "plugin/engine/transfer_function_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// These two values go into the gain, delay, biquad, transfer function and impulse response tests
// below. The expectations are set on what the stage derives from them, since NaN never compares
// equal, not even to itself.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct RefusedCase
{
    // Becomes the last part of the generated test's name, so it has to be unique within the list
    // and made of letters, digits or underscores.
    const char* name;
    ProcessorSpec step;
    ProcessorCreateResult expected;
};

class ProcessorFactoryRefusals : public ::testing::TestWithParam<RefusedCase>
{
};

// A refusal has two halves that must agree: a null stage and a result code that tells the caller
// which kind of refusal it was.
TEST_P (ProcessorFactoryRefusals, MakesNoStageAndSaysWhy)
{
    RoutingEngineThreadSafe engine;
    // Starts as ok, which no case in the list expects, so a factory that returned null without
    // writing the code would fail here.
    ProcessorCreateResult result = ProcessorCreateResult::ok;
    EXPECT_EQ (engine.createProcessor (GetParam().step, 48000.0, result), nullptr);
    EXPECT_EQ (result, GetParam().expected);
}

// Type names match exactly, including case and trailing blanks. A known type with the wrong kind
// of parameter, such as an array for a delay or a number for a biquad, is unsupported as well. An
// impulse response of the right kind but with no samples is different: it is skipped, so the two
// codes must stay apart.
INSTANTIATE_TEST_SUITE_P (
    Steps, ProcessorFactoryRefusals,
    ::testing::Values (RefusedCase { "CapitalisedType", step ("Delay", 3.0f, "samples"), ProcessorCreateResult::unsupported },
                       RefusedCase { "TrailingSpace", step ("delay ", 3.0f, "samples"), ProcessorCreateResult::unsupported },
                       RefusedCase { "UnknownType", step ("eq", 1.0f), ProcessorCreateResult::unsupported },
                       RefusedCase { "DelayWithAnArray", step ("delay", std::vector<float> { 1.0f }, "samples"), ProcessorCreateResult::unsupported },
                       RefusedCase { "GainWithAnArray", step ("gain", std::vector<float> { 1.0f }), ProcessorCreateResult::unsupported },
                       RefusedCase { "BiquadWithANumber", step ("biquad", 1.0f), ProcessorCreateResult::unsupported },
                       RefusedCase { "IrWithANumber", step ("ir", 1.0f), ProcessorCreateResult::unsupported },
                       RefusedCase { "TransferFunctionWithText", step ("transfer_function", juce::String ("x")), ProcessorCreateResult::unsupported },
                       RefusedCase { "IrWithoutSamples", step ("ir", std::vector<float> {}), ProcessorCreateResult::skipped }),
    [] (const auto& info) { return std::string (info.param.name); });

struct GainCase
{
    const char* name;
    float parameter;
    float factor;
};

class ProcessorFactoryGains : public ::testing::TestWithParam<GainCase>
{
};

// The factor is compared exactly, without a tolerance: 0.7f has to come through unchanged, and the
// replacement for a non-finite parameter has to be exactly 1.
TEST_P (ProcessorFactoryGains, DerivesTheLinearFactor)
{
    RoutingEngineThreadSafe engine;
    // Left without a value, so the factory has to write the code on success too, not only when it
    // refuses.
    ProcessorCreateResult result;
    auto stage = engine.createProcessor (gainStep (GetParam().parameter), 48000.0, result);
    ASSERT_EQ (result, ProcessorCreateResult::ok);
    auto* gain = dynamic_cast<GainProcessor*> (stage.get());
    ASSERT_NE (gain, nullptr);
    EXPECT_EQ (gain->getFactor(), GetParam().factor);
    // The factory was handed 48000, yet the stage still reports 44100 and 512. Creating a stage
    // does not prepare it; whoever takes it must call prepare with the real rate and block size.
    EXPECT_EQ (gain->getSampleRate(), 44100.0) << "constructed, not prepared";
    EXPECT_EQ (gain->getMaxBlockSize(), 512);
}

// Non-finite parameters become unity gain, and a negative one loses its sign, so -3 gives 3. The
// limit of 100 holds for positive parameters only: 250 gives 100, while -250 gives 250. Zero is a
// legal gain and stays a mute.
INSTANTIATE_TEST_SUITE_P (Parameters, ProcessorFactoryGains,
                          ::testing::Values (GainCase { "NotANumber", kNaN, 1.0f }, GainCase { "Infinite", kInf, 1.0f },
                                             GainCase { "NegativeInfinite", -kInf, 1.0f }, GainCase { "Negative", -3.0f, 3.0f },
                                             GainCase { "NegativeBeyondTheLimit", -250.0f, 250.0f },
                                             GainCase { "BeyondTheLimit", 250.0f, 100.0f }, GainCase { "Zero", 0.0f, 0.0f },
                                             GainCase { "Ordinary", 0.7f, 0.7f }),
                          [] (const auto& info) { return std::string (info.param.name); });

struct DelayCase
{
    const char* name;
    float parameter;
    const char* unit;
    // Expected delay once the stage has been prepared at 48000 Hz; a delay given in milliseconds
    // would need another number at another rate.
    int samplesAt48k;
};

class ProcessorFactoryDelays : public ::testing::TestWithParam<DelayCase>
{
};

TEST_P (ProcessorFactoryDelays, TakesTheDelayInItsUnit)
{
    RoutingEngineThreadSafe engine;
    ProcessorCreateResult result;
    auto stage = engine.createProcessor (step (ProcessorSpec::delayType, GetParam().parameter, GetParam().unit), 48000.0, result);
    ASSERT_EQ (result, ProcessorCreateResult::ok);
    auto* delay = dynamic_cast<RouteDelayProcessorOptimized*> (stage.get());
    ASSERT_NE (delay, nullptr);
    // The count is read only after prepare, because milliseconds need a sample rate: 10 ms x 48000
    // / 1000 = 480 samples.
    delay->prepare (48000.0, 64);
    EXPECT_EQ (delay->getDelaySamples(), GetParam().samplesAt48k);
}

// Fractions of a sample are cut off, not rounded, so 47.9 gives 47. A missing or unknown unit, a
// non-finite value and a count too large for an int all end as no delay, and the stage is still
// created with ok.
INSTANTIATE_TEST_SUITE_P (Parameters, ProcessorFactoryDelays,
                          ::testing::Values (DelayCase { "SamplesTruncated", 47.9f, "samples", 47 },
                                             DelayCase { "Milliseconds", 10.0f, "ms", 480 }, DelayCase { "NoUnit", 10.0f, "", 0 },
                                             DelayCase { "OtherUnit", 10.0f, "s", 0 },
                                             DelayCase { "SamplesNotANumber", kNaN, "samples", 0 },
                                             DelayCase { "SamplesBeyondAnInt", 1.0e12f, "samples", 0 },
                                             DelayCase { "MillisecondsInfinite", kInf, "ms", 0 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (ProcessorFactory, RemapsBiquadsFromTheCalibrationRateToTheProcessingRate)
{
    RoutingEngineThreadSafe engine;
    // The rate the coefficients were designed for. It differs from the 96000 passed to
    // createProcessor, so a factory that left out the remapping or swapped the two rates would
    // give another filter.
    engine.configSampleRate = 44100.0;
    const std::vector<float> coefficients { 0.2f, 0.4f, 0.2f, -0.5f, 0.25f };
    ProcessorCreateResult result;
    auto stage = engine.createProcessor (step (ProcessorSpec::biquadType, coefficients), 96000.0, result);
    ASSERT_EQ (result, ProcessorCreateResult::ok);
    ASSERT_NE (dynamic_cast<BiquadProcessorOptimized*> (stage.get()), nullptr);

    // The reference goes through the same remapping function, so this test pins the rates and
    // their order, not the remapping formula itself.
    const auto remapped = BiquadProcessorOptimized::remapCoefficients (coefficients, 44100.0, 96000.0);
    BiquadProcessorOptimized reference (remapped);
    std::vector<float> a (64, 0.0f), b (64, 0.0f);
    a[0] = b[0] = 1.0f;
    stage->process (a.data(), 64);
    reference.process (b.data(), 64);
    // Exact equality is fair here: both filters hold the same coefficients and run the same
    // arithmetic on the same impulse.
    EXPECT_EQ (a, b);
}

// One NaN among the five coefficients turns the whole stage into a pass-through. The other four
// are not used on their own, and the result is still ok.
TEST (ProcessorFactory, ABiquadWithNonFiniteCoefficientsPassesTheSignalThrough)
{
    RoutingEngineThreadSafe engine;
    ProcessorCreateResult result;
    auto stage = engine.createProcessor (step (ProcessorSpec::biquadType, std::vector<float> { 1.0f, kNaN, 0.0f, 0.0f, 0.0f }), 48000.0, result);
    ASSERT_EQ (result, ProcessorCreateResult::ok);
    EXPECT_TRUE (dynamic_cast<BiquadProcessorOptimized*> (stage.get())->isPassThrough());
}

// A single NaN discards all the given values, not just the point it belongs to. The check compares
// the number of points only, not their positions.
TEST (ProcessorFactory, ATransferFunctionWithBadPointsTakesTheDefaultCurve)
{
    RoutingEngineThreadSafe engine;
    ProcessorCreateResult result;
    auto stage = engine.createProcessor (step (ProcessorSpec::transferFunctionType, std::vector<float> { 0.0f, kNaN, 1.0f, 2.0f }), 48000.0,
                                         result);
    ASSERT_EQ (result, ProcessorCreateResult::ok);
    auto* curve = dynamic_cast<TransferFunctionProcessor*> (stage.get());
    ASSERT_NE (curve, nullptr);
    EXPECT_EQ (curve->getControlPointCount(), std::size (TransferFunctionProcessor::kDefaultControlPoints));
}

TEST (ProcessorFactory, AnImpulseResponseStageConvolvesAtTheHostRateWithNonFiniteTapsSilenced)
{
    RoutingEngineThreadSafe engine;
    // Same as the host rate, so no rate conversion alters the taps and the output can be compared
    // with them directly.
    engine.configSampleRate = 48000.0;
    ProcessorCreateResult result;
    auto stage = engine.createProcessor (irStep ({ 0.5f, kNaN, 0.25f }), 48000.0, result);
    ASSERT_EQ (result, ProcessorCreateResult::ok);
    auto* convolution = dynamic_cast<JUCEConvolutionProcessor*> (stage.get());
    ASSERT_NE (convolution, nullptr);
    // The NaN tap is silenced in place, not removed. Dropping it would move 0.25 from the third
    // sample to the second.
    EXPECT_EQ (convolution->getTapCount(), 3u);
    convolution->prepare (48000.0, 32);
    std::vector<float> block (32, 0.0f);
    block[0] = 1.0f;
    convolution->process (block.data(), 32);
    EXPECT_NEAR (block[0], 0.5f, 1e-6f);
    EXPECT_NEAR (block[1], 0.0f, 1e-6f);
    EXPECT_NEAR (block[2], 0.25f, 1e-6f);
    // The first three samples are checked by value above; this covers the rest of the block, where
    // a NaN that had got into the convolution could also show up.
    for (float v : block)
        EXPECT_TRUE (std::isfinite (v));
}
} // namespace
