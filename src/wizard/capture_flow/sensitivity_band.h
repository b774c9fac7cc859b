#pragma once

namespace RezovErizo::Wizard
{
/** The input peak the sensitivity test aims for, dBFS: a two-device pair reads 6 dB lower
    than one device at the same acoustic level. */
struct SensitivityBand
{
    float minDbfs;
    float maxDbfs;
    float targetDbfs;

    static constexpr SensitivityBand forPair (bool twoDevicePair) noexcept
    {
        return twoDevicePair ? SensitivityBand { -31.0f, -25.0f, -28.0f } : SensitivityBand { -25.0f, -19.0f, -22.0f };
    }

    /** "tooLow", "tooHigh" or "good"; the band's edges pass. */
    constexpr const char* verdict (float peakDbfs) const noexcept
    {
        return peakDbfs < minDbfs ? "tooLow" : peakDbfs > maxDbfs ? "tooHigh" : "good";
    }

    /** The microphone gain change (dB) that brings the peak to the target; positive: raise it. */
    constexpr float gainDeltaDb (float peakDbfs) const noexcept { return targetDbfs - peakDbfs; }
};
} // namespace RezovErizo::Wizard
