// The controller's measurement metadata: what it reads of the wizard state, its own
// members and the device layer.

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/upload/session_upload.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// Checks the metadata built for an upload by planting known values in the live controller and
// wizard state, then reading back what ControllerProbe::buildUploadMetadata returns. Seeding
// happens in one blocking hop to the message thread and build() makes a second hop, so the values
// must be complete before build() is called. Lists are compared as single-line JSON text, which
// checks order and length together with the values.
class UploadMetadataHooksTest : public ::testing::Test, protected HeadlessWizardController
{
public:
    juce::var build()
    {
        // Filled by reference inside the lambda, so returning it relies on runOnMessageThread
        // blocking until the lambda has run.
        juce::var meta;
        runOnMessageThread ([&] { meta = ControllerProbe::buildUploadMetadata (*controller); });
        return meta;
    }
};

TEST_F (UploadMetadataHooksTest, TheRecordedPositionsAreTheMetadatasPositions)
{
    runOnMessageThread ([&] {
        auto& recorded = ControllerProbe::captureState (*controller).recordedPositions;
        for (const char* type : { "main", "client" })
        {
            Wizard::RecordedPosition position;
            // size() is read before the add, giving displayIndex 1 and 2 but stableId 10 and 11. A
            // name built from the stable id would therefore fail the check below.
            position.displayIndex = recorded.size() + 1;
            position.stableId = recorded.size() + 10;
            position.type = type;
            recorded.add (position);
        }
    });
    const auto meta = build();
    // The stored types are translated on the way out: main becomes primary and client becomes
    // secondary.
    EXPECT_EQ (juce::JSON::toString (meta["position_names"], true), R"(["Position 1", "Position 2"])");
    EXPECT_EQ (juce::JSON::toString (meta["position_types"], true), R"(["primary", "secondary"])");
}

TEST_F (UploadMetadataHooksTest, TheStateAndTheControllersMembersLandInTheMetadata)
{
    runOnMessageThread ([&] {
        auto& table = state.speakerTable;
        table.speakerCount = 3;
        // Row 1 is disabled, so rows 0 and 2 remain. The single name leaves row 2 to a fallback,
        // "Speaker 3", numbered by its table row and not by its place among the enabled speakers.
        table.enabled = { true, false, true };
        table.isSub = { false, false, true };
        table.isHeight = { false, false, false };
        table.values = { 0, 0, 0 };
        table.names = { "Left" };
        // The group joins rows 0 and 2, yet the metadata expects [0, 1]: members are renumbered to
        // the list of enabled speakers. The pins below keep their raw channels 0 and 2.
        state.speakerGroups = { { "Main", false, 0, { 2 }, false, -1 } };
        auto& selection = state.deviceSelection;
        selection.deviceName = "Desk";
        selection.outputUid = "desk-uid";
        selection.deviceTypeName = "Simulated";
        selection.inputChannelCount = 2;
        selection.outputChannelCount = 3;
        selection.micGainDb = 12.34;
        selection.micName = " Measurement\nMic ";
        ControllerProbe::job (*controller).calibrationName = "Living room";
        state.setMeasurementName ("Room");
        // A linear gain of 1.0 is 0 dB, the value expected under headroom_db.
        ControllerProbe::captureState (*controller).headroomGain = 1.0f;
        ControllerProbe::deviceState (*controller).leftPinChannel = 0;
        ControllerProbe::deviceState (*controller).rightPinChannel = 2;
        ControllerProbe::metadataInputs (*controller).micCal[0].fileName = "cal.txt";
    });
    const auto meta = build();
    EXPECT_EQ (juce::JSON::toString (meta["speaker_names"], true), R"(["Left", "Speaker 3"])");
    EXPECT_EQ (juce::JSON::toString (meta["speaker_channels"], true), R"([0, 2])");
    EXPECT_EQ (juce::JSON::toString (meta["speaker_groups"], true), R"([[0, 1]])");
    EXPECT_EQ (juce::JSON::toString (meta["left_right_pin"], true), R"({"left": 0, "right": 2})");
    EXPECT_EQ (meta["calibration_name"].toString(), "Living room");
    EXPECT_EQ (meta["measurement_name"].toString(), "Room");
    EXPECT_EQ ((double) meta["headroom_db"], 0.0);
    EXPECT_EQ (meta["mic_cal_0deg_name"].toString(), "cal.txt");
    const auto info = meta["device_info"];
    EXPECT_EQ (info["interface"].toString(), "Desk");
    EXPECT_EQ (info["interface_uid"].toString(), "desk-uid");
    EXPECT_EQ (info["driver"].toString(), "Simulated");
    EXPECT_EQ ((int) info["output_channels"], 3);
    EXPECT_DOUBLE_EQ ((double) info["mic_gain_db"], 12.3);
    EXPECT_EQ (info["mic_name"].toString(), "Measurement Mic");
    EXPECT_EQ (meta["system_info"]["arch"].toString(), "x86_64");
    // Matched by prefix, so the system version that follows may differ between machines.
    EXPECT_TRUE (meta["system_info"]["os"].toString().startsWith ("Mac OSX "));
}

TEST_F (UploadMetadataHooksTest, TheSessionRateWinsOnceCapturesExistAndIsLoggedOnce)
{
    runOnMessageThread ([&] {
        ControllerProbe::deviceState (*controller).sessionSampleRateHz = 44100;
        // One recorded position makes captures exist, the condition under which the session's
        // 44100 must be the rate reported.
        ControllerProbe::captureState (*controller).recordedPositionCount = 1;
    });
    EXPECT_EQ ((int) build()["sampling_rate"], 44100);
    // A second build with unchanged state: the rate's log line must still be counted once below.
    build();
    int lines = 0;
    for (const auto& line : logger.snapshot().lines)
        lines += line.message.startsWith ("WebWizard: upload meta sampling_rate 44100 Hz") ? 1 : 0;
    EXPECT_EQ (lines, 1);
}
} // namespace
