// The account's calibration list, its quota, the recipe probe record and the automatic
// download walk, against the loopback stand-in.

#include "plugin/cloud/server_calibration_list.h"

#include "plugin/cloud/calibration_download_gate.h"
#include "plugin/cloud/calibration_selection.h"
#include "plugin/cloud/downloaded_calibration_files.h"

#include "cloud_test_support.h"
#include "recording_cloud_host.h"
#include "support/message_thread.h"

#include <sys/stat.h>

namespace RezovErizo::Testing
{
namespace
{
using Answer = StandinAnswer;

constexpr const char* listPath = "/api/calibrations/";
constexpr const char* quotaPath = "/api/measurements/quota";
// Typed as juce::int64 so that sums of ages stay in 64 bits: 24 * hourMs is 86400000.
constexpr juce::int64 hourMs = 3600000;

// Builds the body of a list answer from pairs of id and status. One pair { "a", "processing" }
// gives [{"calibration_id":"a","status":"processing","name":"room"}], and no pairs give []. The
// values go in unescaped, so an id or status holding a quote would make the body invalid JSON.
std::string listOf (std::initializer_list<std::pair<const char*, const char*>> calibrations)
{
    std::string json = "[";
    // The text starts as "[" with size 1, so a size above 1 means an entry is already there and a
    // comma has to come first.
    for (const auto& [id, status] : calibrations)
        json += std::string (json.size() > 1 ? "," : "") + R"({"calibration_id":")" + id + R"(","status":")" + status
                + R"(","name":"room"})";
    return json + "]";
}

// Fixture with one host, one download and one list per test. Whatever the list remembers between
// fetches lasts for the whole test, which the tests with several rounds rely on.
class ServerCalibrationListTest : public CloudTest
{
protected:
    // Gives every test a good quota answer, so a test scripts the quota path itself only when the
    // quota is what it checks.
    void SetUp() override
    {
        CloudTest::SetUp();
        service.script ("GET", quotaPath, { Answer::json (200, R"({"calibrations":{"used":2,"limit":5}})") });
    }

    // Drains the work a test may have left running. A worker's posted result can start the next
    // worker (list, then probe, then walk), so one pass is not enough. This has to happen here,
    // while the host, the download and the list still exist.
    void TearDown() override
    {
        for (int pass = 0; pass < 3; ++pass)
        {
            host.waitForWorkers();
            flushMessages();
        }
        CloudTest::TearDown();
    }

    // Starts one list on the message thread and delivers its result. The second wait and flush
    // cover a worker started by the first one's message. A download walk can outlast this, so
    // tests of the walk also poll autoDownloadRunning. A failed ASSERT in here ends only fetch(),
    // not the test that called it.
    void fetch()
    {
        runOnMessageThread ([this] { list.fetchAndPushCalibrations(); });
        ASSERT_TRUE (host.waitForWorkers());
        flushMessages();
        ASSERT_TRUE (host.waitForWorkers());
        flushMessages();
    }

    // Writes the text unchanged, so a test can also plant a malformed record. The folder is
    // created first, because a new home need not have it yet.
    static void writeProbe (const juce::String& text)
    {
        const auto file = ServerCalibrationList::recipeProbeFile();
        file.getParentDirectory().createDirectory();
        file.replaceWithText (text);
    }

    // Gives a record in the form "time,version", the time in milliseconds and ageMs in the past.
    // With the clock at 1700000000000, probeNow (hourMs, 1) gives "1699996400000,1".
    static juce::String probeNow (juce::int64 ageMs, int version)
    {
        return juce::String (juce::Time::currentTimeMillis() - ageMs) + "," + juce::String (version);
    }

    // The order matters: the download is built from the host, and the list from both, so the host
    // has to be built first and destroyed last.
    RecordingCloudHost host;
    ServerCalibrationDownload download { host };
    ServerCalibrationList list { host, download };
};

// The owed list's bookkeeping in every order its events can reach the message thread:
// a renewal's change may be heard before or after the failure of the list that renewed.
TEST (OwedCalibrationList, IsPaidOnceByAChangeWithAnotherTokenAndNoListInFlight)
{
    enum class Op
    {
        started,
        arrived,
        failed,  // with status and token
        noToken,
        take,    // with token; expect says whether one list starts
    };
    struct Event
    {
        Op op;
        // Read only for failed. The table uses 0 for no connection and -1 for a worker that never
        // started.
        int status = 0;
        const char* token = "";
        // Read only for take: whether this change of token should start a list.
        bool expect = false;
    };
    struct Case
    {
        const char* name;
        std::vector<Event> events;
    };
    // The rows fix these rules. A list is owed after a 401, 502, 503 or 504, after no connection,
    // or when there was no token to ask with. It is paid by a non-empty token other than the one
    // that failed, once no list is in flight, and then the debt is gone. In the first row the
    // failure notes t2, so hearing t2 starts nothing, t3 starts the list, and t4 finds nothing
    // owed. A list that arrives clears the debt, even one left by another list.
    const Case cases[] = {
        { "the list's own renewal heard after its failure",
          { { Op::started }, { Op::failed, 401, "t2" }, { Op::take, 0, "t2", false }, { Op::take, 0, "t3", true },
            { Op::take, 0, "t4", false } } },
        { "a renewal heard while the list is in flight",
          { { Op::started }, { Op::take, 0, "t2", false }, { Op::failed, 401, "t2" }, { Op::take, 0, "t2", false } } },
        { "no token to ask with, then one",
          { { Op::noToken }, { Op::take, 0, "", false }, { Op::take, 0, "t1", true }, { Op::take, 0, "t2", false } } },
        { "no connection", { { Op::started }, { Op::failed, 0, "t1" }, { Op::take, 0, "t1", false }, { Op::take, 0, "t2", true } } },
        { "502", { { Op::started }, { Op::failed, 502, "t1" }, { Op::take, 0, "t2", true } } },
        { "503", { { Op::started }, { Op::failed, 503, "t1" }, { Op::take, 0, "t2", true } } },
        { "504", { { Op::started }, { Op::failed, 504, "t1" }, { Op::take, 0, "t2", true } } },
        { "403 is not owed", { { Op::started }, { Op::failed, 403, "t1" }, { Op::take, 0, "t2", false } } },
        { "404 is not owed", { { Op::started }, { Op::failed, 404, "t1" }, { Op::take, 0, "t2", false } } },
        { "500 is not owed", { { Op::started }, { Op::failed, 500, "t1" }, { Op::take, 0, "t2", false } } },
        { "a worker that never started owes nothing", { { Op::started }, { Op::failed, -1, "t1" }, { Op::take, 0, "t2", false } } },
        { "a list that arrived owes nothing", { { Op::started }, { Op::arrived }, { Op::take, 0, "t2", false } } },
        { "a later list takes the debt over",
          { { Op::started }, { Op::failed, 503, "t1" }, { Op::started }, { Op::take, 0, "t2", false }, { Op::arrived },
            { Op::take, 0, "t3", false } } },
        { "one of two lists failed: owed once both are done",
          { { Op::started }, { Op::started }, { Op::failed, 0, "t1" }, { Op::take, 0, "t2", false }, { Op::failed, 0, "t1" },
            { Op::take, 0, "t2", true } } },
        { "one of two lists arrived after the other failed",
          { { Op::started }, { Op::started }, { Op::failed, 0, "t1" }, { Op::arrived }, { Op::take, 0, "t2", false } } },
    };
    for (const auto& c : cases)
    {
        // A new object for each row, so no debt or count of running lists carries over.
        OwedCalibrationList owed;
        int step = 0;
        for (const auto& e : c.events)
        {
            // Counted from 1, so "step 3" in a failure text is the third event of the row.
            ++step;
            switch (e.op)
            {
                case Op::started: owed.started(); break;
                case Op::arrived: owed.arrived(); break;
                case Op::failed: owed.failed (e.status, e.token); break;
                case Op::noToken: owed.noToken(); break;
                // Only take gives a result to check. A mistake in how the other events are counted
                // shows up at a later take.
                case Op::take: EXPECT_EQ (owed.take (e.token), e.expect) << c.name << ", step " << step; break;
            }
        }
    }
}

TEST_F (ServerCalibrationListTest, FailedListsGiveOneFailureTextAndNoList)
{
    struct Case
    {
        int status;
        const char* text;
        // How often one fetch asks for the list: 503 is tried three times, while 404 and 500 end
        // it at the first answer.
        std::size_t requests;
    };
    for (const auto& c : { Case { 503, "Server is temporarily unavailable. Please try again in a moment.", 3 },
                           Case { 404, "Failed to load calibrations (error 404)", 1 },
                           Case { 500, "Failed to load calibrations (error 500)", 1 } })
    {
        // Clears the requests so that the counts below belong to this case alone. The host's
        // events are not cleared, which is why their number is noted before the fetch.
        service.clearRequests();
        service.script ("GET", listPath, { Answer::json (c.status, "{}") });
        const auto before = host.eventsNamed ("onCalibrationError").size();
        fetch();
        const auto errors = host.eventsNamed ("onCalibrationError");
        ASSERT_EQ (errors.size(), before + 1) << c.status;
        EXPECT_EQ (errors.back().value.toString(), c.text);
        EXPECT_EQ (service.requestCount ("GET", listPath), c.requests) << c.status;
        // The quota is asked for only after a list has arrived, so a failed list must leave it
        // untouched.
        EXPECT_EQ (service.requestCount ("GET", quotaPath), 0u);
    }
    EXPECT_TRUE (host.eventsNamed ("onCalibrationList").empty());
}

TEST_F (ServerCalibrationListTest, ListIsPushedWithItsQuotaOnlyWhenTheQuotaIsAnObject)
{
    service.script ("GET", listPath, { Answer::json (200, listOf ({ { "aaaaaaaa-1", "processing" } })) });
    struct Case
    {
        Answer quota;
        bool hasQuota;
    };
    // "[1,2]" is valid JSON with status 200 but not an object, so it counts as no quota, just like
    // the 500. In both cases the list is still pushed and the quota property is left out
    // altogether.
    for (const auto& c : { Case { Answer::json (200, R"({"calibrations":{"used":2,"limit":5}})"), true },
                           Case { Answer::json (200, "[1,2]"), false }, Case { Answer::json (500, "{}"), false } })
    {
        service.script ("GET", quotaPath, { c.quota });
        fetch();
        // The earlier cases pushed lists too, so the last event is the one that belongs to this
        // case.
        const auto pushed = host.eventsNamed ("onCalibrationList").back().value;
        EXPECT_EQ (pushed["calibrations"].size(), 1);
        EXPECT_EQ (pushed["calibrations"][0]["calibration_id"].toString(), "aaaaaaaa-1");
        EXPECT_EQ (pushed["currentConfig"].toString(), "loaded.tessaly-recipe");
        EXPECT_EQ (pushed.hasProperty ("quota"), c.hasQuota);
        if (c.hasQuota)
            EXPECT_EQ ((int) pushed["quota"]["calibrations"]["limit"], 5);
        // The array is there even though no calibration has been refused in this test.
        EXPECT_TRUE (pushed["updateRequiredIds"].isArray());
    }

    // A body that is not JSON is pushed as an empty list.
    service.script ("GET", listPath, { Answer::text (200, "<html>") });
    fetch();
    EXPECT_EQ (host.eventsNamed ("onCalibrationList").back().value["calibrations"].size(), 0);
}

TEST_F (ServerCalibrationListTest, UnauthorisedListIsAskedAgainWithTheRenewedTokenAndSoIsTheQuota)
{
    // The answers are given in order: the first request gets the 401, the next one the empty list.
    service.script ("GET", listPath, { Answer::json (401, "{}"), Answer::json (200, "[]") });
    fetch();
    const auto requests = service.requests ("GET", listPath);
    ASSERT_EQ (requests.size(), 2u);
    EXPECT_EQ (requests[1].header ("Authorization"), "Bearer token-2");
    // The first quota request already carries the new token, so the old one is not used again once
    // the list has been refused.
    EXPECT_EQ (service.requests ("GET", quotaPath).at (0).header ("Authorization"), "Bearer token-2");
}

TEST_F (ServerCalibrationListTest, NothingIsAskedWithoutASignedInUserOrAPage)
{
    host.signedIn = false;
    fetch();
    EXPECT_EQ (service.requestCount(), 0u);

    // The editor went away before the answer: the cache keeps what it had.
    host.signedIn = true;
    // The request still goes out here. What has to stay away is its effect: no event is sent and
    // the cached list is not set.
    host.page = false;
    service.script ("GET", listPath, { Answer::json (200, "[]") });
    fetch();
    EXPECT_TRUE (host.eventsNamed ("onCalibrationList").empty());
    // Void means never set, which differs from the empty array that was served. It is read on the
    // message thread, where the list is also started.
    runOnMessageThread ([this] { EXPECT_TRUE (list.serverCalibrationList.isVoid()); });
}

TEST_F (ServerCalibrationListTest, ProbeRecordDecidesBetweenProbingAndDownloading)
{
    const auto id = "abcdef12-aaaa";
    // The unfinished calibration comes first, so taking simply the first entry of the list would
    // probe the wrong one.
    service.script ("GET", listPath, { Answer::json (200, listOf ({ { "99999999-0", "processing" }, { id, "completed" } })) });
    service.script ("GET", downloadPath (id), { Answer::bytes (200, servedBytes (id, 2)) });
    service.script ("HEAD", downloadPath (id), { Answer::json (200, "{}") });

    struct Case
    {
        const char* name;
        juce::String record;
        bool probes;
        bool downloads;
    };
    // A record counts for less than 24 hours. 23 hours 59 minutes is 86340000 ms, one minute under
    // the limit of 86400000, so its version is believed: version 2 downloads, while version 1
    // neither probes nor downloads. At 24 hours the record is too old, and one that is missing or
    // malformed is treated in the same way: the service is probed.
    const std::vector<Case> cases {
        { "fresh, version 2", probeNow (23 * hourMs + 59 * 60000, 2), false, true },
        { "fresh, version 1", probeNow (hourMs, 1), false, false },
        { "24 hours old", probeNow (24 * hourMs, 2), true, false },
        { "one value", "12345", true, false },
        { "three values", probeNow (0, 2) + ",7", true, false },
        { "time 0", "0,2", true, false },
        { "none", {}, true, false },
    };
    for (const auto& c : cases)
    {
        // Removes the copies and the record of the case before. A copy left behind could otherwise
        // be the reason why a later case downloads nothing.
        calibrations().deleteRecursively();
        ServerCalibrationList::recipeProbeFile().deleteFile();
        if (c.record.isNotEmpty())
            writeProbe (c.record);
        service.clearRequests();
        // A list remembers which calibrations it has handled, so each case needs a new one. It is
        // destroyed at the end of the pass, and the waits below let its workers and messages
        // finish first.
        ServerCalibrationList fresh { host, download };
        runOnMessageThread ([&fresh] { fresh.fetchAndPushCalibrations(); });
        // The quota request shows that the list has been answered. The waits after it cover the
        // probe or download that may follow.
        ASSERT_TRUE (waitUntil ([this] { return service.requestCount ("GET", quotaPath) == 1; })) << c.name;
        ASSERT_TRUE (host.waitForWorkers());
        flushMessages();
        ASSERT_TRUE (host.waitForWorkers());
        flushMessages();

        EXPECT_EQ (service.requestCount ("HEAD", downloadPath (id)), c.probes ? 1u : 0u) << c.name;
        EXPECT_EQ (service.requestCount ("GET", downloadPath (id)), c.downloads ? 1u : 0u) << c.name;
        if (c.probes)
        {
            // A 200 without the header records version 0: no download for a day.
            const auto record = ServerCalibrationList::readProbeRecord (ServerCalibrationList::recipeProbeFile());
            ASSERT_TRUE (record.has_value()) << c.name;
            EXPECT_EQ (record->version, 0) << c.name;
            struct stat info
            {};
            // The mask removes the file type bits and keeps the permissions: a regular file with
            // st_mode 0100600 gives 0600, readable and writable by its owner only.
            ASSERT_EQ (::stat (ServerCalibrationList::recipeProbeFile().getFullPathName().toRawUTF8(), &info), 0);
            EXPECT_EQ (info.st_mode & 07777, 0600u) << c.name;
        }
    }
}

TEST_F (ServerCalibrationListTest, ProbeRecordsTheServicesRecipeVersion)
{
    struct Case
    {
        int status;
        const char* header;
        int version;
    };
    // A 409 gives at least version 3, or the header's number when that is higher: "2" gives 3 and
    // "5" gives 5. A 200 gives the header's number as it is, and 0 without one. With another
    // status the header is ignored, so 404 with "4" gives 0.
    for (const auto& c : { Case { 409, "2", 3 }, Case { 409, "5", 5 }, Case { 409, "", 3 }, Case { 200, "2", 2 },
                           Case { 200, "", 0 }, Case { 404, "4", 0 }, Case { 0, "", 0 } })
        EXPECT_EQ (ServerCalibrationList::probedVersion (c.status, c.header), c.version) << c.status << " " << c.header;

    // A probe that finds version 2 or later starts the download at once.
    const auto id = "abcdef12-bbbb";
    auto probeAnswer = Answer::json (409, "{}");
    probeAnswer.headers.emplace_back ("X-Velko-Recipe-Version", "2");
    service.script ("HEAD", downloadPath (id), { probeAnswer });
    service.script ("GET", downloadPath (id), { Answer::bytes (200, servedBytes (id, 2)) });
    service.script ("GET", listPath, { Answer::json (200, listOf ({ { id, "completed" } })) });
    fetch();
    // fetch() may return before the whole chain of list, probe and download is done, so the test
    // waits for the file itself.
    ASSERT_TRUE (waitUntil ([id] { return findNewestLocalCalibration (id).existsAsFile(); }));
    const auto record = ServerCalibrationList::readProbeRecord (ServerCalibrationList::recipeProbeFile());
    ASSERT_TRUE (record.has_value());
    // The header said 2, but it came with a 409, so 3 is recorded.
    EXPECT_EQ (record->version, 3);
    EXPECT_EQ (service.requests ("HEAD", downloadPath (id)).at (0).header ("X-Velko-Client"), "vst_mac_test");
}

TEST_F (ServerCalibrationListTest, WalkDownloadsMissingCopiesOnceAndRefreshesFirstFormatOnes)
{
    // A fresh record with version 2 lets the list go straight to the walk, without a probe.
    writeProbe (probeNow (0, 2));
    const auto missing = "11111111-a";
    const auto refused = "22222222-b";
    const auto firstFormat = "33333333-c";
    const auto current = "44444444-d";
    // Local copies are matched by the first eight characters of the id: this one belongs to
    // 33333333-c. Being in format 1 it is due for a refresh, while the format 2 copy below is left
    // alone.
    placeCopy ("calibration_33333333_v1_20250101_000000.tessaly-recipe", 1);
    placeCopy ("calibration_44444444_v2_20250101_000000.tessaly-recipe", 2);
    service.script ("GET", downloadPath (missing), { Answer::bytes (200, servedBytes (missing, 2)) });
    service.script ("GET", downloadPath (refused), { Answer::json (409, "{}") });
    service.script ("GET", downloadPath (firstFormat), { Answer::bytes (200, servedBytes (firstFormat, 3)) });
    // Served although it should not be asked for: an unwanted download would then succeed and show
    // up in the count below.
    service.script ("GET", downloadPath (current), { Answer::bytes (200, servedBytes (current, 3)) });
    service.script ("GET", listPath, { Answer::json (200, listOf ({ { missing, "completed" }, { refused, "completed" },
                                                                      { firstFormat, "completed" }, { current, "completed" } })) });

    // The second round gives the same list again, to show what is not downloaded a second time.
    for (int round = 0; round < 2; ++round)
    {
        fetch();
        ASSERT_TRUE (waitUntil ([this] {
            // Starts as true so that the wait goes on until the message thread has really read the
            // flag. Reading it there also puts the check behind the messages already queued.
            bool running = true;
            runOnMessageThread ([this, &running] { running = list.autoDownloadRunning.load(); });
            return ! running;
        }));
        flushMessages();
    }

    EXPECT_EQ (service.requestCount ("GET", downloadPath (missing)), 1u);
    EXPECT_EQ (service.requestCount ("GET", downloadPath (refused)), 1u); // not tried again by this instance
    EXPECT_EQ (service.requestCount ("GET", downloadPath (firstFormat)), 1u);
    EXPECT_EQ (service.requestCount ("GET", downloadPath (current)), 0u);
    // The copy on disk was format 1 and the served one is format 3, so the new file is now found
    // as the newest.
    EXPECT_EQ (calibrationFileVersion (findNewestLocalCalibration (firstFormat)), 3);
    runOnMessageThread ([this] {
        // The walk keeps ids by their first eight characters, unlike updateRequiredIds below,
        // which holds the full id.
        EXPECT_TRUE (list.autoDownloadHandledIds.contains ("22222222"));
        EXPECT_TRUE (list.autoDownloadHandledIds.contains ("33333333"));
        EXPECT_TRUE (list.refreshedCalibrationIds.contains ("33333333"));
    });
    const auto updateRequired = host.eventsNamed ("onCalibrationList").back().value["updateRequiredIds"];
    ASSERT_TRUE (updateRequired.isArray());
    EXPECT_TRUE (updateRequired.getArray()->contains (juce::var (refused)));
    EXPECT_GE (host.localListRefreshes.load(), 1);
    // The gate is one instance for the whole process, so the refusal would outlast this test and
    // could affect later ones that use the same id.
    CalibrationDownloadGate::instance().clearRefusals (refused);
}
TEST_F (ServerCalibrationListTest, WalkShowsARefusedOrBrokenBodyAndAsksAgainOnlyForTheBrokenOne)
{
    writeProbe (probeNow (0, 2));
    const auto tampered = "55555555-e";
    const auto broken = "66666666-f";
    auto cut = Answer::bytes (200, servedBytes (broken, 2));
    // Announces 4096 bytes more than are sent, so a body of 10000 bytes claims 14096 and the
    // transfer ends early.
    cut.contentLength = cut.body.size() + 4096;
    // A complete file, but made for another calibration's id, so it arrives whole and is refused
    // for what it contains.
    service.script ("GET", downloadPath (tampered), { Answer::bytes (200, servedBytes ("77777777-other", 2)) });
    service.script ("GET", downloadPath (broken), { cut });
    service.script ("GET", listPath, { Answer::json (200, listOf ({ { tampered, "completed" }, { broken, "completed" } })) });

    for (int round = 0; round < 2; ++round)
    {
        fetch();
        ASSERT_TRUE (waitUntil ([this] {
            bool running = true;
            runOnMessageThread ([this, &running] { running = list.autoDownloadRunning.load(); });
            return ! running;
        }));
        flushMessages();
    }

    EXPECT_EQ (service.requestCount ("GET", downloadPath (tampered)), 1u); // not asked again by this instance
    EXPECT_EQ (service.requestCount ("GET", downloadPath (broken)), 2u);   // tried again with the next list
    // Neither the refused file nor the part of the broken one may stay in the folder.
    EXPECT_EQ (calibrations().getNumberOfChildFiles (juce::File::findFiles), 0);
    const auto other = CalibrationSelection::downloadFailureMessage (ServerCalibrationDownload::Failure::otherCalibration,
                                                                     "loaded.tessaly-recipe");
    const auto cutShort = CalibrationSelection::downloadFailureMessage (ServerCalibrationDownload::Failure::cutShort,
                                                                        "loaded.tessaly-recipe");
    // The warnings come in the order of the list. Round one gives both, and round two gives only
    // the cut short one, because the refused file is not asked for again.
    EXPECT_EQ (host.copy (host.warnings), (juce::StringArray { "Download Failed: " + other, "Download Failed: " + cutShort,
                                                               "Download Failed: " + cutShort }));
}
// A download that ends on a status or a redirect loop leaves the page as it was, but one
// line per list in the plug-in's log, naming what ended it; the next list asks again.
TEST_F (ServerCalibrationListTest, WalkLogsAFailedStatusOrRedirectLoopOnceAndAsksAgainWithTheNextList)
{
    writeProbe (probeNow (0, 2));
    struct Row
    {
        const char* id;
        Answer answer;
        std::size_t requestsPerList; // the loop: its first request and the five hops followed
        const char* said; // what the line says ended the download
    };
    auto busy = Answer::json (503, "{}");
    // Retry-After counts in seconds, so this asks for two minutes. The row still expects all three
    // attempts within one walk.
    busy.headers.push_back ({ "Retry-After", "120" });
    const char* const loopId = "99999999-h";
    std::vector<Row> rows {
        { "88888888-g", busy, 3, "the service answered HTTP 503 to each of its 3 attempts" },
        { loopId, Answer::redirect (302, service.url (downloadPath (loopId))), 6,
          "the service's redirects (HTTP 302) went round in a loop, past 5 or to an address that is not followed" },
        { "aaaaaaaa-i", Answer::json (404, "{}"), 1, "the service answered HTTP 404" },
    };
    // listOf takes an initializer_list, which a vector cannot be turned into. The array behind
    // this one lives as long as the variable itself, so using it further down is valid.
    std::initializer_list<std::pair<const char*, const char*>> listed { { rows[0].id, "completed" }, { rows[1].id, "completed" },
                                                                        { rows[2].id, "completed" } };
    for (const auto& row : rows)
        service.script ("GET", downloadPath (row.id), { row.answer });
    service.script ("GET", listPath, { Answer::json (200, listOf (listed)) });

    // Counted from 1, because requests and log lines add up over the rounds: the 503 row has 3
    // requests after round one and 6 after round two.
    for (int round = 1; round <= 2; ++round)
    {
        fetch();
        ASSERT_TRUE (waitUntil ([this] {
            bool running = true;
            runOnMessageThread ([this, &running] { running = list.autoDownloadRunning.load(); });
            return ! running;
        }));
        flushMessages();
        for (const auto& row : rows)
        {
            SCOPED_TRACE (row.id);
            EXPECT_EQ (service.requestCount ("GET", downloadPath (row.id)), row.requestsPerList * (std::size_t) round);
            const auto line = "Velko Pellisk: automatic download of calibration " + juce::String (row.id).substring (0, 8)
                              + " failed: " + row.said + "; nothing was kept";
            int times = 0;
            for (const auto& logged : host.copy (host.logLines))
                times += logged == line ? 1 : 0;
            // The whole line has to match, so a change to its wording in the plug-in fails here.
            // The complete log is printed to show what was written instead.
            EXPECT_EQ (times, round) << host.copy (host.logLines).joinIntoString ("\n");
        }
    }
    // Three rows times two rounds. Together with the counts above, this shows that nothing else
    // was logged.
    EXPECT_EQ (host.copy (host.logLines).size(), 6);
    EXPECT_TRUE (host.copy (host.warnings).isEmpty());
    EXPECT_EQ (calibrations().getNumberOfChildFiles (juce::File::findFiles), 0);
}
// A download the service refuses with 401 renews the token before each further attempt:
// three attempts, and one log line, per list that asks (a renewal starts no list here: the
// sign-in page starts lists only for a new sign-in).
TEST_F (ServerCalibrationListTest, ADownloadRefusedWith401IsAskedThreeTimesAndLoggedOncePerList)
{
    writeProbe (probeNow (0, 2));
    const auto refusedId = "bbbbbbbb-j";
    // This one answer serves all nine download requests, so a renewed token never helps.
    service.script ("GET", downloadPath (refusedId), { Answer::json (401, R"({"detail": "Not authenticated"})") });
    service.script ("GET", listPath, { Answer::json (200, listOf ({ { refusedId, "completed" } })) });
    const auto line = juce::String ("Velko Pellisk: automatic download of calibration bbbbbbbb failed: the service answered HTTP 401 "
                                    "to each of its 3 attempts; nothing was kept");

    for (std::size_t round = 1; round <= 3; ++round)
    {
        SCOPED_TRACE (round);
        // Reads the counter under the host's mutex, because workers may be renewing at the same
        // moment.
        const auto renewals = [this] {
            const std::lock_guard<std::mutex> lock (host.mutex);
            return host.renewals;
        };
        const auto renewalsBefore = renewals();
        fetch();
        ASSERT_TRUE (waitUntil ([this] {
            bool running = true;
            runOnMessageThread ([this, &running] { running = list.autoDownloadRunning.load(); });
            return ! running;
        }));
        flushMessages();
        // One list per round, so the renewals made during a download did not start another.
        EXPECT_EQ (service.requestCount ("GET", listPath), round);
        EXPECT_EQ (service.requestCount ("GET", downloadPath (refusedId)), 3 * round);
        // Only an upper limit: the test does not fix how many renewals the three attempts make.
        EXPECT_LE (renewals() - renewalsBefore, 3) << "at most a renewal per attempt";
        EXPECT_EQ (host.copy (host.logLines).size(), (int) round);
        for (const auto& logged : host.copy (host.logLines))
            EXPECT_EQ (logged, line);
    }
    EXPECT_EQ (calibrations().getNumberOfChildFiles (juce::File::findFiles), 0);
}
} // namespace
} // namespace RezovErizo::Testing
