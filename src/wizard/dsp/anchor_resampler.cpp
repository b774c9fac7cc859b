#include "wizard/dsp/anchor_resampler.h"

#include "wizard/dsp/dsp_constants.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace RezovErizo::Wizard
{

namespace
{
constexpr int kHalfWidth = 32;
constexpr int kPadBefore = 32;
constexpr int kPadAfter = 33;
constexpr double kBeta = 12.0;

// The modified Bessel function I0 by its power series, to a term below 1e-18 of the sum.
double besselI0 (double x)
{
    const double q = 0.25 * x * x;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 64; ++k)
    {
        term *= q / (static_cast<double> (k) * k);
        sum += term;
        if (term < 1e-18 * sum)
            break;
    }
    return sum;
}

// sinPiH is sin(pi * h), which the caller derives from one sine per output sample.
double tapWeight (double h, double sinPiH, double i0Beta)
{
    const double sinc = std::abs (h) < 1e-12 ? 1.0 : sinPiH / (kPi * h);
    const double r = 1.0 - (h / kHalfWidth) * (h / kHalfWidth);
    return r <= 0.0 ? 0.0 : sinc * besselI0 (kBeta * std::sqrt (r)) / i0Beta;
}
} // namespace

std::vector<float> resampleAlongAnchors (const float* input, int inputCount, const std::vector<CaptureAnchor>& anchors,
                                         int outputCount, double slope)
{
    if (outputCount < 1 || anchors.empty())
        return {};
    const int count = input != nullptr ? std::max (0, inputCount) : 0;
    std::vector<double> padded (static_cast<std::size_t> (kPadBefore + count + kPadAfter), 0.0);
    for (int i = 0; i < count; ++i)
        padded[static_cast<std::size_t> (kPadBefore + i)] = input[i];
    const auto paddedSize = static_cast<std::int64_t> (padded.size());
    const double i0Beta = besselI0 (kBeta);

    std::vector<float> out (static_cast<std::size_t> (outputCount), 0.0f);
    std::size_t anchor = 0;
    for (int k = 0; k < outputCount; ++k)
    {
        while (anchor + 1 < anchors.size() && anchors[anchor + 1].outputOffset <= k)
            ++anchor;
        const auto& a = anchors[anchor];
        const double d = (k - a.outputOffset) * slope + a.captureFrame;
        // Positions that are not finite or lie wholly outside read only zeros (and would
        // not convert to an index).
        if (! (d > -kPadBefore - kHalfWidth && d < static_cast<double> (paddedSize + kHalfWidth)))
            continue;
        const double base = std::floor (d);
        // sin(pi (t - f)) = -(-1)^t sin(pi f) for the taps t of fractional part f.
        const double sinFraction = std::sin (kPi * (d - base));
        double sum = 0.0;
        for (int t = -kHalfWidth + 1; t <= kHalfWidth; ++t)
        {
            const auto index = static_cast<std::int64_t> (base) + t + kPadBefore;
            if (index < 0 || index >= paddedSize)
                continue;
            const double sinPiH = (t % 2 == 0) ? -sinFraction : sinFraction;
            sum += padded[static_cast<std::size_t> (index)] * tapWeight (base + t - d, sinPiH, i0Beta);
        }
        out[static_cast<std::size_t> (k)] = static_cast<float> (sum);
    }
    return out;
}

} // namespace RezovErizo::Wizard
