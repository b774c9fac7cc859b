/*
 * Reduces a compiled user EQ to one broadband gain per bypass channel. channelFactors samples the
 * K-weighting's power over the grid, then the power responses of the shared bands and of each tab,
 * and multiplies them per channel. The square root of the weighted sum, divided by the weighting's
 * own sum, is the factor. Everything before that root is power, so each gain enters squared. No
 * state survives a call.
 */
#include "plugin/processor/bypass_eq_factors.h"

#include <cmath>
#include <complex>

namespace RezovErizo::BypassEq
{
namespace
{
// The K-weighting's constants (ITU-R BS.1770): pi times the corner frequencies, the
// shelf's gains and the two quality factors.
constexpr double kPreFilterCorner = 5284.078578647628;
constexpr double kHighPassCorner = 119.8061151453059;
constexpr double kShelfHighGain = 1.5848647011308556;
constexpr double kShelfBandGain = 1.2587209302325617;
constexpr double kPreFilterQ = 0.7071752369554196;
constexpr double kHighPassQ = 0.5003270373238773;

// z1 is the value of z^-1, not of z, so both polynomials are evaluated as they stand. std::norm
// already returns the squared magnitude, which makes the quotient a power.
double sectionPower (const Section& s, std::complex<double> z1)
{
    const auto z2 = z1 * z1;
    const auto numerator = s.b0 + s.b1 * z1 + s.b2 * z2;
    const auto denominator = 1.0 + s.a1 * z1 + s.a2 * z2;
    return std::norm (numerator) / std::norm (denominator);
}
} // namespace

std::array<Section, 2> kWeightingSections (double fs)
{
    std::array<Section, 2> sections;
    {
        // Bilinear transform: the corner constant already contains pi, so only the division by fs
        // is left. Dividing by a0 brings the denominator's leading coefficient to the 1 that
        // Section assumes.
        const double k = std::tan (kPreFilterCorner / fs);
        const double a0 = 1.0 + k / kPreFilterQ + k * k;
        auto& s = sections[0];
        s.b0 = (kShelfHighGain + kShelfBandGain * k / kPreFilterQ + k * k) / a0;
        s.b1 = 2.0 * (k * k - kShelfHighGain) / a0;
        s.b2 = (kShelfHighGain - kShelfBandGain * k / kPreFilterQ + k * k) / a0;
        s.a1 = 2.0 * (k * k - 1.0) / a0;
        s.a2 = (1.0 - k / kPreFilterQ + k * k) / a0;
    }
    {
        const double k = std::tan (kHighPassCorner / fs);
        const double a0 = 1.0 + k / kHighPassQ + k * k;
        auto& s = sections[1];
        // The numerator is (1 - z^-1)^2 / a0, a double zero at 0 Hz: the grid's first point
        // therefore weighs nothing.
        s.b0 = 1.0 / a0;
        s.b1 = -2.0 / a0;
        s.b2 = 1.0 / a0;
        s.a1 = 2.0 * (k * k - 1.0) / a0;
        s.a2 = (1.0 - k / kHighPassQ + k * k) / a0;
    }
    return sections;
}

double kWeightingPower (const std::array<Section, 2>& sections, double omega)
{
    const auto z1 = std::polar (1.0, -omega);
    return sectionPower (sections[0], z1) * sectionPower (sections[1], z1);
}

std::vector<float> channelFactors (const UserInputEQ::Snapshot& snapshot, double fs, int channelCount)
{
    // Starting from 1 means that the early return below and channels beyond kMaxChannels need no
    // handling of their own.
    std::vector<float> factors ((size_t) std::max (0, channelCount), 1.0f);
    const auto sections = kWeightingSections (fs);

    std::vector<double> weighting (kGridPoints);
    std::vector<double> omegas (kGridPoints);
    double total = 0.0;
    for (int k = 0; k < kGridPoints; ++k)
    {
        // fs cancels out, leaving k / 16384 of a full turn: k = 4096 gives pi / 2, and the last
        // point, k = 8192, gives pi.
        const double omega = static_cast<double> (k) * fs * std::ldexp (1.0, -14) * 2.0 * juce::MathConstants<double>::pi / fs;
        omegas[(size_t) k] = omega;
        weighting[(size_t) k] = kWeightingPower (sections, omega);
        total += weighting[(size_t) k];
    }
    // Written as a negation so that a NaN total, which fs = 0 produces, also returns unity
    // factors.
    if (! (total > kSilentPower))
        return factors;

    const int tabCount = juce::jlimit (0, UserInputEQ::kMaxTabs, snapshot.tabCount);
    std::vector<double> allResponse;
    if (! snapshot.allBypass)
    {
        allResponse.resize (kGridPoints);
        for (int k = 0; k < kGridPoints; ++k)
            allResponse[(size_t) k] = UserInputEQ::bandsPowerResponse (snapshot.allBands, static_cast<float> (omegas[(size_t) k]));
    }
    // Band responses do not depend on the channel, so they are computed once per tab and only
    // multiplied in the channel loop.
    std::vector<std::vector<double>> tabResponses ((size_t) tabCount);
    for (int t = 0; t < tabCount; ++t)
    {
        auto& response = tabResponses[(size_t) t];
        response.resize (kGridPoints);
        for (int k = 0; k < kGridPoints; ++k)
            response[(size_t) k] = UserInputEQ::bandsPowerResponse (snapshot.tabs[(size_t) t].bands, static_cast<float> (omegas[(size_t) k]));
    }

    const double allGainPower = static_cast<double> (snapshot.allGain) * snapshot.allGain;
    const double headroomPower = static_cast<double> (snapshot.headroomGain) * snapshot.headroomGain;
    const double lfePower = snapshot.lfeMute ? 0.0 : static_cast<double> (snapshot.lfeGain) * snapshot.lfeGain;
    for (int j = 0; j < channelCount && j < UserInputEQ::kMaxChannels; ++j)
    {
        const bool lfe = snapshot.lfeChannels[(size_t) j];
        double sum = 0.0;
        for (int k = 0; k < kGridPoints; ++k)
        {
            // Bypassing the shared stage drops its gain as well as its bands; allResponse is empty
            // then and must not be indexed.
            double power = snapshot.allBypass ? 1.0 : allGainPower * allResponse[(size_t) k];
            for (int t = 0; t < tabCount; ++t)
            {
                const auto& tab = snapshot.tabs[(size_t) t];
                if (tab.channels[(size_t) j] && ! tab.bypass)
                    power *= static_cast<double> (tab.gain) * tab.gain * tabResponses[(size_t) t][(size_t) k];
            }
            power *= headroomPower;
            if (lfe)
                power *= lfePower;
            sum += weighting[(size_t) k] * power;
        }
        // With flat bands and a single tab gain of 0.5, power is 0.25 at each point and the factor
        // is 0.5. A muted LFE channel sums to 0 and keeps the factor 1.
        if (sum > kSilentPower)
            factors[(size_t) j] = static_cast<float> (std::sqrt (sum / total));
    }
    return factors;
}
} // namespace RezovErizo::BypassEq
