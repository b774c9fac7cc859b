// The page's ingestMeasurementBundle on a signed-in controller with the real upload
// manager against the stand-in service: the refusals before any work, and a bundle
// written by another writer verified, expanded, created on the service and uploaded.

#include "support/sample_calibration.h"
#include "support/controller_probe.h"
#include "support/gunzip_bytes.h"
#include "support/headless_wizard_controller.h"
#include "support/standin_account.h"
#include "support/standin_service.h"
#include "support/standin_submissions.h"
#include "support/wait_until.h"

#include "common/network/network_helper.h"
#include "common/network/offline_capture_mode.h"
#include "platform/file_dialog.h"
#include "platform/private_folders.h"
#include "wizard/bundles/measurement_bundles.h"
#include "wizard/session_files/session_files.h"
#include "wizard/session_files/session_housekeeping.h"
#include "wizard/shell/page_navigator.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <thread>

namespace RezovErizo::Testing
{
namespace
{
// Only ever read from: a bundle is copied into the test's home before use and the source takes are
// loaded in place, so no test changes what a later one sees.
const juce::File fixtures { REZOVERIZO_BUNDLE_FIXTURE_DIR };
const juce::String unreadableText =
    "This measurement bundle can't be read. Make a new bundle with the current version of the Ondrel, and check that it finished copying.";
const juce::String chooseAgainText = "Choose the bundle again from Upload a Measurement Bundle, then upload it.";
constexpr const char* createPath = "/api/measurements/";
constexpr const char* filesPath = "/api/measurements/m42/files";

// The service half of the fixture, a base of its own so that it is built before the controller and
// destroyed after it. The controller's upload manager needs the service's base URL while it is
// being constructed. Within it, store and submissions stand before standin, so they outlive it on
// destruction. The start is checked with EXPECT because a fatal assertion cannot be used in a
// constructor.
struct ServiceSide
{
    ServiceSide()
    {
        EXPECT_TRUE (standin.start());
        account.serve (standin);
    }
    StandinResumableStore store { filesPath }; // outlives the serving, which reads it
    StandinSubmissions submissions { "/api/measurements/m42" };
    StandinService standin;
    StandinAccount account { "ingest@example.com", "Ingest" };
};

/** Every key of the store holds its whole file. */
bool allComplete (const StandinResumableStore& store, const std::vector<std::string>& keys)
{
    // An empty key list gives true, so a wait on this proves something only when the caller's list
    // is known to hold keys.
    return std::all_of (keys.begin(), keys.end(), [&] (const std::string& key) { return store.isComplete (key); });
}

class BundleIngestNativesTest : public ::testing::Test, protected ServiceSide, protected HeadlessWizardController
{
protected:
    // The factory may run while the controller base is still being constructed. It may use
    // standin, which belongs to the earlier base, but not bundle or uploadsMayGo, which do not
    // exist yet at that point.
    BundleIngestNativesTest()
        : HeadlessWizardController (Config { true, false, false, nullptr, [this] (Wizard::AuthenticationService& auth, Wizard::WizardDebugLogger& log) {
              return std::make_unique<Wizard::UploadManager> (juce::String (standin.baseUrl()), &auth, &log);
          } })
    {
    }

    void SetUp() override
    {
        // A private copy, since tests move the bundle away.
        bundle = home.home().getChildFile ("Carried.velkobundle");
        ASSERT_TRUE (fixtures.getChildFile ("hostile/good.velkobundle").copyDirectoryTo (bundle));
        // The script reads bundle when the dialog is asked, not when it is set here, so a test
        // that assigns another folder to bundle changes what the next choose() picks.
        Platform::setFileDialogScriptForTesting ([this] (const Platform::FileDialogRequest&) { return bundle; });
    }
    void TearDown() override
    {
        // Comes first: a handler held by holdUploads would otherwise sit out its 60 seconds while
        // the fixture is being taken down.
        uploadsMayGo = true;
        // The script captured this fixture, so it must not outlast it.
        Platform::setFileDialogScriptForTesting ({});
        // The flag is global to the process. Left set by a test that armed offline mode, it would
        // keep the next test's requests from being sent.
        Wizard::offlineCaptureMode = false;
    }

    // Signs in by handing the service a finished record instead of going through a login. The
    // expiry is in whole seconds: a clock of 1700000000000 ms gives 1700000000 + 3600 =
    // 1700003600, an hour ahead, so the token does not count as expired during a test.
    void signIn()
    {
        Wizard::StoredAuthData record;
        record.accessToken = account.accessToken().c_str();
        record.refreshToken = account.refreshToken().c_str();
        record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
        record.userEmail = account.email().c_str();
        runOnMessageThread ([&] { service->adoptSignIn (record); });
    }

    // Runs the page's bundle choice and waits for its reply. Without a reply it returns void,
    // whose "ok" reads as false, so the callers' ASSERT stops the test. An ingest needs this call
    // first, because only the chosen path is accepted.
    juce::var choose()
    {
        std::optional<juce::var> answer;
        runOnMessageThread ([&] { native ("chooseMeasurementBundle") ({}, [&] (juce::var reply) { answer = reply; }); });
        // The reply is written on the message thread, so it is looked at there too. Polling in
        // short turns leaves that thread free to deliver the reply in between.
        EXPECT_TRUE (waitUntil ([&] {
            bool done = false;
            runOnMessageThread ([&] { done = answer.has_value(); });
            return done;
        }));
        return answer.value_or (juce::var());
    }

    /** The page's call; its answer once it came (void while none did within the wait). */
    juce::var ingest (const juce::String& path, const juce::String& name = {}, const juce::String& calibration = {})
    {
        return answerOf ("ingestMeasurementBundle", { path, name, calibration });
    }

    /** Holds every upload to the measurement's files until uploadsMayGo, so that the ingest
        is still in flight whatever the machine's speed. */
    void holdUploads()
    {
        // Returning nullopt leaves the request to the store's normal serving, so a held upload is
        // delayed and not refused. The 60 second limit keeps a failed test from blocking the
        // service for good.
        standin.gate (filesPath, [this] (const StandinRequest&) -> std::optional<StandinAnswer> {
            waitUntil ([this] { return uploadsMayGo.load(); }, 60000);
            return std::nullopt;
        });
    }

    // What the scripted file dialog answers with; reassign it before choose() to ingest another
    // bundle.
    juce::File bundle;
    // Atomic because the test thread sets it while the gate's handlers are polling it.
    std::atomic<bool> uploadsMayGo { false };
};

// Goes through the refusals in an order where each step removes the cause of the one before: not
// signed in, nothing chosen, a path other than the chosen one, a chosen bundle that is gone, and
// offline mode.
TEST_F (BundleIngestNativesTest, RefusalsBeforeAnyWorkGiveThePartsTexts)
{
    // Nothing has been chosen yet either, so this answer also shows that the sign-in is checked
    // before the path.
    auto answer = ingest (bundle.getFullPathName());
    EXPECT_EQ (answer["error"].toString(), "Sign in to upload a measurement bundle.");
    EXPECT_TRUE (static_cast<bool> (answer["authRequired"]));
    EXPECT_EQ (answer["reauthTitle"].toString(), "Sign in to upload");

    signIn();
    EXPECT_EQ (ingest (bundle.getFullPathName())["error"].toString(), chooseAgainText); // nothing chosen yet
    ASSERT_TRUE (static_cast<bool> (choose()["ok"]));
    // The path must match the chosen one exactly: another letter case, a trailing slash and an
    // empty path are all refused, even where the file system would find the same folder.
    for (const auto& path : { bundle.getFullPathName().toUpperCase(), bundle.getFullPathName() + "/", juce::String() })
    {
        answer = ingest (path);
        EXPECT_EQ (answer["error"].toString(), chooseAgainText) << path;
        EXPECT_FALSE (answer.hasProperty ("authRequired"));
    }
    // One line from the call before anything was chosen and three from the loop make 4. The
    // signed-out call was refused earlier and adds none.
    EXPECT_EQ (linesStartingWith ("WebWizard: bundle ingest refused -- the path is not the bundle chosen in this window"), 4);

    // The path still equals the chosen one, so the path check passes and the refusal comes from
    // the bundle itself, no longer there to be read.
    ASSERT_TRUE (bundle.moveFileTo (home.home().getChildFile ("moved.velkobundle")));
    EXPECT_EQ (ingest (bundle.getFullPathName())["error"].toString(), unreadableText);

    // The bundle is still missing here, yet the answer is the offline text and not the unreadable
    // one: offline mode is checked before the bundle is opened.
    call ("offlineSessionArm");
    EXPECT_TRUE (Wizard::offlineCaptureMode.load());
    EXPECT_EQ (ingest (bundle.getFullPathName())["error"].toString(),
               "Uploading a bundle needs an internet connection and your account. Carry the bundle to a computer that is "
               "online, sign in there, and upload it from that machine.");
    EXPECT_EQ (standin.requestCount ("POST", createPath), 0u);
}

// The whole way of a good bundle: verify, expand, create, upload, submit, and the finished job's
// clean-up. Uploads are held at first so that the re-entry check cannot miss the ingest.
TEST_F (BundleIngestNativesTest, ACarriedBundleIsVerifiedExpandedCreatedAndUploaded)
{
    std::vector<std::string> keys { "000000.wav", "000001.wav", "geo/000000.wav" };
    store.serve (standin, keys);
    submissions.serve (standin);
    standin.script ("POST", createPath, { StandinAnswer::json (200, R"({"measurement_id": "m42"})") });
    // Must be set before the ingest starts, or fast uploads could be finished and submitted before
    // the second call is made.
    holdUploads();
    signIn();
    ASSERT_TRUE (static_cast<bool> (choose()["ok"]));

    // The padded name and the blank calibration name are deliberate: the metadata checked below
    // holds "Carried room" without the spaces, and "Cal" where only a blank was passed.
    const auto answer = ingest (bundle.getFullPathName(), "  Carried room ", " ");
    ASSERT_TRUE (static_cast<bool> (answer["ok"])) << juce::JSON::toString (answer).toStdString();
    juce::StringArray progress;
    for (const auto& event : events ("onBundleIngestProgress"))
        progress.add (event["phase"].toString() + " " + event["done"].toString() + "/" + event["total"].toString());
    // Each phase announces 0/3 and then one step per member, eight events for three members. All
    // three are verified before the first is expanded, so a damaged bundle is found before
    // anything is unpacked.
    EXPECT_EQ (progress.joinIntoString (","), "verify 0/3,verify 1/3,verify 2/3,verify 3/3,expand 0/3,expand 1/3,expand 2/3,expand 3/3");
    EXPECT_EQ (standin.requestCount ("POST", createPath), 1u);

    // A second call while this one's uploads run is answered at once and starts nothing.
    EXPECT_TRUE (static_cast<bool> (ingest (bundle.getFullPathName())["ok"]));
    EXPECT_EQ (linesStartingWith (juce::String::fromUTF8 ("WebWizard: bundle ingest already in flight \xe2\x80\x94 ignoring the re-entry")), 1);
    uploadsMayGo = true;

    ASSERT_TRUE (waitUntil ([&] { return allComplete (store, keys); }, 60000));
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (keys[static_cast<std::size_t> (i)]);
        juce::MemoryBlock source;
        ASSERT_TRUE (fixtures.getChildFile ("sources/take-" + juce::String (i) + ".wav").loadFileAsData (source));
        // Uploads arrive gzipped, so the stored bytes are unpacked before the comparison. The
        // order of keys matters: key i belongs to source take-i.wav, which makes geo/000000.wav
        // the third take.
        EXPECT_EQ (gunzipped (store.stored (keys[static_cast<std::size_t> (i)])), source);
    }

    // The hand-over asked for the submit once every upload is complete: when the last upload
    // ends, or at the hand-over itself when the uploads were all done before it came.
    EXPECT_TRUE (waitUntil ([&] { return standin.requestCount ("POST", "/api/measurements/m42/submit") == 1; }, 60000));
    juce::var metadata;
    runOnMessageThread ([&] { metadata = ControllerProbe::bundleIngest (*controller).metadata; });
    EXPECT_EQ (metadata["measurement_name"].toString(), "Carried room");
    EXPECT_EQ (metadata["calibration_name"].toString(), "Cal");
    // The bundle's own metadata is what is submitted, and the job is handed to the page.
    ASSERT_TRUE (waitUntil ([&] { return ! events ("connectJobWebSocket").empty(); }, 90000));
    const auto submitted = standin.requests ("POST", "/api/measurements/m42/submit");
    ASSERT_EQ (submitted.size(), 1u);
    // Both sides are compared as JSON text, so the order of the properties counts as well as their
    // values.
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (juce::String (submitted[0].body))["meta"], true),
               juce::JSON::toString (metadata, true));
    EXPECT_EQ (events ("connectJobWebSocket")[0]["jobId"].toString(), "job-1");

    // Submitted: a new ingest may start; the finished job says it came from the bundle and
    // takes the working folder with it, once.
    bool busy = true;
    juce::File working;
    // The folder is noted before the job is reported finished, because that report deletes it and
    // the test still needs its path.
    runOnMessageThread ([&] {
        busy = ControllerProbe::bundleIngestBusy (*controller).load();
        working = juce::File (ControllerProbe::bundleIngest (*controller).folder);
    });
    EXPECT_FALSE (busy);
    ASSERT_TRUE (working.isDirectory());
    // Drops the earlier page events so that the count of onJobUpdate below covers just the two
    // reports that follow.
    clearScripts();
    runOnMessageThread ([&] {
        Wizard::UploadManager::JobInfo done;
        // The same finished status is reported twice. The first takes the bundle's mark and the
        // working folder with it; the second must look like an ordinary job's update.
        done.complete = true;
        done.calibrationPath = home.home().getChildFile ("Carried room.tessaly-recipe").getFullPathName();
        controller->jobStatusChanged (done);
        controller->jobStatusChanged (done);
    });
    const auto updates = events ("onJobUpdate");
    ASSERT_EQ (updates.size(), 2u);
    EXPECT_TRUE (static_cast<bool> (updates[0]["fromBundle"]));
    EXPECT_FALSE (updates[1].hasProperty ("fromBundle"));
    EXPECT_FALSE (working.exists());
}

// The same way with uploads running freely, carried on to the calibration download. No web socket
// exists here, so the jobCompleted call plays the part of the page hearing that the job is done.
TEST_F (BundleIngestNativesTest, ACarriedBundlesJobEndsInItsCalibrationFile)
{
    std::vector<std::string> keys { "000000.wav", "000001.wav", "geo/000000.wav" };
    store.serve (standin, keys);
    submissions.serve (standin);
    standin.script ("POST", createPath, { StandinAnswer::json (200, R"({"measurement_id": "m42"})") });
    const std::string recipe = sampleCalibrationBytes();
    standin.script ("GET", "/api/jobs/job-1/calibration", { StandinAnswer::bytes (200, recipe) });
    signIn();
    ASSERT_TRUE (static_cast<bool> (choose()["ok"]));
    ASSERT_TRUE (static_cast<bool> (ingest (bundle.getFullPathName(), "Carried room")["ok"]));

    // Uploaded, submitted with the bundle's metadata, and the job handed to the page.
    ASSERT_TRUE (waitUntil ([&] { return ! events ("connectJobWebSocket").empty(); }, 90000))
        << logLines().joinIntoString ("\n").toStdString();
    EXPECT_TRUE (allComplete (store, keys));
    juce::File working;
    runOnMessageThread ([&] { working = juce::File (ControllerProbe::bundleIngest (*controller).folder); });
    ASSERT_TRUE (working.isDirectory());

    // The page's socket said completed: the calibration comes down, from the bundle.
    call ("jobCompleted", { "job-1" });
    ASSERT_TRUE (waitUntil ([&] {
        const auto updates = events ("onJobUpdate");
        return ! updates.empty() && updates.back()["status"].toString() == "complete";
    }, 60000));
    const auto done = events ("onJobUpdate").back();
    EXPECT_TRUE (static_cast<bool> (done["fromBundle"]));
    const juce::File saved (done["calibrationPath"].toString());
    juce::MemoryBlock savedBytes;
    ASSERT_TRUE (saved.loadFileAsData (savedBytes));
    // Compared with an explicit length, so zero bytes inside the calibration do not cut the
    // comparison short.
    EXPECT_EQ (std::string (static_cast<const char*> (savedBytes.getData()), savedBytes.getSize()), recipe);
    EXPECT_EQ (saved.getParentDirectory().getFileName(), "Calibrations");
    EXPECT_FALSE (working.exists());
    EXPECT_FALSE (realUploads->hasActiveMeasurement());
    const auto download = standin.requests ("GET", "/api/jobs/job-1/calibration");
    ASSERT_EQ (download.size(), 1u);
    EXPECT_TRUE (download[0].hasHeader ("X-Velko-Client"));
    // The client header belongs to the calibration download alone; every other request recorded in
    // this run must go without it.
    for (const auto& request : standin.requests())
        if (request.path != "/api/jobs/job-1/calibration")
            EXPECT_FALSE (request.hasHeader ("X-Velko-Client")) << request.method << " " << request.path;
}

TEST_F (BundleIngestNativesTest, AMemberThatFailsToExpandTakesTheServerMeasurementBack)
{
    const auto bomb = home.home().getChildFile ("Bomb.velkobundle");
    ASSERT_TRUE (fixtures.getChildFile ("hostile/bomb.velkobundle").copyDirectoryTo (bomb));
    // Points the dialog script at this bundle; without it choose() would pick the good one and the
    // ingest below would be refused for its path.
    bundle = bomb;
    standin.script ("POST", createPath, { StandinAnswer::json (200, R"({"measurement_id": "m42"})") });
    // Answers whatever is not scripted, such as uploads of members expanded before the failing
    // one. It reports no progress, so no file counts as complete and no submit can follow.
    standin.setFallback (StandinAnswer::json (200, R"({"offset": 0, "complete": false})"));
    signIn();
    ASSERT_TRUE (static_cast<bool> (choose()["ok"]));

    const auto answer = ingest (bomb.getFullPathName());
    EXPECT_EQ (answer["error"].toString(),
               "A recording in this bundle unpacks to more or less data than the bundle records for it, so the bundle was not "
               "unpacked. The bundle is damaged or was altered: make a new bundle with the current version of the Ondrel.");
    // The measurement made for the ingest is abandoned, and its server row deleted.
    EXPECT_TRUE (waitUntil ([&] { return linesStartingWith ("Abandoning streaming session: m42") == 1; }, 30000));
    EXPECT_TRUE (waitUntil ([&] { return standin.requestCount ("DELETE", std::string (createPath) + "m42") == 1; }, 30000));
    EXPECT_FALSE (realUploads->hasActiveMeasurement());
    EXPECT_FALSE (Wizard::sessionTemporaryRoot().getChildFile ("BundleIngest").getChildFile (ControllerProbe::bundleIngest (*controller).folderName).exists());

    // The failure ends the ingest: a new one may start.
    bool busy = true;
    runOnMessageThread ([&] { busy = ControllerProbe::bundleIngestBusy (*controller).load(); });
    EXPECT_FALSE (busy);
}
TEST_F (BundleIngestNativesTest, LeavingThePageEndsTheIngestOnlyOnceItsWorkerHasAnswered)
{
    store.serve (standin, { "000000.wav", "000001.wav", "geo/000000.wav" });
    // The hanging create holds the worker at a known point, after verification and before any
    // upload, for as long as the test needs.
    auto held = StandinAnswer::json (200, R"({"measurement_id": "m42"})");
    held.hang = true;
    standin.script ("POST", createPath, { held });
    signIn();
    ASSERT_TRUE (static_cast<bool> (choose()["ok"]));

    // Shared with the completion, so a reply that comes after the test has given up still writes
    // to live memory.
    auto answer = std::make_shared<std::optional<juce::var>>();
    runOnMessageThread ([&] {
        native ("ingestMeasurementBundle") ({ bundle.getFullPathName(), "", "" }, [answer] (juce::var reply) { *answer = reply; });
    });
    // Signing in this way sends nothing, so the first request the service sees is the create.
    ASSERT_TRUE (standin.waitForRequests (1, std::chrono::seconds (30))); // the worker waits in its create
    // The page change and the busy flag are handled in one turn of the message thread, so the
    // worker's answer cannot slip in between and change the result.
    const auto busyAfterPage = [this] (int page) {
        bool busy = false;
        runOnMessageThread ([&] {
            ControllerProbe::handlePageChanged (*controller, page);
            busy = ControllerProbe::bundleIngestBusy (*controller).load();
        });
        return busy;
    };
    // The worker has not answered, so leaving the page must not free the ingest: a second one
    // could otherwise start beside it.
    EXPECT_TRUE (busyAfterPage (2));

    standin.releaseHangs();
    ASSERT_TRUE (waitUntil ([&] {
        bool done = false;
        runOnMessageThread ([&] { done = answer->has_value(); });
        return done;
    }, 60000));
    EXPECT_TRUE (static_cast<bool> ((*answer)->getProperty ("ok", false)));
    EXPECT_FALSE (busyAfterPage (2));
}

TEST_F (BundleIngestNativesTest, AnIngestAnsweredAfterTheControllerWentReachesNobody)
{
    store.serve (standin, { "000000.wav", "000001.wav", "geo/000000.wav" });
    auto held = StandinAnswer::json (200, R"({"measurement_id": "m42"})");
    held.hang = true;
    standin.script ("POST", createPath, { held });
    signIn();
    ASSERT_TRUE (static_cast<bool> (choose()["ok"]));

    // The page's completion: in the program it points into the web view that goes with the
    // controller, so it must never run once the controller is gone.
    auto answered = std::make_shared<std::atomic<int>> (0);
    runOnMessageThread ([&] {
        native ("ingestMeasurementBundle") ({ bundle.getFullPathName(), "", "" }, [answered] (juce::var) { ++*answered; });
    });
    ASSERT_TRUE (standin.waitForRequests (1, std::chrono::seconds (30))); // the worker waits in its create
    const auto sentBefore = scripts().size();
    // Destroyed on the message thread while the worker still hangs in its create. The hang is
    // released only afterwards, so the teardown cannot depend on the service's answer.
    runOnMessageThread ([&] {
        options.reset();
        controller.reset();
    });

    // The service answers late: the worker, told to stop, takes the new measurement back.
    standin.releaseHangs();
    ASSERT_TRUE (waitUntil ([&] { return standin.requestCount ("DELETE", "/api/measurements/m42") == 1; }, 60000));
    runOnMessageThread ([] {}); // whatever the worker posted before its undo has run
    EXPECT_EQ (answered->load(), 0);
    EXPECT_EQ (scripts().size(), sentBefore) << "no page event after the controller went";
}

// Follows one bundle across two controllers: an offline one records and saves it, then the
// fixture's signed-in one uploads it. The bytes read from the offline rows are the reference for
// what the service must hold in the end.
TEST_F (BundleIngestNativesTest, AnOfflineSessionSavedAsABundleIsUploadedByANewSignedInController)
{
    // The offline computer: a recording and the session's own files become rows, and the
    // bundle is saved where the user carries it from.
    const auto carried = home.home().getChildFile ("usb/Offline room.velkobundle");
    ASSERT_TRUE (carried.getParentDirectory().createDirectory());
    std::map<std::string, juce::MemoryBlock> written;
    {
        auto offline = std::make_unique<HeadlessWizardController>();
        auto& wizard = *offline;
        const auto recording = wizard.home.home().getChildFile ("000000.wav");
        {
            juce::AudioBuffer<float> take (1, 4800);
            for (int i = 0; i < take.getNumSamples(); ++i)
                take.setSample (0, i, 0.25f * std::sin (0.05f * static_cast<float> (i)));
            // The writer takes the stream over only if it was created, hence the release after the
            // check. The inner block ends before the file is queued, because destroying the writer
            // is what completes the WAV header and closes the file.
            std::unique_ptr<juce::OutputStream> stream = std::make_unique<juce::FileOutputStream> (recording);
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 48000.0, 1, 24, {}, 0));
            ASSERT_NE (writer, nullptr);
            stream.release();
            ASSERT_TRUE (writer->writeFromAudioSampleBuffer (take, 0, take.getNumSamples()));
        }
        wizard.devices.sampleRate = 48000.0;
        wizard.call ("offlineSessionArm");
        runOnMessageThread ([&] {
            auto& c = *wizard.controller;
            auto& files = ControllerProbe::sessionFiles (c);
            files.speakerTable = { { true, "Left", false, false } };
            Wizard::GeoCapture capture;
            capture.captureRateHz = 48000;
            files.geoCaptures.add (capture);
            files.envelopePreviews.set ("000000.wav", juce::Array<juce::var> { 0.5 });
            ControllerProbe::queueSessionFileUpload (c, recording, "p0", "Left", "000000.wav");
            ControllerProbe::writeGeoManifest (c);
            ControllerProbe::writeEnvelopesSidecar (c, false);
            ControllerProbe::writeArrivalsSidecar (c, true);
            // Read now, because saving the bundle empties the rows. The server's basename is the
            // key, the same name the online upload stores the file under.
            for (const auto& row : files.offlineCaptureRows.rows())
                juce::File (row.localPath).loadFileAsData (written[row.serverBasename.toStdString()]);
        });
        // The recording, the geo manifest, the envelopes sidecar and the arrivals sidecar: four
        // rows, and the same four files in the saved bundle.
        ASSERT_EQ (written.size(), 4u);
        Platform::setFileDialogScriptForTesting ([&] (const Platform::FileDialogRequest&) { return carried; });
        const auto saved = wizard.answerOf ("saveMeasurementBundle", { "Offline room", "" });
        ASSERT_TRUE (static_cast<bool> (saved["ok"])) << juce::JSON::toString (saved).toStdString();
        EXPECT_EQ (static_cast<int> (saved["files"]), 4);
        EXPECT_TRUE (ControllerProbe::sessionFiles (*wizard.controller).offlineCaptureRows.isEmpty());
        offline.reset();
    }
    // Offline mode applies to the whole process, so if it were still on, the online half below
    // could not send a single request.
    ASSERT_FALSE (Wizard::offlineCaptureMode.load());

    // The online computer.
    std::vector<std::string> keys;
    for (const auto& [name, bytes] : written)
        keys.push_back (name);
    store.serve (standin, keys);
    standin.script ("POST", createPath, { StandinAnswer::json (200, R"({"measurement_id": "m42"})") });
    signIn();
    bundle = carried;
    // Replaces the save dialog's script, which the offline half had set in place of the one from
    // SetUp.
    Platform::setFileDialogScriptForTesting ([this] (const Platform::FileDialogRequest&) { return bundle; });
    const auto chosen = choose();
    ASSERT_TRUE (static_cast<bool> (chosen["ok"]));
    EXPECT_EQ (chosen["measurementName"].toString(), "Offline room");
    ASSERT_TRUE (static_cast<bool> (ingest (carried.getFullPathName())["ok"]));
    ASSERT_TRUE (waitUntil ([&] { return allComplete (store, keys); }, 60000));
    for (const auto& [name, bytes] : written)
    {
        SCOPED_TRACE (name);
        EXPECT_EQ (gunzipped (store.stored (name)), bytes);
    }
}

TEST_F (BundleIngestNativesTest, OnceArmedNoRequestReachesTheServiceForTheRestOfTheRun)
{
    // Signed in before arming, so a missing token cannot be the reason why nothing is sent.
    signIn();
    call ("offlineSessionArm");
    // A forced token refresh and a create are tried; neither may reach the service.
    juce::String created;
    std::thread worker ([&] {
        service->refreshTokenIfNeeded (&logger, true);
        created = realUploads->createMeasurement (std::nullopt);
    });
    // Joining before created is read makes the worker's write visible here without a lock.
    worker.join();
    EXPECT_TRUE (created.isNotEmpty());

    // Calls the network helper directly, which shows that the stop sits in the helper itself and
    // not just in the upload manager. Status 0 means that no HTTP answer exists.
    const auto direct = Wizard::NetworkHelper::getWithAuth (juce::String (standin.url ("/api/measurements/quota")), "token", 5000,
                                                            nullptr, nullptr);
    EXPECT_EQ (direct.statusCode, 0);
    EXPECT_EQ (direct.error, "Offline capture mode: request not sent");

    const auto take = home.home().getChildFile ("take.wav");
    ASSERT_TRUE (take.replaceWithText ("take"));
    runOnMessageThread ([&] {
        // Adopting an existing id gives the upload a measurement to belong to without a create,
        // which offline mode would stop.
        ASSERT_TRUE (realUploads->adoptExistingMeasurement ("m9"));
        realUploads->queueUpload (take.getFullPathName(), "p0", "L", "000000.wav");
    });
    EXPECT_TRUE (waitUntil ([&] {
        return linesStartingWith (juce::String::fromUTF8 ("Offline capture mode \xe2\x80\x94 upload not attempted: ")) >= 1;
    }, 30000));
    // Counts every request of the test, of any method and path, so the refresh, the create, the
    // direct call and the upload are all covered.
    EXPECT_EQ (standin.requestCount(), 0u);
}
} // namespace
} // namespace RezovErizo::Testing
