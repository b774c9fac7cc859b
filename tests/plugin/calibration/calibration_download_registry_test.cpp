// The process-wide registry of running calibration downloads, through which a change of
// calibration stops a download that is no longer wanted.

#include "plugin/calibration/calibration_download_registry.h"

#include <gtest/gtest.h>

using namespace RezovErizo;

TEST (CalibrationDownloadRegistry, CancelsOnlyTheRegisteredDownloadOfThatCalibration)
{
    // The registry outlives a test, and these tests reuse the same ids, so each one unregisters
    // what it registered.
    auto& registry = CalibrationDownloadRegistry::instance();
    const auto wanted = registry.registerDownload ("0a1b2c3d");
    const auto other = registry.registerDownload ("5e1f0a03");

    cancelCalibrationDownload ("ffffffff"); // not registered: nothing happens
    EXPECT_FALSE (wanted->cancelled.load());
    EXPECT_FALSE (other->cancelled.load());

    cancelCalibrationDownload ("0a1b2c3d");
    EXPECT_TRUE (wanted->cancelled.load());
    EXPECT_FALSE (other->cancelled.load());

    // Cancelling does not remove a record; the download is still listed until it is unregistered
    // with its id and its own control.
    registry.unregisterDownload ("0a1b2c3d", wanted);
    registry.unregisterDownload ("5e1f0a03", other);
    EXPECT_EQ (registry.find ("0a1b2c3d"), nullptr);
    EXPECT_EQ (registry.find ("5e1f0a03"), nullptr);
}

TEST (CalibrationDownloadRegistry, AnEndingDownloadLeavesTheRecordOfTheDownloadThatReplacedIt)
{
    auto& registry = CalibrationDownloadRegistry::instance();
    const auto first = registry.registerDownload ("0a1b2c3d");
    // Registering an id again replaces its record. Unregistering with the first control then does
    // nothing, because the record now belongs to the second.
    const auto second = registry.registerDownload ("0a1b2c3d");
    registry.unregisterDownload ("0a1b2c3d", first);
    EXPECT_EQ (registry.find ("0a1b2c3d"), second);

    cancelCalibrationDownload ("0a1b2c3d");
    EXPECT_TRUE (second->cancelled.load());
    // Cancelling by id reaches only the current record, so a replaced download is not stopped this
    // way.
    EXPECT_FALSE (first->cancelled.load());
    registry.unregisterDownload ("0a1b2c3d", second);
    EXPECT_EQ (registry.find ("0a1b2c3d"), nullptr);
}

TEST (CalibrationDownloadRegistry, CancellingRaisesTheFlagAndCancelsTheTransfer)
{
    auto& registry = CalibrationDownloadRegistry::instance();
    const auto control = registry.registerDownload ("0a1b2c3d");
    cancelCalibrationDownload ("0a1b2c3d");
    EXPECT_TRUE (control->cancelled.load());
    // The flag and the transfer are separate signals, and one cancel has to set both.
    EXPECT_TRUE (control->transfer.isCancelled());
    registry.unregisterDownload ("0a1b2c3d", control);
}

TEST (CalibrationDownloadRegistry, AnOwnersCancelLeavesTheDownloadsOfOtherOwners)
{
    auto& registry = CalibrationDownloadRegistry::instance();
    // Two variables with equal values but different addresses: an owner is told by its address,
    // not by what it points to.
    const int first = 0;
    const int second = 0;
    const auto mine = registry.registerDownload ("0a1b2c3d", &first);
    const auto theirs = registry.registerDownload ("5e1f0a03", &second);
    // Registered without an owner, so cancelling for some owner must pass it by.
    const auto nobodys = registry.registerDownload ("77777777");

    cancelCalibrationDownloadsOf (&first);

    EXPECT_TRUE (mine->cancelled.load());
    EXPECT_FALSE (theirs->cancelled.load());
    EXPECT_FALSE (nobodys->cancelled.load());
    registry.unregisterDownload ("0a1b2c3d", mine);
    registry.unregisterDownload ("5e1f0a03", theirs);
    registry.unregisterDownload ("77777777", nobodys);
}
