/*
 * Checks the folder and the files that a LocalizationDiag leaves on disk: header.json, codes.f32,
 * mic.f32 and passes.jsonl. Apart from the check of the default location, a test makes a
 * DiagFolder, opens a recorder in it, feeds it and reads the files back as text, as JSON or
 * through NumPy, so the recorder takes no part in the reading. The calls follow one order: open()
 * once, then appendMic() and writeLine(), and last closeWithEndEvent() or the destructor, either
 * of which ends passes.jsonl. A recorder that failed to open or has been closed must ignore
 * further calls.
 */
#include "support/temp_home.h"
#include "wizard/localization/localization_diag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>

namespace RezovErizo::Wizard
{
namespace
{
/** A parent folder of its own for each test. */
struct DiagFolder
{
    // Supplies just an unused path in the temp folder; nothing exists there until a recorder or a
    // test creates it. It has to be declared before parent, whose initialiser reads it.
    juce::TemporaryFile temporary { "live_locate_diag" };
    juce::File parent = temporary.getFile();
    // Runs before the members are destroyed and also removes a plain file, which one test puts in
    // the folder's place.
    ~DiagFolder() { parent.deleteRecursively(); }
};

// Builds a JSON object whose properties keep the order of the list, which the tests of the written
// text rely on.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto made = std::make_unique<juce::DynamicObject>();
    for (const auto& [name, value] : properties)
        made->setProperty (name, value);
    // A var counts references to its object, so the unique_ptr has to let go here; otherwise both
    // would delete it.
    return juce::var (made.release());
}

// The NaN is there to be written as null. The two values widened from float check that the decimal
// text keeps enough digits to narrow back to the same float.
juce::var header()
{
    juce::Array<juce::var> band { 500.0, 8000.0 };
    return object ({ { "fs", 48000.0 },
                     { "L", 16384 },
                     { "scheme", "zc" },
                     { "tau_max_s", std::numeric_limits<double>::quiet_NaN() },
                     { "band", band },
                     { "live_amp_per_unit_headroom", static_cast<double> (0.354f) },
                     { "clip_level", static_cast<double> (0.99f) },
                     { "build_time", LocalizationDiag::buildTime() } });
}

/** The float32 values of a file as NumPy reads them (numpy.fromfile(path, '<f4')). */
std::vector<double> numpyFloat32 (const juce::File& file)
{
    // The path goes in as an argument of the script, so it needs no quoting. If Python cannot
    // start, the result is empty and the caller's comparison fails.
    juce::ChildProcess python;
    const juce::StringArray command { "/usr/bin/python3", "-c",
                                      "import sys, numpy\nfor v in numpy.fromfile(sys.argv[1], '<f4'): print(repr(float(v)))",
                                      file.getFullPathName() };
    if (! python.start (command))
        return {};
    // Reads to the end of the output before waiting for the exit: a child that fills its pipe
    // while nobody reads would never finish.
    const auto output = python.readAllProcessOutput();
    python.waitForProcessToFinish (-1);
    std::vector<double> values;
    for (const auto& line : juce::StringArray::fromLines (output.trim()))
        if (line.isNotEmpty())
            values.push_back (std::strtod (line.toRawUTF8(), nullptr)); // repr round-trips exactly
    return values;
}

TEST (LocalizationDiagFolders, EachRunGetsAFolderNamedAfterItsSecond)
{
    const std::regex stampPattern ("[0-9]{8}_[0-9]{6}");
    // Two opens in one second share the stamp: the second folder takes "_2". Retried
    // in the rare case that the clock passes a second boundary between the two, each
    // time in an empty parent, so that an earlier attempt's folders take no suffix.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        // Declared before the recorders, so they are destroyed, and their files closed, before the
        // folder is deleted.
        DiagFolder where;
        LocalizationDiag first, second;
        ASSERT_TRUE (first.open (where.parent, header(), {}));
        ASSERT_TRUE (second.open (where.parent, header(), {}));
        const auto firstName = first.getFolder().getFileName();
        EXPECT_TRUE (std::regex_match (firstName.toStdString(), stampPattern)) << firstName;
        EXPECT_EQ (first.getFolder().getParentDirectory(), where.parent);
        // False when the clock moved on between the two opens. With a first folder
        // "20300101_120000", a second one in the same second must be "20300101_120000_2".
        if (second.getFolder().getFileName().startsWith (firstName))
        {
            EXPECT_EQ (second.getFolder().getFileName(), firstName + "_2");
            return;
        }
    }
    FAIL() << "never two opens within one second";
}

// A plain file at the parent's path makes it impossible to create the run's folder. The calls
// after the failed open must leave that file in place, and the failed attempt uses the recorder
// up: it refuses again once the obstacle is gone, and creates nothing.
TEST (LocalizationDiagFolders, ARecorderThatCannotOpenStaysClosed)
{
    DiagFolder where;
    ASSERT_TRUE (where.parent.replaceWithText ("a file where the folder should be"));
    LocalizationDiag diag;
    EXPECT_FALSE (diag.open (where.parent, header(), {}));
    EXPECT_FALSE (diag.isOpen());
    diag.writeLine (object ({ { "t", 1.0 } }));
    diag.closeWithEndEvent ("stop", {});
    EXPECT_TRUE (where.parent.existsAsFile());

    where.parent.deleteFile();
    EXPECT_FALSE (diag.open (where.parent, header(), {})) << "a recorder opens once";
    EXPECT_FALSE (where.parent.exists());
}

TEST (LocalizationDiagFolders, RunsAreRecordedUnderTheSharedLogsFolder)
{
    // Has to exist before the default folder is asked for, since the path is expected to lie
    // inside this home.
    Testing::TempHome home;
    const auto parent = LocalizationDiag::defaultParentFolder();
    EXPECT_TRUE (parent.isAChildOf (home.home())) << parent.getFullPathName();
    EXPECT_EQ (parent.getFileName(), "live_locate_diag");
    EXPECT_EQ (parent.getParentDirectory().getFileName(), "Logs");
    EXPECT_TRUE (std::regex_match (LocalizationDiag::buildTime().toStdString(),
                                   std::regex ("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
}

TEST (LocalizationDiagFiles, TheHeaderIsMultiLineJsonWithCrLfAndNullsForNonFiniteNumbers)
{
    DiagFolder where;
    LocalizationDiag diag;
    ASSERT_TRUE (diag.open (where.parent, header(), {}));
    const auto text = diag.getFolder().getChildFile ("header.json").loadFileAsString();
    ASSERT_TRUE (text.endsWith ("}\r\n"));
    // With the CR LF pairs taken out, a CR or LF that is left over would be a lone one.
    EXPECT_EQ (text.replace ("\r\n", "").indexOfAnyOf ("\r\n"), -1) << "every line break is CR LF";
    EXPECT_GT (text.replace ("\r\n", "\n").indexOfChar ('\n'), 0) << "several lines";
    EXPECT_TRUE (text.contains ("\"tau_max_s\": null"));

    const auto parsed = juce::JSON::parse (text);
    const auto* properties = parsed.getDynamicObject();
    ASSERT_NE (properties, nullptr);
    const char* keys[] = { "fs", "L", "scheme", "tau_max_s", "band", "live_amp_per_unit_headroom", "clip_level", "build_time" };
    // Asserted before the loop, which reads properties by index. The parsed set keeps the order of
    // the text, so index i checks the position of a key as well as its name.
    ASSERT_EQ (properties->getProperties().size(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (properties->getProperties().getName (i).toString(), keys[i]);
    EXPECT_EQ (static_cast<float> (static_cast<double> (parsed["live_amp_per_unit_headroom"])), 0.354f);
    EXPECT_EQ (static_cast<float> (static_cast<double> (parsed["clip_level"])), 0.99f);
    EXPECT_EQ (static_cast<int> (parsed["L"]), 16384);

    // The header is replaced atomically: no temporary file is left beside it.
    EXPECT_EQ (diag.getFolder().getNumberOfChildFiles (juce::File::findFiles, ".*"), 0);
}

TEST (LocalizationDiagFiles, CodesAndMicrophoneSamplesAreRawLittleEndianFloat32)
{
    // Values such as 0.1f and 1.0e-7f have no exact binary form, yet the comparisons below can be
    // exact: a float widens to double without loss, both here and in Python.
    const std::vector<std::vector<float>> codes { { 0.5f, -0.25f, 1.0e-7f, 0.354f }, { -1.0f, 0.0f, 3.0f, 0.1f } };
    DiagFolder where;
    LocalizationDiag diag;
    ASSERT_TRUE (diag.open (where.parent, header(), codes));
    const float firstBlock[] { 0.125f, -0.5f, 0.3f };
    const float secondBlock[] { 2.0f, -0.0625f };
    diag.appendMic (firstBlock, 3);
    diag.appendMic (secondBlock, 2);
    // A block of zero samples adds nothing: five values are expected from the blocks of 3, 2 and
    // 0.
    diag.appendMic (secondBlock, 0);

    // Flushed after every append: readable while the run goes on.
    std::vector<double> expectedMic { 0.125f, -0.5f, 0.3f, 2.0f, -0.0625f };
    EXPECT_EQ (numpyFloat32 (diag.getFolder().getChildFile ("mic.f32")), expectedMic);
    std::vector<double> expectedCodes;
    // The codes lie in the file one after another, with no header or separator: two codes of four
    // values read back as eight numbers.
    for (const auto& code : codes)
        expectedCodes.insert (expectedCodes.end(), code.begin(), code.end());
    EXPECT_EQ (numpyFloat32 (diag.getFolder().getChildFile ("codes.f32")), expectedCodes);

    DiagFolder noCodes;
    LocalizationDiag withoutCodes;
    ASSERT_TRUE (withoutCodes.open (noCodes.parent, header(), {}));
    EXPECT_FALSE (withoutCodes.getFolder().getChildFile ("codes.f32").exists());
}

TEST (LocalizationDiagFiles, PassLinesAreSingleLineJsonAndTheRunEndsWithOneEndLine)
{
    struct Case { const char* name; bool stopFirst; const char* lastLine; };
    const Case cases[] = {
        { "stopped", true, R"(, "reason": "stop", "ramp_rederives": 3})" },
        { "destroyed while open", false, R"(, "reason": "destroyed"})" },
    };
    for (const auto& c : cases)
    {
        // Outlives the recorder in the inner scope, so the file can still be read after the
        // destructor has written its end line.
        DiagFolder where;
        juce::File passes;
        {
            LocalizationDiag diag;
            ASSERT_TRUE (diag.open (where.parent, header(), {}));
            passes = diag.getFolder().getChildFile ("passes.jsonl");
            diag.writeLine (object ({ { "t", 12.5 }, { "ev", "settle" }, { "su", juce::Array<juce::var> { 2, 1, 1 } } }));
            diag.writeLine (object ({ { "t", 52.25 }, { "ratio", std::numeric_limits<double>::infinity() } }));
            if (c.stopFirst)
            {
                // The extra properties follow the reason, giving {"ev": "end", "t": ..., "reason":
                // "stop", "ramp_rederives": 3}. The second close passes 4, so a 3 in the file
                // shows that the first call alone was written.
                diag.closeWithEndEvent ("stop", object ({ { "ramp_rederives", 3 } }));
                EXPECT_FALSE (diag.isOpen());
                diag.closeWithEndEvent ("stop", object ({ { "ramp_rederives", 4 } })); // writes nothing
                diag.writeLine (object ({ { "t", 99.0 } }));
            }
        }
        const auto text = passes.loadFileAsString();
        // Unlike the header, this file ends its lines with a bare LF.
        EXPECT_EQ (text.indexOfChar ('\r'), -1) << c.name;
        ASSERT_TRUE (text.endsWith ("}\n")) << c.name;
        juce::StringArray lines;
        lines.addTokens (text, "\n", {});
        lines.removeEmptyStrings();
        // Two passes and one end line. The line with t = 99, written after the close, must not
        // appear, and neither must a second end line from the destructor.
        ASSERT_EQ (lines.size(), 3) << c.name << "\n" << text;
        EXPECT_EQ (lines[0], R"({"t": 12.5, "ev": "settle", "su": [2, 1, 1]})") << c.name;
        EXPECT_EQ (lines[1], R"({"t": 52.25, "ratio": null})") << c.name;
        EXPECT_TRUE (lines[2].startsWith (R"({"ev": "end", "t": )")) << lines[2];
        EXPECT_TRUE (lines[2].endsWith (c.lastLine)) << lines[2];
        const auto end = juce::JSON::parse (lines[2]);
        EXPECT_GE (static_cast<double> (end["t"]), 0.0) << c.name;
    }
}
} // namespace
} // namespace RezovErizo::Wizard
