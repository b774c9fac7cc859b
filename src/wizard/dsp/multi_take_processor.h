#pragma once

#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{
/** The multi-take analysis of a capture. For now it holds only the alignment record that a
    two-stream capture fills and the capture-integrity check reads. */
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
};
} // namespace RezovErizo::Wizard
