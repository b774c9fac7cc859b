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
    juce::File file = home.home().getChildFile (".local/share/RezovErizo/wizard-config.json");
    WizardConfig config;
};

TEST_F (WizardConfigTest, AMissingFileIsWrittenWithTheDefaultsOnOneLine)
{
    EXPECT_EQ (WizardConfig::defaultFile(), file);
    config.ringBufferSize = 5;
    config.initialise();
    EXPECT_EQ (config.ringBufferSize, 1048576);

    ASSERT_TRUE (file.existsAsFile());
    const auto text = file.loadFileAsString();
    EXPECT_FALSE (text.containsChar ('\n'));
    EXPECT_TRUE (text.startsWith ("{\"version\": 1, \"lastModified\": \""));
    const auto parsed = juce::JSON::parse (text);
    EXPECT_EQ (static_cast<double> (parsed["ui"]["uiZoom"]), 1.0);
    EXPECT_EQ (static_cast<int> (parsed["audioProcessing"]["ringBufferSize"]), 1048576);
    EXPECT_EQ (static_cast<double> (parsed["audioProcessing"]["preRollDurationSeconds"]), 1.0);
    EXPECT_EQ (static_cast<double> (parsed["audioProcessing"]["postRollDurationSeconds"]), 2.0);
    EXPECT_TRUE (parsed["ui"]["description"].isString());

    // "7 Mar 2025 3:04:05pm"
    const auto stamp = parsed["lastModified"].toString();
    EXPECT_TRUE (stamp.endsWith ("am") || stamp.endsWith ("pm")) << stamp;
    EXPECT_EQ (juce::StringArray::fromTokens (stamp, " ", "").size(), 4) << stamp;
}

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

TEST_F (WizardConfigTest, RingSizesOutsideWhatARingCanTakeAreCappedAndLogged)
{
    juce::StringArray logged;
    Wizard::WizardDebugLogger::setLogSink ([&logged] (const juce::String& line) { logged.add (line); });
    struct Case
    {
        const char* json;
        int ring;
        bool logs;
    };
    const Case cases[] {
        { R"({"audioProcessing": {"ringBufferSize": 16777216}})", 16777216, false },
        { R"({"audioProcessing": {"ringBufferSize": 16777217}})", 16777216, true },
        { R"({"audioProcessing": {"ringBufferSize": 1e12}})", 16777216, true },
        { R"({"audioProcessing": {"ringBufferSize": 9007199254740993}})", 16777216, true },
        { R"({"audioProcessing": {"ringBufferSize": "33554432"}})", 16777216, true },
        // The rings take their own sizes below 1; a negative size is kept as 0.
        { R"({"audioProcessing": {"ringBufferSize": 0}})", 0, false },
        { R"({"audioProcessing": {"ringBufferSize": -4096}})", 0, true },
        { R"({"audioProcessing": {"ringBufferSize": -1e300}})", 0, true },
        { R"({"audioProcessing": {"ringBufferSize": 1}})", 1, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.json);
        logged.clear();
        ASSERT_TRUE (config.applyJson (juce::JSON::parse (c.json)));
        EXPECT_EQ (config.ringBufferSize, c.ring);
        ASSERT_EQ (logged.size(), c.logs ? 1 : 0);
        if (c.logs)
            EXPECT_TRUE (logged[0].startsWith ("WizardConfig: audioProcessing.ringBufferSize ")) << logged[0];
    }
    Wizard::WizardDebugLogger::setLogSink ({});
}

TEST_F (WizardConfigTest, AnUnreadableFileLeavesTheDefaultsAndTheFile)
{
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    for (const char* text : { "not json {", "[1, 2]" })
    {
        SCOPED_TRACE (text);
        ASSERT_TRUE (file.replaceWithText (text));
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
        std::function<bool()> make;
    };
    const auto text = [this] (std::string bytes) { return [this, bytes] { return file.replaceWithData (bytes.data(), bytes.size()); }; };
    const auto link = [this] (juce::String target) { return [this, target] { return ::symlink (target.toRawUTF8(), file.getFullPathName().toRawUTF8()) == 0; }; };
    const Case cases[] = {
        { "100000 nested arrays", text (std::string (100000, '[') + std::string (100000, ']')) },
        { "nested objects inside ui", text ("{\"ui\": " + std::string (20000, '[') + std::string (20000, ']') + "}") },
        { "over a mebibyte", text ("{\"ui\": {\"uiZoom\": 1.5}}" + std::string (std::size_t { 1 } << 20, ' ')) },
        { "invalid UTF-8", text ("{\"ui\": {\"uiZoom\": 1.5}, \"n\": \"\xc3\"}") },
        { "a FIFO", [this] { return ::mkfifo (file.getFullPathName().toRawUTF8(), 0600) == 0; } },
        { "a link to /dev/zero", link ("/dev/zero") },
        { "a link to another settings file", link (elsewhere.getFullPathName()) },
    };
    Wizard::WizardDebugLogger::setLogSink ({});
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        ::unlink (file.getFullPathName().toRawUTF8());
        ASSERT_TRUE (entry.make());
        config.uiZoom = 1.25f;
        config.load ({});
        EXPECT_EQ (config.uiZoom, 1.0f);
        struct stat info {};
        EXPECT_EQ (::lstat (file.getFullPathName().toRawUTF8(), &info), 0);
    }
    ::unlink (file.getFullPathName().toRawUTF8());
    EXPECT_EQ (elsewhere.loadFileAsString(), R"({"ui": {"uiZoom": 1.5}})");
}

TEST_F (WizardConfigTest, TheFileIsTheUsersAlone)
{
    ::umask (022);
    config.initialise();
    struct stat info {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);
}

TEST_F (WizardConfigTest, SavingKeepsTheSettingsThisRecordDoesNotHold)
{
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithText (
        R"({"version": 1, "device": {"deviceTimeoutMs": 7000, "description": "d"}, "ui": {"showDeveloperInfo": true, "uiZoom": 1.5}})"));
    config.load ({});
    config.uiZoom = 0.75f;
    ASSERT_TRUE (config.save ({}));

    const auto parsed = juce::JSON::parse (file);
    EXPECT_EQ (static_cast<int> (parsed["device"]["deviceTimeoutMs"]), 7000);
    EXPECT_EQ (parsed["device"]["description"].toString(), "d");
    EXPECT_TRUE (static_cast<bool> (parsed["ui"]["showDeveloperInfo"]));
    EXPECT_EQ (static_cast<double> (parsed["ui"]["uiZoom"]), 0.75);

    WizardConfig again;
    again.load ({});
    EXPECT_EQ (again.uiZoom, 0.75f);
    EXPECT_EQ (again.ringBufferSize, 1048576);
    // No stray temporary files beside it.
    EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles), 1);
    EXPECT_EQ (file.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, ".*"), 0);
}

TEST_F (WizardConfigTest, ASaveThatCannotWriteSaysSo)
{
    ASSERT_TRUE (file.createDirectory()); // a folder where the file should be
    EXPECT_FALSE (config.save ({}));
    config.load ({}); // a folder: defaults, nothing written
    EXPECT_TRUE (file.isDirectory());
}
} // namespace
