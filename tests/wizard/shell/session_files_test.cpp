// This run's session folder and the files in it that go to the service: the geometry
// manifest and the two sidecars, handed to the upload queue or, offline, kept as bundle
// rows; and the envelope previews hydrated from the stand-in service.

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "support/standin_service.h"
#include "support/wait_until.h"

#include "common/network/offline_capture_mode.h"
#include "platform/private_folders.h"
#include "wizard/session_files/session_files.h"
#include "wizard/session_files/session_housekeeping.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::GeoCapture;

// These tests run a headless controller and check the files it leaves in the session folder, the
// rows it keeps offline and the lines it logs. Work goes to the controller through onController(),
// and ControllerProbe opens the session-files state that the tests set beforehand and read back
// afterwards. A write gets through once the session is armed offline or an active measurement
// exists, so a test sets one of these first; the sidecars also wait for their ready flags. The
// hydration fixture further down adds a local HTTP service and a signed-in user. The offline flag
// is shared by the whole process, so it has to be reset between tests.
class SessionFilesTest : public ::testing::Test, protected HeadlessWizardController
{
protected:
    // The flag lives outside the controller, so an armed test would otherwise hand offline mode to
    // the next one. This body runs before the controller base is destroyed.
    ~SessionFilesTest() override { Wizard::offlineCaptureMode = false; }

    // Gives a reference to the live state, not a copy, so what a test sets here is what the
    // controller's next write sees.
    auto& files() { return ControllerProbe::sessionFiles (*controller); }

    // The tests read what the work set as soon as this returns, so they rely on the call coming
    // back after the work has run.
    void onController (const std::function<void (Wizard::WebWizardController&)>& work)
    {
        runOnMessageThread ([&] { work (*controller); });
    }

    /** Two speakers (the second unnamed) and three geometry captures. */
    void fillGeometry()
    {
        onController ([this] (auto&) {
            // The empty second name is deliberate: the manifest has to fill it in as CH1, from the
            // speaker's zero-based index.
            files().speakerTable = { { true, "Left", false, false }, { true, "", false, false } };
            for (int i = 0; i < 3; ++i)
            {
                GeoCapture capture;
                // The captures fall on rows 0, 1 and 0, which gives three recordings over two
                // speakers and keeps the two counts in the log line distinct.
                capture.row = i % 2;
                capture.outputChannel = i % 2;
                capture.captureRateHz = 48000;
                // A negative cap stands for no cap and leaves the property out of the manifest,
                // while 0.0 is a real cap and is written. The first capture covers one case, the
                // other two the other.
                capture.autoTrimCapDb = i == 0 ? -1.0 : 0.0;
                files().geoCaptures.add (capture);
            }
        });
    }

    // Once armed, a handed-over file becomes a bundle row and needs no server measurement, so
    // arming comes before the writes.
    void arm()
    {
        call ("offlineSessionArm");
    }

    // Builds the expected path by hand and creates nothing, so exists() on the result tells
    // whether the controller made the folder.
    juce::File sessionFolder() { return Wizard::sessionTemporaryRoot().getChildFile ("Sessions").getChildFile (ControllerProbe::sessionId (*controller)); }
};

TEST_F (SessionFilesTest, TheSessionFolderIsAVersionFourUuidOfPrivateFoldersUnderTheWizardRoot)
{
    juce::File geo;
    onController ([&] (auto& c) { geo = ControllerProbe::sessionSubfolder (c, "Geo"); });
    const auto id = ControllerProbe::sessionId (*controller);
    // The 4 that opens the third group is the UUID version, and 8, 9, a or b at the start of the
    // fourth is its variant. Upper-case hex digits would fail.
    EXPECT_TRUE (std::regex_match (id.toStdString(), std::regex ("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
    const auto root = Wizard::sessionTemporaryRoot();
    // Fatal on purpose: the rest of the test makes sense only when the root lies in this test's
    // own home folder.
    ASSERT_TRUE (root.isAChildOf (home.home()));
    EXPECT_EQ (geo, root.getChildFile ("Sessions").getChildFile (id).getChildFile ("Geo"));
    // The loop stops at the root's parent, so the root itself is still checked: Geo, the id
    // folder, Sessions and the root.
    for (auto folder = geo; folder != root.getParentDirectory(); folder = folder.getParentDirectory())
    {
        struct stat info {};
        // lstat looks at the entry itself. With stat, a link to a private folder would pass as
        // one.
        ASSERT_EQ (::lstat (folder.getFullPathName().toRawUTF8(), &info), 0) << folder.getFullPathName();
        // The mask drops the file type bits and leaves the permissions, which must be owner-only
        // at each level.
        EXPECT_EQ (info.st_mode & 0777, 0700u) << folder.getFullPathName();
    }
}

TEST_F (SessionFilesTest, ALinkPlantedForTheSessionsFolderSendsNoFileElsewhere)
{
    const auto elsewhere = home.home().getChildFile ("elsewhere");
    ASSERT_TRUE (elsewhere.createDirectory());
    // The root has to exist before the link can be placed in it, and the link has to be there
    // before the controller first wants its Sessions folder.
    ASSERT_TRUE (Platform::makePrivateFolder (Wizard::sessionTemporaryRoot()));
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(),
                          Wizard::sessionTemporaryRoot().getChildFile ("Sessions").getFullPathName().toRawUTF8()), 0);
    // Without arming, the manifest would wait for a measurement and the test would pass without a
    // write being tried.
    arm();
    fillGeometry();
    onController ([] (auto& c) { ControllerProbe::writeGeoManifest (c); });
    EXPECT_EQ (linesStartingWith ("WebWizard: failed to write geo manifest temp file"), 1);
    // Directories count too, so not even an empty session folder may appear behind the link.
    EXPECT_EQ (elsewhere.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    // The row follows a successful write: a manifest that failed must not be listed for the
    // bundle.
    EXPECT_TRUE (files().offlineCaptureRows.isEmpty());
}

TEST_F (SessionFilesTest, OfflineTheManifestIsWrittenAndTwoHandOversLeaveOneRow)
{
    // Chosen to tell rounding from truncation: the manifest's fs must read 48000, where cutting
    // off the fraction would give 47999.
    devices.sampleRate = 47999.6;
    arm();
    fillGeometry();
    onController ([] (auto& c) {
        // Both calls write and log, yet they share one server name, so the second hand-over
        // replaces the first row instead of adding one.
        ControllerProbe::writeGeoManifest (c);
        ControllerProbe::writeGeoManifest (c);
    });
    EXPECT_EQ (linesStartingWith ("WebWizard: queued geo/manifest.json (2 speakers, 3 recordings)"), 2);

    const auto manifest = sessionFolder().getChildFile ("Geo/manifest.json");
    const auto text = manifest.loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n"));
    // With the CRLF pairs taken out, a lone CR or LF would remain visible, so this proves that the
    // line ends are not mixed.
    EXPECT_FALSE (text.replace ("\r\n", "").containsAnyOf ("\r\n"));
    const auto parsed = juce::JSON::parse (text);
    EXPECT_EQ (parsed["schema"].toString(), "geo/v3");
    EXPECT_EQ (static_cast<int> (parsed["fs"]), 48000);
    EXPECT_EQ (parsed["speakers"][1]["name"].toString(), "CH1");
    EXPECT_FALSE (parsed["recordings"][0].hasProperty ("auto_trim_cap_db"));
    EXPECT_TRUE (parsed["recordings"][1].hasProperty ("auto_trim_cap_db"));
    // Searching the raw text also rules out the key with a null value, which a look at the parsed
    // value alone could miss.
    EXPECT_FALSE (text.contains ("clock_map"));
    EXPECT_EQ (manifest.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, "*"), 1); // no temporary left

    const auto& rows = files().offlineCaptureRows.rows();
    // Fatal because the next lines index row 0.
    ASSERT_EQ (rows.size(), 1);
    EXPECT_EQ (rows[0].localPath, manifest.getFullPathName());
    EXPECT_EQ (rows[0].serverBasename, "geo/manifest.json");
    EXPECT_EQ (rows[0].positionId, "geo_manifest");
    EXPECT_EQ (rows[0].channelName, "manifest");
}

TEST_F (SessionFilesTest, OnlineTheManifestWaitsForAServerMeasurement)
{
    fillGeometry();
    onController ([] (auto& c) { ControllerProbe::writeGeoManifest (c); });
    // The check for a measurement comes before any folder is made, so a held-back manifest leaves
    // no trace on disk.
    EXPECT_FALSE (sessionFolder().exists());
    EXPECT_EQ (linesStartingWith ("WebWizard: queued"), 0);

    // Nothing but this flag changes between the two calls, so it alone lets the same manifest
    // through.
    uploads.activeMeasurement = true;
    onController ([] (auto& c) { ControllerProbe::writeGeoManifest (c); });
    EXPECT_TRUE (sessionFolder().getChildFile ("Geo/manifest.json").existsAsFile());
    EXPECT_EQ (linesStartingWith ("WebWizard: queued geo/manifest.json (2 speakers, 3 recordings)"), 1);
    // Online the file goes to the upload queue, and no bundle row may be kept beside it.
    EXPECT_TRUE (files().offlineCaptureRows.isEmpty());
}

TEST_F (SessionFilesTest, SidecarsAreOneLineAndArrivalsWaitForTheirHydration)
{
    arm();
    onController ([this] (auto& c) {
        // The second argument forces a write. Unforced and with no arrivals, the call writes
        // nothing even though the session is armed.
        ControllerProbe::writeArrivalsSidecar (c, false); // nothing to write
        files().arrivalsReady = false;
        ControllerProbe::writeArrivalsSidecar (c, true); // held back even when forced
    });
    EXPECT_FALSE (sessionFolder().getChildFile ("Arrivals/arrivals.json").exists());

    onController ([this] (auto& c) {
        files().arrivalsReady = true;
        // Forced and with its hydration done, the sidecar is written even when empty, as a
        // document with two empty lists.
        ControllerProbe::writeArrivalsSidecar (c, true);
        files().envelopePreviews.set ("000000.wav", juce::Array<juce::var> { 0.5, 0.25 });
        ControllerProbe::writeEnvelopesSidecar (c, false);
    });
    // Compares the whole text, so the key order, the spacing and the absence of a line break are
    // fixed along with the values.
    EXPECT_EQ (sessionFolder().getChildFile ("Arrivals/arrivals.json").loadFileAsString(),
               R"({"version": 1, "time_ref": "emission", "onset_rule_version": 3, "refusal_rule_version": 3, "geo": [], "positions": []})");
    const auto envelopes = sessionFolder().getChildFile ("Envelopes/envelopes.json").loadFileAsString();
    EXPECT_FALSE (envelopes.containsAnyOf ("\r\n"));
    EXPECT_EQ (juce::JSON::parse (envelopes)["items"][0]["name"].toString(), "000000.wav");
    EXPECT_EQ (linesStartingWith ("WebWizard: queued arrivals.json (geo=0 positions=0)"), 1);
    EXPECT_EQ (linesStartingWith ("WebWizard: queued envelopes.json (1 previews)"), 1);
    juce::StringArray names;
    for (const auto& row : files().offlineCaptureRows.rows())
        names.add (row.serverBasename + " " + row.positionId + " " + row.channelName);
    // The rows keep the order in which the files were handed over.
    EXPECT_EQ (names.joinIntoString (","), "arrivals.json arrivals_sidecar sidecar,envelopes.json envelopes_sidecar sidecar");
}

TEST_F (SessionFilesTest, OfflineRowsHoldRegularFilesOnlyOnePerServerNameAndClearWithOneLine)
{
    // Each file holds its own name as its text and is an ordinary file, so a refusal further down
    // is due to the entry or the server name under test.
    const auto file = [this] (const char* name) {
        const auto made = home.home().getChildFile (name);
        EXPECT_TRUE (made.replaceWithText (name));
        return made;
    };
    const auto first = file ("first.wav"), later = file ("later.wav"), other = file ("other.wav");
    const auto folder = home.home().getChildFile ("folder");
    ASSERT_TRUE (folder.createDirectory());
    const auto link = home.home().getChildFile ("link.wav");
    // The link points at a good regular file, so it can be refused only for being a link.
    ASSERT_EQ (::symlink (other.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    arm();
    onController ([&] (auto& c) {
        ControllerProbe::clearOfflineCaptureRows (c); // empty: nothing logged
        ControllerProbe::queueSessionFileUpload (c, first, "p0", "L", "000000.wav");
        ControllerProbe::queueSessionFileUpload (c, other, "p0", "R", "000001.wav");
        // Trimmed, this name equals the first one. The row keeps its first place but now carries
        // later.wav and p1.
        ControllerProbe::queueSessionFileUpload (c, later, "p1", "L", " 000000.wav ");
        ControllerProbe::queueSessionFileUpload (c, folder, "p1", "L", "000002.wav");
        ControllerProbe::queueSessionFileUpload (c, home.home().getChildFile ("missing.wav"), "p1", "L", "000003.wav");
        ControllerProbe::queueSessionFileUpload (c, link, "p1", "L", "000004.wav");
        // Nothing is left of this name after trimming, so there is no server name to keep a row
        // under.
        ControllerProbe::queueSessionFileUpload (c, other, "p1", "L", "   ");
        // The same local file is accepted a second time, because rows are unique by server name
        // and not by local path.
        ControllerProbe::queueSessionFileUpload (c, other, "geo_manifest", "manifest", "geo/manifest.json");
    });
    juce::StringArray rows;
    for (const auto& row : files().offlineCaptureRows.rows())
        rows.add (row.serverBasename + " " + juce::File (row.localPath).getFileName() + " " + row.positionId);
    EXPECT_EQ (rows.joinIntoString (","), "000000.wav later.wav p1,000001.wav other.wav p0,geo/manifest.json other.wav geo_manifest");

    onController ([] (auto& c) {
        ControllerProbe::clearOfflineCaptureRows (c);
        ControllerProbe::clearOfflineCaptureRows (c);
    });
    EXPECT_TRUE (files().offlineCaptureRows.isEmpty());
    // The bytes are a UTF-8 dash, hence fromUTF8. The space after the last escape matters: a hex
    // digit there, such as the c of cleared, would be read as part of it.
    EXPECT_EQ (linesStartingWith (juce::String::fromUTF8 ("WebWizard: offline capture \xe2\x80\x94 cleared all")), 1);
    // Together with the line above, this shows that the one clear that logged had three rows, and
    // that clearing an empty list is silent.
    EXPECT_EQ (linesStartingWith (juce::String::fromUTF8 ("WebWizard: offline capture \xe2\x80\x94 cleared all 3 row(s)")), 1);
}

TEST (OfflineCaptureFlag, IsSetByTheArmAndClearedWithTheController)
{
    // Held by pointer and without the fixture, so that the test can destroy the controller and
    // look at the flag afterwards.
    auto wizard = std::make_unique<HeadlessWizardController>();
    const auto answer = wizard->call ("offlineSessionArm");
    ASSERT_EQ (answer.size(), 1u);
    EXPECT_TRUE (static_cast<bool> (answer[0]["ok"]));
    EXPECT_TRUE (Wizard::offlineCaptureMode.load());
    EXPECT_EQ (wizard->linesStartingWith (juce::String::fromUTF8 ("WebWizard: offline capture armed")), 1);
    wizard.reset();
    EXPECT_FALSE (Wizard::offlineCaptureMode.load());
}

/** The envelope previews of a stored measurement, asked of the stand-in service. */
class EnvelopeHydrationTest : public SessionFilesTest
{
protected:
    // The m7 in this path has to match the measurement id that SetUp() and the tests use, or the
    // scripted answers are not found.
    static constexpr const char* downloadPath = "/api/measurements/m7/files/envelopes.json/download";

    void SetUp() override
    {
        // The service has to be running before its address is read for the controller.
        ASSERT_TRUE (standin.start());
        uploads.serviceBaseUrl = standin.baseUrl();
        uploads.activeMeasurement = true;
        Wizard::StoredAuthData record;
        record.accessToken = "access";
        record.refreshToken = "refresh";
        // The expiry is in seconds, so the millisecond clock is divided by 1000. An hour ahead
        // keeps the sign-in current for the whole test.
        record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
        record.userEmail = "user@example.com";
        runOnMessageThread ([&] { service->adoptSignIn (record); });
        onController ([this] (auto&) {
            files().envelopePreviews.set ("000000.wav", juce::Array<juce::var> { 1 });
            // Puts the state where a resumed measurement stands before its stored previews are
            // fetched: local previews exist, but writing them is held back.
            files().envelopesReady = false;
            files().flowMeasurementId = "m7";
        });
    }
    void TearDown() override
    {
        // The order matters: a request that is still held would keep the wait from ending, and the
        // flush lets queued callbacks run while the fixture's members are still alive.
        standin.releaseHangs();
        waitUntil ([this] { return answered(); });
        flushMessages();
    }

    // Reads the flag on the message thread, where the controller works. It is also true when no
    // request was made, so tests that expect one check for it separately.
    bool answered()
    {
        bool done = false;
        runOnMessageThread ([&] { done = ! files().envelopeReaskInFlight; });
        return done;
    }

    // As a member of the derived class it is destroyed before the controller in the base, so
    // TearDown() has to see requests finished first.
    StandinService standin;
};

TEST_F (EnvelopeHydrationTest, ANotFoundAnswerWritesTheLocalPreviews)
{
    // A 404 means that the service has no stored previews, which ends the wait as an answer does
    // and lets the local ones be written.
    standin.script ("GET", downloadPath, { StandinAnswer::json (404, R"({"detail": "none"})") });
    bool issued = false;
    onController ([&] (auto& c) { issued = ControllerProbe::hydrateEnvelopeSidecar (c, "m7"); });
    ASSERT_TRUE (issued);
    ASSERT_TRUE (waitUntil ([this] { return answered(); }));
    // The in-flight flag can drop before everything posted by the answer has run, so the queue is
    // drained before the results are read.
    flushMessages();
    const auto requests = standin.requests ("GET", downloadPath);
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].header ("Authorization"), "Bearer access");
    EXPECT_TRUE (files().envelopesReady);
    const auto written = juce::JSON::parse (sessionFolder().getChildFile ("Envelopes/envelopes.json").loadFileAsString());
    EXPECT_EQ (juce::JSON::toString (written["items"], true), R"([{"name": "000000.wav", "env": [1]}])");
}

TEST_F (EnvelopeHydrationTest, NoIdOrAnIdThatWouldChangeTheAddressEndsTheWaitWithoutARequest)
{
    // No id at all, a climb to the parent path, an extra path segment, and a space: each would ask
    // for a different address than one measurement's file.
    for (const char* id : { "", "../m7", "m7/files", "m 7" })
    {
        bool issued = true;
        onController ([&] (auto& c) {
            // Reset in each round, since the round before has left the flag true.
            files().envelopesReady = false;
            issued = ControllerProbe::hydrateEnvelopeSidecar (c, id);
        });
        EXPECT_FALSE (issued) << id;
        EXPECT_TRUE (files().envelopesReady) << id;
    }
    EXPECT_EQ (standin.requestCount(), 0u);
}

TEST_F (EnvelopeHydrationTest, DownloadedPreviewsJoinTheLocalOnesWhichWin)
{
    // The first item clashes with the local preview, the second is new and the third has no name
    // to be stored under.
    standin.script ("GET", downloadPath, { StandinAnswer::json (200, R"({"items": [{"name": "000000.wav", "env": [9]}, {"name": "000001.wav", "env": [2]}, {"name": "", "env": [3]}]})") });
    onController ([] (auto& c) { ControllerProbe::hydrateEnvelopeSidecar (c, "m7"); });
    ASSERT_TRUE (waitUntil ([this] { return answered(); }));
    flushMessages();
    const auto pushed = events ("onResumeEnvelopes");
    ASSERT_EQ (pushed.size(), 1u);
    // The page gets the downloaded values, 9 for the first file, without the nameless item. The
    // stored map keeps its local 1 for that file.
    EXPECT_EQ (juce::JSON::toString (pushed[0], true), R"([{"name": "000000.wav", "env": [9]}, {"name": "000001.wav", "env": [2]}])");
    EXPECT_EQ (juce::JSON::toString (files().envelopePreviews["000000.wav"], true), "[1]");
    // Two previews: the local 000000.wav and the downloaded 000001.wav.
    EXPECT_EQ (linesStartingWith ("WebWizard: queued envelopes.json (2 previews)"), 1);
}

TEST_F (EnvelopeHydrationTest, FiveFailedFlushesMakeFourRequestsAndOneBudgetWarning)
{
    // The fallback answers each request alike. Unlike a 404, a 400 says nothing about whether
    // previews are stored, so the write stays held back.
    standin.setFallback (StandinAnswer::json (400, R"({"detail": "no"})"));
    // The held-back write takes this id for its own new request.
    onController ([this] (auto&) { files().envelopeLatchedMeasurementId = "m7"; });
    // Six flushes run. Four of them become requests, and the other two together log a single
    // warning.
    for (int flush = 0; flush < 6; ++flush)
    {
        onController ([] (auto& c) { ControllerProbe::writeEnvelopesSidecar (c, false); });
        // Each answer is awaited, because a flush during an open request asks for nothing and the
        // four would not be reached.
        ASSERT_TRUE (waitUntil ([this] { return answered(); }));
        flushMessages();
    }
    EXPECT_EQ (standin.requestCount ("GET", downloadPath), 4u);
    EXPECT_EQ (linesStartingWith ("WebWizard: re-asking for envelopes.json (single shot "), 4);
    EXPECT_EQ (linesStartingWith ("WebWizard: envelopes.json hydrate failed"), 4);
    EXPECT_EQ (linesStartingWith ("WebWizard: envelopes.json re-ask budget spent (4) -- uploads stay gated"), 1);
    EXPECT_FALSE (sessionFolder().getChildFile ("Envelopes/envelopes.json").exists());
}

TEST_F (EnvelopeHydrationTest, NoNewRequestWhileAnEarlierOneIsUnanswered)
{
    StandinAnswer hang = StandinAnswer::json (404, "{}");
    // The answer is held until TearDown() releases it, so the request stays open through the whole
    // test.
    hang.hang = true;
    standin.script ("GET", downloadPath, { hang });
    onController ([this] (auto& c) {
        files().envelopeLatchedMeasurementId = "m7";
        ControllerProbe::writeEnvelopesSidecar (c, false);
        // Both writes run in one piece of message-thread work. Forcing the second does not get it
        // past the open request.
        ControllerProbe::writeEnvelopesSidecar (c, true);
    });
    // The third write should meet a request that has reached the service, so the test waits for
    // its arrival first.
    ASSERT_TRUE (standin.waitForRequests (1, std::chrono::seconds (20)));
    onController ([] (auto& c) { ControllerProbe::writeEnvelopesSidecar (c, false); });
    EXPECT_EQ (standin.requestCount ("GET", downloadPath), 1u);
    // Writes turned away during an open request do not use up the budget of new requests.
    EXPECT_EQ (files().envelopeReaskCount, 1);
}
} // namespace
} // namespace RezovErizo::Testing
