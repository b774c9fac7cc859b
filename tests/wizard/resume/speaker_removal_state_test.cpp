// The rules every speaker-removal path shares: compact indexes, stored layouts and the
// service's refusal bodies.

#include "wizard/resume/speaker_removal_state.h"

#include <gtest/gtest.h>

using namespace RezovErizo::Wizard;

namespace
{
// This parse overload reports no error: malformed text simply becomes a void var. A typo in a
// row's JSON therefore shows up as a wrong count or verdict, not as a parse failure.
juce::var layout (const char* json) { return juce::JSON::parse (json); }
} // namespace

TEST (SpeakerRemovalState, CompactIndexesCountEnabledSwitchedOffAndRemovedOutputs)
{
    // Outputs 0, 2 and 4 are on, 1 is switched off but still measured, 3 is off and in neither
    // list, and 5 awaits confirmation. Each kind of output thus changes the expected numbers
    // differently.
    MeasuredSpeakerFacts facts;
    facts.enabled = { true, false, true, false, true, false };
    facts.disabledSpeakerChannels = { 1 };
    facts.unconfirmedSpeakerRemovals = { 5 }; // not counted by the compact rule
    const struct
    {
        // The index is the number of measured outputs below the channel, and a removing value of
        // -1 adds none. For channel 4 those are 0, 1 and 2, giving 3; with 3 being removed it
        // counts as well, giving 4. Channel 6 lies past the end of the table and still gets an
        // index.
        int channel, removing, index;
    } cases[] { { 0, -1, 0 }, { 2, -1, 2 }, { 4, -1, 3 }, { 4, 3, 4 }, { 6, -1, 4 }, { 6, 3, 5 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channel) + " removing " + juce::String (c.removing));
        EXPECT_EQ (compactSpeakerIndex (facts, c.channel, c.removing), c.index);
    }
    // The total follows the same rule over the whole table: 0, 1, 2 and 4 make four, and the
    // output being removed makes five.
    EXPECT_EQ (measuredSpeakerCount (facts, -1), 4);
    EXPECT_EQ (measuredSpeakerCount (facts, 3), 5);
}

TEST (SpeakerRemovalState, StoredLayoutsAreReadOnlyThroughAValidChannelList)
{
    // When the stored layout can't be used, the count comes from these facts: 0 and 1 are on, 2 is
    // switched off and 3 is unconfirmed, so 4. Unlike the compact rule, this one includes the
    // unconfirmed removal. No row stores four names, so a result of 4 can only be the fallback.
    MeasuredSpeakerFacts facts;
    facts.enabled = { true, true, false, false };
    facts.disabledSpeakerChannels = { 2 };
    facts.unconfirmedSpeakerRemovals = { 3 };
    // A channel's name sits at its position in speaker_channels, so channel 2 in [0,2,4] is at
    // position 1 and reads "R". A valid list that lacks the channel still gives its own count. A
    // list that is out of order, out of range or of another length than the names is rejected
    // whole, even where it contains channel 2.
    const struct
    {
        const char* name;
        const char* layout;
        int storedCount;
        bool nameOfTwoFound;
        const char* nameOfTwo;
    } cases[] {
        { "valid", R"({"speaker_names":["L","R","C"],"speaker_channels":[0,2,4]})", 3, true, "R" },
        { "channel not listed", R"({"speaker_names":["L","R"],"speaker_channels":[0,1]})", 2, false, "" },
        { "not increasing", R"({"speaker_names":["L","R"],"speaker_channels":[2,0]})", 4, false, "" },
        { "beyond 999", R"({"speaker_names":["L","R"],"speaker_channels":[2,1000]})", 4, false, "" },
        { "count differs", R"({"speaker_names":["L","R","C"],"speaker_channels":[0,2]})", 4, false, "" },
        { "no channels", R"({"speaker_names":["L"]})", 4, false, "" },
        { "not an object", R"([1,2])", 4, false, "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto stored = layout (c.layout);
        EXPECT_EQ (storedSpeakerCount (stored, facts), c.storedCount);
        // Starting from a non-empty name proves that a failed lookup clears the output instead of
        // leaving the caller's old text in it.
        juce::String name = "stale";
        EXPECT_EQ (speakerNameFromLayout (stored, 2, name), c.nameOfTwoFound);
        EXPECT_EQ (name, c.nameOfTwo);
    }
}

TEST (SpeakerRemovalState, AStoredLayoutSaysWhetherTheSpeakerIsGone)
{
    // A channel list decides by itself: channel 3 in [0,3] is present although two names against a
    // previous count of 3 would otherwise mean gone. With names only, the count decides: one fewer
    // is gone, the same number is present, and any other difference proves nothing. Empty names
    // stay unknown even when that is exactly one fewer.
    const struct
    {
        const char* name;
        const char* layout;
        int channel, previousCount;
        StoredSpeakerVerdict verdict;
    } cases[] {
        { "listed", R"({"speaker_names":["L","R"],"speaker_channels":[0,3]})", 3, 3, StoredSpeakerVerdict::present },
        { "not listed", R"({"speaker_names":["L","R"],"speaker_channels":[0,3]})", 2, 3, StoredSpeakerVerdict::gone },
        { "names only, one fewer", R"({"speaker_names":["L","R"]})", 2, 3, StoredSpeakerVerdict::gone },
        { "names only, as many", R"({"speaker_names":["L","R"]})", 2, 2, StoredSpeakerVerdict::present },
        { "names only, other count", R"({"speaker_names":["L","R"]})", 2, 5, StoredSpeakerVerdict::unknown },
        { "no names", R"({"speaker_names":[],"speaker_channels":[]})", 0, 1, StoredSpeakerVerdict::unknown },
        { "names not an array", R"({"speaker_names":"L"})", 0, 1, StoredSpeakerVerdict::unknown },
        { "void", "null", 0, 1, StoredSpeakerVerdict::unknown },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (judgeStoredSpeakerLayout (layout (c.layout), c.channel, c.previousCount), c.verdict);
    }
}

TEST (SpeakerRemovalState, RefusalBodiesGiveTheirCodeAndASentence)
{
    // The sources are tried in order: the body's error, its detail, the transport's error text,
    // then the HTTP status. Within an error object an empty message falls back to the code. Plain
    // text is trimmed and leaves the code empty, and the calibration lock's text is swapped for a
    // sentence the user can act on.
    const struct
    {
        const char* name;
        int status;
        const char* body;
        const char* error;
        const char* code;
        const char* message;
    } cases[] {
        { "error object without a message", 409, R"({"error":{"code":"speaker_mismatch","message":""}})", "", "speaker_mismatch",
          "speaker_mismatch" },
        { "error object", 400, R"({"error":{"code":"c1","message":"Speaker not found"}})", "", "c1", "Speaker not found" },
        { "error text", 400, R"({"error":" Bad speaker "})", "", "", "Bad speaker" },
        { "detail object after an empty error", 422, R"({"error":"","detail":{"code":"d","message":"Detail says"}})", "", "d",
          "Detail says" },
        { "detail text", 500, R"({"detail":"Server broke"})", "", "", "Server broke" },
        { "calibration lock", 409, R"({"detail":"calib_lock_held"})", "", "",
          "Calibration in progress for this measurement. Please wait for it to finish before making changes." },
        { "not JSON: the error text", 0, "<html>", "Connection refused", "", "Connection refused" },
        { "nothing at all", 502, "", "", "", "HTTP 502" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        NetworkHelper::Response response;
        response.statusCode = c.status;
        response.body = c.body;
        response.error = c.error;
        const auto refusal = readServerRefusal (response);
        EXPECT_EQ (refusal.code, c.code);
        EXPECT_EQ (refusal.userMessage, c.message);
    }
}

TEST (SpeakerRemovalState, AStoredSpeakerCountsAsKeptOnlyAfterALayoutRefusal)
{
    using V = StoredSpeakerVerdict;
    // Only a present verdict depends on the code: it survives the four layout refusals and drops
    // to unknown after any other code or none. Gone stands whatever the code, and a layout refusal
    // can't turn unknown into present.
    const struct
    {
        V verdict;
        const char* code;
        V trusted;
    } cases[] { { V::present, "speaker_count_mismatch", V::present }, { V::present, "speaker_mismatch", V::present },
                { V::present, "invalid_metadata_result", V::present }, { V::present, "stored_metadata_inconsistent", V::present },
                { V::present, "upload_in_flight", V::unknown }, { V::present, "", V::unknown },
                { V::gone, "upload_in_flight", V::gone }, { V::unknown, "speaker_mismatch", V::unknown } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.code);
        EXPECT_EQ (trustedStoredVerdict (c.verdict, c.code), c.trusted);
    }
}
