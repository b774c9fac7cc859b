// Deleting a measurement's files on the stand-in service: chunks of 2000 names, one
// completion on the message thread, what is refused before anything is sent, and
// deletes still in flight when the manager goes.

#include "upload_service_fixture.h"

#include "common/network/offline_capture_mode.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::UploadManager;

// The delete by names and the delete of all files both go to this path, so the tests tell them
// apart by the request body.
constexpr const char* bulkPath = "/api/measurements/m1/files";

/** The completions of one bulk delete, as the message thread saw them. */
struct Completions
{
    // The callback keeps a plain pointer to this object, so the object must outlive the delete.
    // The tests wait in completed() before their local Completions goes out of scope.
    std::function<void (bool)> callback()
    {
        return [this] (bool success) {
            onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
            // Appending, not assigning, lets a second completion show: the list would hold two
            // values and no longer equal the one expected.
            results.push_back (success);
        };
    }

    std::vector<bool> results; // message thread, read after a flush
    bool onMessageThread = false;
};

// Numbers from 0 in order, so names (3) gives f0.wav, f1.wav and f2.wav. The test of the order
// relies on building the same list twice.
juce::StringArray names (int count, const juce::String& prefix = "f")
{
    juce::StringArray list;
    for (int i = 0; i < count; ++i)
        list.add (prefix + juce::String (i) + ".wav");
    return list;
}

// Sorted, so that the comparison does not depend on the order in which the chunks reached the
// service: 2001 names give { 1, 2000 } either way. A body without a "filenames" array counts as 0.
std::vector<int> chunkSizes (const std::vector<StandinRequest>& requests)
{
    std::vector<int> sizes;
    for (const auto& request : requests)
        sizes.push_back (juce::JSON::parse (juce::String (request.body)).getProperty ("filenames", {}).size());
    std::sort (sizes.begin(), sizes.end());
    return sizes;
}

class ServerDeletesTest : public UploadServiceTest
{
public:
    void SetUp() override
    {
        UploadServiceTest::SetUp();
        signIn (account.accessToken());
        // This one answer has to serve repeated requests: 2001 names send two, and both must
        // succeed for the delete to report true. Tests that need other answers script the path
        // again.
        standin.script ("DELETE", bulkPath, { StandinAnswer::json (200, "{}") });
    }

    void TearDown() override
    {
        // The flag is global to the process, and some tests leave it set, so without this reset
        // later tests would start offline.
        Wizard::offlineCaptureMode = false;
        UploadServiceTest::TearDown();
    }

    /** Waits for the completion of a bulk delete and returns what it said. */
    std::vector<bool> completed (Completions& done)
    {
        // EXPECT, because ASSERT cannot be used in a function that returns a value. On a timeout
        // the list comes back empty and the caller's comparison fails as well.
        EXPECT_TRUE (waitUntil ([&] {
            bool any = false;
            // Read on the thread that appends to it, so the vector needs no lock.
            runOnMessageThread ([&] { any = ! done.results.empty(); });
            return any;
        }));
        // The wait ends at the first completion. The flush lets messages already queued run too,
        // so that a duplicate would be in the copy taken next.
        flushMessages();
        std::vector<bool> results;
        runOnMessageThread ([&] { results = done.results; });
        return results;
    }
};

TEST_F (ServerDeletesTest, NamesGoInChunksOf2000WithOneCompletion)
{
    struct Case
    {
        int count;
        std::vector<int> chunks;
        const char* line;
    };
    // The counts sit on both sides of the limit: 2000 names still fit one request, and 2001 spill
    // a single name into a second. The log line mentions chunks only when there is more than one.
    const Case cases[] = {
        { 1, { 1 }, "Requesting bulk server delete: 1 file(s) from m1" },
        { 2000, { 2000 }, "Requesting bulk server delete: 2000 file(s) from m1" },
        { 2001, { 1, 2000 }, "Requesting bulk server delete: 2001 file(s) from m1 in 2 chunks" },
        { 4000, { 2000, 2000 }, "Requesting bulk server delete: 4000 file(s) from m1 in 2 chunks" },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.count);
        // Requests pile up over the cases, so the sizes below would otherwise include those of the
        // case before.
        standin.clearRequests();
        Completions done;
        manager->removeServerFilesBulk ("m1", names (entry.count), done.callback());
        EXPECT_EQ (completed (done), std::vector<bool> { true });
        EXPECT_TRUE (done.onMessageThread);
        const auto sent = standin.requests ("DELETE", bulkPath);
        EXPECT_EQ (chunkSizes (sent), entry.chunks);
        for (const auto& request : sent)
        {
            EXPECT_EQ (request.header ("Authorization"), "Bearer " + account.accessToken());
            EXPECT_EQ (request.header ("Content-Type"), "application/json");
            EXPECT_FALSE (request.hasHeader ("X-Velko-Client"));
        }
        EXPECT_TRUE (logged (entry.line));
    }
    // Names keep the caller's order within and across chunks.
    standin.clearRequests();
    Completions done;
    manager->removeServerFilesBulk ("m1", names (2001), done.callback());
    completed (done);
    juce::StringArray seen;
    auto sent = standin.requests ("DELETE", bulkPath);
    // The longer body is the chunk of 2000 names and the shorter one the last name, so sorting by
    // size restores the caller's order whichever arrived first. This works only because 2001
    // splits unevenly; the equal chunks of 4000 could not be told apart this way.
    std::sort (sent.begin(), sent.end(), [] (const auto& a, const auto& b) { return a.body.size() > b.body.size(); });
    for (const auto& request : sent)
    {
        const auto chunk = juce::JSON::parse (juce::String (request.body)).getProperty ("filenames", {});
        for (const auto& name : *chunk.getArray())
            seen.add (name.toString());
    }
    EXPECT_EQ (seen, names (2001));
}

// A refusal still answers through the callback. An empty list is a success even when signed out,
// as there is nothing to delete.
TEST_F (ServerDeletesTest, RefusalsCompleteWithoutSendingAnything)
{
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        juce::String id;
        juce::StringArray files;
        bool success;
    };
    // One bad name refuses the whole list: with "a.wav" and "../b.wav", no request goes out for
    // a.wav either.
    const Case cases[] = {
        { "empty list", [] {}, "m1", {}, true },
        { "empty list, signed out", [this] { runOnMessageThread ([this] { service->signOut(); }); }, "m1", {}, true },
        { "offline", [] { Wizard::offlineCaptureMode = true; }, "m1", names (3), false },
        { "no measurement", [] {}, "", names (3), false },
        { "unsafe id", [] {}, "../m1", names (3), false },
        { "unsafe name", [] {}, "m1", { "a.wav", "../b.wav" }, false },
        { "signed out", [this] { runOnMessageThread ([this] { service->signOut(); }); }, "m1", names (3), false },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        // Signed in and online again before each case, because an earlier arrange() may have
        // signed out or set the offline flag.
        signIn (account.accessToken());
        Wizard::offlineCaptureMode = false;
        entry.arrange();
        // Cleared after arrange(), so that requests made by signing in or out cannot count against
        // the zero below.
        standin.clearRequests();
        Completions done;
        manager->removeServerFilesBulk (entry.id, entry.files, done.callback());
        EXPECT_EQ (completed (done), std::vector<bool> { entry.success });
        EXPECT_EQ (standin.requestCount(), 0u);
    }
}

TEST_F (ServerDeletesTest, DeletingAllFilesTrustsOnlyAnAnswerWithoutFailures)
{
    auto dropped = StandinAnswer::json (200, R"({"failed": []})");
    // None of this answer is to be sent. Its body lists no failures, so the case shows that a lost
    // answer is not taken for a success.
    dropped.sendOnly = 0;
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        std::optional<StandinAnswer> answer; // none: nothing may be sent
        bool success;
    };
    // With a 200, only a filled "failed" array turns the result to false here: plain text and
    // "failed": "a" still pass. With a 500 the empty array does not help.
    const Case cases[] = {
        { "a 200 that is not JSON", [] {}, StandinAnswer::text (200, "deleted"), true },
        { "no failures", [] {}, StandinAnswer::json (200, R"({"failed": []})"), true },
        { "no list of failures", [] {}, StandinAnswer::json (200, R"({"failed": "a"})"), true },
        { "one failure", [] {}, StandinAnswer::json (200, R"({"failed": ["a.wav"]})"), false },
        { "a 500", [] {}, StandinAnswer::json (500, R"({"failed": []})"), false },
        { "the connection dropped", [] {}, dropped, false },
        { "offline", [] { Wizard::offlineCaptureMode = true; }, std::nullopt, false },
        { "signed out", [this] { runOnMessageThread ([this] { service->signOut(); }); }, std::nullopt, false },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        signIn (account.accessToken());
        Wizard::offlineCaptureMode = false;
        entry.arrange();
        // The cases that expect no request get a good answer too, so a delete sent by mistake
        // would complete with true and be noticed.
        standin.script ("DELETE", bulkPath, { entry.answer.value_or (StandinAnswer::json (200, "{}")) });
        standin.clearRequests();
        Completions done;
        runOnMessageThread ([&] { manager->removeAllServerFiles ("m1", done.callback()); });
        EXPECT_EQ (completed (done), std::vector<bool> { entry.success });
        const auto sent = standin.requests ("DELETE", bulkPath);
        ASSERT_EQ (sent.size(), entry.answer.has_value() ? 1u : 0u);
        if (sent.empty())
            continue;
        // Compared as raw text, so the space after the colon counts towards the 13 bytes.
        EXPECT_EQ (sent[0].body, R"({"all": true})");
        EXPECT_EQ (sent[0].body.size(), 13u);
        EXPECT_EQ (sent[0].header ("Content-Type"), "application/json");
        EXPECT_EQ (sent[0].header ("Authorization"), "Bearer " + account.accessToken());
        EXPECT_FALSE (sent[0].hasHeader ("X-Velko-Client"));
    }
    Completions none;
    runOnMessageThread ([&] { manager->removeAllServerFiles ("", none.callback()); });
    EXPECT_EQ (completed (none), std::vector<bool> { false });
}

TEST_F (ServerDeletesTest, OneFailingChunkOfThreeCompletesOnceWithFalseAfterAll)
{
    // The answers go to the three requests in turn. 5000 names make chunks of 2000, 2000 and 1000,
    // and whichever of them meets the 500, the result is a single false. The count of 3 shows that
    // a failure does not hold back the other chunks.
    standin.script ("DELETE", bulkPath, { StandinAnswer::json (200, "{}"), StandinAnswer::json (500, "{}"), StandinAnswer::json (200, "{}") });
    Completions done;
    manager->removeServerFilesBulk ("m1", names (5000), done.callback());
    EXPECT_EQ (completed (done), std::vector<bool> { false });
    EXPECT_EQ (standin.requestCount ("DELETE", bulkPath), 3u);
}

TEST_F (ServerDeletesTest, OneFileIsDeletedByItsAddressAndGeometryNamesInBulk)
{
    standin.script ("DELETE", "/api/measurements/m1/files/003002.wav", { StandinAnswer::json (204, "") });
    // A plain name becomes the last part of the address. The next key contains a slash and is sent
    // in the body of a bulk delete instead.
    manager->removeServerFileForMeasurement ("m1", "003002.wav");
    manager->removeServerFileForMeasurement ("m1", "geo/capture-1.wav");
    // These deletes take no callback, so the test can only wait for the requests themselves.
    ASSERT_TRUE (standin.waitForRequests (2, std::chrono::milliseconds (20000)));
    const auto single = standin.requests ("DELETE", "/api/measurements/m1/files/003002.wav");
    ASSERT_EQ (single.size(), 1u);
    EXPECT_EQ (single[0].header ("Authorization"), "Bearer " + account.accessToken());
    EXPECT_FALSE (single[0].hasHeader ("X-Velko-Client"));
    EXPECT_TRUE (single[0].body.empty());
    const auto bulk = standin.requests ("DELETE", bulkPath);
    ASSERT_EQ (bulk.size(), 1u);
    // Parsed and written out again on one line, so the spacing of the sent body does not matter.
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (juce::String (bulk[0].body)), true), R"({"filenames": ["geo/capture-1.wav"]})");
    EXPECT_TRUE (logged ("Requesting server delete: 003002.wav from m1"));

    standin.clearRequests();
    // Each key would change the address or leave a segment empty: parent steps, a query, a
    // fragment, a percent escape, a backslash, a line break. The two calls after the loop have a
    // good key but a bad id, or no connection.
    for (const auto* key : { "a/../b.wav", "a//b.wav", "/a.wav", "a?b", "a#b", "a%2e", "a\\b", "a\nb", "" })
        manager->removeServerFileForMeasurement ("m1", key);
    manager->removeServerFileForMeasurement ("m1/x", "a.wav");
    Wizard::offlineCaptureMode = true;
    manager->removeServerFileForMeasurement ("m1", "a.wav");
    // Without this wait the zero could be read before a launched delete had reached the service.
    destroy(); // waits for any delete that was launched
    EXPECT_EQ (standin.requestCount(), 0u);
}

TEST (ServerFileKeys, OnlyPlainSegmentsArePutIntoAnAddress)
{
    // A slash may join the segments of a file key, as in "geo/capture-1.wav", but an id is a
    // single segment, so "m/1" fails in the second list.
    const std::pair<const char*, bool> cases[] = {
        { "003002.wav", true }, { "arrivals.json", true }, { "geo/capture-1.wav", true }, { "a_b-c.d", true },
        { "", false }, { "a/../b", false }, { "..", false }, { "./a", false }, { "a//b", false }, { "a/", false },
        { "/a", false }, { "a?b", false }, { "a#b", false }, { "a%41", false }, { "a\\b", false }, { "a\tb", false },
        { "a\x7f", false },
    };
    for (const auto& [key, safe] : cases)
        EXPECT_EQ (UploadManager::isSafeFileKey (key), safe) << key;
    for (const auto& [id, safe] : std::initializer_list<std::pair<const char*, bool>> {
             { "m1", true }, { "A.b_c-9", true }, { "", false }, { ".", false }, { "..", false }, { "m/1", false }, { "m 1", false }, { "m%31", false } })
        EXPECT_EQ (UploadManager::isSafeId (id), safe) << id;
}

TEST_F (ServerDeletesTest, DestructionWaitsForDeletesAndCancelsThoseThatOutlastTheWait)
{
    destroy();
    UploadManager::Timing timing;
    // Short, so that the hanging answer outlasts the wait and the destructor has to cancel.
    timing.deleteDrainMs = 100;
    auto made = std::make_unique<UploadManager> (juce::String (standin.baseUrl()), service.get(), &logger, nullptr, timing);
    standin.script ("DELETE", bulkPath, { StandinAnswer::hanging() });
    Completions done;
    made->removeServerFilesBulk ("m1", names (3), done.callback());
    // The request must have arrived first; otherwise the destructor might meet a delete that is
    // not yet on its way.
    ASSERT_TRUE (standin.waitForRequests (1, std::chrono::milliseconds (20000)));
    made.reset(); // the hanging delete is cancelled, not left running
    // A cancelled delete still completes, once and with false, so its caller is not left waiting.
    EXPECT_EQ (completed (done), std::vector<bool> { false });
    // Released only after the check: an earlier release could let the delete finish by itself and
    // prove nothing about the cancel.
    standin.releaseHangs();
}
} // namespace
