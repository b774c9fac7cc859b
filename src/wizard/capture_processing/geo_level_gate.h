#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace RezovErizo::Wizard
{
/** The green zone of a nearfield row's first sweep, in dBFS of its peak. */
struct GeoLevelBand
{
    double minDbfs = -18.0;
    double maxDbfs = -6.0;
    double targetDbfs = -12.0;
};

/** What the level gate says of a first sweep. */
struct GeoLevelVerdict
{
    bool pass = true;
    bool tooLow = false;     // under the lower edge
    double gainDeltaDb = 0.0; // target minus peak
};

/** Lowest peak a start-offset capture may have, dBFS. */
inline constexpr double startOffsetFloorDbfs = -60.0;
/** The peak level of silence, dBFS. */
inline constexpr double silencePeakDbfs = -120.0;

/** -24..-12 dBFS (target -18) for two devices, whose two clocks leave less margin, else
    -18..-6 dBFS (target -12). */
GeoLevelBand geoLevelGateBand (bool twoDevicePair) noexcept;

/** The largest magnitude over every channel in dBFS, at least -120; -120 for a buffer
    marked clear or without a non-zero sample. */
double recordingPeakDbfs (const juce::AudioBuffer<float>& recording);

/** A peak at an edge passes: the comparison forgives the float quantisation of the
    samples (well under a millionth of a dB), so a level scripted at an edge is not
    flipped by it. */
GeoLevelVerdict judgeGeoFirstSweep (double peakDbfs, const GeoLevelBand& band) noexcept;

/** A start-offset capture passes at startOffsetFloorDbfs or more (same forgiveness). */
bool startOffsetPeakPasses (double peakDbfs) noexcept;
} // namespace RezovErizo::Wizard

namespace RezovErizo::Wizard
{
/** The highest trim a geo play may start at, dB above the user's level: no higher than
    the room to full scale at levelLinear nor than limitDb, but always min(max(limit, 0), 3).
    Never negative. */
float geoTrimCeilingDb (float levelLinear, float limitDb) noexcept;
} // namespace RezovErizo::Wizard

namespace RezovErizo::Wizard
{
/** The lowest trim a cross play may have: min(max(limit, 0), 3) dB. */
float geoTrimFloorDb (float limitDb) noexcept;

/** A linear peak in dBFS, at least -120; -120 for a peak that is not above 0. */
double linearPeakDbfs (double linear) noexcept;

/** The trim that would put the peak on the target: target - peak + trim, raised to the
    floor, else limited to the ceiling (which geoTrimCeilingDb never puts below the floor). */
float geoRetargetTrimDb (double peakDbfs, float trimDb, double targetDbfs, float floorDb, float ceilingDb) noexcept;
} // namespace RezovErizo::Wizard
