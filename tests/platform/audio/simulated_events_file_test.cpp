// The events file: what happens to a simulated room's devices while a program runs, one line each,
// played once in the order written, and the environment's room playing the file its setting names.

#include "platform/audio/device_type_factory.h"
#include "platform/audio/simulated/simulated_events_file.h"
#include "platform/audio/simulated/simulated_room_file.h"
#include "support/standard_rooms.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

using namespace RezovErizo::Platform::Audio;
using namespace RezovErizo::Testing;

namespace
{
/** A room of the studio interface, its stream running, and its events file, played. */
struct PlayedRoom
{
    TempHome home;
    // The room's one device is "sim:studio-interface" to the steps; presentDevices() holds one
    // entry while it is plugged in and none once it is unplugged.
    std::shared_ptr<SimulatedWorld> world = interfaceWithLoudspeaker();
    // Initialised from home, so it must stay declared after it: members are set up in the order
    // they are declared. Nothing creates the file here; a test does so with its first append.
    juce::File file = home.home().getChildFile ("events");
    std::mutex mutex;
    juce::StringArray reports; // guarded by mutex

    PlayedRoom()
    {
        // The callback does nothing: the steps need a stream that runs, not sound. A check that
        // returns on failure cannot stand in a constructor, so a failed start is recorded and the
        // test goes on.
        EXPECT_EQ (world->start (interfaceUid, 48000, 256, [] (const float* const*, int, float* const*, int, int,
                                                               const SimulatedBlockContext&) {}),
                   "");
    }

    std::unique_ptr<SimulatedEventsFile> play()
    {
        // The player reports into this room's list, so the room must outlive it. The player's
        // thread and the test's may both report, hence the lock around the add.
        return std::make_unique<SimulatedEventsFile> (world, file, [this] (const juce::String& line) {
            const std::lock_guard lock (mutex);
            reports.add (line);
        });
    }

    juce::StringArray said()
    {
        // Hands back a copy made under the lock, so the caller can count and index it while the
        // player's thread goes on adding.
        const std::lock_guard lock (mutex);
        return reports;
    }

    // Looks the device up afresh on each call, so a check sees what the step has just changed. The
    // answer is dereferenced, so the room must know the uid.
    SimulatedDeviceDescription interface() const { return *world->device (world->idOf (interfaceUid)); }
};

// How the report of a refused line starts; the line itself follows in quotes. An xrun that finds
// no stream is a well-formed line and is reported under "simulated room: " instead.
const juce::String events = juce::String (simulatedAudioEventsSetting) + ": ";
} // namespace

// One room and one player pass through the whole table, so each step starts from the state left by
// those before it. The xrun without a stream, for example, relies on the rate change just before
// it having stopped the stream.
TEST (SimulatedEventsFile, EachLineHappensOnceInTheOrderWrittenAndALineThatCannotHappenSaysWhy)
{
    PlayedRoom room;
    struct Step
    {
        const char* name;
        // Null leaves the file untouched; in the first step that means it does not exist yet.
        const char* appended;         // added to the file's end
        juce::StringArray said;       // the reports the step adds
        // Steps whose reports say enough keep this default, so the loop can call it without asking
        // whether there is one.
        std::function<void (PlayedRoom&)> check = [] (PlayedRoom&) {};
    };
    const juce::String uid = interfaceUid;
    // The rename comes in two appends: "Desk" without a line end changes nothing, then "
    // Interface" and a line end give "Desk Interface", its space kept. In an xrun line the second
    // number is a count: "64 3" raises xrunCount by 3, not by 192. The last step appends eleven
    // lines at once and expects eleven refusals in the same order, so one bad line does not stop
    // those after it.
    const Step steps[] = {
        { "no file yet: nothing happens", nullptr, {} },
        { "an xrun burst on the running stream", "xrun sim:studio-interface 64 3\n",
          { "simulated room: \"sim:studio-interface\" lost 64 frames 3 times" },
          [] (PlayedRoom& r) { EXPECT_EQ (r.world->xrunCount (interfaceUid), 3); } },
        { "a line without its end waits for it", "rename sim:studio-interface Desk", {},
          [] (PlayedRoom& r) { EXPECT_EQ (r.interface().name, "Studio Interface"); } },
        { "its end arrives; blank and comment lines are skipped", " Interface\n\n# a comment\n",
          { "simulated room: \"sim:studio-interface\" is now called \"Desk Interface\"" },
          [] (PlayedRoom& r) { EXPECT_EQ (r.interface().name, "Desk Interface"); } },
        { "another owner takes it", "hog sim:studio-interface 4242\n",
          { "simulated room: \"sim:studio-interface\" is held by process 4242" },
          [] (PlayedRoom& r) { EXPECT_EQ (r.interface().hogOwner, 4242); } },
        { "and gives it back", "hog sim:studio-interface -1\n",
          { "simulated room: \"sim:studio-interface\" is nobody's own again" },
          [] (PlayedRoom& r) { EXPECT_EQ (r.interface().hogOwner, -1); } },
        { "its clock changes: the running stream keeps the clock it started on", "drift sim:studio-interface -250.5\n",
          { "simulated room: \"sim:studio-interface\" runs its clock at -250.5 ppm from its next stream start" },
          [] (PlayedRoom& r) {
              // -250.5 has an exact binary form, so the parsed value can be compared without a
              // tolerance.
              EXPECT_EQ (r.interface().driftPpm, -250.5);
              EXPECT_TRUE (r.world->isRunning (interfaceUid));
          } },
        { "another program changes its rate: the stream stops", "rate sim:studio-interface 96000\n",
          { "simulated room: \"sim:studio-interface\" was set to 96000 Hz by another program" },
          [] (PlayedRoom& r) {
              EXPECT_EQ (r.interface().nominalRate, 96000.0);
              // The stream was started at 48000 Hz and does not carry on at 96000.
              EXPECT_FALSE (r.world->isRunning (interfaceUid));
          } },
        { "an xrun without a stream", "xrun sim:studio-interface 64\n",
          { "simulated room: \"sim:studio-interface\" has no running stream to lose frames from" } },
        { "unplugged, then back", "unplug sim:studio-interface\nreplug sim:studio-interface\n",
          { "simulated room: \"sim:studio-interface\" is unplugged", "simulated room: \"sim:studio-interface\" is plugged back in" },
          [] (PlayedRoom& r) { EXPECT_EQ (r.world->presentDevices().size(), 1u); } },
        { "lines that cannot happen",
          "unplug sim:nothing\nfly sim:studio-interface\nxrun sim:studio-interface lots\nrate sim:studio-interface -3\n"
          "hog sim:studio-interface\nunplug sim:studio-interface now\ndrift sim:studio-interface 1000.1\n"
          "drift sim:studio-interface fast\ndrift sim:studio-interface\ndrift sim:studio-interface 1.2.3\n"
          "drift sim:studio-interface +40\n",
          { events + "\"unplug sim:nothing\": the room has no device \"sim:nothing\"",
            events + "\"fly sim:studio-interface\": no such event (unplug, replug, rename, xrun, rate, hog or drift)",
            events + "\"xrun sim:studio-interface lots\": the line is \"xrun UID FRAMES [COUNT]\"",
            events + "\"rate sim:studio-interface -3\": the line is \"rate UID HZ\"",
            events + "\"hog sim:studio-interface\": the line is \"hog UID PID\"",
            events + "\"unplug sim:studio-interface now\": the line is \"unplug UID\"",
            events + "\"drift sim:studio-interface 1000.1\": the line is \"drift UID PPM\"",
            events + "\"drift sim:studio-interface fast\": the line is \"drift UID PPM\"",
            events + "\"drift sim:studio-interface\": the line is \"drift UID PPM\"",
            events + "\"drift sim:studio-interface 1.2.3\": the line is \"drift UID PPM\"",
            events + "\"drift sim:studio-interface +40\": the line is \"drift UID PPM\"" },
          [] (PlayedRoom& r) { EXPECT_EQ (r.world->presentDevices().size(), 1u); } },
    };
    // Declared after the room, so it is destroyed first: its callback uses the room's mutex and
    // list.
    std::unique_ptr<SimulatedEventsFile> player;
    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        // Counted before the append, as the player's thread may read the new lines the moment they
        // are in the file.
        const auto before = room.said().size();
        if (step.appended != nullptr)
            ASSERT_TRUE (room.file.appendText (step.appended));
        // The first read is the player's as it starts; its own thread may read a step first.
        if (player == nullptr)
            player = room.play();
        else
            player->readNow();
        const auto said = room.said();
        // Stops the test on a wrong count, since the loop below indexes the new reports. For a
        // step that expects none, this is the check that nothing was said.
        ASSERT_EQ (said.size(), before + step.said.size()) << said.joinIntoString ("\n");
        for (int i = 0; i < step.said.size(); ++i)
            EXPECT_EQ (said[before + i], step.said[i]);
        step.check (room);
    }

    // A new file, shorter than what was taken: all its lines are new.
    ASSERT_TRUE (room.file.replaceWithText ("unplug sim:studio-interface\n"));
    // These 28 bytes end well before the place the player had reached, so a player that kept its
    // place would find nothing new. The device was plugged back in earlier, which leaves the
    // unplug something to do.
    player->readNow();
    EXPECT_EQ (room.said().strings.getLast(), "simulated room: \"sim:studio-interface\" is unplugged");
    EXPECT_TRUE (room.world->presentDevices().empty());
}

// Nothing here calls readNow, so the line can take effect through the playing thread alone.
TEST (SimulatedEventsFile, TheEnvironmentsRoomPlaysTheFileItsSettingNamesOnItsOwnThread)
{
    TempHome home;
    SimulatedRoomFile room;
    room.devices = { studioInterface() };
    const auto file = home.home().getChildFile ("room.json");
    ASSERT_TRUE (writeSimulatedRoomFile (file, room));
    // Named but not created: the file does not exist when the world is installed, and the playing
    // picks it up once the append makes it.
    const auto played = home.home().getChildFile ("events");

    juce::String error;
    ::setenv (simulatedAudioSetting, file.getFullPathName().toRawUTF8(), 1);
    ::setenv (simulatedAudioEventsSetting, played.getFullPathName().toRawUTF8(), 1);
    // Both settings must be in the environment by now, since this call reads them.
    ASSERT_TRUE (installSimulatedWorldFromEnvironment (error)) << error;
    const auto world = installedSimulatedWorld();
    ASSERT_NE (world, nullptr);
    ASSERT_TRUE (played.appendText ("unplug sim:studio-interface\n"));
    EXPECT_TRUE (waitUntil ([&] { return world->presentDevices().empty(); }));

    // Another world ends the playing, which held the old one.
    installSimulatedWorld (nullptr);
    // The test's own pointer is the one owner left; had the player kept its share of the world,
    // the count would be higher.
    EXPECT_EQ (world.use_count(), 1);
    ::unsetenv (simulatedAudioEventsSetting);
    ::unsetenv (simulatedAudioSetting);
}
