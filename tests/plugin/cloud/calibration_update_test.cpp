// Re-optimisation and the pending update record every instance of the user shares:
// the request and its refusals, the record's take-over by another instance, the
// heartbeat, and the same record worked on from another process.

#include "plugin/cloud/calibration_update.h"

#include "hosted_cloud_test.h"
#include "recording_cloud_host.h"
#include "support/helper_process.h"
#include "support/message_thread.h"

#include <unistd.h>

namespace RezovErizo::Testing
{
namespace
{
using Answer = StandinAnswer;

constexpr juce::int64 startMs = 1800000000000;
constexpr const char* calibration = "c0ffee00-1111";

// The id goes into the path unescaped, so this suits only ids without reserved characters.
std::string reoptimisePath (const std::string& id) { return "/api/calibrations/" + id + "/reoptimize"; }

// Holds the update under test, its clock and the ways to call it. Records are built here and
// written by the tests, so the update meets them just as it would meet a file left by somebody
// else.
class CalibrationUpdateTest : public HostedCloudTest
{
protected:
    // autoLoad ends up in the record, not in the request: the body sent is "{}" even when it is
    // true.
    void reoptimise (const juce::String& id, bool autoLoad = false)
    {
        runOnMessageThread ([this, id, autoLoad] { update.requestCalibrationReoptimize (id, autoLoad); });
        settle();
    }

    // Asking for the state is not a pure read: it may take over an orphaned record or delete one
    // of another account.
    void askForState()
    {
        runOnMessageThread ([this] { update.pushCalibrationUpdateState(); });
        settle();
    }

    // The tests call the heartbeat by hand, so a beat happens exactly when the clock has been
    // moved to the wanted time.
    void heartbeat()
    {
        runOnMessageThread ([this] { update.refreshCalibrationUpdateHeartbeat(); });
        settle();
    }

    /** A record as another instance of this process left it, its heartbeat ageMs old. */
    static PendingCalibrationUpdate foreignRecord (juce::int64 heartbeatMs)
    {
        PendingCalibrationUpdate record;
        record.jobId = "job-old";
        record.calibrationId = "cal-old";
        record.autoLoad = true;
        record.userId = 4711;
        // Seconds, while the heartbeat is in milliseconds: 1800000000000 / 1000 - 60 = 1799999940,
        // the createdAt the state events below expect.
        record.createdAt = startMs / 1000 - 60;
        // The pid is this process's own, so the pid cannot tell the record from one of this
        // instance; the nonce has to.
        record.ownerPid = static_cast<juce::int64> (::getpid());
        record.ownerNonce = "another-instance";
        record.heartbeatMs = heartbeatMs;
        return record;
    }

    PendingCalibrationUpdate ownRecord() const
    {
        // Differs from a foreign record with a heartbeat of now in its nonce alone.
        auto record = foreignRecord (now.load());
        record.ownerNonce = update.instanceNonce;
        return record;
    }

    // Without such an event this returns a void var, whose properties read as false or as empty
    // text. Check the count first where a missing event must not pass for a refusal.
    juce::var lastEvent (const juce::String& name) const
    {
        const auto events = host.eventsNamed (name);
        return events.empty() ? juce::var() : events.back().value;
    }

    std::size_t count (const juce::String& name) const { return host.eventsNamed (name).size(); }

    void clearEvents()
    {
        // The host's event list is shared with the code that pushes into it, so it is emptied
        // under the host's mutex.
        const std::lock_guard<std::mutex> lock (host.mutex);
        host.events.clear();
    }

    // Atomic because the callback below need not read it on the thread that changes it. Declared
    // before the update, so it is built first and destroyed last.
    std::atomic<juce::int64> now { startMs };
    CalibrationUpdate update { host, [this] { return now.load(); } };
};

TEST_F (CalibrationUpdateTest, ReoptimiseIsRefusedOrSentAsTheRecordAndTheUserSay)
{
    struct Case
    {
        const char* name;
        juce::String calibrationId;
        bool signedIn;
        // Without a value no foreign record is written. A negative age puts the heartbeat after
        // now, and an age of startMs gives a heartbeat of exactly 0.
        std::optional<juce::int64> foreignHeartbeatAgeMs; // a record of another instance
        bool ownRecord;
        const char* errorCode; // empty: sent, and accepted
    };
    // A foreign record refuses the request while its heartbeat is less than 30,000 ms old: 29,999
    // blocks, 30,000 no longer does. A heartbeat in the future counts as live, and this instance's
    // own record does not block even with a heartbeat of now.
    const Case cases[] {
        { "empty id", "", true, std::nullopt, false, "bad_request" },
        { "signed out", calibration, false, std::nullopt, false, "not_signed_in" },
        { "another instance beat 29,999 ms ago", calibration, true, 29999, false, "update_in_progress" },
        { "another instance beat in the future", calibration, true, -5000, false, "update_in_progress" },
        { "another instance beat 30,000 ms ago", calibration, true, 30000, false, "" },
        { "heartbeat 0", calibration, true, startMs, false, "" },
        { "this instance's record", calibration, true, std::nullopt, true, "" },
    };
    // The page gets these texts as they stand, so they are compared in full along with the code.
    const std::map<juce::String, juce::String> texts {
        { "bad_request", "No calibration was selected." },
        { "not_signed_in", "Please sign in to update a calibration." },
        { "update_in_progress",
          "Another plugin instance is already updating a calibration. Wait for it to finish, then try again." },
    };
    // One answer is enough for the three accepted cases, because the last answer of a script is
    // repeated.
    service.script ("POST", reoptimisePath (calibration), { Answer::reoptimiseAccepted ("job-new", calibration, "Den", 45, 2, false) });

    for (const auto& c : cases)
    {
        // An accepted case leaves a record of this instance behind, which would otherwise decide
        // the next case.
        pendingCalibrationUpdateFile().deleteFile();
        if (c.foreignHeartbeatAgeMs)
            ASSERT_TRUE (writePendingCalibrationUpdate (foreignRecord (startMs - *c.foreignHeartbeatAgeMs)));
        if (c.ownRecord)
            ASSERT_TRUE (writePendingCalibrationUpdate (ownRecord()));
        host.signedIn = c.signedIn;
        service.clearRequests();
        clearEvents();

        reoptimise (c.calibrationId);

        const auto event = lastEvent (CalibrationUpdate::enqueuedEvent);
        // Refused or accepted, the page gets exactly one answer. The check also keeps a void event
        // from being read as a refusal below.
        ASSERT_EQ (count (CalibrationUpdate::enqueuedEvent), 1u) << c.name;
        if (juce::String (c.errorCode).isNotEmpty())
        {
            EXPECT_FALSE (static_cast<bool> (event["ok"])) << c.name;
            EXPECT_EQ (event["errorCode"].toString(), c.errorCode) << c.name;
            EXPECT_EQ (event["error"].toString(), texts.at (c.errorCode)) << c.name;
            // A refusal is decided locally: nothing at all reaches the service, and the page is
            // not told to open a socket.
            EXPECT_EQ (service.requestCount(), 0u) << c.name;
            EXPECT_EQ (count (CalibrationUpdate::connectSocketEvent), 0u) << c.name;
            continue;
        }
        EXPECT_TRUE (static_cast<bool> (event["ok"])) << c.name;
        EXPECT_EQ (service.requestCount ("POST", reoptimisePath (calibration)), 1u) << c.name;
        // The accepted job replaces whatever was in the file, for example job-old of the instance
        // whose heartbeat was 30,000 ms old.
        const auto record = readPendingCalibrationUpdate();
        EXPECT_EQ (record.jobId, "job-new") << c.name;
        EXPECT_EQ (record.ownerNonce, update.instanceNonce) << c.name;
        EXPECT_TRUE (update.ownsCalibrationUpdate.load()) << c.name;
    }
}

TEST_F (CalibrationUpdateTest, AnAcceptedJobIsRecordedReportedAndHandedToThePageSocket)
{
    // The answer names another calibration than the one asked for, so the checks can tell which of
    // the two ids ends up where.
    service.script ("POST", reoptimisePath (calibration), { Answer::reoptimiseAccepted ("job-7", "cal-new", "Living room v2", 45, 3, true) });
    reoptimise (calibration, true);

    const auto requests = service.requests ("POST", reoptimisePath (calibration));
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].body, "{}");
    EXPECT_EQ (requests[0].header ("Authorization"), "Bearer token-1");

    const auto event = lastEvent (CalibrationUpdate::enqueuedEvent);
    // Comparing the whole text also fixes the order of the keys and shows that no further ones are
    // sent.
    EXPECT_EQ (juce::JSON::toString (event, true),
               R"({"ok": true, "jobId": "job-7", "calibrationId": "cal-new", "calibrationName": "Living room v2", )"
               R"("etaSeconds": 45, "queuePosition": 3, "existing": true, "resumable": true})");

    const auto socket = lastEvent (CalibrationUpdate::connectSocketEvent);
    // The socket address is the service's own with the scheme changed from http to ws, so the port
    // stays the same.
    EXPECT_EQ (socket["wsUrl"].toString(), juce::String ("ws://127.0.0.1:") + juce::String (service.port()) + "/ws/jobs/job-7");
    EXPECT_EQ (socket["jobId"].toString(), "job-7");
    EXPECT_EQ (socket["token"].toString(), "token-1");

    const auto record = readPendingCalibrationUpdate();
    EXPECT_TRUE (record.valid);
    // The record keeps the id that was asked for, while the event above reports cal-new from the
    // answer.
    EXPECT_EQ (record.calibrationId, calibration);
    EXPECT_TRUE (record.autoLoad);
    EXPECT_EQ (record.userId, 4711);
    EXPECT_EQ (record.createdAt, startMs / 1000);
    EXPECT_EQ (record.ownerPid, static_cast<juce::int64> (::getpid()));
    EXPECT_EQ (record.heartbeatMs, startMs);
    // One line of JSON, keys in the record's order.
    EXPECT_TRUE (pendingCalibrationUpdateFile().loadFileAsString().startsWith (R"({"job_id": "job-7", "calibration_id": )"));
}

TEST_F (CalibrationUpdateTest, AnswersWithoutAJobOrWithAFailureAreReportedAsTheyCame)
{
    struct Case
    {
        const char* name;
        // Served in order, the last one repeated: a single 401 therefore answers the second
        // attempt too.
        std::vector<Answer> answers;
        const char* expected; // the event as JSON
        // Counts the POSTs: a 401 leads to one more attempt, other answers to none.
        std::size_t requests;
    };
    // An answer without a job id is still reported as ok, with the requested id filled in, but as
    // not resumable. A failure without an error object gets a code made from its status, as in
    // http_401.
    const std::vector<Case> cases {
        { "2xx without job_id", { Answer::json (200, R"({"calibration_name": "x"})") },
          R"({"ok": true, "jobId": "", "calibrationId": "c0ffee00-1111", "calibrationName": "x", "etaSeconds": 0, )"
          R"("queuePosition": 0, "existing": false, "resumable": false})", 1 },
        { "service error", { Answer::json (409, R"({"error": {"code": "quota_exceeded", "message": "Full."}})") },
          R"({"ok": false, "errorCode": "quota_exceeded", "error": "Full."})", 1 },
        { "401 twice", { Answer::json (401, "{}") }, R"j({"ok": false, "errorCode": "http_401", "error": "Request failed (error 401)"})j", 2 },
        { "401, then accepted", { Answer::json (401, "{}"), Answer::reoptimiseAccepted ("job-2", calibration, "", 0, 0, false) },
          R"({"ok": true, "jobId": "job-2", "calibrationId": "c0ffee00-1111", "calibrationName": "", "etaSeconds": 0, )"
          R"("queuePosition": 0, "existing": false, "resumable": true})", 2 },
    };
    for (const auto& c : cases)
    {
        pendingCalibrationUpdateFile().deleteFile();
        service.clearRequests();
        clearEvents();
        service.script ("POST", reoptimisePath (calibration), c.answers);

        reoptimise (calibration);

        EXPECT_EQ (juce::JSON::toString (lastEvent (CalibrationUpdate::enqueuedEvent), true), c.expected) << c.name;
        const auto requests = service.requests ("POST", reoptimisePath (calibration));
        ASSERT_EQ (requests.size(), c.requests) << c.name;
        // The second attempt must carry a new token, since the service has just turned down
        // token-1.
        if (c.requests == 2)
            EXPECT_EQ (requests[1].header ("Authorization"), "Bearer token-2") << c.name;
        // The record and the socket both depend on a job id, not on ok: the first case is ok and
        // yet leaves no record and opens no socket.
        const bool job = lastEvent (CalibrationUpdate::enqueuedEvent)["jobId"].toString().isNotEmpty();
        EXPECT_EQ (readPendingCalibrationUpdate().valid, job) << c.name;
        EXPECT_EQ (count (CalibrationUpdate::connectSocketEvent), job ? 1u : 0u) << c.name;
    }
}

TEST_F (CalibrationUpdateTest, ThePageSeesTheRecordAndTakesItOverWhenItMay)
{
    // Each case describes a foreign record, then what the page is shown and what becomes of the
    // file and of the ownership.
    struct Case
    {
        const char* name;
        bool signedIn;
        int recordUserId;
        juce::int64 heartbeatAgeMs;
        juce::int64 createdAgoSeconds;
        const char* expected; // the state event as JSON
        bool fileStays;
        bool owned;
    };
    // Here a heartbeat exactly 30,000 ms old is still live, and take-over starts at 30,001. A live
    // foreign record is shown with autoLoad false although the file says true. After a take-over
    // autoLoad survives up to 86,400 s after creation: 1800000000 - 86400 = 1799913600 keeps it,
    // one second more drops it. A record of another account is deleted, whereas signing out leaves
    // the file alone, and user id 0 fits the signed-in account.
    const Case cases[] {
        { "signed out", false, 4711, 60000, 60, "{}", true, false },
        { "another account", true, 99, 60000, 60, "{}", false, false },
        { "live heartbeat of another instance", true, 4711, 30000, 60,
          R"({"jobId": "job-old", "calibrationId": "cal-old", "autoLoad": false, "owned": false, "createdAt": 1799999940})", true, false },
        { "orphaned, created a day ago", true, 4711, 30001, 86400,
          R"({"jobId": "job-old", "calibrationId": "cal-old", "autoLoad": true, "owned": true, "createdAt": 1799913600})", true, true },
        { "orphaned, created a day and a second ago", true, 4711, 30001, 86401,
          R"({"jobId": "job-old", "calibrationId": "cal-old", "autoLoad": false, "owned": true, "createdAt": 1799913599})", true, true },
        { "record of an instance without an account id", true, 0, 30001, 60,
          R"({"jobId": "job-old", "calibrationId": "cal-old", "autoLoad": true, "owned": true, "createdAt": 1799999940})", true, true },
    };
    for (const auto& c : cases)
    {
        auto record = foreignRecord (startMs - c.heartbeatAgeMs);
        record.userId = c.recordUserId;
        record.createdAt = startMs / 1000 - c.createdAgoSeconds;
        ASSERT_TRUE (writePendingCalibrationUpdate (record));
        host.signedIn = c.signedIn;
        // An earlier case may have taken ownership, which has to be undone before this one.
        update.ownsCalibrationUpdate = false;
        clearEvents();

        askForState();

        ASSERT_EQ (count (CalibrationUpdate::stateEvent), 1u) << c.name;
        EXPECT_EQ (juce::JSON::toString (lastEvent (CalibrationUpdate::stateEvent), true), c.expected) << c.name;
        EXPECT_EQ (pendingCalibrationUpdateFile().existsAsFile(), c.fileStays) << c.name;
        EXPECT_EQ (update.ownsCalibrationUpdate.load(), c.owned) << c.name;
        // Taking over means writing this instance's nonce into the file, so the flag and the file
        // must agree. A deleted record reads back with a nonce that does not match.
        EXPECT_EQ (readPendingCalibrationUpdate().ownerNonce == update.instanceNonce, c.owned) << c.name;
        // The new owner has to follow the job from here on, so a take-over also sends the page to
        // the job's socket.
        EXPECT_EQ (count (CalibrationUpdate::connectSocketEvent), c.owned ? 1u : 0u) << c.name;
    }
}

TEST_F (CalibrationUpdateTest, NoRecordOrNoAccountIdShowsNoUpdate)
{
    askForState();
    EXPECT_EQ (juce::JSON::toString (lastEvent (CalibrationUpdate::stateEvent), true), "{}");

    // With a heartbeat of 0 the record is orphaned and would be taken over if the account were
    // known.
    ASSERT_TRUE (writePendingCalibrationUpdate (foreignRecord (0)));
    host.account = -1;
    clearEvents();
    askForState();
    EXPECT_EQ (juce::JSON::toString (lastEvent (CalibrationUpdate::stateEvent), true), "{}");
    // Without an account id nobody can say whose record it is, so it is neither shown nor deleted,
    // unlike that of a known other account.
    EXPECT_TRUE (pendingCalibrationUpdateFile().existsAsFile());
}

TEST_F (CalibrationUpdateTest, TheOwnersHeartbeatKeepsTheRecordAndNoticesWhenItIsGone)
{
    ASSERT_TRUE (writePendingCalibrationUpdate (ownRecord()));
    askForState(); // this instance's own record: taken at once
    ASSERT_TRUE (update.ownsCalibrationUpdate.load());

    now += 10000;
    heartbeat();
    // The beat writes the current time into the file, which is what keeps other instances from
    // taking the record over.
    EXPECT_EQ (readPendingCalibrationUpdate().heartbeatMs, startMs + 10000);

    // Another instance of this process clears it; the next heartbeat tells the page.
    PendingCalibrationUpdateSteps::clear (PendingCalibrationUpdateSteps::lockWaitMs);
    clearEvents();
    now += 10000;
    heartbeat();
    // Clearing through the static step left this instance's flag set; only the beat, finding no
    // record, gives the ownership up.
    EXPECT_FALSE (update.ownsCalibrationUpdate.load());
    EXPECT_FALSE (pendingCalibrationUpdateFile().existsAsFile()); // not written back
    // An update that vanished is told with empty fields, not with the "{}" that stands for no
    // update to show.
    EXPECT_EQ (juce::JSON::toString (lastEvent (CalibrationUpdate::stateEvent), true),
               R"({"jobId": "", "calibrationId": "", "autoLoad": false, "owned": false, "createdAt": 0})");

    // Without ownership there is no heartbeat at all.
    clearEvents();
    heartbeat();
    EXPECT_EQ (count (CalibrationUpdate::stateEvent), 0u);
}

TEST_F (CalibrationUpdateTest, ClearingDeletesTheRecordWhoeverOwnsIt)
{
    // The heartbeat is that of this very moment, so even a live record of another instance is
    // deleted.
    ASSERT_TRUE (writePendingCalibrationUpdate (foreignRecord (startMs)));
    update.ownsCalibrationUpdate = true;
    runOnMessageThread ([this] { update.clearCalibrationUpdateIntent(); });
    EXPECT_FALSE (pendingCalibrationUpdateFile().existsAsFile());
    EXPECT_FALSE (update.ownsCalibrationUpdate.load());
    runOnMessageThread ([this] { update.clearCalibrationUpdateIntent(); }); // nothing to delete
    // Clearing tells the page nothing, whether or not there was a record.
    EXPECT_TRUE (host.events.empty());
}

TEST_F (CalibrationUpdateTest, UnreadableRecordsCountAsNone)
{
    const auto file = pendingCalibrationUpdateFile();
    // The job id decides: missing or empty text makes the record invalid, while the number 5 is
    // read as the text "5" and is accepted.
    for (const char* text : { "", "not json", "[1]", R"({"job_id": ""})", R"({"job_id": 5})" })
    {
        file.getParentDirectory().createDirectory();
        file.replaceWithText (text);
        EXPECT_EQ (readPendingCalibrationUpdate().valid, juce::String (text).contains ("5")) << text;
    }
    file.deleteFile();
    // A directory in the file's place makes the path exist without being a readable file.
    file.createDirectory();
    EXPECT_FALSE (readPendingCalibrationUpdate().valid);
    file.deleteRecursively();
}

TEST_F (CalibrationUpdateTest, TheJobSocketAddressFollowsTheServiceScheme)
{
    // http becomes ws and https becomes wss, the base's own path such as /v2 stays in front, and
    // the id is escaped: "/" turns into %2F and "?" into %3F.
    const struct
    {
        const char* base;
        const char* expected;
    } cases[] {
        { "http://127.0.0.1:8123", "ws://127.0.0.1:8123/ws/jobs/j%2F1%3Fx" },
        { "https://api.example.com/v2", "wss://api.example.com/v2/ws/jobs/j%2F1%3Fx" },
    };
    for (const auto& c : cases)
    {
        // The address is looked up on every call, so changing the variable between two cases takes
        // effect.
        setenv ("REZOVERIZO_SERVICE_URL", c.base, 1);
        EXPECT_EQ (CalibrationUpdate::jobWebSocketUrl ("j/1?x"), c.expected) << c.base;
    }
}

//==============================================================================
class CalibrationUpdateAcrossProcessesTest : public CalibrationUpdateTest
{
protected:
    void SetUp() override
    {
        CalibrationUpdateTest::SetUp();
        // The peer must report that it is up before the first command is sent; 20 seconds leave
        // room for a slow start.
        ASSERT_EQ (peer.readLine (20000), "ready");
    }

    // A member, so each test gets a fresh process that owns nothing yet.
    HelperProcess peer { helperExecutable (PENDING_UPDATE_PEER) };
};

TEST_F (CalibrationUpdateAcrossProcessesTest, AnotherProcesssLiveRecordBlocksAndItsClearIsNoticed)
{
    // The clocks are real here: the peer beats with its own.
    const auto realNow = juce::Time::currentTimeMillis();
    // The clock then stands still, so the peer's heartbeat, written a moment later, may lie
    // slightly ahead of it. That still counts as live.
    now = realNow;

    // The number is the age in milliseconds the peer gives its heartbeat: 0 blocks this instance,
    // 60000 is past the limit and leaves the record orphaned.
    ASSERT_EQ (peer.request ("own job-peer 0"), "owned");
    reoptimise (calibration);
    EXPECT_EQ (lastEvent (CalibrationUpdate::enqueuedEvent)["errorCode"].toString(), "update_in_progress");
    askForState();
    EXPECT_FALSE (static_cast<bool> (lastEvent (CalibrationUpdate::stateEvent)["owned"]));

    // Orphaned by the other process: taken over here; its own heartbeat then finds it foreign.
    ASSERT_EQ (peer.request ("own job-peer 60000"), "owned");
    askForState();
    EXPECT_TRUE (static_cast<bool> (lastEvent (CalibrationUpdate::stateEvent)["owned"]));
    // The peer finds another nonce in the file and must leave the record alone, or both processes
    // would go on believing they own it.
    EXPECT_EQ (peer.request ("beat"), "foreign job-peer");
    EXPECT_EQ (readPendingCalibrationUpdate().ownerNonce, update.instanceNonce);

    // The other process clears it: this owner's next heartbeat tells its page.
    EXPECT_EQ (peer.request ("clear"), "cleared");
    clearEvents();
    heartbeat();
    EXPECT_FALSE (update.ownsCalibrationUpdate.load());
    EXPECT_EQ (lastEvent (CalibrationUpdate::stateEvent)["jobId"].toString(), "");
    EXPECT_FALSE (pendingCalibrationUpdateFile().existsAsFile());
    // The dash stands for no job: the record is gone and neither side has written it back.
    EXPECT_EQ (peer.request ("beat"), "foreign -");
}
} // namespace
} // namespace RezovErizo::Testing
