// What removing a speaker takes out of a position's records and the session's previews and
// arrivals, and the small rules of a resumed measurement's stored recordings.

#include "wizard/resume/resume_files.h"
#include "wizard/resume/session_prune.h"

#include <gtest/gtest.h>

using namespace RezovErizo::Wizard;

namespace
{
// The lists run in parallel, one entry per channel, and fileChannelIndexes stays empty, which
// means the files are in channel order. The stable id 9 differs from the display index 1, so a
// test can tell which of them a key was built from.
RecordedPosition threeChannelPosition()
{
    RecordedPosition position;
    position.displayIndex = 1;
    position.stableId = 9;
    position.channels = { 0, 1, 2 };
    position.uploadNames = { "001000.wav", "001001.wav", "001002.wav" };
    position.files = { "/a0.wav", "/a1.wav", "/a2.wav" };
    position.envelopes = { 0.1, 0.2, 0.3 };
    position.streamStarts = { 10, 20, 30 };
    return position;
}

// Wrapped in an array because a preview that is no array does not survive a rename.
juce::var envelope (double value) { return juce::Array<juce::var> { value }; }
} // namespace

TEST (SessionPrune, RemovingAMiddleChannelRenumbersTheRecordingsAfterIt)
{
    auto position = threeChannelPosition();
    // The channel sits at index 1, so entry 1 leaves every parallel list. What was entry 2 moves
    // down, and its name changes from 001002.wav to 001001.wav.
    const auto pruned = pruneChannelFromPosition (position, 1, 1);
    EXPECT_TRUE (pruned.touched);
    EXPECT_EQ (pruned.deletedFile, "/a1.wav");
    EXPECT_EQ (pruned.deletedName, "001001.wav");
    // The key uses the stable id, not the display index.
    EXPECT_EQ (pruned.cancelledUploadKey, "pos9_ch1");
    ASSERT_EQ (pruned.renames.size(), 1u);
    // Pairs are old name, then new name. The new name is the one just deleted, so whoever applies
    // the result has to delete before renaming.
    EXPECT_EQ (pruned.renames[0].first, "001002.wav");
    EXPECT_EQ (pruned.renames[0].second, "001001.wav");
    EXPECT_EQ (pruned.keptNames, juce::StringArray ({ "001000.wav", "001001.wav" }));
    // The remaining channels keep their own numbers; it is the index in the upload name that
    // closes the gap. The local file paths below are not renamed either.
    EXPECT_EQ (position.channels, juce::Array<int> ({ 0, 2 }));
    EXPECT_EQ (position.uploadNames, juce::StringArray ({ "001000.wav", "001001.wav" }));
    EXPECT_EQ (position.files, juce::StringArray ({ "/a0.wav", "/a2.wav" }));
    EXPECT_EQ (position.envelopes, juce::Array<juce::var> ({ 0.1, 0.3 }));
    EXPECT_EQ (position.streamStarts, juce::Array<std::int64_t> ({ 10, 30 }));
}

TEST (SessionPrune, PositionsFindTheChannelOrItsCompactEntryOrAreLeftAlone)
{
    // The channel is looked up first. If it is absent, the compact index serves, provided that
    // entry holds its own index: with compact 1, { 0, 1, 3 } matches and { 0, 2, 3 } does not. The
    // slot order gives each file's index into the channels. Removing index 0 from { 2, 0, 1 }
    // drops the second file and lowers the others to { 1, 0 }, with their names following. If no
    // slot has the removed index, no file is deleted, but 004002.wav still becomes 004001.wav.
    const struct
    {
        const char* name;
        juce::Array<int> channels;
        juce::Array<int> slotOrder;
        juce::StringArray names;
        int channel, compact;
        bool touched;
        juce::String deletedName;
        juce::StringArray namesAfter;
        juce::Array<int> slotOrderAfter;
    } cases[] {
        { "channel absent, compact entry holds its own index", { 0, 1, 3 }, {}, { "002000.wav", "002001.wav", "002002.wav" }, 5, 1, true,
          "002001.wav", { "002000.wav", "002001.wav" }, {} },
        { "channel absent, compact entry holds another", { 0, 2, 3 }, {}, { "002000.wav", "002001.wav", "002002.wav" }, 5, 1, false, {},
          { "002000.wav", "002001.wav", "002002.wav" }, {} },
        { "channel absent, no compact index", { 0, 1 }, {}, { "002000.wav", "002001.wav" }, 5, -1, false, {}, { "002000.wav", "002001.wav" }, {} },
        { "slots in another order", { 0, 1, 2 }, { 2, 0, 1 }, { "003002.wav", "003000.wav", "003001.wav" }, 0, 0, true, "003000.wav",
          { "003001.wav", "003000.wav" }, { 1, 0 } },
        { "slot order without the channel keeps every file", { 0, 1, 2 }, { 0, 2 }, { "004000.wav", "004002.wav" }, 1, 1, true, {},
          { "004000.wav", "004001.wav" }, { 0, 1 } },
        { "names not of the stored form stay as they are", { 0, 1, 2 }, {}, { "take.wav", "x", "" }, 0, 0, true, "take.wav", { "x", "" }, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RecordedPosition position;
        position.channels = c.channels;
        position.fileChannelIndexes = c.slotOrder;
        position.uploadNames = c.names;
        const auto pruned = pruneChannelFromPosition (position, c.channel, c.compact);
        // Pruning edits the position in place, so for an untouched case the lists below must equal
        // the input.
        EXPECT_EQ (pruned.touched, c.touched);
        EXPECT_EQ (pruned.deletedName, c.deletedName);
        EXPECT_EQ (position.uploadNames, c.namesAfter);
        EXPECT_EQ (position.fileChannelIndexes, c.slotOrderAfter);
    }
    // A name without a position number is still kept; an empty one is not.
    RecordedPosition odd;
    odd.channels = { 0, 1, 2 };
    odd.uploadNames = { "", "take.wav", "" };
    EXPECT_EQ (pruneChannelFromPosition (odd, 0, 0).keptNames, juce::StringArray ({ "take.wav" }));
}

TEST (SessionPrune, EnvelopePreviewsFollowTheirRenamedRecordings)
{
    juce::HashMap<juce::String, juce::var> previews;
    previews.set ("001000.wav", envelope (0.1));
    previews.set ("001001.wav", envelope (0.2));
    previews.set ("001002.wav", envelope (0.3));
    previews.set ("001003.wav", "not an array");
    // The deletion has to come first, or it would remove the preview that has just moved to
    // 001001.wav. The renames run from the lowest index up, so each target name is already free
    // when its turn comes.
    applyEnvelopeRenames (previews, { "001001.wav" }, { { "001002.wav", "001001.wav" }, { "001003.wav", "001002.wav" } });
    EXPECT_EQ (previews["001000.wav"], envelope (0.1));
    EXPECT_EQ (previews["001001.wav"], envelope (0.3));
    EXPECT_FALSE (previews.contains ("001002.wav")); // a value that is no array goes with its old name
    EXPECT_FALSE (previews.contains ("001003.wav"));
    EXPECT_EQ (previews.size(), 2);
}

TEST (SessionPrune, NearfieldPreviewKeysOfAChannel)
{
    // Either three-digit half of the name may match the channel, and it is compared as a whole
    // number: 012 is 12 and not 1. Without the geo/ prefix nothing matches.
    const struct
    {
        const char* key;
        int channel;
        bool matches;
    } cases[] { { "geo/002005.wav", 2, true }, { "geo/002005.wav", 5, true }, { "geo/002005.wav", 0, false },
                { "002005.wav", 5, false }, { "geo/012005.wav", 12, true }, { "geo/012005.wav", 1, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.key) + " ch " + juce::String (c.channel));
        EXPECT_EQ (isGeoEnvelopeKeyOfChannel (c.key, c.channel), c.matches);
    }
}

TEST (SessionPrune, ArrivalsLoseOnlyTheChannelsEntries)
{
    auto record = juce::JSON::parse (R"({"arrivals":[{"out_ch":0},{"out_ch":2},{"t":1},{"out_ch":2}]})");
    // The result says whether an entry was removed, so the same call on the already reduced record
    // returns false below.
    EXPECT_TRUE (dropChannelArrivals (2, record));
    EXPECT_EQ (juce::JSON::toString (record["arrivals"], true), R"([{"out_ch": 0}, {"t": 1}])");
    EXPECT_FALSE (dropChannelArrivals (2, record));
    EXPECT_TRUE (dropChannelArrivals (-1, record)); // an entry without a channel counts as -1
    auto notARecord = juce::var ("arrivals");
    EXPECT_FALSE (dropChannelArrivals (0, notARecord));
}

TEST (ResumeFiles, ServiceNamesBecomeOneFileNameOrNone)
{
    // Both kinds of slash separate, and the part after the last one counts. A part that is empty,
    // "." or ".." names no file and gives an empty string.
    const struct
    {
        const char* value;
        const char* name;
    } cases[] { { "001000.wav", "001000.wav" }, { "../a.wav", "a.wav" }, { "x\\..\\b.wav", "b.wav" }, { "..", "" },
                { ".", "" }, { "", "" }, { "a/", "" }, { "/etc/..", "" } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        EXPECT_EQ (cacheNameComponent (c.value), juce::String (c.name));
    }
}

TEST (ResumeFiles, AServiceNameIsOneEscapedPathSegment)
{
    EXPECT_EQ (urlPathSegment ("001000.wav"), "001000.wav");
    // The whole name is kept, and its slash is escaped so that it cannot start a new segment;
    // cacheNameComponent cuts the same input to a.wav.
    EXPECT_EQ (urlPathSegment ("../a.wav"), "..%2Fa.wav");
    EXPECT_EQ (urlPathSegment ("a b?c#d%\r\n"), "a%20b%3Fc%23d%25%0D%0A");
    // Each UTF-8 byte is escaped by itself, so one accented letter becomes two escapes.
    EXPECT_EQ (urlPathSegment (juce::String::fromUTF8 ("\xc3\xa9.wav")), "%C3%A9.wav");
}

TEST (ResumeFiles, NumbersRoundHalfToEvenWithinRange)
{
    EXPECT_EQ (intHalfToEven (2.5), 2);
    EXPECT_EQ (intHalfToEven (3.5), 4);
    EXPECT_EQ (intHalfToEven (-2.5), -2);
    EXPECT_EQ (intHalfToEven (44100.5), 44100);
    EXPECT_FALSE (intHalfToEven (std::numeric_limits<double>::quiet_NaN()).has_value());
    EXPECT_FALSE (intHalfToEven (std::numeric_limits<double>::infinity()).has_value());
    // Past the largest int, 2147483647, so there is no value rather than a wrapped one.
    EXPECT_FALSE (intHalfToEven (3.0e9).has_value());
    // Text is not converted, even when it reads as a number, and values outside the int range give
    // 0. The 1 is widened before the shift because shifting a plain int by 40 bits is undefined.
    const struct
    {
        juce::var value;
        int expected;
    } cases[] { { 48000, 48000 }, { 44100.5, 44100 }, { 44101.5, 44102 }, { juce::var(), 0 }, { "48000", 0 },
                { 1.0e12, 0 }, { static_cast<juce::int64> (96000), 96000 }, { static_cast<juce::int64> (1) << 40, 0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value.toString());
        EXPECT_EQ (wholeNumberOrZero (c.value), c.expected);
    }
}

TEST (ResumeFiles, PlaybackGainKeepsThePeakBelowFullScale)
{
    // A peak of 0.5 with gain 2.0 lands on 1.0, and 0.3 with 2.5 on 0.75. A silent or nearly
    // silent recording gets gain 1, where dividing by its level would fail or give an enormous
    // boost.
    const struct
    {
        float rms, peak, headroom, gain;
    } cases[] { { 0.01f, 0.3f, 0.1f, 2.5f }, { 0.002f, 0.5f, 0.1f, 2.0f }, { 0.0f, 0.5f, 0.1f, 1.0f }, { 0.000001f, 0.5f, 0.1f, 1.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rms) + " / " + juce::String (c.peak));
        EXPECT_NEAR (resumePlaybackGain (c.rms, c.peak, c.headroom), c.gain, 1.0e-5f);
    }
}

TEST (ResumeFiles, RecoveryRefusalsReadTheDetailOnlyWhenItIsText)
{
    // A text detail is trimmed and shown. An empty body or a detail that is a list falls back to
    // the status code.
    const struct
    {
        int status;
        const char* body;
        const char* error;
        const char* text;
    } cases[] {
        { 404, R"({"detail": " No stored recordings "})", "", "No stored recordings" },
        { 500, "", "", "HTTP 500" },
        { 422, R"({"detail": [{"loc": ["body"]}]})", "", "HTTP 422" },
        // No answer at all: the transport's words say nothing a person can act on.
        { 0, "", "Connection failed", "Could not reach the service. Check your internet connection, then try again." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.status);
        RezovErizo::Wizard::NetworkHelper::Response response;
        response.statusCode = c.status;
        response.body = c.body;
        response.error = c.error;
        EXPECT_EQ (recoveryErrorText (response), juce::String (c.text));
    }
    // Empty and repeated names are kept in order, so an entry's place in the list stays
    // meaningful. A single text in place of the list gives no names.
    EXPECT_EQ (remainingWavNames (juce::JSON::parse (R"({"remaining_wav_filenames": ["a.wav", "", "a.wav"]})")),
               juce::StringArray ({ "a.wav", "", "a.wav" }));
    EXPECT_TRUE (remainingWavNames (juce::JSON::parse (R"({"remaining_wav_filenames": "a.wav"})")).isEmpty());
}
