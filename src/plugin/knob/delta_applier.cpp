#include "plugin/knob/delta_applier.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::KnobPlugin
{
std::int32_t DeltaApplier::levelOfGain (double gain) noexcept
{
    if (! (gain > 0.0))
        return kFloorLevel;
    return static_cast<std::int32_t> (std::round (2000.0 * std::log10 (gain))); // half away from zero
}

std::int32_t DeltaApplier::apply (std::int32_t delta, GainParam& parameter, bool gainLimitOn)
{
    const std::int32_t current = cacheValid && parameter.normalisedValue() == cacheNormalised ? cacheLevel : levelOfGain (parameter.value());

    // A level above the limit (the limit was switched on later) is the ceiling itself:
    // the knob never pushes past a limit, but never pulls the volume down to it either.
    const std::int32_t ceiling = std::max (gainLimitOn ? 0 : kMaxLevel, current);

    const auto step = std::clamp (delta, -kMaxStep, kMaxStep);
    const auto target = std::clamp (current + step, kFloorLevel, ceiling);

    const auto gain = std::clamp (static_cast<float> (std::pow (10.0, target / 2000.0)), parameter.minimum(), parameter.maximum());
    parameter.setNormalised (parameter.toNormalised (gain));

    cacheNormalised = parameter.normalisedValue();
    cacheLevel = target;
    cacheValid = true;
    return target;
}
} // namespace RezovErizo::KnobPlugin
