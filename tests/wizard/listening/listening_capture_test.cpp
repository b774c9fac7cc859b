// A listening position's capture and the capture status dispatch alone with a recording host:
// the refusals of a position's start in their order, what a start sets up, the channel loop's
// advance past a channel (also one that came back empty) and over a channel appended for a
// retry, the position's end, what an abort and a stop clear, and the page's progress.

#include "wizard/listening/capture_status_dispatch.h"
#include "wizard/listening/listening_capture.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records every request that does something, in order, one line each (log lines by their level
    only: "log" for info, "log?" for the rest); the guards' answers and the session's facts are the
    test's. */
struct RecordingHost final : Wizard::ListeningCaptureHost, Wizard::CaptureStatusHost
{
    // The text is dropped so that expectations don't hang on wording; an info level gives "log"
    // and other levels give "log?", which is how a test sees that a refusal was reported.
    void log (int level, const juce::String&) override { calls.push_back (level == Wizard::WizardDebugLogger::info ? "log" : "log?"); }
    // Turns the payload into one line: text in quotes, a double rounded to one decimal, and the
    // rest as single-line JSON, so a channel 3 becomes "page onMeasurementChannelStarted 3" and a
    // bool becomes "page onSweepProcessing true".
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        // Texts as they are, fractions with one decimal.
        const auto shown = payload.isString() ? "\"" + payload.toString() + "\""
                           : payload.isDouble() ? juce::String ((double) payload, 1)
                                                : juce::JSON::toString (payload, true);
        calls.push_back ("page " + event.toStdString() + " " + shown.toStdString());
    }
    void pushToPage (const juce::String& event) override { calls.push_back ("page " + event.toStdString()); }

    // The guards go through note, so the question is recorded even when the answer lets the start
    // go on; the order of the guards can then be read from the lines.
    bool refuseWhileBusy (const char* native) override { return note ("busy? " + std::string (native), busy); }
    bool refuseIfDeviceUnusable (const juce::String& what) override { return note ("device? " + what.toStdString(), deviceUnusable); }
    bool refuseIfClockGateMissing (const juce::String&) override { return note ("clockGate?", clockGateMissing); }
    bool clockGatePassMissing() const override { return passMissing; }
    int uploadGridHighWater() const override { return gridHighWater; }
    bool serverFileListUnknown() const override { return fileListUnknown; }
    void rebuildImportedPositions() override { calls.push_back ("rebuildImported"); }
    const std::vector<bool>& enabledOutputs() const override { return enabled; }
    const std::vector<bool>& subwooferOutputs() const override { return subs; }
    bool twoDevicePair() const override { return false; }
    double deviceRateHz() const override { return rateHz; }
    double preRollSeconds() const override { return 0.5; }
    // The exchange answers true once and then false, as a localization that has been stopped is no
    // longer running. The line is recorded in either case, so "stopLocalization" alone doesn't
    // mean that one ran; "page onLocalizationStopped" after it does.
    bool stopLocalizationIfRunning() override { return note ("stopLocalization", std::exchange (localizing, false)); }
    bool engineAvailable() const override { return engine; }
    void prepareEngineForPosition (bool multiTake, const Wizard::MultiTakeProfile*) override
    {
        calls.push_back (multiTake ? "engine multi-take" : "engine single-take");
    }
    void prepareEngineForChannel (float) override { calls.push_back ("engineLevel"); }
    bool startChannelMeasurement (int channel, int takes) override
    {
        calls.push_back ("start " + std::to_string (channel) + " x" + std::to_string (takes));
        return engineStarts;
    }
    void stopEngine() override { calls.push_back ("stopEngine"); }
    void switchEngineToMonitoring() override { calls.push_back ("monitoring"); }
    void routeLoopbackThroughPair() override { calls.push_back ("loopbackMap"); }
    void placeLoopbackMarker() override { calls.push_back ("loopbackMarker"); }
    void latchSessionRateAtFirstCapture() override { calls.push_back ("latchRate"); }
    void captureOsInputLevel() override { calls.push_back ("osLevel"); }
    void armInputSilenceWatch() override { calls.push_back ("armSilenceWatch"); }
    void disarmInputSilenceWatch() override { calls.push_back ("disarmSilenceWatch"); }
    void archiveListeningRecords (int disposition) override { calls.push_back ("archive " + std::to_string (disposition)); }
    bool processingBusy() const override { return jobsBusy; }
    void discardPendingTakes() override { calls.push_back ("discardTakes"); }
    void finishPositionRecording() override { calls.push_back ("finishPosition"); }
    void pushSweepProcessing (const juce::String& reason) override { calls.push_back ("sweepEnd " + reason.toStdString()); }
    void startPoll (int periodMs) override { calls.push_back ("poll " + std::to_string (periodMs)); }
    void stopPollIfIdle() override { calls.push_back ("stopPollIfIdle"); }

    juce::String captureRefusalReason() const override { return refusal; }
    bool engineHasRecording() const override { return recorded; }
    void handleMeasurementError (const juce::String& message) override { calls.push_back ("error " + message.toStdString()); }
    void dispatchGeoCapture (int channel) override { calls.push_back ("geoCapture " + std::to_string (channel)); }
    void rollBackGeoRow() override { calls.push_back ("rollBackRow"); }
    void processMultiTakeCapture (int channel) override
    {
        calls.push_back ("multiTake " + std::to_string (channel));
        if (onProcess)
            onProcess (channel);
    }
    void processSingleTakeCapture (int channel) override { calls.push_back ("singleTake " + std::to_string (channel)); }

    bool note (const std::string& line, bool answer)
    {
        calls.push_back (line);
        return answer;
    }
    std::vector<std::string> take() { return std::exchange (calls, {}); }

    std::vector<std::string> calls;
    bool busy = false, deviceUnusable = false, clockGateMissing = false, passMissing = false;
    int gridHighWater = 0;
    bool fileListUnknown = false, localizing = false, engine = true, engineStarts = true, jobsBusy = false;
    // Outputs 0 and 2 are enabled and 1 is not, so a position's channel list is { 0, 2 } and shows
    // that a gap is skipped.
    std::vector<bool> enabled { true, false, true };
    std::vector<bool> subs { false, false, false };
    double rateHz = 48000.0;
    juce::String refusal;
    bool recorded = true;
    // Runs inside processMultiTakeCapture and lets a test change the position's list while a
    // completion is being handled, as a retry does. Empty unless set.
    std::function<void (int)> onProcess;
};

// The members are built in the order they are declared: the host and the row come first because
// the capture and the dispatch are built on them, and state must follow the capture that it refers
// into. The dispatch and the tests thus work on the same state.
struct ListeningCaptureTest : ::testing::Test
{
    RecordingHost host;
    Wizard::GeoRowCaptureState row;
    Wizard::ListeningCapture capture { host, row };
    Wizard::ListeningCaptureState& state = capture.state();
    Wizard::CaptureStatusDispatch status { host, capture, row };

    /** A position under way over channels 0 and 2, the cursor on the first, the host's lines dropped. */
    void startPosition()
    {
        capture.recordPosition ({});
        ASSERT_EQ (state.listeningChannelIndex, 0);
        host.take();
    }
};

using Lines = std::vector<std::string>;

// Each case puts one obstacle in the way of an otherwise working start. The expected lines stop
// where the start gave up, so the table also fixes an order: a running position or row is checked
// before busy, busy before the device, and the outputs after localization was stopped.
TEST_F (ListeningCaptureTest, StartIsRefusedInOrderAndTellsThePageWhereItSays)
{
    const Lines untilDevice { "busy? recordPosition", "device? recordPosition" };
    const auto after = [&] (Lines tail) {
        Lines lines = untilDevice;
        lines.insert (lines.end(), tail.begin(), tail.end());
        return lines;
    };
    struct Case
    {
        const char* name;
        std::function<void (ListeningCaptureTest&)> arrange;
        Lines expected;
    };
    // The first two cases are refused before a guard is asked, so they show a lone "log?". A full
    // grid, here a high water of 99, and an unknown file list also end the page's sweep with an
    // empty reason and give it a text. The engine is checked before localization is stopped, the
    // outputs after it: with no output enabled "stopLocalization" already stands in the lines.
    const std::vector<Case> cases {
        { "a position runs", [] (ListeningCaptureTest& t) { t.state.listeningChannelIndex = 1; }, { "log?" } },
        { "a nearfield row runs", [] (ListeningCaptureTest& t) { t.row.geoRowInProgress = true; }, { "log?" } },
        { "processing or a removal", [] (ListeningCaptureTest& t) { t.host.busy = true; }, { "busy? recordPosition" } },
        { "device unusable", [] (ListeningCaptureTest& t) { t.host.deviceUnusable = true; }, untilDevice },
        { "grid full", [] (ListeningCaptureTest& t) { t.host.gridHighWater = 99; },
          after ({ "log?", "sweepEnd ",
                   "page onMeasurementRefused \"This measurement is full \xe2\x80\x94 it can't hold any more positions. Upload what you have, then start a new measurement for the rest.\"" }) },
        { "file list unknown", [] (ListeningCaptureTest& t) { t.host.fileListUnknown = true; },
          after ({ "log?", "sweepEnd ",
                   "page onMeasurementRefused \"Can't record yet \xe2\x80\x94 this measurement's saved recordings couldn't be listed, and a new one could overwrite them. Press Measure to try again; if it keeps failing, upload this measurement as it is and start a new one for the rest.\"",
                   "rebuildImported" }) },
        { "no engine", [] (ListeningCaptureTest& t) { t.host.engine = false; }, after ({ "log?" }) },
        { "no enabled output", [] (ListeningCaptureTest& t) { t.host.enabled.assign (3, false); }, after ({ "stopLocalization", "log?" }) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The three assignments overwrite the objects in place, so capture and status keep working
        // on them and nothing of the previous case is left.
        host = RecordingHost();
        state = Wizard::ListeningCaptureState();
        row = Wizard::GeoRowCaptureState();
        c.arrange (*this);
        // Read after arrange, which sets the cursor to 1 in the first case; a refusal has to leave
        // that running position's cursor where it is.
        const int cursorBefore = state.listeningChannelIndex;
        const int sequenceBefore = state.captureSequence;

        bool completed = false;
        capture.nativeRecordPosition ({}, [&] (const juce::var& value) { completed = value.isVoid(); });

        EXPECT_TRUE (completed); // the page's call ends also after a refusal
        EXPECT_EQ (host.take(), c.expected);
        EXPECT_EQ (state.listeningChannelIndex, cursorBefore);
        EXPECT_EQ (state.captureSequence, sequenceBefore);
    }
}

TEST_F (ListeningCaptureTest, StartSetsUpThePositionThenSweepsItsFirstChannel)
{
    host.localizing = true;
    // The file, the progress and the sequence number are leftovers of an earlier position: the
    // first two must be cleared by the start, the number carried on.
    state.positionRecordingFiles.add ("left/over.wav");
    state.listeningProgressHighWater = 40.0;
    state.captureSequence = 4;

    capture.recordPosition ({ juce::var ("extra") });

    // recordPosition itself gives the lines up to "loopbackMarker"; from "clockGate?" on they come
    // from startChannel, which a later channel runs again. The old takes are discarded before the
    // watch is armed and the sweep starts.
    EXPECT_EQ (host.take(), (Lines { "busy? recordPosition", "device? recordPosition", "stopLocalization", "page onLocalizationStopped",
                                     "engine multi-take", "discardTakes", "armSilenceWatch", "latchRate", "osLevel", "archive 7",
                                     "loopbackMarker", "clockGate?", "loopbackMap", "log", "engineLevel", "start 0 x2", "poll 33" }));
    EXPECT_EQ (state.positionType, "extra");
    EXPECT_EQ (state.listeningChannels, (juce::Array<int> { 0, 2 }));
    EXPECT_EQ (state.positionChannels, state.listeningChannels);
    EXPECT_EQ (state.listeningChannelIndex, 0);
    EXPECT_EQ (state.positionRoundSeq, 4);
    EXPECT_EQ (state.captureSequence, 5);
    EXPECT_TRUE (state.positionRecordingFiles.isEmpty());
    // Back to 0, or the new position's progress would be held at the old 40 until it had passed
    // it.
    EXPECT_EQ (state.listeningProgressHighWater, 0.0);
}

// startChannel is called directly here, without recordPosition, so the lines begin at the clock
// gate and the test has to fill the list and the cursor itself.
TEST_F (ListeningCaptureTest, AChannelsTakeCountComesFromItsSetAndTheSessionsMode)
{
    struct Case
    {
        const char* name;
        bool multiTake;
        double rateHz;
        bool underWay; // the channel's set already holds a take
        Lines startLines;
    };
    // Two takes need a fresh channel, multi-take mode and a rate with a multi-take row. At 12345
    // Hz there is no row, which is logged and falls back to one take; a channel under way gets one
    // more; in single-take mode one take is normal and nothing extra is logged.
    const std::vector<Case> cases {
        { "fresh multi-take channel", true, 48000.0, false, { "start 0 x2" } },
        { "rate with no multi-take row", true, 12345.0, false, { "log?", "start 0 x1" } },
        { "channel under way on one clock", true, 48000.0, true, { "start 0 x1" } },
        { "single-take session", false, 48000.0, false, { "start 0 x1" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host = RecordingHost();
        state = Wizard::ListeningCaptureState();
        state.multiTakeSessionMode = c.multiTake;
        host.rateHz = c.rateHz;
        if (c.underWay)
            capture.channelState (0).takeSet.excludedTotal = 1;
        state.listeningChannels = { 0 };
        state.listeningChannelIndex = 0;

        capture.startChannel();

        Lines expected { "clockGate?", "loopbackMap", "log", "engineLevel" };
        expected.insert (expected.end(), c.startLines.begin(), c.startLines.end());
        expected.push_back ("poll 33");
        EXPECT_EQ (host.take(), expected);
    }
}

TEST_F (ListeningCaptureTest, CompletionsAdvanceTheLoopOverARetriedChannelThenEndThePosition)
{
    startPosition();
    // The first completion of channel 2 asks for it again, as a retry does: appended to the list.
    bool retried = false;
    // The exchange is reached for channel 2 alone and answers false the first time, so the channel
    // is appended exactly once. Processing runs before the loop looks for its end: at cursor 1 of
    // { 0, 2 } the added entry makes the list three long, and the loop goes on instead of
    // finishing.
    host.onProcess = [&] (int channel) {
        if (channel == 2 && ! std::exchange (retried, true))
            state.listeningChannels.add (2);
    };

    status.completed (0);
    EXPECT_EQ (host.take(), (Lines { "multiTake 0", "clockGate?", "loopbackMap", "log", "engineLevel", "start 2 x2", "poll 33" }));
    status.completed (2);
    EXPECT_EQ (host.take(), (Lines { "multiTake 2", "clockGate?", "loopbackMap", "log", "engineLevel", "start 2 x2", "poll 33" }));
    EXPECT_EQ (state.listeningChannels, (juce::Array<int> { 0, 2, 2 }));

    // The last channel comes back with no recording: the loop moves past it, and the position
    // waits for the processing still running before it ends.
    host.recorded = false;
    host.jobsBusy = true;
    // No "multiTake 2" follows, since there is nothing to process; the page is told that
    // processing goes on, as the jobs are still busy.
    status.completed (2);
    EXPECT_EQ (host.take(), (Lines { "log?", "page onSweepProcessing true" }));
    EXPECT_TRUE (state.positionChannelsStarted);
    // The cursor stands one past the last entry, 3 for a list of three; it isn't -1, which would
    // mean that no position runs.
    EXPECT_EQ (state.listeningChannelIndex, 3);

    host.jobsBusy = false;
    capture.checkPositionComplete();
    EXPECT_EQ (host.take(), (Lines { "page onSweepProcessing false", "finishPosition" }));
}

TEST_F (ListeningCaptureTest, ACompletionIsRefusedOrRoutedBeforeTheListeningLoopSeesIt)
{
    startPosition();
    host.refusal = "samples lost";
    status.completed (0);
    EXPECT_EQ (host.take(), (Lines { "log?", "error capture checks failed: samples lost",
                                     "page onMeasurementRefused \"This recording could not be used: samples lost. Please check the audio interface and record this position again.\"" }));
    EXPECT_EQ (state.listeningChannelIndex, 0);

    host.refusal = {};
    // The position's cursor is still at 0 here, so this shows that a running row takes the
    // completion ahead of the listening loop.
    row.geoRowInProgress = true;
    status.completed (0);
    EXPECT_EQ (host.take(), (Lines { "geoCapture 0" }));
    EXPECT_EQ (state.listeningChannelIndex, 0);

    // A single-take session's completion with no position running does nothing.
    row.geoRowInProgress = false;
    state.multiTakeSessionMode = false;
    state.listeningChannelIndex = -1;
    status.completed (0);
    EXPECT_TRUE (host.take().empty());
}

// The three cases leave startChannel at different points, but the abort's own lines are the same;
// just the lines before them and the reason at the end differ.
TEST_F (ListeningCaptureTest, AnAbortEndsThePositionWithItsReason)
{
    struct Case
    {
        const char* name;
        bool clockGateMissing, passMissing, engineStarts;
        Lines expected;
    };
    const Lines aborted { "disarmSilenceWatch", "discardTakes", "monitoring", "stopPollIfIdle" };
    const auto with = [&] (Lines head, const char* end) {
        head.insert (head.end(), aborted.begin(), aborted.end());
        head.push_back (end);
        return head;
    };
    // The reason "clockCheckNeeded" is sent when the pass is what the gate misses; otherwise it is
    // empty. An engine that refuses has been asked already, so "start 0 x2" stands before the
    // abort, and "poll 33" doesn't appear because the poll begins after a successful start.
    const std::vector<Case> cases {
        { "clock check needed", true, true, true, with ({ "clockGate?" }, "sweepEnd clockCheckNeeded") },
        { "clock gate refused otherwise", true, false, true, with ({ "clockGate?" }, "sweepEnd ") },
        { "engine does not start", false, false, false,
          with ({ "clockGate?", "loopbackMap", "log", "engineLevel", "start 0 x2", "log?" }, "sweepEnd ") },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host = RecordingHost();
        state = Wizard::ListeningCaptureState();
        host.clockGateMissing = c.clockGateMissing;
        host.passMissing = c.passMissing;
        host.engineStarts = c.engineStarts;
        state.listeningChannels = { 0, 2 };
        state.listeningChannelIndex = 0;

        capture.startChannel();

        EXPECT_EQ (host.take(), c.expected);
        EXPECT_EQ (state.listeningChannelIndex, -1);
        EXPECT_TRUE (state.listeningChannels.isEmpty());
    }
}

TEST_F (ListeningCaptureTest, AStopDeletesThePositionsFilesAndEndsIt)
{
    const auto written = uniqueTempChild ("listening-stop", ".wav");
    ASSERT_TRUE (written.replaceWithText ("take"));
    startPosition();
    // Added after startPosition, because a start empties this list.
    state.positionRecordingFiles.add (written.getFullPathName());
    state.positionRecordingFiles.add ("relative/not-touched.wav");

    status.stopped();

    // Unlike an abort, a stop halts the engine before it returns to monitoring, and it archives
    // the records with the same disposition as the start.
    EXPECT_EQ (host.take(), (Lines { "disarmSilenceWatch", "stopEngine", "discardTakes", "archive 7", "stopPollIfIdle", "monitoring",
                                     "sweepEnd " }));
    EXPECT_FALSE (written.existsAsFile());
    EXPECT_TRUE (state.positionRecordingFiles.isEmpty());
    EXPECT_EQ (state.listeningChannelIndex, -1);
    EXPECT_TRUE (state.listeningChannels.isEmpty());

    // A stop with nothing running stops nothing; a row's stop rolls the row back.
    status.stopped();
    EXPECT_TRUE (host.take().empty());
    row.geoRowInProgress = true;
    status.stopped();
    EXPECT_EQ (host.take(), (Lines { "rollBackRow", "sweepEnd " }));
}

TEST_F (ListeningCaptureTest, ProgressNeverGoesBackAndStaysBelowTheEnd)
{
    startPosition();
    struct Step
    {
        int cursor;
        double fraction;
        const char* sent;
    };
    // With two channels the progress is (cursor + fraction) / 2 in percent: cursor 0 at 0.5 gives
    // 25 and cursor 1 at 0.0 gives 50. The third step works out to 45 but stays at the 50 already
    // sent. The fourth would be 99.5 and the last 100; both are held at 99.
    const std::vector<Step> steps {
        { 0, 0.5, "25.0" }, { 1, 0.0, "50.0" }, { 0, 0.9, "50.0" }, { 1, 0.99, "99.0" }, { 1, 1.0, "99.0" },
    };
    for (const auto& step : steps)
    {
        state.listeningChannelIndex = step.cursor;
        status.progress (step.fraction);
        EXPECT_EQ (host.take(), (Lines { std::string ("page onMeasurementProgress ") + step.sent }));
    }
    state.listeningChannelIndex = -1;
    status.progress (0.5);
    EXPECT_TRUE (host.take().empty());
}

TEST_F (ListeningCaptureTest, TheListeningSettingsAreClampedAndLogged)
{
    struct Case
    {
        juce::var asked;
        double seconds;
    };
    // The delay is kept between 1 and 30 seconds: 0.2 becomes 1, 90 becomes 30 and 12.5 stays. NaN
    // compares false with both limits, so an ordinary clamp may let it pass; it has to end at 1.
    for (const auto& c : std::vector<Case> { { 0.2, 1.0 }, { 12.5, 12.5 }, { 90.0, 30.0 }, { std::nan (""), 1.0 } })
    {
        capture.nativeSetPreSweepDelay ({ c.asked }, [] (const juce::var&) {});
        EXPECT_EQ (state.preSweepDelaySeconds, c.seconds);
    }
    capture.nativeSetPositionType ({ juce::var ("sub") }, [] (const juce::var&) {});
    EXPECT_EQ (state.positionType, "sub");
    status.started (3, false);
    // With true as the second argument the page isn't told of the channel, so the lines name 3 but
    // not 4.
    status.started (4, true);
    EXPECT_EQ (host.take(), (Lines { "log", "log", "log", "log", "log", "page onMeasurementChannelStarted 3" }));
}
} // namespace
} // namespace RezovErizo::Testing
