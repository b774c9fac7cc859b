/*
 * Tests the law that trims the gain of each loudspeaker slot, and the functions that derive the
 * width of its membership ramp. A LocalizationGainLaw is driven in the order its preconditions
 * demand: reset() seeds a history of gains, update() runs one pass and appends a row,
 * adoptAppliedGainsDb() replaces that newest row with what was really applied, and prune() drops
 * old rows. The expected trims are worked out by hand, while the loop margins come from a fixture
 * file. The ramp tests follow the chain from window, rate and latency through rampLoopTaps() and
 * loopGainMargin() to deriveRampWidthDb().
 */
#include "localization_fixture_files.h"
#include "wizard/localization/localization_gain_law.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

namespace RezovErizo::Wizard
{
namespace
{
using Law = LocalizationGainLaw;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// The time of the history's first row, earlier than the times used here. At minus 2^62, half the
// 64-bit range, it leaves room for differences to other times without overflow.
constexpr std::int64_t sentinel = -(std::int64_t { 1 } << 62);

// Turns the leak off, so that a trim moves by its step alone and the expected values can be worked
// out by hand.
Law::Config quietConfig (std::int64_t window)
{
    Law::Config config;
    config.windowLengthSamples = window;
    config.leak = 0.0;
    config.appliedModel = 1; // a measurement sees the current trim: the steps show plainly
    return config;
}

// Takes the measured level in dB and stores it as an amplitude: -20 dB becomes 0.1. The level is
// what arrives through the current trim, not the untrimmed level.
Law::SlotInput liveSlot (double levelDb, double referenceDb, double weight = 1.0)
{
    return { std::pow (10.0, levelDb / 20.0), true, weight, referenceDb, 0.0 };
}

/** A law of one slot per entry of startTrimDb, reset, with those trims adopted after one
    pass without results. */
Law lawAtTrims (const Law::Config& config, const std::vector<double>& startTrimDb)
{
    Law law (config);
    const auto k = startTrimDb.size();
    law.reset (static_cast<int> (k), 100);
    // Adopting needs a newest row to replace, so one pass has to come first. Passing false leaves
    // the trims as they were.
    law.update (std::vector<Law::SlotInput> (k), std::vector<std::int64_t> (k, 0), 0, false);
    law.adoptAppliedGainsDb (startTrimDb, 0, 0.0);
    return law;
}

// With u = (SNR - threshold) / width, limited to 0..1, the weight is 6u^5 - 15u^4 + 10u^3. At
// 15.207 dB on a 6 dB ramp, u is 1.5 / 6 = 0.25 and the weight 0.00586 - 0.05859 + 0.15625 =
// 0.1035. An SNR or width that is not a number gives 0, so a bad measurement never makes a member.
TEST (LocalizationGainLawWeights, FollowTheSmootherstepRampAboveTheDetectionThreshold)
{
    struct Case { double snrDb, widthDb, weight; };
    const Case cases[] = {
        { 13.7, 6.0, 0.0 },
        { 10.0, 6.0, 0.0 },
        { 16.707073660474636, 6.0, 0.5 },
        { 13.707073660474636 + 6.0, 6.0, 1.0 },
        { 40.0, 6.0, 1.0 },
        { 15.207073660474636, 6.0, 0.103515625 }, // u = 0.25
        { nan, 6.0, 0.0 },
        { 40.0, inf, 0.0 },                     // an inert ramp admits nobody
        { 40.0, nan, 0.0 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (Law::membershipWeight (c.snrDb, c.widthDb), c.weight, 1e-12) << c.snrDb << " dB on " << c.widthDb;
}

TEST (LocalizationGainLawHistory, ResetSeedsOneWindowOfUnityAfterTheSentinel)
{
    Law law (quietConfig (16384));
    law.reset (3, 1920);
    // The window is 8.53 hops long and is rounded up to 9 rows, from -9 * 1920 = -17280 to -1920.
    // With the sentinel in front, the history holds ten rows.
    std::vector<std::int64_t> expected { sentinel };
    for (std::int64_t t = -17280; t <= -1920; t += 1920)
        expected.push_back (t);
    EXPECT_EQ (law.historyTimes(), expected);
    ASSERT_EQ (law.historyGains().size(), expected.size());
    for (const auto& row : law.historyGains())
        EXPECT_EQ (row, std::vector<double> (3, 1.0));
    EXPECT_EQ (law.trimDb(), std::vector<double> (3, 0.0));
}

TEST (LocalizationGainLawHistory, AMeasurementSeesTheAverageGainOfItsDelayedWindow)
{
    // Unity up to time 0, then -20 dB (0.1) from time 0 on; the window is 1000 samples.
    struct Case { const char* name; std::int64_t delay; double backoffDb; double averageGain; };
    // The pass at time 500 looks back over 1000 samples, shifted by the delay. With no delay that
    // is -500 to 500 and the mean gain is (1 + 0.1) / 2 = 0.55; with a delay of 250 it is -750 to
    // 250, so 0.75 + 0.25 * 0.1 = 0.775. The average is taken over linear gains, not over dB.
    const Case cases[] = {
        { "half before, half after", 0, 0.0, 0.55 },
        { "all before the change", 500, 0.0, 1.0 },
        { "a quarter after", 250, 0.0, 0.775 },
        { "backoff adds to the applied row", 0, -6.0, 0.5 + 0.5 * std::pow (10.0, -26.0 / 20.0) },
    };
    for (const auto& c : cases)
    {
        auto config = quietConfig (1000);
        // Model 0 makes a measurement see the mean of the gain history, where the other tests let
        // it see the current trim.
        config.appliedModel = 0;
        Law law (config);
        law.reset (1, 100);
        law.update ({ Law::SlotInput {} }, { 0 }, 0, false);
        law.adoptAppliedGainsDb ({ -20.0 }, 0, c.backoffDb);

        // A slot that is not live still gets its applied gain and corrected level. An amplitude of
        // 0.5 (-6.02 dB) seen through a mean gain of 0.55 (-5.19 dB) is corrected to -0.83 dB.
        law.update ({ Law::SlotInput { 0.5, false, 0.0, nan, nan } }, { c.delay }, 500, true);
        const double seenDb = 20.0 * std::log10 (c.averageGain);
        EXPECT_NEAR (law.appliedDbSeen()[0], seenDb, 1e-12) << c.name;
        EXPECT_NEAR (law.correctedLevelDb()[0], 20.0 * std::log10 (0.5) - seenDb, 1e-12) << c.name;
    }
}

TEST (LocalizationGainLawHistory, AdoptingReplacesTheNewestRowAndItsTime)
{
    Law law (quietConfig (300));
    law.reset (2, 100);
    law.update (std::vector<Law::SlotInput> (2), { 0, 0 }, 40, false);
    // The backoff goes into the row of gains but not into the trims: slot 0 keeps a trim of -6 dB
    // while its row holds -6 - 3 = -9 dB. The row's time moves from 40 to 90, and the number of
    // rows stays the same.
    law.adoptAppliedGainsDb ({ -6.0, -1.0 }, 90, -3.0);
    EXPECT_EQ (law.trimDb(), (std::vector<double> { -6.0, -1.0 }));
    EXPECT_EQ (law.historyTimes().back(), 90);
    EXPECT_NEAR (law.historyGains().back()[0], std::pow (10.0, -9.0 / 20.0), 1e-15);
    EXPECT_NEAR (law.historyGains().back()[1], std::pow (10.0, -4.0 / 20.0), 1e-15);
    EXPECT_EQ (law.historyTimes().size(), 5u); // sentinel, three seed rows, one pass
}

TEST (LocalizationGainLawHistory, PruneKeepsOneEntryAtOrBeforeTheCutoff)
{
    struct Case { std::int64_t cutoff; std::vector<std::int64_t> kept; };
    // A row's gain holds until the next row, so a cutoff of -250 still needs the row at -300. A
    // cutoff past the newest row leaves that row, so the history does not become empty; one before
    // the sentinel drops nothing.
    const std::vector<Case> cases {
        { sentinel - 1, { sentinel, -300, -200, -100 } },
        { -400, { sentinel, -300, -200, -100 } },
        { -300, { -300, -200, -100 } },
        { -250, { -300, -200, -100 } },
        { -100, { -100 } },
        { 5000, { -100 } },
    };
    for (const auto& c : cases)
    {
        Law law (quietConfig (300));
        law.reset (1, 100);
        law.prune (c.cutoff);
        EXPECT_EQ (law.historyTimes(), c.kept) << c.cutoff;
        EXPECT_EQ (law.historyGains().size(), c.kept.size()) << c.cutoff;
    }
}

TEST (LocalizationGainLawSteps, CorrectAFractionOfTheErrorWithinTheStepCaps)
{
    // One slot at 0 dB seen through a trim of -20 dB: the error is the reference.
    struct Case { const char* name; double referenceDb; double weight; double trimAfter; };
    // A downward step is 35 % of the error, at most 1 dB; an upward one is 8 %, at most 0.25 dB.
    // The weight scales the step after the cap: an error of -10 dB gives -3.5, capped to -1, and a
    // weight of 0.5 makes it -0.5. Scaling first would give -1.75 and end at the full -1.
    const Case cases[] = {
        { "large negative error: capped at -1 dB", -10.0, 1.0, -21.0 },
        { "large positive error: capped at +0.25 dB", 10.0, 1.0, -19.75 },
        { "small positive error: 8 %", 1.0, 1.0, -19.92 },
        { "small negative error: 35 %", -1.0, 1.0, -20.35 },
        { "half membership: half the step", -10.0, 0.5, -20.5 },
    };
    for (const auto& c : cases)
    {
        Law law = lawAtTrims (quietConfig (300), { -20.0 });
        law.update ({ liveSlot (0.0, c.referenceDb, c.weight) }, { 0 }, 100, true);
        EXPECT_NEAR (law.trimDb()[0], c.trimAfter, 1e-12) << c.name;
    }
}

TEST (LocalizationGainLawSteps, TrimsStayWithinTheFloorAndUnity)
{
    struct Case { double startDb, referenceDb; int passes; double endDb; };
    // The first case moves 1 dB per pass, meets the floor after 10 passes and stays there for the
    // other 10. In the second, -0.1 + 0.25 would be above unity, so the first pass already stops
    // at 0.
    const Case cases[] = {
        { -20.0, -10.0, 20, -30.0 },
        { -0.1, 10.0, 3, 0.0 },
    };
    for (const auto& c : cases)
    {
        Law law = lawAtTrims (quietConfig (300), { c.startDb });
        for (int pass = 1; pass <= c.passes; ++pass)
        {
            // A slot at 0 dB seen through its trim: the error stays the reference.
            law.update ({ liveSlot (0.0, c.referenceDb) }, { 0 }, 100 * pass, true);
            EXPECT_GE (law.trimDb()[0], -30.0);
            EXPECT_LE (law.trimDb()[0], 0.0);
        }
        EXPECT_DOUBLE_EQ (law.trimDb()[0], c.endDb) << c.startDb;
    }
}

TEST (LocalizationGainLawSteps, TrimsLeakTowardUnityOnlyOnPassesWithResults)
{
    auto config = quietConfig (300);
    config.leak = 0.01;
    Law law = lawAtTrims (config, { -20.0, -5.0 });
    // Default slots are not live and take no step, so the leak is all that can move the trims. A
    // pass with results multiplies them by 1 - 0.01: -20 becomes -19.8 and -5 becomes -4.95.
    const std::vector<Law::SlotInput> nobodyLive (2);
    law.update (nobodyLive, { 0, 0 }, 100, false);
    EXPECT_EQ (law.trimDb(), (std::vector<double> { -20.0, -5.0 }));
    law.update (nobodyLive, { 0, 0 }, 200, true);
    EXPECT_NEAR (law.trimDb()[0], -19.8, 1e-12);
    EXPECT_NEAR (law.trimDb()[1], -4.95, 1e-12);
    EXPECT_EQ (law.historyTimes().back(), 200); // every pass appends its row
}

TEST (LocalizationGainLawTargets, EachModeStepsTowardItsOwnLevel)
{
    // Both slots trimmed to -1 dB; untrimmed, slot 0 would arrive at 0 dB and slot 1 at -2 dB.
    const double softMin = -2.0 - std::log ((1.0 + std::exp (-2.0)) / 2.0);
    // A slot's error is its target minus its trimmed level. For a common level of -2 dB, slot 0 at
    // -1 dB has an error of -1 and steps by -0.35, while slot 1 at -3 dB has an error of +1 and
    // steps by +0.08.
    struct Case { const char* name; int mode; double softness; double reference0, reference1; double trim0, trim1; };
    // With softness 1 the soft minimum of 0 and -2 dB is about -1.43 dB, between the quietest slot
    // and the mean. In the last case slot 0 has no partner to share a level with and steers to its
    // own reference, 39 dB below, so its step is capped at -1 dB.
    const Case cases[] = {
        { "quietest live slot", 0, 0.0, -40.0, -40.0, -1.35, -0.92 },
        { "own reference", 1, 0.0, -40.0, -4.0, -2.0, -1.35 },
        { "common level: the quietest slot", 2, 0.0, -40.0, -40.0, -1.35, -0.92 },
        { "common level, soft minimum", 2, 1.0, -40.0, -40.0, -1.0 + 0.35 * (softMin + 1.0), -1.0 + 0.08 * (softMin + 3.0) },
        { "common level: never below the lowest reference", 2, 0.0, -1.0, -1.0, -1.0, -0.84 },
        { "a slot without a reference is left alone", 2, 0.0, -40.0, nan, -2.0, -1.0 },
    };
    for (const auto& c : cases)
    {
        auto config = quietConfig (300);
        config.targetMode = c.mode;
        config.softness = c.softness;
        Law law = lawAtTrims (config, { -1.0, -1.0 });
        law.update ({ liveSlot (-1.0, c.reference0), liveSlot (-3.0, c.reference1) }, { 0, 0 }, 100, true);
        EXPECT_NEAR (law.trimDb()[0], c.trim0, 1e-12) << c.name;
        EXPECT_NEAR (law.trimDb()[1], c.trim1, 1e-12) << c.name;
    }
}

TEST (LocalizationGainLawTargets, APartMemberIsBlendedTowardTheLoudestSlot)
{
    // As above, slot 1 with weight 0.5: it counts half-way to the loudest slot, -1 dB,
    // which is above the references (-3 dB) and so the common level. Slot 0 (weight 1)
    // sees the others' membership 0.5 and steers half-way between that level and its
    // reference (-2 dB: error -1 dB); slot 1 sees membership 1 and steers wholly to it
    // (error +2 dB), at half the step.
    Law law = lawAtTrims (quietConfig (300), { -1.0, -1.0 });
    law.update ({ liveSlot (-1.0, -3.0), liveSlot (-3.0, -3.0, 0.5) }, { 0, 0 }, 100, true);
    EXPECT_NEAR (law.trimDb()[0], -1.35, 1e-12);
    // The error of +2 dB gives 8 % = 0.16 dB, below the 0.25 dB cap, and the weight halves it to
    // 0.08, for a trim of -0.92 dB.
    EXPECT_NEAR (law.trimDb()[1], -1.0 + 0.5 * 0.16, 1e-12);
}

TEST (LocalizationGainLawPreconditions, ABrokenCallAbortsWithItsText)
{
    // In this style the child process runs the test binary afresh up to the statement that dies,
    // rather than carrying on from a fork, which matters when threads may be running.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // EXPECT_DEATH takes a regular expression, so the brackets and dots of a message have to be
    // escaped to match as plain text.
    const auto escaped = [] (const std::string& text) {
        std::string out;
        for (char ch : text)
        {
            if (std::string ("()[]{}.*+?^$|\\").find (ch) != std::string::npos)
                out += '\\';
            out += ch;
        }
        return out;
    };
    struct Case { std::string text; std::function<void()> call; };
    const auto reset = [] (Law& law) { law.reset (2, 100); };
    const auto updated = [reset] (Law& law) { reset (law); law.update (std::vector<Law::SlotInput> (2), { 0, 0 }, 0, false); };
    // After the helper's reset and pass, the rows are the sentinel, -300, -200, -100 and 0.
    // Adopting at -101 would put the newest row before the one at -100, hence "not monotone".
    // prune (0) leaves the row at 0 alone, with nothing before it to compare against.
    const std::vector<Case> cases {
        { "reset: numSlots must be positive", [] { Law (quietConfig (300)).reset (0, 100); } },
        { "reset: hopSamples must be positive (it seeds the history)", [] { Law (quietConfig (300)).reset (2, 0); } },
        { "reset: Config::windowLengthSamples must be positive", [] { Law (quietConfig (0)).reset (2, 100); } },
        { "update: called before reset()", [] { Law (quietConfig (300)).update ({}, {}, 0, true); } },
        { "update: input vector is not K long", [reset] { Law law (quietConfig (300)); reset (law); law.update (std::vector<Law::SlotInput> (3), { 0, 0 }, 0, true); } },
        { "update: delay vector is not K long", [reset] { Law law (quietConfig (300)); reset (law); law.update (std::vector<Law::SlotInput> (2), { 0 }, 0, true); } },
        { "update: SlotInput::weight is outside [0, 1]", [reset] { Law law (quietConfig (300)); reset (law); law.update ({ {}, liveSlot (0.0, 0.0, 1.5) }, { 0, 0 }, 0, true); } },
        { "update: SlotInput::live is set on a slot whose weight is 0", [reset] { Law law (quietConfig (300)); reset (law); law.update ({ {}, liveSlot (0.0, 0.0, 0.0) }, { 0, 0 }, 0, true); } },
        { "adoptAppliedGainsDb: called before reset()", [] { Law (quietConfig (300)).adoptAppliedGainsDb ({}, 0, 0.0); } },
        { "adoptAppliedGainsDb: applied vector is not K long", [updated] { Law law (quietConfig (300)); updated (law); law.adoptAppliedGainsDb ({ 0.0 }, 0, 0.0); } },
        { "adoptAppliedGainsDb: called before any update()", [reset] { Law law (quietConfig (300)); reset (law); law.adoptAppliedGainsDb ({ 0.0, 0.0 }, 0, 0.0); } },
        { "adoptAppliedGainsDb: no seed history to order against", [updated] { Law law (quietConfig (300)); updated (law); law.prune (0); law.adoptAppliedGainsDb ({ 0.0, 0.0 }, 0, 0.0); } },
        { "adoptAppliedGainsDb: event time is not monotone", [updated] { Law law (quietConfig (300)); updated (law); law.adoptAppliedGainsDb ({ 0.0, 0.0 }, -101, 0.0); } },
        { "prune: called before reset()", [] { Law (quietConfig (300)).prune (0); } },
    };
    for (const auto& c : cases)
        EXPECT_DEATH (c.call(), "LocalizationGainLaw precondition failed: " + escaped (c.text)) << c.text;
}

struct MarginCase
{
    std::string name;
    RampLoopTaps loop;
    double pole = 0.0;
    double numpyMargin = 0.0;
};

// Reads records of the word "case", a name, the first lag, the pole, the expected margin, the
// number of taps and the taps themselves. Reading stops at the end of the file or at another word.
std::vector<MarginCase> readMarginCases()
{
    std::ifstream in (Testing::LocalizationFixtures::path ("gain_margin_cases.txt"));
    std::vector<MarginCase> cases;
    std::string word;
    while (in >> word && word == "case")
    {
        MarginCase c;
        // Stays 0 when an earlier field fails to parse, so the resize below never uses an unset
        // number.
        std::size_t count = 0;
        in >> c.name >> c.loop.firstLag >> c.pole >> c.numpyMargin >> count;
        c.loop.taps.resize (count);
        for (auto& tap : c.loop.taps)
            in >> tap;
        // A record cut short discards the cases read so far as well, so the caller's check of the
        // count fails rather than testing a part of the file.
        if (! in)
            return {};
        cases.push_back (c);
    }
    return cases;
}

TEST (LocalizationGainLawMargin, AgreesWithTheRootsOfTheLoopPolynomial)
{
    const auto cases = readMarginCases();
    // A missing fixture file gives an empty list, with which the loop below would pass without
    // checking anything.
    ASSERT_EQ (cases.size(), 7u);
    for (const auto& c : cases)
        EXPECT_NEAR (loopGainMargin (c.loop, c.pole), c.numpyMargin, 1e-7 * c.numpyMargin) << c.name;
}

// Without feedback, be it no taps or taps that are zero throughout, no gain can make the loop
// unstable, so the margin is infinite.
TEST (LocalizationGainLawMargin, ALoopWithoutTapsHasNoMargin)
{
    EXPECT_EQ (loopGainMargin ({}, 0.99), inf);
    EXPECT_EQ (loopGainMargin ({ 2, { 0.0, 0.0 } }, 0.99), inf);
}

TEST (LocalizationGainLawRamp, TapsShareTheWindowAmongItsHopCells)
{
    struct Case { std::int64_t window; double rate, latencyHops; std::int64_t firstLag; std::size_t count; };
    // At 48 kHz a hop is 1920 samples, and the taps cover the hop cells that the delayed window
    // touches. A window of 16384 is 8.53 hops: from 0 it touches cells 0 to 8, nine taps; delayed
    // by 2.5 hops it ends at 11.03 and touches cells 2 to 11, ten taps.
    const Case cases[] = {
        { 16384, 48000.0, 0.0, 0, 9 },
        { 16384, 48000.0, 2.5, 2, 10 },
        { 1920, 48000.0, 3.0, 3, 1 },
        { 65536, 48000.0, 12.25, 12, 35 },
        { 16384, 48000.0, 64.0, 64, 9 },
    };
    for (const auto& c : cases)
    {
        const auto loop = rampLoopTaps (c.window, c.rate, c.latencyHops);
        EXPECT_EQ (loop.firstLag, c.firstLag) << c.window << " at " << c.latencyHops;
        ASSERT_EQ (loop.taps.size(), c.count) << c.window << " at " << c.latencyHops;
        double sum = 0.0;
        for (double tap : loop.taps)
        {
            EXPECT_GT (tap, 0.0);
            sum += tap;
        }
        EXPECT_NEAR (sum, 1.0, 1e-12);
    }
}

TEST (LocalizationGainLawRamp, IsInertWhereTheLoopCannotBeDerived)
{
    struct Case { const char* name; std::int64_t window; double rate, latencyHops; };
    // An infinite width is the answer where no loop can be derived, and with it membershipWeight()
    // returns 0. The last case has a window of 53 hops that a latency of half a hop spreads over
    // 54 cells, one more than is accepted.
    const Case cases[] = {
        { "latency above 64 hops", 16384, 48000.0, 64.01 },
        { "negative latency", 16384, 48000.0, -0.5 },
        { "latency not a number", 16384, 48000.0, nan },
        { "infinite latency", 16384, 48000.0, inf },
        { "no rate", 16384, 0.0, 1.0 },
        { "rate not a number", 16384, nan, 1.0 },
        { "rate too low for a hop", 16384, 10.0, 1.0 },
        { "no window", 0, 48000.0, 1.0 },
        { "window of more than 53 hops", 54 * 1920, 48000.0, 0.0 },
        { "53 hops of window plus a fraction of latency", 53 * 1920, 48000.0, 0.5 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (deriveRampWidthDb (c.window, c.rate, c.latencyHops), inf) << c.name;
    // The limits themselves still count as valid: 53 cells, and a latency of exactly 64 hops.
    EXPECT_TRUE (std::isfinite (deriveRampWidthDb (53 * 1920, 48000.0, 0.0)));
    EXPECT_TRUE (std::isfinite (deriveRampWidthDb (16384, 48000.0, 64.0)));
}

TEST (LocalizationGainLawRamp, WidensAsTheLoopIsDelayed)
{
    // Starting from 0 also requires the first width to be positive. The 1.875 in the bound below
    // is the slope of the smootherstep at its middle, 30 * u^2 * (1 - u)^2 with u = 0.5.
    double previous = 0.0;
    for (double latency : { 0.0, 1.0, 4.0, 12.0 })
    {
        const double width = deriveRampWidthDb (16384, 48000.0, latency);
        const auto loop = rampLoopTaps (16384, 48000.0, latency);
        EXPECT_GT (width, previous) << latency;
        // Never narrower than the steepest point of the ramp allows on the unmoved pole.
        EXPECT_GE (width, 0.99 * 1.875 / loopGainMargin (loop, 0.99)) << latency;
        previous = width;
    }
}
} // namespace
} // namespace RezovErizo::Wizard
