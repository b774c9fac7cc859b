/*
 * Checks how the text of the preferences file becomes values, without an EnginePrefs object: each
 * test puts a file in place and hands it to the static parse. The outcomes fall into three groups:
 * no file, which gives the defaults; a failed read with an error text; and a usable file in which
 * single cells may be accepted, adjusted or rejected. A bad cell is only counted, while a bad
 * version, broken JSON or too many cells fail the whole file. Two tables of cases drive the
 * parameterised tests, one for files and one for cells.
 */
#include "plugin/engine_mode/engine_prefs.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>

using RezovErizo::EngineCell;
using RezovErizo::EngineCellKey;
using RezovErizo::EngineKind;
using RezovErizo::EnginePrefs;
using RezovErizo::Testing::TempHome;

namespace
{
// GoogleTest builds a new fixture for each test, so each one starts with its own home and no
// preferences file.
class EnginePrefsFileTest : public ::testing::Test
{
protected:
    juce::File prefsFile() const { return EnginePrefs::defaultFile(); }

    // The folder has to exist before the text can be written, as a new home does not have it. The
    // write is checked with EXPECT because ASSERT returns without a value and so does not compile
    // in a function that returns one.
    EnginePrefs::ParseResult parseText (const juce::String& text)
    {
        prefsFile().getParentDirectory().createDirectory();
        EXPECT_TRUE (prefsFile().replaceWithText (text));
        return EnginePrefs::parse (prefsFile());
    }

    // Wraps cell members in an otherwise valid file, so that whatever the parser reports comes
    // from the cells alone.
    static juce::String withCells (const juce::String& members)
    {
        return "{\"version\": 1, \"cells\": {" + members + "}}";
    }

    TempHome home;
};

// Gives each cell its own rate, because equal keys would fall together in the map and the count
// would not be reached. The rates start at 8000, since 7999 is already too low to be accepted.
juce::String manyCells (int count)
{
    juce::StringArray members;
    for (int i = 0; i < count; ++i)
        members.add ("\"" + juce::String (8000 + i) + "/64\": {\"engine\": \"cpu\", \"device\": \"cpu\"}");
    return members.joinIntoString (",");
}
} // namespace

TEST_F (EnginePrefsFileTest, TheFileLiesInTheSharedFolder)
{
    EXPECT_EQ (prefsFile(), home.home().getChildFile (".config/RezovErizo/engine_prefs.json"));
}

// A missing file and an empty one give the same defaults and differ only in existed. Neither is a
// failure, unlike a file of nothing but spaces, which is in the table of unreadable files below.
TEST_F (EnginePrefsFileTest, AMissingOrZeroLengthFileReadsAsTheDefaults)
{
    auto missing = EnginePrefs::parse (prefsFile());
    EXPECT_FALSE (missing.status.existed);
    EXPECT_FALSE (missing.status.failed);
    EXPECT_TRUE (missing.values.remember);
    EXPECT_FALSE (missing.values.clockKeepAlive);
    EXPECT_TRUE (missing.values.cells.empty());
    EXPECT_EQ (missing.error, "");

    const auto empty = parseText ("");
    EXPECT_TRUE (empty.status.existed);
    EXPECT_FALSE (empty.status.failed);
    EXPECT_TRUE (empty.values.remember);
}

TEST_F (EnginePrefsFileTest, AFolderInThePlaceOfTheFileIsNoFile)
{
    prefsFile().createDirectory();
    const auto read = EnginePrefs::parse (prefsFile());
    EXPECT_FALSE (read.status.existed);
    EXPECT_FALSE (read.status.failed);
}

// Neither blocks the reader (a FIFO would until something wrote to it) nor reaches JUCE's
// text decoding (which reads past a malformed sequence); both are failed reads, not missing files.
TEST_F (EnginePrefsFileTest, AFifoOrTextThatIsNotUtf8IsAFailedRead)
{
    ASSERT_TRUE (prefsFile().getParentDirectory().createDirectory());
    // The byte d1 opens a two-byte UTF-8 sequence, but a quote follows it, so the sequence is
    // malformed. The text is written as raw bytes with their count, 24, to put exactly these on
    // the disk.
    ASSERT_TRUE (prefsFile().replaceWithData ("{\"version\": 1, \"x\": \"\xd1\"}", 24));
    const auto notText = EnginePrefs::parse (prefsFile());
    EXPECT_TRUE (notText.status.existed);
    EXPECT_TRUE (notText.status.failed);
    EXPECT_TRUE (notText.error.contains ("not valid UTF-8")) << notText.error;

    // mkfifo fails when the path is taken, so the file of the first half has to go first.
    ASSERT_TRUE (prefsFile().deleteFile());
    ASSERT_EQ (::mkfifo (prefsFile().getFullPathName().toRawUTF8(), 0600), 0);
    const auto fifo = EnginePrefs::parse (prefsFile());
    EXPECT_TRUE (fifo.status.failed);
    EXPECT_TRUE (fifo.error.endsWith ("is not a regular file")) << fifo.error;
}

// One file that cannot be used and the exact error expected for it. The description also becomes
// part of the test's name, so it may hold only letters, digits and underscores, and no two rows
// may share one.
struct UnreadableCase
{
    const char* description;
    const char* text;
    const char* error;
    bool future;
};

// GoogleTest finds this function through the type's namespace and prints the description in its
// messages. Without it the struct would be shown as raw bytes.
void PrintTo (const UnreadableCase& c, std::ostream* out)
{
    *out << c.description;
}

// The fixture already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class EnginePrefsUnreadableTest : public EnginePrefsFileTest, public ::testing::WithParamInterface<UnreadableCase>
{
};

TEST_P (EnginePrefsUnreadableTest, ReportsWhyTheFileCannotBeUsed)
{
    const auto& c = GetParam();
    const auto read = parseText (c.text);
    EXPECT_TRUE (read.status.existed);
    EXPECT_TRUE (read.status.failed);
    EXPECT_EQ (read.status.futureVersion, c.future);
    EXPECT_EQ (read.error, c.error);
}

// The version has to be a number: the text "1" counts as missing. A number too large for an int is
// held at 2147483647, so 1e300 still reads as a newer version. Only versions above 1 set the
// future flag; 0 and -3 are unsupported without it.
INSTANTIATE_TEST_SUITE_P (
    Files, EnginePrefsUnreadableTest,
    ::testing::Values (UnreadableCase { "OnlySpaces", "   \n\t ", "existed but read empty", false },
                       UnreadableCase { "Syntax", "{\"version\": 1,", "not a JSON object", false },
                       UnreadableCase { "Array", "[1, 2]", "not a JSON object", false },
                       UnreadableCase { "NoVersion", "{\"remember\": true}", "missing version", false },
                       UnreadableCase { "VersionAsText", "{\"version\": \"1\"}", "missing version", false },
                       UnreadableCase { "VersionTwo", "{\"version\": 2}", "future schema version 2", true },
                       UnreadableCase { "HugeVersion", "{\"version\": 1e300}", "future schema version 2147483647", true },
                       UnreadableCase { "VersionZero", "{\"version\": 0}", "unsupported version 0", false },
                       UnreadableCase { "NegativeVersion", "{\"version\": -3}", "unsupported version -3", false }),
    [] (const auto& info) { return std::string (info.param.description); });

// A parser that calls itself for each bracket would go 100000 calls deep here and could use up the
// stack. The reader has to return the ordinary error instead.
TEST_F (EnginePrefsFileTest, DeeplyNestedTextIsRefusedNotParsed)
{
    const auto read = parseText ("{\"version\": 1, \"x\": " + juce::String::repeatedString ("[", 100000) + "}");
    EXPECT_TRUE (read.status.failed);
    EXPECT_EQ (read.error, "not a JSON object");
}

// Zero is false and any other number tried here is true. Text is not converted: each flag then
// keeps its default, true for remember and false for clockKeepAlive. The parser reports both flags
// independently; leaving out the keep-alive while remember is off is the work of EnginePrefs.
TEST_F (EnginePrefsFileTest, ReadsTheFlagsAsBooleansOrNumbers)
{
    auto read = parseText ("{\"version\": 1, \"remember\": 0, \"clockKeepAlive\": 1.5}");
    EXPECT_FALSE (read.values.remember);
    EXPECT_TRUE (read.values.clockKeepAlive);

    read = parseText ("{\"version\": 1, \"remember\": \"no\", \"clockKeepAlive\": \"yes\"}");
    EXPECT_TRUE (read.values.remember);
    EXPECT_FALSE (read.values.clockKeepAlive);
}

// One cell over the limit fails the file as a whole; it is not cut down to the first 512.
TEST_F (EnginePrefsFileTest, FiveHundredTwelveCellsAreReadAndOneMoreFailsTheFile)
{
    const auto most = parseText (withCells (manyCells (512)));
    EXPECT_FALSE (most.status.failed);
    EXPECT_EQ (most.status.cellsAccepted, 512);
    EXPECT_EQ (most.values.cells.size(), 512u);

    const auto tooMany = parseText (withCells (manyCells (513)));
    EXPECT_TRUE (tooMany.status.failed);
    EXPECT_EQ (tooMany.error, "too many cells");
}

// One cell member and what becomes of it. The key, q and targetMs are compared only for accepted
// cells, so rejected rows leave them empty.
struct CellCase
{
    const char* description;
    const char* member;
    bool accepted;
    EngineCellKey key;
    std::int32_t q;
    double targetMs;
    bool adjusted;
};

void PrintTo (const CellCase& c, std::ostream* out)
{
    *out << c.description;
}

class EnginePrefsCellTest : public EnginePrefsFileTest, public ::testing::WithParamInterface<CellCase>
{
};

TEST_P (EnginePrefsCellTest, ReadsOrSkipsTheCell)
{
    const auto& c = GetParam();
    const auto read = parseText (withCells (c.member));
    // A rejected cell must not fail the file, or one bad entry would cost the user all the others.
    ASSERT_FALSE (read.status.failed) << read.error;
    EXPECT_EQ (read.status.cellsAccepted, c.accepted ? 1 : 0);
    EXPECT_EQ (read.status.cellsRejected, c.accepted ? 0 : 1);
    EXPECT_EQ (read.status.cellsAdjusted, c.adjusted ? 1 : 0);

    if (! c.accepted)
    {
        EXPECT_TRUE (read.values.cells.empty());
        return;
    }

    ASSERT_EQ (read.values.cells.count (c.key), 1u);
    const auto& cell = read.values.cells.at (c.key);
    EXPECT_EQ (cell.q, c.q);
    EXPECT_NEAR (cell.targetMs, c.targetMs, 1e-9);
}

// When both values are given, a target above zero decides: 5 ms is 3.75 blocks of 64 samples, so q
// 9 becomes 5, as 4 is not an option. With a target of 0, q decides, and 3 blocks give 4 ms. Both
// count as adjusted. A q of 4 with no target is rejected, not moved to a neighbour.
INSTANTIATE_TEST_SUITE_P (
    Cells, EnginePrefsCellTest,
    ::testing::Values (
        CellCase { "Plain", R"("48000/128": {"engine": "cpu", "device": "cpu"})", true, { 48000, 128 }, 0, 0.0, false },
        CellCase { "LeadingZero", R"("048000/64": {"engine": "cpu", "device": "cpu"})", true, { 48000, 64 }, 0, 0.0, false },
        CellCase { "TwoSlashes", R"("48000/64/1": {"engine": "cpu", "device": "cpu"})", false, {}, 0, 0.0, false },
        CellCase { "NoRate", R"("/64": {"engine": "cpu", "device": "cpu"})", false, {}, 0, 0.0, false },
        CellCase { "BlockZero", R"("48000/0": {"engine": "cpu", "device": "cpu"})", false, {}, 0, 0.0, false },
        CellCase { "RateTooLow", R"("7999/64": {"engine": "cpu", "device": "cpu"})", false, {}, 0, 0.0, false },
        CellCase { "SignedRate", R"("+48000/64": {"engine": "cpu", "device": "cpu"})", false, {}, 0, 0.0, false },
        CellCase { "EndlessDigits", R"("4800000000000000000000/64": {"engine": "cpu", "device": "cpu"})", false, {}, 0, 0.0, false },
        CellCase { "NotAnObject", R"("48000/64": "cpu")", false, {}, 0, 0.0, false },
        CellCase { "UnknownEngine", R"("48000/64": {"engine": "metal", "device": "cpu"})", false, {}, 0, 0.0, false },
        CellCase { "NoDevice", R"("48000/64": {"engine": "cpu"})", false, {}, 0, 0.0, false },
        CellCase { "GpuOnTheCpuDevice", R"("48000/64": {"engine": "gpu", "device": "cpu"})", false, {}, 0, 0.0, false },
        CellCase { "TargetGivesQ", R"("48000/64": {"engine": "gpu", "device": "00000000000000a1", "targetMs": 5, "q": 9})",
                   true, { 48000, 64 }, 5, 5.0, true },
        CellCase { "QGivesTarget", R"("48000/64": {"engine": "gpu", "device": "00000000000000a1", "targetMs": 0, "q": 3})",
                   true, { 48000, 64 }, 3, 4.0, true },
        CellCase { "QNotAnOption", R"("48000/64": {"engine": "gpu", "device": "00000000000000a1", "q": 4})",
                   false, {}, 0, 0.0, false },
        CellCase { "TargetTooLarge", R"("48000/64": {"engine": "gpu", "device": "00000000000000a1", "targetMs": 1000.5})",
                   false, {}, 0, 0.0, false },
        CellCase { "NegativeTarget", R"("48000/64": {"engine": "gpu", "device": "00000000000000a1", "targetMs": -1})",
                   false, {}, 0, 0.0, false },
        CellCase { "HybridModeTwo", R"("48000/64": {"engine": "hybrid", "device": "00000000000000a1", "hybridMode": 2})",
                   true, { 48000, 64 }, 0, 0.0, false },
        CellCase { "HybridModeThree", R"("48000/64": {"engine": "hybrid", "device": "00000000000000a1", "hybridMode": 3})",
                   false, {}, 0, 0.0, false },
        CellCase { "HybridModeText", R"("48000/64": {"engine": "hybrid", "device": "00000000000000a1", "hybridMode": "2"})",
                   false, {}, 0, 0.0, false }),
    [] (const auto& info) { return std::string (info.param.description); });

// A name that is too long costs the cell its name and its location, as the two are kept only as a
// pair, and the cell counts as adjusted. A device id that is too long rejects the cell, which
// cannot be used without one.
TEST_F (EnginePrefsFileTest, DeviceTextsAreBounded)
{
    const auto longName = juce::String::repeatedString ("n", 257);
    auto read = parseText (withCells ("\"48000/64\": {\"engine\": \"gpu\", \"device\": \"00000000000000a1\", \"deviceName\": \""
                                      + longName + "\", \"deviceLocation\": \"slot:3\"}"));
    ASSERT_EQ (read.values.cells.size(), 1u);
    EXPECT_EQ (read.values.cells.begin()->second.deviceName, "");
    EXPECT_EQ (read.values.cells.begin()->second.deviceLocation, "");
    EXPECT_EQ (read.status.cellsAdjusted, 1);

    read = parseText (withCells ("\"48000/64\": {\"engine\": \"gpu\", \"device\": \""
                                 + juce::String::repeatedString ("d", 129) + "\"}"));
    EXPECT_EQ (read.status.cellsRejected, 1);
}

// Both spellings read as the rate 48000, so the second takes the place of the first in the map.
// cellsAccepted counts members of the file, not map entries, and is therefore 2. Two equal
// spellings would not show this, as a JUCE object holds each property name once.
TEST_F (EnginePrefsFileTest, ALaterMemberOfTheSameCellReplacesAnEarlierOne)
{
    const auto read = parseText (withCells (R"("48000/64": {"engine": "cpu", "device": "cpu"},)"
                                            R"("048000/64": {"engine": "gpu", "device": "00000000000000a1"})"));
    ASSERT_EQ (read.values.cells.size(), 1u);
    EXPECT_EQ (read.values.cells.begin()->second.engine, EngineKind::gpu);
    EXPECT_EQ (read.status.cellsAccepted, 2);
}

// The q and the target agree here: 18 blocks of 32 samples at 96000 Hz last 6 ms. That is why
// nothing is adjusted.
TEST_F (EnginePrefsFileTest, ReadsEveryFieldOfACell)
{
    const auto read = parseText (withCells (R"("96000/32": {"engine": "hybrid", "device": "00000000000000a1", "q": 18,)"
                                            R"( "targetMs": 6, "hybridMode": 2, "deviceName": "Card", "deviceLocation": "slot:3"})"));
    ASSERT_EQ (read.values.cells.size(), 1u);
    EngineCell expected;
    expected.engine = EngineKind::hybrid;
    expected.device = "00000000000000a1";
    expected.q = 18;
    expected.targetMs = 6.0;
    expected.hybridMode = 2;
    expected.deviceName = "Card";
    expected.deviceLocation = "slot:3";
    EXPECT_EQ (read.values.cells.at ({ 96000, 32 }), expected);
    EXPECT_EQ (read.status.cellsAdjusted, 0);
}
