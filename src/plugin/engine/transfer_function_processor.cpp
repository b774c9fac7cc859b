/*
 * Shapes samples through a cubic B-spline curve by table lookup. The constructor picks the control
 * points, then builds the knots, the padded points and the table in that order, because filling
 * the table calls evaluateSpline, which reads the other two. process uses just the finished table,
 * so its cost per sample does not grow with the number of points. If building throws, initialized
 * ends up false and audio passes through unchanged.
 */
#include "plugin/engine/transfer_function_processor.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo
{
TransferFunctionProcessor::TransferFunctionProcessor (std::span<const float> points)
{
    const bool usable = points.size() >= kMinControlPoints && points.size() <= kMaxControlPoints
                        && std::all_of (points.begin(), points.end(), [] (float v) { return std::isfinite (v); });
    if (usable)
        controlPoints.assign (points.begin(), points.end());
    else
        controlPoints.assign (std::begin (kDefaultControlPoints), std::end (kDefaultControlPoints));

    initializeLookupTable();
}

void TransferFunctionProcessor::prepare (double newSampleRate, int newMaxBlockSize)
{
    AudioProcessorBase::prepare (newSampleRate, newMaxBlockSize);
}

void TransferFunctionProcessor::initializeLookupTable()
{
    try
    {
        initialized = true;
        const auto n = controlPoints.size();
        paddedControlPoints.resize (n + 2);
        if (n == 0)
        {
            initialized = false;
            return;
        }

        // The spacing h makes -1 and 1 knots themselves, one step in from either end. Five points
        // give h = 1 and knots -2, -1, 0, 1, 2; four give h = 2 and knots -3, -1, 1, 3.
        float h = 2.0f;
        if (n > 3)
            h = 2.0f / std::max (1.0f, static_cast<float> (n - 3));
        inputMinimum = -1.0f - h;
        inputMaximum = 1.0f + h;

        knots.resize (n);
        for (std::size_t i = 0; i < n; ++i)
            knots[i] = (inputMaximum - inputMinimum) * static_cast<float> (i) / static_cast<float> (n - 1) + inputMinimum;

        // Repeating the end points gives the first and last segments the four neighbours the basis
        // needs.
        paddedControlPoints[0] = controlPoints.front();
        std::copy (controlPoints.begin(), controlPoints.end(), paddedControlPoints.begin() + 1);
        paddedControlPoints[n + 1] = controlPoints.back();

        auto table = std::make_unique<juce::dsp::LookupTableTransform<float>>();
        table->initialise ([this] (float x) { return evaluateSpline (x); }, inputMinimum, inputMaximum, tableSize);
        lookupTable = std::move (table);
    }
    catch (...)
    {
        initialized = false;
    }
}

float TransferFunctionProcessor::evaluateSpline (float x) const noexcept
{
    const auto n = controlPoints.size();
    if (n < 2 || knots.size() != n || paddedControlPoints.size() != n + 2)
        return x;

    x = std::clamp (x, inputMinimum, inputMaximum);

    std::size_t segment = 0;
    for (std::size_t i = 1; i < n; ++i)
    {
        if (knots[i] > x)
        {
            segment = i - 1;
            break;
        }
    }
    // At the top knot the loop finds no larger one and leaves segment at 0, the wrong end of the
    // curve.
    if (x >= knots[n - 1])
        segment = n - 2;
    segment = std::min (segment, n - 2);

    const float t = std::clamp ((x - knots[segment]) / (knots[segment + 1] - knots[segment] + kKnotSpacingGuard), 0.0f, 1.0f);
    const float t2 = t * t;
    const float t3 = t2 * t;
    const float u = 1.0f - t;

    const float basis0 = u * u * u / 6.0f;
    const float basis1 = (3.0f * t3 - 6.0f * t2 + 4.0f) / 6.0f;
    const float basis2 = (-3.0f * t3 + 3.0f * t2 + 3.0f * t + 1.0f) / 6.0f;
    const float basis3 = t3 / 6.0f;

    // segment is at most n - 2, so p[3] stays within the n + 2 padded points. Default points at x
    // = 0.5: segment 2, t = 0.5, weights 1/48, 23/48, 23/48, 1/48 on -0.5, 0, 0.5, 1, giving 0.25.
    const float* p = paddedControlPoints.data() + segment;
    return basis0 * p[0] + basis1 * p[1] + basis2 * p[2] + basis3 * p[3];
}

void TransferFunctionProcessor::process (float* samples, int numSamples) noexcept
{
    if (! initialized || numSamples <= 0 || samples == nullptr || lookupTable == nullptr)
        return;

    const auto& table = *lookupTable;
    for (int i = 0; i < numSamples; ++i)
    {
        const float x = samples[i];
        samples[i] = std::isnan (x) ? 0.0f : table.processSample (x);
    }
}

juce::String TransferFunctionProcessor::getDescription() const
{
    return "Transfer Function: " + juce::String (static_cast<int> (controlPoints.size())) + " points (B-spline)";
}
} // namespace RezovErizo
