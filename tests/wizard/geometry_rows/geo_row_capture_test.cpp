// The nearfield row's capture alone with a recording host: a play's start, the first sweep's
// level gate, the cross plays' level probes in a single-take and a multi-take session, what a
// capture engine error does to the play, the row and a start-offset capture, and the row's clear.

#include "wizard/geometry_rows/geo_row_capture.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/clock/start_offset_state.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
/** Records every request that does something, in order, one line each (log lines by their
    level only: "log" for info, "log?" for the rest); the session's facts and the engine's
    recording are the test's. */
struct RecordingRowHost final : Wizard::GeoRowCaptureHost
{
    void log (int level, const juce::String&) override { calls.push_back (level == Wizard::WizardDebugLogger::info ? "log" : "log?"); }
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        calls.push_back ("page " + event.toStdString());
        payloads.push_back (payload);
    }
    void pushToPage (const juce::String& event) override { calls.push_back ("page " + event.toStdString()); }
    // The base gain of 0.1, which is -20 dB, from which the gain tests work out their expected
    // values.
    float headroomGain() const override { return 0.1f; }
    bool multiTakeSession() const override { return multiTake; }
    bool twoDevicePair() const override { return twoDevices; }
    bool engineAvailable() const override { return true; }
    // Hands out the host's own buffer, which has no samples until a level is set. The cases
    // without a recording rely on this: the pointer is valid but the buffer is empty.
    const juce::AudioBuffer<float>* engineRecording() const override { return &recording; }
    double deviceRateHz() const override { return rateHz; }
    void setDecisionHighPass (double cornerHz) override { calls.push_back ("highPass " + std::to_string ((int) cornerHz)); }
    void allowLongBaseline() override { calls.push_back ("longBaseline"); }
    ClockGateRefusal refuseIfClockGateMissing() override
    {
        calls.push_back ("clockGate");
        return clockGate;
    }
    void routeLoopbackThroughPair() override { calls.push_back ("loopbackMap"); }
    // The request is noted before the outcome is returned, so a refused start still appears in the
    // list of calls.
    bool startPlayCapture (int channel, const Wizard::GeoSweepSpec&, int takes, float gain) override
    {
        calls.push_back ("start " + std::to_string (channel) + " x" + std::to_string (takes));
        lastGain = gain;
        return engineStarts;
    }
    void finishRow() override { calls.push_back ("finishRow"); }
    void beginTakeSet() override { calls.push_back ("beginTakeSet"); }
    void applyRecordingBandHighPass (double cornerHz) override { calls.push_back ("band " + std::to_string ((int) cornerHz)); }
    void commitMultiTakeCapture (int channel) override { calls.push_back ("commit " + std::to_string (channel)); }
    // The continuation is kept and not run, which leaves it to the test to decide when the save is
    // finished.
    void saveRecording (int channel, std::function<void()> done) override
    {
        calls.push_back ("save " + std::to_string (channel));
        saved = std::move (done);
    }
    void resetTakeAnalysisState() override { calls.push_back ("resetTakes"); }
    void rollBackRow() override { calls.push_back ("rollBack"); }
    void pushSweepProcessing (const juce::String& reason) override { calls.push_back ("sweepEnd" + reason.toStdString()); }
    void archiveGeoRecords (int disposition) override { calls.push_back ("archive " + std::to_string (disposition)); }
    void armInputSilenceWatch() override { calls.push_back ("armSilenceWatch"); }
    void disarmInputSilenceWatch() override { calls.push_back ("disarmSilenceWatch"); }
    void startPoll (int periodMs) override { calls.push_back ("poll " + std::to_string (periodMs)); }

    /** The engine's recording peaks at this level. */
    void peakAt (double dbfs)
    {
        // A single sample out of 64 carries the level, so only a peak measurement finds it; an
        // average would come out far lower. At -12 dBFS the sample is 10^(-12 / 20), about 0.251.
        recording.setSize (1, 64);
        recording.clear();
        recording.setSample (0, 10, (float) std::pow (10.0, dbfs / 20.0));
    }

    // Hands over the calls and leaves the list empty, so each check sees just what happened since
    // the last one. The page payloads are not cleared by this.
    std::vector<std::string> take() { return std::exchange (calls, {}); }

    std::vector<std::string> calls;
    std::vector<juce::var> payloads;
    juce::AudioBuffer<float> recording;
    bool multiTake = false;
    bool twoDevices = false;
    double rateHz = 48000.0;
    // The default refuses nothing. Of its two flags the first means refused, and the second says
    // that the missing clock check is the reason.
    ClockGateRefusal clockGate;
    bool engineStarts = true;
    float lastGain = 0.0f;
    std::function<void()> saved; // the continuation of the last save
};

/** A row parked on channel 0 whose cross plays 1 and 2 start at the floor trim (+3 dB of a 6 dB limit). */
struct RowFixture
{
    // Play indices and channels are both 0, 1 and 2, so a 1 in the tests fits either meaning. The
    // state is that of a row already under way: play 0 is the parked one, play 1 is next and play
    // 2 is a sub.
    RowFixture()
    {
        auto& row = capture.state();
        row.geoRowInProgress = true;
        row.geoPlays = { 0, 1, 2 };
        row.geoPlayIndex = 1;
        row.geoParkedChannel = 0;
        row.geoCrossLimitDb = 6.0f;
        row.geoPlayTrimDb.assign (3, 3.0f);
        row.geoPlayIsSub = { false, false, true };
    }

    // The host, the geometry and the start-offset state come before the capture because it is
    // constructed with all three; members are initialised in the order of their declaration and
    // destroyed in reverse.
    RecordingRowHost host;
    Wizard::GeometryRows geometry;
    Wizard::StartOffsetState startOffset;
    Wizard::GeoRowCapture capture { host, geometry, startOffset };
};

TEST (GeoRowCaptureTest, TheFirstSweepMustPeakInTheBandOfItsDevicesOrTheRowEnds)
{
    // The full sequence for a sweep outside the band: log, archive, roll back, end the sweep, and
    // only then tell the page, by which time the row is already undone.
    const std::vector<std::string> cancelled { "log?", "archive 1", "rollBack", "sweepEnd", "page onGeoLevelOutOfRange" };
    struct Case
    {
        const char* name;
        double peakDbfs;
        bool twoDevices;
        bool startOffset;
        std::vector<std::string> calls;
        bool tooLow = false;
    };
    // The lower edge belongs to the band, as -18 dBFS passes and -19 dBFS doesn't. With two
    // devices the band lies lower, from -24 dBFS, so -20 passes there while -10, fine for a single
    // device, is too hot. A start-offset capture has only a floor of -60 dBFS and asks for no
    // silence watch when it passes.
    const std::vector<Case> cases {
        { "in the band", -12.0, false, false, { "armSilenceWatch" } },
        { "at its lower edge", -18.0, false, false, { "armSilenceWatch" } },
        { "below it", -19.0, false, false, cancelled, true },
        { "above it", -5.0, false, false, cancelled },
        { "below the single device's band, inside the pair's", -20.0, true, false, { "armSilenceWatch" } },
        { "inside the single device's band, above the pair's", -10.0, true, false, cancelled },
        { "a start-offset capture far below the band", -55.0, false, true, {} },
        { "a start-offset capture below its floor", -61.0, false, true, { "rollBack", "sweepEnd" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RowFixture f;
        f.host.twoDevices = c.twoDevices;
        f.startOffset.running = c.startOffset;
        f.host.peakAt (c.peakDbfs);
        // Whether the gate should pass follows from the expected calls: either none at all or the
        // arming of the silence watch. Every refusal begins with something else.
        const bool passes = c.calls.empty() || c.calls.front() == "armSilenceWatch";
        EXPECT_EQ (f.capture.passLevelGate (f.host.recording), passes);
        EXPECT_EQ (f.host.take(), c.calls);
        if (c.calls == cancelled)
        {
            ASSERT_EQ (f.host.payloads.size(), 1u);
            const auto& payload = f.host.payloads.front();
            EXPECT_EQ ((bool) payload["too_low"], c.tooLow);
            EXPECT_DOUBLE_EQ ((double) payload["band_min_dbfs"], c.twoDevices ? -24.0 : -18.0);
            // The suggested change is the distance to the target, -12 dBFS for one device and -18
            // dBFS for two. A peak at -19 dBFS asks for +7 dB and one at -5 dBFS for -7 dB; with
            // two devices a peak at -10 dBFS asks for -8 dB.
            EXPECT_NEAR ((double) payload["gain_delta_db"], (c.twoDevices ? -18.0 : -12.0) - c.peakDbfs, 1e-3);
        }
        // A refused start-offset capture reports its failure through the outcome and its detail
        // text, and the page receives no level message.
        if (c.startOffset && ! passes)
        {
            EXPECT_EQ (f.startOffset.outcomeKind, 8);
            EXPECT_EQ (f.startOffset.detail, "it peaked at -61.0 dBFS (below -60 dBFS) at 0 dB");
        }
    }
}

TEST (GeoRowCaptureTest, ACrossPlayIsProbedUntilASweepLandsInTheBandSaturatesOrTheCapIsHit)
{
    // Each step: the play's capture peaks at the level; the probe sweeps it again ("probe" and the
    // new trim, "capped" when the cap's fallback was told to the page) or keeps the sweep.
    struct Case
    {
        const char* name;
        std::vector<double> peaks;
        std::vector<std::string> steps;
    };
    // Trims start at +3 dB and can move only between that floor and the +6 dB limit. A peak of -24
    // dBFS calls for more than is left, so it stops at +6, and a second low peak there is accepted
    // because nothing more can be gained. In the last case the trim swings between both ends until
    // the fourth probe settles on +6, after which even a peak of -30 dBFS is kept.
    const std::vector<Case> cases {
        { "in the band at once: the first sweep is still a probe", { -12.0, -12.0 }, { "probe +3.0", "keep" } },
        { "too low, then in the band", { -24.0, -12.0 }, { "probe +6.0", "keep" } },
        { "too low at the ceiling: saturated", { -24.0, -24.0 }, { "probe +6.0", "keep" } },
        { "too hot at the floor: saturated at once", { -2.0 }, { "keep" } },
        { "never in the band: the fourth probe falls back to the best trim", { -24.0, -4.0, -24.0, -4.0, -30.0 },
          { "probe +6.0", "probe +3.0", "probe +6.0", "capped +6.0", "keep" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RowFixture f;
        std::vector<std::string> steps;
        // All peaks of a case go to the same fixture, so the trim and the count of probes carry
        // over from one step to the next.
        for (const double peak : c.peaks)
        {
            f.host.peakAt (peak);
            const bool resweep = f.capture.runAutoTrimProbe (1);
            const auto calls = f.host.take();
            bool capped = false;
            for (const auto& call : calls)
                capped = capped || call == "page onGeoAutoTrimCapped";
            // A probe that sweeps again must start the engine first and the polling last. Calls
            // before these two, such as log lines, are left open.
            if (resweep)
            {
                EXPECT_EQ (calls.back(), "poll 33");
                EXPECT_EQ (calls[calls.size() - 2], "start 1 x1");
            }
            steps.push_back (resweep ? juce::String ((capped ? "capped +" : "probe +") + juce::String (f.capture.currentTrimDb (1), 1)).toStdString()
                                     : "keep");
        }
        EXPECT_EQ (steps, c.steps);
    }
}

TEST (GeoRowCaptureTest, TheParkedPlayIsNeverProbedAndAMultiTakeSessionProbesOnceAtTwoTakes)
{
    RowFixture f;
    // The level is far below the band, so a probe would have reason to act; play 0 is still turned
    // down without a single request to the host.
    f.host.peakAt (-30.0);
    EXPECT_FALSE (f.capture.runAutoTrimProbe (0));
    EXPECT_TRUE (f.host.take().empty());

    f.host.multiTake = true;
    EXPECT_TRUE (f.capture.runAutoTrimProbe (1));
    // The probe itself runs with two takes here, where a single-take session uses one. The second
    // call below returns false although the level hasn't changed, so there is just one probe per
    // play.
    EXPECT_EQ (f.host.take(), (std::vector<std::string> { "log", "longBaseline", "start 1 x2", "poll 33" }));
    EXPECT_FLOAT_EQ (f.capture.currentTrimDb (1), 6.0f);
    EXPECT_FALSE (f.capture.runAutoTrimProbe (1)) << "the level decision runs after certification";
}

TEST (GeoRowCaptureTest, AnEngineErrorSweepsThePlayAgainOrGivesTheRowUp)
{
    // Both endings undo the row. The one for clipping also logs and, as its last step, gives the
    // page a hint, which an ordinary stream error doesn't.
    const std::vector<std::string> rowEnds { "rollBack", "sweepEnd" };
    const std::vector<std::string> rowEndsClipping { "log?", "rollBack", "sweepEnd", "page onClippingDetected" };
    struct Case
    {
        const char* name;
        const char* message;
        int play;
        float trimDb;
        int clipRun;
        int sweepsSpent;
        std::vector<std::string> calls;
        float trimAfterDb;
    };
    // The first clip in a run is repeated at the same trim, as it may have been a chance event.
    // The second lowers a raised trim from +6 to the +3 dB floor; at the floor there is nothing
    // left to lower and the row ends. Four sweeps already spent end it too, even on a first clip.
    // The parked play gets one repetition and no change of trim.
    const std::vector<Case> cases {
        { "not a clip", "stream stopped", 1, 3.0f, 0, 0, rowEnds, 3.0f },
        { "a cross play's first clip: a transient", "input clipping", 1, 3.0f, 0, 0, { "log?", "longBaseline", "start 1 x1", "poll 33" }, 3.0f },
        { "a second clip at a raised trim: lowered", "input clipping", 1, 6.0f, 1, 1, { "log?", "longBaseline", "start 1 x1", "poll 33" }, 3.0f },
        { "a second clip at the floor: the baseline clips", "input clipping", 1, 3.0f, 1, 1, rowEndsClipping, 3.0f },
        { "the play's budget spent", "input clipping", 1, 6.0f, 0, 4, rowEndsClipping, 6.0f },
        { "the parked play's first clip", "input clipping", 0, 0.0f, 0, 0, { "log?", "longBaseline", "start 0 x1", "poll 33" }, 0.0f },
        { "the parked play's second clip", "input clipping", 0, 0.0f, 1, 1, { "log?", "rollBack", "sweepEnd", "page onClippingDetected" }, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RowFixture f;
        f.capture.state().geoPlayIndex = c.play;
        f.capture.state().geoPlayTrimDb[(size_t) c.play] = c.trimDb;
        // Both counters are set as if earlier sweeps had already clipped or been repeated, so each
        // case needs just one error to reach its branch.
        f.geometry.play().clipRun = c.clipRun;
        f.geometry.play().trimSweepCount = c.sweepsSpent;
        f.capture.handleEngineError (c.message);
        EXPECT_EQ (f.host.take(), c.calls);
        EXPECT_FLOAT_EQ (f.capture.currentTrimDb (c.play), c.trimAfterDb);
    }

    // With no row in progress the error is ignored: nothing is rolled back and the page isn't
    // told.
    RowFixture idle;
    idle.capture.state().geoRowInProgress = false;
    idle.capture.handleEngineError ("input clipping");
    EXPECT_TRUE (idle.host.take().empty()) << "without a row the controller stops the position itself";
}

TEST (GeoRowCaptureTest, AClippingStartOffsetCaptureStepsItsLevelDownFourTimesThenFails)
{
    RowFixture f;
    f.host.multiTake = true;
    f.startOffset.running = true;
    f.capture.state().geoPlayIndex = 0;
    // Each clip takes off another 10 dB, so the offset runs -10, -20, -30, -40 dB and the play is
    // started again with two takes each time. The fifth clip finds no step left and ends the
    // capture at -40 dB.
    for (int step = 1; step <= 4; ++step)
    {
        f.capture.handleEngineError ("input clipping");
        EXPECT_EQ (f.host.take(), (std::vector<std::string> { "log", "longBaseline", "start 0 x2", "beginTakeSet", "poll 33" }));
        EXPECT_FLOAT_EQ (f.startOffset.levelOffsetDb, -10.0f * (float) step);
    }
    f.capture.handleEngineError ("input clipping");
    EXPECT_EQ (f.host.take(), (std::vector<std::string> { "rollBack", "sweepEnd" })) << "no clipping hint for a start-offset capture";
    EXPECT_EQ (f.startOffset.outcomeKind, 7);
    EXPECT_EQ (f.startOffset.detail, "it clipped at -40 dB with its 4 level steps spent");
}
TEST (GeoRowCaptureTest, APlayStartsAtItsTakesAndTrimOrTheRowEndsOrGivesUp)
{
    using Setup = std::function<void (RowFixture&)>;
    // The requests every start makes once it has a row, a play and a rate. The clock gate is the
    // last of them, so a refusal comes before the loopback is routed or the engine started.
    const std::vector<std::string> prepared { "log", "highPass 5000", "longBaseline", "clockGate" };
    // Appends a case's own calls to the common beginning. It works on a copy, so the cases can't
    // affect each other.
    const auto then = [&] (std::vector<std::string> tail) {
        auto calls = prepared;
        calls.insert (calls.end(), tail.begin(), tail.end());
        return calls;
    };
    // The default outcome of 11 equals the value set before each start, so a case that doesn't
    // name another one expects to find 11 afterwards.
    struct Case
    {
        const char* name;
        Setup setup;
        std::vector<std::string> calls;
        int startOffsetOutcome = 11;
    };
    // The number of takes follows from the probe: a cross play with room to trim starts with one
    // take, as it is to be probed first, while the parked play and a cross play with a limit of 0
    // dB start with two at once. The reason for a refusal is appended to "sweepEnd" without a
    // space, hence "sweepEndclockCheckNeeded". If the engine fails to start, no polling begins.
    const std::vector<Case> cases {
        { "no row any more", [] (auto& f) { f.capture.state().geoRowInProgress = false; }, {} },
        { "past the last play", [] (auto& f) { f.capture.state().geoPlayIndex = 3; }, { "finishRow" } },
        { "a start-offset capture past its play", [] (auto& f) { f.capture.state().geoPlayIndex = 3; f.startOffset.running = true; },
          { "log?", "rollBack", "sweepEnd" } },
        { "no device rate", [] (auto& f) { f.host.rateHz = 0.0; }, { "log?", "rollBack", "sweepEnd" } },
        { "a cross play in a single-take session", [] (auto&) {}, then ({ "loopbackMap", "start 1 x1", "poll 33" }) },
        { "a cross play in a multi-take session: probed first", [] (auto& f) { f.host.multiTake = true; },
          then ({ "loopbackMap", "start 1 x1", "beginTakeSet", "poll 33" }) },
        { "the parked play in a multi-take session", [] (auto& f) { f.host.multiTake = true; f.capture.state().geoPlayIndex = 0; },
          then ({ "loopbackMap", "start 0 x2", "beginTakeSet", "poll 33" }) },
        { "a cross play without room to trim", [] (auto& f) { f.host.multiTake = true; f.capture.state().geoCrossLimitDb = 0.0f; },
          then ({ "loopbackMap", "start 1 x2", "beginTakeSet", "poll 33" }) },
        { "the clock check is missing", [] (auto& f) { f.host.clockGate = { true, true }; },
          then ({ "rollBack", "sweepEndclockCheckNeeded" }) },
        { "the clock gate refuses otherwise", [] (auto& f) { f.host.clockGate = { true, false }; }, then ({ "rollBack", "sweepEnd" }) },
        { "a start-offset capture the clock gate refuses",
          [] (auto& f) { f.host.clockGate = { true, true }; f.startOffset.running = true; f.capture.state().geoPlayIndex = 0; },
          then ({ "rollBack", "sweepEndclockCheckNeeded" }), 5 },
        { "the engine does not start", [] (auto& f) { f.host.engineStarts = false; },
          then ({ "loopbackMap", "start 1 x1", "log?", "rollBack", "sweepEnd" }) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RowFixture f;
        f.startOffset.outcomeKind = 11;
        // The setup runs after the outcome has been seeded, so it could still replace that value;
        // it must come before the start, which reads the changed state.
        c.setup (f);
        f.capture.startPlay();
        EXPECT_EQ (f.host.take(), c.calls);
        EXPECT_EQ (f.startOffset.outcomeKind, c.startOffsetOutcome);
    }
}

TEST (GeoRowCaptureTest, APlaysGainIsTheLevelRaisedByItsTrimAndAParkedStartOffsetPlayIsLowered)
{
    RowFixture f;
    f.capture.startPlay();
    // The 3 dB trim multiplies the base gain by 10^(3 / 20), about 1.41, which gives 0.141.
    EXPECT_NEAR (f.host.lastGain, 0.1f * std::pow (10.0f, 3.0f / 20.0f), 1e-6);
    EXPECT_DOUBLE_EQ (f.capture.state().geoPlayLowEdgeHz, 5000.0);

    f.capture.state().geoPlayIndex = 0;
    f.startOffset.running = true;
    f.startOffset.levelOffsetDb = -10.0f;
    f.capture.startPlay();
    // The fixture also gives play 0 a trim of 3 dB, but the expected gain holds only the -10 dB
    // offset: 0.1 * 0.316 = 0.0316. The trim plays no part in a start-offset capture.
    EXPECT_NEAR (f.host.lastGain, 0.1f * std::pow (10.0f, -10.0f / 20.0f), 1e-6);

    f.capture.state().geoPlayIndex = 2; // the sub
    f.startOffset.running = false;
    f.capture.startPlay();
    // The sub is recognised by the flag of its play, and its sweep starts below the 5000 Hz edge
    // used for the other plays.
    EXPECT_TRUE (f.geometry.play().sweepIsSub);
    EXPECT_LT (f.capture.state().geoPlayLowEdgeHz, 5000.0);
}

TEST (GeoRowCaptureTest, ClearingTheRowLeavesNoPlaysNoTrimsAndTheStartOffsetLevelBack)
{
    RowFixture f;
    // Counters and offset are given non-zero values first, as zeros would prove nothing after the
    // clear.
    f.geometry.play().startOffsetLevelStep = 2;
    f.geometry.play().trimSweepCount = 3;
    f.startOffset.levelOffsetDb = -20.0f;
    f.capture.state().geoLastRowParkedChannel = 0;
    f.capture.clearRow();
    const auto& row = f.capture.state();
    EXPECT_FALSE (row.geoRowInProgress);
    EXPECT_EQ (row.geoPlayIndex, -1);
    EXPECT_EQ (row.geoParkedChannel, -1);
    EXPECT_TRUE (row.geoPlays.isEmpty());
    EXPECT_TRUE (row.geoPlayTrimDb.empty());
    EXPECT_EQ (row.geoLastRowParkedChannel, 0) << "what the last row suggested stays for the next";
    EXPECT_EQ (f.geometry.play().trimSweepCount, 0);
    EXPECT_EQ (f.geometry.play().startOffsetLevelStep, 0);
    EXPECT_FLOAT_EQ (f.startOffset.levelOffsetDb, 0.0f);
    // The silence watch has to be disarmed together with the row, and no other request reaches the
    // host: clearing neither rolls back nor tells the page.
    EXPECT_EQ (f.host.take(), (std::vector<std::string> { "disarmSilenceWatch" }));
}
TEST (GeoRowCaptureTest, ACapturedPlayIsBandLimitedAndCommittedOrSavedThenTheRowMovesOn)
{
    // Play 1 of the fixture's row, its trim settled so that no level probe runs; the row's next
    // play is 2.
    struct Case
    {
        const char* name;
        bool multiTake;
        bool recorded;
        bool startOffset;
        std::vector<std::string> calls; // up to the next play's start
        int playIndexAfter;
        bool nextPlayStarts;
    };
    // In a single-take session the row moves to play 2 by itself. In a multi-take session the
    // index stays at 1, because moving on is left to the commit, which this host only records.
    // With no recording an ordinary play is skipped, whereas a start-offset capture has nothing
    // else to offer and fails.
    const std::vector<Case> cases {
        { "single-take: saved, the next play after the save", false, true, false, { "band 120", "save 1", "archive 0" }, 2, true },
        { "multi-take: to the take commit, which moves the row", true, true, false, { "band 120", "commit 1" }, 1, false },
        { "multi-take without a recording: skipped", true, false, false, { "log?", "resetTakes" }, 2, true },
        { "a start-offset capture without a recording fails", true, false, true, { "log?", "rollBack", "sweepEnd" }, 1, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RowFixture f;
        f.host.multiTake = c.multiTake;
        // Without this, play 1 with its trim of 3 dB under a 6 dB limit would be probed again, and
        // the test would see a repeated sweep instead of a save or a commit.
        f.geometry.play().trimSettled = true;
        f.capture.state().geoPlayLowEdgeHz = 120.0;
        f.startOffset.running = c.startOffset;
        if (c.recorded)
            f.host.peakAt (-12.0);

        f.capture.playCaptured (1);
        // The stored continuation is taken out before it runs, so a further save made while it
        // runs would be kept and not wiped afterwards. Calling it plays the part of the finished
        // save.
        if (f.host.saved != nullptr)
            std::exchange (f.host.saved, nullptr)();

        auto calls = f.host.take();
        // A search limited to position 0 acts as a test for the beginning of the string, so any
        // number of takes matches. The space after the 2 keeps channels such as 20 from matching.
        const auto nextStart = std::find_if (calls.begin(), calls.end(), [] (const std::string& call) { return call.rfind ("start 2 ", 0) == 0; });
        EXPECT_EQ (nextStart != calls.end(), c.nextPlayStarts);
        // Only the first calls are compared, since a next play that starts adds requests of its
        // own. The smaller of the two sizes keeps the range inside the list when fewer calls were
        // made than expected.
        const auto ownCalls = std::vector<std::string> (calls.begin(), calls.begin() + std::min (calls.size(), c.calls.size()));
        EXPECT_EQ (ownCalls, c.calls);
        EXPECT_EQ (f.capture.state().geoPlayIndex, c.playIndexAfter);
        if (c.startOffset)
        {
            EXPECT_EQ (f.startOffset.outcomeKind, 11);
            EXPECT_EQ (f.startOffset.detail, "the capture completed with no recording");
        }
    }
}

TEST (GeoRowCaptureTest, TheRowsFirstSweepMeetsTheLevelGateBeforeItIsKept)
{
    RowFixture f;
    auto& row = f.capture.state();
    // The gate concerns the row's first sweep, so the index goes back to the parked play 0; the
    // fixture itself stands at play 1.
    row.geoPlayIndex = 0;
    f.host.peakAt (-60.0); // far below the band
    f.capture.playCaptured (0);
    const auto calls = f.host.take();
    // The sweep is rejected exactly once and before any save, so the gate has to be asked ahead of
    // the step that stores the recording.
    EXPECT_EQ (std::count (calls.begin(), calls.end(), "rollBack"), 1);
    EXPECT_EQ (std::count (calls.begin(), calls.end(), "save 0"), 0) << "a cancelled row keeps no recording";
}
} // namespace
} // namespace RezovErizo::Testing
