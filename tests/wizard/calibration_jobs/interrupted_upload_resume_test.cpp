// The resume of an offered interrupted upload against the stand-in service: what is
// queued again, the upload ordinal, the resumed submit with its microphone calibration
// re-parse, the retry of a resume's failed uploads, and late answers.

#include "interrupted_upload_fixture.h"

#include "wizard/calibration_jobs/interrupted_upload_rows.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/capture_flow/mic_calibration_files.h"

#include <functional>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Progress = Wizard::UploadManager::UploadProgress;

const juce::String anotherInProgress = "Another measurement is already in progress. Finish or cancel it first.";

// Adds what a resume needs to the fixture: a service that already holds some files, a shortcut to
// the point where the page is asked to parse calibration texts, and readers for the submitted meta
// and the log.
class ResumeTest : public InterruptedUploadTest
{
public:
    /** The service holds the row's file complete, as an earlier session left it. */
    void uploadBefore (const Row& row)
    {
        // Uses the real upload manager to put the file there, so the store holds exactly the bytes
        // a former session would have sent. The three waits follow the upload through the service,
        // the progress and the manifest.
        auto& uploads = *wizard->realUploads;
        ASSERT_TRUE (uploads.adoptExistingMeasurement ("m1"));
        runOnMessageThread ([&] { uploads.queueUpload (row.localPath, row.positionId, row.channelName, row.serverBasename); });
        ASSERT_TRUE (waitUntil ([&] { return store.isComplete (row.serverBasename.toStdString()); }, 60000));
        ASSERT_TRUE (waitUntil ([&] { return uploads.getUploadProgress (row.positionId).state == Progress::completeState; }, 60000));
        // The upload marks its row in the pending manifest after its progress, on the message
        // thread; until then that write could land on the manifest the test offers next.
        ASSERT_TRUE (waitUntil ([&] { return rowMarkedUploaded (row); }, 60000));
        // With m1 still adopted the manager would have an active measurement when the test
        // resumes. Clearing the requests afterwards makes later counts cover the offer and the
        // resume, not this preparation.
        runOnMessageThread ([&] { uploads.releaseLocalSession(); });
        standin.clearRequests();
    }

    static bool rowMarkedUploaded (const Row& row)
    {
        Wizard::UploadManager::PendingUploadManifest stored;
        // An unreadable manifest, like a row that is not in it, reads as not marked yet, so the
        // caller's wait simply polls again.
        if (! Wizard::readPendingManifestFile (Wizard::pendingUploadManifestFile(), stored))
            return false;
        for (const auto& file : stored.files)
            if (file.serverBasename == row.serverBasename)
                return file.uploaded;
        return false;
    }

    bool saved()
    {
        // Judges the latest job update and also asks for the saved event. An earlier error
        // followed by a good update passes, while an error that stays last makes the wait run out
        // and returns false.
        return waitUntil ([this] {
            const auto updates = events ("onJobUpdate");
            return ! updates.empty() && updates.back()["status"].toString() != "error" && ! events ("onMeasurementSaved").empty();
        }, 60000);
    }

    juce::var submittedMeta()
    {
        const auto submits = standin.requests ("POST", std::string (measurementPath) + "/submit");
        // Takes the last submit, which matters after a retry. Without a submit, or with a body
        // that is not JSON, the result is void and comparisons with expected values fail.
        return submits.empty() ? juce::var() : juce::JSON::parse (juce::String (submits.back().body))["meta"];
    }

    int logged (const juce::String& prefix) const { return wizard->linesStartingWith (prefix); }

    /** Offers m1 with nothing left to upload and this in its meta, resumes it and
        returns the page's parse request (void when none came). */
    juce::var resumeUpToTheParse (const juce::String& metaExtra)
    {
        // The extra text is pasted in just before the meta's closing brace, so it has to begin
        // with a comma.
        setRecord (200, recordJson ("uploading", submittableMeta (metaExtra)));
        // An uploaded row whose file is gone leaves nothing to queue, so the resume reaches the
        // parse without any upload running alongside.
        auto row = recording ("000000.wav", true);
        removeFile (row);
        offer (manifestOf ({ row }));
        call ("resumeInterruptedUpload");
        // The result of the wait is not checked here: when it runs out, no request is found and
        // the void return tells the caller.
        waitUntil ([this] { return ! events ("onMicCalParseForResume").empty(); }, 60000);
        const auto requests = events ("onMicCalParseForResume");
        return requests.empty() ? juce::var() : requests.front();
    }
};

// A plain TEST, since the scan is a function of the names and needs neither the service nor a
// controller.
TEST (UploadOrdinalScanTest, TheNextOrdinalFollowsTheHighestRecordingName)
{
    struct Case
    {
        const char* name;
        juce::StringArray names;
        int next;
        int counted;
    };
    // The first three digits are the ordinal: 000001.wav gives 0 and 012003.WAV gives 12, so the
    // next is 13, and the extension's case does not matter. 0120001.wav has one digit too many and
    // is passed over, leaving 000000.wav and 1 as the next. Names that do not fit, such as one
    // with a folder in front, are not counted.
    const Case cases[] = {
        { "000 and 012", { "000001.wav", "012003.WAV" }, 13, 2 },
        { "eleven characters", { "0120001.wav", "000000.wav" }, 1, 1 },
        { "a letter among the first six", { "01a000.wav", "0000x0.wav" }, 0, 0 },
        { "not a recording", { "012000.json", "geo/012000.wav" }, 0, 0 },
        { "none", {}, 0, 0 },
    };
    // A resumed measurement must not reuse an ordinal, or a new recording would take the name of
    // one that exists. With no name counted the scan starts at 0.
    for (const auto& entry : cases)
    {
        const auto scan = Wizard::scanUploadOrdinals (entry.names);
        EXPECT_EQ (scan.nextOrdinal, entry.next) << entry.name;
        EXPECT_EQ (scan.namesCounted, entry.counted) << entry.name;
    }
}

// Three rows, one of which the service already holds: the resume has to leave that one alone, send
// the other two, submit, and tell the page in the right order.
TEST_F (ResumeTest, QueuesOnlyWhatTheServiceLacksAndSavesWithoutACalibration)
{
    const auto first = recording ("000000.wav");
    const auto second = recording ("000001.wav", false, 9000);
    const auto sidecar = recording ("positions.json");
    uploadBefore (first);
    auto firstRow = first;
    // Set by hand, because the row was made before its upload and still says it is waiting.
    firstRow.uploaded = true;
    offer (manifestOf ({ firstRow, second, sidecar }));

    call ("resumeInterruptedUpload");
    // Looked for as soon as it can be there: the log keeps only its latest lines, and on a
    // loaded machine the uploads' own lines may push this one out before the save.
    const auto resumeLine = juce::String::fromUTF8 ("WebWizard: resuming upload m1 \xe2\x80\x94 queued 2 of 3 (server already had 1, "
                                               "ordinal high-water=1 from 3 names)");
    EXPECT_TRUE (waitUntil ([&] { return logged (resumeLine) > 0; }, 60000));
    // The line's numbers follow from the rows: 2 of 3 queued because 000000.wav is on the service,
    // and an ordinal of 1 because both recordings start with 000. The 3 names include the sidecar,
    // which adds nothing to the ordinal.
    EXPECT_EQ (logged (resumeLine), 1);
    ASSERT_TRUE (saved());
    EXPECT_EQ (standin.requestCount ("PUT", std::string (filesPath) + "/000000.wav"), 0u);
    // Not even an offset is asked for: the service's list of complete files is enough to skip this
    // one.
    EXPECT_EQ (standin.requestCount ("GET", std::string (filesPath) + "/000000.wav/offset"), 0u);
    EXPECT_TRUE (holdsWhole (first));
    EXPECT_TRUE (holdsWhole (second));
    EXPECT_TRUE (holdsWhole (sidecar));

    const auto submits = standin.requests ("POST", std::string (measurementPath) + "/submit");
    ASSERT_EQ (submits.size(), 1u);
    // The submit asks the service to put the calibration off, which is why the job ends as
    // saved_without_calibration.
    EXPECT_EQ (juce::JSON::parse (juce::String (submits[0].body))["defer_calibration"], juce::var (true));
    const auto scripts = wizard->scripts();
    int savedWithout = -1;
    // Scripts are in the order they were sent, so the first index that matches gives the time of
    // the update. If none matches, the -1 fails the comparison below.
    for (int i = 0; i < scripts.size() && savedWithout < 0; ++i)
        if (scripts[i].contains ("saved_without_calibration"))
            savedWithout = i;
    EXPECT_LT (firstScriptOf ("onMeasurementSaved"), savedWithout);
    // The welcome screen's offer goes with it.
    EXPECT_GE (firstScriptOf ("onInterruptedUploadCleared"), 0);
    // The check above for an index of at least 0 is needed, since a missing event gives -1 and
    // would pass this comparison.
    EXPECT_LT (firstScriptOf ("onInterruptedUploadCleared"), firstScriptOf ("onMeasurementSaved"));
    const auto updates = events ("onJobUpdate");
    EXPECT_EQ (updates.back()["status"].toString(), "saved_without_calibration");
    EXPECT_EQ (updates.back()["measurementSaved"], juce::var (true));
    // The save event can reach the page before the manifest is deleted, hence a wait instead of a
    // direct check.
    EXPECT_TRUE (waitUntil ([] { return ! manifestOnDisk(); }, 60000));
    EXPECT_TRUE (read ([] (auto& n) { return ! n.storedOffer.isObject() && ! n.offerResumeArmed && ! n.offerRetryArmed; }));
    EXPECT_TRUE (wizard->realUploads->getMeasurementId().isEmpty()); // let go locally once saved
}

// When the list of complete files cannot be read, the manifest's own uploaded mark is not relied
// on either. Both rows are queued, and the offset query for each file finds out what is missing.
TEST_F (ResumeTest, AnUnreadableFileListQueuesEveryUsableRowAgain)
{
    const auto first = recording ("000000.wav");
    uploadBefore (first);
    auto firstRow = first;
    firstRow.uploaded = true;
    standin.script ("GET", std::string (measurementPath) + "/upload-wav-manifest", { StandinAnswer::json (500, "{}") });
    offer (manifestOf ({ firstRow, recording ("001000.wav") }));

    call ("resumeInterruptedUpload");
    // Looked for as soon as it can be there: the log keeps only its latest lines, and on a
    // loaded machine the uploads' own lines may push this one out before the save.
    const auto resumeLine = juce::String::fromUTF8 ("WebWizard: resuming upload m1 \xe2\x80\x94 queued 2 of 2 (server already had 0, "
                                               "ordinal high-water=2 from 2 names)");
    EXPECT_TRUE (waitUntil ([&] { return logged (resumeLine) > 0; }, 60000));
    // The names 000000.wav and 001000.wav carry the ordinals 0 and 1, so the next is 2.
    EXPECT_EQ (logged (resumeLine), 1);
    ASSERT_TRUE (saved());
    // The file the service holds complete costs one offset query and no bytes.
    EXPECT_EQ (standin.requestCount ("GET", std::string (filesPath) + "/000000.wav/offset"), 1u);
    // The service reports its offset at the file's end, so the upload finishes without sending
    // anything.
    EXPECT_EQ (standin.requestCount ("PUT", std::string (filesPath) + "/000000.wav"), 0u);
}

TEST_F (ResumeTest, NothingLeftToUploadSubmitsAtOnceWithTheServicesCurrentMeta)
{
    auto row = recording ("000000.wav", true);
    removeFile (row);
    offer (manifestOf ({ row }));
    // The record changed since the offer: the resume submits what the service now holds.
    setRecord (200, recordJson ("uploading", submittableMeta (R"(, "calibration_name": "Den")")));
    call ("resumeInterruptedUpload");
    ASSERT_TRUE (saved());
    const auto progress = events ("onUploadProgress");
    // With no file to send, progress still has to run from 0 to 100, so that the page does not
    // wait on an upload that will not come.
    ASSERT_GE (progress.size(), 2u);
    EXPECT_EQ (static_cast<int> (progress.front()), 0);
    EXPECT_EQ (static_cast<int> (progress.back()), 100);
    // The name is in the later record alone, so finding it here shows that the meta of the offer
    // was not reused.
    EXPECT_EQ (submittedMeta()["calibration_name"].toString(), "Den");
    EXPECT_TRUE (events ("onMicCalParseForResume").empty());
}

TEST_F (ResumeTest, ARetryWithoutARunningResumeStartsOne)
{
    auto row = recording ("000000.wav", true);
    removeFile (row);
    offer (manifestOf ({ row }));
    call ("retryInterruptedUpload");
    ASSERT_TRUE (saved());
    // One request for the file list shows that the retry went through a full resume, not straight
    // to the submit.
    EXPECT_EQ (standin.requestCount ("GET", std::string (measurementPath) + "/upload-wav-manifest"), 1u);
    EXPECT_EQ (standin.requests ("POST", std::string (measurementPath) + "/submit").size(), 1u);
}

// The page does the parsing, so a resume whose meta holds calibration texts stops, asks for the
// slots that have text, and submits once the answer with the same gen arrives. The old parsed
// values are replaced in either case.
TEST_F (ResumeTest, TheMicrophoneCalibrationTextsAreParsedAgainBeforeTheSubmit)
{
    struct Case
    {
        const char* name;
        juce::String metaExtra;
        const char* requested;            // the slots asked for, joined
        juce::String answer;              // the page's "slots", or empty for none
        // A slot without a result is expected as null. An empty parsed90 means that the value is
        // not checked in that case.
        const char* parsed0, *parsed90;   // the submitted "_parsed" values as JSON
    };
    // In the first case 0deg has an old parsed value but no text, so it is not asked for and its
    // value is submitted as null. In the second the answer leaves out 90deg, which becomes null,
    // not an error. A block of null, the page's sign for a file it could not read, does not stop
    // the submit either.
    const Case cases[] = {
        { "only 90deg has text", R"(, "mic_cal_90deg": "20 0.5\n", "mic_cal_0deg_parsed": {"old": true})", "90deg",
          R"({"90deg": {"block": {"points": 1}}})", "null", R"({"points": 1})" },
        { "both; the answer covers 0deg", R"(, "mic_cal_0deg": "20 0.1\n", "mic_cal_90deg": "20 0.2\n")", "0deg,90deg",
          R"({"0deg": {"block": {"points": 2}}})", R"({"points": 2})", "null" },
        { "an unreadable file", R"(, "mic_cal_0deg": "garbage")", "0deg", R"({"0deg": {"block": null}})", "null", "" },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        forgetOffer();
        wizard->clearScripts();
        standin.clearRequests();
        submissions.setStored (false);
        const auto request = resumeUpToTheParse (entry.metaExtra);
        ASSERT_TRUE (request.isObject());
        juce::StringArray slots;
        for (const auto& property : request["slots"].getDynamicObject()->getProperties())
            slots.add (property.name.toString());
        EXPECT_EQ (slots.joinIntoString (","), entry.requested);
        // Identifies this request. The answer has to carry the same number to be accepted, which
        // keeps a late answer to an earlier attempt from being submitted.
        const int gen = static_cast<int> (request["gen"]);

        // An answer to another request changes nothing.
        call ("setResumeMicCalParsed", { juce::JSON::parse ("{\"gen\": " + juce::String (gen + 7) + ", \"slots\": " + entry.answer + "}") });
        EXPECT_EQ (standin.requestCount ("POST", std::string (measurementPath) + "/submit"), 0u);
        call ("setResumeMicCalParsed", { juce::JSON::parse ("{\"gen\": " + juce::String (gen) + ", \"slots\": " + entry.answer + "}") });
        ASSERT_TRUE (saved());
        const auto meta = submittedMeta();
        const auto json = [] (const juce::var& v) { return juce::JSON::toString (v, true); };
        EXPECT_EQ (json (meta["mic_cal_0deg_parsed"]), entry.parsed0);
        // Skipped for the last case, whose meta says nothing about 90deg.
        if (juce::String (entry.parsed90).isNotEmpty())
            EXPECT_EQ (json (meta["mic_cal_90deg_parsed"]), entry.parsed90);
    }
}

TEST_F (ResumeTest, WithoutAParseAnswerTheAttemptEndsAndTheOfferReturns)
{
    const auto request = resumeUpToTheParse (R"(, "mic_cal_0deg": "20 0.1\n")");
    ASSERT_TRUE (request.isObject());
    // Kept so that the answer sent after the time-out carries the right number. It must be refused
    // because the attempt is over, not because of a wrong gen.
    const int gen = request["gen"];

    // The time-out is the controller's own 10 s timer; the error goes first, then the
    // upload is offered again.
    ASSERT_TRUE (waitUntil ([this] { return events ("onInterruptedUploadFound").size() == 2u; }, 60000));
    // Since the error is sent before the new offer, it is already there once the second offer has
    // been seen.
    ASSERT_EQ (errors().size(), 1u);
    EXPECT_EQ (errors().front(),
               "Reading the saved microphone calibration files took too long. Nothing was changed, so click Resume upload to try again.");
    EXPECT_TRUE (wizard->realUploads->getMeasurementId().isEmpty());

    // The answer that comes after it is ignored.
    call ("setResumeMicCalParsed", { juce::JSON::parse ("{\"gen\": " + juce::String (gen) + R"(, "slots": {"0deg": {"block": {}}}})") });
    // The late answer must neither submit nor touch the manifest, on which the new offer rests.
    EXPECT_EQ (standin.requestCount ("POST", std::string (measurementPath) + "/submit"), 0u);
    EXPECT_TRUE (manifestOnDisk());
}

TEST_F (ResumeTest, LeavingForTheWelcomePageDuringTheParseEndsTheAttemptQuietly)
{
    ASSERT_TRUE (resumeUpToTheParse (R"(, "mic_cal_0deg": "20 0.1\n")").isObject());

    // Arriving at the welcome page ends the armed resume within the call, so the log, the released
    // measurement and the new offer are checked without a wait.
    welcomePage();
    EXPECT_EQ (logged ("WebWizard: welcome page reached with a resume still armed"), 1);
    EXPECT_TRUE (wizard->realUploads->getMeasurementId().isEmpty());
    EXPECT_GE (events ("onInterruptedUploadFound").size(), 2u); // offered again
    // Waits until the parse timer has fired on the ended attempt. Checking for errors sooner would
    // pass even if the timer went on to report one.
    ASSERT_TRUE (waitUntil ([this] {
        return logged (juce::String::fromUTF8 ("WebWizard: resume submit \xe2\x80\x94 mic-cal parse timed out on an attempt that was already "
                                               "cancelled or superseded")) == 1;
    }, 60000));
    EXPECT_TRUE (errors().empty());
    EXPECT_EQ (standin.requestCount ("POST", std::string (measurementPath) + "/submit"), 0u);
}

// A submit the service refused, or answered with a 2xx that does not say the measurement
// was saved (which is no save either): the resume is offered again before the error.
struct FailedSubmit
{
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // or underscores.
    const char* name;
    int status;
    const char* body;
    const char* error; // the onJobUpdate error
};
const char* const unconfirmedSave = "The service did not confirm that the measurement was saved. Your recordings are kept "
                                    "on this computer: click Resume upload to try again.";
// The refusal passes on the service's own detail. The three answers with status 200 share one
// text: an empty object, a body cut off in the middle of true, and no body at all. The cut-off one
// shows that the field's name alone must not pass as a save.
const FailedSubmit failedSubmits[] = {
    { "Refused", 400, R"({"detail": "Bad meta"})", "Bad meta" },
    { "EmptyObject", 200, "{}", unconfirmedSave },
    { "HalfAnObject", 200, R"({"measurement_saved": t)", unconfirmedSave },
    { "EmptyBody", 200, "", unconfirmedSave },
};

// Joins the resume helpers with GoogleTest's parameters, so every row runs as a test of its own
// with a fresh fixture.
class FailedSubmitTest : public ResumeTest, public ::testing::WithParamInterface<FailedSubmit>
{
};

TEST_P (FailedSubmitTest, OffersTheUploadAgainBeforeTheError)
{
    const auto& c = GetParam();
    standin.script ("POST", std::string (measurementPath) + "/submit", { StandinAnswer::json (c.status, c.body) });
    auto row = recording ("000000.wav", true);
    removeFile (row);
    offer (manifestOf ({ row }));
    // Removes the first offer's script, so that the offer looked up below is the one made after
    // the failure.
    wizard->clearScripts();
    call ("resumeInterruptedUpload");
    ASSERT_TRUE (waitUntil ([this] { return ! errors().empty(); }, 60000));
    EXPECT_EQ (errors().front(), c.error);
    const int reoffer = firstScriptOf ("onInterruptedUploadFound");
    // Rules out -1, which would count as earlier than the error in the comparison below.
    ASSERT_GE (reoffer, 0);
    const auto scripts = wizard->scripts();
    int error = -1;
    for (int i = 0; i < scripts.size() && error < 0; ++i)
        if (scripts[i].contains ("onJobUpdate") && scripts[i].contains ("\"error\""))
            error = i;
    // The order matters to the page: the offer has to be back when the error asks the user to
    // click Resume upload.
    EXPECT_LT (reoffer, error);
    EXPECT_TRUE (events ("onMeasurementSaved").empty());
    EXPECT_TRUE (events ("onInterruptedUploadCleared").empty());
    EXPECT_TRUE (manifestOnDisk());
    EXPECT_TRUE (wizard->realUploads->getMeasurementId().isEmpty());
}

// The name function gives readable tests such as
// ResumeTest/FailedSubmitTest.OffersTheUploadAgainBeforeTheError/Refused in place of a running
// number.
INSTANTIATE_TEST_SUITE_P (ResumeTest, FailedSubmitTest, ::testing::ValuesIn (failedSubmits),
                          [] (const auto& info) { return std::string (info.param.name); });

// Each case makes a good offer, changes one condition and then resumes. The refusal must come
// before the service is asked for its file list.
TEST_F (ResumeTest, RefusedResumes)
{
    struct Case
    {
        const char* name;
        std::function<void (ResumeTest&)> before;
        const char* error;    // the onJobUpdate error, or nullptr
        std::size_t cleared;  // onInterruptedUploadCleared
        bool offerKept;
    };
    // With m2 active the page is told to clear the offer, yet the controller keeps it for later.
    // With another account signed in the offer is dropped without an error, as it is not that
    // account's upload. With nothing offered there is an error and nothing to clear.
    const Case cases[] = {
        { "another measurement is active", [] (ResumeTest& t) { ASSERT_TRUE (t.wizard->realUploads->adoptExistingMeasurement ("m2")); },
          "Another measurement is already in progress. Finish or cancel it first.", 1, true },
        { "another account signed in", [] (ResumeTest& t) {
              runOnMessageThread ([&] {
                  Wizard::StoredAuthData record;
                  record.accessToken = "other";
                  record.refreshToken = "other";
                  // The expiry is in seconds, so the milliseconds are divided by 1000 before the
                  // hour is added.
                  record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
                  record.userEmail = "eve@example.test";
                  t.wizard->service->adoptSignIn (record);
              });
          }, nullptr, 1, false },
        { "nothing offered", [] (ResumeTest& t) { t.forgetOffer(); }, "This upload can no longer be resumed. Start a new measurement.", 0, false },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        forgetOffer();
        // The second case leaves another account signed in, and the manifest for the next offer
        // belongs to this one, so the sign-in has to come before the offer.
        signIn();
        wizard->clearScripts();
        offer (manifestOf ({ recording ("000000.wav") }));
        entry.before (*this);
        standin.clearRequests();
        call ("resumeInterruptedUpload");
        // Read right after the call: a refusal is reported before the call returns.
        const auto found = errors();
        if (entry.error != nullptr)
        {
            ASSERT_EQ (found.size(), 1u);
            EXPECT_EQ (found.front(), entry.error);
        }
        else
        {
            EXPECT_TRUE (found.empty());
        }
        EXPECT_EQ (events ("onInterruptedUploadCleared").size(), entry.cleared);
        EXPECT_EQ (read ([] (auto& n) { return n.storedOffer.isObject(); }), entry.offerKept);
        EXPECT_EQ (standin.requestCount ("GET", std::string (measurementPath) + "/upload-wav-manifest"), 0u);
        runOnMessageThread ([this] { wizard->realUploads->releaseLocalSession(); });
    }
}

// Puts failed uploads into the manager's progress by hand, so that each mix of rejected, paused
// and retried can be tested without making the service fail that way.
TEST_F (ResumeTest, TheRetryPutsBackWhatCanStillGoAndRefusesTheRest)
{
    const auto row = recording ("000000.wav");
    // All variants describe the same real recording, so a retried one can actually be uploaded.
    // Just the three arguments differ.
    auto failed = [&] (bool rejected, bool paused, int retries) {
        Progress p;
        p.positionId = row.positionId;
        p.channelName = row.channelName;
        p.localPath = row.localPath;
        p.serverBasename = row.serverBasename;
        p.state = Progress::failedState;
        p.errorMessage = "Upload rejected by server";
        p.permanentFailure = rejected;
        p.noAutoRetry = paused;
        p.retryCount = retries;
        return p;
    };
    struct Case
    {
        const char* name;
        const char* session; // the active measurement
        std::vector<Progress> files;
        const char* error;   // refused with, or nullptr when retried
    };
    Progress done;
    done.positionId = "pos-done";
    done.state = Progress::completeState;
    // A rejected file blocks the retry unless it is also paused. Three used-up retries alone do
    // not block it, and without a failed file there is nothing to put back, so a general text is
    // given. With m2 active the refusal comes whatever the files say.
    const Case cases[] = {
        { "rejected after three retries", "m1", { failed (true, false, 3), done }, "Upload rejected by server" },
        { "rejected but paused", "m1", { failed (true, true, 3), done }, nullptr },
        { "failed, not rejected", "m1", { failed (false, false, 3), done }, nullptr },
        { "nothing failed", "m1", { done }, "Upload failed after multiple retries" },
        { "another measurement active", "m2", { failed (false, false, 0) }, "Another measurement is already in progress. Finish or cancel it first." },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        // Offered afresh: a retried upload of the case before may have gone through and
        // saved the measurement, which ends its offer.
        forgetOffer();
        submissions.setStored (false);
        offer (manifestOf ({ row }));
        auto& uploads = *wizard->realUploads;
        ASSERT_TRUE (uploads.adoptExistingMeasurement (entry.session)); // progress emptied
        runOnMessageThread ([&] {
            for (const auto& file : entry.files)
                uploads.updateUploadProgress (file.positionId, file);
            // Cleared so that the flag read after the call shows what the retry itself did.
            ControllerProbe::uploadOffer (*wizard->controller).offerResumeArmed = false;
        });
        wizard->clearScripts();
        // The log carries on over the cases, so the retry is recognised by one more line than
        // before, not by a fixed count.
        const int retriesBefore = wizard->linesStartingWith ("WebWizard: retrying interrupted-upload resume (");
        call ("retryInterruptedUpload");
        if (entry.error != nullptr)
        {
            ASSERT_EQ (errors().size(), 1u);
            EXPECT_EQ (errors().front(), entry.error);
            EXPECT_FALSE (read ([] (auto& n) { return n.offerResumeArmed; }));
        }
        else
        {
            EXPECT_TRUE (errors().empty());
            // One of the two files is complete and the other starts again from nothing, so the
            // page is set back to 50 percent.
            EXPECT_EQ (static_cast<int> (events ("onUploadProgress").at (0)), 50);
            EXPECT_EQ (wizard->linesStartingWith ("WebWizard: retrying interrupted-upload resume (1 outstanding)"), retriesBefore + 1);
            EXPECT_TRUE (read ([] (auto& n) { return n.offerResumeArmed; }));
        }
        // Disarms the resume before letting the session go, so that an upload finishing from here
        // on does not start a submit for a case that is over.
        runOnMessageThread ([&] {
            ControllerProbe::uploadOffer (*wizard->controller).offerResumeArmed = false;
            uploads.releaseLocalSession();
        });
        // A retried upload that went through while the resume was still armed started the
        // resumed submit, whose answer lets the session go again on the message thread:
        // waited for, so that it cannot land on the next case's adoption.
        ASSERT_TRUE (waitUntil ([&] {
            bool submitting = false;
            // The submit's meta is held as an object while a resumed submit is running. It is read
            // on the message thread, where the controller changes it.
            runOnMessageThread ([&] { submitting = ControllerProbe::resumeMicCalParse (*wizard->controller).submitMeta.isObject(); });
            return ! submitting;
        }, 60000));
    }
}

// The resume's worker fetches the record before it adopts m1. Holding that answer leaves time for
// a discard, after which the worker has to notice that its attempt is over.
TEST_F (ResumeTest, ADiscardWhileTheWorkerAdoptsReleasesWhatItAdopted)
{
    // Offered with the ordinary record first; a held answer at this point would stall the offer's
    // own probe.
    offer (manifestOf ({ recording ("000000.wav") }));
    standin.script ("DELETE", measurementPath, { StandinAnswer::json (204, {}) });
    auto held = StandinAnswer::json (200, recordJson ("uploading", submittableMeta()));
    held.hang = true;
    setRecordAnswer (held);
    call ("resumeInterruptedUpload");
    ASSERT_TRUE (waitUntil ([this] { return standin.requestCount ("GET", measurementPath) >= 2u; }, 60000)); // the offer's and the adopt's
    call ("discardInterruptedUpload");
    EXPECT_FALSE (manifestOnDisk());
    // The worker goes on from here with a valid record, so what stops it is the discard and not a
    // failed request.
    standin.releaseHangs();
    ASSERT_TRUE (waitUntil ([this] {
        return logged (juce::String::fromUTF8 ("WebWizard: resume attempt superseded/cancelled while adopting m1 \xe2\x80\x94 released")) == 1;
    }, 60000));
    // Adopted and then let go again: nothing was uploaded, no parse was asked for, and the
    // discarded upload was not offered a second time.
    EXPECT_TRUE (wizard->realUploads->getMeasurementId().isEmpty());
    EXPECT_EQ (standin.requestCount ("PUT", std::string (filesPath) + "/000000.wav"), 0u);
    EXPECT_TRUE (events ("onMicCalParseForResume").empty());
    EXPECT_EQ (events ("onInterruptedUploadFound").size(), 1u);
}
} // namespace
