// The submission's options and the kept measurement on their own: which options a submit
// and a resubmit take and clear, and when a kept measurement stops matching the captures.

#include "wizard/calibration_jobs/job_submission.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::JobSubmission;

TEST (JobSubmission, ASubmitTakesEveryOptionAndClearsAllButAllowInsufficientPositions)
{
    JobSubmission job;
    job.setDeferCalibration (true);
    job.setDevOverrides (true, true, true, true);

    const auto taken = job.takeSubmitOptions();
    EXPECT_TRUE (taken.deferCalibration && taken.useDevWorker && taken.useDevConfig && taken.useAltConfig
                 && taken.allowInsufficientPositions);

    const auto left = job.options();
    EXPECT_FALSE (left.deferCalibration || left.useDevWorker || left.useDevConfig || left.useAltConfig);
    EXPECT_TRUE (left.allowInsufficientPositions);
}

TEST (JobSubmission, AResubmitLeavesDeferCalibrationForTheNextSubmit)
{
    JobSubmission job;
    job.setDeferCalibration (true);
    job.setDevOverrides (true, false, false, true);

    const auto taken = job.takeResubmitOptions();
    EXPECT_FALSE (taken.deferCalibration); // a resubmit never defers
    EXPECT_TRUE (taken.useDevWorker && taken.useAltConfig);
    EXPECT_FALSE (taken.useDevConfig || taken.allowInsufficientPositions);

    const auto left = job.options();
    EXPECT_TRUE (left.deferCalibration);
    EXPECT_FALSE (left.useDevWorker || left.useAltConfig);
    EXPECT_TRUE (job.takeSubmitOptions().deferCalibration);
}

TEST (JobSubmission, OnlyAKeptMeasurementIsMarkedChanged)
{
    JobSubmission job;
    job.noteCapturesChanged();
    EXPECT_FALSE (job.capturesChangedSinceUpload()); // nothing kept: nothing to mismatch

    job.keepMeasurement ("m-1");
    EXPECT_FALSE (job.capturesChangedSinceUpload());
    job.noteCapturesChanged();
    EXPECT_TRUE (job.capturesChangedSinceUpload());

    job.keepMeasurement ("m-2"); // a new kept measurement matches the captures again
    EXPECT_FALSE (job.capturesChangedSinceUpload());
    job.noteCapturesChanged();

    EXPECT_EQ (job.forgetKeptMeasurement(), "m-2");
    EXPECT_TRUE (job.keptMeasurementId().isEmpty());
    EXPECT_FALSE (job.capturesChangedSinceUpload());
    EXPECT_TRUE (job.forgetKeptMeasurement().isEmpty());
}
} // namespace
} // namespace RezovErizo::Testing
