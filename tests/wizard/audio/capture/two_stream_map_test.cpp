// The arithmetic of a pair capture, each piece on its own: the arm's frames and history,
// the clock map's slope, line, step records and breakpoints, the cut with its missing lead
// and truncation, and the slope decision's high-pass against SciPy.

#include "wizard/audio/capture/measurement_completion.h"
#include "wizard/audio/capture/two_stream_arm.h"
#include "wizard/audio/capture/two_stream_clock_map.h"
#include "wizard/audio/capture/two_stream_cut.h"
#include "wizard/dsp/fourth_order_high_pass.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

namespace
{
using namespace RezovErizo::Wizard;
using ::testing::ElementsAre;
using Breakpoint = MultiTakeProcessor::CaptureAlign::Breakpoint;

// Builds a clock line through one reference point: input = inputAtReference + ratio x (output -
// outputAtReference), so lineFit (1.0, 5000.0, 5100.0) puts output frame 6000 at input 6100. The
// point count is above zero because a fit without points is passed over. The stamps reach half a
// second either side of the reference time. Steps, jitter and latency are left for the tests to
// add.
PairClockFit lineFit (double ratio, double outputAtReference, double inputAtReference)
{
    PairClockFit fit;
    fit.rateRatio = ratio;
    fit.outputFramesAtReference = outputAtReference;
    fit.inputFramesAtReference = inputAtReference;
    fit.offsetFrames = inputAtReference - outputAtReference;
    fit.pointCount = 40;
    fit.referenceTimeNs = 1'000'000'000;
    fit.firstStampNs = 500'000'000;
    fit.lastStampNs = 1'500'000'000;
    // At this rate one output frame lasts 20000 ns, so the half-frame step positions that
    // MapFixture::stepAt turns into host times stay whole nanoseconds.
    fit.outputRateHz = 50000.0;
    fit.inputRateHz = 50000.0 * ratio;
    return fit;
}

// The provisional flag decides how much a step counts: a settled step keeps the arm off the fit
// and can drop takes in the clock map, a provisional one does neither. Sizes are in frames.
StepEvent step (std::uint8_t side, std::int64_t hostTimeNs, double size, bool provisional)
{
    StepEvent s;
    s.side = side;
    s.hostTimeNs = hostTimeNs;
    s.sizeEstimate = size;
    s.provisional = provisional;
    return s;
}

/** A render of 10000 frames at 48 kHz on blocks of 512 in and 480 out, the output at frame
    1000 and the input at 3000. */
TwoStreamArmFacts tenThousandFrameArm()
{
    TwoStreamArmFacts facts;
    facts.sampleRate = 48000.0;
    facts.renderLength = 10000;
    facts.inputBufferSize = 512;
    facts.outputBufferSize = 480;
    // With no usable fit these two counters are the map: ratio 1 and an offset of 3000 - 1000 =
    // 2000 frames.
    facts.outputFrames = 1000;
    facts.inputFrames = 3000;
    return facts;
}

//==============================================================================
TEST (TwoStreamArm, FramesCapacityAndHistory)
{
    auto facts = tenThousandFrameArm();

    struct Case
    {
        const char* name;
        std::optional<PairClockFit> fit;
        bool fromFit;
        double ratio, offset;
    };
    // The ratio 1.5 and offset 10 differ on purpose from the counters' 1 and 2000, so a plan that
    // used this fit in spite of its settled step would show it in both values.
    auto settled = lineFit (1.5, 0.0, 10.0);
    settled.steps = { step (StepEvent::inputSide, 1, 3.0, false) };
    // This line gives 2200 - 200 = 2000, the same offset as the counters. The frame expectations
    // below therefore hold for all four cases, and mapFromFit alone tells that the fit was taken.
    auto provisional = lineFit (1.0, 200.0, 2200.0);
    provisional.steps = { step (StepEvent::outputSide, 1, 3.0, true) };
    auto empty = lineFit (1.5, 0.0, 10.0);
    // A zero point count makes the fit unusable although its ratio and offset are filled in; the
    // plan must fall back to the counters just as it does without a fit.
    empty.pointCount = 0;
    const Case cases[] = {
        { "no fit", std::nullopt, false, 1.0, 2000.0 },
        { "a settled step", settled, false, 1.0, 2000.0 },
        { "a fit without points", empty, false, 1.0, 2000.0 },
        { "only a provisional step", provisional, true, 1.0, 2000.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        facts.fit = c.fit;
        const auto plan = planTwoStreamArm (facts);
        EXPECT_EQ (plan.mapFromFit, c.fromFit);
        EXPECT_DOUBLE_EQ (plan.mapRatio, c.ratio);
        EXPECT_DOUBLE_EQ (plan.mapOffset, c.offset);
        // 512 + 480 frames of blocks, 20 of drift, 15 input blocks of lead, 2400 of lead-in.
        EXPECT_EQ (plan.margin, 992);
        EXPECT_EQ (plan.driftAllowance, 20);
        EXPECT_EQ (plan.lead, 7680);
        // The render is armed a lead-in of 0.05 s, 2400 frames at 48 kHz, past the output counter:
        // 1000 + 2400 = 3400.
        EXPECT_EQ (plan.armedRenderFrame, 3400);
        // Output frame 3400 lies at input 3400 + 2000 = 5400 on the map, and the capture starts
        // one margin before that, at 4408.
        EXPECT_EQ (plan.armedCaptureFrame, 5400 - 992);
        // The margin counts twice because the recording starts that much early and must run that
        // much past the end. The sum is 22084 frames.
        EXPECT_EQ (plan.capacity, 10000 + 20 + 7680 + 2400 + 2 * 992);
        EXPECT_DOUBLE_EQ (plan.windowSeconds, 10.0);
        // The history has to outlast the recording (22084 / 48000, about 0.46 s), the lead-in of
        // 0.05 s and the fit's window of 10 s, so that the window is still held when the capture
        // is over: about 10.51 s here.
        EXPECT_DOUBLE_EQ (plan.historySeconds, plan.capacity / 48000.0 + 0.05 + 10.0);
    }
}

// A fit whose devices' block times place the input away from the callbacks' line (a thread woken
// late, on a loaded machine): the map is the devices' line the capture is cut on, the capture
// begins at the earlier of the two lines (never in the input's past) and records the frames
// between them more, so that the whole render lies in it whichever way they differ. A latency
// past the bound, or not a number, leaves the callbacks' line.
TEST (TwoStreamArm, TheCaptureSpansTheCallbacksLineAndTheDevicesLine)
{
    auto facts = tenThousandFrameArm();
    // The moved column is the latency the plan may use. It equals the latency inside the bound and
    // is 0 for the 10.5 s and NaN cases, which must plan exactly as if the fit had no latency.
    const struct
    {
        const char* name;
        double latency, moved;
    } cases[] = {
        { "input heard later than its callbacks say", 85374.5, 85374.5 },
        { "input heard earlier", -3000.25, -3000.25 },
        { "none", 0.0, 0.0 },
        { "past the bound", 10.5 * 48000.0, 0.0 },
        { "not a number", std::nan (""), 0.0 },
    };
    // The baseline plan has the same fit with its latency unset, so the capacity check below
    // measures just what a latency adds.
    const auto withoutLatency = [&] {
        auto plain = facts;
        plain.fit = lineFit (1.0, 200.0, 2200.0);
        return planTwoStreamArm (plain);
    }();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto fit = lineFit (1.0, 200.0, 2200.0);
        fit.latencyFrames = c.latency;
        facts.fit = fit;
        const auto plan = planTwoStreamArm (facts);
        EXPECT_DOUBLE_EQ (plan.latencyFrames, c.moved);
        EXPECT_DOUBLE_EQ (plan.mapOffset, 2000.0 + c.moved);
        EXPECT_EQ (plan.armedRenderFrame, 3400);
        // A positive latency leaves the start on the callbacks' line, a negative one pulls it
        // back. For -3000.25 the start is floor (2399.75) - 992 = 1407; rounding down keeps the
        // fractional frame inside the recording.
        EXPECT_EQ (plan.armedCaptureFrame, (std::int64_t) std::floor (5400.0 + std::min (0.0, c.moved)) - plan.margin);
        // The gap between the two lines is added whichever sign it has, rounded up: 3001 frames
        // more for -3000.25 and 85375 more for 85374.5.
        EXPECT_EQ (plan.capacity, withoutLatency.capacity + (std::int64_t) std::ceil (std::abs (c.moved)));
        // The render's end on the devices' line lies inside the recording, its start after the capture's.
        const double heardStart = 5400.0 + c.moved, heardEnd = heardStart + 10000.0;
        EXPECT_GE (heardStart - plan.margin, (double) plan.armedCaptureFrame);
        EXPECT_LE (heardEnd + plan.margin, (double) (plan.armedCaptureFrame + plan.capacity));
    }
}

// The time a capture takes to begin (its buffer, its thread) counts the lead-in again from where
// the output stream has run to: the render and the capture move on together on the same map, so
// that the render does not start late in a recording that began on time; never backwards.
TEST (TwoStreamArm, MovedOnItKeepsItsLeadInAndItsMap)
{
    auto facts = tenThousandFrameArm();
    // With the input counter at 0 the armed capture frame, 2403 - 992 = 1411 on this map, is still
    // ahead of the input.
    facts.inputFrames = 0;
    auto fit = lineFit (1.001, 200.0, 2200.0);
    // The negative latency puts the devices' line below the callbacks' line. The map offset
    // becomes 2200 - 1.001 x 200 - 3000 = -1000.2, and the capture start must follow this line
    // when the plan is moved.
    fit.latencyFrames = -3000.0;
    facts.fit = fit;
    const auto plan = planTwoStreamArm (facts);
    // The new render frame is the output counter plus 2400 frames of lead-in, but not below the
    // planned 3400: 25000 gives 27400, while 500 would give 2900 and so stays at 3400.
    const struct
    {
        const char* name;
        std::int64_t outputNow, render;
    } cases[] = { { "the output ran 24000 frames", 25000, 27400 }, { "no further", 1000, 3400 }, { "behind", 500, 3400 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto moved = moveTwoStreamArm (plan, c.outputNow, 48000.0);
        EXPECT_EQ (moved.armedRenderFrame, c.render);
        // The capture start is worked out again from the map instead of being shifted by the
        // render's move, because the ratio is not 1. For render frame 27400 it is floor (27427.4 -
        // 1000.2) - 992 = 25435.
        EXPECT_EQ (moved.armedCaptureFrame,
                   (std::int64_t) std::floor (1.001 * (double) c.render + plan.mapOffset) - plan.margin)
            << "the devices' line lies earlier here: the capture begins on it";
        // Both ends move along the same map, so the recording needs no more room, and a buffer
        // already allocated for the plan still fits.
        EXPECT_EQ (moved.capacity, plan.capacity);
        EXPECT_DOUBLE_EQ (moved.mapOffset, plan.mapOffset);
    }
}

TEST (TwoStreamArm, FitUncertaintyWidensTheMarginAndJitterTheWindow)
{
    TwoStreamArmFacts facts;
    facts.sampleRate = 48000.0;
    facts.renderLength = 48000;
    facts.inputBufferSize = 512;
    facts.outputBufferSize = 512;
    auto fit = lineFit (1.0, 0.0, 0.0);
    // One frame of offset uncertainty is multiplied by sqrt (2 ln 1e9), about 6.44, and rounded up
    // to 7 frames on top of the two block sizes.
    fit.sigmaOffsetFrames = 1.0;
    fit.inputJitterFrames = 20.0;
    facts.fit = fit;
    const auto plan = planTwoStreamArm (facts);
    EXPECT_EQ (plan.margin, 7 + 512 + 512) << "ceil (6.44 sigma) more";
    {
        // A wide fit tells k apart from nearby factors (the tail cut-off 6.11 would give 611).
        auto wide = fit;
        wide.sigmaOffsetFrames = 100.0;
        auto wideFacts = facts;
        wideFacts.fit = wide;
        EXPECT_EQ (planTwoStreamArm (wideFacts).margin,
                   std::int64_t (std::ceil (100.0 * std::sqrt (2.0 * std::log (1e9)))) + 512 + 512);
        // The literal repeats the expectation above as a plain number, so an error made alike in
        // the formula and in the code cannot pass: 643.8 rounds up to 644.
        EXPECT_EQ (planTwoStreamArm (wideFacts).margin, 644 + 512 + 512);
    }
    // 8 s^2 / (B h^2): 93.75 blocks a second, h half the tolerance path's time in frames.
    const double h = 0.5 * (0.01782206073438198 / 343.0) * 48000.0;
    // With a jitter s of 20 frames, a block rate B of 48000 / 512 = 93.75 and h about 1.247
    // frames, the window comes to roughly 22 s, above the 10 s minimum. The window grows with the
    // square of the jitter.
    EXPECT_NEAR (plan.windowSeconds, 8.0 * 400.0 / (93.75 * h * h), 1e-9);
    EXPECT_GT (plan.windowSeconds, 10.0);

    fit.inputJitterFrames = 1000.0; // would need far more history than is worth keeping
    facts.fit = fit;
    // The formula would ask for some 55000 s here; the cap holds the window at about 466 s. The
    // cap depends on the block rate, as smaller blocks fill a history sooner.
    EXPECT_DOUBLE_EQ (planTwoStreamArm (facts).windowSeconds, 8388608.0 / (192.0 * 93.75));

    // Block sizes of 0 would make the block rate a division by zero, so the plan must fall back to
    // the minimum window in spite of the large jitter.
    facts.inputBufferSize = facts.outputBufferSize = 0;
    EXPECT_DOUBLE_EQ (planTwoStreamArm (facts).windowSeconds, 10.0) << "no block rate: the minimum window";
}

//==============================================================================
// Three takes of 10000 frames with 1000 of pre-roll; the render began at output frame 5000
// and the capture at input frame 4000. The window line puts output 5000 at input 5100.
struct MapFixture
{
    MapFixture()
    {
        // Breakpoints count capture frames from captureStart, so this line starts the first one at
        // 5100 - 4000 = 1100.
        in.window = lineFit (1.0, 5000.0, 5100.0);
        in.renderStart = 5000;
        in.captureStart = 4000;
        in.renderLength = 30000;
        in.takeLength = 10000;
        in.sweepStartSample = 1000;
        in.armRatio = 1.0;
        // The arm's offset of 2000 differs from the window line's 100, which tells a map built
        // from the counters (first breakpoint 3000) from one built from the window (1100).
        in.armOffset = 2000.0;
    }

    /** One step of the window at output position pos after the render start, and its two pieces;
        the second piece is the line moved by 30 input frames, or empty. */
    void stepAt (double pos, std::uint8_t side, double size, bool provisional, bool nextPieceHasPoints)
    {
        // A step is known by its host time, so the position is converted at the fit's output rate
        // from the reference, which lies at the render start: 11100.5 frames are 222010000 ns. The
        // window must hold a fit when this is called.
        const auto t = in.window->referenceTimeNs + (std::int64_t) std::llround (pos / 50000.0 * 1e9);
        in.window->steps = { step (side, t, size, provisional) };
        in.window->stepCount = 1;
        // The move of 30 frames equals the step size the cases pass, so an input step lands on the
        // same line whether it is read from this piece or from the anchor line plus the step.
        auto next = lineFit (1.0, 5000.0, 5130.0);
        if (! nextPieceHasPoints)
            next.pointCount = 0;
        // The pieces are the fits before and after the step, in that order. This assignment
        // replaces them, so a test that changes a piece must do so after calling stepAt.
        in.pieces = { lineFit (1.0, 5000.0, 5100.0), next };
    }

    TwoStreamClockMapInputs in;
};

TEST (TwoStreamClockMap, WithoutAWindowFitTheCountersMapIt)
{
    MapFixture f;
    f.in.window.reset();
    const auto map = buildTwoStreamClockMap (f.in);
    EXPECT_EQ (map.report.mapKind, "counters");
    EXPECT_EQ (map.report.mapSource, "counters");
    EXPECT_THAT (map.align.breakpoints, ElementsAre (Breakpoint { 0, 5000.0 + 2000.0 - 4000.0 }));
    EXPECT_TRUE (map.report.steps.empty());
    EXPECT_FALSE (map.align.slopeCorrection);
    EXPECT_EQ (map.align.takes, 3);
    EXPECT_EQ (map.takeSpan, 10000);
}

TEST (TwoStreamClockMap, StepsArePlacedInTheirTakes)
{
    // Positions count output frames from the render start. Position 11100.5 lies in take 1 after
    // its pre-roll and gives a breakpoint at the next whole frame, 11101. On the moved line that
    // is 5130 + 11101 - 4000 = 12231; an output step of 30 gives 12201 - 30 = 12171 instead. A
    // settled step inside one take excludes all three takes of the capture, not just its own.
    struct Case
    {
        const char* name;
        double pos;
        std::uint8_t side;
        bool provisional, nextPieceHasPoints;
        std::int64_t sweepStart;
        int take;
        std::vector<std::int32_t> dropped;
        std::vector<Breakpoint> breakpoints;
    };
    const Breakpoint first { 0, 1100.0 };
    const Case cases[] = {
        { "settled input step 100 frames into take 1, on the next piece's line", 11100.5, StepEvent::inputSide, false, true,
          1000, 1, { 0, 1, 2 }, { first, { 11101, 12231.0 } } },
        { "the same without points in the next piece: the anchor line moved by the step", 11100.5,
          StepEvent::inputSide, false, false, 1000, 1, { 0, 1, 2 }, { first, { 11101, 12231.0 } } },
        { "an output step moves the line the other way", 11100.5, StepEvent::outputSide, false, false, 1000, 1,
          { 0, 1, 2 }, { first, { 11101, 12201.0 - 30.0 } } },
        { "provisional: recorded only", 11100.5, StepEvent::inputSide, true, true, 1000, 1, {}, { first } },
        { "settled in a pre-roll: no take, still a breakpoint", 10500.5, StepEvent::inputSide, false, false, 1000, -1,
          {}, { first, { 10501, 11631.0 } } },
        { "at position 0: a take but no breakpoint", 0.0, StepEvent::inputSide, false, true, 0, 0, { 0, 1, 2 }, { first } },
        { "after the takes: no take, no breakpoint", 30000.5, StepEvent::inputSide, false, true, 1000, -1, {}, { first } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MapFixture f;
        f.in.sweepStartSample = c.sweepStart;
        f.stepAt (c.pos, c.side, 30.0, c.provisional, c.nextPieceHasPoints);
        const auto map = buildTwoStreamClockMap (f.in);
        EXPECT_EQ (map.report.mapKind, "clock");
        ASSERT_EQ (map.report.steps.size(), 1u);
        EXPECT_EQ (map.report.steps[0].take, c.take);
        EXPECT_EQ (map.report.steps[0].provisional, c.provisional);
        // The step is reported even where it drops no take and adds no breakpoint, as for
        // provisional steps and steps after the takes.
        EXPECT_EQ (map.report.steps[0].side, c.side);
        EXPECT_EQ (map.align.excludedTakes, c.dropped);
        EXPECT_EQ (map.report.droppedTakes, c.dropped);
        EXPECT_EQ (map.align.breakpoints, c.breakpoints);
    }
}

TEST (TwoStreamClockMap, SlopeComesFromTheFirstFitThatQualifies)
{
    // A settled step at the reference time disqualifies a fit as a slope source, however good its
    // ratio is. The step count is set along with the list to keep the two in agreement.
    const auto settledFit = [] (double ratio) {
        auto fit = lineFit (ratio, 5000.0, 5100.0);
        fit.steps = { step (StepEvent::inputSide, fit.referenceTimeNs, 1.0, false) };
        fit.stepCount = 1;
        return fit;
    };
    struct Case
    {
        const char* name;
        std::optional<PairClockFit> longBaseline, window;
        std::optional<PairClockFit> lastPiece;
        bool known;
        double slope;
        const char* source;
    };
    // The four ratios differ, so the slope itself shows which fit was chosen. The order is long
    // baseline, window, last piece; with none left the slope is 1 and marked unknown, which also
    // turns the correction off.
    const Case cases[] = {
        { "long baseline", lineFit (1.0001, 5000.0, 5100.0), lineFit (1.0002, 5000.0, 5100.0), std::nullopt, true, 1.0001,
          "long_baseline" },
        { "long baseline with a settled step: the window", settledFit (1.0001), lineFit (1.0002, 5000.0, 5100.0),
          std::nullopt, true, 1.0002, "window" },
        { "both settled: the last piece", settledFit (1.0001), settledFit (1.0002), lineFit (1.0003, 5000.0, 5100.0), true,
          1.0003, "piece" },
        { "none qualifies", std::nullopt, settledFit (1.0002), std::nullopt, false, 1.0, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MapFixture f;
        f.in.longBaseline = c.longBaseline;
        f.in.window = c.window;
        f.in.pieces.clear();
        // Pieces exist here for a window that has steps. The first piece's ratio of 1.0 is a
        // decoy: the slope must come from the last piece, and an empty last piece must not fall
        // back to the first.
        if (c.window->stepCount > 0)
            f.in.pieces = { lineFit (1.0, 5000.0, 5100.0), c.lastPiece };
        const auto map = buildTwoStreamClockMap (f.in);
        EXPECT_EQ (map.align.slopeKnown, c.known);
        EXPECT_DOUBLE_EQ (map.align.slope, c.slope);
        EXPECT_EQ (map.report.slopeSource, c.source);
        EXPECT_EQ (map.align.slopeCorrection, c.known);
    }
}

TEST (TwoStreamClockMap, LongBaselineMapsOnlyWhenItCoversTheWindowWithoutSteps)
{
    MapFixture f;
    f.in.longBaseline = lineFit (1.0001, 0.0, 1000.0);
    // These stamps enclose the window's 0.5 s to 1.5 s, which is one of the conditions for letting
    // the long baseline carry the map.
    f.in.longBaseline->firstStampNs = 0;
    f.in.longBaseline->lastStampNs = 2'000'000'000;
    auto map = buildTwoStreamClockMap (f.in);
    EXPECT_EQ (map.report.mapSource, "long_baseline");
    EXPECT_DOUBLE_EQ (map.report.mapRatio, 1.0001);
    // The long baseline puts the render start at 5000.5 + 1000 - 4000 = 2000.5, well away from the
    // window's 1100.
    EXPECT_DOUBLE_EQ (map.align.breakpoints.front().captureFrame, 5000.0 * 1.0001 + 1000.0 - 4000.0);
    EXPECT_DOUBLE_EQ (map.report.windowRatio, 1.0);
    // The reference offset is the distance from the line's reference, output frame 0, to the
    // render start at 5000. The cut multiplies it by a slope change.
    EXPECT_DOUBLE_EQ (map.align.referenceOffset, 5000.0);

    // Each entry breaks one condition and leaves the others met, so each is shown to be enough to
    // send the map back to the window. The last one starts at 0.6 s, after the window's first
    // stamp at 0.5 s.
    for (const auto& [name, change] : std::vector<std::pair<const char*, std::function<void (TwoStreamClockMapInputs&)>>> {
             { "not allowed", [] (TwoStreamClockMapInputs& in) { in.longBaselineAllowed = false; } },
             { "steps in its history", [] (TwoStreamClockMapInputs& in) { in.longBaselineStepCount = 1; } },
             { "starts after the window", [] (TwoStreamClockMapInputs& in) { in.longBaseline->firstStampNs = 600'000'000; } },
         })
    {
        SCOPED_TRACE (name);
        // A fresh fixture per entry keeps one entry's change from leaking into the next.
        MapFixture g;
        g.in.longBaseline = f.in.longBaseline;
        change (g.in);
        map = buildTwoStreamClockMap (g.in);
        EXPECT_EQ (map.report.mapSource, "window");
        EXPECT_DOUBLE_EQ (map.align.breakpoints.front().captureFrame, 1100.0);
    }
}

// A fit's offset is where the callbacks ran; its latency (the devices' own block times less
// that) moves the capture onto the device clocks, the same for every capture. Without one, or
// with one that is not a number, the callbacks' line is all there is.
TEST (TwoStreamClockMap, TheCaptureLiesOnTheDevicesClocksWhereTheFitKnowsThem)
{
    // The latency belongs to the fit that supplies the line and is never added from another: with
    // the long baseline mapping, the window's 3.25 is ignored and -1.5 applies, which gives 2000.5
    // - 1.5 = 1999.
    struct Case
    {
        const char* name;
        std::optional<double> windowLatency, pieceLatency, longBaselineLatency;
        bool withStep;
        std::vector<Breakpoint> breakpoints;
    };
    const double nan = std::nan ("");
    const Case cases[] = {
        { "the window's latency", 3.25, std::nullopt, std::nullopt, false, { { 0, 1103.25 } } },
        { "no latency: the callbacks' line", std::nullopt, std::nullopt, std::nullopt, false, { { 0, 1100.0 } } },
        { "a latency that is not a number", nan, std::nullopt, std::nullopt, false, { { 0, 1100.0 } } },
        { "the long baseline's own latency", 3.25, std::nullopt, -1.5, false, { { 0, 5000.0 * 1.0001 + 1000.0 - 4000.0 - 1.5 } } },
        { "after a settled step, the next piece's latency", 3.25, -2.0, std::nullopt, true,
          { { 0, 1103.25 }, { 11101, 12231.0 - 2.0 } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MapFixture f;
        if (c.withStep)
        {
            // The step has to come first, since stepAt builds the two pieces whose latencies are
            // set next.
            f.stepAt (11100.5, StepEvent::inputSide, 30.0, false, true);
            f.in.pieces[0]->latencyFrames = c.windowLatency;
            f.in.pieces[1]->latencyFrames = c.pieceLatency;
        }
        f.in.window->latencyFrames = c.windowLatency;
        if (c.longBaselineLatency)
        {
            f.in.longBaseline = lineFit (1.0001, 0.0, 1000.0);
            f.in.longBaseline->firstStampNs = 0;
            f.in.longBaseline->lastStampNs = 2'000'000'000;
            f.in.longBaseline->latencyFrames = c.longBaselineLatency;
        }
        const auto map = buildTwoStreamClockMap (f.in);
        ASSERT_EQ (map.align.breakpoints.size(), c.breakpoints.size());
        for (size_t i = 0; i < c.breakpoints.size(); ++i)
        {
            EXPECT_EQ (map.align.breakpoints[i].outputOffset, c.breakpoints[i].outputOffset);
            // Capture frames carry fractions from the ratio and latency, so they are compared with
            // a tolerance, while the output offsets are whole frames and must match exactly.
            EXPECT_DOUBLE_EQ (map.align.breakpoints[i].captureFrame, c.breakpoints[i].captureFrame);
        }
    }
}

TEST (TwoStreamClockMap, StreamCountersFillTheReport)
{
    TwoStreamMapReport report;
    // The output xruns and the output period stay unset: the first must be reported as absent, not
    // as a count of zero, and the second taken from the block size passed in.
    StreamCounters counters;
    counters.xrunsIn = 2;
    counters.periodIn = 256;
    applyStreamCounters (report, counters, 512, 480);
    EXPECT_EQ (report.xrunsIn, 2);
    EXPECT_FALSE (report.xrunsOutPresent);
    EXPECT_EQ (report.periodIn, 256);
    EXPECT_EQ (report.periodOut, 480) << "a period the counters lack comes from the buffer size";
}

//==============================================================================
juce::AudioBuffer<float> ramp (int frames)
{
    juce::AudioBuffer<float> raw (1, frames);
    // Values start at 1, so a zero in a cut is always padding and a sample's value minus 1 is the
    // capture frame it came from.
    for (int i = 0; i < frames; ++i)
        raw.setSample (0, i, (float) (i + 1));
    return raw;
}

TEST (TwoStreamCut, LeadTruncationAndSlopeCorrection)
{
    struct Case
    {
        const char* name;
        std::vector<Breakpoint> breakpoints;
        bool decided, correction;
        std::int64_t captured;
        std::vector<float> expected;
        std::int64_t missingLead, truncated;
    };
    // A start of -3.5 goes to -4, hence four zeros before capture frame 0. With 8 frames captured
    // and a start of 2, frames 2 to 7 are copied and the last four are zero.
    const Case cases[] = {
        { "first breakpoint at -3.5: four leading zeros", { { 0, -3.5 } }, false, false, 20,
          { 0, 0, 0, 0, 1, 2, 3, 4, 5, 6 }, 4, 0 },
        { "capture short of the mapped end", { { 0, 2.0 } }, false, false, 8, { 3, 4, 5, 6, 7, 8, 0, 0, 0, 0 }, 0, 4 },
        { "a decided slope moves a single breakpoint", { { 0, 2.0 } }, true, true, 20,
          { 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 }, 0, 0 },
        { "without correction the breakpoint stays", { { 0, 2.0 } }, true, false, 20,
          { 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 }, 0, 0 },
        { "no breakpoint: from the capture start", {}, false, false, 20, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }, 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        MultiTakeProcessor::CaptureAlign align;
        align.breakpoints = c.breakpoints;
        align.slopeCorrection = c.correction;
        align.baseSlope = 1.0;
        align.referenceOffset = 100.0;
        TwoStreamMapReport report;
        report.decided = c.decided;
        report.decision.decidedSlope = 1.01; // 0.01 x 100 reference frames: one frame later
        // The raw buffer holds 20 frames in every case, even where fewer count as captured, so
        // samples past the captured count must not reach the recording though they are there to
        // read.
        const auto cut = cutTwoStreamRecording (ramp (20), c.captured, 10, align, report);
        // The read of ten samples below relies on this length, so a wrong one ends the test.
        ASSERT_EQ (cut.recording.getNumSamples(), 10);
        std::vector<float> got (cut.recording.getReadPointer (0), cut.recording.getReadPointer (0) + 10);
        EXPECT_EQ (got, c.expected);
        EXPECT_EQ (cut.missingLeadFrames, c.missingLead);
        EXPECT_EQ (cut.truncatedFrames, c.truncated);
    }
}

TEST (TwoStreamCut, LogLine)
{
    MultiTakeProcessor::CaptureAlign align;
    align.breakpoints = { { 0, 2.0 } };
    // The log line gives the number of excluded takes, not their indices.
    align.excludedTakes = { 0, 1 };
    TwoStreamMapReport report;
    report.mapKind = "clock";
    report.mapRatio = 1.00005;
    // The steps field comes from this count; the report's step list stays empty here.
    report.stepCount = 1;
    report.xrunsIn = 2;
    const auto shortCut = cutTwoStreamRecording (ramp (20), 8, 10, align, report);
    EXPECT_EQ (twoStreamCutLogLine (report, align, shortCut),
               "Two-stream capture cut: map clock r=1.000050000 cut=2.000 steps=1 excluded=2 xruns_in=2 xruns_out=null truncated=5");

    report.xrunsOutPresent = true;
    report.xrunsOut = 3;
    const auto fullCut = cutTwoStreamRecording (ramp (20), 20, 10, align, report);
    // The line ends with the output xruns when the recording holds the whole cut, so the
    // truncation field appears just for a short one.
    EXPECT_TRUE (twoStreamCutLogLine (report, align, fullCut).endsWith (" xruns_out=3"));
}

TEST (TwoStreamXrunGate, XrunsLocatedByTheFitOrNot)
{
    const juce::String located = "Transfer-integrity gate: 2 xrun(s) on the two-stream pair, located by the capture's fit - a "
                                 "settled step in a take's span drops the capture's pair (D-7, R3-A); no discard";
    const juce::String during2 = "Transfer-integrity gate: 2 xrun(s) during capture (log-only on this platform)";
    // Step sides are 1 for output and 2 for input. Xruns count as located when each side has steps
    // enough for its own xruns; a spare step on one side does not make up for a missing one on the
    // other. The line gives the sum of both sides, an absent output count adds nothing whatever
    // its value, and a sum of zero gives an empty line.
    struct Case
    {
        const char* name;
        std::int64_t xrunsIn;
        bool outPresent;
        std::int64_t xrunsOut;
        std::vector<std::int32_t> stepSides;
        juce::String line;
    };
    const Case cases[] = {
        { "2 input xruns, 2 input steps", 2, false, 0, { 2, 2 }, located },
        { "2 input xruns, 1 input step", 2, false, 0, { 2, 1 }, during2 },
        { "an output xrun without an output step", 1, true, 1, { 2, 2 }, during2 },
        { "one on each side, each located", 1, true, 1, { 1, 2 }, located },
        { "no xruns", 0, true, 0, { 2 }, {} },
        { "output count absent", 0, false, 5, {}, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TwoStreamMapReport report;
        report.xrunsIn = c.xrunsIn;
        report.xrunsOutPresent = c.outPresent;
        report.xrunsOut = c.xrunsOut;
        // The side is the one field that varies between these steps, so the chosen line depends on
        // the sides alone.
        for (const auto side : c.stepSides)
            report.steps.push_back ({ side, 0, 1.0, -1, false });
        EXPECT_EQ (twoStreamXrunGateLine (report), c.line);
    }
}

//==============================================================================
std::vector<float> readFixture (const juce::String& name)
{
    // The fixtures are raw 32-bit floats without a header, in the machine's byte order. The bytes
    // are copied into a float vector instead of being read through a cast pointer, and a file that
    // yields no data gives an empty vector.
    juce::MemoryBlock bytes;
    juce::File (REZOVERIZO_CAPTURE_FIXTURE_DIR).getChildFile (name).loadFileAsData (bytes);
    std::vector<float> samples (bytes.getSize() / sizeof (float));
    std::memcpy (samples.data(), bytes.getData(), samples.size() * sizeof (float));
    return samples;
}

TEST (FourthOrderHighPass, MatchesScipyButterworthSosfilt)
{
    const auto manifest = juce::JSON::parse (juce::File (REZOVERIZO_CAPTURE_FIXTURE_DIR).getChildFile ("manifest.json"));
    const auto* cases = manifest["decisionHighPass"].getArray();
    // The array pointer is null when the manifest is missing or has no such list, so this must
    // stop the test before the pointer is used.
    ASSERT_NE (cases, nullptr);
    ASSERT_EQ (cases->size(), 4);
    for (const auto& c : *cases)
    {
        SCOPED_TRACE (c["cutoff"].toString() + " Hz at " + c["rate"].toString());
        auto samples = readFixture (c["input"].toString());
        const auto expected = readFixture (c["output"].toString());
        ASSERT_EQ (samples.size(), expected.size());
        // Two unread fixtures would have equal sizes and a worst error of 0, so the size check
        // alone could pass without comparing a sample.
        ASSERT_FALSE (samples.empty());
        // The filter works in place, so from here on samples holds the output and no longer the
        // input.
        highPassFourthOrder (samples.data(), samples.size(), (double) c["cutoff"], (double) c["rate"]);
        double worst = 0.0;
        for (size_t i = 0; i < samples.size(); ++i)
            worst = std::max (worst, (double) std::abs (samples[i] - expected[i]));
        EXPECT_LT (worst, 1e-5);
    }
}

TEST (FourthOrderHighPass, CutoffOutsideTheBandLeavesTheSamples)
{
    // The valid band lies strictly between 0 and half the rate, so 24000 at 48 kHz is already
    // outside. NaN makes every ordered comparison false, so a guard that tests just for too low or
    // too high would let it through.
    for (const double cutoff : { 0.0, -5.0, 24000.0, 30000.0, std::nan ("") })
    {
        std::vector<float> samples { 1.0f, -0.5f, 0.25f };
        highPassFourthOrder (samples.data(), samples.size(), cutoff, 48000.0);
        EXPECT_THAT (samples, ElementsAre (1.0f, -0.5f, 0.25f)) << cutoff;
    }
}
} // namespace
