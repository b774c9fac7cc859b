// The stream watch on its own: which restarts are the wizard's own reopen, what each kind of
// restart asks of the rest of the wizard, the pair's owed clock check reported once per epoch,
// a stream start seen once, and the test sweep's end, with a host that records every request
// and the real device layer with nothing open.

#include "wizard/device_selection/stream_watch.h"

#include "support/fake_wizard_neighbours.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/geo_test_sweep_source.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records every request, in order, as one line each (telemetry with its detail, page events
    with one-line JSON); the session rate, the capture and the panel's hold are the test's. */
struct RecordingStreamHost final : Wizard::StreamWatchHost
{
    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { calls.push_back (hostPageLine (event, payload)); }
    int currentPage() const override { return page; }
    int sessionRateHz() const override { return sessionRate; }
    Capture captureInFlight() const override { return capture; }
    bool liveLocateRunning() const override { return liveLocate; }
    void abortCaptureInFlight (const char* reason) override { calls.push_back (std::string ("abort ") + reason); }
    void stopLocalizationForDeviceReopen() override { calls.push_back ("stopLocalization"); }
    void settleLoopbackForNewStream() override { calls.push_back ("settleLoopback"); }
    void forgetReopenRefusals() override { calls.push_back ("forgetRefusals"); }
    void refreshClockGateVerdict() override { calls.push_back ("refreshVerdict"); }
    bool releasedForRatePanel() const override { return released; }
    void takeDeviceRateSnapshot() override { calls.push_back ("snapshot"); }
    void pushSessionRateState (bool force) override { calls.push_back (force ? "rateState(force)" : "rateState"); }
    void sendDeviceStateTelemetry (const juce::String& event, const juce::String& phase, const juce::String& detail,
                                   const juce::var& extra, bool withSides) override
    {
        // The flag for the sides is recorded as a suffix, and `extra` goes to `reports` in the
        // same order as the telemetry lines, for checks of single fields.
        calls.push_back ("telemetry " + event.toStdString() + "/" + phase.toStdString() + ": " + detail.toStdString()
                         + (withSides ? " +sides" : ""));
        reports.push_back (extra);
    }
    juce::var powerEventsDiag() const override { return juce::Array<juce::var>(); }
    juce::var timerGapDiag() const override { return "gaps"; }
    void stopTimerIfIdle() override { calls.push_back ("stopTimerIfIdle"); }

    // Empties `calls` but not `reports`, so a test that looks at the reports of one step has to
    // clear them itself.
    std::vector<std::string> take() { return std::exchange (calls, {}); }

    std::vector<std::string> calls;
    std::vector<juce::var> reports;
    int page = 1;
    // 0 means no session rate, the default for the tests that do not set one.
    int sessionRate = 0;
    Capture capture;
    bool liveLocate = false;
    bool released = false;
};

class StreamWatchRulesTest : public ::testing::Test
{
protected:
    /** The stream's start count moves on by `times` starts. */
    void startStream (int times = 1) { CallbackDriver::start (devices.master(), times); }

    FakeDeviceManager devices;
    Wizard::WizardState wizardState;
    Wizard::GeometryRows geometry;
    Wizard::ClockGateRunState clockGate;
    Wizard::DeviceRecovery recovery;
    RecordingStreamHost host;
    // Declared last: it is built from the members above, which therefore have to be constructed
    // before it and outlive it.
    Wizard::StreamWatch watch { host, devices, wizardState, geometry, clockGate, recovery };
};

// What every `handleStreamRestart()` here asks for first, in this order, whether the restart is
// the wizard's own or the driver's.
const std::vector<std::string> restartPreamble { "forgetRefusals", "refreshVerdict" };

std::vector<std::string> after (std::vector<std::string> head, const std::vector<std::string>& tail)
{
    // `head` is a copy, so the shared preamble is left unchanged.
    head.insert (head.end(), tail.begin(), tail.end());
    return head;
}

TEST_F (StreamWatchRulesTest, EachRestartIsTheWizardsOwnReopenOnlyByOneFromTheEpochRecordedAtTheOpen)
{
    constexpr const char* duringCapture = "telemetry device_lost/recovery_reopen: audio stream restarted by the driver/OS "
                                          "during a capture +sides";
    struct Case
    {
        const char* name;
        // Also the number of starts made before the open, since the open records the current start
        // count.
        int openedAt; // the epoch the open recorded; -1: no open
        // A restart is the wizard's own when `previous` equals the recorded epoch and `epoch` is
        // one more. With 0 recorded, 0 to 1 is its own, while 0 to 2 is not, because a second
        // start came after the reopen's. With 3 recorded, 0 to 1 is not.
        int previous, epoch;
        int sessionRate;
        RecordingStreamHost::Capture capture;
        bool liveLocate, released;
        std::vector<std::string> expected; // after the preamble
    };
    // Without a session rate, nothing but the loopback's settling follows the preamble, and that
    // for a driver's restart alone. With one, both kinds abort the capture and tell the rate
    // state; a driver's restart adds the loopback and the localization in between, and the
    // telemetry if a capture was running and live locate was not. A release for the panel leaves
    // out the snapshot.
    const Case cases[] = {
        { "own reopen, no session: nothing follows", 0, 0, 1, 0, {}, false, false, {} },
        { "own reopen in a session: the capture ends, the rates are read again", 0, 0, 1, 48000, {}, false, false,
          { "abort deviceRestart", "snapshot", "rateState" } },
        { "own reopen while released for a panel: no snapshot", 0, 0, 1, 48000, {}, false, true,
          { "abort deviceRestart", "rateState" } },
        { "driver restart, no session: only the loopback's markers", -1, 0, 1, 0, {}, false, false, { "settleLoopback" } },
        { "two starts after the open are not the wizard's", 0, 0, 2, 0, {}, false, false, { "settleLoopback" } },
        { "an open recorded for another epoch is stale", 3, 0, 1, 0, {}, false, false, { "settleLoopback" } },
        { "driver restart in a session, nothing captured", -1, 4, 5, 48000, {}, false, false,
          { "abort deviceRestart", "settleLoopback", "stopLocalization", "snapshot", "rateState" } },
        { "driver restart during a position: reported", -1, 4, 5, 48000, { true, false }, false, false,
          { "abort deviceRestart", "settleLoopback", "stopLocalization", duringCapture, "snapshot", "rateState" } },
        { "driver restart during a nearfield row: reported", -1, 4, 6, 48000, { false, true }, false, false,
          { "abort deviceRestart", "settleLoopback", "stopLocalization", duringCapture, "snapshot", "rateState" } },
        { "driver restart during live locate: not reported", -1, 4, 5, 48000, { true, false }, true, false,
          { "abort deviceRestart", "settleLoopback", "stopLocalization", "snapshot", "rateState" } },
        { "a capture flag without a session is no capture", -1, 4, 5, 0, { true, true }, false, false, { "settleLoopback" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A watch and a device layer per case keep an epoch recorded by one case out of the next;
        // the host is the fixture's and is set again below.
        FakeDeviceManager freshDevices;
        Wizard::StreamWatch fresh { host, freshDevices, wizardState, geometry, clockGate, recovery };
        // For -1 the maximum gives zero starts, and as no open is reported below, no epoch is
        // recorded.
        CallbackDriver::start (freshDevices.master(), std::max (0, c.openedAt));
        if (c.openedAt >= 0)
            fresh.handleDeviceReopened();
        // Discards the requests made by the open itself, which would otherwise stand before the
        // preamble.
        host.take();
        host.reports.clear();
        host.sessionRate = c.sessionRate;
        host.capture = c.capture;
        host.liveLocate = c.liveLocate;
        host.released = c.released;

        fresh.handleStreamRestart (c.previous, c.epoch);
        EXPECT_EQ (host.take(), after (restartPreamble, c.expected));
        // Only the position and nearfield cases produce a report; the epochs are passed on as
        // received, such as 4 and 6 for a jump of two starts.
        if (! host.reports.empty())
        {
            EXPECT_EQ ((int) host.reports[0]["previous_epoch"], c.previous);
            EXPECT_EQ ((int) host.reports[0]["epoch"], c.epoch);
            EXPECT_EQ ((bool) host.reports[0]["geo_row"], c.capture.geoRow);
        }
    }
}

TEST_F (StreamWatchRulesTest, TheRecordOfAnOpenIsUsedUpByTheNextRestartWhateverItWas)
{
    watch.handleDeviceReopened(); // records epoch 0
    watch.handleStreamRestart (5, 6); // a driver's restart meanwhile
    host.take();
    // 0 to 1 matches the recorded 0 and would pass as the wizard's own reopen if the record still
    // stood.
    watch.handleStreamRestart (0, 1);
    EXPECT_EQ (host.take(), after (restartPreamble, { "settleLoopback" })) << "the record went with the first restart";
}

TEST_F (StreamWatchRulesTest, TheOpenClearsWhatTheOldStreamOwed)
{
    // Both flags are raised so that the open has something to clear: they belong to the stream it
    // replaces.
    clockGate.clockGateOwed = true;
    recovery.state().noMicSignalPending = true;
    // Three starts make the recorded epoch 3 rather than the initial 0, which is what 3 to 4 below
    // relies on.
    startStream (3);
    watch.handleDeviceReopened();
    EXPECT_EQ (host.take(), (std::vector<std::string> { "stopLocalization", "settleLoopback" }));
    EXPECT_FALSE (clockGate.clockGateOwed);
    EXPECT_FALSE (recovery.state().noMicSignalPending);

    watch.handleStreamRestart (3, 4);
    EXPECT_EQ (host.take(), restartPreamble) << "recorded at the open's start count";
}

TEST_F (StreamWatchRulesTest, AStreamStartIsFollowedOnceAndTheListenersFollowTheNewStream)
{
    startStream (2);
    // Takes the current count as already seen, so the two earlier starts are not followed as
    // restarts.
    watch.adoptCurrentStream();
    EXPECT_EQ (watch.streamEpoch(), 2);
    EXPECT_TRUE (host.take().empty()) << "the stream adopted is no restart";

    watch.followStreamStart();
    EXPECT_TRUE (host.take().empty()) << "no new start";

    const double stampBefore = watch.streamStartAwakeMs();
    startStream();
    watch.followStreamStart();
    EXPECT_EQ (watch.streamEpoch(), 3);
    EXPECT_EQ (host.take(), after (restartPreamble, { "settleLoopback" }));
    // Not strictly greater, because two stamps taken close together may read the same time.
    EXPECT_GE (watch.streamStartAwakeMs(), stampBefore) << "stamped again for the new stream";

    watch.followStreamStart();
    EXPECT_TRUE (host.take().empty()) << "seen once";
}

TEST_F (StreamWatchRulesTest, APairRestartWithoutAClockCheckOwesOneAndIsReportedOncePerEpoch)
{
    constexpr const char* report = "telemetry device_lost/recovery_reopen: stream restart (pair): no clock check, page 1 +sides";
    struct Step
    {
        int previous, epoch;
        bool capture, liveLocate;
        std::vector<std::string> expected;
        bool interrupted; // the report says which capture it interrupted
    };
    // The steps run on one watch and build on each other: the epoch is compared with the last
    // reported one for equality, not order. After 5, another 5 is silent; 6 and 7 are reported;
    // then 6 is reported again because it differs from 7.
    const Step steps[] = {
        { 4, 5, false, false, { "rateState", report }, false },
        { 4, 5, true, false, { "rateState" }, false }, // the same epoch again: owed, not reported
        { 5, 6, true, false, { "rateState", report }, true },
        { 6, 7, true, true, { "rateState", report }, false }, // live locate's own capture is no interruption
        { 5, 6, false, false, { "rateState", report }, false }, // an older epoch than the last is a new one
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE ("epoch " + std::to_string (s.epoch));
        // Reset for each step, so the check below proves that the debt is set even when the epoch
        // was reported before.
        clockGate.clockGateOwed = false;
        host.reports.clear();
        // The constant `true` says that the capture is a nearfield row. It reaches the report as
        // `capture_interrupted.geo_row`, and just when a capture ran and live locate did not: in
        // the first step it is true without a capture, and the report leaves the property out.
        watch.noteRestartWithoutClockCheck (s.previous, s.epoch, s.capture, true, s.liveLocate);
        EXPECT_TRUE (clockGate.clockGateOwed);
        EXPECT_EQ (host.take(), s.expected);
        if (host.reports.empty())
            continue;
        const auto& r = host.reports[0];
        EXPECT_EQ (r["reason"].toString(), "restart_no_pass");
        EXPECT_EQ (r["rig"].toString(), "pair");
        EXPECT_EQ ((int) r["previous_epoch"], s.previous);
        EXPECT_EQ ((int) r["epoch"], s.epoch);
        EXPECT_EQ (r["timer"].toString(), "gaps");
        EXPECT_EQ (r.hasProperty ("capture_interrupted"), s.interrupted);
        if (s.interrupted)
            EXPECT_TRUE ((bool) r["capture_interrupted"]["geo_row"]);
    }
}

TEST_F (StreamWatchRulesTest, ATestSweepEndsOnceAndOnlyTellsThePageWhenAsked)
{
    // With no sweep running, both ways of ending return without a log line or a page event,
    // although the page was asked for.
    watch.finishTestSweep ("nothing runs", true, true);
    watch.testSweepWatchdog();
    EXPECT_TRUE (host.take().empty()) << "no sweep: nothing ends";

    const int id = geometry.startTestSweep (2);
    // The last argument withholds the page event; the log line is then the sole request, without
    // `stopTimerIfIdle`. The plays read 0/0 because no sweep has been loaded.
    watch.finishTestSweep ("the wizard is closing", true, false);
    EXPECT_EQ (host.take(), (std::vector<std::string> { "log WebWizard: geoTestSweep STOP id=" + std::to_string (id)
                                                        + " parked=2 played=0/0 (the wizard is closing)" }));
    EXPECT_FALSE (geometry.testSweepActive());

    // Loaded with three plays; the device layer has nothing open, so the watchdog ends it.
    const int next = geometry.startTestSweep (0);
    juce::AudioBuffer<float> sweep (1, 16);
    sweep.clear();
    watch.testSweepSource().setSweep (sweep, sweep, { { 0, 1.0f, false }, { 1, 1.0f, false }, { 2, 1.0f, false } });
    watch.testSweepStarted (48000.0);
    // With nothing open, the first watchdog tick ends the sweep before a sample is rendered, hence
    // 0 of 3 played.
    watch.testSweepWatchdog();
    const auto idText = std::to_string (next);
    EXPECT_EQ (host.take(),
               (std::vector<std::string> { "log WebWizard: geoTestSweep STOP id=" + idText
                                               + " parked=0 played=0/3 (the audio device stopped)",
                                           "page onGeoTestSweepDone {\"test_id\": " + idText
                                               + ", \"parked_ch\": 0, \"stopped\": true}",
                                           "stopTimerIfIdle" }));
    EXPECT_EQ (watch.testSweepSource().getPlayCount(), 0) << "emptied once out of the mixer";

    watch.finishTestSweep ("again", true, true);
    EXPECT_TRUE (host.take().empty()) << "ended once";
}
} // namespace
} // namespace RezovErizo::Testing
