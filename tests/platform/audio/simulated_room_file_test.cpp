#include "platform/audio/device_type_factory.h"
#include "platform/audio/simulated/simulated_room_file.h"
#include "support/standard_rooms.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
    EXPECT_EQ (installedSimulatedWorld()->timeSpeed(), 1.0);
    EXPECT_EQ (preferredDeviceTypeName(), juce::String ("Simulated"));

    // A speed plays the room that many times faster; one out of range installs nothing and says so.
    ::setenv (simulatedAudioSpeedSetting, "4", 1);
    EXPECT_TRUE (installSimulatedWorldFromEnvironment (error)) << error;
    ASSERT_NE (installedSimulatedWorld(), nullptr);
    EXPECT_EQ (installedSimulatedWorld()->timeSpeed(), 4.0);
    installSimulatedWorld (nullptr);
    for (const char* wrong : { "0.5", "17", "fast", "-2", "1e3" })
    {
        ::setenv (simulatedAudioSpeedSetting, wrong, 1);
        EXPECT_FALSE (installSimulatedWorldFromEnvironment (error)) << wrong;
        EXPECT_TRUE (error.contains (simulatedAudioSpeedSetting)) << error;
        EXPECT_EQ (installedSimulatedWorld(), nullptr) << wrong;
    }
    ::unsetenv (simulatedAudioSpeedSetting);
    ::unsetenv (simulatedAudioSetting);
    installSimulatedWorld (nullptr);
}

namespace
{
/** One device in the room, with extra members merged into it, or extra top-level keys. */
juce::String roomWith (const juce::String& deviceMembers, const juce::String& topMembers = {})
{
    return R"({"devices": [{"name": "Box", "uid": "box")" + (deviceMembers.isEmpty() ? juce::String() : ", " + deviceMembers) + "}]"
           + (topMembers.isEmpty() ? juce::String() : ", " + topMembers) + "}";
}

juce::String manyDevices (int count)
{
    juce::String text = R"({"devices": [)";
    for (int i = 0; i < count; ++i)
        text << (i > 0 ? "," : "") << "{}";
    return text + "]}";
}
} // namespace

TEST (SimulatedRoomFile, EveryCountAndNumberIsRangeCheckedWithAMessageNamingTheSettingKeyAndBound)
{
    TempHome home;
    struct Case
    {
        const char* name;
        juce::String text;
        const char* said; // what the message says besides the setting; null: the room is read
        const char* bound = ""; // and, where the number's own form may vary, the bound
    };
    const Case cases[] = {
        { "a plain room", roomWith (R"("outputChannels": 256, "bufferSizes": [16, 16384], "driftPpm": -1000)"), nullptr },
        { "100000 output channels", roomWith (R"("outputChannels": 100000)"), "devices[0].outputChannels is 100000; it must be from 0 to 256" },
        { "10^9 inputs", roomWith (R"("inputChannels": 1e9)"), "devices[0].inputChannels is ", "; it must be from 0 to 256" },
        { "negative channels", roomWith (R"("inputChannels": -1)"), "devices[0].inputChannels is -1; it must be from 0 to 256" },
        { "half a channel", roomWith (R"("inputChannels": 1.5)"), "devices[0].inputChannels is 1.5; it must be a whole number" },
        { "100001 devices", manyDevices (100001), "devices has 100001 entries; at most 64 are allowed" },
        { "latency 10^6", roomWith (R"("inputLatency": 1000000)"), "devices[0].inputLatency is 1000000; it must be from 0 to 192000" },
        { "latency -10^6", roomWith (R"("outputLatency": -1000000)"), "devices[0].outputLatency is -1000000" },
        { "drift 10^12 ppm", roomWith (R"("driftPpm": 1e12)"), "devices[0].driftPpm is ", "; it must be from -1000 to 1000" },
        { "buffer sizes [0, 0]", roomWith (R"("bufferSizes": [0, 0])"), "devices[0].bufferSizes[0] is 0; it must be from 16 to 16384" },
        { "buffer sizes upside down", roomWith (R"("bufferSizes": [512, 64])"), "devices[0].bufferSizes has its minimum above its maximum" },
        { "rate 0", roomWith (R"("rates": [[0, 48000]])"), "devices[0].rates[0][0] is 0; it must be from 1000 to 768000" },
        { "nominal rate 10^12", roomWith (R"("nominalRate": 1e12)"), "devices[0].nominalRate is ", "; it must be from 1000 to 768000" },
        { "channels as text", roomWith (R"("inputChannels": "2")"), "devices[0].inputChannels is not a number" },
        { "delay 10^12", roomWith ({}, R"("paths": [{"output": "box", "input": "box", "delayFrames": 1e12}])"), "paths[0].delayFrames is ", "; it must be from 0 to 4194304" },
        { "negative delay", roomWith ({}, R"("paths": [{"delayFrames": -5}])"), "paths[0].delayFrames is -5" },
        { "channel 10^9 of a path", roomWith ({}, R"("paths": [{"inputChannel": 1000000000}])"), "paths[0].inputChannel is 1000000000; it must be from 0 to 255" },
        { "a tap of 10^30", roomWith ({}, R"("paths": [{"impulseResponse": [1, 1e30]}])"), "paths[0].impulseResponse[1] is ", "; it must be from -1000 to 1000" },
        { "a tap as text", roomWith ({}, R"("paths": [{"impulseResponse": ["x"]}])"), "paths[0].impulseResponse[0] is not a number" },
        { "noise 10^30", roomWith ({}, R"("noise": [{"input": "box", "level": 1e30}])"), "noise[0].level is ", "; it must be from 0 to 10" },
        { "a negative seed", roomWith ({}, R"("noise": [{"seed": -1}])"), "noise[0].seed is -1" },
        { "paths not a list", roomWith ({}, R"("paths": 3)"), "paths is not a list" },
        { "a device not an object", R"({"devices": [3]})", "devices[0] is not an object" },
    };
    const auto file = home.home().getChildFile ("room.json");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (file.replaceWithText (c.text));
        juce::String error;
        const auto room = readSimulatedRoomFile (file, error);
        if (c.said == nullptr)
        {
            EXPECT_TRUE (room.has_value()) << error;
            continue;
        }
        EXPECT_FALSE (room.has_value());
        EXPECT_TRUE (error.startsWith (juce::String (simulatedAudioSetting) + ": ")) << error;
        EXPECT_TRUE (error.contains (c.said)) << error;
        EXPECT_TRUE (error.contains (c.bound)) << error;
    }
}

TEST (SimulatedRoomFile, WhatIsNoRoomFileIsRefusedAtOnceWithoutReadingItAll)
{
    TempHome home;
    const auto fifo = home.home().getChildFile ("room.fifo");
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto huge = home.home().getChildFile ("huge.json");
    {
        // A sparse file over the size bound: refused from its size, before a byte is allocated.
        juce::FileOutputStream out (huge);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (out.setPosition ((std::int64_t { 64 } << 20) + 1));
        out.writeByte (' ');
    }
    const auto nested = home.home().getChildFile ("nested.json");
    ASSERT_TRUE (nested.replaceWithText (juce::String::repeatedString ("[", 50000) + juce::String::repeatedString ("]", 50000)));
    const auto badText = home.home().getChildFile ("bad.json");
    const char bytes[] = "{\"devices\": [{\"name\": \"\xc3\"}]}";
    ASSERT_TRUE (badText.replaceWithData (bytes, sizeof (bytes) - 1));
    struct Case
    {
        const char* name;
        juce::File file;
        const char* said;
    };
    const Case cases[] = {
        { "a FIFO", fifo, "is not a regular file" },
        { "/dev/zero", juce::File ("/dev/zero"), "is not a regular file" },
        { "a folder", home.home(), "" },
        { "over 64 MiB", huge, "is larger than" },
        { "50000 nested brackets", nested, "" },
        { "invalid UTF-8", badText, "" },
        { "no file", home.home().getChildFile ("missing.json"), "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::String error;
        EXPECT_FALSE (readSimulatedRoomFile (c.file, error).has_value());
        EXPECT_TRUE (error.startsWith (juce::String (simulatedAudioSetting) + ": ")) << error;
        EXPECT_TRUE (error.contains (c.said)) << error;
    }
}
