// The single-attempt forms the calibration download and the recipe probe use: bytes as
// sent, the body's size bound, progress of bodies without a length, cancellation and
// HEAD answers, against the loopback stand-in.

#include "common/network/network_helper.h"

#include "support/standin_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace RezovErizo::Wizard
{
namespace
{
using Testing::StandinAnswer;
using Testing::StandinService;

constexpr int timeoutMs = 5000;
// 1 << 20 is 1048576 bytes, the figure that the refusal text expected further down spells out, so
// the two have to change together.
constexpr std::size_t limit = 1 << 20;

class NetworkDownloadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (service.start());
        NetworkHelper::setRetryPauseFunction ([this] (int) { ++pauses; });
    }

    void TearDown() override
    {
        // The function set in SetUp captures this fixture and is held outside it. It is replaced
        // here, before the fixture is destroyed, so that a pause in a later test cannot count into
        // a dead object.
        NetworkHelper::setRetryPauseFunction ({});
        service.stop();
    }

    // Sends one GET with a bearer token and no logger, and appends each progress call to the
    // shared list. The list is not emptied here, so a test that downloads more than once has to
    // clear it before it reads the progress of a single download.
    NetworkHelper::Response download (const std::string& path, std::size_t maxBytes = limit,
                                      NetworkHelper::CancelToken* cancel = nullptr)
    {
        return NetworkHelper::downloadOnce (service.url (path), { "Authorization: Bearer t-1" }, timeoutMs, maxBytes,
                                            [this] (long long done, long long total) { progress.emplace_back (done, total); },
                                            nullptr, cancel);
    }

    StandinService service;
    int pauses = 0;
    // Pairs of bytes done and bytes announced. The second is -1 when the answer carries no length.
    std::vector<std::pair<long long, long long>> progress;
};

// Counts through 0 to 255 again and again, so the body holds zero bytes, line breaks and bytes
// above 127. Any handling as text on the way would change it. 70000 bytes are 273 full rounds and
// 112 bytes more.
std::string everyByteValue (std::size_t size)
{
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i)
        bytes.push_back (static_cast<char> (i % 256));
    return bytes;
}

TEST_F (NetworkDownloadTest, BinaryBodyArrivesByteForByteWithItsHeaders)
{
    const auto bytes = everyByteValue (70000);
    auto answer = StandinAnswer::bytes (200, bytes);
    answer.headers.emplace_back ("X-Velko-Recipe-Version", "2");
    service.script ("GET", "/d", { answer });

    const auto r = download ("/d");

    ASSERT_EQ (r.statusCode, 200);
    EXPECT_EQ (r.data, juce::MemoryBlock (bytes.data(), bytes.size()));
    // The name is looked up in lower case although the service sends it in mixed case.
    EXPECT_EQ (r.headers["x-velko-recipe-version"], "2");
    // The first call comes before any byte is counted and already carries the announced total. How
    // many calls lie between the first and the last is left open, since that depends on how the
    // bytes arrive.
    EXPECT_EQ (progress.front(), std::make_pair (0LL, 70000LL));
    EXPECT_EQ (progress.back(), std::make_pair (70000LL, 70000LL));
}

TEST_F (NetworkDownloadTest, BodyArrivesWholeHoweverItIsHeldOnTheWay)
{
    // The body is gathered in blocks that grow with it and is joined once whole: with a
    // length (one block), without one across a few small blocks, and across full-size ones.
    struct Case
    {
        const char* name;
        std::size_t size;
        bool chunked;
    };
    // The last size is 20971523 bytes. The 3 odd bytes leave a partly filled block at the end, so
    // joining has to go by the bytes received and not by whole blocks.
    const std::vector<Case> cases {
        { "announced", 200000, false },
        { "without a length, a few blocks", 200000, true },
        { "without a length, past full-size blocks", (std::size_t { 20 } << 20) + 3, true },
    };
    for (const auto& c : cases)
    {
        const auto bytes = everyByteValue (c.size);
        auto answer = StandinAnswer::bytes (200, bytes);
        answer.chunked = c.chunked;
        service.script ("GET", "/d", { answer });

        // The bound equals the body's size, so this also shows that a body which just fits is
        // accepted in each of the three forms.
        const auto r = download ("/d", c.size);

        ASSERT_EQ (r.statusCode, 200) << c.name;
        EXPECT_EQ (r.failure, NetworkHelper::Failure::none) << c.name;
        EXPECT_TRUE (r.data == juce::MemoryBlock (bytes.data(), bytes.size())) << c.name;
    }
}

TEST_F (NetworkDownloadTest, BodyWithoutALengthReportsItsProgressAsItArrives)
{
    auto answer = StandinAnswer::bytes (200, everyByteValue (150000));
    answer.chunked = true;
    service.script ("GET", "/d", { answer });

    const auto r = download ("/d");

    ASSERT_EQ (r.statusCode, 200);
    EXPECT_EQ (r.data.getSize(), 150000u);
    // Three calls are the least that show progress on the way: one at the start, one at the end
    // and at least one between them.
    ASSERT_GE (progress.size(), 3u);
    EXPECT_EQ (progress.front(), std::make_pair (0LL, -1LL));
    EXPECT_EQ (progress.back(), std::make_pair (150000LL, -1LL));
    for (const auto& [done, total] : progress)
        EXPECT_EQ (total, -1);
}

TEST_F (NetworkDownloadTest, OneAttemptOnlyWhateverTheAnswer)
{
    struct Case
    {
        const char* name;
        StandinAnswer answer;
        int status;
        NetworkHelper::Failure failure;
    };

    // 100 bytes arrive where the header announces 200, so comparing the two numbers reveals the
    // loss.
    auto shorter = StandinAnswer::bytes (200, std::string (100, 'b'));
    shorter.contentLength = 200;
    // A chunked body has no length to compare with. Here 1000 of 5000 bytes arrive and the closing
    // chunk is missing, and that alone tells a broken body from a whole one.
    auto broken = StandinAnswer::bytes (200, std::string (5000, 'b'));
    broken.chunked = true;
    broken.sendOnly = 1000;

    const std::vector<Case> cases {
        { "gateway", StandinAnswer::json (503, "{}"), 503, NetworkHelper::Failure::none },
        { "announced longer than sent", shorter, 0, NetworkHelper::Failure::cutShort },
        { "broken off without a length", broken, 0, NetworkHelper::Failure::cutShort },
    };

    for (const auto& c : cases)
    {
        service.clearRequests();
        // The second answer is bait: a client that tried again would come back with status 200 and
        // a request count of 2.
        service.script ("GET", "/d", { c.answer, StandinAnswer::bytes (200, "whole") });
        const auto r = download ("/d");
        EXPECT_EQ (r.statusCode, c.status) << c.name;
        EXPECT_EQ (r.failure, c.failure) << c.name;
        EXPECT_EQ (service.requestCount(), 1u) << c.name;
    }
    EXPECT_EQ (pauses, 0);
}

TEST_F (NetworkDownloadTest, BodyBeyondTheLimitIsRefusedBeforeItIsRead)
{
    // Announced too large: refused at the headers. Unannounced: refused as it grows.
    auto announced = StandinAnswer::filler (200, 3 * limit);
    auto growing = StandinAnswer::filler (200, 3 * limit);
    growing.chunked = true;

    for (const auto& answer : { announced, growing })
    {
        service.script ("GET", "/big", { answer });
        progress.clear();
        const auto r = download ("/big");
        EXPECT_EQ (r.statusCode, 0);
        EXPECT_EQ (r.failure, NetworkHelper::Failure::tooLarge);
        // The text is the same for both forms and keeps the HTTP status, which the result itself
        // no longer holds because its statusCode is 0.
        EXPECT_EQ (r.error, "Download too large: more than 1048576 bytes (HTTP 200)");
        EXPECT_TRUE (r.data.isEmpty());
        for (const auto& [done, total] : progress)
            EXPECT_LE (done, static_cast<long long> (limit));
    }

    // Exactly at the limit is a whole body, announced or not, also for a limit that the
    // growing buffer does not meet by halves.
    for (const auto bound : { limit, limit * 3 / 2 + 7 })
        for (const bool chunked : { false, true })
        {
            // The second bound is 1572871 bytes. A buffer that grows only by doubling would step
            // over it, so its last growth has to be fitted to the bound.
            auto edge = StandinAnswer::filler (200, bound);
            edge.chunked = chunked;
            service.script ("GET", "/edge", { edge });
            const auto r = download ("/edge", bound);
            EXPECT_EQ (r.failure, NetworkHelper::Failure::none) << bound << (chunked ? " chunked" : "");
            // This has to stop the test on a wrong size, because the count below reads exactly
            // that many bytes through a raw pointer.
            ASSERT_EQ (r.data.getSize(), bound) << bound << (chunked ? " chunked" : "");
            const auto* bytes = static_cast<const char*> (r.data.getData());
            // The filler body is made of the letter f. Counting as many of them as the bound shows
            // that each byte was written, not just that the size is right.
            EXPECT_EQ (std::count (bytes, bytes + bound, 'f'), static_cast<std::ptrdiff_t> (bound)) << bound;
        }
}

TEST_F (NetworkDownloadTest, HeaderValueWithALineBreakIsNeverSent)
{
    // A pair of carriage return and line feed, a line feed alone and a carriage return alone each
    // have to be refused.
    for (const auto* line : { "Authorization: Bearer t\r\nX-Evil: 1", "Authorization: Bearer t\nX-Evil: 1", "X-A: b\rc" })
    {
        const auto r = NetworkHelper::downloadOnce (service.url ("/d"), { line }, timeoutMs, limit, {}, nullptr, nullptr);
        EXPECT_EQ (r.statusCode, 0) << line;
        EXPECT_EQ (r.failure, NetworkHelper::Failure::notSent) << line;
    }
    EXPECT_EQ (service.requestCount(), 0u);
}

TEST_F (NetworkDownloadTest, CancelWhileTheBodyArrivesEndsTheDownload)
{
    auto stalling = StandinAnswer::bytes (200, std::string (4000, 'x'));
    // The body stops after 100 of its 4000 bytes, so the download cannot finish by itself before
    // the cancel.
    stalling.stallAfter = 100;
    service.script ("GET", "/d", { stalling });
    NetworkHelper::CancelToken cancel;

    std::thread canceller ([&] {
        // Waiting for the request and then 200 ms more lets the headers and first bytes arrive, so
        // the cancel meets the reading of the body and not the connecting.
        service.waitForRequests (1, std::chrono::seconds (10));
        juce::Thread::sleep (200);
        cancel.cancel();
    });
    const auto r = download ("/d", limit, &cancel);
    // The thread uses the local token and has to be joined before it goes out of scope. Destroying
    // a thread that is still joinable would end the process.
    canceller.join();

    EXPECT_EQ (r.statusCode, 0);
    EXPECT_EQ (r.failure, NetworkHelper::Failure::cancelled);
    EXPECT_EQ (service.requestCount(), 1u);
}

TEST_F (NetworkDownloadTest, RedirectToAnotherOriginLeavesTheBearerBehind)
{
    StandinService storage;
    ASSERT_TRUE (storage.start());
    storage.script ("GET", "/bucket/c", { StandinAnswer::bytes (200, "file bytes") });
    service.script ("GET", "/d", { StandinAnswer::redirect (302, storage.url ("/bucket/c?sig=1")) });

    const auto r = download ("/d");

    ASSERT_EQ (r.statusCode, 200);
    EXPECT_EQ (r.data.toString(), "file bytes");
    EXPECT_EQ (service.requests().at (0).header ("Authorization"), "Bearer t-1");
    ASSERT_EQ (storage.requestCount(), 1u);
    EXPECT_FALSE (storage.requests().at (0).hasHeader ("Authorization"));
    EXPECT_TRUE (r.fromOtherOrigin);

    // Its refusal is that address's, and says so; an answer of the request's own origin does not.
    storage.script ("GET", "/bucket/c", { StandinAnswer::json (401, "{}") });
    // The redirect scripted above is served again here, since the last answer of a script repeats.
    // Only the storage's answer has changed.
    const auto refused = download ("/d");
    EXPECT_EQ (refused.statusCode, 401);
    EXPECT_TRUE (refused.fromOtherOrigin);
    service.script ("GET", "/d", { StandinAnswer::json (401, "{}") });
    const auto own = download ("/d");
    EXPECT_EQ (own.statusCode, 401);
    EXPECT_FALSE (own.fromOtherOrigin);
}

TEST_F (NetworkDownloadTest, HeadAnswersWithStatusAndHeadersOnly)
{
    auto answer = StandinAnswer::json (409, R"({"error":"update"})");
    answer.headers.emplace_back ("X-Velko-Recipe-Version", "2");
    service.script ("HEAD", "/api/calibrations/abc/download", { answer });

    const auto r = NetworkHelper::headOnce (service.url ("/api/calibrations/abc/download"), { "Authorization: Bearer t-1" },
                                            timeoutMs, nullptr, nullptr);

    EXPECT_EQ (r.statusCode, 409);
    EXPECT_EQ (r.headers["X-Velko-Recipe-Version"], "2");
    EXPECT_TRUE (r.data.isEmpty());
    // Counting by method shows that the status came from a real HEAD and not from a GET whose body
    // was dropped.
    ASSERT_EQ (service.requestCount ("HEAD", "/api/calibrations/abc/download"), 1u);
    EXPECT_EQ (service.requestCount ("GET", "/api/calibrations/abc/download"), 0u);
}
} // namespace
} // namespace RezovErizo::Wizard
