/*
 * Resets the adopted measurement's record and flags when a flow starts or ends, and pairs a
 * rebuild's answer with its request by generation number.
 */
#include "wizard/resume/resume_flow.h"

namespace RezovErizo::Wizard
{
ResumeContext& ResumeFlow::beginAdoption() noexcept
{
    state.resumedMeasurementSubmitted = false;
    return resume;
}

void ResumeFlow::end()
{
    resume = ResumeContext {};
    state.resumeHasGeoMeasuredChannels = false;
    state.resumedMeasurementSubmitted = false;
}

int ResumeFlow::beginPositionRebuild() noexcept
{
    state.positionRebuildInFlight = true;
    return ++state.positionRebuildGeneration;
}

bool ResumeFlow::acceptPositionRebuild (int generation) noexcept
{
    if (generation != state.positionRebuildGeneration)
        return false;
    state.positionRebuildInFlight = false;
    return true;
}

void ResumeFlow::dropPositionRebuild() noexcept
{
    state.positionRebuildInFlight = false;
    // A rebuild begun as generation 4 now meets 5, so acceptPositionRebuild refuses its answer.
    ++state.positionRebuildGeneration;
}
} // namespace RezovErizo::Wizard
