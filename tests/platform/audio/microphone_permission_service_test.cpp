// The microphone permission on Linux: granted exactly when the input device opens, on real
// ALSA configurations (a device that opens, the null plug-in, and one that does not), and the
// simulated machine's probe in its place.

#include "platform/audio/microphone_permission_service.h"

#include "support/temp_home.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace
{
using namespace RezovErizo::Platform::Audio;

class InputDeviceMicrophonePermissionTest : public ::testing::Test
{
protected:
    ~InputDeviceMicrophonePermissionTest() override
    {
        ::unsetenv ("ALSA_CONFIG_PATH");
        snd_config_update_free_global();
        installInputDeviceProbe ({});
    }

    /** ALSA reads only this configuration from now on. */
    void useAlsaConfiguration (const char* text)
    {
        const auto file = home.home().getChildFile ("asound-" + juce::String (++configurations) + ".conf");
        ASSERT_TRUE (file.replaceWithText (text));
        ::setenv ("ALSA_CONFIG_PATH", file.getFullPathName().toRawUTF8(), 1);
        snd_config_update_free_global();
    }

    RezovErizo::Testing::TempHome home;
    int configurations = 0;
};

TEST_F (InputDeviceMicrophonePermissionTest, GrantedExactlyWhenTheInputDeviceOpens)
{
    struct Case
    {
        const char* configuration;
        std::int32_t status;
    };
    const Case cases[] = {
        { "pcm.!default { type null }\n", MicrophoneStatus::authorized },
        { "pcm.!default { type hw card 57 }\n", MicrophoneStatus::denied }, // no such card
        { "pcm.!default { type file slave.pcm \"nowhere\" file \"/dev/null\" }\n", MicrophoneStatus::denied },
    };
    InputDeviceMicrophonePermission permission;
    for (const auto& c : cases)
    {
        useAlsaConfiguration (c.configuration);
        EXPECT_EQ (permission.authorizationStatus(), c.status) << c.configuration;
        int answers = 0;
        bool grantedAnswer = false;
        permission.requestAccess ([&] (bool granted) {
            ++answers;
            grantedAnswer = granted;
        });
        EXPECT_EQ (answers, 1) << "answered at once, on the caller's thread";
        EXPECT_EQ (grantedAnswer, c.status == MicrophoneStatus::authorized) << c.configuration;
    }
}

TEST_F (InputDeviceMicrophonePermissionTest, AnInstalledProbeStandsInForTheMachine)
{
    useAlsaConfiguration ("pcm.!default { type hw card 57 }\n");
    InputDeviceMicrophonePermission permission;
    bool opens = true;
    installInputDeviceProbe ([&opens] { return opens; });
    EXPECT_EQ (permission.authorizationStatus(), MicrophoneStatus::authorized);
    opens = false;
    EXPECT_EQ (permission.authorizationStatus(), MicrophoneStatus::denied);
    installInputDeviceProbe ({});
    EXPECT_EQ (permission.authorizationStatus(), MicrophoneStatus::denied);
    EXPECT_FALSE (InputDeviceMicrophonePermission::machineInputOpens());

    // The process's service is this one unless another is installed.
    installMicrophonePermissionService (nullptr);
    EXPECT_NE (dynamic_cast<InputDeviceMicrophonePermission*> (microphonePermissionService().get()), nullptr);
}
} // namespace
