// The measurement session against the stand-in service: what an adopt makes of the
// service's record of the measurement, the refusals of an adopt, a release that keeps
// everything on the service and the disk, an abandon that deletes the draft once, the
// manifest's owner, and the job a resubmit clears.

#include "upload_service_fixture.h"

#include "common/network/offline_capture_mode.h"
#include "wizard/upload/pending_upload_manifest.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::UploadManager;
using Result = UploadManager::UploadResult;

// A GET here reads the measurement's record and a DELETE removes the draft; its files lie below,
// under "/files".
constexpr const char* m1Path = "/api/measurements/m1";

/** The job statuses the listeners got, as "measurement/job/queued". */
class JobListener final : public UploadManager::Listener
{
public:
    // A queued job j1 of m1 is noted as "m1/j1/queued", and a report without a job as "m1//-". The
    // lock is needed because the tests read the list from their own thread while a report may come
    // in on another.
    void jobStatusChanged (const UploadManager::JobInfo& job) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        seen.push_back ((job.measurementId + "/" + job.jobId + "/" + (job.queued ? "queued" : "-")).toStdString());
    }
    // Returns a copy made under the lock, so a comparison cannot meet a list that is still
    // growing.
    std::vector<std::string> jobs() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return seen;
    }
    void clear()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        seen.clear();
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> seen;
};

class SessionLifecycleTest : public UploadServiceTest
{
public:
    void SetUp() override
    {
        UploadServiceTest::SetUp();
        signIn (account.accessToken());
        runOnMessageThread ([this] {
            manager->addListener (&jobs);
            // The same hash that storedManifestOf() writes, so the stored rows belong to the
            // current owner. With an empty owner the manager would not write its record to the
            // disk at all.
            manager->setManifestOwner (UploadManager::userEmailHash (account.email().c_str()));
        });
        // A queued file succeeds at once, without a transfer. Tests that need a refused or stuck
        // upload put in another body.
        uploader->body = [] (UploadManager&) { return Result::Success; };
    }

    void TearDown() override
    {
        Wizard::offlineCaptureMode = false;
        // Tests may have destroyed the manager already. If it still exists, the listener has to go
        // first: jobs is a member of this class and is destroyed before the base class's members,
        // so the manager would be left with a dangling pointer.
        if (manager != nullptr)
            runOnMessageThread ([this] { manager->removeListener (&jobs); });
        UploadServiceTest::TearDown();
    }

    /** A manifest file of m1 with one row, as an earlier run left it. */
    juce::String storedManifestOf (const juce::String& id)
    {
        UploadManager::PendingUploadManifest record;
        record.measurementId = id;
        record.baseUrl = standin.baseUrl();
        record.userEmailHash = UploadManager::userEmailHash (account.email().c_str());
        record.createdAtIso = "2025-01-31T14:05:09.123+01:00";
        record.files.push_back ({ home.home().getChildFile ("a.wav").getFullPathName(), "a", 4, 5, true, "pa", "Left" });
        const auto text = Wizard::pendingManifestText (record);
        const auto file = Wizard::pendingUploadManifestFile();
        EXPECT_TRUE (file.getParentDirectory().createDirectory());
        // The null line ending keeps JUCE from converting line breaks, and no Unicode header is
        // written, so reading the file back gives exactly this text.
        EXPECT_TRUE (file.replaceWithText (text, false, false, nullptr));
        return text;
    }

    juce::String manifestOnDisk() const { return Wizard::pendingUploadManifestFile().loadFileAsString(); }

    UploadManager::PendingUploadManifest manifestInMemory()
    {
        UploadManager::PendingUploadManifest copy;
        // Copied on the message thread, where the tests also change the owner and queue files, so
        // the copy is not taken halfway through such a change.
        runOnMessageThread ([&] { copy = manager->getPendingManifest(); });
        return copy;
    }

    /** Queues one file of the bound measurement on the message thread. */
    void queueFile (const juce::String& position, const juce::String& serverName)
    {
        const auto file = home.home().getChildFile (position + ".wav");
        // A failed ASSERT leaves only this helper; the calling test goes on and fails at its own
        // checks.
        ASSERT_TRUE (file.replaceWithText ("take " + position));
        runOnMessageThread ([&] { manager->queueUpload (file.getFullPathName(), position, "Left", serverName); });
    }

    StandinMeasurement measurement { m1Path };
    JobListener jobs;
};

TEST_F (SessionLifecycleTest, AnAdoptBindsAndReadsTheServicesRecordOfTheMeasurement)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> record; // none: the service answers 500
        bool submitted;
        std::vector<std::string> jobs;
        bool rowsTakenOver;
        const char* line; // logged, when set
    };
    // The escapes are the UTF-8 bytes of a dash. They need fromUTF8, since juce::String expects
    // plain ASCII from a char pointer.
    const juce::String http500 = juce::String::fromUTF8 ("Adopt: GET measurement returned HTTP 500 \xe2\x80\x94 leaving measurementSubmitted=false");
    // The status is matched without regard to case or outer blanks, so " Complete " and "ARCHIVED"
    // both mean submitted. A job id of blanks counts as none. A record that is not an object, or a
    // failed read, still binds m1 but leaves it unsubmitted.
    const Case cases[] = {
        { "complete with a job", R"({"upload_status": " Complete ", "active_job_id": "j1", "active_job_status": "queued"})", true,
          { "m1//-", "m1/j1/queued" }, false, "Adopted measurement m1 has active job j1 (status=queued)" },
        { "uploading, blank job", R"({"upload_status": "uploading", "active_job_id": "  "})", false, { "m1//-" }, true, nullptr },
        { "archived", R"({"upload_status": "ARCHIVED"})", true, { "m1//-" }, false,
          "Adopted measurement m1 has server upload_status='archived'; marking as submitted." },
        { "not an object", R"(["complete"])", false, { "m1//-" }, true, nullptr },
        { "service error", std::nullopt, false, { "m1//-" }, true, nullptr },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        // A new manager for each case, so the submitted state of one does not carry into the next.
        // The listener and owner set in SetUp() went with the old manager and have to be set
        // again.
        destroy();
        make();
        runOnMessageThread ([this] {
            manager->addListener (&jobs);
            manager->setManifestOwner (UploadManager::userEmailHash (account.email().c_str()));
        });
        // Cleared after the registration, so only what the adopt itself reports is compared.
        jobs.clear();
        // Has to be on the disk before the adopt, which takes the row into memory when m1 turns
        // out unsubmitted and leaves memory empty when it is submitted.
        const auto stored = storedManifestOf ("m1");
        if (entry.record.has_value())
            measurement.serve (standin, *entry.record);
        else
            standin.script ("GET", m1Path, { StandinAnswer::json (500, R"({"detail": "boom"})") });

        const auto adopted = manager->adoptExistingMeasurement ("m1");
        ASSERT_TRUE (adopted.wasOk()) << adopted.getErrorMessage();
        // Lets the reports queued by the adopt reach the listener before its list is read.
        flushMessages();
        EXPECT_TRUE (manager->hasActiveMeasurement());
        EXPECT_EQ (manager->sessionState().submitted, entry.submitted);
        // Only the first case lists two reports, the bare binding and then the job, so only there
        // is "j1" expected. The archived case is submitted but has one report and therefore no
        // job.
        EXPECT_EQ (manager->sessionState().jobId, entry.submitted && entry.jobs.size() == 2 ? "j1" : "");
        EXPECT_EQ (jobs.jobs(), entry.jobs);
        const auto inMemory = manifestInMemory();
        EXPECT_EQ (inMemory.files.size(), entry.rowsTakenOver ? 1u : 0u);
        EXPECT_EQ (inMemory.measurementId, entry.rowsTakenOver ? "m1" : "");
        EXPECT_EQ (manifestOnDisk(), stored); // nothing written
        if (entry.line != nullptr)
            EXPECT_TRUE (logged (entry.line));
        // The case with the 500 comes last, so a line kept in the log from it cannot upset this
        // check in another case.
        EXPECT_EQ (logged (http500), ! entry.record.has_value());
        EXPECT_TRUE (logged ("Adopted existing measurement: m1"));
    }
}

TEST_F (SessionLifecycleTest, ARefusedTokenIsRefreshedOnceAndTheReadSentAgain)
{
    measurement.serve (standin, R"({"upload_status": "complete"})");
    // The record is refused until the token has been refreshed. The expected traffic is GET, POST
    // to the refresh path, GET: two reads and one refresh, with no further round.
    standin.refuseUntilRefresh ("GET", m1Path, StandinAccount::refreshPath);
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1").wasOk());
    EXPECT_EQ (standin.requestCount ("GET", m1Path), 2u);
    EXPECT_EQ (standin.requestCount ("POST", StandinAccount::refreshPath), 1u);
    EXPECT_TRUE (manager->sessionState().submitted);
}

TEST_F (SessionLifecycleTest, WithoutAConnectionTheAdoptStillBindsAndLogsNothingOfTheRead)
{
    // The pauses between retries become empty calls, so the unreachable address does not slow the
    // test.
    Wizard::NetworkHelper::setRetryPauseFunction ([] (int) {});
    destroy();
    // Starting and stopping a service yields a well-formed address at which nothing answers any
    // more, so the read fails without any HTTP status.
    StandinService gone;
    ASSERT_TRUE (gone.start());
    const auto address = gone.baseUrl();
    gone.stop();
    manager = std::make_unique<UploadManager> (juce::String (address), service.get(), &logger, nullptr);
    const auto adopted = manager->adoptExistingMeasurement ("m1");
    // The pause function is shared by the whole process, so it is put back before the checks,
    // where a failing ASSERT would end the test.
    Wizard::NetworkHelper::setRetryPauseFunction ({});
    ASSERT_TRUE (adopted.wasOk());
    EXPECT_TRUE (manager->hasActiveMeasurement());
    EXPECT_FALSE (manager->sessionState().submitted);
    // An HTTP 500 does log an "Adopt: GET" line; a failed connection leaves none, and the adopt
    // succeeds in both cases.
    EXPECT_FALSE (anyLineHolds ("Adopt: GET"));
}

TEST_F (SessionLifecycleTest, AnAdoptIsRefusedForBadIdsAndWhileAnotherMeasurementIsSubmitted)
{
    EXPECT_EQ (manager->adoptExistingMeasurement ("  ").getErrorMessage(), "adoptExistingMeasurement: empty measurement ID");
    // Each of these would change the address if put into it: an extra segment, a parent step, a
    // query, a blank.
    for (const auto* id : { "m/1", "../m1", "m1?x=1", "m 1" })
        EXPECT_TRUE (manager->adoptExistingMeasurement (id).failed()) << id;
    // Looks for measurement paths instead of expecting no requests at all, since signing in may
    // have sent some of its own.
    for (const auto& request : standin.requests())
        EXPECT_FALSE (juce::String (request.path).startsWith ("/api/measurements/")) << request.path;
    EXPECT_FALSE (manager->hasActiveMeasurement());

    measurement.serve (standin, R"({"upload_status": "complete"})");
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1").wasOk());
    // The refusal has to come before anything changes, so the generation, the id and the submitted
    // state are all compared with what they were, and no read of m2 may be sent.
    const auto generation = manager->getCreateGeneration();
    const auto refused = manager->adoptExistingMeasurement ("m2");
    EXPECT_EQ (refused.getErrorMessage(), "A different measurement is already active. Submit or cancel it first.");
    EXPECT_EQ (manager->getMeasurementId(), "m1");
    EXPECT_TRUE (manager->sessionState().submitted);
    EXPECT_EQ (manager->getCreateGeneration(), generation);
    EXPECT_EQ (standin.requestCount ("GET", "/api/measurements/m2"), 0u);
}

TEST_F (SessionLifecycleTest, AnotherMeasurementReplacesAnUnsubmittedOneAndLeavesItsRecord)
{
    measurement.serve (standin, R"({"upload_status": "uploading"})");
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1").wasOk());
    queueFile ("pa", "a");
    // The upload has to be over and its messages handled before the file is read; a later write
    // would make the comparison with m1Record fail.
    ASSERT_TRUE (waitUntil ([this] { return manager->getUploadedCount() == 1; }));
    flushMessages();
    const auto m1Record = manifestOnDisk();
    ASSERT_TRUE (m1Record.contains ("\"m1\""));

    // Something for the release to drop: the list of expected files must not follow the session
    // from m1 to m2.
    manager->addExpectedServerFiles ({ "x.wav" });
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m2").wasOk());
    flushMessages();
    EXPECT_TRUE (logged ("Replacing active session m1 with m2 (local release; server rows preserved)"));
    EXPECT_TRUE (logged ("Release local upload session (server measurement untouched)"));
    EXPECT_EQ (manager->getMeasurementId(), "m2");
    EXPECT_FALSE (manager->hasPendingWork());
    EXPECT_TRUE (manager->getExpectedServerFiles().isEmpty());
    // File and memory differ from here on: the disk still has m1's record while the one in memory
    // already names m2.
    EXPECT_EQ (manifestOnDisk(), m1Record);
    EXPECT_EQ (manifestInMemory().measurementId, "m2");
    EXPECT_EQ (standin.requestCount ("DELETE", m1Path), 0u);
}

TEST_F (SessionLifecycleTest, AnAdoptDuringAStalledTransferEndsItAndStartsAFreshThread)
{
    destroy();
    make (35000, true);
    runOnMessageThread ([this] { manager->setManifestOwner ("owner"); });
    StandinResumableStore store { std::string (m1Path) + "/files" };
    store.serve (standin, { "take.wav" });
    // The transfer takes 10 bytes and then stands still. Those 10 bytes in the store are the sign,
    // awaited below, that the upload thread is in the middle of a request.
    standin.faultBodies ("PUT", std::string (m1Path) + "/files/take.wav", { StandinBodyFault::stallAfter (10) });
    measurement.serve (standin, R"({"upload_status": "uploading"})");
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1").wasOk());
    const auto file = home.home().getChildFile ("take.wav");
    // A fixed seed, so the noise is the same on each run.
    juce::Random random (7);
    std::string noise (200000, '\0');
    for (auto& byte : noise)
        byte = static_cast<char> (random.nextInt (256)); // does not compress below the stall
    ASSERT_TRUE (file.replaceWithData (noise.data(), noise.size()));
    // The server name is given without an extension, and the store receives it as take.wav.
    runOnMessageThread ([&] { manager->queueUpload (file.getFullPathName(), "p", "Left", "take"); });
    ASSERT_TRUE (waitUntil ([&] { return store.stored ("take.wav").size() == 10; }));

    // The measurement is the one already bound, and the adopt still ends its transfer and starts
    // over.
    const auto adopted = manager->adoptExistingMeasurement ("m1");
    ASSERT_TRUE (adopted.wasOk()) << adopted.getErrorMessage();
    // Checked without waiting, because the adopt returns only after the old thread has stopped.
    // The new thread may start a little later, so its line is polled for; the first of the two
    // starts belongs to the transfer that stalled.
    EXPECT_EQ (timesLogged ("Upload thread stopped"), 1);
    EXPECT_TRUE (waitUntil ([this] { return timesLogged ("Upload thread started") == 2; }));
    EXPECT_FALSE (manager->hasPendingWork()); // the adopt emptied the queue and progress
}

TEST_F (SessionLifecycleTest, AThreadThatWillNotStopRefusesTheAdoptAndBindsNothing)
{
    // Atomic, because the test sets it while the upload thread reads it. The body holds it by
    // reference, so the thread must end before this function returns.
    std::atomic<bool> release { false };
    uploader->body = [&release] (UploadManager&) {
        // Deaf to stops, as a transfer stuck in a system call would be.
        while (! release)
            juce::Thread::sleep (5);
        return Result::Success;
    };
    measurement.serve (standin, R"({"upload_status": "uploading"})");
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1").wasOk());
    queueFile ("p", "take");
    // The thread has to be inside the body; before that it could still obey the stop and the adopt
    // would go through.
    ASSERT_TRUE (waitUntil ([this] { return uploader->inside.load(); }));

    const auto before = manager->getCreateGeneration();
    const auto refused = manager->adoptExistingMeasurement ("m2");
    EXPECT_EQ (refused.getErrorMessage(), juce::String::fromUTF8 ("The previous upload is still stopping \xe2\x80\x94 please try again"));
    // Unlike the refusal over a submitted measurement, which keeps m1, this one leaves nothing
    // bound: m1 has been let go and m2 is not taken on. The generation has still risen by two.
    EXPECT_FALSE (manager->hasActiveMeasurement());
    EXPECT_EQ (manager->getMeasurementId(), "");
    EXPECT_EQ (manager->getCreateGeneration(), before + 2);
    EXPECT_EQ (standin.requestCount ("GET", "/api/measurements/m2"), 0u);
    release = true;
    // Once the stuck thread has ended, the same adopt works, so the refusal leaves no lasting
    // block.
    ASSERT_TRUE (waitUntil ([this] { return ! manager->isThreadRunning(); }));
    EXPECT_TRUE (manager->adoptExistingMeasurement ("m2").wasOk());
}

TEST_F (SessionLifecycleTest, AReleaseSendsNothingAndKeepsTheRecordAnAbandonDeletesTheDraftOnce)
{
    struct Case
    {
        const char* name;
        bool abandon;
        bool signedIn;
        bool offline;
        juce::String fileNames; // the manifest file's measurement
        size_t deletes;
        bool fileKept;
    };
    // The DELETE depends on being signed in and online, the file only on whose record it holds. An
    // abandon offline therefore sends nothing but still removes m1's file, while a file of m9
    // stays even though m1's draft is deleted.
    const Case cases[] = {
        { "release", false, true, false, "m1", 0, true },
        { "abandon", true, true, false, "m1", 1, false },
        { "abandon, another measurement's file", true, true, false, "m9", 1, true },
        { "abandon offline", true, true, true, "m1", 0, false },
        { "abandon signed out", true, false, false, "m1", 0, false },
    };
    const juce::String releaseLine = "Release local upload session (server measurement untouched)";
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        destroy();
        make();
        uploader->body = [] (UploadManager&) { return Result::Success; };
        standin.clearRequests();
        measurement.serve (standin, R"({"upload_status": "uploading"})");
        signIn (account.accessToken());
        ASSERT_TRUE (manager->adoptExistingMeasurement ("m1").wasOk());
        // Written after the adopt, so the adopt cannot have taken its row over and the abandon
        // meets exactly this file.
        const auto stored = storedManifestOf (entry.fileNames);
        // The log runs on across the cases, so only the difference between two counts tells what
        // this case added.
        const auto releasesBefore = timesLogged (releaseLine);
        const auto abandonsBefore = timesLogged ("Abandoning streaming session: m1");
        // Signing out and going offline wait until m1 is bound, so they affect just the release or
        // the abandon.
        if (! entry.signedIn)
            runOnMessageThread ([this] { service->signOut(); });
        Wizard::offlineCaptureMode = entry.offline;
        runOnMessageThread ([&] {
            if (entry.abandon)
                manager->abandonSession();
            else
                manager->releaseLocalSession();
        });
        // Online again before the manager goes, so a delete that was only put off would still be
        // counted.
        Wizard::offlineCaptureMode = false;
        destroy(); // waits for the delete in flight
        EXPECT_EQ (standin.requestCount ("DELETE", m1Path), entry.deletes);
        if (entry.deletes == 1)
            EXPECT_EQ (standin.requests ("DELETE", m1Path)[0].header ("Authorization"), "Bearer " + account.accessToken());
        EXPECT_EQ (Wizard::pendingUploadManifestFile().existsAsFile(), entry.fileKept);
        if (entry.fileKept)
            EXPECT_EQ (manifestOnDisk(), stored);
        EXPECT_EQ (timesLogged (releaseLine) - releasesBefore, entry.abandon ? 0 : 1);
        EXPECT_EQ (timesLogged ("Abandoning streaming session: m1") - abandonsBefore, entry.abandon ? 1 : 0);
    }
}

TEST_F (SessionLifecycleTest, AnAbandonWithoutAMeasurementOnlyRaisesTheGeneration)
{
    const auto generation = manager->getCreateGeneration();
    // The file names m1, but this manager has not adopted it. With nothing bound, the abandon has
    // no claim on the record and leaves it on the disk.
    storedManifestOf ("m1");
    runOnMessageThread ([this] { manager->abandonSession(); });
    EXPECT_EQ (manager->getCreateGeneration(), generation + 1);
    EXPECT_TRUE (Wizard::pendingUploadManifestFile().existsAsFile());
    // Waits for deletes in flight, so the zero is not merely read too early.
    destroy();
    EXPECT_EQ (standin.requestCount ("DELETE", m1Path), 0u);
}

TEST_F (SessionLifecycleTest, TheManifestOwnerKeepsDetachesOrPausesTheRecord)
{
    // Uploads fail, so that only the queueing writes the file.
    uploader->body = [] (UploadManager&) { return Result::Rejected; };
    measurement.serve (standin, R"({"upload_status": "uploading"})");
    const auto owner = UploadManager::userEmailHash (account.email().c_str());
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1").wasOk());
    queueFile ("pa", "a");
    flushMessages();
    const auto written = manifestOnDisk();
    ASSERT_TRUE (written.contains ("\"pa\""));

    // Setting the same owner again changes nothing: the row of pa stays in memory.
    runOnMessageThread ([&] { manager->setManifestOwner (owner); });
    EXPECT_EQ (manifestInMemory().files.size(), 1u);

    // Signed out: the record stays in memory but is not written.
    runOnMessageThread ([&] { manager->setManifestOwner ({}); });
    // The row goes into memory as the second one, while the file keeps its earlier text without
    // "pb".
    queueFile ("pb", "b");
    EXPECT_EQ (manifestInMemory().files.size(), 2u);
    EXPECT_FALSE (manifestOnDisk().contains ("\"pb\""));
    runOnMessageThread ([&] { manager->setManifestOwner (owner); });
    // With the first owner back, writing resumes with the next queued file.
    queueFile ("pc", "c");
    EXPECT_TRUE (manifestOnDisk().contains ("\"pc\""));

    // Another account: the record is detached in memory, its file kept.
    const auto before = manifestOnDisk();
    // A different hash empties the record in memory. The file is compared as a whole, so the first
    // account's rows must all still be there.
    runOnMessageThread ([&] { manager->setManifestOwner (UploadManager::userEmailHash ("grace@example.test")); });
    EXPECT_TRUE (manifestInMemory().files.empty());
    EXPECT_EQ (manifestOnDisk(), before);
}

TEST_F (SessionLifecycleTest, AResubmitKeepsTheSubmittedMeasurementAndClearsItsJob)
{
    // The record names a job but no job status; the id alone is enough for the session to hold j1.
    measurement.serve (standin, R"({"upload_status": "complete", "active_job_id": "j1"})");
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1").wasOk());
    ASSERT_EQ (manager->sessionState().jobId, "j1");
    manager->resetForResubmit();
    // The cleared job is reported through a message, so the flush has to come before the
    // listener's last entry is read.
    flushMessages();
    EXPECT_TRUE (manager->sessionState().submitted);
    EXPECT_EQ (manager->sessionState().jobId, "");
    EXPECT_TRUE (manager->hasActiveMeasurement());
    // Only the last entry matters, as the list still holds the earlier reports of the adopt.
    EXPECT_EQ (jobs.jobs().back(), "m1//-");
    EXPECT_EQ (manager->getJobInfo().jobId, "");
    EXPECT_TRUE (logged (juce::String::fromUTF8 ("Resetting for resubmit \xe2\x80\x94 keeping measurement m1")));
}
} // namespace
