// Making a server calibration local without loading it: the download's records, then
// one final record for the id.

#include "plugin/cloud/calibration_download_only.h"

#include "plugin/cloud/downloaded_calibration_files.h"

#include "hosted_cloud_test.h"
#include "recording_cloud_host.h"
#include "support/message_thread.h"

namespace RezovErizo::Testing
{
namespace
{
using Answer = StandinAnswer;

// Local file names carry the eight characters before the dash, which is how the copy named
// calibration_abcdef12_v1_... is found for this id.
constexpr const char* calibration = "abcdef12-3456";

class CalibrationDownloadOnlyTest : public HostedCloudTest
{
protected:
    // Makes the request on the message thread and then settles, because the tests read the host's
    // records as soon as start returns.
    void start (const juce::String& id)
    {
        runOnMessageThread ([this, id] { downloadOnly.downloadServerCalibrationOnly (id); });
        settle();
    }

    // Must stay above downloadOnly: members are initialised in the order of declaration, and
    // downloadOnly is constructed from this one.
    ServerCalibrationDownload download { host };
    CalibrationDownloadOnly downloadOnly { host, download };
};

TEST_F (CalibrationDownloadOnlyTest, NothingHappensWithoutAnIdOrASession)
{
    start ("");
    // Cleared after the first start, so the missing id is tried with a session and the missing
    // session with a valid id.
    host.signedIn = false;
    start (calibration);
    EXPECT_TRUE (host.transfers.empty());
    EXPECT_EQ (service.requestCount(), 0u);
    EXPECT_EQ (host.loads.size(), 0);
}

TEST_F (CalibrationDownloadOnlyTest, ALocalCopyEndsAtOnceWithItsPath)
{
    const auto copy = placeCopy ("calibration_abcdef12_v1_20260101_000000.tessaly-recipe", 1);
    start (calibration);

    EXPECT_EQ (service.requestCount(), 0u);
    const auto transfers = host.transfersOf (calibration);
    // A single idle record with the path: no download phase is announced when nothing is fetched.
    ASSERT_EQ (transfers.size(), 1u);
    EXPECT_EQ (transfers[0].phase, "idle");
    EXPECT_EQ (transfers[0].filePath, copy.getFullPathName());
    EXPECT_EQ (transfers[0].message, "");
}

TEST_F (CalibrationDownloadOnlyTest, ADownloadEndsWithItsFileOrTheFailureText)
{
    struct Case
    {
        const char* name;
        Answer answer;
        const char* phases;
        const char* message;
    };
    // A success gives two idle records, the download's own and the final one for the id, while a
    // failure gives one error record.
    const Case cases[] {
        { "downloaded", Answer::bytes (200, servedBytes (calibration, 2)), "download,idle,idle", "" },
        { "refused", Answer::json (404, "{}"), "download,error",
          "Could not download this calibration. Please check your connection and try again. "
          "The plugin keeps playing loaded.tessaly-recipe." },
    };
    for (const auto& c : cases)
    {
        // A file kept from the first case would count as a local copy, and the second case would
        // end without asking the service for its 404.
        calibrations().deleteRecursively();
        {
            // The lock is held just for the clearing and released before start, whose work adds
            // records to the same list.
            const std::lock_guard<std::mutex> lock (host.mutex);
            host.transfers.clear();
        }
        service.script ("GET", downloadPath (calibration), { c.answer });
        start (calibration);

        EXPECT_EQ (host.phasesOf (calibration).joinIntoString (","), c.phases) << c.name;
        const auto last = host.transfersOf (calibration).back();
        EXPECT_EQ (last.message, c.message) << c.name;
        const auto newest = findNewestLocalCalibration (calibration);
        EXPECT_EQ (last.filePath, newest.getFullPathName()) << c.name; // both empty on failure
        // Even a successful download must not load the file; that is what sets this apart from
        // selecting a calibration.
        EXPECT_TRUE (host.loads.isEmpty()) << c.name;
    }
}

TEST_F (CalibrationDownloadOnlyTest, NoTokenOnTheWorkerAsksForASignIn)
{
    // The session still counts as signed in, so the request passes the first check and fails for
    // want of a token. Unlike a signed-out start, this leaves an error record, though still no
    // request.
    host.token = "";
    start (calibration);
    EXPECT_EQ (service.requestCount(), 0u);
    const auto transfers = host.transfersOf (calibration);
    ASSERT_EQ (transfers.size(), 1u);
    EXPECT_EQ (transfers[0].phase, "error");
    EXPECT_EQ (transfers[0].message, "Please sign in to download this calibration.");
}
} // namespace
} // namespace RezovErizo::Testing
