// The download, poll and merge of a stored measurement's arrivals layout, with the
// requests scripted and the pauses run at once.

#include "wizard/resume/arrivals_hydration.h"

#include <gtest/gtest.h>

#include <vector>

using namespace RezovErizo::Wizard;

namespace
{
// Replaces the real wait: pause returns at once, notes its length and moves the time on by as
// much. A poll that runs to its cap, 40 pauses of 3000 ms, takes now from 1000 to 121000 without
// sleeping.
class CountingClock final : public HydrationClock
{
public:
    juce::uint32 nowMs() override { return now; }
    void pause (int milliseconds) override
    {
        pauses.push_back (milliseconds);
        now += static_cast<juce::uint32> (milliseconds);
    }
    juce::uint32 now = 1000;
    std::vector<int> pauses;
};

/** Answers with the statuses in turn (the last repeats); counts the requests. */
struct ScriptedDownload
{
    // Needs at least one entry: the index below is capped at size minus one, which an empty list
    // would turn into -1.
    std::vector<int> statuses;
    std::string lastBody = R"({"geo":[]})";
    int requests = 0;
    // The flag belongs to the test and must outlive the download; left null, no request cancels
    // anything.
    std::atomic<bool>* cancelAt = nullptr; // set after this request, when given
    int cancelAfter = -1;

    NetworkHelper::Response operator()()
    {
        NetworkHelper::Response response;
        // Requests counts the answers given so far, so { 202, 202, 200 } gives indexes 0, 1, 2 and
        // then stays at 2. A list of one status is therefore an endless run of it.
        response.statusCode = statuses[static_cast<std::size_t> (std::min<int> (requests, (int) statuses.size() - 1))];
        // Other statuses come with no body, so a layout seen in an outcome can have come from a
        // 200 alone.
        if (response.statusCode == 200)
            response.data.append (lastBody.data(), lastBody.size());
        ++requests;
        // Compared after the count went up: cancelAfter 3 sets the flag while the third answer is
        // on its way back. The default of -1 matches no count.
        if (cancelAt != nullptr && requests == cancelAfter)
            cancelAt->store (true);
        return response;
    }
};

juce::var json (const char* text) { return juce::JSON::parse (text); }
} // namespace

TEST (ArrivalsDownload, TheReopenPollWaitsWhileTheServerRegenerates)
{
    // In each row the requests are one more than the pauses: a pause lies between two requests,
    // with none before the first or after the last. At the cap that makes 41 requests and 40
    // pauses.
    const struct
    {
        const char* name;
        std::vector<int> statuses;
        bool reopenPoll;
        int requests, pauses, computing, status;
        bool ok, notFound, watchSocket;
    } cases[] {
        { "202 to the poll cap", { 202 }, true, 41, 40, 1, 202, false, false, false },
        { "202 then 200", { 202, 202, 200 }, true, 3, 2, 1, 200, true, false, false },
        { "202 then 404", { 202, 404 }, true, 2, 1, 1, 404, false, true, false },
        { "200 at once", { 200 }, true, 1, 0, 0, 200, true, false, false },
        { "single shot 202: the page watches", { 202 }, false, 1, 0, 1, 202, false, false, true },
        { "single shot failure", { 0 }, false, 1, 0, 0, 0, false, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ScriptedDownload download { c.statuses };
        CountingClock clock;
        std::atomic<bool> cancelled { false };
        // The callback reports that the server is still computing. It comes once per run, at one
        // 202 or at 41, and also for the single shot, but not when the first answer is final.
        int computing = 0;
        // Passed by reference so that the requests are counted in this object; a copy would leave
        // download.requests at 0 here.
        const auto outcome = runArrivalsDownload (std::ref (download), c.reopenPoll, cancelled, clock, [&] { ++computing; });
        EXPECT_EQ (download.requests, c.requests);
        EXPECT_EQ ((int) clock.pauses.size(), c.pauses);
        for (const int pause : clock.pauses)
            EXPECT_EQ (pause, 3000);
        EXPECT_EQ (computing, c.computing);
        EXPECT_EQ (outcome.status, c.status);
        EXPECT_EQ (outcome.ok, c.ok);
        EXPECT_EQ (outcome.notFound, c.notFound);
        EXPECT_EQ (outcome.watchSocket, c.watchSocket);
        // The scripted body is a JSON object, so a layout must be there exactly when the outcome
        // is ok.
        EXPECT_EQ (outcome.layout.isObject(), c.ok);
    }
}

TEST (ArrivalsDownload, ACancelledPollStopsBeforeItsNextRequest)
{
    std::atomic<bool> cancelled { false };
    ScriptedDownload download { { 202 } };
    // The third 202 raises the flag while it is being answered. The poll then leaves before
    // pausing again, hence three requests but two pauses, and the outcome keeps the last status it
    // saw.
    download.cancelAt = &cancelled;
    download.cancelAfter = 3;
    CountingClock clock;
    const auto outcome = runArrivalsDownload (std::ref (download), true, cancelled, clock, [] {});
    EXPECT_EQ (download.requests, 3);
    EXPECT_EQ (clock.pauses.size(), 2u);
    EXPECT_EQ (outcome.status, 202);
}

TEST (ArrivalsDownload, AnAnswerThatIsNotJsonStillCountsAsLanded)
{
    // The first two bodies do not parse; the third does, but its geo is a number and not a list.
    // All three are still a finished download, and the merge must take such a layout without
    // adding a row.
    for (const char* body : { "not json", "[[[", "{\"geo\": 1}" })
    {
        SCOPED_TRACE (body);
        ScriptedDownload download { { 200 } };
        download.lastBody = body;
        CountingClock clock;
        std::atomic<bool> cancelled { false };
        const auto outcome = runArrivalsDownload (std::ref (download), true, cancelled, clock, [] {});
        EXPECT_TRUE (outcome.ok);
        juce::Array<juce::var> geo, positions;
        const auto merged = mergeArrivalsLayout (outcome.layout, geo, positions);
        EXPECT_TRUE (geo.isEmpty() && positions.isEmpty() && merged.geoRows.isEmpty());
    }
}

TEST (ArrivalsLayout, AStoredLayoutJoinsTheSessionsRowsWithoutReplacingThem)
{
    // The session already holds channel 1 and position index 2. Their local mark is missing from
    // the stored rows, so the checks can tell which of the two survived.
    juce::Array<juce::var> geo { json (R"({"parkedChannel": 1, "arrivals": [1.5], "local": true})") };
    juce::Array<juce::var> positions { json (R"({"index": 2, "arrivals": [7], "local": true})") };
    // Of the geo rows, channels 1 and 3 are usable. The rest fail on a negative or missing
    // channel, arrivals that are a number or absent, or a row that is no object. Of the positions,
    // 4.5 is no whole index and an object is no arrivals list, while the empty list of index 3 is
    // accepted.
    const auto layout = json (R"({
        "geo": [
            {"parkedChannel": 1, "arrivals": [9]},
            {"parkedChannel": 3, "arrivals": [2]},
            {"parkedChannel": -1, "arrivals": [2]},
            {"arrivals": [2]},
            {"parkedChannel": 4, "arrivals": 5},
            {"parkedChannel": 5},
            7
        ],
        "positions": [
            {"index": 2, "arrivals": [8]},
            {"index": 3, "arrivals": []},
            {"index": 4.5, "arrivals": []},
            {"index": 5, "arrivals": {}}
        ]
    })");
    const auto merged = mergeArrivalsLayout (layout, geo, positions);

    ASSERT_EQ (geo.size(), 2);
    EXPECT_TRUE (static_cast<bool> (geo[0]["local"])); // the session's own row stays
    EXPECT_EQ (geo[1]["parkedChannel"], juce::var (3));
    ASSERT_EQ (merged.geoRows.size(), 2); // the held channel's stored row is still sent
    // The row sent for channel 1 carries the stored 9, although the session keeps its own 1.5 in
    // geo.
    EXPECT_EQ (merged.geoRows[0]["arrivals"][0], juce::var (9));

    ASSERT_EQ (positions.size(), 2);
    EXPECT_TRUE (static_cast<bool> (positions[0]["local"]));
    ASSERT_EQ (merged.positionEntries.size(), 1); // a held index is neither kept nor sent
    EXPECT_EQ (merged.positionEntries[0]["index"], juce::var (3));
}

TEST (ArrivalsLayout, TheSocketSchemeFollowsTheServiceAddress)
{
    // A secure address needs a secure socket: https becomes wss and http becomes ws, with host and
    // port kept. An address of another scheme passes unchanged, with the path still added.
    const struct
    {
        const char* base;
        const char* url;
    } cases[] {
        { "https://api.example.com", "wss://api.example.com/api/measurements/m1/ws/geo-status" },
        { "http://127.0.0.1:8123", "ws://127.0.0.1:8123/api/measurements/m1/ws/geo-status" },
        { "ftp://odd", "ftp://odd/api/measurements/m1/ws/geo-status" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (geoStatusSocketUrl (c.base, "m1"), c.url);
}
