// The host's telemetry service on virtual clocks: the state file's reading rules and first
// write, the flag document's readings and the next uptime check they give, the day's failure
// budget across a restart, the restart-loop watch, the worker's bound and a destruction with
// a job in flight, and the time stamps against date(1).

#include "desktop/telemetry/vasq_telemetry.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::telemetry;

// Drives the telemetry service through its bundle of callbacks, so a test sets clocks, consent and
// the flag answer in a Rig and then calls the service directly. Rig's posts run inline: a fetch,
// its answer and the state change are over when the call returns, and the checks can follow at
// once. The state file is the only thing that passes from one Rig to the next, which is how a
// restart is played. The worker test takes the bundle but leaves the worker empty, so there the
// service's own thread runs. HostLog is shared by the whole process and is reset around the test
// that reads it.
constexpr std::int64_t day0 = 1767225600000; // 2026-01-01T00:00:00Z

juce::String run (const juce::String& command)
{
    juce::ChildProcess child;
    if (! child.start (command))
        return "(did not start)";
    // Reads to the end of the output before waiting, since a child with a full pipe would block
    // and never exit. JUCE collects the error stream too, so a failing command shows its message
    // in the comparison.
    const auto out = child.readAllProcessOutput();
    child.waitForProcessToFinish (60000);
    return out.trim();
}

juce::String flagDocument (const juce::String& state, std::int64_t asOf, const juce::String& until = {})
{
    // The reason is 20 characters long on purpose, so that the readings can show it being cut.
    // "until" is left out altogether when it is empty, as in an open document.
    return "{\"schema\":1,\"asOf\":\"" + isoTimestamp (asOf) + "\",\"vasqPerformance\":{\"state\":\"" + state + "\""
         + (until.isNotEmpty() ? ",\"until\":\"" + until + "\"" : juce::String()) + ",\"reason\":\"maintenance window x\"}}";
}

/** A service on virtual clocks whose worker and message posts run inline, with a scripted flag. */
struct Rig
{
    std::int64_t monotonic = 5'000;
    // One hour into the UTC day, so the next day starts 23 hours ahead.
    std::int64_t epoch = day0 + 3'600'000;
    bool consent = true;
    HttpResult flag { 200, {} };
    int fetches = 0;
    juce::File stateFile;
    // Declared last and so destroyed first: the callbacks in its bundle read the fields above
    // through this.
    std::unique_ptr<VasqTelemetry> service;

    // The document is dated by the rig's own clock. A test that moves epoch far has to build the
    // body again, or the document ages with it.
    explicit Rig (juce::File file = {}) : stateFile (file) { flag.body = flagDocument ("open", epoch); }

    VasqTelemetry::Deps deps()
    {
        VasqTelemetry::Deps d;
        d.hasConsent = [this] { return consent; };
        d.consentAnswered = [] { return true; };
        d.monotonicMs = [this] { return monotonic; };
        d.epochMs = [this] { return epoch; };
        d.flagEndpoint = "http://127.0.0.1:9/flag";
        // Counts the requests, so a test can tell a reused reading from a new one.
        d.fetchText = [this] (const juce::String&) {
            ++fetches;
            return flag;
        };
        d.runOnWorker = [] (VasqTelemetry::Job job) { job(); };
        d.runOnMessageThread = [] (VasqTelemetry::Job job) { job(); };
        // Does nothing, so the service cannot change the ring capacity that a test has set in
        // HostLog.
        d.setLogRingEnabled = [] (bool) {};
        // A fixed delay in place of a random one, which lets the next check time be compared
        // exactly.
        d.randomDelayMs = [] { return (std::int64_t) 1234; };
        d.stateFile = stateFile;
        d.buildNote = "release build";
        d.build = "1.0.0198";
        return d;
    }

    VasqTelemetry& make()
    {
        service = std::make_unique<VasqTelemetry> (deps());
        return *service;
    }
};

TEST (VasqTelemetryStateFile, ReadingRules)
{
    RezovErizo::Testing::TempHome home;
    const auto file = home.home().getChildFile ("telemetry_state.json");
    struct Case
    {
        const char* json;
        const char* id;
        const char* build;
        std::int64_t epoch;
        const char* day;
        int count;
    };
    // First, a count of 2500000 is capped at 1000000. Second, an id in capitals is refused, an
    // epoch of 1.5 reads as 0, the day is cut to 10 characters and a count of -3 becomes 0. Third,
    // an id whose third group starts with 3 instead of 4 is refused, and a build of 36 characters
    // is cut to 32. An array or broken JSON gives the empty state.
    const Case cases[] = {
        { R"({"installId":"0f8fad5b-d9cb-469f-a165-70867728950e","perfSentBuild":"1.0.0198","perfSentEpoch":1767225600,
             "failSent":{"day":"2026-01-01","count":2500000}})",
          "0f8fad5b-d9cb-469f-a165-70867728950e", "1.0.0198", 1767225600, "2026-01-01", 1000000 },
        { R"({"installId":"0F8FAD5B-D9CB-469F-A165-70867728950E","perfSentEpoch":1.5,"failSent":{"day":"2026-01-01T00","count":-3}})",
          "", "", 0, "2026-01-01", 0 },
        { R"({"installId":"0f8fad5b-d9cb-369f-a165-70867728950e","perfSentBuild":"123456789012345678901234567890123456"})", "",
          "12345678901234567890123456789012", 0, "", 0 },
        { R"([1, 2])", "", "", 0, "", 0 },
        { R"({"installId": )", "", "", 0, "", 0 },
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE (file.replaceWithText (c.json));
        const auto v = readStateFile (file);
        EXPECT_EQ (v.installId, c.id) << c.json;
        EXPECT_EQ (v.perfSentBuild, c.build) << c.json;
        EXPECT_EQ (v.perfSentEpoch, c.epoch) << c.json;
        EXPECT_EQ (v.failSentDay, c.day) << c.json;
        EXPECT_EQ (v.failSentCount, c.count) << c.json;
    }
    // An absent file reads like an empty state and is no error.
    file.deleteFile();
    EXPECT_TRUE (readStateFile (file).installId.isEmpty());
}

TEST (VasqTelemetryStateFile, FirstConsentedStartWritesANewIdAndLogs)
{
    RezovErizo::Testing::TempHome home;
    const auto file = home.home().getChildFile ("Vasq/telemetry_state.json");
    HostLog::resetForTests();
    HostLog::setRingCapacity (50);
    Rig rig (file);
    // A 503 leaves the mode at 1. An open flag would already raise it to 2 during start.
    rig.flag = { 503, {} };
    auto& service = rig.make();
    EXPECT_FALSE (file.exists()); // construction never writes
    service.start();
    EXPECT_EQ (service.mode, 1);
    EXPECT_EQ (service.why, "release build");
    ASSERT_TRUE (file.existsAsFile());
    const auto text = file.loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n"));
    // With the CR LF pairs taken out no lone line feed may remain, which rules out mixed line
    // ends.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));
    // Python keeps the keys in file order, so list(d) checks the order as well as the names.
    // Comparing str(u) with the text demands the lower-case hyphenated form, because uuid.UUID
    // also accepts other spellings.
    const auto script = "import json,sys,uuid; d=json.load(open(sys.argv[1])); "
                        "assert list(d)==['schema','installId','perfSentBuild','perfSentEpoch','failSent'], list(d); "
                        "assert d['schema']==1 and d['perfSentBuild']=='' and d['perfSentEpoch']==0; "
                        "assert d['failSent']=={'day':'','count':0}; u=uuid.UUID(d['installId']); "
                        "assert u.version==4 and str(u)==d['installId']; print('ok')";
    juce::ChildProcess python;
    ASSERT_TRUE (python.start (juce::StringArray { "/usr/bin/python3", "-c", script, file.getFullPathName() }));
    EXPECT_EQ (python.readAllProcessOutput().trim(), "ok");
    EXPECT_EQ (service.installId, readStateFile (file).installId);

    bool logged = false;
    // Compared by the end of the line, so whatever a log line carries in front of its text does
    // not matter.
    for (const auto& line : HostLog::recentLines())
        logged = logged || line.endsWith ("[telemetry] on (release build); reading the performance flag");
    EXPECT_TRUE (logged);
    HostLog::resetForTests();

    // A second service keeps the id; without consent nothing starts.
    Rig again (file);
    again.consent = false;
    auto& off = again.make();
    // Checked before start: the constructor has already read the id from the file.
    EXPECT_EQ (off.installId, service.installId);
    off.start();
    EXPECT_FALSE (off.started);
    EXPECT_EQ (off.why, "no diagnostics consent");
}

TEST (VasqTelemetryFlag, DocumentReadings)
{
    const auto now = day0 + 86'400'000;
    struct Case
    {
        HttpResult answer;
        int state;
        std::int64_t until;
    };
    // The last three unparseable documents each differ from a good one in a single point or are no
    // JSON at all: a state outside the known words, a schema of 1.0 where the integer 1 is wanted,
    // and plain text. The one before them has a fraction in its asOf time.
    const Case cases[] = {
        { { 200, flagDocument ("open", now - 3'600'000) }, FlagReading::open, 0 },
        { { 200, flagDocument ("closed", now, isoTimestamp (now + 10'800'000)) }, FlagReading::closed, now + 10'800'000 },
        { { 200, flagDocument ("open", now - 27 * 3'600'000) }, FlagReading::stale, 0 },
        { { 404, {} }, FlagReading::unreachable, 0 },
        { { 200, flagDocument ("open", now).replace ("Z\",", ".000Z\",") }, FlagReading::unparseable, 0 },
        { { 200, flagDocument ("half", now) }, FlagReading::unparseable, 0 },
        { { 200, flagDocument ("open", now).replace ("\"schema\":1", "\"schema\":1.0") }, FlagReading::unparseable, 0 },
        { { 200, "not json" }, FlagReading::unparseable, 0 },
    };
    for (const auto& c : cases)
    {
        const auto r = parseFlagDocument (c.answer, now);
        EXPECT_EQ (r.state, c.state) << c.answer.body;
        EXPECT_EQ (r.until, c.until) << c.answer.body;
        // A stale document still yields its reason, cut to 16 characters: "maintenance window x"
        // becomes "maintenance wind". The readings that failed carry none.
        if (c.state <= FlagReading::closed || c.state == FlagReading::stale)
            EXPECT_EQ (r.reason, "maintenance wind");
        else
            EXPECT_TRUE (r.reason.isEmpty());
    }
}

TEST (VasqTelemetryFlag, ClosedReadingsMoveTheNextUptimeCheck)
{
    struct Case
    {
        std::int64_t untilAhead;
        std::int64_t nextAhead; // from now, before the delay
    };
    const Case cases[] = {
        { 3 * 3'600'000, 3 * 3'600'000 },   // until + delay
        { 2 * 86'400'000, 26 * 3'600'000 }, // now + 26 h + delay
    };
    for (const auto& c : cases)
    {
        Rig rig;
        // The 503 at start gives no reading that could be reused, so checkUptime below asks again
        // and gets the closed document.
        rig.flag = { 503, {} };
        auto& service = rig.make();
        service.start();
        // Two hours of monotonic time is the uptime at which the snapshot falls due. The wall
        // clock stays put, so the expected times still count from rig.epoch.
        rig.monotonic += 7'200'000;
        rig.flag = { 200, flagDocument ("closed", rig.epoch, isoTimestamp (rig.epoch + c.untilAhead)) };
        service.checkUptime();
        EXPECT_EQ (service.lastFlag.state, FlagReading::closed);
        // From 01:00 a closing of 3 hours gives 04:00 plus 1234 ms. One of 48 hours is held to 26,
        // so the service looks again at 03:00 the next day.
        EXPECT_EQ (service.nextFlagCheckMs, rig.epoch + c.nextAhead + 1234);
        // Reused without a request while it holds.
        const auto fetches = rig.fetches;
        int seen = -1;
        service.readFlag ([&] (const FlagReading& r) { seen = r.state; });
        EXPECT_EQ (seen, FlagReading::closed);
        EXPECT_EQ (rig.fetches, fetches);
    }
    // An unreachable flag waits for the next UTC day.
    Rig rig;
    rig.flag = { 404, {} };
    auto& service = rig.make();
    service.start();
    rig.monotonic += 7'200'000;
    service.checkUptime();
    EXPECT_EQ (service.nextFlagCheckMs, day0 + 86'400'000 + 1234);
    // An open one queues the snapshot once.
    rig.flag = { 200, flagDocument ("open", rig.epoch) };
    // The wall clock jumps to the moment the check falls due, and the body is then built again so
    // that its asOf agrees with it.
    rig.epoch = service.nextFlagCheckMs;
    rig.flag.body = flagDocument ("open", rig.epoch);
    service.checkUptime();
    EXPECT_TRUE (service.uptimeSnapshotDone);
    EXPECT_EQ (service.mode, 2);
}

TEST (VasqTelemetryFailures, FiveADayAlsoAfterARestart)
{
    RezovErizo::Testing::TempHome home;
    const auto file = home.home().getChildFile ("telemetry_state.json");
    {
        Rig rig (file);
        auto& service = rig.make();
        service.start();
        // The failures are 60 s apart and differ in their detail, so neither the spacing nor the
        // repeat rule refuses one. Only the day's limit stops the sixth, "error 5", which is not
        // recorded as seen either.
        for (int i = 0; i < 6; ++i)
        {
            rig.monotonic += 60'000;
            service.noteFailure ("engine_start_failed", "error " + juce::String (i));
        }
        EXPECT_EQ (service.failSentCount, 5);
        EXPECT_EQ (service.failSentDay, "2026-01-01");
        EXPECT_EQ (service.failureBudget.seenToday.count ("failure|engine_start_failed|error 5"), 0u);
    }
    Rig rig (file);
    auto& service = rig.make();
    EXPECT_EQ (service.failSentCount, 5);
    service.start();
    rig.monotonic += 60'000;
    // A subtype and detail not used before, so the count read back from the file is the only
    // ground for refusing it.
    service.noteFailure ("tap_permission_stuck", "unanswered");
    EXPECT_EQ (service.failSentCount, 5);
    EXPECT_EQ (readStateFile (file).failSentCount, 5);
    // The next UTC day admits again.
    rig.epoch += 86'400'000;
    rig.flag.body = flagDocument ("open", rig.epoch);
    service.noteFailure ("tap_permission_stuck", "unanswered");
    EXPECT_EQ (service.failSentCount, 1);
    EXPECT_EQ (readStateFile (file).failSentDay, "2026-01-02");
}

// Two rules meet here: 60 s between failures of one subtype, and each detail once a day.
TEST (VasqTelemetryFailures, SpacingDetailsAndClosedFlags)
{
    Rig rig;
    auto& service = rig.make();
    service.start();
    service.noteFailure ("engine_start_failed", "a");
    rig.monotonic += 30'000;
    service.noteFailure ("engine_start_failed", "b"); // within 60 s
    EXPECT_EQ (service.failSentCount, 1);
    rig.monotonic += 31'000;
    service.noteFailure ("engine_start_failed", "a"); // same detail today
    EXPECT_EQ (service.failSentCount, 1);
    // Admitted at the same instant at which "a" was refused, so a refusal does not start the 60 s
    // anew. The "b" turned down earlier was not marked as seen either.
    service.noteFailure ("engine_start_failed", "b");
    EXPECT_EQ (service.failSentCount, 2);
    service.noteFailure ("made_up", "x"); // normalised to other|other
    EXPECT_EQ (service.failureBudget.seenToday.count ("other|other|x"), 1u);

    // A closed flag stamps the key: the same failure 30 s later is not even tried.
    Rig closed;
    closed.flag.body = flagDocument ("closed", closed.epoch, isoTimestamp (closed.epoch + 60'000));
    auto& off = closed.make();
    off.start();
    off.noteFailure ("engine_start_failed", "a");
    EXPECT_EQ (off.failSentCount, 0);
    EXPECT_EQ (off.failureBudget.lastByKey["failure|engine_start_failed"], 5'000);
    closed.monotonic += 30'000;
    off.noteFailure ("engine_start_failed", "b"); // refused before the flag is asked: the stamp stays
    EXPECT_EQ (off.failureBudget.lastByKey["failure|engine_start_failed"], 5'000);
    EXPECT_EQ (off.failSentCount, 0);
}

TEST (VasqTelemetryRestarts, FiveInTenMinutesNoteOneLoop)
{
    struct Case
    {
        int restarts;
        std::int64_t spacing;
        bool loop;
    };
    // Five restarts 120 s apart span 480 s and make a loop. Four are too few at any speed. Five at
    // 150001 ms span 600004 ms, just over the ten minutes, because five restarts have four gaps.
    const Case cases[] = { { 5, 120'000, true }, { 4, 1'000, false }, { 5, 150'001, false } };
    for (const auto& c : cases)
    {
        Rig rig;
        auto& service = rig.make();
        service.start();
        for (int i = 0; i < c.restarts; ++i)
        {
            if (i > 0)
                rig.monotonic += c.spacing;
            service.noteRestart();
        }
        EXPECT_EQ (service.failureBudget.seenToday.count ("failure|engine_restart_loop|5 restarts in 10 min"), c.loop ? 1u : 0u);
        // Noting a loop empties the list, so the next one needs five new restarts.
        EXPECT_EQ (service.restartTimes.empty(), c.loop);
    }
}

TEST (VasqTelemetryWorker, HoldsEightJobsAndDropsAJobWaitingAtDestruction)
{
    // These outlive the service in the inner block, because its worker and the posted jobs still
    // use them while it is being destroyed.
    juce::WaitableEvent running, release;
    std::vector<VasqTelemetry::Job> posted;
    int callbacks = 0;
    {
        Rig rig;
        auto deps = rig.deps();
        // An empty runOnWorker makes the service use its own thread and its bounded queue.
        deps.runOnWorker = nullptr;
        deps.runOnMessageThread = [&] (VasqTelemetry::Job job) { posted.push_back (std::move (job)); };
        deps.fetchText = [&] (const juce::String&) {
            running.signal();
            release.wait (120000); // a hang guard only: cancelHttp releases it
            return HttpResult();
        };
        deps.cancelHttp = [&] { release.signal(); };
        VasqTelemetry service (deps);
        // Set by hand, since start would read the flag itself and take the worker before this test
        // does.
        service.started = true;
        service.readFlag ([&] (const FlagReading&) { ++callbacks; });
        // Once the first job is running it no longer takes a place in the queue, so exactly eight
        // more fit and the ninth is refused.
        ASSERT_TRUE (running.wait (120000));
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE (service.postToWorker ([] {}));
        EXPECT_FALSE (service.postToWorker ([] {}));
        int fallback = -1;
        service.readFlag ([&] (const FlagReading& r) { fallback = r.state; }); // a full queue answers at once
        EXPECT_EQ (fallback, FlagReading::unreachable);
    }
    // Whatever was posted runs only now, after the service is gone, and must not reach the
    // callback.
    for (auto& job : posted)
        job();
    EXPECT_EQ (callbacks, 0);
}

TEST (VasqTelemetryTime, IsoTimestampsMatchDate)
{
    // The start of the epoch, 29 February 2000, the last second of 2025, the present, and 1
    // January 2100.
    for (const std::int64_t seconds : { (std::int64_t) 0, (std::int64_t) 951782400, (std::int64_t) 1767225599,
                                        (std::int64_t) (juce::Time::currentTimeMillis() / 1000), (std::int64_t) 4102444800 })
    {
        const auto expected = run ("date -u -d @" + juce::String (seconds) + " +%Y-%m-%dT%H:%M:%SZ");
        // The extra 999 ms must be cut off and not rounded up to the next second.
        EXPECT_EQ (isoTimestamp (seconds * 1000 + 999), expected);
        // 946684800 is the start of the year 2000. Earlier times are written out but read back as
        // 0, the answer for a refused text.
        if (seconds >= 946684800)
            EXPECT_EQ (parseIsoUtc (expected), seconds * 1000);
    }
    EXPECT_EQ (parseIsoUtc ("2026-02-30T00:00:00Z"), parseIsoUtc ("2026-03-02T00:00:00Z")); // rolls over
    EXPECT_EQ (parseIsoUtc ("1999-12-31T23:59:59Z"), 0);
    EXPECT_EQ (parseIsoUtc ("2026-01-01T24:00:00Z"), 0);
    EXPECT_EQ (parseIsoUtc ("2026-01-01T00:00:00.000Z"), 0);
    // One millisecond before midnight still belongs to the old day.
    EXPECT_EQ (utcDayText (day0 - 1), "2025-12-31");
}
} // namespace
