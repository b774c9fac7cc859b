// The host's telemetry on the wire: its transports, crash upload at start and reports against
// the loopback stand-in service, the machine facts against the system's own tools, and the
// reports' payloads read back by Python (key order included).

#include "common/crash/crash_consent.h"
#include "common/crash/crash_folders.h"
#include "common/network/service_settings.h"
#include "desktop/telemetry/telemetry_report.h"
#include "desktop/telemetry/telemetry_transport.h"
#include "desktop/telemetry/vasq_telemetry.h"
#include "platform/machine_identity.h"
#include "support/standin_service_reports.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::telemetry;
using RezovErizo::Testing::StandinAnswer;
using RezovErizo::Testing::StandinRequest;
using RezovErizo::Testing::StandinService;
using RezovErizo::Testing::StandinVasqTelemetry;

// Runs the live dependency bundle against an HTTP service on loopback. Wire starts that service,
// publishes its address through an environment variable and only then asks for the bundle, because
// the endpoints are worked out when the bundle is made. ReportRig puts a chosen engine status, log
// ring and word list on top: collectAndSend builds a report from them, the transport posts it, the
// loopback service records the body and a Python script compares it with the expected JSON. Posts
// run inline unless a test swaps them, so a request is finished when the call returns. Environment
// variables, HostLog and the account lookup belong to the whole process and are put back after
// use.
constexpr const char* build = "1.0.0198";
constexpr auto guard = std::chrono::milliseconds (120000); // a hang guard only

juce::String run (const juce::StringArray& command)
{
    // Takes the arguments as a list, so no shell splits or expands them and JSON can be passed as
    // it is. The child's error output is collected as well, so a Python traceback turns up in the
    // failed comparison.
    juce::ChildProcess child;
    if (! child.start (command))
        return "(did not start)";
    const auto out = child.readAllProcessOutput();
    child.waitForProcessToFinish (60000);
    return out.trim();
}

juce::String shell (const juce::String& line)
{
    // For lines that need pipes, $(...) or shell arithmetic.
    return run ({ "/bin/sh", "-c", line });
}

/** A home of its own, the stand-in service that the host's settings point at, and the live
    bundle for it with virtual clocks and inline worker and message posts. */
struct Wire
{
    RezovErizo::Testing::TempHome home;
    StandinService service;
    // Holds a reference to service and therefore has to be declared after it.
    StandinVasqTelemetry vasq { service };
    juce::File settingsFile;
    std::int64_t monotonic = 10'000;
    std::int64_t epoch = 0;
    bool consent = true;

    explicit Wire (bool keepHeaderOrder = false)
    {
        // The order is asked for before the service starts, ahead of any request.
        if (keepHeaderOrder)
            service.keepHeaderOrder();
        EXPECT_TRUE (service.start());
        ::setenv (RezovErizo::Wizard::serverBaseUrlVariable, service.baseUrl().c_str(), 1);
        // The telemetry state file is placed beside this settings file, and so inside the
        // temporary home.
        settingsFile = home.home().getChildFile (".config/RezovErizo/Vasq/settings.json");
        // Real time at the start, then held still. Flag documents and report times both take it
        // from here, so they agree to the millisecond.
        epoch = juce::Time::currentTimeMillis();
    }

    ~Wire() { ::unsetenv (RezovErizo::Wizard::serverBaseUrlVariable); }

    VasqTelemetry::Deps deps()
    {
        // Every call makes a new bundle and reads the environment again. The callbacks below
        // capture this, so a service built from the bundle must not outlive the Wire.
        auto d = VasqTelemetry::liveDeps (settingsFile, build);
        d.hasConsent = [this] { return consent; };
        d.monotonicMs = [this] { return monotonic; };
        d.epochMs = [this] { return epoch; };
        d.runOnWorker = [] (VasqTelemetry::Job job) { job(); };
        d.runOnMessageThread = [] (VasqTelemetry::Job job) { job(); };
        // Inline, so a crash upload is finished by the time start returns.
        d.runDetached = [] (VasqTelemetry::Job job) { job(); };
        // Off by default, so that only the crash test sends to the crash address. Without the
        // timer the uptime check runs only when a test calls it.
        d.uploadCrashReportsOnStart = false;
        d.useTimer = false;
        return d;
    }

    std::string flag (const char* state) const
    {
        // Dated by the wire's own clock, so the document is fresh whenever it is scripted.
        return StandinVasqTelemetry::flagDocument (state, isoTimestamp (epoch).toStdString());
    }
};

/** Runs the Python check on a report body; "ok" when it passes. */
juce::String checkReport (const std::string& body, const char* check, const juce::String& argument = "{}")
{
    // Deletes itself on leaving the function, by which time the script has finished reading it.
    juce::TemporaryFile file (".json");
    // Writes the bytes as they arrived, with no change of encoding or line ends, since the script
    // judges the body itself.
    EXPECT_TRUE (file.getFile().replaceWithData (body.data(), body.size()));
    return run ({ "/usr/bin/python3", REZOVERIZO_VASQ_REPORT_CHECK, check, file.getFile().getFullPathName(), argument });
}

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    // The var counts references to the object and frees it. Members keep the order in which they
    // were added, which the checks on key order rely on.
    auto v = juce::var (new juce::DynamicObject());
    for (const auto& [key, value] : members)
        v.getDynamicObject()->setProperty (key, value);
    return v;
}

//==============================================================================
TEST (VasqTelemetryTransport, PostHeadersAndTheBearerTokenRules)
{
    Wire wire (true);
    wire.vasq.answerReports ({ 204 });
    auto d = wire.deps();
    EXPECT_EQ (d.client, "vasq_mac_1.0.0198");
    EXPECT_EQ (d.reportEndpoint, juce::String (wire.service.url (StandinVasqTelemetry::reportPath)));
    EXPECT_EQ (d.flagEndpoint, juce::String (wire.service.url (StandinVasqTelemetry::flagPath)));
    EXPECT_EQ (d.stateFile, wire.settingsFile.getSiblingFile ("telemetry_state.json"));

    struct Case
    {
        const char* token;
        const char* authorization; // expected on the wire; empty: no header
    };
    // A token with a line break would add a header line of its own, and one with a control
    // character is no valid header text. In both cases Authorization is left out whole instead of
    // being trimmed, and the report is still posted and answered with 204.
    const Case cases[] = {
        { "tok-123.abc", "Bearer tok-123.abc" },
        { "", "" },
        { "tok\r\nX-Evil: 1", "" },
        { "tok\x01", "" },
    };
    for (const auto& c : cases)
    {
        // Clears what earlier cases sent, so that the single request found below belongs to this
        // one.
        wire.service.clearRequests();
        EXPECT_EQ (d.postJson (d.reportEndpoint, "{\"a\":1}", "0f8fad5b-d9cb-469f-a165-70867728950e", c.token), 204) << c.token;
        const auto reports = wire.vasq.reports();
        ASSERT_EQ (reports.size(), 1u);
        const auto& r = reports[0];
        EXPECT_EQ (r.body, "{\"a\":1}");
        EXPECT_EQ (r.header ("Content-Type"), "application/json");
        EXPECT_EQ (r.header ("X-Velko-Install"), "0f8fad5b-d9cb-469f-a165-70867728950e");
        EXPECT_EQ (r.header ("X-Velko-Client"), "vasq_mac_1.0.0198");
        EXPECT_EQ (r.header ("Authorization"), c.authorization) << c.token;
        EXPECT_FALSE (r.hasHeader ("X-Evil"));

        // On the wire, in this order (curl adds Host, Accept and Content-Length around them).
        std::vector<std::string> ours;
        // Keeps only the four headers that the transport sets; rfind with position 0 tests for the
        // start of the line. Comparing the whole list then checks order, spelling and duplicates
        // together.
        for (const auto& line : r.headerLines)
            for (const char* name : { "Content-Type:", "X-Velko-Install:", "X-Velko-Client:", "Authorization:" })
                if (line.rfind (name, 0) == 0)
                    ours.push_back (line);
        std::vector<std::string> wanted { "Content-Type: application/json", "X-Velko-Install: 0f8fad5b-d9cb-469f-a165-70867728950e",
                                          "X-Velko-Client: vasq_mac_1.0.0198" };
        if (*c.authorization != 0)
            wanted.push_back (std::string ("Authorization: ") + c.authorization);
        EXPECT_EQ (ours, wanted) << c.token;
    }

    // The lines in their order; no token to plain http off loopback.
    const juce::StringArray expected { "Content-Type: application/json", "X-Velko-Install: id", "X-Velko-Client: vasq_mac_1.0.0198",
                                       "Authorization: Bearer t" };
    // Called directly, since the loopback service cannot play an outside host. The token goes out
    // over https and to localhost, but not over plain http to another host, where the other three
    // lines remain.
    EXPECT_EQ (TelemetryTransport::reportHeaderLines ("https://api.example.com/r", "id", d.client, "t"), expected);
    EXPECT_EQ (TelemetryTransport::reportHeaderLines ("http://localhost:8080/r", "id", d.client, "t"), expected);
    auto withoutToken = expected;
    withoutToken.remove (3);
    EXPECT_EQ (TelemetryTransport::reportHeaderLines ("http://api.example.com/r", "id", d.client, "t"), withoutToken);
}

TEST (VasqTelemetryTransport, EndpointSettings)
{
    Wire wire;
    const juce::String base (wire.service.baseUrl());
    struct Case
    {
        const char* value; // nullptr: unset
        juce::String report;
    };
    // A closing slash is dropped and plain http is taken for loopback. An address with plain http
    // elsewhere or with a query part is not used, and the default under the service's base address
    // takes its place.
    const Case cases[] = {
        { nullptr, base + "/api/telemetry/vasq/report" },
        { "https://telemetry.example.com/v1/report/", "https://telemetry.example.com/v1/report" },
        { "http://127.0.0.1:5/r", "http://127.0.0.1:5/r" },
        { "http://telemetry.example.com/r", base + "/api/telemetry/vasq/report" }, // plain http off loopback
        { "https://telemetry.example.com/r?key=1", base + "/api/telemetry/vasq/report" },
    };
    for (const auto& c : cases)
    {
        // Set or unset anew for each case, because liveDeps reads the variable on every call.
        if (c.value != nullptr)
            ::setenv (reportUrlVariable, c.value, 1);
        else
            ::unsetenv (reportUrlVariable);
        EXPECT_EQ (VasqTelemetry::liveDeps (wire.settingsFile, build).reportEndpoint, c.report) << (c.value ? c.value : "unset");
    }
    ::unsetenv (reportUrlVariable);
    ::setenv (flagUrlVariable, "http://localhost:7/flag", 1);
    EXPECT_EQ (VasqTelemetry::liveDeps (wire.settingsFile, build).flagEndpoint, "http://localhost:7/flag");
    ::unsetenv (flagUrlVariable);
}

TEST (VasqTelemetryTransport, FlagAnswers)
{
    Wire wire;
    auto d = wire.deps();
    // Unscripted: the stand-in answers 404.
    const auto missing = d.fetchText (d.flagEndpoint);
    EXPECT_EQ (missing.status, 404);
    EXPECT_TRUE (missing.body.isEmpty());

    // The bundle made before stays in use: the answer is scripted on the service, not in the
    // bundle.
    wire.vasq.answerFlag ({ StandinAnswer::json (200, wire.flag ("open")) });
    const auto open = d.fetchText (d.flagEndpoint);
    EXPECT_EQ (open.status, 200);
    EXPECT_EQ (parseFlagDocument (open, wire.epoch).state, FlagReading::open);

    // A document longer than the bound is cut there, and then does not parse.
    std::string longDocument = wire.flag ("open");
    // Goes in before the closing brace. The added text is 8 characters, the padding and a closing
    // quote, hence the 9 subtracted to reach exactly 70000. The document stays valid JSON until it
    // is cut.
    longDocument.insert (longDocument.size() - 1, ",\"pad\":\"" + std::string (70000 - longDocument.size() - 9, 'x') + "\"");
    ASSERT_EQ (longDocument.size(), 70000u);
    wire.vasq.answerFlag ({ StandinAnswer::json (200, longDocument) });
    const auto cut = d.fetchText (d.flagEndpoint);
    EXPECT_EQ (cut.status, 200);
    // The bound is 64 KiB, so 4464 of the 70000 characters are lost, and the closing brace with
    // them. That is why the reading fails although the status is still 200.
    EXPECT_EQ (cut.body.length(), 65536);
    EXPECT_EQ (cut.body, juce::String (longDocument.substr (0, 65536)));
    EXPECT_EQ (parseFlagDocument (cut, wire.epoch).state, FlagReading::unparseable);

    // Nothing listening: 0.
    const auto closed = d.fetchText ("http://127.0.0.1:1/flag");
    // Status 0 means that no HTTP answer came at all, as opposed to an error answer like the 404
    // above.
    EXPECT_EQ (closed.status, 0);
}

TEST (VasqTelemetryTransport, CancelEndsTheRequestInFlightAndEveryLaterOne)
{
    Wire wire;
    wire.vasq.answerFlag ({ StandinAnswer::hanging() });
    auto d = wire.deps();
    // Starts at -1, so that the 0 checked below must have come from fetchText.
    HttpResult answer { -1, {} };
    // On a thread of its own, because fetchText blocks for as long as the answer hangs.
    std::thread request ([&] { answer = d.fetchText (d.flagEndpoint); });
    // The request has to have arrived before the cancel. Otherwise it might be turned away before
    // it was sent, which also gives 0 and would prove nothing about one in flight.
    ASSERT_TRUE (wire.service.waitForRequests (1, guard));
    d.cancelHttp();
    request.join(); // returns without the stand-in releasing its answer
    EXPECT_EQ (answer.status, 0);

    // Good answers are waiting, so a request that did go out would bring 200 or 204. The zeros and
    // the unchanged count show that none left the transport.
    wire.vasq.answerFlag ({ StandinAnswer::json (200, wire.flag ("open")) });
    wire.vasq.answerReports ({ 204 });
    EXPECT_EQ (d.fetchText (d.flagEndpoint).status, 0);
    EXPECT_EQ (d.postJson (d.reportEndpoint, "{}", "id", ""), 0);
    EXPECT_EQ (wire.service.requestCount(), 1u);
    // Lets go of the hung answer before the loopback service is destroyed.
    wire.service.releaseHangs();
}

//==============================================================================
TEST (VasqTelemetryFacts, MatchTheSystemsOwnTools)
{
    Wire wire;
    const auto d = wire.deps();
    // The C locale keeps the label in English for sed. Some machines give no model name, and there
    // the bundle falls back to the vendor.
    const auto lscpu = shell ("LC_ALL=C lscpu | sed -n 's/^Model name: *//p' | head -1");
    if (lscpu.isNotEmpty())
        EXPECT_EQ (d.cpu, lscpu);
    else
        EXPECT_EQ (d.cpu, juce::SystemStats::getCpuVendor());
    // Pages times page size, shifted right by 20 for MiB: 4194304 pages of 4096 bytes give 16384.
    EXPECT_EQ (d.ramMb, shell ("echo $(( $(getconf _PHYS_PAGES) * $(getconf PAGE_SIZE) >> 20 ))").getLargeIntValue());
    EXPECT_EQ (d.os, "macOS");
    // A fixed text followed by VERSION_ID from /etc/os-release, so an id of 24.04 gives "Mac OSX
    // 24.04".
    EXPECT_EQ (d.osVersion, "Mac OSX " + shell (". /etc/os-release; echo \"$VERSION_ID\""));
    EXPECT_EQ (d.arch, shell ("uname -m"));
    EXPECT_EQ (d.build, build);
    EXPECT_EQ (d.buildNote, "release build");
    EXPECT_TRUE (d.allowedInBuild && d.useTimer == false);
    // Wire switches both of these off in its own bundle, so the live defaults are checked on a
    // fresh one.
    EXPECT_TRUE (VasqTelemetry::liveDeps (wire.settingsFile, build).uploadCrashReportsOnStart);
    EXPECT_TRUE (VasqTelemetry::liveDeps (wire.settingsFile, build).useTimer);
}

TEST (VasqTelemetryFacts, WordSource)
{
    Wire wire;
    const auto d = wire.deps();
    // The live source against getent and hostname.
    const auto words = d.wordSource();
    // The fifth field of the passwd entry up to its first comma, which is the full name without
    // the office and phone parts.
    const auto gecos = shell ("getent passwd \"$(id -un)\" | cut -d: -f5 | cut -d, -f1");
    juce::StringArray candidates { shell ("id -un"), gecos, shell ("hostname") };
    candidates.addTokens (gecos, " \t", "");
    for (const auto& candidate : candidates)
    {
        const auto word = candidate.trim();
        // The rule for every candidate: at least three characters and no generic account word. An
        // empty name fails on its length, so it must not be listed either.
        const bool kept = word.length() > 2 && ! isGenericAccountWord (word);
        EXPECT_EQ (words.contains (word, true), kept) << word;
    }
    // The other direction: nothing in the list breaks the rule, whichever source it came from.
    for (const auto& word : words)
        EXPECT_FALSE (isGenericAccountWord (word) || word.length() <= 2) << word;

    // The account's names by the rules.
    struct Case
    {
        const char* name;
        const char* gecos;
        juce::StringArray listed, left;
    };
    // The full name is listed both as a whole and by its parts, and each is judged alone. "Al Bo"
    // stays while "Al" and "Bo" are too short; "ubuntu" is generic by itself but remains inside
    // the longer name. "Admin" is generic as user name and as full name, so nothing of it is
    // listed.
    const Case cases[] = {
        { "qzv", "Ann Bob,,,", { "qzv", "Ann Bob", "Ann", "Bob" }, {} },
        { "qz", "Al Bo", { "Al Bo" }, { "qz", "Al", "Bo" } },
        { "Admin", "Admin", {}, { "Admin" } },
        { "xavierq", "ubuntu Xavierq", { "xavierq", "ubuntu Xavierq" }, { "ubuntu" } },
    };
    for (const auto& c : cases)
    {
        // The bundle asks for the account each time wordSource is called, so the d made above
        // already sees the replaced lookup.
        RezovErizo::Platform::setAccountLookup ([&c] { return std::optional<RezovErizo::Platform::AccountEntry> ({ c.name, c.gecos }); });
        const auto got = d.wordSource();
        for (const auto& w : c.listed)
            EXPECT_TRUE (got.contains (w)) << c.name << ": " << w;
        // Ignores case here, so a word that should be left out cannot slip through in another
        // spelling.
        for (const auto& w : c.left)
            EXPECT_FALSE (got.contains (w, true)) << c.name << ": " << w;
        // "Xavierq" is the user name again, ignoring case: listed once.
        EXPECT_EQ (got.indexOf ("Xavierq", true), got.indexOf ("xavierq", true)) << c.name;
    }
    // The replaced lookup is shared by the process and holds a reference to a case of the loop
    // that has ended, so it must not stay in place.
    RezovErizo::Platform::setAccountLookup ({});
}

//==============================================================================
TEST (VasqTelemetryCrashUpload, AtStartWithTheInstallIdAndOnlyWithConsent)
{
    Wire wire;
    wire.service.script ("POST", "/api/crash/report", { StandinAnswer::json (200, "{}") });
    const auto logs = RezovErizo::crashLogsFolder();
    ASSERT_TRUE (logs.createDirectory());
    const auto report = logs.getChildFile ("RezovErizo_Vasq_2026-12-29_10-00-00_crash.txt");

    // Without consent nothing is sent: not at start, nor by a job whose consent went meanwhile.
    RezovErizo::writeCrashConsent (false);
    // This file has to survive both attempts without consent, because the third part expects it to
    // be sent.
    ASSERT_TRUE (report.replaceWithText ("Vasq crashed\n"));
    {
        auto d = wire.deps();
        // Reads the stored choice in place of the wire's flag, so that writeCrashConsent decides
        // during the test.
        d.hasConsent = [] { return RezovErizo::readCrashConsent(); };
        d.uploadCrashReportsOnStart = true;
        VasqTelemetry service (d);
        service.start();
        EXPECT_FALSE (service.started);
    }
    RezovErizo::writeCrashConsent (true);
    {
        std::vector<VasqTelemetry::Job> detached;
        auto d = wire.deps();
        d.hasConsent = [] { return RezovErizo::readCrashConsent(); };
        d.uploadCrashReportsOnStart = true;
        // Keeps the job instead of running it, which opens a gap between start and the upload in
        // which consent can be withdrawn.
        d.runDetached = [&] (VasqTelemetry::Job job) { detached.push_back (std::move (job)); };
        VasqTelemetry service (d);
        service.start();
        ASSERT_EQ (detached.size(), 1u);
        RezovErizo::writeCrashConsent (false);
        // The job asks for consent again when it runs, so the yes that held at start is not
        // enough.
        detached[0]();
    }
    EXPECT_EQ (wire.service.requestCount ("POST", "/api/crash/report"), 0u);

    RezovErizo::writeCrashConsent (true);
    auto d = wire.deps();
    d.hasConsent = [] { return RezovErizo::readCrashConsent(); };
    d.uploadCrashReportsOnStart = true;
    // The token goes into the Authorization header and the address into the body, and both are
    // checked below.
    d.currentToken = [] { return Token { "tok-9", "ann@example.com" }; };
    VasqTelemetry service (d);
    service.start();
    ASSERT_TRUE (service.started);
    const auto sent = wire.service.requests ("POST", "/api/crash/report");
    ASSERT_EQ (sent.size(), 1u);
    const auto body = juce::JSON::parse (juce::String (sent[0].body));
    // The install id travels inside the version text, after "diag=", and is the same id that the
    // service holds.
    EXPECT_EQ (body["app_version"].toString(), "VASQ 1.0.0198 diag=" + service.installId);
    EXPECT_EQ (body["user_email"].toString(), "ann@example.com");
    EXPECT_EQ (sent[0].header ("Authorization"), "Bearer tok-9");
    EXPECT_TRUE (isInstallId (service.installId));
}

//==============================================================================
/** A started service on the wire whose report is built from the status and ring given. */
struct ReportRig
{
    Wire wire;
    // Status, ring and words are read through callbacks when a report is built, so a test may
    // still change them after make.
    juce::var status;
    HostLog::RingSnapshot ring;
    // Plays the user's own name: it must come out of the reports as "<user>".
    juce::StringArray words { "zorblat" };
    std::unique_ptr<VasqTelemetry> service;

    VasqTelemetry& make()
    {
        auto d = wire.deps();
        // With an empty flag address neither start nor a report waits on a flag document.
        d.flagEndpoint = {}; // the reports are queued directly here
        d.engineStatus = [this] { return status; };
        d.takeLogRing = [this] { return ring; };
        d.setLogRingEnabled = [] (bool) {};
        d.wordSource = [this] { return words; };
        service = std::make_unique<VasqTelemetry> (d);
        // Started here, so the uptime in a report counts from this call.
        service->start();
        return *service;
    }

    /** Queues one failure report and answers the body that arrived. */
    std::string send (const juce::String& subtype = "engine_start_failed")
    {
        wire.vasq.answerReports ({ 204 });
        // Together with the inline worker this means that exactly one report is there after
        // collectAndSend.
        wire.service.clearRequests();
        // A test that needs time to pass between start and report calls make itself first; the
        // others get their service here.
        if (service == nullptr)
            make();
        EXPECT_TRUE (service->collectAndSend ("failure", subtype));
        const auto reports = wire.vasq.reports();
        EXPECT_EQ (reports.size(), 1u);
        // EXPECT does not end the function, so an empty list is caught here instead of being
        // indexed.
        return reports.empty() ? std::string() : reports[0].body;
    }
};

juce::var engineStatusWithEverything()
{
    juce::Array<juce::var> sources;
    // One source more than the 16 that a report carries.
    for (int i = 0; i < 17; ++i)
        sources.add (object ({ { "kind", "tap" }, { "channels", i }, { "driftPpm", 1.25 }, { "secret", "x" } }));
    auto reasons = juce::var (new juce::DynamicObject());
    // Forty reasons against a limit of 32. The padded numbers make "reason00" to "reason31" the
    // ones that should stay.
    for (int i = 0; i < 40; ++i)
        reasons.getDynamicObject()->setProperty ("reason" + juce::String (i).paddedLeft ('0', 2), i);
    // The values probe the field tables. Halves such as 2.5 and -2.5 must be rounded, "7" is text
    // in a number field, 5 a number in a text field, and "unknown" a member that the report does
    // not list. The error text and the sink label carry words that have to be scrubbed.
    return object ({
        { "vasq", object ({ { "mode", "tap" }, { "enabled", true }, { "outputRingPeriods", 3 }, { "unknown", 1 } }) },
        { "engine", object ({ { "running", true }, { "periodFrames", 2.5 }, { "channels", -2.5 }, { "underruns", "7" }, { "layout", 5 }, { "sampleRate", 48000.5 }, { "error", "AppleUSBAudioEngine:Maker:Box:1234:1 gone" }, { "sources", sources } }) },
        { "insert", object ({ { "state", "on" }, { "wizardHold", false } }) },
        { "counters", object ({ { "starts", 4 }, { "restartsByReason", reasons } }) },
        { "devices", object ({ { "sinkLabel", "zorblat's speakers" } }) },
        { "engine_running_ms", 1234.5 },
    });
}

TEST (VasqTelemetryReports, LayoutAndFieldTables)
{
    ReportRig rig;
    rig.status = engineStatusWithEverything();
    // Time that passes before start must not count: the report gives 2500 ms of uptime, not 7500.
    rig.wire.monotonic += 5'000;
    auto& service = rig.make();
    rig.wire.monotonic += 2'500;
    const auto body = rig.send();

    const auto d = rig.wire.deps();
    // The expected values as JSON, with the key lists in the order the report must have. "unknown"
    // is absent from them, and 1234.5 ms of running time becomes 1235.
    const auto app = "{\"app\": {\"build\": \"1.0.0198\", \"os\": \"macOS\", \"os_version\": " + juce::JSON::toString (d.osVersion)
                   + ", \"arch\": " + juce::JSON::toString (d.arch) + ", \"ram_mb\": " + juce::String (d.ramMb)
                   + ", \"client\": \"vasq_mac_1.0.0198\"}, \"top\": {\"kind\": \"failure\", \"subtype\": \"engine_start_failed\", "
                     "\"uptime_ms\": 2500, \"engine_running_ms\": 1235}, \"keys\": {\"vasq\": [\"mode\", \"enabled\", "
                     "\"outputRingPeriods\"], \"insert\": [\"state\", \"wizardHold\"], \"counters\": [\"starts\", \"restartsByReason\"]}}";
    EXPECT_EQ (checkReport (body, "layout", app), "ok");
    // Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. A value of the wrong type
    // becomes null and keeps its key. 48000.5 passes unrounded.
    EXPECT_EQ (checkReport (body, "fields",
                            R"({"engine": {"running": true, "periodFrames": 3, "channels": -3, "underruns": null, "layout": null,
                                           "sampleRate": 48000.5, "error": "<coreaudio-uid> gone"},
                                "devices": {"sinkLabel": "<user>'s speakers"}})"),
               "ok");
    juce::StringArray first32;
    for (int i = 0; i < 32; ++i)
        first32.add ("\"reason" + juce::String (i).paddedLeft ('0', 2) + "\"");
    EXPECT_EQ (checkReport (body, "caps", "{\"sources\": 16, \"reasons\": [" + first32.joinIntoString (", ") + "]}"), "ok");
    EXPECT_EQ (service.lastOutcome, "sent");
    EXPECT_EQ (service.failSentCount, 1);
}

TEST (VasqTelemetryReports, StatusThatIsNoObjectAndKindsOutsideTheSet)
{
    // An empty value, a text and an array: with none of them may building the report fail.
    for (const auto& status : { juce::var(), juce::var ("running"), juce::var (juce::Array<juce::var> { 1, 2 }) })
    {
        ReportRig rig;
        rig.status = status;
        // A subtype outside the set turns both the kind and the subtype into "other".
        const auto body = rig.send ("made_up");
        EXPECT_EQ (checkReport (body, "notObject"), "ok") << body;
        EXPECT_EQ (checkReport (body, "layout", R"({"insert": false, "top": {"kind": "other", "subtype": "other"}})"), "ok");
    }
}

TEST (VasqTelemetryReports, RestartKeyFilter)
{
    struct Case
    {
        const char* key;
        bool kept;
    };
    // Case is ignored, as "SERIAL" shows. The ending "_len" lets "Serial_len" through, yet does
    // not rescue "deviceid_len" or "DefaultSink_len".
    const Case cases[] = {
        { "token_len", true },
        { "deviceid_len", false },
        { "SERIAL", false },
        { "Serial_len", true },
        { "sinkKey", false },
        { "audio_restart", true },
        { "hwid", false },
        { "DefaultSink_len", false },
        { "machine_sleep", false },
        { "format_change", true },
    };
    auto reasons = juce::var (new juce::DynamicObject());
    for (const auto& c : cases)
        reasons.getDynamicObject()->setProperty (c.key, 1);
    // A fractional count is kept and rounded to 3, while the text "3" is no number and its key is
    // dropped.
    reasons.getDynamicObject()->setProperty ("half", 2.5);
    reasons.getDynamicObject()->setProperty ("text", "3");
    ReportRig rig;
    rig.status = object ({ { "counters", object ({ { "restartsByReason", reasons } }) } });
    const auto body = rig.send();
    juce::StringArray kept;
    for (const auto& c : cases)
    {
        // The filter is asked directly as well as through the report, so a failure shows which of
        // the two differs.
        EXPECT_EQ (isReportableCounterKey (c.key), c.kept) << c.key;
        if (c.kept)
            kept.add ("\"" + juce::String (c.key) + "\"");
    }
    kept.add ("\"half\"");
    EXPECT_EQ (checkReport (body, "reasons", "{\"keys\": [" + kept.joinIntoString (", ") + "], \"half\": 3}"), "ok");
}

TEST (VasqTelemetryReports, LogLinesWithinTheBudgetAndScrubbed)
{
    ReportRig rig;
    // Only the indexes 0 and 1 have a name. Every third line below carries 200, which must appear
    // as "other" and not reach past the list.
    rig.ring.categories = { "engine", "telemetry" };
    rig.ring.dropped = 7;
    rig.ring.truncated = 2;
    for (int i = 0; i < 5000; ++i)
        rig.ring.lines.push_back ({ 1767225600000 + i, 2, (std::uint8_t) (i % 3 == 2 ? 200 : i % 2),
                                    "line " + juce::String (i) + " " + juce::String::repeatedString ("x", 100) });
    // The newest line, added last and holding a name, a home path and a hardware address. It has
    // to survive the budget, so the lines given up are older ones.
    rig.ring.lines.push_back ({ 1767225605000, 2, 0, "zorblat opened /home/zorblat/music.wav on 00:1a:2b:3c:4d:5e" });
    const auto body = rig.send();
    // ringLines counts all 5001 lines in the ring, also those that did not fit. The home path is
    // replaced as a whole, not as "/home/" with the name changed.
    EXPECT_EQ (checkReport (body, "log",
                            R"({"ringLines": 5001, "ringDropped": 7, "truncated": 2, "minLines": 100, "newest": 1767225605000,
                                "categories": ["engine", "telemetry", "other"],
                                "messages": ["<user> opened <home>/music.wav on <mac>"],
                                "absent": ["zorblat", "00:1a:2b"]})"),
               "ok");

    // An empty ring.
    ReportRig empty;
    // Lines lost earlier are reported even when the ring holds none.
    empty.ring.dropped = 3;
    EXPECT_EQ (checkReport (empty.send(), "log", R"({"ringLines": 0, "ringDropped": 3})"), "ok");
}

//==============================================================================
TEST (VasqTelemetryOutcomes, SentDroppedAndRefused)
{
    struct Case
    {
        int status; // 0: nothing listens at the report address
        const char* outcome;
    };
    // 200 and 204 count as sent. 401, 500 and no answer lose this report only. 403, 404 and 410
    // switch the telemetry off for this service.
    const Case cases[] = { { 204, "sent" }, { 200, "sent" }, { 401, "dropped" }, { 500, "dropped" }, { 0, "dropped" }, { 403, "refused" }, { 404, "refused" }, { 410, "refused" } };
    for (const auto& c : cases)
    {
        for (const char* kind : { "snapshot", "failure" })
        {
            // A new rig for each round, so neither the state file nor a refusal is carried over.
            ReportRig rig;
            rig.wire.vasq.answerReports ({ c.status });
            HostLog::resetForTests();
            HostLog::setRingCapacity (100);
            // Takes the bundle directly instead of rig.make, because the report address may have
            // to change before the service is built.
            auto d = rig.wire.deps();
            d.flagEndpoint = {};
            d.setLogRingEnabled = [] (bool) {}; // the ring of the check above stays
            if (c.status == 0)
                d.reportEndpoint = "http://127.0.0.1:1/report";
            VasqTelemetry service (d);
            service.start();
            // Counted after start, which logs a line of its own.
            const auto linesBefore = HostLog::recentLines().size();
            const bool snapshot = juce::String (kind) == "snapshot";
            ASSERT_TRUE (service.collectAndSend (kind, snapshot ? "uptime" : "engine_start_failed"));
            EXPECT_EQ (HostLog::recentLines().size(), linesBefore) << "nothing on this path logs";
            HostLog::resetForTests();
            EXPECT_EQ (rig.wire.vasq.reports().size(), c.status == 0 ? 0u : 1u);
            EXPECT_EQ (service.lastKind, kind);
            EXPECT_EQ (service.lastOutcome, c.outcome) << c.status;
            EXPECT_EQ (service.lastReportMs, rig.wire.epoch);
            const auto saved = readStateFile (d.stateFile);
            // Only a snapshot that was sent marks its build as done. A dropped one leaves the
            // build open, in memory and in the file. The epoch is stored in seconds.
            if (juce::String (c.outcome) == "sent" && snapshot)
            {
                EXPECT_EQ (service.perfSentBuild, build);
                EXPECT_EQ (saved.perfSentBuild, build);
                EXPECT_EQ (saved.perfSentEpoch, rig.wire.epoch / 1000);
            }
            else
                EXPECT_TRUE (service.perfSentBuild.isEmpty() && saved.perfSentBuild.isEmpty());
            // A queued failure counts for the day whatever became of it.
            EXPECT_EQ (saved.failSentCount, snapshot ? 0 : 1);
            if (juce::String (c.outcome) == "refused")
            {
                EXPECT_TRUE (service.refused && service.failureBudget.blocked);
                EXPECT_FALSE (service.started);
                EXPECT_EQ (service.mode, 0);
                EXPECT_EQ (service.why, "the server refused VASQ telemetry (HTTP " + juce::String (c.status) + ")");
                // A refusal cannot be undone by starting again, and nothing more is queued.
                service.start();
                EXPECT_FALSE (service.started);
                EXPECT_FALSE (service.collectAndSend ("failure", "engine_start_failed"));
            }
            else
                EXPECT_TRUE (service.started && ! service.refused);
        }
    }
}

TEST (VasqTelemetryOutcomes, ConsentWithdrawnAfterQueuingSendsNothing)
{
    ReportRig rig;
    rig.wire.vasq.answerReports ({ 204 });
    std::vector<VasqTelemetry::Job> jobs;
    auto d = rig.wire.deps();
    d.flagEndpoint = {};
    // Holds the job back, so consent can be withdrawn while the report is waiting.
    d.runOnWorker = [&] (VasqTelemetry::Job job) { jobs.push_back (std::move (job)); };
    VasqTelemetry service (d);
    service.start();
    ASSERT_TRUE (service.collectAndSend ("failure", "engine_start_failed"));
    ASSERT_EQ (jobs.size(), 1u);
    rig.wire.consent = false;
    jobs[0]();
    EXPECT_EQ (rig.wire.vasq.reports().size(), 0u);
    EXPECT_EQ (service.lastOutcome, "dropped");
    // The failure was counted when it was queued, so the day's budget is spent although nothing
    // went out.
    EXPECT_EQ (service.failSentCount, 1);
}

TEST (VasqTelemetryOutcomes, AJobThatOutlivesTheServiceFinishesIntoNothing)
{
    ReportRig rig;
    rig.wire.vasq.answerReports ({ StandinAnswer::hanging() });
    // Declared outside the block, since the worker may still post to it while the service is being
    // destroyed.
    std::vector<VasqTelemetry::Job> posted;
    {
        auto d = rig.wire.deps();
        d.flagEndpoint = {};
        d.runOnWorker = nullptr; // the service's own worker
        d.runOnMessageThread = [&] (VasqTelemetry::Job job) { posted.push_back (std::move (job)); };
        VasqTelemetry service (d);
        service.start();
        ASSERT_TRUE (service.collectAndSend ("failure", "engine_start_failed"));
        // The post must have arrived before the block ends; otherwise the cancel would not meet a
        // request in flight.
        ASSERT_TRUE (rig.wire.service.waitForRequests (1, guard));
    } // cancels the post in flight and joins the worker
    EXPECT_TRUE (posted.empty());
    for (auto& job : posted)
        job(); // dropped through alive: the service is gone
    rig.wire.service.releaseHangs();
    // The one request did reach the loopback service, so the job was really under way when the
    // service went.
    EXPECT_EQ (rig.wire.vasq.reports().size(), 1u);
}

//==============================================================================
TEST (VasqTelemetryEndToEnd, OneUptimeSnapshotPerBuild)
{
    Wire wire;
    wire.vasq.answerReports ({ 204 });
    wire.vasq.answerFlag ({ StandinAnswer::json (200, wire.flag ("open")) });
    {
        VasqTelemetry service (wire.deps());
        service.start();
        EXPECT_EQ (service.mode, 2); // the open flag at start arms the log ring
        // One millisecond short of two hours, so the snapshot is not yet due. The next millisecond
        // makes it exactly 7200000, which is enough.
        wire.monotonic += 7'199'999;
        service.checkUptime();
        EXPECT_EQ (wire.vasq.reports().size(), 0u);
        wire.monotonic += 1;
        service.checkUptime();
        ASSERT_EQ (wire.vasq.reports().size(), 1u);
        EXPECT_TRUE (service.uptimeSnapshotDone);
        EXPECT_EQ (service.lastOutcome, "sent");
        EXPECT_EQ (service.perfSentBuild, build);
        EXPECT_EQ (checkReport (wire.vasq.reports()[0].body, "layout",
                                R"({"insert": false, "top": {"kind": "snapshot", "subtype": "uptime", "uptime_ms": 7200000}})"),
                   "ok");
        // A further check sends nothing, because the snapshot is already marked as done.
        service.checkUptime();
        EXPECT_EQ (wire.vasq.reports().size(), 1u);
    }
    // Here the live callback for the log ring is in use, so HostLog has to be cleared before the
    // next service starts.
    HostLog::resetForTests();
    // The same build after a restart: no flag read for it and nothing sent.
    VasqTelemetry again (wire.deps());
    // Known before start: the constructor reads the build from the state file that the first
    // service wrote.
    EXPECT_EQ (again.perfSentBuild, build);
    again.start();
    // Taken after start, so a read made by start itself is not held against the uptime check.
    const auto flagReads = wire.vasq.flagReads().size();
    wire.monotonic += 7'200'000;
    again.checkUptime();
    EXPECT_EQ (wire.vasq.flagReads().size(), flagReads);
    EXPECT_EQ (wire.vasq.reports().size(), 1u);
    HostLog::resetForTests();
}
} // namespace
