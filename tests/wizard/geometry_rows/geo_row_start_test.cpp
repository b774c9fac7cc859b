// The nearfield row's start alone, with the real capture guards and row capture over recording
// hosts: the refusals in their order, the Left-first rule of a two-device session timed by its
// Left nearfield, the row's plays and starting trims (clamped, seeded from the last row) and
// what the start asks of the rest of the wizard before the first play.

#include "wizard/geometry_rows/geo_row_start.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/geo_level_gate.h"
#include "wizard/capture_flow/capture_guards.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/listening/listening_capture_state.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/start_offset_state.h"
#include "wizard/shell/wizard_neighbours.h"
#include "quiet_geo_row_capture_host.h"
#include "../capture_flow/recording_guards_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records every request in order, one line each (a log line with its level); the engine, the
    pair and the canonical timing reference are the test's. */
struct RecordingStartHost final : Wizard::GeoRowStartHost
{
    // The tag ends in a space, so an error "X" is recorded as "error X". Tests pick out or drop
    // log lines by that prefix. A level that is neither error nor warning is filed as info.
    void log (int level, const juce::String& message) override
    {
        const char* tag = level == Wizard::WizardDebugLogger::error ? "error " : level == Wizard::WizardDebugLogger::warning ? "warn " : "info ";
        calls.push_back (tag + message.toStdString());
    }
    // A string payload is appended as its own text, so a test can compare the event and the
    // message the user would read as one line.
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        calls.push_back ("page " + event.toStdString() + " " + payload.toString().toStdString());
    }
    // The space is added even when the reason is empty, which is why the refusal tests expect
    // "sweepEnd " with a trailing blank.
    void pushSweepProcessing (const juce::String& reason) override { calls.push_back ("sweepEnd " + reason.toStdString()); }
    void endGeoTestSweep (const juce::String& reason) override { calls.push_back ("endTestSweep " + reason.toStdString()); }
    void stopLiveLocating() override { calls.push_back ("stopLocating"); }
    bool armRowPing() override
    {
        calls.push_back ("armPing");
        return pingArms;
    }
    // Plain questions such as this one are answered without being recorded. The expected lists
    // therefore hold only actions, and the start may ask as often as it likes.
    bool engineAvailable() const override { return engine; }
    void setEngineInputChannel (int channel) override { calls.push_back ("input " + std::to_string (channel)); }
    bool twoDevicePair() const override { return pair; }
    bool readTimingReference (double& value, juce::String& mode) const override
    {
        // An empty mode stands for a session without a canonical reference: the call returns false
        // and leaves both outputs as the caller set them.
        if (canonicalMode.isEmpty())
            return false;
        // The value only has to be present. The tests here vary the mode and the return, and
        // compare no result with 12.5.
        value = 12.5;
        mode = canonicalMode;
        return true;
    }
    void snapshotRowForRemeasure (int parkedChannel) override { calls.push_back ("snapshot " + std::to_string (parkedChannel)); }
    void clearNoMicSignalPending() override { calls.push_back ("clearNoMic"); }
    void captureOsInputLevel() override { calls.push_back ("osLevel"); }

    std::vector<std::string> calls;
    bool engine = true, pair = false, pingArms = true;
    juce::String canonicalMode;
};

/** Four outputs, the third disabled and the fourth a sub; the microphone on input 0. */
struct GeoRowStartTest : ::testing::Test
{
    // Channels 0, 1 and 3 can play and channel 2 cannot, so one table serves both the play order
    // and the refusal of a disabled parked speaker. The headroom gain of 0.1 feeds the trim
    // ceiling in the seeding test.
    GeoRowStartTest()
    {
        auto& table = wizardState.speakerTable;
        table.enabled = { true, true, false, true };
        table.isSub = { false, false, false, true };
        table.isHeight = { false, false, false, false };
        table.values = { 0.0f, 0.0f, 0.0f, 0.0f };
        table.names = { "Front One", "Front Two", "Three", "Sub" };
        wizardState.micInputChannel = 0;
        capture.headroomGain = 0.1f;
    }

    /** The start with the page's arguments; the start host's calls it made, log lines included. */
    std::vector<std::string> start (const juce::Array<juce::var>& args)
    {
        starter.start (args);
        // The exchange hands the recorded lines over and leaves the list empty, so each start is
        // judged on its own calls. The lists of the guards host and the row host are not emptied
        // here; tests that loop clear those themselves when they need to.
        return std::exchange (host.calls, {});
    }
    /** Whether the start went on to the row's first play (with no device rate, the quiet row host
        sees it give the row up at once). */
    bool firstPlayReached() { return std::count (rowCalls.begin(), rowCalls.end(), "rollBack") == 1; }
    static bool hasLine (const std::vector<std::string>& calls, const std::string& start)
    {
        // Searching backwards from position 0 can match only at the very beginning, so this is a
        // starts-with test, not a search through the line.
        return std::any_of (calls.begin(), calls.end(), [&] (const std::string& c) { return c.rfind (start, 0) == 0; });
    }

    // The declaration order matters, because members are built from top to bottom: the hosts and
    // states come first, then the guards and the row capture over them, and last the starter that
    // is given them all.
    RecordingStartHost host;
    RecordingGuardsHost guardsHost;
    std::vector<std::string> rowCalls;
    QuietGeoRowCaptureHost rowHost { rowCalls };
    Wizard::WizardState wizardState;
    Wizard::DeviceState device;
    Wizard::TimingState timing;
    Wizard::ListeningCaptureState capture;
    Wizard::GeometryRows geometry;
    Wizard::StartOffsetState startOffset;
    // The guards work on the same state objects the tests write to, so a test provokes a refusal
    // by changing a state and starting again, without rebuilding anything.
    Wizard::CaptureGuards guards { guardsHost, wizardState, device, timing, capture };
    Wizard::GeoRowCapture rowCapture { rowHost, geometry, startOffset };
    Wizard::GeoRowStart starter { host, guards, rowCapture, geometry, wizardState, capture, timing, startOffset };
};

// The parked channel 1 leads, then 0 and 3 follow in table order, and the disabled channel 2 is
// skipped. The 9 dB cross limit is kept as given, while the starting trim taken from it stops at 3
// dB.
TEST_F (GeoRowStartTest, ARowPlaysTheParkedSpeakerFirstThenEveryOtherEnabledOneAtTheStartingTrim)
{
    startOffset.running = true; // left over from an earlier start-offset capture
    // An arrival left by an earlier row. The start has to empty the list, or the new row would be
    // mixed with old arrivals.
    geometry.play().rowArrivals.add (juce::var (1));
    // The arguments are the parked channel, the standoff in millimetres and the cross limit in dB.
    // A fourth, the seeding flag, is left out here.
    const auto calls = start ({ 1, 250.0, 9.0 });

    const auto& row = rowCapture.state();
    EXPECT_EQ (row.geoPlays, juce::Array<int> ({ 1, 0, 3 }));
    EXPECT_EQ (row.geoPlayIsSub, juce::Array<bool> ({ false, false, true }));
    EXPECT_EQ (row.geoParkedChannel, 1);
    EXPECT_DOUBLE_EQ (row.geoStandoffMm, 250.0);
    EXPECT_EQ (row.geoRowSerial, 1);
    EXPECT_FLOAT_EQ (row.geoCrossLimitDb, 9.0f);
    // There is one trim per output in the table, four in all, although only three of them play.
    // Trims are indexed by channel, not by play.
    EXPECT_EQ (row.geoPlayTrimDb, std::vector<float> (4, 3.0f)) << "the start trim is at most +3 dB";
    // This has to stop the test on failure, because the next check indexes the vector.
    ASSERT_EQ (row.geoSuggestedTrimDb.size(), 4u);
    // NaN marks a channel without a suggestion yet. It compares unequal even to itself, so it
    // needs isnan instead of an equality check.
    EXPECT_TRUE (std::isnan (row.geoSuggestedTrimDb[0]));
    // The flag is still set although the row host has been asked to roll back, which is why the
    // looping tests clear it by hand before another start.
    EXPECT_TRUE (row.geoRowInProgress);
    EXPECT_FALSE (startOffset.running);
    EXPECT_TRUE (geometry.play().rowArrivals.isEmpty());
    EXPECT_TRUE (firstPlayReached());

    std::vector<std::string> requests;
    // Only info lines are dropped. An unexpected warning or error stays in the list and fails the
    // comparison below.
    std::copy_if (calls.begin(), calls.end(), std::back_inserter (requests), [] (const std::string& c) { return c.rfind ("info ", 0) != 0; });
    // The order is part of the check: the test sweep and the live locating end before the input is
    // chosen, and the ping is armed last, after the snapshot and the input level.
    EXPECT_EQ (requests, (std::vector<std::string> { "endTestSweep a nearfield row started", "stopLocating", "input 0", "snapshot 1", "clearNoMic",
                                                     "osLevel", "armPing" }));
    EXPECT_TRUE (hasLine (calls, "info WebWizard: GEO row start parked=1 (full-range) standoff=250.0mm plays=3 cross_limit=+9.0dB"));
    EXPECT_EQ (guardsHost.calls, (std::vector<std::string> { "followStream", "refreshRates", "rateState" }))
        << "the device's guard, then the session rate latched at the first capture";
}

// The limit is clamped to 0 to 24 dB, and the starting trim is the smaller of that and 3 dB. So 30
// gives 24 and 3, 2 gives 2 and 2, and -2 gives 0 and 0. A missing or non-numeric limit counts as
// 6.
TEST_F (GeoRowStartTest, TheCrossLimitIsClampedAndSetsTheStartingTrim)
{
    const struct
    {
        juce::var limit;
        float crossLimitDb, startTrimDb;
        // True only where the limit ends up at 0, since the start logs a note of its own for a row
        // with no room for automatic gain.
        bool noProbeNote;
    } cases[] = {
        { juce::var(), 6.0f, 3.0f, false },
        { juce::var ("loud"), 6.0f, 3.0f, false },
        { -2.0, 0.0f, 0.0f, true },
        { 2.0, 2.0f, 2.0f, false },
        { 30.0, 24.0f, 3.0f, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.limit.toString().toStdString());
        // An accepted start leaves this set, and without the reset the next case would be refused
        // as a measurement already in progress.
        rowCapture.state().geoRowInProgress = false;
        const auto calls = start ({ 0, 0.0, c.limit });
        EXPECT_FLOAT_EQ (rowCapture.state().geoCrossLimitDb, c.crossLimitDb);
        EXPECT_EQ (rowCapture.state().geoPlayTrimDb, std::vector<float> (4, c.startTrimDb));
        EXPECT_EQ (hasLine (calls, "info WebWizard: GEO row parked=0 auto-gain limit 0"), c.noProbeNote);
    }
}

// Seeding applies only when it is asked for and the last row was parked at the same speaker;
// otherwise every slot gets the plain 3 dB start.
TEST_F (GeoRowStartTest, ASeededRowStartsFromTheLastRowsSuggestionsWithinTheFloorAndCeiling)
{
    auto& row = rowCapture.state();
    row.geoLastRowSuggestedTrimDb = { 5.0f, 4.0f, 1.0f, 40.0f };
    row.geoLastRowParkedChannel = 1;
    // The second argument equals the 12 dB cross limit the cases pass, so the test works with the
    // ceiling that applies to these rows.
    const float ceiling = Wizard::geoTrimCeilingDb (capture.headroomGain, 12.0f);
    // These two checks protect the table: 40 must lie above the ceiling and 5 below it, or the
    // first case could not tell a clamped suggestion from one passed through.
    ASSERT_LT (ceiling, 40.0f);
    ASSERT_GT (ceiling, 5.0f);

    const struct
    {
        const char* name;
        int parked;
        bool seed;
        // In the seeded case 5 passes unchanged, the parked slot 1 ignores its 4 and stays at 3, 1
        // is raised to the floor of 3, and 40 is cut to the ceiling.
        std::vector<float> trims;
        // The count is 3 because slots 0, 2 and 3 were seeded. The disabled slot 2 is included and
        // the parked one is not.
        const char* seededNote;
    } cases[] = {
        { "seeded: the parked slot keeps the start trim", 1, true, { 5.0f, 3.0f, 3.0f, ceiling }, " seeded_from_last_row=3" },
        { "not asked", 1, false, { 3.0f, 3.0f, 3.0f, 3.0f }, nullptr },
        { "the last row was parked elsewhere", 0, true, { 3.0f, 3.0f, 3.0f, 3.0f }, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        row.geoRowInProgress = false;
        const auto calls = start ({ c.parked, 0.0, 12.0, c.seed });
        EXPECT_EQ (row.geoPlayTrimDb, c.trims);
        const bool noted = std::any_of (calls.begin(), calls.end(), [] (const std::string& l) { return l.find ("seeded_from_last_row") != std::string::npos; });
        EXPECT_EQ (noted, c.seededNote != nullptr);
        if (c.seededNote != nullptr)
            EXPECT_TRUE (std::any_of (calls.begin(), calls.end(), [&] (const std::string& l) { return l.find (c.seededNote) != std::string::npos; }));
    }
}

// The expected lists show how far each start got. A busy wizard is refused before live locating is
// stopped, while the engine, parked speaker and microphone refusals come after it. Only the last
// two of those also send the page a sweep end. A sweep still processing is refused without an
// error line.
TEST_F (GeoRowStartTest, ARefusedStartLeavesNoRowAndSaysWhy)
{
    // The escaped bytes are an em dash in UTF-8, spelled out so that the expected text does not
    // depend on the encoding of the source.
    const std::string ignored = "error WebWizard: recordGeoPosition ignored \xe2\x80\x94 a measurement is already in progress";
    const struct
    {
        const char* name;
        std::function<void (GeoRowStartTest&)> arrange;
        int parked;
        std::vector<std::string> calls;
    } cases[] = {
        { "a row in progress", [] (GeoRowStartTest& t) { t.rowCapture.state().geoRowInProgress = true; }, 0,
          { "endTestSweep a nearfield row started", ignored } },
        { "a listening position in progress", [] (GeoRowStartTest& t) { t.capture.listeningChannelIndex = 0; }, 0,
          { "endTestSweep a nearfield row started", ignored } },
        { "the last sweep still processing", [] (GeoRowStartTest& t) { t.guardsHost.processing = true; }, 0,
          { "endTestSweep a nearfield row started" } },
        { "no measurement engine", [] (GeoRowStartTest& t) { t.host.engine = false; }, 0,
          { "endTestSweep a nearfield row started", "stopLocating", "error WebWizard: recordGeoPosition \xe2\x80\x94 MeasurementManager not available" } },
        { "a disabled parked speaker", [] (GeoRowStartTest&) {}, 2,
          { "endTestSweep a nearfield row started", "stopLocating",
            "error WebWizard: recordGeoPosition \xe2\x80\x94 parked channel 2 is out of range or not enabled", "sweepEnd " } },
        { "a parked speaker past the table", [] (GeoRowStartTest&) {}, 7,
          { "endTestSweep a nearfield row started", "stopLocating",
            "error WebWizard: recordGeoPosition \xe2\x80\x94 parked channel 7 is out of range or not enabled", "sweepEnd " } },
        { "no microphone input", [] (GeoRowStartTest& t) { t.wizardState.micInputChannel = -1; }, 0,
          { "endTestSweep a nearfield row started", "stopLocating",
            "error WebWizard: recordGeoPosition \xe2\x80\x94 no microphone input channel selected", "sweepEnd " } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        rowCapture.state().geoRowInProgress = false;
        capture.listeningChannelIndex = -1;
        // Assigning a fresh host resets its flags and its list in place, so the guards go on using
        // the same object.
        guardsHost = RecordingGuardsHost();
        host.engine = true;
        wizardState.micInputChannel = 0;
        rowCalls.clear();
        // This runs after the resets, so each case differs from a startable wizard in one
        // condition only.
        c.arrange (*this);
        // Compared with its earlier value, not with false, because the first case begins with a
        // row running and the refusal must leave that row alone.
        const bool rowWasRunning = rowCapture.state().geoRowInProgress;
        // A refused start must not use up a row number.
        const int serial = rowCapture.state().geoRowSerial;

        EXPECT_EQ (start ({ c.parked, 100.0 }), c.calls);
        EXPECT_EQ (rowCapture.state().geoRowInProgress, rowWasRunning);
        EXPECT_EQ (rowCapture.state().geoRowSerial, serial);
        EXPECT_TRUE (rowCalls.empty());
    }
}

// In this table a row is refused exactly when the canonical mode is nearfield_left, the offset is
// not applied and the parked channel is not the known Left. The live mode alone changes nothing:
// clearing it does not lift the refusal, and setting it without a canonical match does not cause
// one.
TEST_F (GeoRowStartTest, ATwoDeviceMeasurementKeptOnItsLeftNearfieldMeasuresLeftFirst)
{
    const std::string leftFirst = "page onTimingRefLeftFirstRequired Measure your Left speaker first \xe2\x80\x94 it sets this session's timing reference.";
    const struct
    {
        const char* name;
        const char* liveMode;   // the live timing reference mode
        const char* canonical;  // the session's canonical reference mode; empty: none
        int leftReference;      // the Left reference's channel; -1: none known
        bool offsetApplied;
        int parked;
        // The two values are labels that the end of the loop turns into checks, not the message
        // itself.
        const char* refusal;    // the page's event line; null: the row starts
    } cases[] = {
        // A fresh session keeps no reference from before it: its rows go in any order, before
        // its own Left row and after it.
        { "a fresh session, before its Left row", "", "", 0, false, 1, nullptr },
        { "a fresh session timed by its own Left row, another parked", "nearfield_left", "", 0, false, 1, nullptr },
        { "a fresh session, no Left known", "nearfield_left", "", -1, false, 1, nullptr },
        // A kept Left reference (a resume, or a reopen of the device) owes Left first.
        { "kept Left reference, another parked", "nearfield_left", "nearfield_left", 0, false, 1, "leftFirst" },
        { "kept Left reference, Left itself parked", "nearfield_left", "nearfield_left", 0, false, 0, nullptr },
        { "the cross-session offset applied", "nearfield_left", "nearfield_left", 0, true, 1, nullptr },
        { "live mode cleared, the commit would still block", "", "nearfield_left", 0, false, 1, "leftFirst" },
        { "no Left known, the commit would block", "nearfield_left", "nearfield_left", -1, false, 1, "leftUnknown" },
        { "no Left known, the commit would not block", "nearfield_left", "loopback", -1, false, 1, nullptr },
        { "another timing reference", "loopback_marker", "loopback_marker", 0, false, 1, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        rowCapture.state().geoRowInProgress = false;
        rowCalls.clear();
        // The start and the guards each ask their own host about the pair, so both must give the
        // same answer.
        host.pair = true;
        guardsHost.pair = true;
        timing.timingReferenceMode = c.liveMode;
        timing.leftReferenceChannel = c.leftReference;
        timing.crossSessionOffsetApplied = c.offsetApplied;
        host.canonicalMode = c.canonical;

        const auto calls = start ({ c.parked, 0.0 });
        if (c.refusal == nullptr)
        {
            EXPECT_TRUE (rowCapture.state().geoRowInProgress);
            EXPECT_TRUE (firstPlayReached());
            continue;
        }
        EXPECT_FALSE (rowCapture.state().geoRowInProgress);
        EXPECT_TRUE (rowCalls.empty());
        // The checks below read the last two lines, so a shorter list has to end the test here.
        ASSERT_GE (calls.size(), 3u);
        // The message goes to the page before the sweep end, so it is the line before the last.
        EXPECT_EQ (calls.back(), "sweepEnd ");
        if (std::string (c.refusal) == "leftFirst")
            EXPECT_EQ (calls[calls.size() - 2], leftFirst);
        else
            EXPECT_TRUE (calls[calls.size() - 2].rfind ("page onTimingRefLeftFirstRequired Couldn't identify your Left speaker", 0) == 0)
                << calls[calls.size() - 2];
    }
}
} // namespace
} // namespace RezovErizo::Testing
