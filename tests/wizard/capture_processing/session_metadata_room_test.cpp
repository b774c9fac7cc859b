// session_metadata.json of a real session on the simulated interface room: written into the
// session folder when the page sets the headroom and when a stored measurement is chosen
// to resume or fork, with the session's facts, and rewritten after a recorded position with
// the sweep the captures played. Python reads the file back (member order, CR LF).

#include "room_controller_fixture.h"

#include "support/standard_rooms.h"
#include "support/wait_until.h"

#include "wizard/audio/capture/sweep_profile_tables.h"
#include "wizard/session_files/session_files.h"
#include "wizard/session_files/session_housekeeping.h"
#include "wizard/upload/session_upload.h"

#include <gtest/gtest.h>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Probe = ControllerProbe;

/** What /usr/bin/python3 found in the file: {crlf, orders: {path: [keys]}, document}. */
juce::var readWithPython (const juce::File& file)
{
    // Without a Python process the void var returned here has no members, so readBack fails on its
    // "crlf" check instead of crashing.
    juce::ChildProcess python;
    if (! python.start (juce::StringArray { "/usr/bin/python3",
                                            SESSION_METADATA_READER,
                                            file.getFullPathName() }))
        return {};
    // Reading comes before the exit code because it drains the pipe until the process closes it; a
    // child with much to print could otherwise block. ChildProcess collects stderr along with
    // stdout by default, so the text holds a Python traceback when the script fails.
    const auto out = python.readAllProcessOutput();
    if (python.getExitCode() != 0)
    {
        ADD_FAILURE() << out;
        return {};
    }
    return juce::JSON::parse (out);
}

// Anything but an array gives an empty list, so a missing member in the reader's output shows up
// as a failed comparison of orders, with both lists printed.
juce::StringArray keysOf (const juce::var& list)
{
    juce::StringArray keys;
    if (const auto* array = list.getArray())
        for (const auto& key : *array)
            keys.add (key.toString());
    return keys;
}

// Builds the expected lists in the type keysOf returns, so that EXPECT_EQ compares them element by
// element, order included.
juce::StringArray texts (std::initializer_list<const char*> list)
{
    juce::StringArray out;
    for (const auto* text : list)
        out.add (text);
    return out;
}

// Shared by the one-interface and the two-device fixtures, which differ only in the world their
// SetUp installs. A test drives the controller through callNative, then reads the result from disk
// with readBack.
class SessionMetadataRoomTestBase : public RoomControllerTest
{
protected:
    // Calls a function the way the page's script would, by its registered name; a name that isn't
    // registered makes `at` throw. The completion's value is dropped, so a test sees the effect
    // through the metadata file or the recorded page events.
    void callNative (const char* name, const juce::Array<juce::var>& args)
    {
        onController ([&] (WebWizardController& ctl) {
            auto options = ctl.buildOptions();
            options.getNativeFunctions().at (juce::Identifier (name)) (args, [] (juce::var) {});
        });
    }

    // The session id is read on the message thread, where the controller lives, and names the
    // folder below Sessions. The path is returned whether or not the file exists, which lets a
    // test check that nothing has been written yet.
    juce::File metadataFile()
    {
        juce::String id;
        onController ([&] (WebWizardController& ctl) { id = Probe::sessionId (ctl); });
        EXPECT_TRUE (id.isNotEmpty());
        return Wizard::sessionTemporaryRoot().getChildFile ("Sessions").getChildFile (id).getChildFile ("session_metadata.json");
    }

    /** The file read back, with the member orders every write has. */
    juce::var readBack (bool separateDevices = false)
    {
        const auto file = metadataFile();
        EXPECT_TRUE (file.existsAsFile()) << file.getFullPathName();
        const auto found = readWithPython (file);
        EXPECT_TRUE ((bool) found["crlf"]);
        const auto orders = found["orders"];
        // The comparison is exact: a member that is added, dropped or moved fails it. "." is the
        // reader's key for the top level of the document.
        EXPECT_EQ (keysOf (orders["."]),
                   texts ({ "metadata_version", "wizard_version", "session_id", "measurement_name", "system_info",
                            "device_info", "sampling_rate", "bitdepth", "headroom_db", "channel_order",
                            "use_thx_crossovers", "speaker_names", "is_subwoofer", "is_height", "speaker_groups",
                            "position_names", "position_types", "sweep_params" }));
        EXPECT_EQ (keysOf (orders["system_info"]), texts ({ "os", "arch", "cpu", "ram" }));
        // One interface is named by a single "interface" member; a pair replaces it with
        // "input_device" and "output_device", and the remaining four members keep their order.
        EXPECT_EQ (keysOf (orders["device_info"]),
                   separateDevices ? texts ({ "input_device", "output_device", "driver", "input_channels", "selected_input", "output_channels" })
                                   : texts ({ "interface", "driver", "input_channels", "selected_input", "output_channels" }));
        return found["document"];
    }
};

class SessionMetadataRoomTest : public SessionMetadataRoomTestBase
{
protected:
    void SetUp() override
    {
        // The second loudspeaker starts as a copy of the standard path and differs in output
        // channel, delay and gain. At 48 kHz its 300 frames are 6.25 ms.
        auto second = loudspeakerPath();
        second.outputChannel = 1;
        second.delayFrames = 300;
        second.gain = 0.25f;
        installRoom (std::make_shared<Platform::Audio::SimulatedWorld> (
            std::vector { studioInterface() },
            Platform::Audio::RoomDescription { { loudspeakerPath(), second }, { { interfaceUid, 0, 1.0e-5f, 7 } } },
            Platform::Audio::SimulatedTime::paced));
    }

};

TEST_F (SessionMetadataRoomTest, TheHeadroomWritesTheSessionsFactsAndARecordedPositionIsInTheNextWrite)
{
    openAt (48000.0, 2);
    // The controller was built over this same state object, so names set now, before the first
    // write, reach the file.
    runOnMessageThread ([&] {
        state.measurementName = "Living room";
        state.speakerTable.names = texts ({ "Left", "Right" });
    });
    EXPECT_FALSE (metadataFile().exists()); // nothing before the page sets a headroom

    callNative ("setHeadroom", { -12.0 });
    auto doc = readBack();
    // Kept for the second write below, which must still belong to this session.
    juce::String id;
    onController ([&] (WebWizardController& ctl) { id = Probe::sessionId (ctl); });
    EXPECT_EQ (doc["metadata_version"].toString(), "2.0");
    EXPECT_EQ (doc["wizard_version"].toString(), WebWizardController::applicationVersion);
    EXPECT_EQ (doc["session_id"].toString(), id);
    EXPECT_EQ (doc["measurement_name"].toString(), "Living room");
    // This prefix is how JUCE names macOS, so the test passes only there.
    EXPECT_TRUE (doc["system_info"]["os"].toString().startsWith ("Mac OSX "));
    EXPECT_EQ (doc["device_info"]["interface"].toString(), "Studio Interface");
    EXPECT_EQ ((int) doc["device_info"]["selected_input"], 0);
    EXPECT_EQ ((int) doc["sampling_rate"], 48000);
    EXPECT_EQ ((double) doc["headroom_db"], -12.0);
    EXPECT_EQ (doc["speaker_names"].size(), 2);
    EXPECT_EQ (doc["speaker_names"][1].toString(), "Right");
    EXPECT_EQ (doc["is_subwoofer"].size(), 2);
    EXPECT_EQ (doc["position_names"].size(), 0);

    // Before any capture: the multi-take sweep the first capture plays at this rate.
    const auto* profile = Wizard::multiTakeProfileForRate (nullptr, 48000);
    ASSERT_NE (profile, nullptr);
    auto sweep = doc["sweep_params"];
    EXPECT_EQ ((int) sweep["start_silence"], profile->startSilence);
    EXPECT_EQ ((int) sweep["sweep_length"], profile->sweepSamples);
    EXPECT_EQ ((int) sweep["stop_silence"], profile->endSilence);
    EXPECT_FALSE ((bool) sweep["use_sweep_file"]);
    EXPECT_TRUE ((bool) sweep["multi_take"]["enabled"]);
    EXPECT_FALSE (sweep.hasProperty ("clock_drift_ref")); // one device, one clock

    // The recording runs on after this call returns; the page event marks its end.
    callNative ("recordPosition", { "main" });
    ASSERT_TRUE (waitUntil ([&] { return ! events ("onPositionRecorded").empty(); }, 600000)); // a hang guard only
    // The event is noted on the message thread while its sender may still be running there. An
    // empty job queued behind it returns once that work is done, so the next call finds the
    // position stored.
    runOnMessageThread ([] {});

    // A different value from the first write, so the file read next can't be the old one.
    callNative ("setHeadroom", { -9.5 });
    doc = readBack();
    EXPECT_EQ ((double) doc["headroom_db"], -9.5);
    EXPECT_EQ (doc["session_id"].toString(), id);
    ASSERT_EQ (doc["position_names"].size(), 1);
    EXPECT_EQ (doc["position_names"][0].toString(), "Position 1");
    EXPECT_EQ (doc["position_types"][0].toString(), "primary");
    sweep = doc["sweep_params"];
    // Now the lengths come from the session's own measurement manager rather than the profile
    // table: the file has to describe the sweep that was played.
    onController ([&] (WebWizardController& ctl) {
        auto* manager = Probe::measurementManager (ctl);
        ASSERT_NE (manager, nullptr);
        EXPECT_EQ ((std::int64_t) (int) sweep["start_silence"], manager->getSessionPreRollSamples());
        EXPECT_EQ ((std::int64_t) (int) sweep["sweep_length"], manager->getSessionSweepSamples());
        EXPECT_EQ ((std::int64_t) (int) sweep["stop_silence"], manager->getSessionPostRollSamples());
    });
    EXPECT_TRUE ((bool) sweep["multi_take"]["enabled"]);
}

TEST_F (SessionMetadataRoomTest, AStoredMeasurementChosenToResumeOrForkRewritesTheFileWithItsHeadroomAndSpeakers)
{
    openAt (48000.0, 2);
    callNative ("setHeadroom", { -12.0 });
    ASSERT_EQ ((double) readBack()["headroom_db"], -12.0);

    // Builds the selection as the page passes it. The juce::var wrappers take over the
    // reference-counted objects, so nothing is deleted here.
    const auto choose = [&] (double headroomDb) {
        auto* meta = new juce::DynamicObject();
        meta->setProperty ("speaker_names", juce::Array<juce::var> { "L", "R" });
        meta->setProperty ("is_subwoofer", juce::Array<juce::var> { false, true });
        meta->setProperty ("headroom_db", headroomDb);
        auto* selection = new juce::DynamicObject();
        selection->setProperty ("measurement_id", "stored-1");
        selection->setProperty ("meta", juce::var (meta));
        callNative ("selectMeasurement", { juce::var (selection) });
    };
    choose (-6.5);

    const auto doc = readBack();
    EXPECT_EQ ((double) doc["headroom_db"], -6.5);
    ASSERT_EQ (doc["speaker_names"].size(), 2);
    EXPECT_EQ (doc["speaker_names"][0].toString(), "L");
    EXPECT_FALSE ((bool) doc["is_subwoofer"][0]);
    // makeController marked both speakers as not being subwoofers, so a true here can only come
    // from the chosen measurement.
    EXPECT_TRUE ((bool) doc["is_subwoofer"][1]);

    // A headroom out of range changes nothing: the file stays as it was.
    const auto before = metadataFile().loadFileAsString();
    choose (3.0);
    EXPECT_EQ (metadataFile().loadFileAsString(), before);
}
/** A microphone "In" and a loudspeaker interface "Out" on clocks of their own, run as a pair. */
class PairSessionMetadataTest : public SessionMetadataRoomTestBase
{
protected:
    // 50 ppm at 48 kHz moves the microphone's clock by 48000 × 0.00005 = 2.4 samples each second
    // against the loudspeaker's.
    void SetUp() override
    {
        auto in = simulatedDevice ("In", 2, 0), out = simulatedDevice ("Out", 0, 2);
        in.driftPpm = 50.0;
        Platform::Audio::RoomPath path;
        path.outputUid = out.uid;
        path.inputUid = in.uid;
        path.delayFrames = 200;
        path.gain = 0.5f;
        installPairRoom ({ in, out }, Platform::Audio::RoomDescription { { path }, { { in.uid, 0, 1.0e-5f, 7 } } });
    }
};

TEST_F (PairSessionMetadataTest, SeparateDevicesOfASingleSweepSessionNameBothAndCarryTheClockDriftLayout)
{
    // The pair is opened without running the clock gate, which only a capture needs; this test
    // records nothing.
    ASSERT_EQ (select ("In", "Out", 48000.0, Manager::TwoStreamPair), "");
    makeController (1);
    juce::var upload;
    onController ([&] (WebWizardController& ctl) {
        state.deviceSelection.split = true;
        state.deviceSelection.inputDeviceName = "In";
        state.deviceSelection.outputDeviceName = "Out";
        // Set before the headroom call, since that call writes the file and the mode decides which
        // layout goes into it.
        Probe::captureState (ctl).multiTakeSessionMode = false; // an adopted older session
    });
    callNative ("setHeadroom", { -12.0 });
    // Built from the same controller state straight after the write, so the two descriptions can
    // be compared member by member.
    onController ([&] (WebWizardController& ctl) { upload = Probe::buildUploadMetadata (ctl); });

    const auto doc = readBack (true);
    EXPECT_EQ (doc["device_info"]["input_device"].toString(), "In");
    EXPECT_EQ (doc["device_info"]["output_device"].toString(), "Out");
    const auto sweep = doc["sweep_params"];
    EXPECT_FALSE (sweep.hasProperty ("multi_take"));
    // An assertion rather than an expectation, because the checks below index into this object.
    ASSERT_TRUE (sweep["clock_drift_ref"].isObject());
    EXPECT_TRUE ((bool) sweep["clock_drift_ref"]["enabled"]);
    // The same layout the measurement's upload describes.
    EXPECT_EQ ((int) sweep["clock_drift_ref"]["nominal_spacing"], (int) upload["sweep_params"]["clock_drift_ref"]["nominal_spacing"]);
    EXPECT_EQ ((int) sweep["clock_drift_ref"]["extended_total"], (int) upload["sweep_params"]["clock_drift_ref"]["extended_total"]);
    EXPECT_EQ ((int) sweep["sweep_length"], (int) upload["sweep_params"]["sweep_length"]);
    EXPECT_EQ ((int) sweep["start_silence"], (int) upload["sweep_params"]["start_silence"]);
}
} // namespace
} // namespace RezovErizo::Testing
