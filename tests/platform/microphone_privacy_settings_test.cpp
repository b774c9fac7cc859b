#include "platform/microphone_privacy_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace RezovErizo::Platform
{
namespace
{
// PATH holds only a folder of stand-in settings programs that write their arguments, one
// per line, into a file named after themselves.
class MicrophonePrivacySettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("rezoverizo-privacy-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        ASSERT_TRUE (folder.createDirectory());
        if (const char* path = std::getenv ("PATH"))
            savedPath = path;
        ::setenv ("PATH", folder.getFullPathName().toRawUTF8(), 1);
    }

    void TearDown() override
    {
        ::setenv ("PATH", savedPath.c_str(), 1);
        folder.deleteRecursively();
    }

    void install (const juce::String& program)
    {
        const auto record = folder.getChildFile (program + ".args");
        const auto script = folder.getChildFile (program);
        ASSERT_TRUE (script.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + record.getFullPathName()
                                             + ".part\"\n/bin/mv \"" + record.getFullPathName() + ".part\" \"" + record.getFullPathName() + "\"\n",
                                             false, false, "\n"));
        ASSERT_TRUE (script.setExecutePermission (true));
    }

    juce::StringArray argumentsOf (const juce::String& program)
    {
        const auto record = folder.getChildFile (program + ".args");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        while (! record.existsAsFile() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        juce::StringArray lines;
        lines.addLines (record.loadFileAsString().trimEnd());
        return lines;
    }

    juce::File folder;
    std::string savedPath;
};

TEST_F (MicrophonePrivacySettingsTest, OpensTheFirstSettingsProgramOnPathWithItsFixedArgument)
{
    struct Case
    {
        juce::StringArray installed;
        juce::String started, argument;
    };
    const Case cases[] = {
        { { "pavucontrol" }, "pavucontrol", "--tab=4" },
        { { "pavucontrol", "gnome-control-center" }, "gnome-control-center", "sound" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.started);
        for (const auto& program : c.installed)
            install (program);
        EXPECT_EQ (microphonePrivacySettingsCommand(), (juce::StringArray { c.started, c.argument }));
        ASSERT_TRUE (openMicrophonePrivacySettings());
        EXPECT_EQ (argumentsOf (c.started), (juce::StringArray { "1", c.argument }));
    }
}

TEST_F (MicrophonePrivacySettingsTest, NothingToOpenWithoutEitherProgram)
{
    // A file of the right name that cannot be run does not count.
    ASSERT_TRUE (folder.getChildFile ("pavucontrol").replaceWithText ("not a program"));
    EXPECT_TRUE (microphonePrivacySettingsCommand().isEmpty());
    EXPECT_FALSE (openMicrophonePrivacySettings());
}

TEST_F (MicrophonePrivacySettingsTest, TheTestOpenerReplacesTheProgram)
{
    install ("pavucontrol");
    int calls = 0;
    setMicrophonePrivacyOpenerForTesting ([&] {
        ++calls;
        return false;
    });
    EXPECT_FALSE (openMicrophonePrivacySettings());
    EXPECT_EQ (calls, 1);
    setMicrophonePrivacyOpenerForTesting ({});
    EXPECT_FALSE (folder.getChildFile ("pavucontrol.args").existsAsFile());
}
} // namespace
} // namespace RezovErizo::Platform
