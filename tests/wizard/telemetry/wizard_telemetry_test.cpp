/*
 * Drives the telemetry object through two stages. A submit runs on the test's thread, checks
 * consent, sign-in, rate, duplicates and the run's cap, logs one line with the outcome and queues
 * a copy of the facts. The sender, once started, takes events from the queue, fetches a token,
 * builds the report and posts it. The first tests leave the sender unstarted so the queue can be
 * looked at; the sender tests post to a local service or a function of their own. Clocks, consent
 * and sign-in come from a fixture, so time moves when a test says so.
 */
#include "support/standin_service_reports.h"
#include "support/wait_until.h"
#include "wizard/telemetry/wizard_telemetry.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace RezovErizo::Wizard
{
namespace
{
// Wall time stands still in these tests, so the time left on a token is exactly what a case sets.
constexpr std::int64_t wallNow = 1'800'000'000'000;

/** The sign-in as the sender sees it: a token and its expiry, and a lock that may be busy. */
struct FakeAuthenticationService
{
    // Guards the fields below: the sender tries for a token on its own thread while a test reads
    // the count.
    std::mutex m;
    juce::String token = "tok-123";
    std::int64_t expiry = wallNow + 3'600'000;
    int busyFor = 0; // the next this many tries find the lock held
    int tries = 0;

    std::optional<WizardTelemetry::SignInToken> tryToken()
    {
        const std::lock_guard<std::mutex> lock (m);
        // Counted before the busy check, so a try that finds the lock held is counted as well.
        ++tries;
        if (busyFor > 0)
        {
            --busyFor;
            return std::nullopt;
        }
        return WizardTelemetry::SignInToken { token, expiry };
    }
    // Does not take part in the busy count, so a submit can be accepted on the expiry alone while
    // the sender still cannot get the token.
    std::int64_t expiryMs()
    {
        const std::lock_guard<std::mutex> lock (m);
        return expiry;
    }
};

using PostFunction = std::function<int (const juce::String&, const juce::String&, const juce::String&, NetworkHelper::CancelToken&)>;

/** A telemetry object whose clocks, consent and sign-in the test sets. */
struct TelemetryFixture
{
    // A test adds milliseconds to it to let time pass. Uptime is measured from its value at
    // construction.
    std::int64_t monotonic = 1'000'000;
    bool consent = true;
    FakeAuthenticationService auth;
    WizardDebugLogger logger;
    // Declared last so that it is destroyed first: its sources read the clock, the consent and the
    // sign-in above, and it writes to the logger.
    std::unique_ptr<WizardTelemetry> telemetry;

    explicit TelemetryFixture (const juce::String& reportUrl = "http://127.0.0.1:9/none", PostFunction post = {}, int tokenWaitMs = 250)
    {
        WizardTelemetry::Sources s;
        // The sources hold this pointer, so the fixture has to stay at the address where it was
        // built.
        s.monotonicMs = [this] { return monotonic; };
        s.wallMs = [] { return wallNow; };
        s.hasConsent = [this] { return consent; };
        s.tokenExpiryMs = [this] { return auth.expiryMs(); };
        s.tryToken = [this] { return auth.tryToken(); };
        s.reportUrl = reportUrl;
        s.post = std::move (post);
        s.tokenWaitMs = tokenWaitMs;
        WizardTelemetry::Facts facts;
        facts.build = "1.0.0341";
        telemetry = std::make_unique<WizardTelemetry> (std::move (s), facts, &logger);
    }

    // Gives access without the lock, so it is for tests that have not started the sender.
    int64_t& expiry() { return auth.expiry; }

    bool submit (const juce::String& kind, const juce::String& subtype, const juce::String& detail)
    {
        return telemetry->submit (kind, subtype, detail, {}, {}, {});
    }

    // A submit logs its outcome as its last line, so right after one this is the reason for the
    // drop or the note that it was queued.
    juce::String lastLine() const
    {
        const auto snap = logger.snapshot();
        return snap.lines.empty() ? juce::String() : snap.lines.back().message;
    }
};

TEST (WizardTelemetry, ReportableTableIsExactAndCaseSensitive)
{
    EXPECT_TRUE (WizardTelemetry::isReportableEvent ("device_pair", "clock_refused"));
    EXPECT_TRUE (WizardTelemetry::isReportableEvent ("device_lost", "recovery_reopen"));
    EXPECT_TRUE (WizardTelemetry::isReportableEvent ("other", "other"));
    EXPECT_FALSE (WizardTelemetry::isReportableEvent ("device_pair", "foo"));
    EXPECT_FALSE (WizardTelemetry::isReportableEvent ("Device_pair", "clock_refused"));
    // Both words occur in the table, but in different pairs; a check of each word by itself would
    // wrongly accept this one.
    EXPECT_FALSE (WizardTelemetry::isReportableEvent ("device_lost", "open_failed"));
}

TEST (WizardTelemetry, StartLineSaysTelemetryIsOn)
{
    TelemetryFixture f;
    // The line comes from the constructor: nothing has been started or submitted yet.
    EXPECT_EQ (f.logger.snapshot().lines.front().message, "Telemetry: on (production server)");
}

TEST (WizardTelemetry, RateDuplicateAndOtherDetail)
{
    TelemetryFixture f;
    EXPECT_TRUE (f.submit ("device_pair", "rate_mismatch", "44.1 vs 48"));
    EXPECT_EQ (f.lastLine(), "Telemetry: device_pair/rate_mismatch queued");

    // 30 s after the accepted event the same pair is refused whatever its detail says.
    f.monotonic += 30'000;
    EXPECT_FALSE (f.submit ("device_pair", "rate_mismatch", "a different detail"));
    EXPECT_EQ (f.lastLine(), "Telemetry: device_pair/rate_mismatch dropped (rate)");

    // 61 s after the first: the same first 200 bytes is a duplicate even when later bytes differ.
    f.monotonic += 31'000;
    const juce::String longDetail = juce::String::repeatedString ("x", 200);
    EXPECT_TRUE (f.submit ("device_pair", "rate_mismatch", longDetail + "A"));
    f.monotonic += 61'000;
    // 61 s have passed, so the rate window is over and the detail decides. The two texts differ at
    // byte 201, past the part that is compared.
    EXPECT_FALSE (f.submit ("device_pair", "rate_mismatch", longDetail + "B"));
    EXPECT_EQ (f.lastLine(), "Telemetry: device_pair/rate_mismatch dropped (duplicate)");
    f.monotonic += 61'000;
    EXPECT_TRUE (f.submit ("device_pair", "rate_mismatch", "other detail"));
    // The two dropped events are not counted as accepted.
    EXPECT_EQ (f.telemetry->acceptedEvents(), 3);
}

TEST (WizardTelemetry, DropReasonsInTheirOrder)
{
    struct Case
    {
        bool consent;
        std::int64_t expiryFromNow; // 0: no sign-in
        const char* reason;          // null: queued
    };
    // The second row lacks both consent and sign-in and must report the consent, which fixes the
    // order of the checks. A token needs more than five minutes left: exactly 300,000 ms is
    // refused, six minutes pass.
    const Case cases[] = {
        { false, 3'600'000, "no consent" },
        { false, 0, "no consent" },
        { true, 0, "no token" },
        { true, 4 * 60'000, "no token" },
        { true, 300'000, "no token" },
        { true, 6 * 60'000, nullptr },
    };
    for (const auto& c : cases)
    {
        // A new object for each row, or the rate window of one row would decide the next.
        TelemetryFixture f;
        f.consent = c.consent;
        // Zero is handed over as it is, not added to the present time, since an expiry of 0 stands
        // for no sign-in.
        f.expiry() = c.expiryFromNow == 0 ? 0 : wallNow + c.expiryFromNow;
        EXPECT_EQ (f.submit ("device_open", "open_failed", "x"), c.reason == nullptr);
        EXPECT_EQ (f.lastLine(), c.reason == nullptr ? juce::String ("Telemetry: device_open/open_failed queued")
                                                     : "Telemetry: device_open/open_failed dropped (" + juce::String (c.reason) + ")");
    }
}

TEST (WizardTelemetry, SixthEventOfARunHitsTheCapAndTheQueueKeepsTheNewestThree)
{
    TelemetryFixture f;
    const char* subtypes[] = { "open_failed", "probe_failed", "resync_open_failed" };
    // Uses five different pairs, since the clock does not move and a repeated pair would be
    // dropped for its rate. Events 3 and 4 are live_locate with "refused" and "start_failed".
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE (f.submit (i < 3 ? "device_open" : "live_locate", i < 3 ? subtypes[i] : (i == 3 ? "refused" : "start_failed"),
                               "event " + juce::String (i)));
    // A new pair with a new detail, so the cap is the one reason left to refuse it.
    EXPECT_FALSE (f.submit ("device_lost", "recovery_reopen", "sixth"));
    EXPECT_EQ (f.lastLine(), "Telemetry: device_lost/recovery_reopen dropped (process cap)");

    // Events 0 and 1 were pushed out by later ones but still count towards the cap of five.
    const auto queued = f.telemetry->queuedEvents();
    ASSERT_EQ (queued.size(), 3u);
    EXPECT_EQ (queued[0].detail, "event 2");
    EXPECT_EQ (queued[2].detail, "event 4");
}

TEST (WizardTelemetry, UnlistedPairGoesAsOtherAndTheEventCarriesItsFacts)
{
    TelemetryFixture f;
    // Logged before the submit, because the event takes its copy of the log lines at that moment.
    f.logger.log (WizardDebugLogger::warning, WizardDebugLogger::device, "a device line");
    f.monotonic += 1234;
    auto context = juce::var (new juce::DynamicObject());
    context.getDynamicObject()->setProperty ("k", 1);
    EXPECT_TRUE (f.telemetry->submit ("device_pair", "foo", juce::String::repeatedString ("d", 600), context, {}, {}));
    EXPECT_EQ (f.lastLine(), "Telemetry: other/other queued");
    // "other"/"other" is one kind for the rate window.
    EXPECT_FALSE (f.submit ("live_locate", "bar", "y"));
    // Another unlisted pair with another detail is still refused, because the pair is replaced
    // before the rate is checked.
    EXPECT_EQ (f.lastLine(), "Telemetry: other/other dropped (rate)");

    const auto queued = f.telemetry->queuedEvents();
    ASSERT_EQ (queued.size(), 1u);
    EXPECT_EQ (queued[0].kind, "other");
    EXPECT_EQ (queued[0].subtype, "other");
    // The detail of 600 characters is cut to 512 on its way into the queue.
    EXPECT_EQ (queued[0].detail.length(), 512);
    EXPECT_EQ ((int) queued[0].context["k"], 1);
    EXPECT_EQ (queued[0].uptimeMs, 1234);
    EXPECT_EQ (queued[0].build, "1.0.0341");
    ASSERT_FALSE (queued[0].deviceLines.empty());
    EXPECT_EQ (queued[0].deviceLines.back().message, "a device line");
}

/** A stand-in service with the report endpoint, and a sender posting to it. */
struct ServiceFixture
{
    // The order of the members matters: the telemetry object goes first on destruction, so the
    // sender has stopped before the endpoint and the service disappear.
    Testing::StandinService service;
    Testing::StandinReportEndpoint endpoint { service };
    std::unique_ptr<TelemetryFixture> f;

    ServiceFixture()
    {
        EXPECT_TRUE (service.start());
        f = std::make_unique<TelemetryFixture> (juce::String (service.url (Testing::StandinReportEndpoint::path)));
        EXPECT_TRUE (f->telemetry->start());
    }
};

TEST (WizardTelemetrySender, PostsTheReportWithTheBearerToken)
{
    ServiceFixture s;
    // The answer is set before the submit, as the sender may post at once.
    s.endpoint.answer (200);
    ASSERT_TRUE (s.f->submit ("device_pair", "clock_refused", "clock said no"));
    ASSERT_TRUE (s.endpoint.waitForReports (1, std::chrono::seconds (60)));
    const auto report = s.endpoint.reports().front();
    EXPECT_EQ (report.header ("Authorization"), "Bearer tok-123");
    EXPECT_EQ (report.header ("Content-Type"), "application/json");
    // The body is read with its own length, since it is raw bytes from the request.
    const auto body = juce::JSON::parse (juce::String::fromUTF8 (report.body.data(), (int) report.body.size()));
    EXPECT_EQ ((int) body["schema_version"], 1);
    EXPECT_EQ (body["trigger"]["kind"].toString(), "device_pair");
    EXPECT_EQ (body["trigger"]["detail"].toString(), "clock said no");
    EXPECT_EQ (body["app"]["build"].toString(), "1.0.0341");
}

TEST (WizardTelemetrySender, AGoneEndpointSwitchesTelemetryOffForTheRun)
{
    ServiceFixture s;
    s.endpoint.answer (404);
    EXPECT_TRUE (s.f->submit ("device_open", "open_failed", "first"));
    ASSERT_TRUE (s.endpoint.waitForReports (1, std::chrono::seconds (60)));
    // The endpoint sees the request before the sender has dealt with the answer, so the switch has
    // to be waited for.
    ASSERT_TRUE (Testing::waitUntil ([&] { return s.f->telemetry->isDisabled(); }, 60000));
    // A different pair, so the drop cannot come from the rate window.
    EXPECT_FALSE (s.f->submit ("device_pair", "open_failed", "second"));
    EXPECT_EQ (s.f->lastLine(), "Telemetry: device_pair/open_failed dropped (off)");
    // Ends the sender before the count, so no late post can follow it.
    s.f->telemetry.reset();
    EXPECT_EQ (s.endpoint.reports().size(), 1u);
}

TEST (WizardTelemetrySender, AnUnavailableServiceDropsTheReportAndStaysOn)
{
    // A report is not sent twice (the service may have taken it): a 503 drops it.
    ServiceFixture s;
    s.endpoint.answerInTurn ({ 503, 200 });
    EXPECT_TRUE (s.f->submit ("device_open", "open_failed", "first"));
    ASSERT_TRUE (s.endpoint.waitForReports (1, std::chrono::seconds (60)));
    // Another pair again, because the clock stands still and the first one would be refused for
    // its rate.
    EXPECT_TRUE (s.f->submit ("device_pair", "open_failed", "second"));
    ASSERT_TRUE (s.endpoint.waitForReports (2, std::chrono::seconds (60)));
    EXPECT_FALSE (s.f->telemetry->isDisabled());
    const auto reports = s.endpoint.reports();
    // The second request must carry the second event; a resend of the first would show its detail
    // here.
    EXPECT_TRUE (juce::String (reports[1].body).contains ("\"detail\":\"second\""));
    EXPECT_EQ (reports.size(), 2u);
}

TEST (WizardTelemetrySender, DestroyingItMidPostCancelsTheRequest)
{
    ServiceFixture s;
    // The service takes the request but leaves it open, which keeps the sender inside its post.
    s.endpoint.answerNone();
    EXPECT_TRUE (s.f->submit ("device_open", "open_failed", "first"));
    ASSERT_TRUE (s.endpoint.waitForReports (1, std::chrono::seconds (60)));
    const auto started = std::chrono::steady_clock::now();
    // The destructor has to end the request and then the sender's thread; without the cancel it
    // would sit out the time-out.
    s.f->telemetry.reset();
    // The post's own time-out is 15 s: returning well before it means the request was cancelled.
    EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (10));
    EXPECT_EQ (s.endpoint.reports().size(), 1u);
}

TEST (WizardTelemetrySender, WaitsFortyTimesForAUsableTokenAndUsesOneThatComesLate)
{
    struct Case
    {
        int busyFor;  // tries that find the sign-in's lock held
        bool posted;
    };
    // 12 waits of 250 ms: a token that comes 3 s late.
    for (const Case c : { Case { 12, true }, Case { 1000, false } })
    {
        std::mutex m;
        std::vector<juce::String> tokens;
        std::atomic<bool> done { false };
        // This function stands in for the network and records the token it is given. The wait of 2
        // ms in the last argument keeps 40 waits near 80 ms instead of the 10 s they take at 250
        // ms.
        TelemetryFixture f ("http://127.0.0.1:9/x",
                            [&] (const juce::String&, const juce::String&, const juce::String& token, NetworkHelper::CancelToken&) {
                                const std::lock_guard<std::mutex> lock (m);
                                tokens.push_back (token);
                                done = true;
                                return 200;
                            },
                            2);
        // Set before the sender starts, so no lock is needed. With 12 busy tries the 13th gets the
        // token; with 1000 the sender gives up first.
        f.auth.busyFor = c.busyFor;
        ASSERT_TRUE (f.telemetry->start());
        EXPECT_TRUE (f.submit ("device_open", "open_failed", "x"));
        // The late token ends the wait through the post, the missing one through the 41st try.
        ASSERT_TRUE (Testing::waitUntil ([&] {
            const std::lock_guard<std::mutex> lock (f.auth.m);
            return done.load() || f.auth.tries >= 41;
        }, 60000));
        // Stops the sender before the counts are read, so neither another try nor another post can
        // change them.
        f.telemetry.reset();
        const std::lock_guard<std::mutex> lock (m);
        EXPECT_EQ (tokens.size(), c.posted ? 1u : 0u);
        EXPECT_EQ (f.auth.tries, c.posted ? 13 : 41); // the first try and at most 40 after a wait each
    }
}

TEST (WizardTelemetrySender, AReportAddressThatIsNotHttpsIsRefused)
{
    const auto response = NetworkHelper::postJSONWithAuth ("http://192.0.2.1/api/telemetry/wizard/report", "{}", "tok", 1000, nullptr, nullptr);
    // Status 0 means that no answer came from a server; the error text tells the refusal apart
    // from a failed connection.
    EXPECT_EQ (response.statusCode, 0);
    EXPECT_EQ (response.error, NetworkHelper::insecureAddressError);
}

TEST (WizardTelemetry, DestructorClearsTheCurrentInstance)
{
    TelemetryFixture f;
    // The test sets the pointer itself, as the fixture's constructor does not. The destructor must
    // clear it, or other code would go on using a destroyed object through it.
    WizardTelemetry::current.store (f.telemetry.get());
    f.telemetry.reset();
    EXPECT_EQ (WizardTelemetry::current.load(), nullptr);
}
} // namespace
} // namespace RezovErizo::Wizard
