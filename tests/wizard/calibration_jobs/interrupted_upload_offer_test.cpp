// The welcome page's offer of an interrupted upload, decided from a pending-upload
// manifest and the stand-in service's record of its measurement, and the page's discard.

#include "interrupted_upload_fixture.h"

#include "wizard/calibration_jobs/interrupted_upload_rows.h"
#include "wizard/upload/measurement_uploads.h"

#include <functional>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// Each row of the table is one full welcome-page check on the same fixture: a manifest on disk, a
// scripted answer for m1's record, a first visit whose effects are compared, then a second visit
// that shows whether the first one closed the question.
TEST_F (InterruptedUploadTest, TheServiceAndTheFilesDecideWhatIsOffered)
{
    struct Case
    {
        const char* name;
        std::function<Manifest (InterruptedUploadTest&)> manifest;
        int status;
        std::string body;
        const char* contentType;
        // This is the count for the first visit. 0 means the manifest alone decided the matter, so
        // the answer set up for the service is not asked for.
        std::size_t probes;  // GETs of the measurement
        bool offered;
        bool fileKept;       // pending-upload.json after the check
        bool settled;        // the next visit does not ask again
    };
    // The recordings are written when the lambda runs inside the loop, not when the table is
    // built, so each case that uses it gets its files and their modification times afresh.
    const auto two = [] (InterruptedUploadTest& t) { return t.manifestOf ({ t.recording ("000000.wav"), t.recording ("000001.wav") }); };
    // The cases expecting no probe are given this body too. The service would have answered with
    // an offerable record, so a missing offer there comes from the local manifest.
    const std::string uploading = recordJson ("uploading", submittableMeta());
    // A 404 or 410 in the service's own JSON is taken as final: the manifest is deleted and the
    // check settled. The same 404 as a proxy's HTML says nothing about the measurement, so the
    // manifest stays and the next visit asks again, as after a 500 or a record that is not
    // recognisably m1's.
    const Case cases[] = {
        { "another account's", [] (InterruptedUploadTest& t) { return t.manifestOf ({ t.recording ("000000.wav") }, "eve@example.test"); },
          200, uploading, "application/json", 0, false, true, true },
        { "404 with the service's JSON", two, 404, R"({"detail": "Measurement not found"})", "application/json", 1, false, false, true },
        { "404 with a proxy's HTML page", two, 404, "<html><body>Not Found</body></html>", "text/html", 1, false, true, false },
        { "410 with the service's JSON", two, 410, R"({"detail": "gone"})", "application/json", 1, false, false, true },
        { "a server error", two, 500, "{}", "application/json", 1, false, true, false },
        { "still uploading, in capitals with blanks", two, 200, recordJson (" Uploading ", submittableMeta()), "application/json", 1, true, true, true },
        { "uploading but pending deletion", two, 200, recordJson ("uploading", submittableMeta(), "m1", R"(, "pending_delete": true)"),
          "application/json", 1, false, false, true },
        { "stored already", two, 200, recordJson ("complete", submittableMeta()), "application/json", 1, false, false, true },
        { "uploading, a meta that cannot be submitted", two, 200, recordJson ("uploading", R"({"speaker_names": []})"), "application/json", 1,
          false, true, true },
        { "another measurement's record", two, 200, recordJson ("uploading", submittableMeta(), "m2"), "application/json", 1, false, true, false },
        { "a record without upload_status", two, 200, R"({"measurement_id": "m1"})", "application/json", 1, false, true, false },
        { "an id that cannot go into a path", [] (InterruptedUploadTest& t) {
              // Put into a request path, the ../ parts would lead away from the measurement, so no
              // GET is expected for it. The manifest is kept and the check still counts as
              // settled.
              auto m = t.manifestOf ({ t.recording ("000000.wav") });
              m.measurementId = "m1/../../admin";
              return m;
          }, 200, uploading, "application/json", 0, false, true, true },
        { "only sidecar rows", [] (InterruptedUploadTest& t) { return t.manifestOf ({ t.recording ("positions.json") }); },
          200, uploading, "application/json", 0, false, false, true },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        // The cases share one controller. Without this reset a settled check from the case before
        // would suppress this case's probe, and its stored offer would still be there.
        forgetOffer();
        wizard->clearScripts();
        standin.clearRequests();
        setRecord (entry.status, entry.body, entry.contentType);
        // Written anew for each case, since several of them end with the file deleted. It has to
        // be on disk before the visit, which is when the check reads it.
        writeManifest (entry.manifest (*this));

        visitWelcomePage();
        EXPECT_EQ (standin.requestCount ("GET", measurementPath), entry.probes);
        EXPECT_EQ (events ("onInterruptedUploadFound").size(), entry.offered ? 1u : 0u);
        EXPECT_EQ (manifestOnDisk(), entry.fileKept);
        EXPECT_EQ (read ([] (auto& n) { return n.offerCheckSettled; }), entry.settled);

        // A visit after an undecided answer asks again; a settled check does not.
        visitWelcomePage();
        // For example, the 500 case expects 1 * 2 = 2 GETs after two visits, the stored
        // measurement 1 * 1 = 1, and another account's manifest 0 * 1 = 0.
        EXPECT_EQ (standin.requestCount ("GET", measurementPath), entry.probes * (entry.settled ? 1 : 2));
        // Dropping the local manifest is not a discard: even the cases that delete the file must
        // leave the measurement on the service alone.
        EXPECT_EQ (standin.requestCount ("DELETE", measurementPath), 0u);
    }
}

// Five rows cover the ways a row can be counted: one uploaded, one waiting, one changed since it
// was recorded, one sidecar and one whose file is gone. The payload's numbers are then checked
// against that mix.
TEST_F (InterruptedUploadTest, TheOfferCountsRecordingsAndNamesTheFolderOfTheFirstKeptRow)
{
    auto uploaded = recording ("000000.wav", true);
    auto waiting = recording ("000001.wav", false, 7000);
    auto rewritten = recording ("001000.wav", false, 5000);
    auto sidecar = recording ("positions.json");
    auto gone = recording ("002000.wav");
    removeFile (gone);
    // The same bytes written again: same size, a later time.
    const juce::File rewrittenFile (rewritten.localPath);
    // The row keeps the time read when the file was written, so file and row now differ by 5000 ms
    // while the size still matches. The time alone has to make this row stale.
    ASSERT_TRUE (rewrittenFile.setLastModificationTime (juce::Time (rewritten.mtimeMs + 5000)));
    offer (manifestOf ({ uploaded, waiting, rewritten, sidecar, gone }));

    const auto payload = events ("onInterruptedUploadFound").front();
    const auto* fields = payload.getDynamicObject();
    ASSERT_NE (fields, nullptr);
    juce::StringArray keys;
    for (const auto& property : fields->getProperties())
        keys.add (property.name.toString());
    // Joining the names in property order makes the check exact: an added, missing or reordered
    // field fails it.
    EXPECT_EQ (keys.joinIntoString (","), "measurementId,fileCount,uploadedCount,staleCount,totalBytes,createdAtIso,localFolder");
    EXPECT_EQ (payload["measurementId"].toString(), "m1");
    EXPECT_EQ (static_cast<int> (payload["fileCount"]), 1);
    EXPECT_EQ (static_cast<int> (payload["uploadedCount"]), 1);
    // The two stale rows are the rewritten recording and the deleted one. The sidecar appears in
    // none of the three counts, although it is kept for the upload.
    EXPECT_EQ (static_cast<int> (payload["staleCount"]), 2);
    // Just the waiting recording's 7000 bytes count. The uploaded 6000, the stale rows and the
    // sidecar's 6000 are left out.
    EXPECT_EQ (static_cast<double> (payload["totalBytes"]), 7000.0);
    EXPECT_EQ (payload["createdAtIso"].toString(), "2026-12-01T10:00:00.000Z");
    EXPECT_EQ (payload["localFolder"].toString(), juce::File (uploaded.localPath).getParentDirectory().getFullPathName());
    // The offered manifest keeps the usable rows: the uploaded one, the waiting one, the sidecar.
    EXPECT_EQ (read ([] (auto& n) { return n.offeredManifest.files.size(); }), 3u);
}

// A missing file makes a waiting row stale, but an uploaded row needs no local file any more. Such
// a manifest is still worth offering, because the measurement has yet to be submitted.
TEST_F (InterruptedUploadTest, AllUploadedWithTheFilesGoneIsOfferedWithNothingToUpload)
{
    auto row = recording ("000000.wav", true);
    removeFile (row);
    offer (manifestOf ({ row }));
    const auto payload = events ("onInterruptedUploadFound").front();
    EXPECT_EQ (static_cast<int> (payload["fileCount"]), 0);
    EXPECT_EQ (static_cast<int> (payload["uploadedCount"]), 1);
    // The session folder itself still exists, yet with the row's file gone no folder is named.
    EXPECT_EQ (payload["localFolder"].toString(), "");
}

// Calls the row check directly, without a page visit. Most rows start as a copy of the good one
// and then break one rule, so a wrong verdict points at that rule.
TEST_F (InterruptedUploadTest, RowsOutsideTheWizardsOwnFilesAreNeverUsable)
{
    const auto root = Wizard::sessionTemporaryRoot();
    auto good = recording ("000000.wav");
    auto outside = good;
    const auto elsewhere = wizard->home.home().getChildFile ("Documents/000000.wav");
    ASSERT_TRUE (elsewhere.getParentDirectory().createDirectory());
    ASSERT_TRUE (juce::File (good.localPath).copyFileTo (elsewhere));
    outside.localPath = elsewhere.getFullPathName();
    outside.mtimeMs = 0;
    auto link = good;
    const auto linkFile = juce::File (good.localPath).getSiblingFile ("000009.wav");
    // The link sits in the session folder with a proper recording name, so its own path looks
    // right, and it points at the copy in Documents. The check therefore has to follow the link to
    // refuse it.
    ASSERT_TRUE (elsewhere.createSymbolicLink (linkFile, true));
    link.localPath = linkFile.getFullPathName();
    link.mtimeMs = link.sizeBytes = 0;
    auto text = recording ("000002.txt");
    auto folder = good;
    // The name carries the right extension and the place is right; what rules the row out is that
    // a directory stands there.
    folder.localPath = juce::File (good.localPath).getParentDirectory().getFullPathName() + "/sub.wav";
    ASSERT_TRUE (juce::File (folder.localPath).createDirectory());
    auto unsafeName = good;
    unsafeName.serverBasename = "../000000.wav";
    auto escaping = good;
    // As text the path begins with the root, but the three .. steps leave s-1, then Sessions, then
    // the root itself. A plain prefix comparison would accept it.
    escaping.localPath = root.getFullPathName() + "/Sessions/s-1/../../../Documents/000000.wav";
    escaping.mtimeMs = 0;

    struct Case
    {
        const char* name;
        // A reference, so the rows must outlive the table; they are locals of the same test.
        const Row& row;
        bool usable;
    };
    const Case cases[] = {
        { "a recording in the session", good, true },  { "a copy outside", outside, false },
        { "a link leading out", link, false },         { "another extension", text, false },
        { "a folder", folder, false },                 { "a server name with ..", unsafeName, false },
        { "a path that climbs out", escaping, false },
    };
    for (const auto& entry : cases)
        EXPECT_EQ (Wizard::isUsableUploadRow (entry.row, root), entry.usable) << entry.name;
}

/** Arrives at the welcome page with an offerable manifest while the service holds its
    answer to the probe until releaseHangs. It waits for the probe's own GET: the page's
    other requests (the list of measurements) may come first. */
bool probeHeldByTheService (InterruptedUploadTest& t)
{
    auto answer = StandinAnswer::json (200, InterruptedUploadTest::recordJson ("uploading", InterruptedUploadTest::submittableMeta()));
    answer.hang = true;
    t.setRecordAnswer (answer);
    t.writeManifest (t.manifestOf ({ t.recording ("000000.wav") }));
    // Uses welcomePage and not visitWelcomePage, which waits for the probe to end and would run
    // into its time-out while the answer is held.
    t.welcomePage();
    return waitUntil ([&t] { return t.standin.requestCount ("GET", InterruptedUploadTest::measurementPath) >= 1u; }, 30000);
}

TEST_F (InterruptedUploadTest, TwoArrivalsDuringTheProbeStartOneProbe)
{
    ASSERT_TRUE (probeHeldByTheService (*this));
    // The second arrival comes while the first probe is still unanswered, so the running probe has
    // to be what stops another one.
    welcomePage();
    EXPECT_EQ (standin.requestCount ("GET", measurementPath), 1u);
    standin.releaseHangs();
    ASSERT_TRUE (waitUntil ([this] { return events ("onInterruptedUploadFound").size() == 1u; }, 60000));
    // Counted again after the offer, so that a second probe merely put off until the first had
    // ended would show as well.
    EXPECT_EQ (standin.requestCount ("GET", measurementPath), 1u);
}

TEST_F (InterruptedUploadTest, SigningOutDuringTheProbeOffersNothingAndLeavesTheCheckOpen)
{
    ASSERT_TRUE (probeHeldByTheService (*this));
    signOut();
    standin.releaseHangs();
    // No event is expected here, so the end of the probe is read from the controller's flag.
    // Checking for the missing offer before that would prove nothing.
    ASSERT_TRUE (waitUntil ([this] { return ! read ([] (auto& n) { return n.offerProbeRunning; }); }, 60000));
    EXPECT_TRUE (events ("onInterruptedUploadFound").empty());
    // An answer that arrives after the sign-out decides nothing: the check stays open and the
    // manifest stays on disk for a later visit.
    EXPECT_FALSE (read ([] (auto& n) { return n.offerCheckSettled; }));
    EXPECT_TRUE (read ([] (auto& n) { return n.offeredManifest.measurementId.isEmpty(); }));
    EXPECT_TRUE (manifestOnDisk());
}

TEST_F (InterruptedUploadTest, DiscardDeletesTheManifestAndTheServerMeasurement)
{
    standin.script ("DELETE", measurementPath, { StandinAnswer::json (204, {}) });
    offer (manifestOf ({ recording ("000000.wav") }));
    call ("discardInterruptedUpload");
    // The file must be gone once the call returns, whereas the DELETE to the service is waited for
    // below.
    EXPECT_FALSE (manifestOnDisk());
    EXPECT_TRUE (waitUntil ([this] { return standin.requestCount ("DELETE", measurementPath) == 1u; }, 60000));
    EXPECT_TRUE (read ([] (auto& n) { return n.offerCheckSettled && ! n.storedOffer.isObject(); }));
    EXPECT_TRUE (events ("onInterruptedUploadCleared").empty());
}

TEST_F (InterruptedUploadTest, DiscardWithoutATokenOrWhileAnotherMeasurementIsActive)
{
    struct Case
    {
        const char* name;
        std::function<void (InterruptedUploadTest&)> before;
        bool fileKept;
        std::size_t cleared; // onInterruptedUploadCleared
    };
    // Without a token the discard can still delete the local manifest. While m2 is active the
    // manifest is kept and the page is told to clear its offer; in both cases the stored offer
    // goes and the check counts as settled.
    const Case cases[] = {
        { "without a token", [] (InterruptedUploadTest& t) { t.signOut(); }, false, 0 },
        { "while m2 is active", [] (InterruptedUploadTest& t) { ASSERT_TRUE (t.wizard->realUploads->adoptExistingMeasurement ("m2")); }, true, 1 },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        forgetOffer();
        wizard->clearScripts();
        // The first case signs the account out, so each round signs in again before offering; the
        // manifest carries this account's hash.
        signIn();
        offer (manifestOf ({ recording ("000000.wav") }));
        // Runs after the offer, because the state it sets up would stand in the way of the offer
        // itself.
        entry.before (*this);
        standin.clearRequests();
        call ("discardInterruptedUpload");
        EXPECT_EQ (manifestOnDisk(), entry.fileKept);
        EXPECT_EQ (events ("onInterruptedUploadCleared").size(), entry.cleared);
        EXPECT_TRUE (read ([] (auto& n) { return n.offerCheckSettled && ! n.storedOffer.isObject(); }));
        // Lets go of m2, which would otherwise stay the active measurement after its case.
        runOnMessageThread ([this] { wizard->realUploads->releaseLocalSession(); });
    }
    // Neither discard starts a DELETE.
    EXPECT_EQ (standin.requestCount ("DELETE", measurementPath), 0u);
}
} // namespace
