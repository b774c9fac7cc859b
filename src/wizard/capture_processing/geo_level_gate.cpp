/*
 * Measures peaks in dBFS, judges them against a level band and derives the trim for a later play.
 * Levels are floored at the silence level before they enter the trim arithmetic, so silence yields
 * finite numbers. The ceiling and floor functions share the same lower bound, which keeps the
 * range given to the retarget step from being inverted when both use the same limit.
 */
#include "wizard/capture_processing/geo_level_gate.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr double edgeToleranceDb = 1e-5;
} // namespace

GeoLevelBand geoLevelGateBand (bool twoDevicePair) noexcept
{
    return twoDevicePair ? GeoLevelBand { -24.0, -12.0, -18.0 } : GeoLevelBand { -18.0, -6.0, -12.0 };
}

double recordingPeakDbfs (const juce::AudioBuffer<float>& recording)
{
    // A buffer marked clear needs no scan of its samples.
    if (recording.hasBeenCleared())
        return silencePeakDbfs;
    float peak = 0.0f;
    for (int ch = 0; ch < recording.getNumChannels(); ++ch)
        peak = std::max (peak, recording.getMagnitude (ch, 0, recording.getNumSamples()));
    if (! (peak > 0.0f))
        return silencePeakDbfs;
    return std::max (silencePeakDbfs, 20.0 * std::log10 ((double) peak));
}

GeoLevelVerdict judgeGeoFirstSweep (double peakDbfs, const GeoLevelBand& band) noexcept
{
    GeoLevelVerdict verdict;
    verdict.tooLow = peakDbfs < band.minDbfs - edgeToleranceDb;
    // A peak that is too loud fails with tooLow false, which tells the two failures apart. In the
    // band -18 to -6 with target -12, a peak of -20 is too low and asks for +8 dB.
    verdict.pass = ! verdict.tooLow && ! (peakDbfs > band.maxDbfs + edgeToleranceDb);
    verdict.gainDeltaDb = band.targetDbfs - peakDbfs;
    return verdict;
}

bool startOffsetPeakPasses (double peakDbfs) noexcept
{
    return ! (peakDbfs < startOffsetFloorDbfs - edgeToleranceDb);
}
} // namespace RezovErizo::Wizard

namespace RezovErizo::Wizard
{
float geoTrimCeilingDb (float levelLinear, float limitDb) noexcept
{
    const double levelDb = levelLinear > 0.0f ? std::max (20.0 * std::log10 ((double) levelLinear), silencePeakDbfs) : silencePeakDbfs;
    const double floorDb = std::min (std::max ((double) limitDb, 0.0), 3.0);
    // With a limit of 12 dB, level 0.5 leaves about 6.02 dB of room and that is the ceiling; level
    // 1.0 leaves none, so the 3 dB floor wins.
    return (float) std::max (std::min (-levelDb, (double) limitDb), floorDb);
}
} // namespace RezovErizo::Wizard

namespace RezovErizo::Wizard
{
float geoTrimFloorDb (float limitDb) noexcept
{
    return std::min (std::max (limitDb, 0.0f), 3.0f);
}

double linearPeakDbfs (double linear) noexcept
{
    return linear > 0.0 ? std::max (20.0 * std::log10 (linear), silencePeakDbfs) : silencePeakDbfs;
}

float geoRetargetTrimDb (double peakDbfs, float trimDb, double targetDbfs, float floorDb, float ceilingDb) noexcept
{
    // Peak -20 at trim 6 with target -12 asks for 14 dB; a ceiling of 10 cuts that to 10.
    const double wanted = targetDbfs - peakDbfs + (double) trimDb;
    return wanted < (double) floorDb ? floorDb : (float) std::min ((double) ceilingDb, wanted);
}
} // namespace RezovErizo::Wizard
