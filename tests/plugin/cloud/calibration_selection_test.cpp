// Selecting a server calibration: the download, then the load, the last selection
// winning; the page's transfer records and dialogs along the way.

#include "plugin/cloud/calibration_selection.h"

#include "cloud_test_support.h"
#include "recording_cloud_host.h"
#include "support/message_thread.h"

namespace RezovErizo::Testing
{
namespace
{
using Answer = StandinAnswer;

// The eight characters before the dash differ between the two ids, so their files get different
// names and cannot stand in for each other.
constexpr const char* first = "aaaaaaaa-1";
constexpr const char* second = "bbbbbbbb-2";

// Runs selections against a recording host and a scripted service. Work alternates between workers
// and the message thread, so a test selects, settles, and then compares what the host recorded.
class CalibrationSelectionTest : public CloudTest
{
protected:
    // Lets outstanding work finish while the host and the selection still exist. The base class is
    // torn down last, since late work may still use what it provides.
    void TearDown() override
    {
        for (int pass = 0; pass < 3; ++pass)
        {
            host.waitForWorkers();
            flushMessages();
        }
        CloudTest::TearDown();
    }

    void select (const juce::String& calibrationId)
    {
        runOnMessageThread ([this, calibrationId] { selection.select (calibrationId); });
    }

    // One pass is not enough: a finished worker can post a message and that message can start
    // another worker, as when a download is followed by a load. A failed wait is reported here but
    // leaves this function alone, and the test goes on.
    void settle()
    {
        for (int pass = 0; pass < 3; ++pass)
        {
            ASSERT_TRUE (host.waitForWorkers());
            flushMessages();
        }
    }

    /** The transfer records that ended the id's road: phase and message. */
    std::vector<std::pair<juce::String, juce::String>> endsOf (const juce::String& calibrationId) const
    {
        // Leaves out the download phase, so the sequence download,idle,idle comes back as two idle
        // entries.
        std::vector<std::pair<juce::String, juce::String>> ends;
        for (const auto& t : host.transfersOf (calibrationId))
            if (t.phase == "idle" || t.phase == "error")
                ends.emplace_back (t.phase, t.message);
        return ends;
    }

    // The order of these three matters: download is constructed from host, and selection from
    // both.
    RecordingCloudHost host;
    ServerCalibrationDownload download { host };
    CalibrationSelection selection { host, download };
};

TEST_F (CalibrationSelectionTest, SelectionDownloadsThenLoadsAndRefreshesThePage)
{
    service.script ("GET", downloadPath (first), { Answer::bytes (200, servedBytes (first, 2)) });
    select (first);
    settle();

    EXPECT_EQ (host.copy (host.loads).size(), 1);
    // The host notes a load as the id, a space and the file name, so this checks that the new file
    // was loaded for the selected id.
    EXPECT_TRUE (host.copy (host.loads)[0].startsWith (juce::String (first) + " calibration_aaaaaaaa_v2_"));
    EXPECT_EQ (host.intendedCalibrationId(), first);
    // Selecting cancels a load that may be under way, once per selection, even when nothing was
    // loading.
    EXPECT_EQ (host.loadCancels.load(), 1);
    EXPECT_EQ (host.statePushes.load(), 1);
    EXPECT_EQ (host.localListRefreshes.load(), 1);
    EXPECT_EQ (host.phasesOf (first).joinIntoString (","), "download,idle,idle");
}

TEST_F (CalibrationSelectionTest, ALaterSelectionWinsOverOneStillDownloading)
{
    struct Case
    {
        const char* name;
        Answer firstAnswer;
        std::vector<std::pair<juce::String, juce::String>> firstEnds;
    };
    auto slowFile = Answer::bytes (200, servedBytes (first, 2));
    // The delay keeps the first answer outstanding while the second selection is made.
    slowFile.delayMs = 500;
    auto slowFailure = Answer::json (404, "{}");
    slowFailure.delayMs = 500;
    // An overtaken download still closes its records, so the page does not show it as running. If
    // it fails, it gets the short text and no dialog, unlike a failure of the current selection.
    const std::vector<Case> cases {
        { "arrives", slowFile, { { "idle", "" }, { "idle", "" } } },
        { "fails", slowFailure, { { "error", "Download failed" } } },
    };
    for (const auto& c : cases)
    {
        // Files left by the first case would be local copies in the second, which would then send
        // no request and wait below in vain.
        calibrations().deleteRecursively();
        {
            const std::lock_guard<std::mutex> lock (host.mutex);
            host.transfers.clear();
            host.loads.clear();
        }
        service.script ("GET", downloadPath (first), { c.firstAnswer });
        service.script ("GET", downloadPath (second), { Answer::bytes (200, servedBytes (second, 2)) });

        // Counted before the selection: its request may arrive before the count is read.
        const auto requestsBefore = service.requestCount();
        select (first);
        // The second selection must come after the first request has gone out; otherwise this
        // would not test overtaking a running download.
        ASSERT_TRUE (service.waitForRequests (requestsBefore + 1, std::chrono::seconds (10)));
        select (second);
        settle();

        const auto loads = host.copy (host.loads);
        ASSERT_EQ (loads.size(), 1) << c.name;
        EXPECT_TRUE (loads[0].startsWith (second)) << c.name;
        EXPECT_EQ (endsOf (first), c.firstEnds) << c.name;
        EXPECT_TRUE (host.copy (host.warnings).isEmpty()) << c.name;
    }
}

TEST_F (CalibrationSelectionTest, SignedOutSelectionOnlyReportsThatSignInIsNeeded)
{
    // Set beforehand to show that a refused selection leaves the earlier choice in place and
    // cancels no load.
    host.setIntendedCalibrationId ("earlier");
    host.signedIn = false;
    select (first);
    settle();

    EXPECT_EQ (endsOf (first), (std::vector<std::pair<juce::String, juce::String>> { { "error", "Please sign in to download this calibration." } }));
    EXPECT_EQ (host.intendedCalibrationId(), "earlier");
    EXPECT_EQ (host.loadCancels.load(), 0);
    EXPECT_EQ (service.requestCount(), 0u);
}

TEST_F (CalibrationSelectionTest, FailedDownloadOfTheCurrentSelectionShowsTheDialog)
{
    // Arrives with status 200, so the status alone does not make an answer a calibration; the
    // content has to be checked too.
    auto htmlPage = Answer::text (200, "<html><body>" + std::string (200, ' ') + "Bad gateway</body></html>");
    htmlPage.contentType = "text/html";
    struct Case
    {
        const char* name;
        Answer answer;
        const char* loaded;
        const char* text;
    };
    // The text names the cause and then what keeps playing, so the loaded file name varies with
    // the cases; with nothing loaded the closing sentence speaks of silence.
    const std::vector<Case> cases {
        { "refused", Answer::json (404, "{}"), "loaded.tessaly-recipe",
          "Could not download this calibration. Please check your connection and try again. "
          "The plugin keeps playing loaded.tessaly-recipe." },
        { "another calibration's bytes", Answer::bytes (200, servedBytes ("bbbbbbbb-2")), "Living room.tessaly-recipe",
          "Could not download this calibration: the service sent a different calibration's file, and nothing was kept. "
          "The plugin keeps playing Living room.tessaly-recipe." },
        { "an html page, nothing loaded", htmlPage, "",
          "Could not download this calibration: the service sent something that is not a calibration file, and nothing "
          "was kept. No calibration is loaded, so the plugin stays silent." },
    };

    for (const auto& c : cases)
    {
        {
            const std::lock_guard<std::mutex> lock (host.mutex);
            host.transfers.clear();
            host.warnings.clear();
            host.loadedFileName = c.loaded;
        }
        service.script ("GET", downloadPath (first), { c.answer });
        select (first);
        settle();

        const juce::String text = c.text;
        EXPECT_EQ (endsOf (first), (std::vector<std::pair<juce::String, juce::String>> { { "error", text } })) << c.name;
        // The dialog and the transfer record carry the same text; the host puts the title in front
        // of it.
        EXPECT_EQ (host.copy (host.warnings), juce::StringArray { "Download Failed: " + text }) << c.name;
        EXPECT_TRUE (host.copy (host.loads).isEmpty()) << c.name;
        // Also needed by the loop itself: the folder is not emptied between cases, and a file kept
        // here would let the next selection skip its request.
        EXPECT_EQ (calibrations().getNumberOfChildFiles (juce::File::findFiles), 0) << c.name;
    }
}

TEST_F (CalibrationSelectionTest, LoadOutcomesOfTheCurrentSelection)
{
    // With a local copy in place the selection goes straight to loading, so the outcome depends on
    // host.loadResult alone.
    placeCopy ("calibration_aaaaaaaa_v2_20250101_000000.tessaly-recipe", 2);
    struct Case
    {
        juce::Result result;
        std::vector<std::pair<juce::String, juce::String>> ends;
        int gateBlocks;
    };
    // A cancelled load is not treated as a failure: it leaves no closing record and does not block
    // the gate. The other failure gives an error record without text and one block.
    const std::vector<Case> cases {
        { juce::Result::fail ("Load cancelled"), {}, 0 },
        { juce::Result::fail ("Failed to load NPZ data"), { { "error", "" } }, 1 },
    };
    for (const auto& c : cases)
    {
        {
            const std::lock_guard<std::mutex> lock (host.mutex);
            host.transfers.clear();
            host.gateReasons.clear();
            host.loadResult = c.result;
        }
        select (first);
        settle();
        EXPECT_EQ (endsOf (first), c.ends) << c.result.getErrorMessage();
        EXPECT_EQ (host.copy (host.gateReasons).size(), c.gateBlocks);
        // The cancelled case has an empty list, so its first entry must not be read.
        if (c.gateBlocks > 0)
            EXPECT_EQ (host.copy (host.gateReasons)[0], "invalid");
    }
    // A local copy needs no request.
    EXPECT_EQ (service.requestCount(), 0u);
}
} // namespace
} // namespace RezovErizo::Testing
