// Capture deletion and the cue beep on their own: what a deletion refuses, what it drops and in
// which order it tells the rest of the wizard, and the cue beep's stop that only the newest beep
// owns, with a host that records every request, the real session files in a home of their own
// and the real device layer with nothing open.

#include "wizard/capture_flow/capture_deletion.h"

#include "support/fake_wizard_neighbours.h"
#include "support/message_thread.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "wizard/audio/capture/test_tone_generator.h"
#include "wizard/capture_processing/recorded_position.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "../session_files/quiet_files_host.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records every request as one line (page events with one-line JSON); the positions, the
    nearfield counts and the row in flight are the test's. */
struct RecordingDeletionHost final : Wizard::CaptureDeletionHost
{
    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { calls.push_back (hostPageLine (event, payload)); }
    void pushToPage (const juce::String& event) override { calls.push_back ("page " + event.toStdString()); }
    // Hands out the host's own array, so a deletion changes it in place and the tests see the
    // result without a recorded call.
    juce::Array<Wizard::RecordedPosition>& recordedPositions() override { return positions; }
    int recordedPositionCount() const override { return positionCount; }
    // Changes of the counts are stored but not recorded, so they never appear in the expected call
    // lists; the tests check the values instead.
    void setRecordedPositionCount (int count) override { positionCount = count; }
    int nearfieldRowInFlight() const override { return rowInFlight; }
    void endNearfieldRowsForClearAll() override { calls.push_back ("endNearfieldRows"); }
    int recordedGeoCaptureCount() const override { return geoCount; }
    void setRecordedGeoCaptureCount (int count) override { geoCount = count; }
    void rewriteSidecarsWithNextCapture() override { calls.push_back ("rewriteSidecars"); }
    // Fixed at two, matching the two captures per parked channel that the fixture creates.
    int speakerRows() const override { return 2; }
    void playbackPosition (int index, int channel) override
    {
        calls.push_back ("play " + std::to_string (index) + "/" + std::to_string (channel));
    }
    void stopPlayback() override { calls.push_back ("stopPlayback"); }
    void clearOfflineCaptureRows() override { calls.push_back ("clearOfflineRows"); }
    void cancelArrivalsHydration() override { calls.push_back ("cancelArrivals"); }
    bool resetLiveLocate() override
    {
        // Recorded whether or not a locate ran. The answer is the test's choice and decides
        // whether clear-all tells the page that localization stopped.
        calls.push_back ("resetLiveLocate");
        return liveLocateRan;
    }
    void dropLeftReferenceAndCrossSessionOffset() override { calls.push_back ("dropLeftReference"); }
    void dropStaleLeftReference (const juce::String& reason) override { calls.push_back ("staleLeft " + reason.toStdString()); }
    void clearSessionSampleRate (const char* reason) override { calls.push_back (std::string ("clearRate ") + reason); }
    void pushSessionRateState() override { calls.push_back ("rateState"); }
    void markKeptMeasurementChanged() override { calls.push_back ("keptChanged"); }
    // The host keeps ownership; the deletion code only borrows the pointer.
    Wizard::TestToneGenerator* testTone() override { return tone.get(); }
    void switchToMonitoringMode() override { calls.push_back ("monitoring"); }
    void endSensitivityTest() override { calls.push_back ("endSensitivity"); }
    // 0.25 is exact in a float and differs from full level, so the beep test can recognise it as
    // the tone's level.
    float headroomGain() const override { return 0.25f; }

    // Empties the list while answering it, so each check sees only the calls made since the
    // previous one.
    std::vector<std::string> take() { return std::exchange (calls, {}); }

    // One list for all kinds of request, in order of arrival, which lets a test compare the order
    // of playback, page events and log lines with each other.
    std::vector<std::string> calls;
    juce::Array<Wizard::RecordedPosition> positions;
    int positionCount = 0;
    // -1 means that no row is being measured; parked channels start at 0.
    int rowInFlight = -1;
    int geoCount = 0;
    bool liveLocateRan = false;
    std::unique_ptr<Wizard::TestToneGenerator> tone = std::make_unique<Wizard::TestToneGenerator>();
};

// Joins the deletion code to real session files, timing and upload state, and to a host that only
// records. Tests set up positions and nearfield rows, run one deletion on the message thread, then
// compare the recorded calls and the state left behind. The positions live in the host and the
// nearfield captures in the session files, while the host keeps a count for both, so the helpers
// have to fill list and count together.
class CaptureDeletionRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Built on the message thread, where the tests also make their calls. The order follows
        // the references: files take auth, and deletion takes files.
        runOnMessageThread ([this] {
            auth = std::make_unique<Wizard::AuthenticationService>();
            files = std::make_unique<Wizard::SessionFiles> (filesHost, *auth, nullptr, nullptr);
            deletion = std::make_unique<Wizard::CaptureDeletion> (host, devices, nullptr, *files, timing, uploads);
        });
    }

    void TearDown() override
    {
        // Taken down in reverse order, so nothing outlives what it refers to. Left to the members'
        // own destructors, this would happen on the test's thread.
        runOnMessageThread ([this] {
            deletion.reset();
            files.reset();
            auth.reset();
        });
    }

    void onDeletion (const std::function<void (Wizard::CaptureDeletion&)>& work)
    {
        // The work and its captures are passed by reference and the tests read the host right
        // afterwards, so this relies on the call having finished when it returns.
        runOnMessageThread ([&] { work (*deletion); });
    }

    /** Positions numbered 1..count with stable ids 10.., one upload name and no files each. */
    void positions (int count)
    {
        host.positions.clear();
        for (int i = 1; i <= count; ++i)
        {
            Wizard::RecordedPosition p;
            p.displayIndex = i;
            // Position 1 gets id 10 and position 3 id 12. Keeping ids apart from display numbers
            // shows which position survived once the rest are numbered again.
            p.stableId = 9 + i;
            // The name counts from zero: position 1 gets 000000.wav and position 2 gets
            // 001000.wav.
            p.uploadNames.add (juce::String::formatted ("%03d000.wav", i - 1));
            host.positions.add (p);
        }
        // The count is separate from the array's size, and the deletion code reads it through the
        // host.
        host.positionCount = count;
    }

    /** Nearfield rows parked at each channel given, two captures each, no files on disk. */
    void nearfieldRows (std::initializer_list<int> parkedChannels)
    {
        // Touches the session files' state directly, so callers run this on the message thread.
        auto& state = files->state();
        for (const int row : parkedChannels)
            for (int ch = 0; ch < 2; ++ch)
            {
                Wizard::GeoCapture record;
                record.row = row;
                record.outputChannel = ch;
                state.geoCaptures.add (record);
                // Adds to the count instead of setting it, so a test that clears the captures
                // between cases also has to set the count back to 0.
                ++host.geoCount;
            }
    }

    // Declared before the session files, so it is there before they are built and goes away after
    // them.
    TempHome home;
    RecordingDeletionHost host; // its tone outlives the device layer's mixer
    FakeDeviceManager devices;
    QuietFilesHost filesHost;
    Wizard::SessionTiming timing;
    Wizard::MeasurementUploads uploads;
    // A reference into uploads, which therefore has to be declared first.
    Wizard::StreamingUploadState& streaming = uploads.streaming();
    // Pointers, because SetUp has to build these on the message thread and not with the fixture.
    std::unique_ptr<Wizard::AuthenticationService> auth;
    std::unique_ptr<Wizard::SessionFiles> files;
    std::unique_ptr<Wizard::CaptureDeletion> deletion;
};

TEST_F (CaptureDeletionRules, WhatADeletionRefusesLeavesEverythingAlone)
{
    struct Case
    {
        const char* name;
        std::function<void (Wizard::CaptureDeletion&)> call;
    };
    // Position 4 is one past the three set up below, and row 3 does exist but is in flight. The
    // native calls get a missing number, one beyond the int range and a word; their completion
    // callbacks ignore the answer.
    const Case cases[] = {
        { "no such position", [] (auto& d) { d.deletePosition (4); } },
        { "position 0 is no position", [] (auto& d) { d.deletePosition (0); } },
        { "a negative parked channel", [] (auto& d) { d.deleteGeoCapture (-1); } },
        { "the row being measured", [] (auto& d) { d.deleteGeoCapture (3); } },
        { "a call without its number", [] (auto& d) { d.nativeDeletePosition ({}, [] (juce::var) {}); } },
        { "a number outside an int", [] (auto& d) { d.nativeDeleteGeoCapture ({ 1.0e12 }, [] (juce::var) {}); } },
        { "a beep without its channel", [] (auto& d) { d.nativePlayMeasurementCueBeep ({ "x" }, [] (juce::var) {}); } },
        { "a beep on no channel", [] (auto& d) { d.playMeasurementCueBeep (-1); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        positions (3);
        host.rowInFlight = 3;
        // Starts each case with the same two captures at row 3, so a case that wrongly deleted
        // something could not hide behind the next.
        runOnMessageThread ([&] {
            files->state().geoCaptures.clearQuick();
            host.geoCount = 0;
            nearfieldRows ({ 3 });
        });
        host.take();

        onDeletion (c.call);
        EXPECT_TRUE (host.take().empty()) << "not even the playback stops";
        EXPECT_EQ (host.positions.size(), 3);
        EXPECT_EQ (host.positionCount, 3);
        EXPECT_EQ (host.geoCount, 2);
        // A refused beep must not count up either, since a new generation would make the stop of a
        // beep still playing stale.
        EXPECT_EQ (deletion->cueBeepGeneration(), 0);
    }
}

TEST_F (CaptureDeletionRules, DeletingAPositionNumbersTheRestAgainAndTellsThePageLast)
{
    positions (3);
    onDeletion ([] (auto& d) { d.deletePosition (2); });
    // The page hears of the deletion only after playback has stopped and the stale reference is
    // dropped, and by the number the position had before.
    EXPECT_EQ (host.take(), (std::vector<std::string> { "stopPlayback", "staleLeft position deleted", "keptChanged",
                                                        "page onPositionDeleted 2",
                                                        "log WebWizard: deleted position 2, 2 remaining" }));
    ASSERT_EQ (host.positions.size(), 2);
    // The ids 10 and 12 show that the middle one went. The former third keeps its id and only its
    // display number drops from 3 to 2.
    EXPECT_EQ (host.positions[0].stableId, 10);
    EXPECT_EQ (host.positions[1].stableId, 12);
    EXPECT_EQ (host.positions[1].displayIndex, 2);
    EXPECT_EQ (host.positionCount, 2);
}

TEST_F (CaptureDeletionRules, DeletingANearfieldRowDropsOnlyItsCapturesAndALeftReferenceMeasuredThere)
{
    struct Case
    {
        const char* name;
        bool leftAtRow; // the Left reference was measured at the deleted row
        std::vector<std::string> middle; // between the playback's stop and the stale reference
    };
    const Case cases[] = {
        { "the Left reference elsewhere stays", false, {} },
        { "the Left reference of this row goes", true,
          { "dropLeftReference",
            "log " + juce::String::fromUTF8 ("WebWizard: deleted the geo capture the Left timing reference was measured at "
                                             "(parked=1) \xe2\x80\x94 invalidated the fiducial and the cross-session offset; "
                                             "measure Left again to re-establish them").toStdString(),
            "rateState" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        runOnMessageThread ([&] {
            files->state().geoCaptures.clearQuick();
            host.geoCount = 0;
            nearfieldRows ({ 0, 1 });
            // A Left reference exists in both cases, so only the channel it was measured at
            // separates them: 1 is the deleted row, 0 the one that stays.
            timing.state().leftFiducialEstablished = true;
            timing.state().leftReferenceChannel = c.leftAtRow ? 1 : 0;
        });
        host.take();

        onDeletion ([] (auto& d) { d.deleteGeoCapture (1); });
        // Both cases share the start and the end of the list, including the stale-reference call;
        // only the middle depends on where Left was measured.
        std::vector<std::string> expected { "stopPlayback" };
        expected.insert (expected.end(), c.middle.begin(), c.middle.end());
        expected.insert (expected.end(), { "staleLeft nearfield row deleted", "keptChanged",
                                           "page onGeoCaptureDeleted {\"parkedChannel\": 1}",
                                           "log WebWizard: deleted geo capture parked=1" });
        EXPECT_EQ (host.take(), expected);
        // Four captures were set up, two per row, and the two of row 1 are gone.
        EXPECT_EQ (host.geoCount, 2);
        runOnMessageThread ([&] {
            ASSERT_EQ (files->state().geoCaptures.size(), 2);
            for (const auto& capture : files->state().geoCaptures)
                EXPECT_EQ (capture.row, 0);
        });
    }
}

TEST_F (CaptureDeletionRules, ClearAllEndsTheRowsFirstAndTellsThePageLast)
{
    positions (2);
    // Makes resetLiveLocate answer true, which brings the onLocalizationStopped event into the
    // expected list.
    host.liveLocateRan = true;
    runOnMessageThread ([&] { nearfieldRows ({ 0 }); });
    // Any value other than 0 would do; it shows that clear-all really resets the mark.
    streaming.uploadGridHighWater = 4;
    onDeletion ([] (auto& d) { d.clearAllMeasurements(); });
    // Rows in progress end before anything is dropped. The log comes last and still names 2
    // positions, so that number has to be taken before the count goes to 0.
    EXPECT_EQ (host.take(), (std::vector<std::string> {
                                "endNearfieldRows", "clearOfflineRows", "stopPlayback", "cancelArrivals", "resetLiveLocate",
                                "page onLocalizationStopped", "staleLeft clear-all", "clearRate every capture was cleared",
                                "keptChanged", "page onAllMeasurementsCleared",
                                "log WebWizard: cleared all 2 position(s) and every nearfield capture" }));
    EXPECT_TRUE (host.positions.isEmpty());
    EXPECT_EQ (host.positionCount, 0);
    EXPECT_EQ (host.geoCount, 0);
    EXPECT_EQ (streaming.uploadGridHighWater, 0) << "without a server measurement the grid restarts at once";
}

TEST_F (CaptureDeletionRules, OnlyTheNewestBeepsStopSilencesTheTone)
{
    // One message-thread turn: no delayed stop can run in between.
    onDeletion ([this] (auto& d) {
        d.playMeasurementCueBeep (0);
        // The wizard leaves its other modes before the beep sounds. Only the first beep's requests
        // are checked here.
        EXPECT_EQ (host.take(), (std::vector<std::string> { "monitoring", "endSensitivity" }));
        d.playMeasurementCueBeep (1);
        EXPECT_EQ (d.cueBeepGeneration(), 2);
        // Generation 1 belongs to the first beep, while the second has raised the counter to 2, so
        // this stop must leave the tone alone.
        d.stopCueBeep (1);
        EXPECT_TRUE (host.tone->isBeepArmed()) << "the first beep's stop is stale";
        EXPECT_EQ (host.tone->getOutputChannel(), 1);
        EXPECT_FLOAT_EQ (host.tone->getLevel(), 0.25f);
    });
    // Carries the newest generation and so disarms the tone. Had the beep's own delayed stop run
    // before this turn, the result would be the same.
    onDeletion ([] (auto& d) { d.stopCueBeep (2); });
    EXPECT_FALSE (host.tone->isBeepArmed());
}

TEST_F (CaptureDeletionRules, PlaybackCallsNeedTheirNumbers)
{
    struct Case
    {
        const char* name;
        juce::Array<juce::var> args;
        std::vector<std::string> calls;
    };
    // The argument's type decides, not whether it could be converted: a juce::var holding "2"
    // would convert to 2, yet the call is refused. A whole double passes, so 2.0 plays index 2.
    const Case cases[] = {
        { "index and channel", { 2, 1 }, { "play 2/1" } },
        { "whole doubles are numbers", { 2.0, 0.0 }, { "play 2/0" } },
        { "no channel", { 2 }, {} },
        { "a word for the index", { "2", 1 }, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        onDeletion ([&] (auto& d) { d.nativePlaybackPosition (c.args, [] (juce::var) {}); });
        // For the refused calls the expected list is empty, so not even a log line may appear.
        EXPECT_EQ (host.take(), c.calls);
    }
    // Stopping needs no arguments, so an empty list is accepted here.
    onDeletion ([] (auto& d) { d.nativeStopPlayback ({}, [] (juce::var) {}); });
    EXPECT_EQ (host.take(), (std::vector<std::string> { "stopPlayback" }));
}
} // namespace
} // namespace RezovErizo::Testing
