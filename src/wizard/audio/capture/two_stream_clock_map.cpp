/*
 * Turns the clock fits of a finished pair capture into breakpoints, each pairing an output offset
 * from the render's start with an input frame from the capture's start. buildTwoStreamClockMap
 * first chooses a slope, then an anchor fit whose line gives the breakpoint at offset 0, and
 * placeSteps appends the later ones in rising order. Slope and anchor are chosen by different
 * tests and may come from different fits. Without points in the window fit, the arm's ratio and
 * offset give the one breakpoint. applyStreamCounters is independent and fills the report's
 * counter fields.
 */
#include "wizard/audio/capture/two_stream_clock_map.h"

#include "wizard/audio/capture/two_stream_arm.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
bool hasPoints (const std::optional<PairClockFit>& fit)
{
    return fit && fit->pointCount >= 1;
}

bool hasSettledStep (const PairClockFit& fit)
{
    return std::any_of (fit.steps.begin(), fit.steps.end(), [] (const StepEvent& s) { return ! s.provisional; });
}

double slopeBound (const PairClockFit& fit)
{
    const double sigma = fit.sigmaRateRatio;
    return std::isfinite (sigma) && sigma >= 0.0 ? kPairClockBoundSigmas * sigma : 0.0;
}

double lineAt (const PairClockFit& fit, double outputFrame)
{
    return (outputFrame - fit.outputFramesAtReference) * fit.rateRatio + fit.inputFramesAtReference;
}

/** The input frame recorded as the output frame sounds, on the devices' own clocks. A fit's
    offset is the callbacks' (when each callback ran), which moves from capture to capture with
    how late each device's thread was woken; where both devices stamp their blocks with host
    times the fit also says how far those clocks place the streams from that (its latency), and
    the capture is mapped there, so that every capture of a channel, and every channel, lies on
    one clock. */
double deviceLineAt (const PairClockFit& fit, double outputFrame)
{
    const bool known = fit.latencyFrames.has_value() && std::isfinite (*fit.latencyFrames);
    return lineAt (fit, outputFrame) + (known ? *fit.latencyFrames : 0.0);
}

void chooseSlope (const TwoStreamClockMapInputs& in, TwoStreamClockMap& map)
{
    const auto take = [&map] (const PairClockFit& fit, const char* source) {
        map.align.slopeKnown = true;
        map.align.slope = fit.rateRatio;
        map.align.slopeBound = slopeBound (fit);
        map.report.slopeSource = source;
    };
    // isUsablePairClockFit asks for points and no settled step, as a line fitted across a jump
    // would have its slope bent by it. The last piece covers the time after the latest step. If
    // none qualifies, slopeKnown keeps its default.
    if (isUsablePairClockFit (in.longBaseline))
        take (*in.longBaseline, "long_baseline");
    else if (isUsablePairClockFit (in.window))
        take (*in.window, "window");
    else if (! in.pieces.empty() && isUsablePairClockFit (in.pieces.back()))
        take (*in.pieces.back(), "piece");
}

// anchor is taken by value because it moves on: a settled step inside the takes replaces it with
// the following piece or, where that piece has no points, adds the step's size to delta.
void placeSteps (const TwoStreamClockMapInputs& in, const PairClockFit& window, PairClockFit anchor,
                 TwoStreamClockMap& map)
{
    const auto fout = (double) in.renderStart, fin = (double) in.captureStart;
    const auto takes = map.align.takes;
    const auto span = map.takeSpan;
    double delta = 0.0;
    auto& align = map.align;

    for (size_t i = 0; i < window.steps.size(); ++i)
    {
        const auto& step = window.steps[i];
        const std::optional<PairClockFit>* next = i + 1 < in.pieces.size() ? &in.pieces[i + 1] : nullptr;
        const bool nextHasPoints = next != nullptr && hasPoints (*next);
        const PairClockFit& placing = nextHasPoints ? **next : anchor;

        double pos = std::nan ("");
        // Converts the step's host time into a sample of the render: at 48000 Hz, 2 s after a
        // reference at output frame 10000, with the render starting at 58000, pos is 96000 + 10000
        // - 58000 = 48000. Without a usable rate pos stays NaN and the range tests below reject
        // it.
        if (std::isfinite (placing.outputRateHz) && placing.outputRateHz > 0.0)
            pos = placing.outputRateHz * (double) (step.hostTimeNs - placing.referenceTimeNs) * 1e-9
                  + placing.outputFramesAtReference - fout;

        std::int32_t take = -1;
        if (takes >= 1 && span >= 1 && std::isfinite (pos) && pos >= 0.0)
        {
            const auto q = (std::int64_t) std::floor (pos / span);
            // A step before the sweep within its take hits nothing: with a span of 96000 and the
            // sweep at 4800, pos 98000 leaves remainder 2000 and gives -1, while pos 110000 gives
            // take 1.
            if (q < takes)
                take = pos - (double) q * span < (double) in.sweepStartSample ? -1 : (std::int32_t) q;
        }
        map.report.steps.push_back ({ step.side, step.hostTimeNs, step.sizeEstimate, take, step.provisional });
        if (step.provisional)
            continue;

        if (take >= 0 && std::find (align.excludedTakes.begin(), align.excludedTakes.end(), take) == align.excludedTakes.end())
            align.excludedTakes.push_back (take);
        if (! (pos > 0.0 && pos < (double) takes * span))
            continue;

        const double o = std::ceil (pos);
        double y = 0.0;
        if (nextHasPoints)
        {
            // The next piece was fitted after the step, so its line already contains the jump and
            // delta starts over.
            anchor = **next;
            delta = 0.0;
            y = deviceLineAt (anchor, o + fout) - fin;
        }
        else
        {
            // An input step of 480 frames moves the line up by 480; an output step of 480 moves it
            // down by 480 times the ratio, since delta counts input frames.
            delta += step.side == StepEvent::inputSide ? step.sizeEstimate : -anchor.rateRatio * step.sizeEstimate;
            y = deviceLineAt (anchor, o + fout) - fin + delta;
        }
        // Offsets must rise strictly: a step rounding up to the last offset adds no breakpoint,
        // though its shift stays in anchor or delta.
        if (align.breakpoints.empty() || (std::int32_t) o > align.breakpoints.back().outputOffset)
            align.breakpoints.push_back ({ (std::int32_t) o, y });
    }

    // With 3 takes and a hit in take 1 the list becomes 0, 1, 2; steps that hit no take leave it
    // empty.
    if (takes >= 2 && ! align.excludedTakes.empty())
    {
        align.excludedTakes.clear();
        for (std::int32_t t = 0; t < takes; ++t)
            align.excludedTakes.push_back (t);
    }
    std::sort (align.excludedTakes.begin(), align.excludedTakes.end());
    map.report.droppedTakes = align.excludedTakes;
}
} // namespace

TwoStreamClockMap buildTwoStreamClockMap (const TwoStreamClockMapInputs& in)
{
    TwoStreamClockMap map;
    std::int32_t takes = 1;
    // A render of 288000 with takes of 96000 gives 3; a render of 300000 is not a multiple, so it
    // counts as one take spanning all of it.
    if (in.takeLength > 0 && in.renderLength % in.takeLength == 0)
        takes = (std::int32_t) std::max<std::int64_t> (1, in.renderLength / in.takeLength);
    map.takeSpan = (std::int32_t) (takes > 1 ? in.takeLength : in.renderLength);

    auto& report = map.report;
    auto& align = map.align;
    report.valid = true;
    report.takes = takes;
    align.takes = takes;

    chooseSlope (in, map);

    const auto fout = (double) in.renderStart, fin = (double) in.captureStart;
    if (! hasPoints (in.window))
    {
        report.mapKind = "counters";
        report.mapSource = "counters";
        report.mapRatio = in.armRatio;
        report.mapIntercept = in.armOffset;
        align.breakpoints.push_back ({ 0, fout * in.armRatio + in.armOffset - fin });
        return map;
    }

    const auto& window = *in.window;
    const auto& L = in.longBaseline;
    report.mapKind = "clock";
    const bool firstPieceHasPoints = ! in.pieces.empty() && hasPoints (in.pieces.front());
    const bool windowAnchors = ! hasSettledStep (window);
    const PairClockFit* ref = &window;
    if (! windowAnchors && firstPieceHasPoints)
        ref = &*in.pieces.front();

    // Besides the caller's permission, the long baseline needs both fits free of counted steps and
    // stamps that enclose the window's.
    const bool longBaseline = in.longBaselineStepCount == 0 && in.longBaselineAllowed && hasPoints (L)
                              && L->stepCount == 0 && window.stepCount == 0 && L->firstStampNs <= window.firstStampNs
                              && window.lastStampNs <= L->lastStampNs;
    if (longBaseline)
        ref = &*L;
    report.mapSource = longBaseline ? "long_baseline" : (ref == &window ? "window" : "piece");

    const PairClockFit& q = longBaseline ? *L : window;
    report.mapRatio = ref->rateRatio;
    report.mapIntercept = ref->inputFramesAtReference - ref->outputFramesAtReference;
    report.residual = q.residualFrames;
    report.pointCount = (std::int32_t) q.pointCount;
    report.inputStampQuality = q.inputAllHardware ? 1 : 0;
    report.outputStampQuality = q.outputAllHardware ? 1 : 0;
    report.stepCount = (std::int32_t) window.stepCount;
    report.interceptSigma = q.sigmaOffsetFrames;
    report.ratioSigma = q.sigmaRateRatio;
    report.stepTestRan = q.stepTestRan;

    double d = 0.0;
    if (longBaseline)
    {
        const double farthest = std::max (std::abs (fout - L->outputFramesAtReference),
                                          std::abs (fout + map.takeSpan - L->outputFramesAtReference));
        d = L->outputRateHz > 0.0 ? farthest / L->outputRateHz : std::nan ("");
    }
    else
    {
        d = (double) std::max (std::abs (window.firstStampNs - window.referenceTimeNs),
                               std::abs (window.lastStampNs - window.referenceTimeNs))
            * 1e-9;
    }
    // Rate errors grow with the d seconds from the reference, the offset error does not; the
    // output term is scaled by the ratio into input frames. Terms of 3, 4 and 0 give 5. A NaN d,
    // from a long baseline without a positive rate, carries through.
    const double outTerm = q.rateRatio * q.sigmaOutputRateHz * d, inTerm = q.sigmaInputRateHz * d;
    report.totalSigma = std::sqrt (outTerm * outTerm + q.sigmaOffsetFrames * q.sigmaOffsetFrames + inTerm * inTerm);
    report.extrapolation = q.inputRateHz * d;

    if (longBaseline)
    {
        report.longBaselineExtrapolation = fout - L->outputFramesAtReference;
        report.windowExtrapolation = fout - window.outputFramesAtReference;
        report.longBaselineToWindow = lineAt (*L, fout) - lineAt (window, fout);
        report.windowInterceptSigma = window.sigmaOffsetFrames;
        report.windowRatio = window.rateRatio;
    }

    const PairClockFit& anchor = longBaseline ? *L : (windowAnchors || ! firstPieceHasPoints ? window : *in.pieces.front());
    align.slopeCorrection = align.slopeKnown;
    align.baseSlope = anchor.rateRatio;
    // cutTwoStreamRecording uses this distance to turn the line about the anchor's reference point
    // when another slope is decided.
    align.referenceOffset = fout - anchor.outputFramesAtReference;
    // Pushed before placeSteps runs, because the cut reads the front breakpoint as the recording's
    // start.
    align.breakpoints.push_back ({ 0, deviceLineAt (anchor, fout) - fin });

    placeSteps (in, window, anchor, map);
    return map;
}

void applyStreamCounters (TwoStreamMapReport& report, const StreamCounters& counters, int inputBufferSize,
                          int outputBufferSize)
{
    report.xrunsIn = counters.xrunsIn;
    report.xrunsOutPresent = counters.xrunsOutKnown;
    // An unknown count is stored as 0, so xrunsOutPresent must be read with it.
    report.xrunsOut = counters.xrunsOutKnown ? counters.xrunsOut : 0;
    report.periodIn = counters.periodIn > 0 ? counters.periodIn : inputBufferSize;
    report.periodOut = counters.periodOut > 0 ? counters.periodOut : outputBufferSize;
    report.discontinuitiesIn = counters.discontinuitiesIn;
    report.framesDiscardedIn = counters.framesDiscardedIn;
}
} // namespace RezovErizo::Wizard
