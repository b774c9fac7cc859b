#include "wizard/telemetry/wizard_telemetry.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace RezovErizo::Wizard
{
namespace
{
constexpr std::int64_t wallNow = 1'800'000'000'000;

/** A telemetry object whose clocks, consent and sign-in expiry the test sets. */
struct TelemetryFixture
{
    std::int64_t monotonic = 1'000'000;
    bool consent = true;
    std::int64_t expiry = wallNow + 3'600'000;
    WizardDebugLogger logger;
    std::unique_ptr<WizardTelemetry> telemetry;

    explicit TelemetryFixture (std::function<int (WizardTelemetry::Event&&)> send = {})
    {
        WizardTelemetry::Sources s;
        s.monotonicMs = [this] { return monotonic; };
        s.wallMs = [] { return wallNow; };
        s.hasConsent = [this] { return consent; };
        s.tokenExpiryMs = [this] { return expiry; };
        s.sendReport = std::move (send);
        WizardTelemetry::Facts facts;
        facts.build = "1.0.0341";
        telemetry = std::make_unique<WizardTelemetry> (std::move (s), facts, &logger);
    }

    bool submit (const juce::String& kind, const juce::String& subtype, const juce::String& detail)
    {
        return telemetry->submit (kind, subtype, detail, {}, {}, {});
    }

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
    EXPECT_FALSE (WizardTelemetry::isReportableEvent ("device_lost", "open_failed"));
}

TEST (WizardTelemetry, StartLineSaysTelemetryIsOn)
{
    TelemetryFixture f;
    EXPECT_EQ (f.logger.snapshot().lines.front().message, "Telemetry: on (production server)");
}

TEST (WizardTelemetry, RateDuplicateAndOtherDetail)
{
    TelemetryFixture f;
    EXPECT_TRUE (f.submit ("device_pair", "rate_mismatch", "44.1 vs 48"));
    EXPECT_EQ (f.lastLine(), "Telemetry: device_pair/rate_mismatch queued");

    f.monotonic += 30'000;
    EXPECT_FALSE (f.submit ("device_pair", "rate_mismatch", "a different detail"));
    EXPECT_EQ (f.lastLine(), "Telemetry: device_pair/rate_mismatch dropped (rate)");

    // 61 s after the first: the same first 200 bytes is a duplicate even when later bytes differ.
    f.monotonic += 31'000;
    const juce::String longDetail = juce::String::repeatedString ("x", 200);
    EXPECT_TRUE (f.submit ("device_pair", "rate_mismatch", longDetail + "A"));
    f.monotonic += 61'000;
    EXPECT_FALSE (f.submit ("device_pair", "rate_mismatch", longDetail + "B"));
    EXPECT_EQ (f.lastLine(), "Telemetry: device_pair/rate_mismatch dropped (duplicate)");
    f.monotonic += 61'000;
    EXPECT_TRUE (f.submit ("device_pair", "rate_mismatch", "other detail"));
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
        TelemetryFixture f;
        f.consent = c.consent;
        f.expiry = c.expiryFromNow == 0 ? 0 : wallNow + c.expiryFromNow;
        EXPECT_EQ (f.submit ("device_open", "open_failed", "x"), c.reason == nullptr);
        EXPECT_EQ (f.lastLine(), c.reason == nullptr ? juce::String ("Telemetry: device_open/open_failed queued")
                                                     : "Telemetry: device_open/open_failed dropped (" + juce::String (c.reason) + ")");
    }
}

TEST (WizardTelemetry, SixthEventOfARunHitsTheCapAndTheQueueKeepsTheNewestThree)
{
    TelemetryFixture f;
    const char* subtypes[] = { "open_failed", "probe_failed", "resync_open_failed" };
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE (f.submit (i < 3 ? "device_open" : "live_locate", i < 3 ? subtypes[i] : (i == 3 ? "refused" : "start_failed"),
                               "event " + juce::String (i)));
    EXPECT_FALSE (f.submit ("device_lost", "recovery_reopen", "sixth"));
    EXPECT_EQ (f.lastLine(), "Telemetry: device_lost/recovery_reopen dropped (process cap)");

    const auto queued = f.telemetry->queuedEvents();
    ASSERT_EQ (queued.size(), 3u);
    EXPECT_EQ (queued[0].detail, "event 2");
    EXPECT_EQ (queued[2].detail, "event 4");
}

TEST (WizardTelemetry, UnlistedPairGoesAsOtherAndTheEventCarriesItsFacts)
{
    TelemetryFixture f;
    f.logger.log (WizardDebugLogger::warning, WizardDebugLogger::device, "a device line");
    f.monotonic += 1234;
    auto context = juce::var (new juce::DynamicObject());
    context.getDynamicObject()->setProperty ("k", 1);
    EXPECT_TRUE (f.telemetry->submit ("device_pair", "foo", juce::String::repeatedString ("d", 600), context, {}, {}));
    EXPECT_EQ (f.lastLine(), "Telemetry: other/other queued");
    // "other"/"other" is one kind for the rate window.
    EXPECT_FALSE (f.submit ("live_locate", "bar", "y"));
    EXPECT_EQ (f.lastLine(), "Telemetry: other/other dropped (rate)");

    const auto queued = f.telemetry->queuedEvents();
    ASSERT_EQ (queued.size(), 1u);
    EXPECT_EQ (queued[0].kind, "other");
    EXPECT_EQ (queued[0].subtype, "other");
    EXPECT_EQ (queued[0].detail.length(), 512);
    EXPECT_EQ ((int) queued[0].context["k"], 1);
    EXPECT_EQ (queued[0].uptimeMs, 1234);
    EXPECT_EQ (queued[0].build, "1.0.0341");
    ASSERT_FALSE (queued[0].deviceLines.empty());
    EXPECT_EQ (queued[0].deviceLines.back().message, "a device line");
}

TEST (WizardTelemetry, GoneEndpointSwitchesTelemetryOffForTheRun)
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<juce::String> sent;
    TelemetryFixture f ([&] (WizardTelemetry::Event&& e) {
        const std::lock_guard<std::mutex> lock (m);
        sent.push_back (e.detail);
        cv.notify_all();
        return 404;
    });
    ASSERT_TRUE (f.telemetry->start());
    EXPECT_TRUE (f.submit ("device_open", "open_failed", "first"));
    {
        std::unique_lock<std::mutex> lock (m);
        ASSERT_TRUE (cv.wait_for (lock, std::chrono::seconds (30), [&] { return ! sent.empty(); }));
    }
    for (int i = 0; i < 3000 && ! f.telemetry->isDisabled(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    ASSERT_TRUE (f.telemetry->isDisabled());
    EXPECT_FALSE (f.submit ("device_pair", "open_failed", "second"));
    EXPECT_EQ (f.lastLine(), "Telemetry: device_pair/open_failed dropped (off)");
    f.telemetry.reset();
    EXPECT_EQ (sent.size(), 1u);
}

TEST (WizardTelemetry, DestructorClearsTheCurrentInstance)
{
    TelemetryFixture f;
    WizardTelemetry::current.store (f.telemetry.get());
    f.telemetry.reset();
    EXPECT_EQ (WizardTelemetry::current.load(), nullptr);
}
} // namespace
} // namespace RezovErizo::Wizard
