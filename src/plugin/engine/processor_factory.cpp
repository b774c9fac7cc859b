// The processor factory: one processing stage per processor entry of a calibration. Bad
// parameters never fail a build: a number or sample that is not finite gives the neutral
// stage (no delay, gain 1, a pass-through biquad, the default transfer curve, silent taps);
// only a type other than the five, or parameters of the wrong form, are refused.

#include "plugin/engine/biquad_processor_optimized.h"
#include "plugin/engine/gain_processor.h"
#include "plugin/engine/juce_convolution_processor.h"
#include "plugin/engine/route_delay_processor_optimized.h"
#include "plugin/engine/routing_engine_thread_safe.h"
#include "plugin/engine/transfer_function_processor.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RezovErizo
{
namespace
{
/** Largest linear gain a gain stage applies to a positive factor. */
constexpr float kMaxGainFactor = 100.0f;

float gainFactor (float value) noexcept
{
    if (! std::isfinite (value))
        return 1.0f;
    if (value < 0.0f)
        return -value;
    return std::min (value, kMaxGainFactor);
}

/** A delay in samples, truncated toward zero; 0 when it is not finite or beyond an int. */
int delaySamples (float value) noexcept
{
    if (! std::isfinite (value) || std::abs (value) >= static_cast<float> (std::numeric_limits<int>::max()))
        return 0;
    return static_cast<int> (value);
}
} // namespace

std::unique_ptr<AudioProcessorBase> RoutingEngineThreadSafe::createProcessor (const ProcessorSpec& step, double sampleRate,
                                                                             ProcessorCreateResult& result) const
{
    result = ProcessorCreateResult::ok;
    const auto* number = std::get_if<float> (&step.params);
    const auto* array = std::get_if<std::vector<float>> (&step.params);

    if (step.type == ProcessorSpec::delayType)
    {
        if (number != nullptr)
        {
            if (step.unit == ProcessorSpec::msUnit)
                return std::make_unique<RouteDelayProcessorOptimized> (*number, 0, step.unit);
            if (step.unit == ProcessorSpec::samplesUnit)
                return std::make_unique<RouteDelayProcessorOptimized> (0.0f, delaySamples (*number), step.unit);
            return std::make_unique<RouteDelayProcessorOptimized> (0.0f, 0, step.unit);
        }
    }
    else if (step.type == ProcessorSpec::gainType)
    {
        if (number != nullptr)
            return std::make_unique<GainProcessor> (gainFactor (*number));
    }
    else if (step.type == ProcessorSpec::biquadType)
    {
        if (array != nullptr)
            return std::make_unique<BiquadProcessorOptimized> (
                BiquadProcessorOptimized::remapCoefficients (*array, configSampleRate, sampleRate));
    }
    else if (step.type == ProcessorSpec::irType)
    {
        if (array != nullptr)
        {
            if (array->empty())
            {
                result = ProcessorCreateResult::skipped;
                return {};
            }
            return makeConvolutionStage (*array, irConversionMode, configSampleRate);
        }
    }
    else if (step.type == ProcessorSpec::transferFunctionType)
    {
        if (array != nullptr)
            return std::make_unique<TransferFunctionProcessor> (*array);
    }

    result = ProcessorCreateResult::unsupported;
    return {};
}

std::unique_ptr<JUCEConvolutionProcessor> RoutingEngineThreadSafe::makeConvolutionStage (std::vector<float> taps, int conversionMode,
                                                                                       double irSampleRate)
{
    zeroNonFiniteTaps (taps);
    return std::make_unique<JUCEConvolutionProcessor> (std::move (taps), irSampleRate, conversionMode);
}

void RoutingEngineThreadSafe::zeroNonFiniteTaps (std::vector<float>& taps) noexcept
{
    // One non-finite tap would poison the convolution's history for good.
    for (auto& tap : taps)
        if (! std::isfinite (tap))
            tap = 0.0f;
}
} // namespace RezovErizo
