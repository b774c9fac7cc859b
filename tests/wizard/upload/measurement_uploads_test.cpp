// The uploads' own rules: a new capture session leaves a create in flight stale, the upload
// grid never hands out an ordinal a stored file holds, and only the newest measurement-list
// request's answer counts.

#include "wizard/upload/measurement_uploads.h"

#include <gtest/gtest.h>

#include <vector>

namespace RezovErizo::Testing
{
namespace
{
TEST (MeasurementUploads, ANewCaptureSessionLeavesACreateInFlightStale)
{
    Wizard::MeasurementUploads uploads;
    auto& upload = uploads.streaming();
    upload.uploadCreateInFlight = true;
    upload.uploadWaitsForCreate = true;
    const int before = upload.captureSessionGeneration;
    uploads.newCaptureSession();
    EXPECT_EQ (upload.captureSessionGeneration, before + 1) << "the create's answer carries the old generation";
    EXPECT_FALSE (upload.uploadCreateInFlight);
    EXPECT_TRUE (upload.uploadWaitsForCreate) << "the page's wait is the caller's to end";
}

TEST (MeasurementUploads, TheGridGoesOnAfterEveryStoredFile)
{
    const struct
    {
        const char* name;
        std::vector<int> stored; // ordinals of stored files, in the order they are read
        int next;
    } cases[] {
        { "nothing stored", {}, 0 },
        { "one stored file", { 0 }, 1 },
        { "a gap stays free below the highest", { 4, 1 }, 5 },
        { "the same file twice", { 2, 2 }, 3 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Wizard::MeasurementUploads uploads;
        for (const int ordinal : c.stored)
            uploads.keepGridPast (ordinal);
        EXPECT_EQ (uploads.takeGridOrdinal(), c.next);
        EXPECT_EQ (uploads.takeGridOrdinal(), c.next + 1);
        uploads.keepGridPast (c.next); // a file already passed never moves the grid back
        EXPECT_EQ (uploads.streaming().uploadGridHighWater, c.next + 2);
    }
}

TEST (MeasurementUploads, OnlyTheNewestRequestsAndResumesCount)
{
    Wizard::MeasurementUploads uploads;
    const int first = uploads.beginMeasurementList();
    EXPECT_TRUE (uploads.isLatestMeasurementList (first));
    const int second = uploads.beginMeasurementList();
    EXPECT_FALSE (uploads.isLatestMeasurementList (first)) << "an older list's answer is dropped";
    EXPECT_TRUE (uploads.isLatestMeasurementList (second));

    const int resume = uploads.raiseResumeGeneration();
    EXPECT_EQ (uploads.offer().offerResumeGeneration, resume);
    EXPECT_EQ (uploads.raiseResumeGeneration(), resume + 1);

    EXPECT_FALSE (uploads.splAnchorEnabled());
    uploads.setSplAnchorEnabled (true);
    EXPECT_TRUE (uploads.splAnchorEnabled());
}
} // namespace
} // namespace RezovErizo::Testing
