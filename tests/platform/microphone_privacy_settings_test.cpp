#include "platform/microphone_privacy_settings.h"

#include "stand_in_programs.h"

#include <gtest/gtest.h>

namespace RezovErizo::Platform
{
namespace
{
// PATH holds only the folder of stand-in settings programs.
class MicrophonePrivacySettingsTest : public StandInProgramsTest
{
protected:
    MicrophonePrivacySettingsTest() : StandInProgramsTest ("rezoverizo-privacy-", false) {}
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
