// The start-offset measurement on its own: which loudspeaker it measures, the order in which a row
// is set up (the timing reference saved before the row starts, the capture started last), and a
// result held until the sweep-processing notices queued before it have reached the page, with a
// host and session-timing hooks that record every request.

#include "wizard/clock/start_offset_measurement.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/session_files/session_files_state.h"
#include "wizard/clock/session_timing.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/clock/start_offset_state.h"
#include "wizard/shell/wizard_neighbours.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using Calls = std::vector<std::string>;

/** Records every request as one line (page events with one-line JSON); the capture flow's answers
    are the test's. */
struct RecordingStartOffsetHost final : Wizard::StartOffsetHost
{
    // Keeps a reference to the caller's list, so host calls and hook calls land in one sequence
    // whose order can be compared. The list has to outlive the host.
    explicit RecordingStartOffsetHost (Calls& sink) : calls (sink) {}

    void log (int, const juce::String& message) override { calls.push_back ("log " + message.toStdString()); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { calls.push_back (hostPageLine (event, payload)); }
    void pushToPage (const juce::String& event) override { calls.push_back ("page " + event.toStdString()); }
    void finishGeoTestSweep (const juce::String&) override { calls.push_back ("finishTestSweep"); }
    bool measurementInProgress() const override { return inProgress; }
    bool multiTakeSession() const override { return true; }
    bool leftNearfieldTimingRefInUse() const override { return leftInUse; }
    int leftChannelCandidate() const override { return candidate; }
    // The range is tested before the index is used, so a channel such as -1 or 7 answers as not
    // enabled.
    bool isEnabledSpeaker (int channel) const override { return channel >= 0 && channel < (int) enabled.size() && enabled[(size_t) channel]; }
    // The request is recorded whatever the answer. Answering true, as the row set-up test does, is
    // followed by the page's onLocalizationStopped event.
    bool releaseLiveLocate() override
    {
        calls.push_back ("releaseLiveLocate");
        return liveLocating;
    }
    bool stopLocalizationController() override { return false; }
    bool measurementSessionAvailable() const override { return true; }
    void setMeasurementInputChannel (int channel) override { calls.push_back ("input " + std::to_string (channel)); }
    void snapshotTimingReferenceForRow() override { calls.push_back ("snapshotTimingReference"); }
    void markGeoRowInProgress() override { calls.push_back ("rowInProgress"); }
    void latchSessionRateAtFirstCapture() override { calls.push_back ("latchRate"); }
    void loadGeoRowPlays (const Wizard::StartOffsetRow& row) override
    {
        calls.push_back ("plays " + std::to_string (row.plays.size()) + " parked " + std::to_string (row.parkedChannel));
    }

    Calls& calls;
    bool inProgress = false, leftInUse = true, liveLocating = false;
    int candidate = 0;
    std::vector<bool> enabled { true, true, true, false };
};

// Wires a real SessionTiming and StartOffsetMeasurement to the recording host, so a measurement
// runs through its whole set-up without audio. Starting a capture only adds a line to the list, so
// a test has to complete or clear a run itself.
class StartOffsetMeasurementTest : public ::testing::Test
{
protected:
    StartOffsetMeasurementTest()
    {
        // Channel 2 is enabled but a subwoofer, and channel 3 is not a subwoofer but disabled, so
        // each of them can be refused for one reason only.
        state.speakerTable.enabled = { true, true, true, false };
        state.speakerTable.isSub = { false, false, true, false };
        state.speakerTable.isHeight = { false, false, false, false };
        state.speakerTable.values = { 0.0f, 0.0f, 0.0f, 0.0f };
        state.speakerTable.names = { "Front Left", "Front Right", "Sub", "" };
        state.micInputChannel = 0;

        // The hooks capture the fixture and read its fields when they are called, so a test can
        // change storedLeft or queuedNotices after construction.
        auto& hooks = timing.hooks();
        hooks.leftTimingReferenceChannel = [this] { return storedLeft; };
        hooks.findLeftOutputChannel = [this] { return namedLeft; };
        hooks.queuedSweepNoticeCount = [this] { return queuedNotices; };
        hooks.captureJobsInFlight = [this] { return jobsInFlight; };
        hooks.pushSweepProcessing = [this] (const juce::String&) { calls.push_back ("sweepNotice"); };
        // False means the capture is not refused, so no test here stops at the device check.
        hooks.refuseCaptureIfDeviceUnusable = [] (const juce::String&) { return false; };
        hooks.resetGeoTakeLanesForRow = [this] { calls.push_back ("resetLanes"); };
        hooks.startGeoChannelCapture = [this] { calls.push_back ("startCapture"); };
    }

    /** The lines of the page's "onStartOffsetResult" events since the last call. */
    Calls results()
    {
        // The exchange below leaves the list empty, so a result is returned once, and the other
        // lines recorded up to then are dropped with it. What is kept of a line is its JSON
        // payload.
        Calls found;
        for (const auto& call : std::exchange (calls, {}))
            if (call.rfind ("page onStartOffsetResult", 0) == 0)
                found.push_back (call.substr (std::string ("page onStartOffsetResult ").size()));
        return found;
    }

    // Members are built in the order they are declared: the host binds to this list, and the
    // measurement to the host, the timing and the four states, so it has to come after them and is
    // destroyed before them.
    Calls calls;
    RecordingStartOffsetHost host { calls };
    Wizard::SessionTiming timing;
    Wizard::WizardState state;
    Wizard::GeometryRows geometry;
    Wizard::SessionFilesState files;
    Wizard::SpeakerRemovalState removal;
    Wizard::StartOffsetMeasurement measurement { host, timing, state, geometry, files, removal };
    // By default no Left is on record and channel 0 is found by its name, with no notices queued
    // and no jobs running.
    int storedLeft = -1, namedLeft = 0, queuedNotices = 0, jobsInFlight = 0;
};

const std::string busyResult = R"({"ok": false, "reason": "busy", "text": ""})";

// Each refused case carries the reason leftUnknown; the text tells whether no Left is known at all
// or one is known that cannot be measured. The first case shows that Left need not be channel 0.
TEST_F (StartOffsetMeasurementTest, OnlyAnEnabledFullRangeLeftIsMeasured)
{
    // The dash is written as its UTF-8 bytes, so the text has to go through fromUTF8; JUCE's plain
    // string constructor expects ASCII.
    const juce::String unknownText = juce::String::fromUTF8 (
        "Couldn't identify your Left speaker from the channel names. Rename your front-left channel to \"Left\" or \"L\" in the "
        "speaker configuration, then measure it first \xe2\x80\x94 it sets this session's timing reference.");
    const juce::String firstText = juce::String::fromUTF8 ("Measure your Left speaker first \xe2\x80\x94 it sets this session's timing reference.");
    struct Case
    {
        const char* name;
        int candidate, storedLeft, namedLeft;
        juce::String text; // empty: the row starts
    };
    const Case cases[] {
        { "an enabled main speaker", 1, 1, -1, {} },
        { "a subwoofer", 2, 2, -1, firstText },
        { "a disabled speaker", 3, -1, 3, firstText },
        { "outside the table", 7, -1, 7, firstText },
        { "no Left by record or name", -1, -1, -1, unknownText },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.candidate = c.candidate;
        storedLeft = c.storedLeft;
        namedLeft = c.namedLeft;
        const int serialBefore = timing.startOffsetRow().serial;
        measurement.measure();
        // Copied before results() empties the list, since the last recorded line is checked
        // further down.
        const auto recorded = calls;
        const auto reported = results();
        if (c.text.isEmpty())
        {
            EXPECT_TRUE (reported.empty());
            EXPECT_EQ (timing.startOffsetRow().serial, serialBefore + 1);
            EXPECT_EQ (timing.startOffsetRow().plays, std::vector<int> { c.candidate });
            EXPECT_EQ (recorded.back(), "startCapture");
            // The capture was only recorded, so nothing ends it; clearing the flag lets the next
            // case begin with no measurement running.
            timing.startOffset().running = false;
            continue;
        }
        // Encoding the text as JSON adds the outer quotes and escapes the ones around Left and L,
        // to match the recorded payload.
        auto text = juce::JSON::toString (c.text, true).toStdString();
        ASSERT_EQ (reported, Calls { R"({"ok": false, "reason": "leftUnknown", "text": )" + text + "}" });
        // A refused measurement must not use up a row serial, while a started one raises it by
        // exactly one.
        EXPECT_EQ (timing.startOffsetRow().serial, serialBefore);
        EXPECT_FALSE (timing.startOffset().running);
    }
}

TEST_F (StartOffsetMeasurementTest, TheRowIsSetUpWithTheTimingReferenceSavedBeforeItStarts)
{
    host.liveLocating = true;
    timing.state().crossSessionOffsetApplied = true;
    files.geoSpeakerRows.add ({});
    // JUCE's operator[] returns a copy of the element, so the row has to be edited through
    // getReference for the changes to reach the stored one.
    auto& row = files.geoSpeakerRows.getReference (0);
    row.channel = 0;
    row.measured = true;
    row.standoffMm = 812.34;

    measurement.measure();
    // The whole list is compared because its order matters: the reference is saved before the row
    // is marked in progress, and the capture starts only after the lanes, rate and plays are set.
    // The standoff of 812.34 is logged with one decimal.
    EXPECT_EQ (calls, (Calls { "finishTestSweep", "releaseLiveLocate", "page onLocalizationStopped", "input 0",
                               "snapshotTimingReference", "resetLanes", "rowInProgress", "latchRate", "plays 1 parked 0",
                               "log WebWizard: start-offset capture start - Left ch 0 (re-measure of a valid offset), "
                               "standoff 812.3 mm, level 0 dB",
                               "startCapture" }));
    EXPECT_TRUE (timing.startOffset().running);
    EXPECT_EQ (timing.startOffset().outcomeKind, 11) << "fails unless capture processing says otherwise";
}

TEST_F (StartOffsetMeasurementTest, AResultWaitsForTheNoticesQueuedBeforeIt)
{
    // The last sweep's jobs still run with two notices queued: the refusal follows both.
    jobsInFlight = 1;
    // This count stays at 2 when measure() pushes its own notice, because the hook only records
    // the call. The refusal is then released by the second delivery.
    queuedNotices = 2;
    measurement.measure();
    EXPECT_EQ (calls, (Calls { "finishTestSweep", "sweepNotice" }));
    calls.clear();
    measurement.noteSweepNoticeDelivered();
    EXPECT_TRUE (results().empty()) << "one notice is still ahead of it";
    measurement.noteSweepNoticeDelivered();
    EXPECT_EQ (results(), Calls { busyResult });
    measurement.noteSweepNoticeDelivered();
    EXPECT_TRUE (results().empty()) << "reported once";

    // A newer held result reports the one it replaces first: none is lost.
    measurement.completeCapture (11, {}, "first", 3);
    // The first result goes out at once although three notices were still ahead of it. Kind 11
    // becomes the reason "failed" and kind 0 becomes ok, while the details "first" and "second" do
    // not appear in the payload.
    measurement.completeCapture (0, {}, "second", 0);
    EXPECT_EQ (results(), Calls { R"({"ok": false, "reason": "failed", "text": ""})" });
    // Even with a countdown of 0 the second result waits for one delivery.
    measurement.noteSweepNoticeDelivered();
    EXPECT_EQ (results(), Calls { R"({"ok": true, "reason": "", "text": ""})" });

    // A measurement in progress is refused at once, even with notices queued.
    host.inProgress = true;
    // The running job and the two queued notices are still set from above, so a result that
    // arrives without any delivery shows that this refusal is not held back.
    measurement.measure();
    EXPECT_EQ (results(), Calls { busyResult });
}
} // namespace
} // namespace RezovErizo::Testing
