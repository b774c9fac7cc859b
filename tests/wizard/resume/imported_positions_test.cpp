// Positions rebuilt from the service's list of a resumed measurement's recordings.

#include "wizard/resume/imported_positions.h"

#include <gtest/gtest.h>

using namespace RezovErizo::Wizard;

TEST (ImportedPositions, RecordingNamesGiveTheirPositionFileNumber)
{
    // A name is six digits and .wav in either case; the first three digits are the number and the
    // last three the slot, so 123456.WAV gives 123. Five or seven digits, a letter among them or a
    // trailing dot are refused.
    const struct
    {
        const char* name;
        // A refusal is -1 because 0 is a real number, that of 000000.wav.
        int number;
    } cases[] { { "003001.wav", 3 }, { "123456.WAV", 123 }, { "000000.wav", 0 }, { "00300.wav", -1 }, { "0030010.wav", -1 },
                { "00a001.wav", -1 }, { "003001.wav.", -1 }, { "1.wav", -1 } };
    for (const auto& c : cases)
        EXPECT_EQ (parseGeoCaptureIndex (c.name), c.number) << c.name;
}

TEST (ImportedPositions, OnlyCompleteRoundsInOrderAreAccepted)
{
    // A round is one file per channel under a single number, with slots counting up from 000. With
    // two channels, 001000.wav and 001001.wav make round 1. One wrong name refuses the whole list;
    // no partial result is given.
    const struct
    {
        const char* name;
        juce::StringArray names;
        int channels;
        // An empty listing counts as refused too, not as a success with no rounds.
        std::vector<int> rounds; // empty: refused
    } cases[] {
        { "two rounds of two", { "000000.wav", "000001.wav", "001000.wav", "001001.wav" }, 2, { 0, 1 } },
        { "a gap in numbers is fine", { "000000.wav", "004000.wav" }, 1, { 0, 4 } },
        { "the first slot must be 000", { "000001.wav", "000000.wav" }, 2, {} },
        { "numbers must not decrease", { "001000.wav", "000000.wav" }, 1, {} },
        { "a slot out of turn", { "000000.wav", "000002.wav" }, 2, {} },
        { "rounds of the wrong size", { "000000.wav", "000001.wav", "001000.wav", "001001.wav" }, 3, {} },
        { "a name off the rule", { "000000.wav", "1.wav" }, 1, {} },
        { "nothing listed", {}, 1, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto rounds = groupImportedRounds (c.names, c.channels);
        ASSERT_EQ (rounds.has_value(), ! c.rounds.empty());
        if (! rounds)
            continue;
        std::vector<int> numbers;
        for (const auto& round : *rounds)
            numbers.push_back (round.number);
        EXPECT_EQ (numbers, c.rounds);
    }
}

TEST (ImportedPositions, KeptLocalPositionsFollowTheImportedOnesWithTheirArrivals)
{
    RecordedPosition oldImport;
    oldImport.displayIndex = 1;
    oldImport.stableId = 1;
    oldImport.imported = true;
    oldImport.uploadOrdinal = 0;
    RecordedPosition local;
    local.displayIndex = 2;
    local.stableId = 7;
    local.uploadOrdinal = 1; // recorded in this run into file number 1
    local.type = "main";
    const juce::Array<RecordedPosition> existing { oldImport, local };

    // Gives rounds 0 and 1 of two files each. Number 1 is also the local position's uploadOrdinal,
    // so that round must not be imported a second time.
    const auto rounds = groupImportedRounds ({ "000000.wav", "000001.wav", "001000.wav", "001001.wav" }, 2);
    ASSERT_TRUE (rounds.has_value());
    // Entries belong to positions by displayIndex, which counts from 1: the first is the old
    // import's and the other two both claim the local position, where the earlier one, with
    // arrivals [2], must win.
    const juce::Array<juce::var> entries { juce::JSON::parse (R"({"index": 1, "arrivals": [1]})"),
                                           juce::JSON::parse (R"({"index": 2, "arrivals": [2]})"),
                                           juce::JSON::parse (R"({"index": 2, "arrivals": [3]})") };
    // The channel list replaces the slots of the file names: slots 000 and 001 of a round stand
    // for channels 0 and 3.
    const auto rebuilt = rebuildImportedPositions (existing, *rounds, { 0, 3 }, entries);

    ASSERT_EQ (rebuilt.positions.size(), 2); // round 1 is the kept position's own
    const auto& imported = rebuilt.positions.getReference (0);
    EXPECT_EQ (imported.displayIndex, 1);
    EXPECT_EQ (imported.stableId, 8); // after the largest kept id
    EXPECT_EQ (imported.uploadOrdinal, 0);
    EXPECT_TRUE (imported.imported);
    EXPECT_EQ (imported.type, "main");
    EXPECT_EQ (imported.channels, (juce::Array<int> { 0, 3 }));
    EXPECT_EQ (imported.uploadNames, (juce::StringArray { "000000.wav", "000001.wav" }));
    // Kept positions are numbered on after the imported ones. With one import before it the local
    // position comes to index 2 again, and its stableId stays 7 whatever its index.
    EXPECT_EQ (rebuilt.positions.getReference (1).displayIndex, 2);
    EXPECT_EQ (rebuilt.positions.getReference (1).stableId, 7);
    // The largest id in use after the rebuild, here the one just given to the import, and not the
    // number of positions.
    EXPECT_EQ (rebuilt.lastStableId, 8);

    // The old imported position's entry goes (the arrivals come back with the hydration);
    // the kept position's first entry follows it to its new index.
    ASSERT_EQ (rebuilt.positionEntries.size(), 1);
    EXPECT_EQ (rebuilt.positionEntries[0]["index"], juce::var (2));
    EXPECT_EQ (rebuilt.positionEntries[0]["arrivals"][0], juce::var (2));
    EXPECT_EQ (entries[1]["index"], juce::var (2)); // the session's own entries are not edited in place
}
