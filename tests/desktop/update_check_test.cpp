// The update check against the loopback stand-in: what each version file gives, the bounds on
// what the service sends, and when the controller's scheduler runs a check and what it keeps.

#include "desktop/update/update_check.h"

#include "support/message_thread.h"
#include "support/standin_service.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{
using namespace velko::vasq;
using RezovErizo::Testing::StandinAnswer;
using RezovErizo::Testing::StandinService;

constexpr const char* path = "/vasq-version.json";

class UpdateCheckTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE (standin.start()); }

    juce::String address() const { return "http://127.0.0.1:" + juce::String (standin.port()) + path; }

    UpdateStatus fetchWith (StandinAnswer answer, const juce::String& current = "1.0.0198")
    {
        standin.script ("GET", path, { std::move (answer) });
        return UpdateCheck::fetch (address(), current);
    }

    StandinService standin;
};

TEST_F (UpdateCheckTest, EachVersionFileGivesItsAnswer)
{
    struct Case
    {
        const char* what;
        StandinAnswer answer;
        const char* latest;
        bool available;
        std::optional<bool> published;
        const char* error;
    };
    const auto file = [] (const char* build, const char* major = "", const char* minor = "") {
        return StandinAnswer::versionFile ("vasq_linux", build, major, minor);
    };
    const std::vector<Case> cases {
        { "the running build", file ("198", "1", "0"), "1.0.0198", false, true, "" },
        { "a short build is padded", file ("7"), "1.0.0007", false, true, "" },
        { "a long build is never cut", file ("12345"), "1.0.12345", true, true, "" },
        { "no major or minor", file ("200"), "1.0.0200", true, true, "" },
        { "the major decides first", file ("1", "2", "0"), "2.0.0001", true, true, "" },
        { "an older minor", file ("500", "0", "9"), "0.9.0500", false, true, "" },
        { "build 0 is not listed", file ("0"), "", false, false, "" },
        { "a negative build is not listed", file ("-4"), "", false, false, "" },
        { "a build as text is not listed", file ("\"300\""), "", false, false, "" },
        { "another platform only", StandinAnswer::versionFile ("vasq_mac", "900"), "", false, false, "" },
        { "no builds", StandinAnswer::json (200, R"({"major":1})"), "", false, false, "" },
        { "an array", StandinAnswer::json (200, "[1,2]"), "", false, std::nullopt, "unreadable version file" },
        { "not JSON", StandinAnswer::text (200, "<html>"), "", false, std::nullopt, "unreadable version file" },
        { "a build beyond any int", file ("1e30"), "", false, std::nullopt, "unreadable version file" },
        { "a build beyond 32 bits", file ("99999999999"), "", false, std::nullopt, "unreadable version file" },
        { "a major beyond any int", file ("200", "1e300"), "", false, std::nullopt, "unreadable version file" },
        { "a major as text", file ("200", "\"2\""), "", false, std::nullopt, "unreadable version file" },
        { "nested too deep", StandinAnswer::json (200, R"({"builds":{"vasq_linux":200},"x":[[[[[[[[1]]]]]]]]})"),
          "", false, std::nullopt, "unreadable version file" },
        { "a body over 64 KiB", StandinAnswer::filler (200, 65537), "", false, std::nullopt,
          "unreadable version file" },
        { "not found", StandinAnswer::json (404, "{}"), "", false, std::nullopt, "fetch failed (HTTP 404)" },
        { "a server error", StandinAnswer::json (503, "{}"), "", false, std::nullopt, "fetch failed (HTTP 503)" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto before = juce::Time::currentTimeMillis() / 1000;
        const auto s = fetchWith (c.answer, "1.0.0198");
        EXPECT_EQ (s.latest, c.latest);
        EXPECT_EQ (s.available, c.available);
        EXPECT_EQ (s.published, c.published);
        EXPECT_EQ (s.error, c.error);
        EXPECT_FALSE (s.checking);
        EXPECT_GE (s.checkedEpoch, before);
        EXPECT_TRUE (s.current.startsWith ("1.0."));
    }
    EXPECT_EQ (standin.requests().size(), cases.size());
}

TEST_F (UpdateCheckTest, ABodyOfExactly64KiBIsRead)
{
    std::string body = R"({"builds":{"vasq_linux":200},"pad":")";
    body += std::string (65536 - body.size() - 2, 'p') + "\"}";
    ASSERT_EQ (body.size(), 65536u);
    const auto s = fetchWith (StandinAnswer::json (200, body));
    EXPECT_EQ (s.error, "");
    EXPECT_EQ (s.latest, "1.0.0200");
}

TEST_F (UpdateCheckTest, VersionsThatDoNotCompareAreSaid)
{
    const auto s = fetchWith (StandinAnswer::versionFile ("vasq_linux", "200"), "1.0");
    EXPECT_EQ (s.error, "cannot compare 1.0 with 1.0.0200");
    EXPECT_EQ (s.published, true);
    EXPECT_FALSE (s.available);
}

TEST (UpdateCheckAddress, NoServerGivesHttpZero)
{
    StandinService gone;
    ASSERT_TRUE (gone.start());
    const auto address = "http://127.0.0.1:" + juce::String (gone.port()) + path;
    gone.stop();
    const auto s = UpdateCheck::fetch (address, "1.0.0198");
    EXPECT_EQ (s.error, "fetch failed (HTTP 0)");
    EXPECT_FALSE (s.published.has_value());
}

TEST (UpdateCheckAddress, OnlyHttpsOrLoopbackAddressesAreTaken)
{
    struct Case
    {
        const char* value;
        const char* address;
    };
    const std::vector<Case> cases {
        { "https://updates.example.org/v.json", "https://updates.example.org/v.json" },
        { "http://127.0.0.1:9/v.json", "http://127.0.0.1:9/v.json" },
        { "http://updates.example.org/v.json", defaultVersionFileUrl },
        { "file:///etc/passwd", defaultVersionFileUrl },
    };
    for (const auto& c : cases)
    {
        ::setenv (versionFileUrlVariable, c.value, 1);
        EXPECT_EQ (versionFileUrl(), c.address) << c.value;
    }
    ::unsetenv (versionFileUrlVariable);
    EXPECT_EQ (versionFileUrl(), defaultVersionFileUrl);
}

TEST (UpdateVersionText, OnlyThreeDigitGroupsParse)
{
    struct Case
    {
        const char* text;
        bool parses;
        VersionTriple version;
    };
    const std::vector<Case> cases {
        { "1.0.0198", true, { 1, 0, 198 } },
        { "  1.0.0198 \n", true, { 1, 0, 198 } },
        { "1.0", false, {} },
        { "1.0.0.1", false, {} },
        { "1.0a.1", false, {} },
        { "1..1", false, {} },
        { "-1.0.1", false, {} },
        { "1.0.99999999999", false, {} },
        { "1.0.+1", false, {} },
        { "", false, {} },
    };
    for (const auto& c : cases)
    {
        VersionTriple v;
        EXPECT_EQ (parseVersionTriple (c.text, v), c.parses) << c.text;
        if (c.parses)
        {
            EXPECT_EQ (v.major, c.version.major);
            EXPECT_EQ (v.minor, c.version.minor);
            EXPECT_EQ (v.build, c.version.build);
        }
    }
}

TEST (UpdateStatusVar, ThePageObjectHasItsKeysInOrder)
{
    UpdateStatus s;
    s.current = "1.0.0198";
    s.checkedEpoch = 5000000000LL;
    EXPECT_EQ (juce::JSON::toString (UpdateStatus::toVar (s), true),
               R"({"checking": false, "available": false, "published": null, "current": "1.0.0198", "latest": "", )"
               R"("error": "", "checkedEpoch": 5000000000, "lastError": "", "lastErrorEpoch": 0})");
    s.published = false;
    EXPECT_FALSE (UpdateStatus::toVar (s)["published"].isVoid());
}

//==============================================================================
// The scheduler lives on the message thread, as the controller does.
class UpdateSchedulerTest : public UpdateCheckTest
{
protected:
    void SetUp() override
    {
        UpdateCheckTest::SetUp();
        onMessageThread ([this] {
            scheduler = std::make_unique<UpdateCheckScheduler> (address());
            scheduler->nowSeconds = [this] { return now.load(); };
            scheduler->onFinished = [this] (const UpdateStatus& r) {
                results.push_back (r);
                ++finished;
            };
        });
    }

    void TearDown() override
    {
        onMessageThread ([this] { scheduler.reset(); });
    }

    static void onMessageThread (const std::function<void()>& fn) { RezovErizo::Testing::runOnMessageThread (fn); }

    bool maybe (bool force, bool selfTest = false, bool enabled = true, std::int64_t last = 0)
    {
        bool started = false;
        onMessageThread ([&] { started = scheduler->maybeCheckForUpdates (force, selfTest, enabled, last); });
        return started;
    }

    UpdateStatus status()
    {
        UpdateStatus s;
        onMessageThread ([&] { s = scheduler->status(); });
        return s;
    }

    void waitForFinished (int count)
    {
        ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return finished.load() >= count; }, 60000));
        RezovErizo::Testing::flushMessages();
    }

    std::unique_ptr<UpdateCheckScheduler> scheduler;
    std::vector<UpdateStatus> results; // message thread
    std::atomic<int> finished { 0 };
    std::atomic<std::int64_t> now { 1800000000 };
};

TEST_F (UpdateSchedulerTest, AFailureAfterAnAnswerKeepsTheAnswer)
{
    standin.script ("GET", path, { StandinAnswer::versionFile ("vasq_linux", "200") });
    ASSERT_TRUE (maybe (false));
    EXPECT_TRUE (status().checking);
    EXPECT_EQ (status().current, "1.0.0198");
    waitForFinished (1);
    auto s = status();
    EXPECT_FALSE (s.checking);
    EXPECT_EQ (s.latest, "1.0.0200");
    EXPECT_TRUE (s.available);
    const auto answeredAt = s.checkedEpoch;

    standin.script ("GET", path, { StandinAnswer::json (404, "{}") });
    ASSERT_TRUE (maybe (true));
    waitForFinished (2);
    s = status();
    EXPECT_EQ (s.latest, "1.0.0200");
    EXPECT_TRUE (s.available);
    EXPECT_EQ (s.published, true);
    EXPECT_EQ (s.error, "");
    EXPECT_EQ (s.checkedEpoch, answeredAt);
    EXPECT_EQ (s.lastError, "fetch failed (HTTP 404)");
    EXPECT_GT (s.lastErrorEpoch, 0);
    EXPECT_FALSE (s.checking);
    onMessageThread ([&] {
        ASSERT_EQ (results.size(), 2u);
        EXPECT_EQ (results[1].error, "fetch failed (HTTP 404)") << "the controller sees the result itself";
    });

    // The next answer replaces the status; the last error stays on record.
    standin.script ("GET", path, { StandinAnswer::versionFile ("vasq_linux", "198") });
    ASSERT_TRUE (maybe (true));
    waitForFinished (3);
    s = status();
    EXPECT_EQ (s.latest, "1.0.0198");
    EXPECT_FALSE (s.available);
    EXPECT_EQ (s.lastError, "fetch failed (HTTP 404)");
}

TEST_F (UpdateSchedulerTest, AFirstFailureReplacesTheStatus)
{
    standin.script ("GET", path, { StandinAnswer::text (200, "nope") });
    ASSERT_TRUE (maybe (false));
    waitForFinished (1);
    const auto s = status();
    EXPECT_EQ (s.error, "unreadable version file");
    EXPECT_EQ (s.lastError, "unreadable version file");
    EXPECT_FALSE (s.published.has_value());
    // Without an answer the next automatic check runs at once.
    standin.script ("GET", path, { StandinAnswer::versionFile ("vasq_linux", "198") });
    EXPECT_TRUE (maybe (false, false, true, now.load()));
    waitForFinished (2);
}

TEST_F (UpdateSchedulerTest, WhenAChecksRuns)
{
    // A self-test never checks, even when forced.
    EXPECT_FALSE (maybe (true, true));
    // Switched off: only a forced check runs.
    EXPECT_FALSE (maybe (false, false, false));
    standin.script ("GET", path, { StandinAnswer::hanging() });
    ASSERT_TRUE (maybe (true, false, false));
    // Never two at once, forced or not.
    EXPECT_FALSE (maybe (true));
    EXPECT_FALSE (maybe (false));
    standin.releaseHangs(); // a 503
    waitForFinished (1);
    EXPECT_EQ (status().error, "fetch failed (HTTP 503)");
    EXPECT_EQ (standin.requests().size(), 1u);

    standin.script ("GET", path, { StandinAnswer::versionFile ("vasq_linux", "198") });
    ASSERT_TRUE (maybe (false));
    waitForFinished (2);
    ASSERT_TRUE (status().published.has_value());

    // With an answer, automatic checks wait 6 hours from the last check.
    const auto last = now.load() - UpdateCheckScheduler::minSecondsBetweenChecks + 1;
    EXPECT_FALSE (maybe (false, false, true, last));
    EXPECT_TRUE (maybe (false, false, true, last - 1));
    waitForFinished (3);
}

TEST_F (UpdateSchedulerTest, AResultAfterTheSchedulerIsGoneDoesNothing)
{
    // Two checks hang on the service; the first scheduler goes, the second tells when the
    // answers have come back.
    standin.script ("GET", path, { StandinAnswer::hanging() });
    std::unique_ptr<UpdateCheckScheduler> other;
    std::atomic<int> otherFinished { 0 };
    onMessageThread ([&] {
        other = std::make_unique<UpdateCheckScheduler> (address());
        other->onFinished = [&] (const UpdateStatus&) { ++otherFinished; };
    });
    ASSERT_TRUE (maybe (true));
    onMessageThread ([&] { EXPECT_TRUE (other->maybeCheckForUpdates (true, false, true, 0)); });
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return standin.requests().size() == 2; }));
    onMessageThread ([this] { scheduler.reset(); });
    standin.releaseHangs();
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] { return otherFinished.load() == 1; }, 60000));
    RezovErizo::Testing::flushMessages();
    EXPECT_EQ (finished.load(), 0);
    onMessageThread ([&] { other.reset(); });
}
} // namespace
