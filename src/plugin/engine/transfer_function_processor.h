#pragma once

#include "plugin/engine/audio_processor_base.h"

#include <juce_dsp/juce_dsp.h>

#include <memory>
#include <span>
#include <vector>

namespace RezovErizo
{
/** A static, memoryless transfer curve: every sample goes through a uniform cubic B-spline
    over 4 ... 100 control points, evaluated once at construction into a lookup table of
    kTableSize points; process only clamps, looks up and interpolates. A sample that is not
    a number comes out as 0 (the table is never indexed with it).

    Invalid control points (too few, too many, or not finite) give the default curve of
    kDefaultControlPoints. Threads and real-time use as for every stage; the table is built
    on the constructing thread and only read afterwards. */
class TransferFunctionProcessor final : public AudioProcessorBase
{
public:
    static constexpr std::size_t kTableSize = 4096;
    static constexpr std::size_t kMinControlPoints = 4;
    static constexpr std::size_t kMaxControlPoints = 100;
    static constexpr float kDefaultControlPoints[] = { -1.0f, -0.5f, 0.0f, 0.5f, 1.0f };
    /** Input range used until the table is built. */
    static constexpr float kInitialInputMinimum = -2.0f;
    static constexpr float kInitialInputMaximum = 2.0f;
    /** Keeps the segment position finite when two knots coincide. */
    static constexpr float kKnotSpacingGuard = 1e-12f;

    explicit TransferFunctionProcessor (std::span<const float> controlPoints);

    void prepare (double newSampleRate, int newMaxBlockSize) override;
    void process (float* samples, int numSamples) noexcept override;
    void reset() override {}
    juce::String getDescription() const override;
    juce::String getType() const override { return "transfer_function"; }

    /** Builds knots and table from the control points; construction calls it. A failure
        leaves the stage uninitialised (it then passes audio unchanged). */
    void initializeLookupTable();

    /** The spline itself, for one input value (clamped to the input range). */
    float evaluateSpline (float x) const noexcept;

    bool isInitialized() const noexcept { return initialized; }
    float getInputMinimum() const noexcept { return inputMinimum; }
    float getInputMaximum() const noexcept { return inputMaximum; }
    std::size_t getControlPointCount() const noexcept { return controlPoints.size(); }

private:
    std::vector<float> controlPoints;       // n spline control points
    std::vector<float> knots;               // n inputs, evenly spaced over the input range
    std::vector<float> paddedControlPoints; // first point, all n points, last point
    std::size_t tableSize = kTableSize;     // number of table points
    std::unique_ptr<juce::dsp::LookupTableTransform<float>> lookupTable; // the evaluated curve
    bool initialized = false;               // the table was built
    float inputMinimum = kInitialInputMinimum; // lower end of the input range
    float inputMaximum = kInitialInputMaximum; // upper end of the input range
};
} // namespace RezovErizo
