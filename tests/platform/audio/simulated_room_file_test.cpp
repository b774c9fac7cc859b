/*
 * Round-trips room descriptions through JSON files, feeds the reader files it must refuse,
 * installs worlds from environment settings and moves a simulated microphone by rewriting a
 * placement file. A room goes from a SimulatedRoomFile to disk, back through the reader, and from
 * there into a SimulatedWorld; a refusal comes back as no value with a text in error. The tests
 * that install from the environment change process-wide state, the settings and the installed
 * world, and put both back at their end. The placement file's own tests share FollowedRoom, which
 * collects the follower's reports under a mutex.
 */
#include "platform/audio/device_type_factory.h"
#include "platform/audio/simulated/simulated_placement_file.h"
#include "platform/audio/simulated/simulated_room_file.h"
#include "support/standard_rooms.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include <sys/stat.h>

using namespace RezovErizo::Platform::Audio;
using namespace RezovErizo::Testing;

// Fields that could be taken for each other get different values, such as 17 and 3 for the
// latencies and 1 and 0 for the channels, so a reader that swaps them is caught.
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
    // A single rate is a range whose ends are equal. The ranges overlap and the one with the lower
    // start comes second, so sorting or merging them on the way would fail the comparison below.
    mic.rateRanges = { { 48000, 48000 }, { 8000, 96000 } };
    mic.nominalRate = 48000;
    mic.bufferSizeRange = { 32, 2048 };
    mic.inputLatency = 17;
    mic.outputLatency = 3;
    // -12.5 has an exact binary form. The noise level 0.001f below has not, so that one shows that
    // enough digits are written to get the same float back.
    mic.driftPpm = -12.5;
    // defaultOutput is left alone, and the read-back checks that it has not been set along with
    // this one.
    mic.defaultInput = true;
    room.devices = { mic };
    room.room.paths = { loudspeakerPath() };
    room.room.noise = { { microphoneUid, 0, 0.001f, 42 } };
    const auto file = home.home().getChildFile ("room.json");
    ASSERT_TRUE (writeSimulatedRoomFile (file, room));

    juce::String error;
    const auto read = readSimulatedRoomFile (file, error);
    // Stops the test when there is no value, since the lines below dereference it.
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

TEST (SimulatedRoomFile, PlacementsAreWrittenAndReadBackInTheirOrderWithTheFirstOne)
{
    TempHome home;
    SimulatedRoomFile room;
    room.devices = { studioInterface() };
    // Three copies of one path, told apart by what is changed next: nearfield by 8 frames and a
    // gain of 3.5, cable by channel 1, while seat keeps the helper's 120 frames.
    auto seat = loudspeakerPath(), nearfield = loudspeakerPath(), cable = loudspeakerPath();
    nearfield.delayFrames = 8;
    nearfield.gain = 3.5f;
    cable.outputChannel = cable.inputChannel = 1;
    // This path belongs to the room and not to a placement, so it must come back here and add
    // nothing to the placements' own lists.
    room.room.paths = { cable };
    // Not in the order of their names: the file keeps the room's order.
    room.room.placements = { { "seat", { seat } }, { "nearfield-1", {} }, { "nearfield-0", { nearfield, seat } } };
    // An index into the list above: 2 is "nearfield-0". The file gives its first placement by
    // name, so the reader has to find that name's place again, and gets 2 if the order was kept.
    room.room.firstPlacement = 2;
    const auto file = home.home().getChildFile ("room.json");
    ASSERT_TRUE (writeSimulatedRoomFile (file, room));

    juce::String error;
    const auto read = readSimulatedRoomFile (file, error);
    ASSERT_TRUE (read.has_value()) << error;
    ASSERT_EQ (read->room.paths.size(), 1u);
    EXPECT_EQ (read->room.paths[0].outputChannel, 1);
    ASSERT_EQ (read->room.placements.size(), 3u);
    EXPECT_EQ (read->room.placements[0].name, "seat");
    EXPECT_EQ (read->room.placements[1].name, "nearfield-1");
    EXPECT_EQ (read->room.placements[2].name, "nearfield-0");
    EXPECT_EQ (read->room.placements[0].paths.size(), 1u);
    // A placement without paths is a valid one and must not be dropped; losing it would also shift
    // the index of the first placement.
    EXPECT_TRUE (read->room.placements[1].paths.empty());
    ASSERT_EQ (read->room.placements[2].paths.size(), 2u);
    EXPECT_EQ (read->room.placements[2].paths[0].delayFrames, 8);
    EXPECT_EQ (read->room.placements[2].paths[0].gain, 3.5f);
    // The second path of "nearfield-0" is the seat's, so 8 and then 120 shows that paths keep
    // their order within a placement.
    EXPECT_EQ (read->room.placements[2].paths[1].delayFrames, 120);
    EXPECT_EQ (read->room.firstPlacement, 2u);
}

TEST (SimulatedRoomFile, ARoomWithoutPlacementsReadsAsBeforeAndItsMicrophoneHearsItsPaths)
{
    TempHome home;
    const auto file = home.home().getChildFile ("room.json");
    // The device has no name and the path no channels: these keys may be left out, and the room is
    // still read.
    ASSERT_TRUE (file.replaceWithText (R"({"devices": [{"uid": "box", "inputChannels": 1, "outputChannels": 1}],
        "paths": [{"output": "box", "input": "box", "impulseResponse": [0, 0.5], "delayFrames": 7, "gain": 2}],
        "noise": [{"input": "box", "level": 0.001, "seed": 3}]})"));
    juce::String error;
    const auto read = readSimulatedRoomFile (file, error);
    ASSERT_TRUE (read.has_value()) << error;
    ASSERT_EQ (read->room.paths.size(), 1u);
    EXPECT_EQ (read->room.paths[0].impulseResponse, (std::vector { 0.0f, 0.5f }));
    EXPECT_EQ (read->room.paths[0].delayFrames, 7);
    EXPECT_EQ (read->room.noise.size(), 1u);
    EXPECT_TRUE (read->room.placements.empty());
    // Built from what was read, so the missing placements reach the world itself and not just the
    // reader's result.
    const SimulatedWorld world (read->devices, read->room);
    EXPECT_EQ (world.placement(), "");
}

TEST (SimulatedRoomFile, UnreadableFilesAreRefusedWithAReason)
{
    TempHome home;
    struct Case
    {
        const char* text;  // null: no file at all
    };
    // The trailing comma and the single quotes are refused, so the reader holds to strict JSON. A
    // list at the top and an object without "devices" are well-formed JSON but no room.
    for (const auto& c : { Case { nullptr }, Case { "" }, Case { "{\"devices\": [],}" }, Case { "[1, 2]" },
                           Case { "{\"paths\": []}" }, Case { "{'devices': []}" } })
    {
        const auto file = home.home().getChildFile ("room.json");
        // The cases share one path, so the file of the case before has to go for a null text to
        // mean no file.
        file.deleteFile();
        if (c.text != nullptr)
            ASSERT_TRUE (file.replaceWithText (c.text));
        // Fresh for each case, so a reason left by the case before cannot pass for this one's.
        juce::String error;
        EXPECT_FALSE (readSimulatedRoomFile (file, error).has_value()) << (c.text ? c.text : "(none)");
        EXPECT_TRUE (error.isNotEmpty());
    }
}

// The result and the error together tell three outcomes apart: false without an error when no room
// is asked for, false with an error when the room cannot be used, and true when a world is
// installed.
TEST (SimulatedRoomFile, TheEnvironmentSettingInstallsItsRoom)
{
    TempHome home;
    SimulatedRoomFile room;
    // Name and uid are all that is set; the other fields keep their defaults, which must survive
    // the writing and be accepted by the reader.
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
    // The room's one device gets id 2, not 0 or 1, so an id must not be taken for a position in
    // the device list.
    EXPECT_EQ (installedSimulatedWorld()->idOf (interfaceUid), 2u);
    // No speed is set in this test so far, and the world runs paced at 1.0.
    EXPECT_EQ (installedSimulatedWorld()->timeMode(), SimulatedTime::paced);
    EXPECT_EQ (installedSimulatedWorld()->timeSpeed(), 1.0);
    EXPECT_EQ (preferredDeviceTypeName(), juce::String ("Simulated"));

    // A speed plays the room that many times faster; one out of range installs nothing and says so.
    ::setenv (simulatedAudioSpeedSetting, "4", 1);
    // Installs over the world already there; it need not be removed first.
    EXPECT_TRUE (installSimulatedWorldFromEnvironment (error)) << error;
    ASSERT_NE (installedSimulatedWorld(), nullptr);
    EXPECT_EQ (installedSimulatedWorld()->timeSpeed(), 4.0);
    // Removed here, so that finding no world in the loop shows that the refused speed installed
    // nothing.
    installSimulatedWorld (nullptr);
    // 0.5 and 17 are numbers out of range, and 1e3 would be one too if read as a thousand; "fast"
    // is no number at all. None of them is clamped to a speed that would do.
    for (const char* wrong : { "0.5", "17", "fast", "-2", "1e3" })
    {
        ::setenv (simulatedAudioSpeedSetting, wrong, 1);
        EXPECT_FALSE (installSimulatedWorldFromEnvironment (error)) << wrong;
        // The message must name the speed's setting, since the room file itself is good here.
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
    // Given "inputChannels": -1 as device members, this makes {"devices": [{"name": "Box", "uid":
    // "box", "inputChannels": -1}]}. The comma is added together with the extra members, so
    // leaving them out still gives valid JSON.
    return R"({"devices": [{"name": "Box", "uid": "box")" + (deviceMembers.isEmpty() ? juce::String() : ", " + deviceMembers) + "}]"
           + (topMembers.isEmpty() ? juce::String() : ", " + topMembers) + "}";
}

// A list of empty device objects: 2 gives {"devices": [{},{}]}. For a list that is too long the
// message must be about the number of entries, not about what they lack.
juce::String manyDevices (int count)
{
    juce::String text = R"({"devices": [)";
    for (int i = 0; i < count; ++i)
        text << (i > 0 ? "," : "") << "{}";
    return text + "]}";
}
} // namespace

// One bad value refuses the whole room, and the message gives its place with indexes from 0:
// placements["seat"][1].delayFrames is the delay of that placement's second path.
TEST (SimulatedRoomFile, EveryCountAndNumberIsRangeCheckedWithAMessageNamingTheSettingKeyAndBound)
{
    TempHome home;
    struct Case
    {
        const char* name;
        juce::String text;
        const char* said; // what the message says besides the setting; null: the room is read
        // 1e9, for example, may be printed in full or with an exponent, so such a case checks the
        // text before the number and the range after it separately.
        const char* bound = ""; // and, where the number's own form may vary, the bound
    };
    // Some limits are probed at their edges: 256 output channels, buffer sizes of 16 to 16384 and
    // a drift of -1000 are read, while 65 placements are one too many. A path's channel is an
    // index, so it ends at 255 where the count ends at 256. For the total, 4000 paths in the room
    // and 97 in a placement make 4097, one over 4096, so both lists are counted together.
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
        { "two placements", roomWith ({}, R"("placements": {"seat": [{"output": "box", "input": "box"}], "near": []}, "placement": "near")"), nullptr },
        { "placements as a list", roomWith ({}, R"("placements": [[]])"), "placements is not an object of named path lists" },
        { "a placement not a list", roomWith ({}, R"("placements": {"seat": {}})"), "placements[\"seat\"] is not a list of paths" },
        { "a placement's path out of range", roomWith ({}, R"("placements": {"seat": [{}, {"delayFrames": -5}]})"), "placements[\"seat\"][1].delayFrames is -5" },
        { "a name with spaces at its end", roomWith ({}, R"("placements": {"seat ": []})"), "placements[\"seat \"] is no placement name" },
        { "a name of 65 characters", roomWith ({}, R"("placements": {")" + juce::String::repeatedString ("x", 65) + R"(": []})"), "is no placement name" },
        { "65 placements", roomWith ({}, [] {
              // Makes 65 names, p0 to p64, each with an empty list, so the number of placements is
              // the one thing wrong.
              juce::StringArray named;
              for (int i = 0; i < 65; ++i)
                  named.add ("\"p" + juce::String (i) + "\": []");
              return "\"placements\": {" + named.joinIntoString (", ") + "}";
          }()), "placements has 65 entries; at most 64 are allowed" },
        { "4097 paths in all", roomWith ({}, "\"paths\": [" + juce::StringArray::fromTokens (juce::String::repeatedString ("{} ", 4000).trim(), false).joinIntoString (", ")
                                                + "], \"placements\": {\"seat\": [" + juce::StringArray::fromTokens (juce::String::repeatedString ("{} ", 97).trim(), false).joinIntoString (", ") + "]}"),
          "placements[\"seat\"] brings the room over 4096 paths in all" },
        { "an unknown first placement", roomWith ({}, R"("placements": {"seat": []}, "placement": "sofa")"), "placement is \"sofa\", which is none of the room's \"placements\"" },
        { "a first placement of no room's", roomWith ({}, R"("placement": "seat")"), "placement names a placement, but the room has no \"placements\"" },
        { "a first placement not a text", roomWith ({}, R"("placements": {"seat": []}, "placement": 1)"), "placement is not a text" },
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
    // Opening a FIFO to read normally waits for a writer, and none comes here: a reader that
    // opened it before asking what it is would hang the test.
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto huge = home.home().getChildFile ("huge.json");
    {
        // A sparse file over the size bound: refused from its size, before a byte is allocated.
        juce::FileOutputStream out (huge);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (out.setPosition ((std::int64_t { 64 } << 20) + 1));
        // One byte at offset 64 MiB + 1 makes the file 67108866 bytes long. The block then ends
        // and closes the stream, so the size is settled before the cases run.
        out.writeByte (' ');
    }
    // The brackets match, but they go 50000 levels deep. A parser that calls itself for each level
    // could run out of stack, so this must end in a refusal and not a crash.
    const auto nested = home.home().getChildFile ("nested.json");
    ASSERT_TRUE (nested.replaceWithText (juce::String::repeatedString ("[", 50000) + juce::String::repeatedString ("]", 50000)));
    const auto badText = home.home().getChildFile ("bad.json");
    // 0xc3 opens a two-byte UTF-8 character, but the byte after it is the closing quote, so the
    // character is never completed.
    const char bytes[] = "{\"devices\": [{\"name\": \"\xc3\"}]}";
    // One less than the array's size leaves out the zero that ends the literal, which is no part
    // of the JSON.
    ASSERT_TRUE (badText.replaceWithData (bytes, sizeof (bytes) - 1));
    struct Case
    {
        const char* name;
        juce::File file;
        const char* said;
    };
    // /dev/zero has no end, so a read to its end would never finish; like the FIFO, it has to be
    // refused for its kind and not for its contents.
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

namespace
{
/** A world of two placements ("seat", the first, and "nearfield-0") and its placement file, followed. */
struct FollowedRoom
{
    TempHome home;
    std::shared_ptr<SimulatedWorld> world;
    // Set up from home, which has to be declared above it; the file does not exist until a test
    // writes it.
    juce::File file = home.home().getChildFile ("placement");
    std::mutex mutex;
    juce::StringArray reports; // guarded by mutex

    // False gives a world whose room has no placements, to see what a follower does when there is
    // nothing to choose from.
    explicit FollowedRoom (bool withPlacements = true)
    {
        RoomDescription room;
        // "seat" is listed first and no other is chosen, so the microphone starts there.
        // "nearfield-0" has no paths, which is enough for tests that ask where it stands and not
        // what it hears.
        if (withPlacements)
            room.placements = { { "seat", { loudspeakerPath() } }, { "nearfield-0", {} } };
        world = std::make_shared<SimulatedWorld> (std::vector { studioInterface() }, room);
    }

    std::unique_ptr<SimulatedPlacementFile> follow()
    {
        // The follower reads once before it is returned, so a first report can be in the list
        // straight after. Its callback holds a pointer to this room, so the follower has to be
        // gone before the room is.
        return std::make_unique<SimulatedPlacementFile> (world, file, [this] (const juce::String& line) {
            const std::lock_guard lock (mutex);
            reports.add (line);
        });
    }

    juce::StringArray said()
    {
        const std::lock_guard lock (mutex);
        return reports;
    }
};
} // namespace

// The steps share one world and one follower, so what a step expects depends on those before it:
// "the same again" is silent because the previous step already moved the microphone there.
TEST (SimulatedPlacementFile, TheMicrophoneGoesWhereTheFileSaysAndStaysWhereItWasWhenTheFileSaysNothingItCanUse)
{
    FollowedRoom room;
    // Expected twice: with no file at the start, and again when the file goes after it has been
    // read. The step after that finds it still gone and expects silence, so a missing file is not
    // reported at each reading.
    const auto missing = juce::String (simulatedAudioPlacementSetting) + ": cannot read " + room.file.getFullPathName();
    struct Step
    {
        const char* name;
        // Written to the file as raw bytes, so the lone 0xc3 of the bad text step arrives there
        // unchanged.
        const char* text;   // null: no file
        const char* stands; // where the microphone stands after the file is read
        juce::String said;  // the report's start; empty: no report
    };
    // Spaces and line ends around a name are dropped, so "  nearfield-0  " is the same place. Case
    // counts: "Seat" is not "seat". When a reading fails the microphone keeps its last good place,
    // "nearfield-0" after "sofa" and "seat" after the file is gone.
    const Step steps[] = {
        { "no file yet", nullptr, "seat", missing },
        { "a placement", "nearfield-0\n", "nearfield-0", "simulated room: the microphone now stands at \"nearfield-0\"" },
        { "the same again", "  nearfield-0  ", "nearfield-0", {} },
        { "an unknown name", "sofa", "nearfield-0", juce::String (simulatedAudioPlacementSetting) + ": \"sofa\" is none of the room's placements (\"seat\", \"nearfield-0\"); the microphone stays at \"nearfield-0\"" },
        { "a name differing in case", "Seat", "nearfield-0", juce::String (simulatedAudioPlacementSetting) + ": \"Seat\" is none of the room's placements" },
        { "an empty file", "\n", "nearfield-0", juce::String (simulatedAudioPlacementSetting) + ": " + room.file.getFullPathName() + " names no placement; the microphone stays at \"nearfield-0\"" },
        { "back to the seat", "seat", "seat", "simulated room: the microphone now stands at \"seat\"" },
        { "the file gone", nullptr, "seat", missing },
        { "the file gone still", nullptr, "seat", {} },
        { "a file of bad text", "\xc3", "seat", juce::String (simulatedAudioPlacementSetting) + ": cannot read " },
        { "a placement after all that", "nearfield-0", "nearfield-0", "simulated room: the microphone now stands at \"nearfield-0\"" },
    };
    // Declared after the room, so it is destroyed before the list it reports to.
    std::unique_ptr<SimulatedPlacementFile> follower;
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        // Taken before the file changes; a count taken later could already hold the step's own
        // report.
        const auto before = room.said().size();
        // Each change at once (a rename), as the follower's thread reads it too.
        if (step.text == nullptr)
            room.file.deleteFile();
        else
            ASSERT_TRUE (room.file.replaceWithData (step.text, std::strlen (step.text)));
        // The first read is the follower's as it starts.
        if (follower == nullptr)
            follower = room.follow();
        else
            follower->readNow();
        EXPECT_EQ (room.world->placement(), step.stands);
        const auto said = room.said();
        // The follower's own thread may have read the step's file first: either way, one report.
        if (step.said.isEmpty())
        {
            EXPECT_EQ (said.size(), before) << said.joinIntoString ("\n");
            continue;
        }
        // One new report and no more; the test stops otherwise, since the next line indexes that
        // entry.
        ASSERT_EQ (said.size(), before + 1) << said.joinIntoString ("\n");
        // Compared by its start, as some steps give just the opening of the message, such as
        // "cannot read " for the bad text.
        EXPECT_TRUE (said[before].startsWith (step.said)) << said[before];
    }
}

TEST (SimulatedPlacementFile, ItsThreadFollowsTheFileAndARoomWithoutPlacementsIsSaidToBeNotFollowed)
{
    {
        // In a block of its own, so this follower and its room are gone before the second pair is
        // made.
        FollowedRoom room;
        ASSERT_TRUE (room.file.replaceWithText ("seat"));
        const auto follower = room.follow();
        // No wait is needed, as the first reading is done within follow(). The world already
        // stands at "seat", yet this first reading is reported.
        EXPECT_EQ (room.said(), juce::StringArray { "simulated room: the microphone now stands at \"seat\"" });
        ASSERT_TRUE (room.file.replaceWithText ("nearfield-0"));
        // readNow is not called here, so the move has to come from the follower's own thread.
        EXPECT_TRUE (waitUntil ([&] { return room.world->placement() == "nearfield-0"; }));
        // Waited for apart from the move, as the report may come a moment after the world has
        // changed.
        EXPECT_TRUE (waitUntil ([&] { return room.said().size() == 2; })) << room.said().joinIntoString ("\n");
    }
    FollowedRoom plain (false);
    ASSERT_TRUE (plain.file.replaceWithText ("seat"));
    const auto follower = plain.follow();
    // Said as the follower starts, although the file is there and names a placement.
    EXPECT_EQ (plain.said(), juce::StringArray { juce::String (simulatedAudioPlacementSetting) + ": the room has no placements; "
                                                 + plain.file.getFullPathName() + " is not followed" });
    EXPECT_EQ (plain.world->placement(), "");
}

TEST (SimulatedPlacementFile, TheEnvironmentsRoomFollowsThePlacementFileItsSettingNames)
{
    TempHome home;
    SimulatedRoomFile room;
    room.devices = { studioInterface() };
    room.room.placements = { { "seat", { loudspeakerPath() } }, { "nearfield-0", {} } };
    const auto file = home.home().getChildFile ("room.json");
    ASSERT_TRUE (writeSimulatedRoomFile (file, room));
    const auto placement = home.home().getChildFile ("placement");
    // Written before the world is installed, so the first reading finds it and the check after the
    // install needs no wait. It names the second placement: standing there shows that the file was
    // read, since the room by itself would start at "seat".
    ASSERT_TRUE (placement.replaceWithText ("nearfield-0"));

    juce::String error;
    ::setenv (simulatedAudioSetting, file.getFullPathName().toRawUTF8(), 1);
    ::setenv (simulatedAudioPlacementSetting, placement.getFullPathName().toRawUTF8(), 1);
    ASSERT_TRUE (installSimulatedWorldFromEnvironment (error)) << error;
    // This pointer keeps the world alive after it is replaced, so that its owners can be counted
    // below.
    const auto world = installedSimulatedWorld();
    ASSERT_NE (world, nullptr);
    EXPECT_EQ (world->placement(), "nearfield-0");
    ASSERT_TRUE (placement.replaceWithText ("seat"));
    EXPECT_TRUE (waitUntil ([&] { return world->placement() == "seat"; }));

    // Another world ends the following, which held the old one.
    installSimulatedWorld (nullptr);
    // One owner left means that the follower has let go of the world; the test's own pointer is
    // that owner.
    EXPECT_EQ (world.use_count(), 1);

    // Without the setting the microphone stands where the room starts it.
    ::unsetenv (simulatedAudioPlacementSetting);
    ASSERT_TRUE (installSimulatedWorldFromEnvironment (error)) << error;
    ASSERT_NE (installedSimulatedWorld(), nullptr);
    EXPECT_EQ (installedSimulatedWorld()->placement(), "seat");
    ::unsetenv (simulatedAudioSetting);
    // Leaves no world behind for tests that expect to find none installed.
    installSimulatedWorld (nullptr);
}
