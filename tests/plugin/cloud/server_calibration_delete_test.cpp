// The server-side delete against the loopback stand-in: a download of the same
// calibration stopped and waited out, the copy to keep checked before anything is sent,
// one DELETE whatever it answers, the local file removed only inside the calibrations
// folder, both lists refreshed, the teardown ending the wait and the request, and the
// local copy made ready before a delete that keeps one.

#include "plugin/cloud/server_calibration_delete.h"

#include "plugin/calibration/calibration_download_registry.h"
#include "plugin/cloud/calibration_download_gate.h"

#include "cloud_test_support.h"
#include "recording_cloud_host.h"
#include "support/message_thread.h"

#include <thread>

namespace RezovErizo::Testing
{
namespace
{
using Answer = StandinAnswer;

constexpr const char* id = "abcdef12-3456-4789-8abc-def012345678";
const std::string deletePath = std::string ("/api/calibrations/") + id;
const std::string listPath = "/api/calibrations/";

class ServerCalibrationDeleteTest : public CloudTest
{
protected:
    void SetUp() override
    {
        CloudTest::SetUp();
        service.script ("GET", listPath, { Answer::json (200, "[]") });
    }

    void TearDown() override
    {
        settle();
        CloudTest::TearDown();
    }

    void deleteOnService (const juce::String& calibrationId, bool alsoLocal, const juce::String& localPath)
    {
        runOnMessageThread ([&] { serverDelete.deleteServerCalibration (calibrationId, alsoLocal, localPath); });
    }

    void prepare (const juce::String& calibrationId)
    {
        runOnMessageThread ([&] { serverDelete.prepareLocalCopyForServerDelete (calibrationId); });
    }

    void settle()
    {
        for (int pass = 0; pass < 3; ++pass)
        {
            host.waitForWorkers();
            flushMessages();
        }
    }

    std::vector<RecordingCloudHost::PageEvent> preparations() const
    {
        return host.eventsNamed (ServerCalibrationDelete::keepLocalPreparationEvent);
    }

    /** The members of an event record, in their order. */
    static juce::StringArray membersOf (const juce::var& record)
    {
        juce::StringArray names;
        if (const auto* object = record.getDynamicObject())
            for (const auto& property : object->getProperties())
                names.add (property.name.toString());
        return names;
    }

    static juce::Array<juce::File> calibrationFiles()
    {
        return calibrations().findChildFiles (juce::File::findFiles, false, "*.tessaly-recipe");
    }

    RecordingCloudHost host;
    ServerCalibrationDownload download { host };
    ServerCalibrationList list { host, download };
    ServerCalibrationDelete serverDelete { host, download, list };
};

TEST_F (ServerCalibrationDeleteTest, AlsoLocalWhileDownloadingStopsTheDownloadWaitsForItThenDeletesAndRemovesTheFile)
{
    const auto older = placeCopy ("calibration_abcdef12_v1_20260101_000000.tessaly-recipe", 1);
    auto stalling = Answer::bytes (200, servedBytes (id, 2));
    stalling.stallAfter = 200;
    service.script ("GET", downloadPath (id), { stalling });
    std::atomic<bool> downloadOverBeforeDelete { false };
    service.handle ("DELETE", deletePath, [&] (const StandinRequest&) {
        downloadOverBeforeDelete = ! CalibrationDownloadGate::instance().isInFlight (id);
        return Answer::json (204, "");
    });

    // A download that replaces the first-format copy, stalled in its body.
    juce::File downloaded { "/nothing" };
    std::thread downloader ([&] { downloaded = download.ensureServerCalibrationFileLocal (id, host.token, false, true); });
    ASSERT_TRUE (service.waitForRequests (1, std::chrono::seconds (10)));
    ASSERT_TRUE (waitUntil ([] { return CalibrationDownloadRegistry::instance().find (id) != nullptr; }));

    deleteOnService (id, true, older.getFullPathName());
    settle();
    downloader.join();

    EXPECT_EQ (downloaded, juce::File()) << "the download was stopped";
    ASSERT_EQ (service.requestCount ("DELETE", deletePath), 1u);
    EXPECT_TRUE (downloadOverBeforeDelete.load()) << "the DELETE waited for the download to end";
    EXPECT_EQ (service.requests ("DELETE", deletePath).front().header ("Authorization"), "Bearer token-1");
    EXPECT_FALSE (older.exists());
    EXPECT_TRUE (calibrationFiles().isEmpty()) << "the stopped download stored nothing";

    // Then both lists, the server's asked for after the DELETE.
    const auto requests = service.requests();
    const auto at = [&requests] (const std::string& method, const std::string& path) {
        for (std::size_t i = 0; i < requests.size(); ++i)
            if (requests[i].method == method && requests[i].path == path)
                return (int) i;
        return -1;
    };
    EXPECT_GT (at ("GET", listPath), at ("DELETE", deletePath));
    EXPECT_EQ (host.eventsNamed (ServerCalibrationList::listEvent).size(), 1u);
    EXPECT_EQ (host.localListRefreshes.load(), 1);
    EXPECT_TRUE (preparations().empty());
}

TEST_F (ServerCalibrationDeleteTest, KeepingACopyThatIsNotAUsableLocalFileSendsNothingAndSaysWhy)
{
    const auto inside = placeCopy ("calibration_abcdef12_v2_20260101_000000.tessaly-recipe", 2);
    struct Case
    {
        const char* name;
        juce::String path;
    };
    const std::vector<Case> cases {
        { "relative path", "Calibrations/calibration_abcdef12_v2_20260101_000000.tessaly-recipe" },
        { "empty path", "" },
        { "removed meanwhile", calibrations().getChildFile ("calibration_abcdef12_v2_gone.tessaly-recipe").getFullPathName() },
        { "a folder", calibrations().getFullPathName() },
        { "network path", "//server/share/calibration_abcdef12_v2_20260101_000000.tessaly-recipe" },
        { "dot segment", calibrations().getFullPathName() + "/../Calibrations/" + inside.getFileName() },
    };

    for (const auto& c : cases)
    {
        {
            const std::lock_guard<std::mutex> lock (host.mutex);
            host.events.clear();
        }
        deleteOnService (id, false, c.path);
        settle();

        const auto events = preparations();
        ASSERT_EQ (events.size(), 1u) << c.name;
        const auto& record = events.front().value;
        EXPECT_EQ (membersOf (record), juce::StringArray ({ "calibrationId", "success", "message", "localPath" })) << c.name;
        EXPECT_EQ (record["calibrationId"].toString(), id) << c.name;
        EXPECT_TRUE (record["success"].isBool() && ! static_cast<bool> (record["success"])) << c.name;
        EXPECT_EQ (record["message"].toString(),
                   "A local file is required before you can keep a copy. Wait for the download to finish or cancel the dialog.")
            << c.name;
        EXPECT_EQ (record["localPath"].toString(), "") << c.name;
    }
    EXPECT_EQ (service.requestCount(), 0u) << "no DELETE and no list";
    EXPECT_EQ (host.localListRefreshes.load(), 0);
    EXPECT_TRUE (inside.existsAsFile());
}

TEST_F (ServerCalibrationDeleteTest, EveryAnswerToTheSingleDeleteEndsWithBothListsPushedAgain)
{
    const auto kept = placeCopy ("calibration_abcdef12_v2_20260101_000000.tessaly-recipe", 2);
    for (const int status : { 204, 404, 500, 503 })
    {
        service.clearRequests();
        const auto listsBefore = host.eventsNamed (ServerCalibrationList::listEvent).size();
        const auto localBefore = host.localListRefreshes.load();
        service.script ("DELETE", deletePath, { Answer::json (status, "{}") });

        deleteOnService (id, false, kept.getFullPathName());
        settle();

        EXPECT_EQ (service.requestCount ("DELETE", deletePath), 1u) << status << ": sent once, never again";
        EXPECT_EQ (service.requestCount ("GET", listPath), 1u) << status;
        EXPECT_EQ (host.eventsNamed (ServerCalibrationList::listEvent).size(), listsBefore + 1) << status;
        EXPECT_EQ (host.localListRefreshes.load(), localBefore + 1) << status;
        EXPECT_TRUE (kept.existsAsFile()) << status << ": the kept copy stays";
    }
    EXPECT_EQ (pausedMs(), 0);
    EXPECT_TRUE (preparations().empty());

    // With the page closed by the time the DELETE ends, nothing is refreshed.
    service.clearRequests();
    host.page = false;
    deleteOnService (id, false, kept.getFullPathName());
    settle();
    EXPECT_EQ (service.requestCount ("DELETE", deletePath), 1u);
    EXPECT_EQ (service.requestCount ("GET", listPath), 0u);
}

TEST_F (ServerCalibrationDeleteTest, ALocalFileOutsideTheCalibrationsFolderOrNotARecipeStays)
{
    service.script ("DELETE", deletePath, { Answer::json (204, "") });
    const auto elsewhere = home.home().getChildFile ("elsewhere/calibration_abcdef12_v2_20260101_000000.tessaly-recipe");
    ASSERT_TRUE (elsewhere.getParentDirectory().createDirectory());
    ASSERT_TRUE (cloudFixture (2).copyFileTo (elsewhere));
    const auto notes = calibrations().getChildFile ("calibration_abcdef12_notes.txt");
    ASSERT_TRUE (notes.replaceWithText ("notes"));

    for (const auto& file : { elsewhere, notes })
    {
        service.clearRequests();
        deleteOnService (id, true, file.getFullPathName());
        settle();
        EXPECT_EQ (service.requestCount ("DELETE", deletePath), 1u) << file.getFileName();
        EXPECT_TRUE (file.existsAsFile()) << file.getFileName();
        EXPECT_EQ (service.requestCount ("GET", listPath), 1u) << file.getFileName();
    }
}

TEST_F (ServerCalibrationDeleteTest, WithoutASignedInUserAnIdOrATokenNothingStarts)
{
    placeCopy ("calibration_abcdef12_v2_20260101_000000.tessaly-recipe", 2);
    struct Case
    {
        const char* name;
        bool signedIn;
        juce::String calibrationId;
        juce::String token;
    };
    for (const auto& c : { Case { "signed out", false, id, "token-1" }, Case { "empty id", true, "", "token-1" },
                           Case { "no token", true, id, "" } })
    {
        host.signedIn = c.signedIn;
        host.token = c.token;
        deleteOnService (c.calibrationId, true, "");
        prepare (c.calibrationId);
        EXPECT_EQ (host.workersRunning.load(), 0) << c.name;
        settle();
    }
    EXPECT_EQ (service.requestCount(), 0u);
    EXPECT_TRUE (preparations().empty());
    EXPECT_EQ (host.localListRefreshes.load(), 0);
}

TEST_F (ServerCalibrationDeleteTest, TheTeardownEndsTheWaitForADownloadThatDoesNotStop)
{
    // A download of the id that holds its place in the gate and ignores being cancelled.
    auto& gate = CalibrationDownloadGate::instance();
    CalibrationDownloadGate::Waiting waiting;
    waiting.usableCopy = [] { return juce::File(); };
    waiting.stopping = [] { return false; };
    ASSERT_EQ (gate.admit (id, waiting).entry, CalibrationDownloadGate::Entry::slotHeld);
    auto& registry = CalibrationDownloadRegistry::instance();
    const auto control = registry.registerDownload (id);

    deleteOnService (id, true, "");
    ASSERT_TRUE (waitUntil ([&] { return control->cancelled.load(); })) << "the delete stops the download first";
    host.stopping = true;

    // Well within the 30 s the wait would otherwise last.
    EXPECT_TRUE (host.waitForWorkers (10000));
    EXPECT_EQ (service.requestCount(), 0u) << "nothing is sent once the instance stops";

    registry.unregisterDownload (id, control);
    gate.release (id);
}

TEST_F (ServerCalibrationDeleteTest, TheTeardownCancelsTheDeleteInFlight)
{
    service.script ("DELETE", deletePath, { Answer::hanging() });

    deleteOnService (id, true, "");
    ASSERT_TRUE (service.waitForRequests (1, std::chrono::seconds (10)));
    host.stopping = true;
    serverDelete.cancelRequests();

    // Well within the request's 15 s time-out.
    EXPECT_TRUE (host.waitForWorkers (10000));
    flushMessages();
    EXPECT_EQ (service.requestCount ("DELETE", deletePath), 1u);
    EXPECT_EQ (service.requestCount ("GET", listPath), 0u);
    EXPECT_EQ (host.localListRefreshes.load(), 0);
}

TEST_F (ServerCalibrationDeleteTest, PreparingACopyGivesTheLocalFileOrTheFailure)
{
    struct Case
    {
        const char* name;
        int localFormat; // 0: no local copy
        Answer answer;
        bool success;
        std::size_t downloads;
    };
    const std::vector<Case> cases {
        { "a first-format copy", 1, Answer::json (500, "{}"), true, 0 },
        { "downloaded", 0, Answer::bytes (200, servedBytes (id, 2)), true, 1 },
        { "download refused", 0, Answer::json (404, "{}"), false, 1 },
    };

    for (const auto& c : cases)
    {
        calibrations().deleteRecursively();
        calibrations().createDirectory();
        service.clearRequests();
        {
            const std::lock_guard<std::mutex> lock (host.mutex);
            host.events.clear();
        }
        const auto local = c.localFormat > 0
                               ? placeCopy ("calibration_abcdef12_v" + juce::String (c.localFormat) + "_20260101_000000.tessaly-recipe",
                                            c.localFormat)
                               : juce::File();
        service.script ("GET", downloadPath (id), { c.answer });

        prepare (id);
        settle();

        EXPECT_EQ (service.requestCount ("GET", downloadPath (id)), c.downloads) << c.name;
        const auto events = preparations();
        ASSERT_EQ (events.size(), 1u) << c.name;
        const auto& record = events.front().value;
        EXPECT_EQ (membersOf (record), juce::StringArray ({ "calibrationId", "success", "message", "localPath" })) << c.name;
        EXPECT_EQ (record["calibrationId"].toString(), id) << c.name;
        EXPECT_EQ (static_cast<bool> (record["success"]), c.success) << c.name;
        if (c.success)
        {
            EXPECT_EQ (record["message"].toString(), "") << c.name;
            const juce::File path (record["localPath"].toString());
            EXPECT_TRUE (path.existsAsFile()) << c.name;
            EXPECT_EQ (path.getParentDirectory(), calibrations()) << c.name;
            if (local != juce::File())
                EXPECT_EQ (path, local) << c.name;
        }
        else
        {
            EXPECT_EQ (record["message"].toString(), "Download failed. Check your connection and try again.") << c.name;
            EXPECT_EQ (record["localPath"].toString(), "") << c.name;
        }
    }
    EXPECT_TRUE (host.phasesOf (id).contains ("download")) << "the page follows the download as any other";
}

TEST_F (ServerCalibrationDeleteTest, CancellingThePreparationsDownloadEndsItWithTheFailure)
{
    auto stalling = Answer::bytes (200, servedBytes (id, 2));
    stalling.stallAfter = 200;
    service.script ("GET", downloadPath (id), { stalling });

    prepare (id);
    ASSERT_TRUE (service.waitForRequests (1, std::chrono::seconds (10)));
    ASSERT_TRUE (waitUntil ([] { return CalibrationDownloadRegistry::instance().find (id) != nullptr; }));
    ServerCalibrationDelete::cancelDeletePreparationDownload ("");
    ServerCalibrationDelete::cancelDeletePreparationDownload (id);
    settle();

    const auto events = preparations();
    ASSERT_EQ (events.size(), 1u);
    EXPECT_FALSE (static_cast<bool> (events.front().value["success"]));
    EXPECT_EQ (events.front().value["message"].toString(), "Download failed. Check your connection and try again.");
    EXPECT_TRUE (calibrationFiles().isEmpty());
    EXPECT_EQ (host.phasesOf (id).strings.getLast(), "idle");
}
} // namespace
} // namespace RezovErizo::Testing
