#include "clock_test_series.h"

#include "wizard/clock/clock_line_fit.h"
#include "wizard/clock/clock_step_search.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using RezovErizo::Testing::addClockStep;
using RezovErizo::Testing::makeStamps;
using RezovErizo::Wizard::ClockStamp;
using RezovErizo::Wizard::SideLineFit;
using RezovErizo::Wizard::StepModel;

// A noiseless series of 60 points at 48 kHz with a 300-frame step at point 30, its
// residuals against the plain line through it.
SideLineFit steppedSeries()
{
    auto stamps = makeStamps ({ .count = 60 });
    addClockStep (stamps, 30, 300);
    SideLineFit fit;
    RezovErizo::Wizard::fitClockLine (fit, stamps, stamps[30].hostTimeNs, 7.0, 0.0);
    return fit;
}

TEST (ClockStepModel, RecoversTheStepAndLeavesNoResidual)
{
    const auto series = steppedSeries();
    ASSERT_TRUE (series.valid);
    StepModel model;
    // The breakpoint at 10 lies at the start and takes no part: its step is 0.
    ASSERT_TRUE (RezovErizo::Wizard::fitStepModel (series, 7.0, { 10, 30 }, model, 10));
    ASSERT_EQ (model.coefficients.size(), 4u);
    EXPECT_NEAR (model.coefficients[1], 48000.0, 1e-3);
    EXPECT_EQ (model.coefficients[2], 0.0);
    EXPECT_NEAR (model.coefficients[3], 300.0, 1e-4);
    ASSERT_EQ (model.residuals.size(), series.frames.size());
    for (const double e : model.residuals)
        EXPECT_NEAR (e, 0.0, 1e-4); // host times are whole nanoseconds
}

TEST (ClockStepModel, SingularSystemIsRefused)
{
    StepModel model;
    // Two breakpoints at one point give two equal columns.
    EXPECT_FALSE (RezovErizo::Wizard::fitStepModel (steppedSeries(), 7.0, { 30, 30 }, model, 0));
}

TEST (ClockStepSeries, PrependsTheLastFourteenStampsBeforeTheWindow)
{
    const auto all = makeStamps ({ .count = 80, .jitterNs = 5'000, .seed = 9 });
    const std::vector<ClockStamp> window (all.begin() + 20, all.end());
    // Prior stamps 0..22: the last three are not before the window and are left out.
    const std::vector<ClockStamp> prior (all.begin(), all.begin() + 23);
    SideLineFit fit;
    RezovErizo::Wizard::fitClockLine (fit, window, window[30].hostTimeNs, 7.0, 0.0);
    fit.frameStep = 256.0;

    SideLineFit series;
    std::int32_t priorCount = -1;
    RezovErizo::Wizard::buildStepSeries (series, fit, prior, window[30].hostTimeNs, priorCount);

    ASSERT_EQ (priorCount, 14);
    ASSERT_EQ (series.hostTimes.size(), window.size() + 14);
    for (std::size_t i = 0; i < 14; ++i)
    {
        EXPECT_EQ (series.hostTimes[i], all[6 + i].hostTimeNs);
        EXPECT_EQ (series.frames[i], static_cast<double> (all[6 + i].position - window[0].position));
        // The prior stamps lie on the window's line.
        EXPECT_NEAR (series.residuals[i], 0.0, 2.0);
    }
    EXPECT_EQ (std::vector<double> (series.residuals.begin() + 14, series.residuals.end()), fit.residuals);
    EXPECT_EQ (series.slope, fit.slope);
    EXPECT_EQ (series.jitterSigma, fit.jitterSigma);
    EXPECT_EQ (series.frameStep, 256.0);

    const std::vector<ClockStamp> onlyLater (all.begin() + 20, all.begin() + 25);
    RezovErizo::Wizard::buildStepSeries (series, fit, onlyLater, window[30].hostTimeNs, priorCount);
    EXPECT_EQ (priorCount, 0);
    EXPECT_EQ (series.hostTimes, fit.hostTimes);
}
} // namespace
