// The geometry test sweep: its plan (play order, boosts, seeded trims, skipped outputs), its
// sweeps, and its start, refusals and end on a controller whose device layer is the real one
// over a simulated world.

#include "../../wizard/shell/simulated_controller_test.h"

#include "wizard/capture_flow/geo_test_plan.h"
#include "wizard/device_selection/device_loss_reports.h"
#include "wizard/device_selection/device_state_telemetry.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/localization/live_localization.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/capture_flow/sensitivity_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using Controller = Wizard::WebWizardController;
using Probe = ControllerProbe;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

double dbOf (double gain)
{
    return 20.0 * std::log10 (gain);
}

Wizard::GeoTestPlanInput fourSpeakers (int parked, double limitDb)
{
    Wizard::GeoTestPlanInput in;
    in.parkedChannel = parked;
    in.limitDb = limitDb;
    in.headroomGain = 0.1f;
    in.enabled = { true, true, true, true };
    in.isSub = { false, false, false, true };
    in.activeOutputs = 4;
    return in;
}

TEST (GeoTestPlan, CrossPlaysStartAtTheLowerOfTheLimitAndThreeDecibels)
{
    struct Case
    {
        double limit;
        float expectedLimit, crossBoost;
    };
    for (const auto& c : { Case { std::nan (""), 6.0f, 3.0f }, Case { 1.0, 1.0f, 1.0f }, Case { 40.0, 24.0f, 3.0f },
                           Case { -5.0, 0.0f, 0.0f }, Case { std::numeric_limits<double>::infinity(), 6.0f, 3.0f } })
    {
        SCOPED_TRACE (c.limit);
        const auto plan = Wizard::planGeoTestSweep (fourSpeakers (1, c.limit));
        EXPECT_EQ (plan.limitDb, c.expectedLimit);
        ASSERT_EQ (plan.plays.size(), 4u);
        EXPECT_EQ (plan.plays[0].outputChannel, 1) << "the parked loudspeaker plays first";
        EXPECT_NEAR (dbOf (plan.plays[0].gain), -20.0, 1e-4);
        for (size_t i = 1; i < 4; ++i)
            EXPECT_NEAR (dbOf (plan.plays[i].gain), -20.0 + c.crossBoost, 1e-4) << i;
        EXPECT_EQ (plan.plays[1].outputChannel, 0);
        EXPECT_EQ (plan.plays[3].outputChannel, 3);
        EXPECT_TRUE (plan.plays[3].useSubSweep);
        EXPECT_FALSE (plan.plays[1].useSubSweep);
        EXPECT_TRUE (plan.needsHfSweep && plan.needsSubSweep);
        EXPECT_FALSE (plan.seeded);
    }
}

TEST (GeoTestPlan, TrimsOfTheLastRowApplyOnlyWhenItWasParkedOnTheSameChannel)
{
    auto in = fourSpeakers (0, 24.0);
    in.lastRowParkedChannel = 0;
    in.lastRowSuggestedTrimDb = { 5.0f, 22.0f, 1.0f, nan };
    auto plan = Wizard::planGeoTestSweep (in);
    EXPECT_TRUE (plan.seeded);
    EXPECT_EQ (plan.upperDb, 20.0f) << "no more than full scale at -20 dB";
    ASSERT_EQ (plan.plays.size(), 4u);
    EXPECT_NEAR (dbOf (plan.plays[1].gain), 0.0, 1e-4) << "22 dB seeded, capped at the upper 20";
    EXPECT_NEAR (dbOf (plan.plays[2].gain), -17.0, 1e-4) << "1 dB seeded, raised to the lower 3";
    EXPECT_NEAR (dbOf (plan.plays[3].gain), -17.0, 1e-4) << "not measured: the lower 3";
    EXPECT_EQ (plan.descriptions, " 0(hf,parked,gain=-20.0dBFS) 1(hf,total=+20.0dB,gain=0.0dBFS) 2(hf,total=+3.0dB,gain=-17.0dBFS)"
                                  " 3(sub,total=+3.0dB,gain=-17.0dBFS)");

    // A louder playback level: every gain stays at or below full scale.
    in.headroomGain = 0.5f;
    plan = Wizard::planGeoTestSweep (in);
    for (const auto& play : plan.plays)
        EXPECT_LE (play.gain, 1.0f);

    in.headroomGain = 0.1f;
    in.lastRowParkedChannel = 2;
    plan = Wizard::planGeoTestSweep (in);
    EXPECT_FALSE (plan.seeded);
    EXPECT_NEAR (dbOf (plan.plays[1].gain), -17.0, 1e-4);
}

TEST (GeoTestPlan, ChannelsBeyondTheActiveOutputsAreSkippedAndTheSweepsFollowTheKinds)
{
    Wizard::GeoTestPlanInput in;
    in.parkedChannel = 0;
    in.limitDb = 6.0;
    in.enabled = { true, true, false, true, true, true, true, true };
    in.isSub = std::vector<bool> (8, false);
    in.activeOutputs = 6;
    auto plan = Wizard::planGeoTestSweep (in);
    EXPECT_EQ (plan.skipped, " 6 7");
    EXPECT_EQ (plan.plays.size(), 5u) << "0, 1, 3, 4 and 5";
    EXPECT_TRUE (plan.needsHfSweep);
    EXPECT_FALSE (plan.needsSubSweep);

    in.isSub = std::vector<bool> (8, true);
    in.startOffsetCaptureActive = true;
    in.startOffsetLevelDb = 4.0f;
    plan = Wizard::planGeoTestSweep (in);
    EXPECT_FALSE (plan.needsHfSweep);
    EXPECT_TRUE (plan.needsSubSweep);
    EXPECT_NEAR (dbOf (plan.plays[0].gain), -16.0, 1e-4) << "the start-offset level rides on the parked play";
}

TEST (GeoTestPlan, SweepsAreTheCapturesBandsWithShortSilences)
{
    struct Case
    {
        bool sub;
        double rate;
        Wizard::GeoSweepSpec expected;
    };
    for (const auto& c : { Case { false, 96000.0, { 0, 5000.0, 48000.0, 33600, 0.005, 0.005, 0.3, 0.3 } },
                           Case { true, 44100.0, { 1, 10.0, 2000.0, 52920, 0.1, 0.015, 0.3, 0.3 } } })
    {
        SCOPED_TRACE (c.sub ? "sub" : "hf");
        const auto sweep = Wizard::geoTestSweepSpec (c.sub, c.rate);
        const auto& e = c.expected;
        EXPECT_EQ (std::make_tuple (sweep.kind, sweep.fStart, sweep.fEnd, sweep.sweepSamples),
                   std::make_tuple (e.kind, e.fStart, e.fEnd, e.sweepSamples));
        EXPECT_EQ (std::make_tuple (sweep.fadeInSeconds, sweep.fadeOutSeconds, sweep.preSilenceSeconds, sweep.postSilenceSeconds),
                   std::make_tuple (e.fadeInSeconds, e.fadeOutSeconds, e.preSilenceSeconds, e.postSilenceSeconds));
    }

    bool tooLow = false;
    EXPECT_TRUE (Wizard::MeasurementManager::generateCustomGeoSweep (Wizard::geoTestSweepSpec (false, 10000.0), nullptr, &tooLow, 10000.0)
                 == nullptr);
    EXPECT_TRUE (tooLow) << "5000 Hz is not below half of 10000 Hz";
}

/** A controller with sweep resources (so that it has a measurement manager) over the real device
    layer on a simulated world. */
class GeoTestSweepTest : public SimulatedControllerTest
{
protected:
    /** Opens a simulated interface of two inputs and `outputs` outputs at the rate, with a speaker
        table of `rows` enabled rows (the last `subs` of them subwoofers). */
    bool open (int outputs, int rows, int subs = 0, double rate = 48000.0)
    {
        auto device = simulatedDevice ("Interface A", 2, outputs, "uidA");
        device.rateRanges = { { rate, rate } };
        device.nominalRate = rate;
        start ({ device }, true);
        if (! select ("uidA"))
            return false;
        runOnMessageThread ([&] {
            auto& table = harness->state.speakerTable;
            table.enabled.assign ((size_t) rows, true);
            table.isSub.assign ((size_t) rows, false);
            for (int i = rows - subs; i < rows; ++i)
                table.isSub[(size_t) i] = true;
            table.isHeight.assign ((size_t) rows, false);
        });
        harness->clearScripts();
        return true;
    }

    int startTest (juce::Array<juce::var> args)
    {
        const auto answers = harness->call ("geoTestSweep", args);
        return answers.size() == 1 ? (int) answers[0] : -1;
    }

    /** Calls a native from inside a message-thread turn: the steps that must follow the start
        before the watchdog's next tick run in the same turn. */
    juce::var callHere (const char* name, juce::Array<juce::var> args = {})
    {
        juce::var answer ("not answered");
        harness->native (name) (args, [&] (const juce::var& result) { answer = result; });
        return answer;
    }

    int lines (const juce::String& prefix) const { return harness->linesStartingWith (prefix); }
};

TEST_F (GeoTestSweepTest, PlaysEachLoudspeakerOnceBackToBackAtItsPlannedGain)
{
    ASSERT_TRUE (open (8, 3, 1));
    // The source as the audio thread renders it (time stands still in the simulated world, so
    // only the test renders it), in the start's own turn so that the watchdog sees it progress.
    const int hfTotal = 45600, subTotal = 86400; // 0.95 s and 1.8 s at 48 kHz
    const int total = 2 * hfTotal + subTotal;
    juce::AudioBuffer<float> out (8, total);
    out.clear();
    onController ([&] (Controller& c) {
        EXPECT_EQ ((int) callHere ("geoTestSweep", { 0 }), 1);
        auto* source = Probe::streamWatch (c).geoTestSweepSource.get();
        ASSERT_NE (source, nullptr);
        for (int at = 0; at < total; at += 512)
        {
            juce::AudioSourceChannelInfo info (&out, at, std::min (512, total - at));
            source->getNextAudioBlock (info);
        }
        Probe::geoTestSweepWatchdog (c);
    });
    EXPECT_EQ (lines ("WebWizard: geoTestSweep START id=1 parked=0 limit=+6.0dB (upper +6.0dB) seeded=no plays=3: "
                      "0(hf,parked,gain=-20.0dBFS) 1(hf,total=+3.0dB,gain=-17.0dBFS) 2(sub,total=+3.0dB,gain=-17.0dBFS)"),
               1);

    const std::vector<double> gains { 0.1, 0.1 * std::pow (10.0, 3.0 / 20.0), 0.1 * std::pow (10.0, 3.0 / 20.0) };
    const std::vector<std::pair<int, int>> spans { { 0, hfTotal }, { hfTotal, 2 * hfTotal }, { 2 * hfTotal, total } };
    for (int ch = 0; ch < 3; ++ch)
    {
        SCOPED_TRACE (ch);
        const auto [from, to] = spans[(size_t) ch];
        const double peak = out.getMagnitude (ch, from, to - from);
        const double expectedDb = dbOf (0.3535533905932738 * gains[(size_t) ch]);
        if (ch < 2)
            EXPECT_NEAR (dbOf (peak), expectedDb, 0.1);
        else // the sub sweep's 10 Hz high-pass rings above the sweep's own peak as it starts
            EXPECT_GT (dbOf (peak), expectedDb - 0.1);
        if (from > 0)
            EXPECT_EQ (out.getMagnitude (ch, 0, from), 0.0f) << "nothing before its turn";
        if (to < total)
            EXPECT_EQ (out.getMagnitude (ch, to, total - to), 0.0f) << "nothing after its turn";
    }
    for (int ch = 3; ch < 8; ++ch)
        EXPECT_EQ (out.getMagnitude (ch, 0, total), 0.0f) << ch;

    const auto progress = harness->events ("onGeoTestSweep");
    ASSERT_EQ (progress.size(), 3u);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ ((int) progress[(size_t) i]["test_id"], 1);
        EXPECT_EQ ((int) progress[(size_t) i]["out_ch"], i);
        EXPECT_EQ ((int) progress[(size_t) i]["idx"], i);
        EXPECT_EQ ((int) progress[(size_t) i]["total"], 3);
    }
    const auto done = harness->events ("onGeoTestSweepDone");
    ASSERT_EQ (done.size(), 1u);
    EXPECT_FALSE ((bool) done[0]["stopped"]);
    EXPECT_EQ ((int) done[0]["parked_ch"], 0);
}

TEST_F (GeoTestSweepTest, RefusalsAnswerZeroWithOneWarningAndStartNothing)
{
    ASSERT_TRUE (open (6, 8));
    runOnMessageThread ([&] { harness->state.speakerTable.enabled[5] = false; });
    struct Case
    {
        const char* what;
        juce::Array<juce::var> args;
        std::function<void (Controller&)> setUp;
        juce::String line;
    };
    const auto none = [] (Controller&) {};
    const std::vector<Case> cases {
        { "parked as a string", { "2" }, none, "WebWizard: geoTestSweep refused (parked=-1): parked channel is out of range or not enabled" },
        { "no parked channel", {}, none, "WebWizard: geoTestSweep refused (parked=-1): parked channel is out of range or not enabled" },
        { "negative", { -3 }, none, "WebWizard: geoTestSweep refused (parked=-1): parked channel is out of range or not enabled" },
        { "beyond the table", { 9 }, none, "WebWizard: geoTestSweep refused (parked=9): parked channel is out of range or not enabled" },
        { "switched off", { 5 }, none, "WebWizard: geoTestSweep refused (parked=5): parked channel is out of range or not enabled" },
        { "no active output", { 7 }, none,
          "WebWizard: geoTestSweep refused (parked=7): the parked channel is not an active output of the device (6 active)" },
        { "a listening position", { 0 }, [] (Controller& c) { Probe::captureState (c).listeningChannelIndex = 0; },
          "WebWizard: geoTestSweep refused (parked=0): a measurement is in progress" },
        { "a nearfield row", { 0 }, [] (Controller& c) { Probe::geoCapture (c).geoRowInProgress = true; },
          "WebWizard: geoTestSweep refused (parked=0): a measurement is in progress" },
        { "a removal being saved", { 0 }, [] (Controller& c) { Probe::speakerRemoval (c).inFlight = true; },
          "WebWizard: geoTestSweep refused (parked=0): a speaker removal is still being saved" },
        { "the sensitivity test", { 0 }, [] (Controller& c) { Probe::sensitivity (c).sensitivityTestActive = true; },
          "WebWizard: geoTestSweep refused (parked=0): the sensitivity test is running" },
        { "live locate", { 0 }, [] (Controller& c) { Probe::liveLocateRun (c).liveLocalizationActive = true; },
          "WebWizard: geoTestSweep refused (parked=0): live locate is running" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const int before = lines ("WebWizard: geoTestSweep refused");
        const int exact = lines (c.line);
        // The state a case sets is asked for in the same turn: a timer's turn in between (the
        // live locate's start-marker poll ends a run it finds) would change it first.
        juce::var answer;
        onController ([&] (Controller& controller) {
            c.setUp (controller);
            answer = callHere ("geoTestSweep", c.args);
        });
        EXPECT_EQ (answer.toString(), "0");
        EXPECT_EQ (lines ("WebWizard: geoTestSweep refused"), before + 1);
        EXPECT_EQ (lines (c.line), exact + 1);
        onController ([] (Controller& controller) {
            EXPECT_FALSE (Probe::geometry (controller).testSweepActive);
            auto& capture = Probe::captureState (controller);
            capture.listeningChannelIndex = -1;
            Probe::geoCapture (controller).geoRowInProgress = false;
            Probe::sensitivity (controller).sensitivityTestActive = false;
            Probe::speakerRemoval (controller).inFlight = false;
            Probe::liveLocateRun (controller) = {};
        });
    }
    EXPECT_TRUE (harness->events ("onGeoTestSweep").empty());

    // Parked on an active output, the enabled channels beyond them are left out with one warning.
    onController ([&] (Controller& c) {
        EXPECT_EQ ((int) callHere ("geoTestSweep", { 0, 2.5 }), 1);
        EXPECT_EQ (Probe::streamWatch (c).geoTestSweepSource->getPlayCount(), 5);
    });
    EXPECT_EQ (lines ("WebWizard: geoTestSweep skips channel(s) 6 7 - not an active output of the device (6 active)"), 1);
    EXPECT_EQ (lines ("WebWizard: geoTestSweep START id=1 parked=0 limit=+2.5dB (upper +2.5dB) seeded=no plays=5:"), 1);
}

TEST_F (GeoTestSweepTest, ANewStartReplacesTheRunningTestAndThePageCanStopIt)
{
    ASSERT_TRUE (open (4, 2));
    onController ([&] (Controller&) {
        EXPECT_EQ ((int) callHere ("geoTestSweep", { 1 }), 1);
        EXPECT_EQ ((int) callHere ("geoTestSweep", { 0 }), 2);
        EXPECT_TRUE (callHere ("geoTestSweepStop").isVoid());
    });
    const auto done = harness->events ("onGeoTestSweepDone");
    ASSERT_EQ (done.size(), 2u);
    EXPECT_EQ ((int) done[0]["test_id"], 1);
    EXPECT_EQ ((int) done[0]["parked_ch"], 1);
    EXPECT_TRUE ((bool) done[0]["stopped"]);
    EXPECT_EQ (lines ("WebWizard: geoTestSweep STOP id=1 parked=1 played=0/2 (replaced by a new test)"), 1);
    EXPECT_EQ ((int) done[1]["test_id"], 2);
    EXPECT_TRUE ((bool) done[1]["stopped"]);
    EXPECT_EQ (lines ("WebWizard: geoTestSweep STOP id=2 parked=0 played=0/2 (stopped by the page)"), 1);
    harness->call ("geoTestSweepStop");
    EXPECT_EQ (harness->events ("onGeoTestSweepDone").size(), 2u) << "nothing runs: nothing is sent";
    onController ([] (Controller& c) {
        EXPECT_FALSE (Probe::geometry (c).testSweepActive);
        EXPECT_EQ (Probe::geometry (c).nextTestId, 3);
    });
}

TEST_F (GeoTestSweepTest, ARateTooLowForTheHighBandIsRefused)
{
    ASSERT_TRUE (open (2, 2, 0, 10000.0));
    EXPECT_EQ (startTest ({ 0 }), 0);
    EXPECT_EQ (lines ("WebWizard: geoTestSweep refused (parked=0): the HF sweep could not be generated at 10000 Hz"), 1);
}
} // namespace
} // namespace RezovErizo::Testing
