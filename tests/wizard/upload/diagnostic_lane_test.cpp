// The diagnostic capture lane against the stand-in's resumable store: routing into the
// ready or held queue, the upload thread's sends when no measurement file waits, and what
// each refusal or failure of the service does to the capture, its pair and the lane.

#include "upload_service_fixture.h"

#include "wizard/upload/gzip_file.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::UploadManager;

constexpr const char* filesPath = "/api/measurements/m1/files";

// For diag_a.wav this gives /api/measurements/m1/files/diag_a.wav/offset. A transfer asks here how
// many bytes the service holds before it sends a PUT, so counting GETs on this path counts
// attempts even when no byte was sent.
std::string offsetPath (const std::string& key)
{
    return std::string (filesPath) + "/" + key + "/offset";
}

class DiagnosticLaneTest : public UploadServiceTest
{
public:
    void SetUp() override
    {
        UploadServiceTest::SetUp();
        restart();
        store.serve (standin, { "diag_a.wav", "diag_a.json", "diag_b.wav", "diag_c.wav", "take.wav" });
    }

    /** A manager with its own file upload, bound to m1 with the lane on. */
    void restart()
    {
        destroy();
        make (35000, true);
        // Set before the lane is enabled, so a stop cannot go uncounted. laneStops is not reset
        // here; a test that restarts and counts per case has to zero it itself.
        manager->setDiagLaneStoppedCallback ([this] { ++laneStops; });
        ASSERT_TRUE (manager->adoptExistingMeasurement ("m1"));
        manager->setDiagLaneEnabled (true);
    }

    // Writes a real file, because routing looks for it on disk. A second call with the same name
    // recreates a file that an earlier case saw deleted. The checks are EXPECTs since ASSERT
    // macros cannot be used in a function that returns a value.
    juce::File file (const juce::String& name)
    {
        const auto made = home.home().getChildFile ("diag").getChildFile (name);
        EXPECT_TRUE (made.getParentDirectory().createDirectory());
        EXPECT_TRUE (made.replaceWithText ("capture " + name));
        return made;
    }

    /** Routes a file recorded while m1 was bound (queued), or before (held). */
    bool route (const juce::File& capture, const juce::String& pairName, bool recordedUnderM1 = true)
    {
        // The epoch is read at the moment of the call, so a capture routed through this helper
        // does not belong to a discarded generation; the test for stale ones calls
        // routeDiagCapture itself. An empty measurement id marks a capture made before one was
        // bound.
        return manager->routeDiagCapture (capture.getFullPathName(), capture.getFileName(), pairName,
                                          recordedUnderM1 ? "m1" : "", manager->getDiagEpoch());
    }

    int timesLoggedStarting (const juce::String& start) const
    {
        int times = 0;
        for (const auto& line : logger.snapshot().lines)
            times += line.message.startsWith (start) ? 1 : 0;
        return times;
    }

    // The expected lines carry an em dash as UTF-8 bytes, which juce::String's plain const char*
    // constructor does not accept, as it is meant for ASCII.
    static juce::String dashed (const char* text) { return juce::String::fromUTF8 (text); }

    StandinResumableStore store { filesPath };
    std::atomic<int> laneStops { 0 };
};

TEST_F (DiagnosticLaneTest, ARefusalStopsTheLaneDeletingEveryCaptureAndCallingBackOnce)
{
    signIn (account.accessToken());
    // The first capture's offset query is held open for 500 ms. If it were answered at once, the
    // lane could stop before b and c are routed, and their route() calls would return false.
    auto refused = StandinAnswer::json (404, R"({"detail": "gone"})");
    refused.delayMs = 500; // the rest is routed meanwhile
    store.faultOffsets ("diag_a.wav", { refused });
    const auto a = file ("diag_a.wav");
    const auto aSidecar = file ("diag_a.json");
    const auto b = file ("diag_b.wav");
    const auto c = file ("diag_c.wav");
    // The shared pair name ties the sidecar to its audio. When the refusal arrives, diag_a.wav is
    // being sent, b is queued and c is held, so the stop has to clear all three places.
    EXPECT_TRUE (route (a, "a"));
    EXPECT_TRUE (route (aSidecar, "a"));
    EXPECT_TRUE (route (b, "b"));
    EXPECT_TRUE (route (c, "c", false)); // held

    // The checks below read files, queues and the counter without waiting, so the deletions, the
    // purges and the callback must be finished by the time this line is logged.
    ASSERT_TRUE (waitUntil ([&] { return logged ("Diag lane stopped for this session"); }));
    EXPECT_TRUE (logged (dashed ("Diag lane stopping \xe2\x80\x94 HTTP 404 on diag_a.wav")));
    EXPECT_TRUE (logged (dashed ("Diag: purging queued diag_b.wav \xe2\x80\x94 the session it was captured for has been released")));
    EXPECT_TRUE (logged (dashed ("Diag: purging held diag_c.wav \xe2\x80\x94 the session it was captured for has been released")));
    // Four files but two purge lines: diag_a.wav is named by the stopping line, its sidecar by
    // none, and diag_b.wav and diag_c.wav by one each.
    EXPECT_EQ (timesLoggedStarting ("Diag: purging"), 2); // the partner goes without a line
    EXPECT_EQ (laneStops.load(), 1);
    for (const auto& capture : { a, aSidecar, b, c })
        EXPECT_FALSE (capture.existsAsFile()) << capture.getFileName();
    EXPECT_TRUE (manager->queuedDiagCaptures().empty());
    EXPECT_TRUE (manager->heldDiagCapturesNow().empty());

    // No further capture of the session is taken.
    const auto later = file ("diag_b.wav");
    EXPECT_FALSE (route (later, "b"));
    EXPECT_TRUE (logged (dashed ("Diag: dropping diag_b.wav \xe2\x80\x94 the lane is stopped")));
    EXPECT_FALSE (later.existsAsFile());
    EXPECT_EQ (standin.requestCount ("GET", offsetPath ("diag_b.wav")), 0u);
    EXPECT_EQ (laneStops.load(), 1);
}

TEST_F (DiagnosticLaneTest, FailuresAndMissingSessionsEndInADropAfterTheirAllowance)
{
    struct Case
    {
        const char* name;
        bool signedIn;
        const char* dropLine;
        // Serves both as the number of 500 answers scripted and as the number of queries expected:
        // with 15 faults, a sixteenth query would get past them and break the count.
        size_t offsetQueries;
    };
    const Case cases[] = {
        // Three uploads of five attempts each (500 is not retried by the request itself).
        { "failing service", true, "Diag upload dropped (no attempts left): diag_a.wav", 15 },
        { "no token", false, "Diag upload dropped (deferred 60 times without a usable session): diag_a.wav", 0 },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        restart();
        if (entry.signedIn)
            signIn (account.accessToken());
        else
            runOnMessageThread ([this] { service->signOut(); });
        flushMessages();
        standin.clearRequests();
        store.faultOffsets ("diag_a.wav", std::vector<StandinAnswer> (entry.offsetQueries, StandinAnswer::json (500, "{}")));
        const auto capture = file ("diag_a.wav");
        ASSERT_TRUE (route (capture, {}));
        ASSERT_TRUE (waitUntil ([&] { return logged (entry.dropLine); }, 60000));
        EXPECT_TRUE (waitUntil ([&] { return ! capture.existsAsFile(); })); // deleted after the line
        // Without a token the count is 0, as the capture is deferred before a request is made. In
        // both cases no PUT follows, because bytes are sent after the offset is known, and a
        // dropped capture leaves the lane running.
        EXPECT_EQ (standin.requestCount ("GET", offsetPath ("diag_a.wav")), entry.offsetQueries);
        EXPECT_EQ (standin.requestCount ("PUT", std::string (filesPath) + "/diag_a.wav"), 0u);
        EXPECT_EQ (laneStops.load(), 0);
    }
}

TEST_F (DiagnosticLaneTest, EachAnswerOfTheServiceDecidesTheCaptureByItsKind)
{
    signIn (account.accessToken());
    const auto reopen = StandinAnswer::json (409, R"({"detail": {"code": "reopen_required"}})");
    struct Case
    {
        const char* name;
        std::vector<StandinAnswer> offsetFaults;
        std::vector<StandinAnswer> putFaults;
        bool fullCopyHeld;
        // Null where the capture is expected to get through; the test then waits for the complete
        // copy instead of a log line. The other lines differ from case to case, so one logged
        // earlier cannot satisfy a later wait.
        const char* line;
        bool laneStops;
        bool stored;
    };
    // Answers about the measurement (409 reopen_required, 410) stop the lane. Answers about one
    // file (413, or a copy that is already whole) cost that file and leave the lane running. A 429
    // is retried, so one scripted 429 ends in a stored copy.
    const Case cases[] = {
        { "reopen asked", { reopen }, {}, false, "Diag lane stopping \xe2\x80\x94 HTTP 409 reopen_required on diag_a.wav", true, false },
        { "gone", { StandinAnswer::json (410, "{}") }, {}, false, "Diag lane stopping \xe2\x80\x94 HTTP 410 on diag_a.wav", true, false },
        { "full copy held", {}, {}, true, "Diag upload dropped (stale server partial): diag_a.wav", false, false },
        { "refused file", {}, { StandinAnswer::json (413, R"({"detail": {"code": "too_big"}})") }, false,
          "Diag upload dropped (HTTP 413 too_big): diag_a.wav", false, false },
        { "busy, then taken", { StandinAnswer::json (429, "{}") }, {}, false, nullptr, false, true },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        restart();
        laneStops = 0;
        // The cases share one key, so bytes kept from an earlier case would change the offset the
        // service reports in this one.
        store.drop ("diag_a.wav");
        store.faultOffsets ("diag_a.wav", entry.offsetFaults);
        store.faultPuts ("diag_a.wav", entry.putFaults);
        standin.clearRequests();
        const auto capture = file ("diag_a.wav");
        if (entry.fullCopyHeld)
        {
            // What is sent is the gzip form, so the planted copy has to be compressed the same way
            // for its length to equal the whole upload. The store does not count it as complete,
            // and the lane gives the capture up instead of completing it.
            juce::MemoryBlock whole;
            ASSERT_TRUE (Wizard::gzipFileToMemory (capture, whole));
            store.hold ("diag_a.wav", std::string (static_cast<const char*> (whole.getData()), whole.getSize()));
        }
        ASSERT_TRUE (route (capture, {}));
        if (entry.line != nullptr)
            ASSERT_TRUE (waitUntil ([&] { return logged (dashed (entry.line)); }, 30000));
        else
            ASSERT_TRUE (waitUntil ([&] { return store.isComplete ("diag_a.wav"); }, 30000));
        EXPECT_TRUE (waitUntil ([&] { return ! capture.existsAsFile(); }));
        // The capture's file goes before the lane's callback runs.
        EXPECT_TRUE (waitUntil ([&] { return laneStops.load() == (entry.laneStops ? 1 : 0); }));
        EXPECT_EQ (store.isComplete ("diag_a.wav"), entry.stored);
        // A capture is never healed: no reopen, no delete of the service's copy.
        EXPECT_EQ (standin.requestCount ("POST", "/api/measurements/m1/reopen-for-resume"), 0u);
        EXPECT_EQ (standin.requestCount ("DELETE", std::string (filesPath) + "/diag_a.wav"), 0u);
    }
}

TEST_F (DiagnosticLaneTest, AMeasurementFileGoesBeforeACaptureOnHold)
{
    // Set ahead of restart(), so that the manager under test is built with the longer hold. Three
    // seconds leave time to queue the take while the capture waits for its next upload.
    diagRetryHoldMs = 3000;
    restart();
    signIn (account.accessToken());
    // Five 500s use up the five attempts of one upload. The capture then waits out the hold, and
    // its next upload meets no fault.
    store.faultOffsets ("diag_a.wav", std::vector<StandinAnswer> (5, StandinAnswer::json (500, "{}")));
    const auto capture = file ("diag_a.wav");
    ASSERT_TRUE (route (capture, {}));
    ASSERT_TRUE (waitUntil ([&] { return standin.requestCount ("GET", offsetPath ("diag_a.wav")) == 5; }, 30000));
    const auto take = file ("take.wav");
    manager->queueUpload (take.getFullPathName(), "p", "Left", "take");
    ASSERT_TRUE (waitUntil ([&] { return store.isComplete ("diag_a.wav"); }, 30000));
    ASSERT_TRUE (store.isComplete ("take.wav"));
    // PUTs alone show the order of sending; the capture's first offset queries came before the
    // take was even queued.
    std::vector<std::string> paths;
    for (const auto& request : standin.requests())
        if (request.method == "PUT")
            paths.push_back (request.path);
    const std::vector<std::string> expected { std::string (filesPath) + "/take.wav", std::string (filesPath) + "/diag_a.wav" };
    EXPECT_EQ (paths, expected);
    EXPECT_TRUE (waitUntil ([&] { return ! capture.existsAsFile(); })); // uploaded, then deleted
}

TEST_F (DiagnosticLaneTest, RoutingQueuesHoldsOrDropsAndAPairLeavesTogether)
{
    signIn (account.accessToken());
    struct Case
    {
        const char* name;
        juce::String capturedUnder;
        bool laneOn;
        bool staleGeneration;
        bool fileGone;
        const char* reason;
    };
    const Case cases[] = {
        { "another measurement", "m0", true, false, false, "captured under measurement 'm0', session now 'm1'" },
        { "lane off", "m1", false, false, false, "the lane is off for this session" },
        { "purged generation", "", true, true, false, "the parked generation it belongs to has been discarded" },
        { "file gone", "m1", true, false, true, "its local file is gone" },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        // Read before the purge, so in the stale case the capture below arrives with an epoch that
        // is no longer current, while the partner, routed through route(), gets the new one.
        const auto generation = manager->getDiagEpoch();
        if (entry.staleGeneration)
            manager->purgeHeldDiagCaptures();
        // A partner held under the same pair name leaves with the dropped capture.
        const auto partner = file ("diag_b.wav");
        EXPECT_TRUE (route (partner, "pair", false));
        ASSERT_EQ (manager->heldDiagCapturesNow().size(), 1u);
        manager->setDiagLaneEnabled (entry.laneOn);
        const auto capture = file ("diag_a.wav");
        if (entry.fileGone)
            capture.deleteFile();
        EXPECT_FALSE (manager->routeDiagCapture (capture.getFullPathName(), "diag_a.wav", "pair", entry.capturedUnder, generation));
        EXPECT_TRUE (logged (juce::String ("Diag: dropping diag_a.wav ") + dashed ("\xe2\x80\x94 ") + entry.reason));
        EXPECT_FALSE (capture.existsAsFile());
        EXPECT_FALSE (partner.existsAsFile());
        EXPECT_TRUE (manager->heldDiagCapturesNow().empty());
        manager->setDiagLaneEnabled (true);
    }
    EXPECT_EQ (standin.requestCount ("GET", offsetPath ("diag_a.wav")), 0u);

    // Held until the flush for the bound measurement; a pair one of whose files vanished
    // meanwhile is dropped whole.
    const auto held = file ("diag_a.wav");
    const auto first = file ("diag_b.wav");
    const auto second = file ("diag_a.json");
    EXPECT_TRUE (route (held, {}, false));
    EXPECT_TRUE (logged (dashed ("Diag: holding diag_a.wav \xe2\x80\x94 captured before this session's row existed (O1)")));
    EXPECT_TRUE (route (first, "pair", false));
    EXPECT_TRUE (route (second, "pair", false));
    second.deleteFile();
    manager->flushHeldDiagCaptures ("m2"); // not the bound one: nothing changes
    manager->flushHeldDiagCaptures ({});
    // Still three entries although diag_a.json is gone: a held file is looked for again when the
    // matching flush runs, not before.
    EXPECT_EQ (manager->heldDiagCapturesNow().size(), 3u);
    runOnMessageThread ([&] { manager->flushHeldDiagCaptures ("m1"); });
    // One line for each file of the broken pair, the vanished diag_a.json included. diag_a.wav was
    // held without a pair name, so it goes up on its own.
    EXPECT_EQ (timesLoggedStarting (dashed ("Diag: dropping held ")), 2);
    EXPECT_TRUE (logged (dashed ("Diag: dropping held diag_b.wav \xe2\x80\x94 the pair did not survive the session's create")));
    EXPECT_FALSE (first.existsAsFile());
    ASSERT_TRUE (waitUntil ([&] { return store.isComplete ("diag_a.wav"); }));
    EXPECT_TRUE (waitUntil ([&] { return ! held.existsAsFile(); }));
    EXPECT_TRUE (manager->heldDiagCapturesNow().empty());

    // Captured before any measurement, now that the lane belongs to m1: queued at once.
    const auto after = file ("diag_c.wav");
    EXPECT_TRUE (route (after, {}, false));
    EXPECT_TRUE (waitUntil ([&] { return store.isComplete ("diag_c.wav"); }));
    EXPECT_EQ (standin.requestCount ("PUT", std::string (filesPath) + "/diag_b.wav"), 0u);
}
} // namespace

namespace
{
TEST_F (DiagnosticLaneTest, AHeldCaptureIsQueuedOrDroppedAsTheCreateSetTheLane)
{
    signIn (account.accessToken());
    struct Case
    {
        const char* name;
        bool laneOn;
        bool queued;
    };
    for (const auto& c : { Case { "lane on", true, true }, Case { "lane off", false, false } })
    {
        SCOPED_TRACE (c.name);
        restart();
        const auto capture = file ("diag_c.wav");
        ASSERT_TRUE (route (capture, "c", false));
        ASSERT_EQ (manager->heldDiagCapturesNow().size(), 1u);
        // The capture was held with the lane on; this sets the state the flush finds, and that
        // state decides between queueing and deletion.
        manager->setDiagLaneEnabled (c.laneOn);
        runOnMessageThread ([&] { manager->flushHeldDiagCaptures ("m1"); });
        EXPECT_TRUE (manager->heldDiagCapturesNow().empty());
        if (c.queued)
        {
            EXPECT_TRUE (waitUntil ([&] { return store.isComplete ("diag_c.wav"); }));
        }
        else
        {
            EXPECT_FALSE (capture.existsAsFile());
            EXPECT_TRUE (manager->queuedDiagCaptures().empty());
        }
        store.drop ("diag_c.wav");
    }
}
} // namespace

namespace
{
TEST_F (DiagnosticLaneTest, TheRecordSinkRoutesWhileTheManagerLivesAndNeverAfter)
{
    const auto sink = manager->diagRecordSink();
    // The measurement and lane the records are stamped with when made.
    const auto measurement = manager->getMeasurementId();
    const auto epoch = manager->getDiagEpoch();

    // Refused audio takes its sidecar with it.
    manager->setDiagLaneEnabled (false);
    const auto audio = file ("diag_a.wav");
    const auto sidecar = file ("diag_a.json");
    // True although both files are dropped: it reports that the manager handled the record, not
    // that the record was queued. The fixture's route(), by contrast, returns false for a drop.
    EXPECT_TRUE (sink.routeRecord (audio, sidecar, "1767000000123_7", measurement, epoch));
    EXPECT_FALSE (audio.existsAsFile());
    EXPECT_FALSE (sidecar.existsAsFile());

    // The archiver's worker keeps handing records over while the manager goes.
    std::atomic<int> routed { 0 };
    std::atomic<bool> refused { false };
    std::thread worker ([&] {
        const auto folder = home.home().getChildFile ("diag");
        while (! refused)
        {
            // These files do not exist, so a record is disposed of without an upload and the loop
            // turns quickly. It ends with the first refusal, which destroy() brings about.
            if (sink.routeRecord (folder.getChildFile ("gone.wav"), folder.getChildFile ("gone.json"), "0_1", measurement, epoch))
                ++routed;
            else
                refused = true;
        }
    });
    // One record has to get through first, so that destroy() meets a worker that is really handing
    // records over.
    ASSERT_TRUE (waitUntil ([&] { return routed.load() > 0; }));
    destroy();
    worker.join();
    EXPECT_TRUE (refused.load());

    const auto keptAudio = file ("diag_b.wav");
    const auto keptSidecar = file ("diag_b.json");
    EXPECT_FALSE (sink.routeRecord (keptAudio, keptSidecar, "1767000000124_8", measurement, epoch));
    EXPECT_TRUE (keptAudio.existsAsFile()) << "with the manager gone both files stay for the next session";
    EXPECT_TRUE (keptSidecar.existsAsFile());
    EXPECT_FALSE (Wizard::DiagRecordSink().routeRecord (keptAudio, keptSidecar, "x", measurement, epoch));
}
} // namespace
