#pragma once

#include "plugin/knob/gain_param.h"

#include <cstdint>

namespace RezovErizo::KnobPlugin
{
/** Turns a knob delta, in hundredths of a dB, into a new gain of a parameter: one unit is
    0.01 dB, at most kMaxStep per delta, never above the ceiling (0 dB with the gain
    limit on, kMaxLevel without, or the level itself when it sits higher) and never
    below kFloorLevel. It keeps the level the last
    delta aimed at, so that a run of small steps does not drift through the float round
    trips of the parameter; the cache holds only while the parameter still shows the
    normalised value the knob left. Message thread. */
class DeltaApplier
{
public:
    /** What a delta drives; the knob drives only the volume. */
    enum class DeltaId : std::uint8_t
    {
        volume
    };

    static constexpr std::int32_t kFloorLevel = -8000;
    static constexpr std::int32_t kMaxLevel = 1204;
    static constexpr std::int32_t kMaxStep = 600;

    /** Applies a delta to the parameter; returns the level it aimed at (before the
        parameter's own range applies). */
    std::int32_t apply (std::int32_t delta, GainParam& parameter, bool gainLimitOn);

    /** Forgets the level (a new registration, a target change, a channel loss). */
    void invalidate() noexcept { cacheValid = false; }

    /** A gain's level in hundredths of a dB, half away from zero; kFloorLevel for a
        gain of 0 or less. */
    static std::int32_t levelOfGain (double gain) noexcept;

private:
    bool cacheValid = false;      // the two values below describe the parameter
    float cacheNormalised = 0.0f; // read back right after the last change
    std::int32_t cacheLevel = 0;  // the level the last change aimed at
};
} // namespace RezovErizo::KnobPlugin
