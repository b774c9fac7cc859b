#include "platform/audio/device_type_factory.h"
#include "platform/audio/simulated/simulated_room_file.h"
#include "support/standard_rooms.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace RezovErizo::Platform::Audio;
using namespace RezovErizo::Testing;

TEST (SimulatedRoomFile, ARoomWrittenIsReadBackWhole)
{
    TempHome home;
    SimulatedRoomFile room;
    SimulatedDeviceDescription mic;
    mic.name = "UMIK-1";
    mic.uid = microphoneUid;
    mic.modelUid = "UMIK-1:2752:0007";
    mic.transport = Transport::usb;
    mic.inputChannels = 1;
    mic.outputChannels = 0;
    mic.rateRanges = { { 48000, 48000 }, { 8000, 96000 } };
    mic.nominalRate = 48000;
    mic.bufferSizeRange = { 32, 2048 };
    mic.inputLatency = 17;
    mic.outputLatency = 3;
    mic.driftPpm = -12.5;
    mic.defaultInput = true;
    room.devices = { mic };
    room.room.paths = { loudspeakerPath() };
    room.room.noise = { { microphoneUid, 0, 0.001f, 42 } };
    const auto file = home.home().getChildFile ("room.json");
    ASSERT_TRUE (writeSimulatedRoomFile (file, room));

    juce::String error;
    const auto read = readSimulatedRoomFile (file, error);
    ASSERT_TRUE (read.has_value()) << error;
    ASSERT_EQ (read->devices.size(), 1u);
    const auto& d = read->devices[0];
    EXPECT_EQ (d.name, mic.name);
    EXPECT_EQ (d.uid, mic.uid);
    EXPECT_EQ (d.modelUid, mic.modelUid);
    EXPECT_EQ (d.transport, Transport::usb);
    EXPECT_EQ (d.inputChannels, 1);
    EXPECT_EQ (d.outputChannels, 0);
    EXPECT_EQ (d.rateRanges, mic.rateRanges);
    EXPECT_EQ (d.bufferSizeRange, mic.bufferSizeRange);
    EXPECT_EQ (d.inputLatency, 17);
    EXPECT_EQ (d.outputLatency, 3);
    EXPECT_EQ (d.driftPpm, -12.5);
    EXPECT_TRUE (d.defaultInput);
    EXPECT_FALSE (d.defaultOutput);
    ASSERT_EQ (read->room.paths.size(), 1u);
    const auto& p = read->room.paths[0];
    EXPECT_EQ (p.outputUid, loudspeakerPath().outputUid);
    EXPECT_EQ (p.impulseResponse, loudspeakerPath().impulseResponse);
    EXPECT_EQ (p.delayFrames, 120);
    EXPECT_EQ (p.gain, 0.5f);
    ASSERT_EQ (read->room.noise.size(), 1u);
    EXPECT_EQ (read->room.noise[0].seed, 42u);
    EXPECT_EQ (read->room.noise[0].level, 0.001f);
}

TEST (SimulatedRoomFile, UnreadableFilesAreRefusedWithAReason)
{
    TempHome home;
    struct Case
    {
        const char* text;  // null: no file at all
    };
    for (const auto& c : { Case { nullptr }, Case { "" }, Case { "{\"devices\": [],}" }, Case { "[1, 2]" },
                           Case { "{\"paths\": []}" }, Case { "{'devices': []}" } })
    {
        const auto file = home.home().getChildFile ("room.json");
        file.deleteFile();
        if (c.text != nullptr)
            ASSERT_TRUE (file.replaceWithText (c.text));
        juce::String error;
        EXPECT_FALSE (readSimulatedRoomFile (file, error).has_value()) << (c.text ? c.text : "(none)");
        EXPECT_TRUE (error.isNotEmpty());
    }
}

TEST (SimulatedRoomFile, TheEnvironmentSettingInstallsItsRoom)
{
    TempHome home;
    SimulatedRoomFile room;
    SimulatedDeviceDescription device;
    device.name = "Studio Interface";
    device.uid = interfaceUid;
    room.devices = { device };
    const auto file = home.home().getChildFile ("room.json");
    ASSERT_TRUE (writeSimulatedRoomFile (file, room));

    juce::String error;
    ::unsetenv (simulatedAudioSetting);
    EXPECT_FALSE (installSimulatedWorldFromEnvironment (error));
    EXPECT_TRUE (error.isEmpty());
    EXPECT_EQ (installedSimulatedWorld(), nullptr);

    ::setenv (simulatedAudioSetting, home.home().getChildFile ("missing.json").getFullPathName().toRawUTF8(), 1);
    EXPECT_FALSE (installSimulatedWorldFromEnvironment (error));
    EXPECT_TRUE (error.isNotEmpty());
    EXPECT_EQ (installedSimulatedWorld(), nullptr);

    ::setenv (simulatedAudioSetting, file.getFullPathName().toRawUTF8(), 1);
    EXPECT_TRUE (installSimulatedWorldFromEnvironment (error)) << error;
    ASSERT_NE (installedSimulatedWorld(), nullptr);
    EXPECT_EQ (installedSimulatedWorld()->idOf (interfaceUid), 2u);
    EXPECT_EQ (installedSimulatedWorld()->timeMode(), SimulatedTime::paced);
    EXPECT_EQ (preferredDeviceTypeName(), juce::String ("Simulated"));
    ::unsetenv (simulatedAudioSetting);
    installSimulatedWorld (nullptr);
}
