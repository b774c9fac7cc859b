#pragma once

#include "wizard/clock/clock_line_fit.h"
#include "wizard/clock/step_event.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
/** A piecewise line through a step series: frames = c0 + c1 t + the sum of the steps at
    or before each point. */
struct StepModel
{
    std::vector<double> coefficients; // c0, c1, then one step per breakpoint in the given order
    std::vector<double> residuals;    // per point of the series
};

/** Least squares of the step model over the points from start on, breakpoints at or
    before start taking no part (their step is 0). Points far off their neighbours'
    median are left out first, unless that leaves a segment fewer than 7 points; a second
    solve then leaves out points far off the first solution. False when the system is
    singular. */
bool fitStepModel (const SideLineFit& series, double k, const std::vector<std::int32_t>& breakpoints,
                   StepModel& model, std::int32_t start, const std::vector<char>* initialMask = nullptr);

/** What one refinement round of the step search tries: a new breakpoint inserted at
    insertAt into the sorted breakpoints, and the best trial so far. */
struct StepSearchState
{
    const SideLineFit& series;
    double k = 0.0;
    std::int32_t priorCount = 0;
    bool nearStart = false; // the refinement range reaches into the prior stamps' window
    std::vector<std::int32_t> breakpoints;
    std::size_t insertAt = 0;

    struct Trial
    {
        std::int32_t position = -1;
        double score = 0.0;
        StepModel model;
    };
    std::optional<Trial> best;
};

/** Fits the model with a breakpoint at position and keeps it as the state's best when its
    sum of absolute residuals is strictly the smallest so far. */
void tryStepPosition (StepSearchState& state, std::int32_t position);

/** Searches a step series (its first priorCount points being prior stamps) for clock
    steps and appends one event per step found after the prior stamps. runningMaximumK
    is raised to this search's threshold multiplier. False, with nothing changed, when
    fewer than 11 points follow the prior stamps. */
bool detectClockSteps (const SideLineFit& series, std::int32_t priorCount, std::uint8_t side,
                       std::vector<StepEvent>& steps, double& runningMaximumK);
} // namespace RezovErizo::Wizard
