// The clock gate's window without devices: its evaluation of a fit and the stream counters, a
// window's waits, restarts and decisions against a scripted stream source, the verdict's JSON
// (read back by Python's json with its key order) and the side facts' telemetry object.

#include "wizard/clock/clock_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

namespace RezovErizo::Wizard
{
namespace
{
constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t second = 1'000'000'000;

// Leaves the output at exactly 48 kHz, so the ratio alone sets the drift: 1.0001 puts the input at
// 48004.8 Hz, 100 ppm fast. The sigma of 1e-9 is small enough not to delay a decision unless a
// case raises it. Passing 0 points gives a fit that exists but rests on no data.
PairClockFit preciseFit (double ratio, std::uint32_t points = 1000)
{
    PairClockFit fit;
    fit.rateRatio = ratio;
    fit.sigmaRateRatio = 1e-9;
    fit.pointCount = points;
    fit.inputPointCount = std::int32_t (points);
    fit.outputPointCount = std::int32_t (points);
    fit.inputRateHz = 48000.0 * ratio;
    fit.outputRateHz = 48000.0;
    return fit;
}

// Counters that raise no objection: settled, no xruns, and an output count marked as known, so
// that a case that sets xrunsOut is believed. A window dates its settling to the baseline given
// here.
StreamCounters settledCounters (std::int64_t baselineNs = 0)
{
    StreamCounters counters;
    counters.countersSettled = true;
    counters.baselineTimeNs = baselineNs;
    counters.periodIn = 512;
    counters.periodOut = 512;
    counters.xrunsOutKnown = true;
    return counters;
}

StepEvent step (std::uint8_t side, std::int64_t timeNs, bool provisional)
{
    StepEvent event;
    event.side = side;
    event.hostTimeNs = timeNs;
    event.sizeEstimate = 1000.0;
    event.provisional = provisional;
    return event;
}

// The rows fix the outcomes and, by combining causes, their precedence. A settled step wins over a
// counted xrun, and either decides at once, even with 0 elapsed. What is still open is decided
// when the elapsed time reaches the 5 s cap.
TEST (ClockGateEvaluation, StepsThenDiscontinuitiesThenTheFinalRules)
{
    const ClockGate::Params params;
    auto stepped = preciseFit (1.0001);
    // The provisional event comes first and the settled one second, so the expected "output" shows
    // that the evaluation skips provisional events and doesn't just take the first side in the
    // list.
    stepped.steps = { step (StepEvent::inputSide, 1, true), step (StepEvent::outputSide, 2, false) };
    stepped.stepCount = 2;
    auto eventless = preciseFit (1.0);
    eventless.stepCount = 2;
    // A provisional event alone isn't enough to refuse as a step. The counters are looked at next,
    // and if they are clear the question stays open until the cap, where it becomes "no_map".
    auto provisional = preciseFit (1.0);
    provisional.steps = { step (StepEvent::inputSide, 1, true) };
    provisional.stepCount = 1;

    auto inputXrun = settledCounters();
    inputXrun.xrunsIn = 1;
    auto discarded = settledCounters();
    discarded.framesDiscardedIn = 3;
    auto outputXrun = settledCounters();
    outputXrun.xrunsOut = 2;
    auto outputUnknown = outputXrun;
    outputUnknown.xrunsOutKnown = false;

    struct Case
    {
        const char* name;
        std::optional<PairClockFit> fit;
        StreamCounters counters;
        std::int64_t elapsedNs;
        double nominal;
        bool decided, pass;
        const char* reason;
        const char* side;
    };
    // An early decision needs 3 frames of drift. At 48 kHz 100 ppm is 4.8 frames a second: 600 ms
    // gives 2.88 and waits, 626 ms gives 3.005 and passes. 2500 ppm is 120 frames a second, so 26
    // ms gives 3.12 and refuses early; with a nominal rate of 0 the same fit has to wait. The
    // drift limit lies between 1998 and 2002 ppm and holds in both directions, as 0.997998 shows.
    // A sigma of 1e-6 keeps a 100 ppm fit waiting although 2 s is 9.6 frames.
    const Case cases[] = {
        { "a settled step names its side", stepped, inputXrun, 0, 48000, true, false, "step", "output" },
        { "steps without events", eventless, settledCounters(), 0, 48000, true, false, "step", "" },
        { "input xrun", preciseFit (1.0), inputXrun, 0, 48000, true, false, "discontinuity", "input" },
        { "discarded input frames", preciseFit (1.0), discarded, 0, 48000, true, false, "discontinuity", "input" },
        { "provisional steps fall to the counters", provisional, outputXrun, 0, 48000, true, false, "discontinuity", "output" },
        { "an unknown output count is none", preciseFit (1.0), outputUnknown, 0, 48000, false, false, "", "" },
        { "100 ppm before 3 frames of drift", preciseFit (1.0001), settledCounters(), 600 * ms, 48000, false, false, "", "" },
        { "100 ppm just after 0.625 s", preciseFit (1.0001), settledCounters(), 626 * ms, 48000, true, true, "", "" },
        { "no drift waits for the cap", preciseFit (1.0), settledCounters(), 4999 * ms, 48000, false, false, "", "" },
        { "no drift at the cap", preciseFit (1.0), settledCounters(), 5 * second, 48000, true, true, "", "" },
        { "an imprecise fit waits for the cap", [] { auto f = preciseFit (1.0001); f.sigmaRateRatio = 1e-6; return f; }(),
          settledCounters(), 2 * second, 48000, false, false, "", "" },
        { "2500 ppm early", preciseFit (1.0025), settledCounters(), 26 * ms, 48000, true, false, "drift_max", "" },
        { "2500 ppm at nominal 0 waits for the cap", preciseFit (1.0025), settledCounters(), 1 * second, 0, false, false, "", "" },
        { "1900 ppm is accepted", preciseFit (1.0019), settledCounters(), 5 * second, 0, true, true, "", "" },
        { "1998 ppm is accepted", preciseFit (1.001998), settledCounters(), 5 * second, 0, true, true, "", "" },
        { "2002 ppm is refused", preciseFit (1.002002), settledCounters(), 5 * second, 48000, true, false, "drift_max", "" },
        { "2002 ppm slow is refused", preciseFit (0.997998), settledCounters(), 5 * second, 48000, true, false, "drift_max", "" },
        { "provisional steps at the cap", provisional, settledCounters(), 5 * second, 48000, true, false, "no_map", "" },
        { "no fit at the cap", std::nullopt, settledCounters(), 5 * second, 48000, true, false, "no_map", "" },
        { "an empty fit at the cap", preciseFit (1.0, 0), settledCounters(), 5 * second, 48000, true, false, "no_map", "" },
        { "unsettled at the cap", preciseFit (1.0), StreamCounters {}, 5 * second, 48000, true, false, "no_settle", "" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto e = evaluateClockGateWindow (c.fit, c.counters, c.elapsedNs, params, c.nominal);
        EXPECT_EQ (e.decided, c.decided);
        EXPECT_EQ (e.pass, c.pass);
        EXPECT_EQ (e.reason, c.reason);
        EXPECT_EQ (e.side, c.side);
    }
}

// The factor is sqrt (2 ln (n / p)). For n = 1000 and p = 1e-9 the quotient is 1e12, its logarithm
// 27.63, and the root of 55.26 is 7.43.
TEST (ClockGateEvaluation, TheArmedRateCheckAndTheKSigmaFactor)
{
    EXPECT_NEAR (clockGateKSigma (1e-9, 1000), std::sqrt (2.0 * std::log (1e12)), 1e-12);
    EXPECT_NEAR (clockGateKSigma (1e-9, 1000), 7.43, 0.01);
    EXPECT_EQ (clockGateKSigma (0.0, 0), clockGateKSigma (1e-9, 1)) << "p not positive is 1e-9, n at least 1";
    // Arguments out of range are replaced, not rejected, which keeps the logarithm defined and
    // positive: p = 2 counts as 0.5, giving about 1.18.
    EXPECT_NEAR (clockGateKSigma (2.0, 1), std::sqrt (2.0 * std::log (2.0)), 1e-12) << "p of 1 or more is 0.5";

    ClockGate::Params armed;
    armed.rate_vs_host_armed = true;
    armed.crystal_bound_ppm = 10.0;
    auto fit = preciseFit (1.0);
    // 20 ppm of 48 kHz is 0.96 Hz, twice the bound. A sigma of 0.01 Hz is about 0.2 ppm, so even
    // 7.43 sigmas, 1.5 ppm, don't explain the excess. The ratio stays at 1.0, which keeps the
    // drift limit out of the result.
    fit.inputRateHz = 48000.0 + 48000.0 * 20e-6;
    fit.sigmaInputRateHz = 0.01;
    auto e = evaluateClockGateWindow (fit, settledCounters(), 5 * second, armed, 48000);
    EXPECT_EQ (e.reason, "rate_vs_host");
    EXPECT_EQ (e.side, "input");
    fit.inputRateHz = 48000.0;
    // 47999 Hz is 20.8 ppm slow: the bound applies to the size of the deviation, whatever its
    // sign.
    fit.outputRateHz = 47999.0;
    e = evaluateClockGateWindow (fit, settledCounters(), 5 * second, armed, 48000);
    EXPECT_EQ (e.side, "output");
    fit.outputRateHz = 48000.0 + 48000.0 * 9e-6;
    EXPECT_TRUE (evaluateClockGateWindow (fit, settledCounters(), 5 * second, armed, 48000).pass);
}

/** A stream source whose answers the test scripts. */
struct ScriptedSource final : StreamMapSource
{
    StreamEpoch currentEpoch() const override { return epoch; }
    // Records the range before answering, so a test can also prove that no fit was requested. The
    // check matters because calling an empty std::function throws.
    std::optional<PairClockFit> clockVerdict (const StreamEpoch&, std::int64_t startNs, std::int64_t endNs) override
    {
        fitWindows.emplace_back (startNs, endNs);
        return fit ? fit (startNs, endNs) : std::nullopt;
    }
    // The open end becomes the largest 64-bit time, so a script that tells requests apart by their
    // end sees this one as later than any window end.
    std::optional<PairClockFit> clockVerdictNow (const StreamEpoch& e, std::int64_t startNs) override
    {
        return clockVerdict (e, startNs, std::numeric_limits<std::int64_t>::max());
    }
    StreamCounters streamOffsets (const StreamEpoch&, std::int64_t sinceNs) override
    {
        counterSince.push_back (sinceNs);
        return counters;
    }

    StreamEpoch epoch { 10, 3, 2, 1 };
    StreamCounters counters;
    std::function<std::optional<PairClockFit> (std::int64_t, std::int64_t)> fit;
    std::vector<std::pair<std::int64_t, std::int64_t>> fitWindows;
    std::vector<std::int64_t> counterSince;
};

// Binds the window to the source's current epoch, since a differing epoch on the first tick would
// spend the restart. Time is just the number handed to tickAt, so nothing here sleeps.
class ClockGateWindowTest : public ::testing::Test
{
protected:
    ClockGateWindowTest()
    {
        window.source = &source;
        window.epoch = source.epoch;
        window.startNs = 0;
        window.nominalRateHz = 48000;
    }

    ClockGate::TickOutcome tickAt (std::int64_t nowNs) { return ClockGate::advanceWindow (window, nowNs); }

    ScriptedSource source;
    ClockGate::Window window;
    // 512 / 48000 s rounded up to a whole nanosecond. The tests compare fit starts exactly, so the
    // window has to round one period before multiplying: 14 periods are 149,333,338 ns, while
    // rounding the product would give 149,333,333.
    static constexpr std::int64_t periodNs = 10'666'667; // 512 frames at 48 kHz
};

TEST_F (ClockGateWindowTest, ItSettlesWaitsFourteenPeriodsAndFitsFromThere)
{
    EXPECT_EQ (tickAt (33 * ms).kind, ClockGate::TickOutcome::wait) << "counters not settled yet";
    source.counters = settledCounters (40 * ms);
    // The tick comes at 66 ms, but settling is dated to the counters' baseline of 40 ms. The fit
    // then starts at about 189.3 ms, still ahead, so the source mustn't be asked yet.
    EXPECT_EQ (tickAt (66 * ms).kind, ClockGate::TickOutcome::wait);
    EXPECT_TRUE (window.settled);
    EXPECT_EQ (window.settledAtNs, 40 * ms);
    EXPECT_EQ (window.fitFromNs, 40 * ms + 14 * periodNs);
    EXPECT_TRUE (source.fitWindows.empty()) << "no fit before fitFromNs";

    source.fit = [] (std::int64_t, std::int64_t) { return std::optional (preciseFit (1.0001)); };
    const auto fitFrom = window.fitFromNs;
    // After 300 ms a drift of 100 ppm has made 1.44 frames, short of the 3 needed. The tick at 700
    // ms below has 3.36 and decides.
    EXPECT_EQ (tickAt (fitFrom + 300 * ms).kind, ClockGate::TickOutcome::wait);
    ASSERT_EQ (source.fitWindows.size(), 1u);
    EXPECT_EQ (source.fitWindows[0], std::pair (fitFrom, fitFrom + 300 * ms));
    EXPECT_EQ (source.counterSince.back(), 40 * ms) << "settled windows count from the baseline";

    const auto outcome = tickAt (fitFrom + 700 * ms);
    ASSERT_EQ (outcome.kind, ClockGate::TickOutcome::decided);
    EXPECT_TRUE (outcome.verdict.pass);
    EXPECT_EQ (outcome.verdict.windowNs, 700 * ms);
    EXPECT_EQ (outcome.verdict.epoch, source.epoch);
    EXPECT_EQ (outcome.verdict.fit.pointCount, 1000u);

    // A fit never reaches past the cap.
    window.settled = false;
    // With the flag cleared, this tick settles the window again from the same 40 ms baseline. The
    // tick 7 s after the fit start must then request and report only 5 s, so a late tick can't
    // lengthen the measurement.
    tickAt (0);
    source.fit = [] (std::int64_t, std::int64_t) { return std::optional (preciseFit (1.0)); };
    const auto late = tickAt (window.fitFromNs + 7 * second);
    EXPECT_EQ (source.fitWindows.back().second, window.fitFromNs + 5 * second);
    EXPECT_EQ (late.verdict.windowNs, 5 * second);
}

TEST_F (ClockGateWindowTest, ANewEpochRestartsOnceThenIsADiscontinuityOfTheSideThatMoved)
{
    source.epoch.mainEpoch = 3; // the output restarted
    source.epoch.generation = 4;
    // The first change of epoch is forgiven: the window adopts the new epoch, starts over at the
    // tick's time and spends its restart.
    auto outcome = tickAt (100 * ms);
    EXPECT_EQ (outcome.kind, ClockGate::TickOutcome::restarted);
    EXPECT_EQ (window.epoch, source.epoch);
    EXPECT_EQ (window.startNs, 100 * ms);
    EXPECT_EQ (window.restartsUsed(), 1);

    source.epoch.mainEpoch = 4;
    source.epoch.generation = 5;
    outcome = tickAt (250 * ms);
    ASSERT_EQ (outcome.kind, ClockGate::TickOutcome::decided);
    EXPECT_EQ (outcome.verdict.reason, "discontinuity");
    EXPECT_EQ (outcome.verdict.side, "output");
    // 250 ms minus the restart at 100 ms. The counters never settled in this test, so there is no
    // fit to report and its point count stays 0.
    EXPECT_EQ (outcome.verdict.windowNs, 150 * ms);
    EXPECT_EQ (outcome.verdict.fit.pointCount, 0u);
    EXPECT_EQ (outcome.verdict.epoch.mainEpoch, 3u) << "the window's epoch, not the current one";

    ClockGate::Window other = window;
    other.restartsLeft = 0;
    source.epoch.secondEpoch = 9; // the input moved
    EXPECT_EQ (ClockGate::advanceWindow (other, 300 * ms).verdict.side, "input");
}

// Two failures end differently: counters that never settle run into the cap with "no_settle",
// while counters that settle and then lose it cost a restart first and end in "no_map" the second
// time.
TEST_F (ClockGateWindowTest, CountersThatNeverSettleOrStopBeingSettled)
{
    EXPECT_EQ (tickAt (4999 * ms).kind, ClockGate::TickOutcome::wait);
    auto outcome = tickAt (5 * second);
    ASSERT_EQ (outcome.kind, ClockGate::TickOutcome::decided);
    EXPECT_EQ (outcome.verdict.reason, "no_settle");
    EXPECT_EQ (outcome.verdict.windowNs, 5 * second);

    ClockGate::Window fresh;
    fresh.source = &source;
    fresh.epoch = source.epoch;
    fresh.nominalRateHz = 48000;
    source.counters = settledCounters (10 * ms);
    // Settles this window first. Without this tick the empty counters below would look like
    // counters that haven't settled yet, and the window would just wait.
    ClockGate::advanceWindow (fresh, 20 * ms);
    source.counters = {};
    outcome = ClockGate::advanceWindow (fresh, 60 * ms);
    EXPECT_EQ (outcome.kind, ClockGate::TickOutcome::restarted);
    EXPECT_FALSE (fresh.settled);
    EXPECT_EQ (fresh.epoch, source.epoch) << "the epoch is kept";
    source.counters = settledCounters (70 * ms);
    // Settles once more, which puts the fit start at about 219.3 ms. The loss at 120 ms comes
    // before that, so the length runs from the restart at 60 ms, not from the 70 ms baseline.
    ClockGate::advanceWindow (fresh, 80 * ms);
    source.counters = {};
    outcome = ClockGate::advanceWindow (fresh, 120 * ms);
    ASSERT_EQ (outcome.kind, ClockGate::TickOutcome::decided);
    EXPECT_EQ (outcome.verdict.reason, "no_map");
    EXPECT_EQ (outcome.verdict.windowNs, 60 * ms) << "since the restart";
}

// A step too near the window's end to be confirmed is judged by a second fit that includes data
// from past the end. The verdict still covers 5 s; the extra data only decides what the step was.
TEST_F (ClockGateWindowTest, ProvisionalStepsAreConfirmedByALongerFit)
{
    source.counters = settledCounters (0);
    window.nominalRateHz = 48000;
    tickAt (1 * ms);
    const auto fitFrom = window.fitFromNs;
    const auto windowEnd = fitFrom + 5 * second;
    const auto inWindow = windowEnd - 100 * ms;

    struct Case
    {
        const char* name;
        std::vector<StepEvent> longerSteps;
        bool longerFit;
        const char* reason;
        const char* side;
        bool pass;
    };
    // A confirmed step refuses. A step still provisional and a missing longer fit both leave the
    // question open, which refuses as "no_map". A step at windowEnd + 1, one nanosecond outside,
    // doesn't belong to the window and lets it pass.
    const Case cases[] = {
        { "a settled step inside the window", { step (StepEvent::inputSide, inWindow, false) }, true, "step", "input", false },
        { "still provisional", { step (StepEvent::inputSide, inWindow, true) }, true, "no_map", "", false },
        { "no longer fit", {}, false, "no_map", "", false },
        { "the step lies past the window: dismissed", { step (StepEvent::outputSide, windowEnd + 1, false) }, true, "", "", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto w = window;
        source.fit = [&c, windowEnd] (std::int64_t, std::int64_t endNs) -> std::optional<PairClockFit> {
            auto fit = preciseFit (1.0);
            // The end of the request tells the two fits apart: up to the window's end the answer
            // has a provisional step 10 ms before that end, beyond it the case's own steps.
            if (endNs <= windowEnd)
            {
                fit.steps = { step (StepEvent::inputSide, endNs - 10 * ms, true) };
                fit.stepCount = 1;
                return fit;
            }
            if (! c.longerFit)
                return std::nullopt;
            fit.steps = c.longerSteps;
            fit.stepCount = std::uint32_t (fit.steps.size());
            return fit;
        };
        EXPECT_EQ (ClockGate::advanceWindow (w, windowEnd + 14 * periodNs - 1).kind, ClockGate::TickOutcome::wait)
            << "14 periods past the window end first";
        const auto outcome = ClockGate::advanceWindow (w, windowEnd + 14 * periodNs + ms);
        ASSERT_EQ (outcome.kind, ClockGate::TickOutcome::decided);
        EXPECT_EQ (outcome.verdict.reason, c.reason);
        EXPECT_EQ (outcome.verdict.side, c.side);
        EXPECT_EQ (outcome.verdict.pass, c.pass);
        EXPECT_EQ (outcome.verdict.windowNs, 5 * second);
        // The longer fit counted 1 step, which lay outside the window. A pass reports none, so
        // that count mustn't reach the verdict.
        if (c.pass)
            EXPECT_EQ (outcome.verdict.fit.stepCount, 0u);
    }

    // A "no_map" a history's length after the fit start restarts the window instead.
    auto w = window;
    // In the table a missing longer fit was decided about 5.15 s after the fit start. At 10 s the
    // window, which still has its restart, uses it.
    source.fit = [] (std::int64_t, std::int64_t) { return std::nullopt; };
    EXPECT_EQ (ClockGate::advanceWindow (w, fitFrom + 10 * second).kind, ClockGate::TickOutcome::restarted);
}

/** The keys of a JSON object as Python's json reads them, in order, one a line. */
std::vector<std::string> pythonKeyOrder (const juce::String& json)
{
    const auto file = juce::File::createTempFile (".json");
    file.replaceWithText (json);
    // The hook hands back each object's pairs as read, so a dict can't hide a repeated key. Nested
    // objects become lists of pairs too, but only the outermost keys are printed.
    const auto script = "import json,sys\n"
                        "pairs=json.load(open(sys.argv[1]),object_pairs_hook=lambda p:p)\n"
                        "print('\\n'.join(k for k,_ in pairs))\n";
    juce::ChildProcess python;
    std::vector<std::string> keys;
    // If the interpreter can't be started the list stays empty, and the comparison with the
    // expected keys fails.
    if (python.start (juce::StringArray { "/usr/bin/python3", "-c", script, file.getFullPathName() }))
    {
        for (const auto& line : juce::StringArray::fromLines (python.readAllProcessOutput().trim()))
            keys.push_back (line.toStdString());
        python.waitForProcessToFinish (60000);
    }
    file.deleteFile();
    return keys;
}

TEST (ClockGateVerdictJson, AnImmediateRefusalHasNullsForEveryMeasurement)
{
    ClockGate::Verdict refusal;
    refusal.reason = "reported_rate";
    refusal.side = "input";
    auto* report = new juce::DynamicObject();
    juce::var extra (report);
    report->setProperty ("window_restarts", 0);
    report->setProperty ("reported_rate_side", "input");

    const auto json = clockGateVerdictToVar (refusal, "0000000a#3#2#1", {}, 48000, extra);
    const std::vector<std::string> verdictKeys {
        "pass", "reason", "side", "epoch_key", "window_s", "fs_nominal", "cap_s", "history_s", "crystal_bound_ppm",
        "rate_vs_host_armed", "drift_ppm_max", "step_false_alarm_p", "r", "drift_ppm", "sigma_r_ppm", "a_frames",
        "sigma_a_frames", "residual_frames", "n", "n_in", "n_out", "quality_in", "quality_out", "rate_in_hz",
        "rate_out_hz", "sigma_rate_in_hz", "sigma_rate_out_hz", "k", "rate_in_dev_ppm", "rate_out_dev_ppm",
        "k_sigma_rate_in_ppm", "k_sigma_rate_out_ppm", "step_test_ran", "steps", "step_events", "stamps_lost_in",
        "stamps_lost_out", "counters_settled", "xruns_in", "xruns_out", "discontinuities_in", "frames_discarded_in",
        "period_in", "period_out", "window_restarts", "reported_rate_side"
    };
    EXPECT_EQ (pythonKeyOrder (juce::JSON::toString (json, true)), verdictKeys);

    EXPECT_FALSE (bool (json["pass"]));
    EXPECT_EQ (json["window_s"], juce::var (0.0));
    // A property that doesn't exist reads as void too. The key comparison above is what shows that
    // these are present with a null value.
    for (const char* key : { "r", "drift_ppm", "n", "k", "quality_in", "steps", "crystal_bound_ppm", "xruns_in", "xruns_out",
                             "discontinuities_in", "stamps_lost_in", "rate_in_dev_ppm" })
        EXPECT_TRUE (json[key].isVoid()) << key;
    EXPECT_FALSE (bool (json["counters_settled"]));
    EXPECT_FALSE (bool (json["rate_vs_host_armed"]));
    EXPECT_TRUE (json["step_events"].isArray());
    EXPECT_EQ (json["step_events"].size(), 0);
}

TEST (ClockGateVerdictJson, AFitGivesDriftPpmKAndTheDeviationsOnlyWithANominalRate)
{
    ClockGate::Verdict verdict;
    verdict.pass = true;
    // A ratio of 1.00005 is 50 ppm. The output is exactly at nominal, so the input's deviation
    // from nominal is also 50 ppm.
    verdict.fit = preciseFit (1.00005, 2000);
    verdict.fit.steps = { step (StepEvent::outputSide, 123456789, false) };
    verdict.fit.inputAllHardware = true;
    verdict.counters = settledCounters();
    verdict.counters.xrunsOutKnown = false;
    verdict.windowNs = 1'250'000'000;

    const auto json = clockGateVerdictToVar (verdict, "k", {}, 48000, {});
    EXPECT_NEAR (double (json["drift_ppm"]), 50.0, 1e-6);
    EXPECT_EQ (int (json["n"]), 2000);
    EXPECT_NEAR (double (json["k"]), std::sqrt (2.0 * std::log (2000 / 1e-9)), 1e-12);
    EXPECT_EQ (json["quality_in"], juce::var ("hardware"));
    EXPECT_EQ (json["quality_out"], juce::var ("arrival"));
    EXPECT_NEAR (double (json["rate_in_dev_ppm"]), 50.0, 1e-6);
    EXPECT_EQ (double (json["window_s"]), 1.25);
    EXPECT_EQ (int (json["xruns_in"]), 0);
    EXPECT_TRUE (json["xruns_out"].isVoid()) << "the output's count was not known";
    ASSERT_EQ (json["step_events"].size(), 1);
    EXPECT_EQ (json["step_events"][0]["side"], juce::var ("output"));
    EXPECT_EQ (juce::int64 (json["step_events"][0]["host_time_ns"]), 123456789);

    // Deviations need a nominal rate to refer to, so 0 turns these four into null, while the ratio
    // and the absolute rates stay.
    const auto unnominal = clockGateVerdictToVar (verdict, "k", {}, 0, {});
    for (const char* key : { "rate_in_dev_ppm", "rate_out_dev_ppm", "k_sigma_rate_in_ppm", "k_sigma_rate_out_ppm" })
        EXPECT_TRUE (unnominal[key].isVoid()) << key;
    EXPECT_FALSE (unnominal["r"].isVoid());
    EXPECT_FALSE (unnominal["rate_in_hz"].isVoid());
}

TEST (SideClockFactsTest, TheTelemetryObjectGuardsItsValues)
{
    SideClockFacts facts;
    // JSON can't express NaN or infinity, so both are written as 0.
    facts.deviceClockRatio = std::numeric_limits<double>::quiet_NaN();
    facts.reportedRate = std::numeric_limits<double>::infinity();
    facts.typeName = juce::String::repeatedString ("x", 70);
    auto object = facts.toVar();
    EXPECT_EQ (double (object["device_clock_ratio"]), 0.0);
    EXPECT_EQ (double (object["reported_rate_hz"]), 0.0);
    EXPECT_EQ (object["type_name"].toString().length(), 64);
    EXPECT_EQ (int (object["device_thread_running"]), -1);
    // The packet clock keys are left out while no unit is set.
    EXPECT_FALSE (object.hasProperty ("qpc_unit"));
    EXPECT_FALSE (object.hasProperty ("qpc_scale"));
    EXPECT_FALSE (object.hasProperty ("qpc_host_offset_sec"));
    facts.packetClockUnit = "native";
    object = facts.toVar();
    EXPECT_EQ (object["qpc_unit"], juce::var ("native"));
    EXPECT_EQ (double (object["qpc_scale"]), 1.0);
}

TEST (RenderHoleWatch, TheTextCarriesMediansOnlyWithBothKindsOfOffset)
{
    RenderAxisState axis;
    EXPECT_EQ (renderHoleWatchText (axis, true), "render-hole watch: current, moved 0, seeded 0, baseline offsets 0");
    axis.moved = true;
    // This median is one element of the sorted offsets, not the mean of the middle two: four
    // offsets give 3.0, not 2.5. Without recent offsets there is no drift to state, so only the
    // count is printed.
    axis.baselineOffsets = { 4.0, 1.0, 3.0, 2.0 }; // sorted 1 2 3 4: index 2
    EXPECT_EQ (renderHoleWatchText (axis, false), "render-hole watch: not current, moved 1, seeded 0, baseline offsets 4");
    axis.recentOffsets = { 5.25, 7.0, 6.0 };
    EXPECT_EQ (renderHoleWatchText (axis, false), "render-hole watch: not current, moved 1, seeded 0, baseline offsets 4, "
                                                  "baseline median 3.0, recent median 6.0, drift 3.0");
}
} // namespace
} // namespace RezovErizo::Wizard
