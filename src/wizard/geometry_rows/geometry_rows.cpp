/*
 * Moves the rows' shared state between idle and running values; test sweep ids count up from 1,
 * leaving 0 to mean none.
 */
#include "wizard/geometry_rows/geometry_rows.h"

namespace RezovErizo::Wizard
{
int GeometryRows::startTestSweep (int parkedChannel) noexcept
{
    state.currentTestId = state.nextTestId++;
    state.testParkedChannel = parkedChannel;
    state.testSweepActive = true;
    return state.currentTestId;
}

void GeometryRows::endTestSweep() noexcept
{
    state.testSweepActive = false;
    // nextTestId stays as it is, so an ended sweep's id is not reused.
    state.currentTestId = 0;
    state.testParkedChannel = -1;
}

void GeometryRows::resetProcessingNotice() noexcept
{
    state.processingReasonCode = 0;
    state.processingStateCode = 11;
}

void GeometryRows::beginStartOffsetRow (int channel) noexcept
{
    state.rowInProgress = channel;
    state.sweepStateCode = 11;
}
} // namespace RezovErizo::Wizard
