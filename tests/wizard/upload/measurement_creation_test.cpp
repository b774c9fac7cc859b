// The creation of a server measurement against the stand-in service: the request, the
// session it starts, the refusals, the answers that are not a measurement, and a session
// that ends while the create waits for its answer.

#include "upload_service_fixture.h"

#include "common/network/offline_capture_mode.h"
#include "wizard/upload/pending_upload_manifest.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::UploadManager;

constexpr const char* createPath = "/api/measurements/";
// Returned both when the session ended before the create began and when it ended during the
// request.
const juce::String superseded = "Measurement create superseded: the session it was launched for has ended";

class MeasurementCreationTest : public UploadServiceTest
{
public:
    void SetUp() override
    {
        UploadServiceTest::SetUp();
        signIn (account.accessToken());
        runOnMessageThread ([this] { manager->setManifestOwner (UploadManager::userEmailHash (account.email().c_str())); });
    }

    void TearDown() override
    {
        // A global that outlives the test, cleared here so that a test failing halfway does not
        // leave later ones offline.
        Wizard::offlineCaptureMode = false;
        UploadServiceTest::TearDown();
    }

    /** A create on a worker thread, as the capture flows run it. */
    juce::String create (std::optional<std::uint64_t> generation)
    {
        // Empty on success, otherwise the reason for the failure. The join makes the call
        // synchronous, so the worker has written the string before it is returned.
        juce::String result;
        std::thread worker ([&] { result = manager->createMeasurement (generation); });
        worker.join();
        return result;
    }
};

TEST_F (MeasurementCreationTest, ACreateStartsTheSessionItsThreadLaneAndManifest)
{
    standin.script ("POST", createPath, { StandinAnswer::json (200, R"({"measurement_id": "m42", "diag_capture": true})") });
    const auto before = manager->getCreateGeneration();
    EXPECT_EQ (create (before), "");
    const auto posts = standin.requests ("POST", createPath);
    ASSERT_EQ (posts.size(), 1u);
    EXPECT_EQ (posts[0].body, "null");
    EXPECT_EQ (posts[0].header ("Authorization"), "Bearer " + account.accessToken());
    EXPECT_FALSE (posts[0].hasHeader ("X-Velko-Client"));
    EXPECT_EQ (manager->getMeasurementId(), "m42");
    EXPECT_TRUE (manager->hasActiveMeasurement());
    EXPECT_TRUE (manager->isThreadRunning());
    EXPECT_TRUE (manager->isDiagLaneEnabled());
    // A successful create moves the generation on by one, which is what makes a number taken
    // earlier stale.
    EXPECT_EQ (manager->getCreateGeneration(), before + 1);
    EXPECT_TRUE (logged ("Measurement created: m42"));
    // The manifest is updated through the message thread, so its queue is emptied before the
    // manifest is read.
    flushMessages();
    EXPECT_EQ (manager->getPendingManifest().measurementId, "m42");

    // Active and not submitted: refused, nothing sent.
    standin.clearRequests();
    // No generation is passed, so the refusal comes from the active session and not from a stale
    // number. The generation stays put, as no session began.
    EXPECT_EQ (create (std::nullopt), "A measurement is already active. Submit or cancel it first.");
    EXPECT_EQ (standin.requestCount(), 0u);
    EXPECT_EQ (manager->getCreateGeneration(), before + 1);

    // After a cancel a create without a generation proceeds; without "diag_capture" the lane is off.
    manager->cancelAllUploads();
    standin.script ("POST", createPath, { StandinAnswer::json (201, R"({"measurement_id": "m43"})") });
    EXPECT_EQ (create (std::nullopt), "");
    EXPECT_EQ (manager->getMeasurementId(), "m43");
    EXPECT_FALSE (manager->isDiagLaneEnabled());
    EXPECT_TRUE (manager->isThreadRunning());
}

/** The connection closed before any answer, as a service that went away. */
StandinAnswer dropped()
{
    auto answer = StandinAnswer::json (200, "{}");
    // Not one byte of the prepared answer goes out, so its 200 never reaches the client.
    answer.sendOnly = 0;
    return answer;
}

TEST_F (MeasurementCreationTest, RefusedOrUnreadableAnswersLeaveThePreviousSession)
{
    struct Case
    {
        const char* name;
        StandinAnswer answer;
        juce::String result;
    };
    // An id has to be usable as a path segment, so ../m1 is treated like a missing one. Text in
    // detail is trimmed and becomes the result; without it the status does, as in HTTP 500.
    const Case cases[] = {
        { "no id", StandinAnswer::json (200, "{}"), juce::String::fromUTF8 ("Invalid response \xe2\x80\x94 missing measurement_id") },
        { "not JSON", StandinAnswer::text (200, "created"), juce::String::fromUTF8 ("Invalid response \xe2\x80\x94 missing measurement_id") },
        { "an id that is no path segment", StandinAnswer::json (200, R"({"measurement_id": "../m1"})"),
          juce::String::fromUTF8 ("Invalid response \xe2\x80\x94 missing measurement_id") },
        { "500 without a body", StandinAnswer::json (500, ""), "HTTP 500" },
        { "detail", StandinAnswer::json (400, R"({"detail": " No such plan "})"), "No such plan" },
        { "no answer", dropped(), "Could not reach the service, so the measurement was not created. Check your internet connection, then try again." },
    };
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
    manager->cancelAllUploads(); // no active session, a generation of its own
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        standin.script ("POST", createPath, { entry.answer });
        // Read anew for each case, yet expected unchanged afterwards: a failed create neither
        // starts a session nor uses up the generation it was given.
        const auto generation = manager->getCreateGeneration();
        EXPECT_EQ (create (generation), entry.result);
        EXPECT_EQ (manager->getCreateGeneration(), generation);
        EXPECT_FALSE (manager->hasActiveMeasurement());
        EXPECT_FALSE (manager->isThreadRunning());
    }
}

TEST_F (MeasurementCreationTest, AnUploadThreadThatWillNotStopIsNeverKilledAndNothingIsCommitted)
{
    juce::WaitableEvent release;
    uploadRunning ([&release] (UploadManager&) {
        // A wait of -1 has no timeout, so neither the cancel nor the create that follows can get
        // the thread out of it before the signal.
        release.wait (-1); // deaf to every stop
        return UploadManager::UploadResult::Failed;
    });
    manager->cancelAllUploads();
    standin.script ("POST", createPath, { StandinAnswer::json (200, R"({"measurement_id": "m42"})") });
    const auto generation = manager->getCreateGeneration();
    EXPECT_EQ (create (generation), juce::String::fromUTF8 ("The previous upload is still stopping \xe2\x80\x94 please try again"));
    EXPECT_TRUE (uploader->inside.load()); // still running: not killed
    // The old thread is dealt with before the request is sent, so a create that gives up here
    // leaves no row on the service.
    EXPECT_EQ (standin.requestCount ("POST", createPath), 0u);
    EXPECT_EQ (manager->getCreateGeneration(), generation);
    EXPECT_FALSE (manager->hasActiveMeasurement());
    release.signal();
    ASSERT_TRUE (waitUntil ([&] { return ! manager->isThreadRunning(); }));
    // The same generation still works, since the refused create changed nothing.
    EXPECT_EQ (create (generation), "");
    EXPECT_EQ (manager->getMeasurementId(), "m42");
}

TEST_F (MeasurementCreationTest, ASessionThatEndsFirstSupersedesTheCreate)
{
    // Stale before it starts: nothing is sent and the running session stays.
    ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
    // One behind the current generation, as if the session it was taken for had since been
    // replaced. With m1 still active, the result is the superseded text and not the refusal for an
    // active measurement, so staleness is judged first.
    const auto stale = manager->getCreateGeneration() - 1;
    EXPECT_EQ (create (stale), superseded);
    EXPECT_TRUE (logged ("Create superseded before it started (its session ended)"));
    EXPECT_EQ (standin.requestCount ("POST", createPath), 0u);
    EXPECT_TRUE (manager->isThreadRunning());
    EXPECT_EQ (manager->getMeasurementId(), "m1");

    // Ended while the request runs: the minted row is deleted again, or left offline.
    struct Case
    {
        const char* name;
        bool offline;
        const char* line;
        size_t deletes;
    };
    const Case cases[] = {
        { "online", false, "Create superseded: DELETE of minted row m42 returned HTTP 204", 1 },
        { "offline", true, "Create superseded: minted row m42 left in place (network suppressed)", 0 },
    };
    standin.script ("DELETE", std::string (createPath) + "m42", { StandinAnswer::json (204, "") });
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        // Ends the session left from before, since an active one would have the create refused
        // ahead of its request.
        manager->releaseLocalSession();
        standin.clearRequests();
        // Runs while the create waits for its answer. Setting the mode here, and not before the
        // call, lets the POST through and suppresses just the DELETE that would clean up.
        standin.handle ("POST", createPath, [this, offline = entry.offline] (const StandinRequest&) {
            manager->releaseLocalSession(); // the session ends meanwhile
            Wizard::offlineCaptureMode = offline;
            return StandinAnswer::json (200, R"({"measurement_id": "m42"})");
        });
        // Taken after the release above, so the one step counted at the end is the handler's.
        const auto generation = manager->getCreateGeneration();
        EXPECT_EQ (create (generation), superseded);
        Wizard::offlineCaptureMode = false;
        EXPECT_TRUE (logged (entry.line));
        EXPECT_EQ (standin.requestCount ("DELETE", std::string (createPath) + "m42"), entry.deletes);
        EXPECT_EQ (manager->getMeasurementId(), "");
        EXPECT_FALSE (manager->hasActiveMeasurement());
        EXPECT_EQ (manager->getCreateGeneration(), generation + 1); // the release alone
    }
}
} // namespace
