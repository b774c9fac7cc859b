/*
 * Checks the fixed numbers that a localization run derives once at its start, and the log line
 * that reports them. Each test takes the inputs of threeSlots(), changes the few fields it is
 * about, passes them to deriveRunBudgets() and compares the result; the report tests then hand the
 * same inputs and the result to runStartReportLine(). Not-a-number stands for a missing tau or
 * level throughout, and as it does not equal itself it is tested with std::isnan. The expected
 * sample counts hold for 48 kHz, 512-sample blocks and a period of 16384 samples.
 */
#include "wizard/localization/localization_run_budgets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
// Serves both as an input, for a tau or peak that is missing, and as the expected result where no
// level can be derived.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

/** Three cyclic slots at 48 kHz with a 512-sample block, a 500-8000 Hz band, every slot
    with a reference, the law requested but no delay basis yet. */
RunBudgetInputs threeSlots()
{
    // The taus stay empty and the delay unverified, so with these inputs alone the gain law is
    // requested but remains disabled. Tests that need it enabled add one or the other.
    RunBudgetInputs in;
    in.sampleRate = 48000.0;
    in.periodSamples = 16384;
    in.slotCount = 3;
    in.tofBoundSec = 0.02;
    in.emitShiftSamples = { 0, 0, 0 };
    in.deviceBlockSamples = 512;
    in.codeBandPower = { 1.0 };
    in.refPeaks = { 1.0, 1.0, 1.0 };
    in.gainLawRequested = true;
    in.effectiveBand = { 500.0, 8000.0 };
    return in;
}

TEST (LocalizationRunBudgets, SampleBudgetsFollowTheRateAndTheBlock)
{
    const auto b = deriveRunBudgets (threeSlots());
    // The 584 samples come back in other expected values: as the slack added to the farthest tau
    // and as part of the ramp latency.
    EXPECT_EQ (b.unwrapSlackSamples, 584);
    EXPECT_EQ (b.clipRampSamples, 2912);
    EXPECT_EQ (b.anchorLatencyFloorSamples, 25440);
    EXPECT_TRUE (std::isnan (b.tauMaxSec));
    EXPECT_EQ (b.dMaxSamples, 16384); // no taus and no emit shift: one period
}

// The largest lag is the greater of two spans: the period plus the largest emit shift, and the
// largest tau plus the time of flight plus the 584-sample slack. With 0.5 s of flight the second
// is (0.005 + 0.5) x 48000 + 584 = 24824, more than 16384. With 0.02 s it is 1784, so the period
// wins. A tau that is not a number, or an infinite time of flight, leaves the period in charge.
TEST (LocalizationRunBudgets, TheLargestLagCoversTheFarthestTauOrTheShiftedPeriod)
{
    struct Case { const char* name; std::vector<double> taus; double tofBoundSec; std::vector<int> shifts; double tauMax; std::int64_t dMax; };
    const std::vector<Case> cases {
        { "period beyond the taus", { 0.003, 0.005, 0.004 }, 0.02, { 0, 0, 0 }, 0.005, 16384 },
        { "taus beyond the period", { 0.003, 0.005, 0.004 }, 0.5, { 0, 0, 0 }, 0.005, 512 + 24312 },
        { "an emit shift lengthens the period", { 0.003, 0.005, 0.004 }, 0.02, { 0, 700, 12 }, 0.005, 16384 + 700 },
        { "one tau not a number", { 0.003, nan, 0.004 }, 0.5, { 0, 0, 0 }, nan, 16384 },
        { "infinite time of flight", { 0.003, 0.005, 0.004 }, std::numeric_limits<double>::infinity(), { 0, 0, 0 }, 0.005, 16384 },
    };
    for (const auto& c : cases)
    {
        auto in = threeSlots();
        in.taus = c.taus;
        in.tofBoundSec = c.tofBoundSec;
        in.emitShiftSamples = c.shifts;
        const auto b = deriveRunBudgets (in);
        if (std::isnan (c.tauMax))
            EXPECT_TRUE (std::isnan (b.tauMaxSec)) << c.name;
        else
            EXPECT_DOUBLE_EQ (b.tauMaxSec, c.tauMax) << c.name;
        EXPECT_EQ (b.dMaxSamples, c.dMax) << c.name;
    }
}

TEST (LocalizationRunBudgets, ReferenceLevelsNeedAPowerAndAPeak)
{
    // About -9.02 dB. The constant is a float widened to double on purpose: the double 0.354 would
    // be some 5e-8 dB off, more than the tolerance of 1e-9 used below.
    const double headroomDb = 20.0 * std::log10 (static_cast<double> (0.354f));
    struct Case { const char* name; std::vector<double> powers, peaks; std::vector<double> powerDb, referenceDb; };
    // A level is 20 log10 of the band power, so 100 gives 40 dB, and the reference adds the
    // headroom and 20 log10 of the peak: 40 - 9.02 + 6.02 = 37.00 dB for a peak of 2. A single
    // power is shared by the slots; a longer list is read slot by slot, and missing entries give
    // no level. A power of 0 gives not-a-number and not minus infinity.
    const std::vector<Case> cases {
        { "one power shared by every slot", { 100.0 }, { 1.0, 2.0, 1.0 }, { 40.0, 40.0, 40.0 },
          { 40.0 + headroomDb, 40.0 + headroomDb + 20.0 * std::log10 (2.0), 40.0 + headroomDb } },
        { "one power per slot, the list short", { 10.0, 100.0 }, { 1.0, 1.0, 1.0 }, { 20.0, 40.0, nan },
          { 20.0 + headroomDb, 40.0 + headroomDb, nan } },
        { "peaks missing, short or not positive", { 1.0 }, { nan, -1.0 }, { 0.0, 0.0, 0.0 }, { nan, nan, nan } },
        { "a power of 0", { 0.0, 1.0, 1.0 }, { 1.0, 1.0, 1.0 }, { nan, 0.0, 0.0 }, { nan, headroomDb, headroomDb } },
        { "no powers", {}, { 1.0, 1.0, 1.0 }, { nan, nan, nan }, { nan, nan, nan } },
    };
    // Treats two missing levels as equal, which a plain comparison would not.
    const auto same = [] (double a, double b) { return (std::isnan (a) && std::isnan (b)) || std::abs (a - b) < 1e-9; };
    for (const auto& c : cases)
    {
        auto in = threeSlots();
        in.codeBandPower = c.powers;
        in.refPeaks = c.peaks;
        const auto b = deriveRunBudgets (in);
        ASSERT_EQ (b.codeBandPowerDb.size(), 3u) << c.name;
        ASSERT_EQ (b.referenceDb.size(), 3u) << c.name;
        int finite = 0;
        for (std::size_t k = 0; k < 3; ++k)
        {
            EXPECT_PRED2 (same, b.codeBandPowerDb[k], c.powerDb[k]) << c.name << " slot " << k;
            EXPECT_PRED2 (same, b.referenceDb[k], c.referenceDb[k]) << c.name << " slot " << k;
            finite += std::isfinite (c.referenceDb[k]) ? 1 : 0;
        }
        EXPECT_EQ (b.referenceCount, finite) << c.name;
    }
}

// The reasons are tested in a fixed order, and some cases set several conditions at once to pin
// it. Armed compensation enables the law although the tau epoch is stale, while in an
// uncompensated cyclic run a stale epoch disables it even with a verified delay.
TEST (LocalizationRunBudgets, TheGateNamesTheFirstReasonThatApplies)
{
    const std::vector<double> taus { 0.003, 0.005, 0.004 };
    struct Case { const char* name; std::function<void (RunBudgetInputs&)> setUp; GainLawGate gate; const char* detail; };
    const std::vector<Case> cases {
        { "not requested", [] (RunBudgetInputs& in) { in.gainLawRequested = false; }, GainLawGate::notRequested, nullptr },
        { "no slots", [] (RunBudgetInputs& in) { in.slotCount = 0; }, GainLawGate::noSlots, nullptr },
        { "no reference peaks", [] (RunBudgetInputs& in) { in.refPeaks.clear(); }, GainLawGate::noReference, nullptr },
        { "every band power 0", [] (RunBudgetInputs& in) { in.codeBandPower = { 0.0 }; }, GainLawGate::noReference, nullptr },
        { "compensated", [taus] (RunBudgetInputs& in) { in.taus = taus; in.compensationArmed = true; in.staleTauEpoch = true; }, GainLawGate::enabled, nullptr },
        { "zc with every tau", [taus] (RunBudgetInputs& in) { in.zadoffChu = true; in.taus = taus; }, GainLawGate::enabled, nullptr },
        { "zc without taus", [] (RunBudgetInputs& in) { in.zadoffChu = true; }, GainLawGate::delayUnverified, "no complete tau vector (re-park one speaker)" },
        { "cyclic, delay verified", [] (RunBudgetInputs& in) { in.delayVerified = true; }, GainLawGate::enabled, nullptr },
        { "cyclic, not verified", [] (RunBudgetInputs& in) { in.taus = { 0.003, 0.005, 0.004 }; }, GainLawGate::delayUnverified, "uncompensated cyclic, no delay-budget check" },
        { "cyclic, stale epoch", [taus] (RunBudgetInputs& in) { in.taus = taus; in.delayVerified = true; in.staleTauEpoch = true; }, GainLawGate::delayUnverified,
          "two devices with a stale tau epoch - the nearfield taus were measured against a different I/O offset and one re-park cannot "
          "re-anchor them (re-park every speaker; rows that were parked with the loopback wired are re-anchored from their own ping without a re-park)" },
    };
    for (const auto& c : cases)
    {
        auto in = threeSlots();
        c.setUp (in);
        const auto b = deriveRunBudgets (in);
        EXPECT_EQ (b.gate, c.gate) << c.name;
        EXPECT_EQ (b.gainLawEnabled, c.gate == GainLawGate::enabled) << c.name;
        // The law object exists exactly when the gate is enabled, so callers can rely on either
        // the flag or the pointer.
        EXPECT_EQ (b.gainLaw != nullptr, b.gainLawEnabled) << c.name;
        const auto line = runStartReportLine (in, b);
        // Ends at ", slots=" to prove that nothing follows the detail: a case without one fails if
        // the line adds any.
        const auto opening = juce::String ("LocalizationController: gain law ") + (b.gainLawEnabled ? "ENABLED (" : "disabled (")
                           + gainLawGateText (c.gate) + (c.detail != nullptr ? juce::String (": ") + c.detail : juce::String()) + ", slots=";
        EXPECT_TRUE (line.startsWith (opening)) << c.name << "\n" << line;
    }
    EXPECT_EQ (gainLawGateText (GainLawGate::noSlots), "analyzer reports no slots");
    EXPECT_EQ (gainLawGateText (GainLawGate::noReference), "no MLP reference for any speaker - the law is inert (the clip backoff still runs)");
}

// Checks where the ramp takes its latency from. With taus it is the farthest tau, the flight time
// and the slack, 1784 samples or 0.93 hops of 1920. Without them it falls back to the largest lag,
// 16384 samples or 8.53 hops, and the budget is marked as not valid.
TEST (LocalizationRunBudgets, AnEnabledLawIsResetAndItsRampDerivedForTheDelayBand)
{
    struct Case { const char* name; bool zc; std::vector<double> taus; bool budgetValid; double latencySamples; };
    const std::vector<Case> cases {
        { "zc: the taus and the time of flight", true, { 0.003, 0.005, 0.004 }, true, (0.005 + 0.02) * 48000.0 + 584.0 },
        { "cyclic without taus: the largest lag", false, {}, false, 16384.0 },
    };
    for (const auto& c : cases)
    {
        auto in = threeSlots();
        in.zadoffChu = c.zc;
        in.taus = c.taus;
        in.delayVerified = true;
        const auto b = deriveRunBudgets (in);
        ASSERT_NE (b.gainLaw, nullptr) << c.name;
        EXPECT_EQ (b.rampHopSamples, 1920);
        EXPECT_EQ (b.rampBudgetValid, c.budgetValid) << c.name;
        EXPECT_NEAR (b.rampLatencyHops, c.latencySamples / 1920.0, 1e-12) << c.name;
        EXPECT_EQ (b.rampBandHops, b.rampLatencyHops);
        EXPECT_EQ (b.rampWidthDb, deriveRampWidthDb (16384, 48000.0, b.rampLatencyHops)) << c.name;
        EXPECT_EQ (b.gainLaw->numSlots(), 3);
        EXPECT_EQ (b.gainLaw->config().windowLengthSamples, 16384);
        EXPECT_EQ (b.gainLaw->historyTimes().size(), 1u + 9u) << c.name; // the sentinel and ceil(16384 / 1920) rows
    }

    // The plain inputs leave the law disabled, and the ramp fields then keep their empty values:
    // no width, no hop and no latency.
    const auto disabled = deriveRunBudgets (threeSlots());
    EXPECT_TRUE (std::isnan (disabled.rampWidthDb));
    EXPECT_EQ (disabled.rampHopSamples, 0);
    EXPECT_EQ (disabled.rampLatencyHops, 0.0);
}

// Compares the whole line once, for a disabled law, and then the parts that change when the law is
// enabled. The middle slot has no peak and prints "none"; a peak of 2 lifts -9.02 dB by 6.02 to
// -3.00. The guard edges follow from the band and the rate: 0.8 x 500 = 400, 1.0625 x 8000 = 8500
// and 0.45 x 48000 = 21600 Hz.
TEST (LocalizationRunBudgets, TheStartLineStatesEveryDecision)
{
    auto in = threeSlots();
    in.gainLawRequested = false;
    in.refPeaks = { 1.0, nan, 2.0 };
    EXPECT_EQ (runStartReportLine (in, deriveRunBudgets (in)),
               "LocalizationController: gain law disabled (payload gain_law=false, slots=3, ramp_w=off, scheme=cyclic, "
               "comp=unarmed, delay_verified=0, reference dB [-9.02, none, -3.00]); clip backoff ARMED (kick 10.0 dB, "
               "floor -30.0 dB, return 0.25 dB/pass, ramp 2912 samples); out-of-band guards 20.0-400.0 Hz and "
               "8500.0-21600.0 Hz around a 500.0-8000.0 Hz band");

    in.gainLawRequested = true;
    in.zadoffChu = true;
    in.taus = { 0.003, 0.005, 0.004 };
    in.compensationArmed = true;
    in.delayVerified = true;
    const auto enabled = deriveRunBudgets (in);
    // The ramp's width and latency are taken from the derived budgets, so this checks their format
    // and place in the line and not their values.
    EXPECT_TRUE (runStartReportLine (in, enabled)
                     .startsWith ("LocalizationController: gain law ENABLED (enabled, slots=3, ramp_w="
                                  + juce::String (enabled.rampWidthDb, 4) + "dB@lat=" + juce::String (enabled.rampLatencyHops, 3)
                                  + "hops, scheme=zc, comp=armed, delay_verified=1, reference dB [-9.02, none, -3.00]); "));

    // A window too long for the derivation: the ramp is inert.
    in.periodSamples = 131072;
    const auto inert = deriveRunBudgets (in);
    EXPECT_TRUE (runStartReportLine (in, inert).contains (", ramp_w=INERT(+inf)@lat=" + juce::String (inert.rampLatencyHops, 3) + "hops, "));
}

// Guards are usable when both have some width and the band itself is not empty. At 25 Hz the lower
// guard would run from 20 to 20 Hz. At 20500 Hz the upper one would start at 21781 Hz, above its
// end at 21600 Hz. In the last case both guards have room, but the band has no width.
TEST (LocalizationRunBudgets, OutOfBandGuardsCollapseWhenTheBandLeavesNoRoom)
{
    struct Case { double lowHz, highHz, rate; bool usable; };
    const Case cases[] = {
        { 500.0, 8000.0, 48000.0, true },
        { 25.0, 8000.0, 48000.0, false },   // 0.8 x 25 Hz is not above 20 Hz
        { 500.0, 20500.0, 48000.0, false }, // 1.0625 x 20500 Hz reaches 0.45 x the rate
        { 8000.0, 8000.0, 48000.0, false },
    };
    for (const auto& c : cases)
    {
        auto in = threeSlots();
        in.sampleRate = c.rate;
        in.effectiveBand = { c.lowHz, c.highHz };
        const auto b = deriveRunBudgets (in);
        EXPECT_EQ (b.oobUsable, c.usable) << c.lowHz << "-" << c.highHz;
        const std::array<double, 4> edges { 20.0, 0.8 * c.lowHz, 1.0625 * c.highHz, 0.45 * c.rate };
        // The edges are reported even when the guards have collapsed. They are compared exactly,
        // so they must come from the same products as those written here.
        EXPECT_EQ (b.oobEdgesHz, edges);
        if (! c.usable)
            EXPECT_TRUE (runStartReportLine (in, b).endsWith ("out-of-band guards COLLAPSED for this band - the ratio records null"));
    }
}

// A clock-sync anchor is enough to count the run as anchored. Loopback pings on the rows are
// copied as a number and do not arm the loopback anchor.
TEST (LocalizationRunBudgets, AnchorFlagsAreCopiedAtStart)
{
    auto in = threeSlots();
    in.clockSyncAnchorArmed = true;
    in.loopbackRowPings = 4;
    in.zadoffChu = true;
    in.taus = { 0.003, 0.005, 0.004 };
    const auto b = deriveRunBudgets (in);
    EXPECT_TRUE (b.anchored);
    EXPECT_TRUE (b.clockSyncArmedAtStart);
    EXPECT_FALSE (b.loopbackAnchorArmedAtStart);
    EXPECT_EQ (b.loopbackRowPingsAtStart, 4);
    EXPECT_TRUE (b.zcGateArmed);

    // The same inputs with a stale tau epoch: the taus are still there, but the Zadoff-Chu gate
    // must no longer be armed on them.
    in.staleTauEpoch = true;
    EXPECT_FALSE (deriveRunBudgets (in).zcGateArmed);
}
} // namespace
} // namespace RezovErizo::Wizard
