/*
 * Hands out the pending submit options as value snapshots and clears the one-shot ones in the same
 * call, so a flag set for one job cannot leak into the next. It also pairs the kept measurement's
 * id with a changed flag that is raised only while an id is held and reset whenever the id is set
 * or forgotten.
 */
#include "wizard/calibration_jobs/job_submission.h"

namespace RezovErizo::Wizard
{
JobSubmission::Options JobSubmission::options() const noexcept
{
    Options options;
    options.deferCalibration = state.deferCalibration;
    options.useDevWorker = state.useDevWorker;
    options.useDevConfig = state.useDevConfig;
    options.useAltConfig = state.useAltConfig;
    options.allowInsufficientPositions = state.allowInsufficientPositions;
    return options;
}

void JobSubmission::setDevOverrides (bool devWorker, bool devConfig, bool allowInsufficientPositions, bool altConfig) noexcept
{
    // Replaces all four values, so a false argument withdraws an earlier override. The parameters
    // are all bool, with allowInsufficientPositions ahead of altConfig; swapped arguments would
    // still compile.
    state.useDevWorker = devWorker;
    state.useDevConfig = devConfig;
    state.allowInsufficientPositions = allowInsufficientPositions;
    state.useAltConfig = altConfig;
}

JobSubmission::Options JobSubmission::takeSubmitOptions() noexcept
{
    // The copy must precede the clearing. With useDevWorker set, this call returns true for it and
    // an immediate second call returns false.
    const auto taken = options();
    state.deferCalibration = state.useDevWorker = state.useDevConfig = state.useAltConfig = false;
    return taken;
}

JobSubmission::Options JobSubmission::takeResubmitOptions() noexcept
{
    auto taken = options();
    // Changes the copy only: a stored deferCalibration of true still reaches the next
    // takeSubmitOptions().
    taken.deferCalibration = false;
    state.useDevWorker = state.useDevConfig = state.useAltConfig = false;
    return taken;
}

void JobSubmission::keepMeasurement (const juce::String& measurementId)
{
    state.keptMeasurementId = measurementId;
    state.capturesChangedSinceUpload = false;
}

juce::String JobSubmission::forgetKeptMeasurement()
{
    // A copy, not a reference, since the next line empties the member.
    const auto id = state.keptMeasurementId;
    state.keptMeasurementId = {};
    state.capturesChangedSinceUpload = false;
    return id;
}

void JobSubmission::noteCapturesChanged() noexcept
{
    // Changes made before a measurement is kept do not count.
    if (state.keptMeasurementId.isNotEmpty())
        state.capturesChangedSinceUpload = true;
}
} // namespace RezovErizo::Wizard
