// The wizard settings file: made with the defaults, read back, and left alone when it
// cannot be read.

#include "support/temp_home.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/settings/wizard_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace RezovErizo;
using Wizard::WizardConfig;

class WizardConfigTest : public ::testing::Test
{
protected:
    Testing::TempHome home;
    // Initialised from home, so it has to be declared after it.
    juce::File file = home.home().getChildFile (".local/share/RezovErizo/wizard-config.json");
    WizardConfig config;
};

TEST_F (WizardConfigTest, AMissingFileIsWrittenWithTheDefaultsOnOneLine)
{
    // Ties the path spelled out in the fixture to the one the class works out itself. The later
    // tests pass an empty argument to load and save and count on this file being used.
    EXPECT_EQ (WizardConfig::defaultFile(), file);
    // A value the defaults must replace: with no file to read, initialise() resets the record
    // before writing it, so 5 reaches neither memory nor disk.
    config.ringBufferSize = 5;
    // JUCE counts months from 0, so 2 is March; hour 15 is written as 3 with "pm" and no leading
    // zero.
    config.clock = [] { return juce::Time (2025, 2, 7, 15, 4, 5); }; // 7 Mar 2025, local time
    config.initialise();
    EXPECT_EQ (config.ringBufferSize, 1048576);

    ASSERT_TRUE (file.existsAsFile());
    // The raw strings need the j delimiter because the last description ends in a bracket followed
    // by a quote, which would close a plain raw string early. The pieces join into one line, and
    // the comparison is by text, so key order, spacing and number spelling such as 1.0 and -144.0
    // are all fixed here.
    const char* const expected =
        R"j({"version": 1, "lastModified": "7 Mar 2025 3:04:05pm", )j"
        R"j("recordingExport": {"exportReferenceChannel": false, "exportBitDepth": 32, "enableDebugExport": false, )j"
        R"j("preserveInternalRecording": true, "enableDithering": true, "ditheringType": "triangular", )j"
        R"j("description": "Controls how recordings are exported and optimized for upload"}, )j"
        R"j("file": {"enableChecksumValidation": false, "exportDirectory": "", "maxDiskSpaceUsageMB": 1000, )j"
        R"j("preserveMetadata": true, "description": "Controls file management and storage behavior"}, )j"
        R"j("performance": {"audioCallbackTimeoutMs": 500, "levelMeterUpdateMs": 50, "progressCheckMs": 100, "uiRefreshMs": 30, )j"
        R"j("enablePerformanceMetrics": false, "audioLogTimerMs": 50, "enableAudioThreadMonitoring": true, )j"
        R"j("description": "Controls timing and performance monitoring"}, )j"
        R"j("device": {"enableDeviceCaching": true, "coreAudioSettleDelayMs": 100, "sampleRatePollTimeoutMs": 500, )j"
        R"j("deviceRecoveryTimeoutMs": 200, "deviceTimeoutMs": 5000, "enableASIOControlPanel": true, )j"
        R"j("enableBufferOptimization": true, "description": "Controls audio device behavior and optimizations"}, )j"
        R"j("ui": {"showDeveloperInfo": false, "enableStateLogging": false, "showPerformanceOverlay": false, )j"
        R"j("showFileSizeInfo": true, "uiZoom": 1.0, "description": "Controls UI behavior and debugging displays"}, )j"
        R"j("debug": {"enableDetailedExportLogging": false, "saveExportMetadata": false, "enableRealTimeSafetyChecks": true, )j"
        R"j("enableExportValidation": false, "description": "Controls debugging features and logging"}, )j"
        R"j("audioProcessing": {"ringBufferSize": 1048576, "preRollDurationSeconds": 1.0, "postRollDurationSeconds": 2.0, )j"
        R"j("maxBufferSize": 8192, "maxChannels": 64, "fadeTimeSeconds": 0.05, "noiseFloorDb": -144.0, )j"
        R"j("description": "Controls audio processing parameters (for future enhancements)"}})j";
    EXPECT_EQ (file.loadFileAsString(), expected);

    // Midnight and noon on the 12-hour clock.
    config.clock = [] { return juce::Time (2025, 0, 1, 0, 0, 9); };
    // The clock is asked on every toJson(), so changing it needs no new object. Hour 0 must read
    // as 12 am and hour 12 as 12 pm; a plain remainder by 12 would give 0 for both.
    EXPECT_EQ (config.toJson()["lastModified"].toString(), "1 Jan 2025 12:00:09am");
    config.clock = [] { return juce::Time (2025, 0, 1, 12, 30, 0); };
    EXPECT_EQ (config.toJson()["lastModified"].toString(), "1 Jan 2025 12:30:00pm");
}

// The zoom is held between 0.5 and 2: 3 becomes 2.0 and 0.1 becomes 0.5, while text that is no
// number gives the default 1.0. The ring size accepts a number written as text, so "4096" reads as
// 4096.
TEST_F (WizardConfigTest, ReadsTheSettingsAsTheirTypesAllow)
{
    struct Case
    {
        const char* json;
        float zoom;
        int ring;
        double preRoll;
    };
    const Case cases[] {
        { R"({"ui": {"uiZoom": 3}})", 2.0f, 1048576, 1.0 },
        { R"({"ui": {"uiZoom": 0.1}})", 0.5f, 1048576, 1.0 },
        { R"({"ui": {"uiZoom": "big"}})", 1.0f, 1048576, 1.0 },
        { R"({"ui": {"uiZoom": 1.25}, "audioProcessing": {"ringBufferSize": 65536, "preRollDurationSeconds": 0.5}})", 1.25f, 65536, 0.5 },
        // A present section without the key reads it as 0; an absent section keeps the defaults.
        { R"({"audioProcessing": {"preRollDurationSeconds": 2}})", 1.0f, 0, 2.0 },
        { R"({"audioProcessing": {"ringBufferSize": "4096"}})", 1.0f, 4096, 0.0 },
    };
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        ASSERT_TRUE (file.replaceWithText (c.json));
        config.resetToDefaults();
        config.load ({});
        EXPECT_FLOAT_EQ (config.uiZoom, c.zoom);
        EXPECT_EQ (config.ringBufferSize, c.ring);
        EXPECT_EQ (config.preRollDurationSeconds, c.preRoll);
        EXPECT_EQ (file.loadFileAsString(), c.json); // reading never writes
    }
}

// Two views of one value are compared: the field, which keeps the file's number as far as an int
// can hold it, and the InUse methods, which replace what is out of range. The largest ring size
// used is 16777216; one more gives 1048576, and so do 0 and negatives. A pre-roll or post-roll of
// 0, as a missing key reads, falls back to 1.0 or 2.0 seconds, and so do -1 and 1e300.
TEST_F (WizardConfigTest, ConsultedValuesNoCaptureCanUseGiveTheirDefaults)
{
    // The record keeps what the file says (and saves it again); the capture reads a usable value.
    juce::StringArray logged;
    Wizard::WizardDebugLogger::setLogSink ([&logged] (const juce::String& line) { logged.add (line); });
    struct Case
    {
        const char* json;
        int ring, ringInUse;
        double preRollInUse, postRollInUse;
    };
    // Numbers beyond an int stop at its ends instead of wrapping: 1e12 becomes 2147483647 and
    // -1e300 the lowest int, spelled as a subtraction because 2147483648 alone does not fit an
    // int.
    const Case cases[] {
        { R"({"audioProcessing": {"ringBufferSize": 16777216, "preRollDurationSeconds": 0.5, "postRollDurationSeconds": 3}})", 16777216, 16777216, 0.5, 3.0 },
        { R"({"audioProcessing": {}})", 0, 1048576, 1.0, 2.0 },
        { R"({"audioProcessing": {"ringBufferSize": 16777217}})", 16777217, 1048576, 1.0, 2.0 },
        { R"({"audioProcessing": {"ringBufferSize": 1e12}})", 2147483647, 1048576, 1.0, 2.0 },
        { R"({"audioProcessing": {"ringBufferSize": 9007199254740993}})", 2147483647, 1048576, 1.0, 2.0 },
        { R"({"audioProcessing": {"ringBufferSize": "99999999999999999999"}})", 2147483647, 1048576, 1.0, 2.0 },
        { R"({"audioProcessing": {"ringBufferSize": -4096, "preRollDurationSeconds": -1, "postRollDurationSeconds": 1e300}})", -4096, 1048576, 1.0, 2.0 },
        { R"({"audioProcessing": {"ringBufferSize": -1e300}})", -2147483647 - 1, 1048576, 1.0, 2.0 },
        { R"({"audioProcessing": {"ringBufferSize": 1}})", 1, 1, 1.0, 2.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        logged.clear();
        config.resetToDefaults();
        ASSERT_TRUE (config.applyJson (juce::JSON::parse (c.json)));
        EXPECT_EQ (config.ringBufferSize, c.ring);
        EXPECT_EQ (config.ringBufferSizeInUse(), c.ringInUse);
        EXPECT_EQ (config.preRollSecondsInUse(), c.preRollInUse);
        EXPECT_EQ (config.postRollSecondsInUse(), c.postRollInUse);
        // Only a replaced ring size is logged, once. The last case shows it: ring size 1 is used
        // as it is, the missing pre-roll is replaced by 1.0, and the log stays empty.
        EXPECT_EQ (logged.size(), c.ring == c.ringInUse ? 0 : 1);
        // Saving must give back the file's own number, not the replacement, or a mere load and
        // save would rewrite the user's setting.
        EXPECT_EQ ((int) config.toJson()["audioProcessing"]["ringBufferSize"], c.ring);
    }
    // The sink holds a reference to the local list, so it has to be taken out before the list goes
    // out of scope.
    Wizard::WizardDebugLogger::setLogSink ({});
}

TEST_F (WizardConfigTest, APresentSectionReadsMissingKeysAsNothingAndAnAbsentOneKeepsItsDefaults)
{
    // One key makes the whole device section present, so its other keys read as 0 or false: the
    // timeout drops from 5000 to 0. The recordingExport section is absent and keeps 32 bits.
    ASSERT_TRUE (config.applyJson (juce::JSON::parse (R"({"device": {"enableDeviceCaching": true}})")));
    EXPECT_EQ (config.deviceTimeoutMs, 0);
    EXPECT_FALSE (config.enableASIOControlPanel);
    EXPECT_TRUE (config.enableDeviceCaching);
    EXPECT_EQ (config.exportBitDepth, 32);
    EXPECT_EQ (config.ditheringType, "triangular");

    config.resetToDefaults();
    // A section that is not an object counts as absent, so "device": "x" keeps the 5000 ms. Inside
    // a real section values are converted: the number 5 becomes the text "5", and the text "250"
    // the number 250.
    ASSERT_TRUE (config.applyJson (juce::JSON::parse (R"({"file": {"exportDirectory": 5, "maxDiskSpaceUsageMB": "250"}, "device": "x"})")));
    EXPECT_EQ (config.deviceTimeoutMs, 5000);
    EXPECT_EQ (config.exportDirectory, "5");
    EXPECT_EQ (config.maxDiskSpaceUsageMB, 250);
    EXPECT_FALSE (config.enableChecksumValidation);
}

TEST_F (WizardConfigTest, TheReferenceChannelIsNeverExportedAndASavedFileReadsBackTheSame)
{
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText (R"({"recordingExport": {"exportReferenceChannel": true, "exportBitDepth": 24}})"));
    config.load ({});
    // The file's true is overruled on reading, while the bit depth from the same section is taken
    // over as 24.
    EXPECT_FALSE (config.exportReferenceChannel);
    EXPECT_EQ (config.exportBitDepth, 24);

    config.exportReferenceChannel = true; // set in memory: still written as false
    // The quotes have to be escaped in the JSON and the two-byte letter in the next line has to
    // survive as UTF-8, so both strings try the writer and the reader together.
    config.ditheringType = "shaped \"noise\"";
    config.exportDirectory = juce::String::fromUTF8 ("/tmp/M\xc3\xbcsik");
    config.deviceTimeoutMs = -7;
    // This zoom lies within the limits, and it, the fade time and the noise floor are exact in
    // binary, so the round trip can be compared for equality.
    config.uiZoom = 1.75f;
    config.fadeTimeSeconds = 0.125;
    config.noiseFloorDb = -96.5f;
    config.showDeveloperInfo = true;
    config.enableRealTimeSafetyChecks = false;
    ASSERT_TRUE (config.save ({}));
    EXPECT_FALSE ((bool) juce::JSON::parse (file)["recordingExport"]["exportReferenceChannel"]);

    WizardConfig again;
    again.load ({});
    // The file says false, so the true set in memory has to go back before the two records can be
    // equal.
    config.exportReferenceChannel = false;
    EXPECT_TRUE (again == config);
    EXPECT_EQ (again.exportDirectory, config.exportDirectory);
}

TEST_F (WizardConfigTest, AnUnreadableFileLeavesTheDefaultsAndTheFile)
{
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    // The second text is valid JSON but an array, not an object, and is turned down just like
    // broken text.
    for (const char* text : { "not json {", "[1, 2]" })
    {
        SCOPED_TRACE (text);
        ASSERT_TRUE (file.replaceWithText (text));
        // Differs from the default, so the 1.0 below shows that a failed load resets the record
        // and does not leave the old values standing.
        config.uiZoom = 1.5f;
        config.load ({});
        EXPECT_EQ (config.uiZoom, 1.0f);
        EXPECT_EQ (file.loadFileAsString(), text);
    }
}

TEST_F (WizardConfigTest, AHostileFileIsRefusedAtOnceAndLeftAlone)
{
    // What the user (or any of their programs) can put at the name: each read gives the
    // defaults without blocking, crashing or following a link, and the thing stays.
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    const auto elsewhere = home.home().getChildFile ("other-config.json");
    ASSERT_TRUE (elsewhere.replaceWithText (R"({"ui": {"uiZoom": 1.5}})"));
    struct Case
    {
        const char* name;
        // Puts the thing at the name and returns whether that worked, so a case that could not be
        // set up fails instead of passing on an empty name.
        std::function<bool()> make;
    };
    // The inner lambda captures the bytes by value because it runs long after the argument is
    // gone. They are written as raw data, which keeps the invalid UTF-8 as it is.
    const auto text = [this] (std::string bytes) { return [this, bytes] { return file.replaceWithData (bytes.data(), bytes.size()); }; };
    const auto link = [this] (juce::String target) { return [this, target] { return ::symlink (target.toRawUTF8(), file.getFullPathName().toRawUTF8()) == 0; }; };
    // The nesting would exhaust the stack of a parser that recurses for each level. The padded
    // file is valid JSON with a zoom of 1.5, so only its size, just over 1048576 bytes, can make
    // it give 1.0. Opening a FIFO to read normally waits for a writer, and /dev/zero never ends.
    const Case cases[] = {
        { "100000 nested arrays", text (std::string (100000, '[') + std::string (100000, ']')) },
        { "nested objects inside ui", text ("{\"ui\": " + std::string (20000, '[') + std::string (20000, ']') + "}") },
        { "over a mebibyte", text ("{\"ui\": {\"uiZoom\": 1.5}}" + std::string (std::size_t { 1 } << 20, ' ')) },
        { "invalid UTF-8", text ("{\"ui\": {\"uiZoom\": 1.5}, \"n\": \"\xc3\"}") },
        { "a FIFO", [this] { return ::mkfifo (file.getFullPathName().toRawUTF8(), 0600) == 0; } },
        { "a link to /dev/zero", link ("/dev/zero") },
    };
    Wizard::WizardDebugLogger::setLogSink ({});
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        ::unlink (file.getFullPathName().toRawUTF8());
        ASSERT_TRUE (entry.make());
        // Neither the default 1.0 nor the 1.5 in the files, so the result tells a reset from a
        // skipped load and from a file that was read after all.
        config.uiZoom = 1.25f;
        config.load ({});
        EXPECT_EQ (config.uiZoom, 1.0f);
        struct stat info {};
        // lstat looks at the name itself: stat would follow the link and report on /dev/zero. Only
        // the presence of the thing is checked.
        EXPECT_EQ (::lstat (file.getFullPathName().toRawUTF8(), &info), 0);
    }
    ::unlink (file.getFullPathName().toRawUTF8());
    EXPECT_EQ (elsewhere.loadFileAsString(), R"({"ui": {"uiZoom": 1.5}})");
}

// The user keeps the file elsewhere behind a link (a dotfiles folder): it is read through the
// link, and a save writes where the link leads, keeping the link; a dangling link's file is
// made where its folder exists. A folder at the name is left as it is and nothing is saved.
TEST_F (WizardConfigTest, ALinkOfTheUsersIsReadAndWrittenThrough)
{
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    const auto dotfiles = home.home().getChildFile ("dotfiles");
    const auto kept = dotfiles.getChildFile ("wizard-config.json");
    struct Case
    {
        const char* name;
        const char* keptText; // what the dotfiles file holds first; nullptr for none
        const char* linkTo;   // the link's text, from the home folder; nullptr for a folder at the name
        float zoomRead;       // the zoom the load gives
        bool saved;
    };
    // The dotfiles folder is made for each case and "gone" never is, which is the whole difference
    // between the two dangling links: the first save can create its file, the second has nowhere
    // to put it.
    const Case cases[] = {
        { "a link to a file in a dotfiles folder", R"({"ui": {"uiZoom": 1.5}})", "dotfiles/wizard-config.json", 1.5f, true },
        { "a dangling link into a folder that exists", nullptr, "dotfiles/wizard-config.json", 1.0f, true },
        { "a dangling link into a missing folder", nullptr, "gone/wizard-config.json", 1.0f, false },
        { "a folder", nullptr, nullptr, 1.0f, false },
    };
    Wizard::WizardDebugLogger::setLogSink ({});
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ::unlink (file.getFullPathName().toRawUTF8());
        // unlink removes a file or a link without touching its target but fails on a folder, which
        // this call takes away.
        file.deleteRecursively();
        dotfiles.deleteRecursively();
        ASSERT_TRUE (dotfiles.createDirectory());
        if (c.keptText != nullptr)
            ASSERT_TRUE (kept.replaceWithText (c.keptText));
        if (c.linkTo != nullptr)
            ASSERT_TRUE (home.home().getChildFile (c.linkTo).createSymbolicLink (file, true));
        else
            ASSERT_TRUE (file.createDirectory() && file.getChildFile ("mine").replaceWithText ("keep"));

        config.uiZoom = 1.25f;
        config.load ({});
        EXPECT_EQ (config.uiZoom, c.zoomRead);
        // The upper limit of the zoom, so it comes back unchanged when the saved file is read
        // again below.
        config.uiZoom = 2.0f;
        EXPECT_EQ (config.save ({}), c.saved);
        // Checked after refused saves too: a save must not swap the link for a regular file, nor
        // empty a folder that stands at the name.
        if (c.linkTo != nullptr)
            EXPECT_TRUE (file.isSymbolicLink()) << "the link stays";
        else
            EXPECT_EQ (file.getChildFile ("mine").loadFileAsString(), "keep");
        if (c.saved)
        {
            // Moved off the saved value first, so that the 2.0 has to come from the file. That the
            // file exists in dotfiles shows the save went to the link's target.
            config.uiZoom = 1.25f;
            config.load ({});
            EXPECT_EQ (config.uiZoom, 2.0f) << kept.loadFileAsString();
            EXPECT_TRUE (kept.existsAsFile());
        }
    }
    ::unlink (file.getFullPathName().toRawUTF8());
}

TEST_F (WizardConfigTest, TheFileIsTheUsersAlone)
{
    ::umask (022);
    // With the mask at 022 a file created with the usual mode would end as 0644, so the 0600 below
    // has to come from the saving code and not from the environment.
    config.initialise();
    struct stat info {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
    // The mask drops the file type bits that st_mode carries beside the permissions.
    EXPECT_EQ (info.st_mode & 0777, 0600u);
}

// A save writes the record from memory and does not merge into the old file: values that were read
// survive, the description "d" is replaced by the built-in text, and the unknown key "extra" is
// gone.
TEST_F (WizardConfigTest, SavingWritesTheRecordAndItsOwnDescriptions)
{
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText (
        R"({"version": 1, "device": {"deviceTimeoutMs": 7000, "description": "d"}, "ui": {"showDeveloperInfo": true, "uiZoom": 1.5}, "extra": 1})"));
    config.load ({});
    config.uiZoom = 0.75f;
    ASSERT_TRUE (config.save ({}));

    const auto parsed = juce::JSON::parse (file);
    EXPECT_EQ (static_cast<int> (parsed["device"]["deviceTimeoutMs"]), 7000);
    EXPECT_EQ (parsed["device"]["description"].toString(), "Controls audio device behavior and optimizations");
    EXPECT_FALSE (parsed.hasProperty ("extra"));
    EXPECT_TRUE (static_cast<bool> (parsed["ui"]["showDeveloperInfo"]));
    EXPECT_EQ (static_cast<double> (parsed["ui"]["uiZoom"]), 0.75);

    WizardConfig again;
    again.load ({});
    EXPECT_EQ (again.uiZoom, 0.75f);
    // The first file had no audioProcessing section, so the default stayed in memory and was saved
    // with the rest.
    EXPECT_EQ (again.ringBufferSize, 1048576);
    // No stray temporary files beside it.
    EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles), 1);
    // The count above skips hidden files, so names that begin with a dot are looked for
    // separately.
    EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, ".*"), 0);
}

TEST_F (WizardConfigTest, ASaveThatCannotWriteSaysSo)
{
    // The empty folder cannot be replaced by a file: save must return false, and the folder must
    // still be there after both the save and the load.
    ASSERT_TRUE (file.createDirectory()); // a folder where the file should be
    EXPECT_FALSE (config.save ({}));
    config.load ({}); // a folder: defaults, nothing written
    EXPECT_TRUE (file.isDirectory());
}
} // namespace
