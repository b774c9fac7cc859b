#pragma once

#include "plugin/engine/user_eq/user_input_eq.h"

#include <array>
#include <vector>

namespace RezovErizo::BypassEq
{
/** The bypass path's share of the user input EQ: for every bypass channel, one broadband
    gain equal to the loudness-weighted (K-weighted, ITU-R BS.1770) level change that the
    EQ applies to that channel. Pure functions of their arguments; any thread except the
    audio thread. */

/** One second-order section H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2). */
struct Section
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

/** Points of the weighting grid, equally spaced from 0 to half the rate. */
constexpr int kGridPoints = 8193;
/** Sums at or below this count as no signal: the factor stays 1. */
constexpr double kSilentPower = 1e-40;

/** The pre-filter (high shelf) and the RLB high-pass of the K-weighting at rate fs. */
std::array<Section, 2> kWeightingSections (double fs);

/** |H_pre H_RLB|^2 at omega radians per sample. */
double kWeightingPower (const std::array<Section, 2>& sections, double omega);

/** The factor of each of channelCount bypass channels for the compiled EQ designed at
    fs. Channels from UserInputEQ::kMaxChannels on get 1. */
std::vector<float> channelFactors (const UserInputEQ::Snapshot& snapshot, double fs, int channelCount);
} // namespace RezovErizo::BypassEq
