#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The slope a two-stream capture is combined with, and where it came from. */
struct SlopeDecision
{
    double acousticSlope = std::numeric_limits<double>::quiet_NaN(); // NaN when none was estimated
    bool acousticOk = false;                                          // the estimate was accepted
    double clockSlope = std::numeric_limits<double>::quiet_NaN();    // NaN when the clock gave none
    double decidedSlope = 1.0;
    juce::String label; // "acoustic", "clock", "acoustic_noclock", "last" or "nominal"
};
using CaptureRatioDecision = SlopeDecision;

/** The multi-take capture set of one loudspeaker channel: every take (one period of the
    played sweep) on the sweep's nominal timeline, one integrity record per aligned
    capture, and the capture-to-playback ratio carried from capture to capture. A plain
    record: the operations in multi_take_capture_set.h run on the one DSP job thread, and
    the owner never clears a set while a job runs, so it carries no lock. */
struct MultiTakeProcessor
{
    /** How the takes of one two-stream capture line up with the rendered sweep. A plain
        value: copies are deep, so a decision job can work on its own. */
    struct CaptureAlign
    {
        /** Where a render offset lands in the capture; a step in the input clock starts a
            new breakpoint. */
        struct Breakpoint
        {
            std::int32_t outputOffset = 0; // output frames from the render start; strictly increasing, the first 0
            double captureFrame = 0.0;     // capture frames from the capture start

            bool operator== (const Breakpoint&) const = default;
        };

        std::int32_t takes = 0;
        bool slopeKnown = false;             // the pair clock gave a slope
        double slope = 1.0;                  // capture frames per output frame
        double slopeBound = 0.0;             // largest acoustic difference from slope still accepted, 0 or more
        std::vector<Breakpoint> breakpoints;
        std::vector<std::int32_t> excludedTakes; // ascending
        bool slopeCorrection = false;        // the slope is applied when the takes are combined
        double baseSlope = 1.0;
        double referenceOffset = 0.0;        // output frames

        bool operator== (const CaptureAlign&) const = default;
    };

    /** What one two-stream capture looked like: filled by the capture engine, completed
        by the set (periods, excluded periods, ratio decision, cut slope source) and
        written into the capture's diagnostic record. Copies are deep. */
    struct CaptureIntegrity
    {
        struct StepEvent
        {
            std::int32_t side = 0;
            std::int64_t hostTimeNs = 0;
            double sizeEstimate = 0.0;
            std::int32_t take = -1;
            bool provisional = false;
        };

        bool leading = false;
        juce::String epochKey, method, clockRSource;
        double r = 1.0, aFrames = 0.0, residualFrames = 0.0;
        std::int32_t n = 0;
        std::int32_t qualityIn = 0, qualityOut = 0; // 1 hardware stamps, otherwise arrival times
        std::int32_t steps = 0;
        std::int64_t xrunsIn = 0;
        std::optional<std::int64_t> xrunsOut;
        std::int32_t periodIn = 0, periodOut = 0;
        std::int32_t takes = 0;
        std::int64_t truncatedFrames = 0, headTruncatedFrames = 0, discontinuitiesIn = 0, framesDiscardedIn = 0;
        std::int32_t droppedStepEvents = 0;
        std::vector<StepEvent> stepEvents;
        std::vector<std::int32_t> excludedTakes;
        SlopeDecision ratio;
        double sigmaAFrames = 0.0;
        std::array<double, 3> fitSpreads {};
        bool stepTestRan = false;
        juce::String cutSource;
        juce::String cutSlopeSource; // "acoustic", "clock" or empty
        // The last slot (a disagreement sigma) is NaN until the engine sets it.
        std::array<double, 6> cutGeometry { 0.0, 0.0, 0.0, 0.0, 0.0, std::numeric_limits<double>::quiet_NaN() };
        bool ratioDecided = false; // the capture engine already decided the ratio
    };

    int sampleRate = 0;
    int periodSamples = 0;       // one take: start silence, sweep and end silence
    int startSilenceSamples = 0;
    bool clockCheck = false;     // playback and capture clocks may differ
    bool aligned = false;        // a capture came through the align path
    int lastExcludedCount = 0;
    int excludedTotal = 0;
    int lanesFedTakeCount = 0;
    std::vector<CaptureIntegrity> integrities; // one per aligned capture, in arrival order
    bool haveRatio = false;
    double ratio = 1.0;          // capture samples per playback sample
    int pendingTakeCount = 0;    // takes added in clock-check mode before a ratio was known
    double bandLowHz = 0.0, bandHighHz = 0.0;
    bool subPlay = false;
    std::vector<std::vector<double>> takes; // each periodSamples long
};
using CaptureAnchor = MultiTakeProcessor::CaptureAlign::Breakpoint;
} // namespace RezovErizo::Wizard
