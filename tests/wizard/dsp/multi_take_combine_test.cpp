// The multi-take combine: lane bands and their frames, the clique rules, and every path
// of the combine over takes of a NumPy room recording with noise of their own, with its
// log lines.

#include "dsp_fixture_files.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/dsp/multi_take_combine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <vector>

namespace
{
using namespace RezovErizo;
using Wizard::MultiTakeCombineResult;
using Wizard::TakePairVerdict;
namespace Fixtures = Testing::DspFixtures;

constexpr int kRate = 48000;
constexpr int kTake = 358400;
constexpr int kStartSilence = 48000;
// An RMS amplitude relative to full scale: 20 log10 (3.16e-5) is about -90 dB.
constexpr double kMinus90Db = 3.16e-5;

TEST (LaneBands, EdgesFrameLengthsAndStartSilenceFrames)
{
    // Limits of 0.0 leave the outer edges at their defaults, 18 Hz and 19680 Hz at this rate.
    const auto bands = Wizard::laneBandsFor (48000, 0.0, 0.0);
    struct Band
    {
        int frame, hop;
        double low, high;
        int frames; // for a start silence of 24000 samples
    };
    // The counts are the whole frames that fit in the start silence: (24000 - 2048) / 1024 rounds
    // down to 21, and the first frame makes 22. The shorter frames give 92 and 374 in the same
    // way.
    const Band expected[] = { { 2048, 1024, 18.0, 400.0, 22 }, { 512, 256, 400.0, 2500.0, 92 }, { 128, 64, 2500.0, 19680.0, 374 } };
    for (std::size_t b = 0; b < 3; ++b)
    {
        SCOPED_TRACE (b);
        EXPECT_EQ (bands[b].frameLength, expected[b].frame);
        EXPECT_EQ (bands[b].hop, expected[b].hop);
        EXPECT_DOUBLE_EQ (bands[b].lowHz, expected[b].low);
        EXPECT_DOUBLE_EQ (bands[b].highHz, expected[b].high);
        EXPECT_EQ (Wizard::laneFeedFrameCount (kTake, 24000, bands[b]), expected[b].frames);
    }

    // At twice the rate the frame doubles, so a bin keeps its width in Hz. The low limit also
    // raises the edge of bands that would start below it, while the first band's upper edge stays
    // at 400 Hz.
    const auto geometry = Wizard::laneBandsFor (96000, 5000.0, 48000.0);
    EXPECT_EQ (geometry[0].frameLength, 4096);
    EXPECT_DOUBLE_EQ (geometry[0].lowHz, 5000.0);
    EXPECT_DOUBLE_EQ (geometry[0].highHz, 400.0); // an empty band: nothing is fed from it
    EXPECT_DOUBLE_EQ (geometry[2].lowHz, 5000.0);
    EXPECT_DOUBLE_EQ (geometry[2].highHz, 48000.0);

    struct Frames
    {
        const char* name;
        int length, startSilence, frames;
    };
    const Wizard::LaneBand mid { 512, 256, 400.0, 2500.0 };
    // Fewer than three whole frames give 0: 1023 samples hold two, 1024 hold three. The count is
    // then that of the start silence, (1000 - 512) / 256 + 1 rounded down to 2, but at least one.
    // A silence longer than the take gives 76, one less than the 77 frames that fit.
    const Frames cases[] = {
        { "shorter than a frame", 511, 511, 0 },
        { "two frames only", 512 + 256 + 255, 1000, 0 },
        { "three frames", 512 + 512, 1000, 2 },
        { "a start silence shorter than a frame", 20000, 100, 1 },
        { "a start silence longer than the take", 20000, 40000, 76 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (Wizard::laneFeedFrameCount (c.length, c.startSilence, mid), c.frames) << c.name;
}

// An n x n verdict matrix with the listed pairs (i < j) consistent.
std::vector<TakePairVerdict> consistentPairs (int n, std::vector<std::pair<int, int>> pairs)
{
    // Only the entry at i * n + j is set, not its mirror at j * n + i, so the search has to read
    // the pairs with i < j. Unlisted pairs keep the default, which must mean not consistent.
    std::vector<TakePairVerdict> matrix (static_cast<std::size_t> (n * n));
    for (const auto& [i, j] : pairs)
        matrix[static_cast<std::size_t> (i * n + j)].consistent = true;
    return matrix;
}

std::vector<std::pair<int, int>> allPairs (int n)
{
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            pairs.push_back ({ i, j });
    return pairs;
}

TEST (ChooseTakeClique, LargestThenQuieterThenLexicographicallyFirst)
{
    struct Case
    {
        const char* name;
        int n;
        std::vector<std::pair<int, int>> consistent;
        // Linear powers, one per take: 0.01 is 20 dB below 1, and 0.25 is 6 dB below.
        std::vector<double> floors;
        std::vector<int> chosen; // empty: none
    };
    // Size decides unless a smaller clique is clearly quieter: a gap of 20 dB is enough, one of 6
    // dB is not. A tie goes to the member list that sorts first, {0, 2} before {1, 2}. Above the
    // take limit the search gives up, even when all the pairs are consistent.
    const Case cases[] = {
        { "no consistent pair", 3, {}, { 1, 1, 1 }, {} },
        { "one pair", 3, { { 0, 1 } }, { 1, 1, 1 }, { 0, 1 } },
        { "equal size, the smaller member list", 3, { { 1, 2 }, { 0, 2 } }, { 1, 1, 1 }, { 0, 2 } },
        { "the largest", 4, { { 0, 1 }, { 1, 2 }, { 0, 2 }, { 2, 3 } }, { 1, 1, 1, 1 }, { 0, 1, 2 } },
        { "two takes 20 dB quieter than the rest", 4, allPairs (4), { 1, 1, 0.01, 0.01 }, { 2, 3 } },
        { "quieter but only 6 dB", 4, allPairs (4), { 1, 1, 0.25, 0.25 }, { 0, 1, 2, 3 } },
        { "a smaller quieter clique", 5, { { 0, 1 }, { 0, 2 }, { 1, 2 }, { 3, 4 } }, { 1, 1, 1, 0.01, 0.01 }, { 3, 4 } },
        { "of two quieter pairs, the quieter", 6, { { 0, 1 }, { 0, 2 }, { 1, 2 }, { 0, 3 }, { 2, 3 }, { 1, 3 }, { 4, 5 }, { 0, 4 } },
          { 1, 1, 1, 1, 0.01, 0.001 }, { 4, 5 } },
        { "more takes than the search takes", Wizard::cliqueSearchTakeLimit + 1, allPairs (Wizard::cliqueSearchTakeLimit + 1),
          std::vector<double> (Wizard::cliqueSearchTakeLimit + 1, 1.0), {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Wizard::TakeClique chosen;
        const bool found = Wizard::chooseTakeClique (c.n, consistentPairs (c.n, c.consistent), c.floors, chosen);
        EXPECT_EQ (found, ! c.chosen.empty());
        if (found)
            EXPECT_EQ (chosen.members, c.chosen);
    }

    // Twenty mutually consistent takes are still searched.
    Wizard::TakeClique all;
    ASSERT_TRUE (Wizard::chooseTakeClique (20, consistentPairs (20, allPairs (20)), std::vector<double> (20, 1.0), all));
    EXPECT_EQ (all.size(), 20);
    EXPECT_NEAR (all.meanFloorDb, 0.0, 1e-12);
}

const std::vector<double>& cleanRecording()
{
    // Read at the first call and kept for the rest of the run; roomTake alters a copy, so the
    // tests cannot affect each other through it.
    static const auto values = Fixtures::readDoubles ("multi_take_clean_room_recording.bin");
    return values;
}

// The room recording with uniform noise of the given RMS.
std::vector<double> roomTake (std::uint64_t seed, double rms = kMinus90Db)
{
    auto take = cleanRecording();
    const auto noise = Fixtures::splitmixUniform (seed, take.size());
    for (std::size_t i = 0; i < take.size(); ++i)
        take[i] += rms * std::sqrt (12.0) * noise[i];
    return take;
}

// 30 ms of 3 kHz at -40 dBFS in the sweep: a cluster the other take does not have.
std::vector<double> withBurst (std::vector<double> take)
{
    // The burst begins at sample 148000, past the start silence, so it changes the take's content
    // without raising the floor of that silence. Its 1440 samples are 90 whole cycles of 16
    // samples, so it starts and ends near zero.
    const int start = kStartSilence + 100000;
    for (int i = 0; i < 1440; ++i)
        take[static_cast<std::size_t> (start + i)] += 0.01 * std::sin (2.0 * M_PI * 3000.0 * i / kRate);
    return take;
}

struct Combined
{
    MultiTakeCombineResult result;
    std::vector<juce::String> lines;
    Wizard::TakeLaneSet lanes;

    bool hasLine (const juce::String& text) const { return std::find (lines.begin(), lines.end(), text) != lines.end(); }

    // regex_match has to cover the whole message, so a pattern for the beginning of a line must
    // end in ".*".
    int countMatching (const char* pattern) const
    {
        const std::regex re (pattern);
        return static_cast<int> (std::count_if (lines.begin(), lines.end(), [&] (const juce::String& l) {
            return std::regex_match (l.toStdString(), re);
        }));
    }
};

Combined combine (const std::vector<std::vector<double>>& takes, bool feedLanes = true, bool subPlay = false)
{
    Combined c;
    Wizard::WizardDebugLogger logger;
    c.result.mode = "stale"; // the call must reset it
    // Preset to true so that a path which leaves the flag untouched shows up as a wrong
    // certificate.
    c.result.certified = true;
    Wizard::combineMultiTakeSet (c.result, takes, kRate, kStartSilence, &logger, nullptr, 0.0, 0.0, &c.lanes, subPlay,
                                 feedLanes);
    // The messages are copied out because the logger ends with this function.
    for (const auto& entry : logger.snapshot().lines)
        c.lines.push_back (entry.message);
    return c;
}

std::vector<float> asFloats (const std::vector<double>& x)
{
    // The combine returns floats, so a take that passes through unchanged can be compared exactly
    // after the same narrowing.
    return { x.begin(), x.end() };
}

double largestDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    double largest = 0.0;
    // Covers the common length only; a difference in size goes unnoticed and has to be checked
    // separately.
    for (std::size_t i = 0; i < std::min (a.size(), b.size()); ++i)
        largest = std::max (largest, static_cast<double> (std::abs (a[i] - b[i])));
    return largest;
}

TEST (CombineMultiTakeSet, OneTakeIsUsedAsItIs)
{
    const auto take = roomTake (1);
    ASSERT_EQ (take.size(), static_cast<std::size_t> (kTake));
    // One take has nothing to be compared with, so it is passed through uncertified, without a log
    // line or a lane feed.
    const auto c = combine ({ take });
    EXPECT_EQ (c.result.mode, "single");
    EXPECT_EQ (c.result.combineSet, std::vector<int> { 0 });
    EXPECT_FALSE (c.result.certified);
    EXPECT_EQ (c.result.samples, asFloats (take));
    EXPECT_TRUE (c.lines.empty());
    EXPECT_TRUE (c.lanes.lanes[0].empty() && c.lanes.lanes[1].empty() && c.lanes.lanes[2].empty());
    EXPECT_TRUE (c.result.laneFeedMid.empty());
}

TEST (CombineMultiTakeSet, TwoConsistentTakesAreCertifiedAndFeedTheLanes)
{
    const auto c = combine ({ roomTake (2), roomTake (3) });
    EXPECT_EQ (c.result.mode, "percell");
    EXPECT_TRUE (c.result.certified);
    EXPECT_FALSE (c.result.silenceInvalid);
    EXPECT_EQ (c.result.combineSet, (std::vector<int> { 0, 1 }));
    EXPECT_EQ (c.result.samples.size(), static_cast<std::size_t> (kTake));
    EXPECT_EQ (c.result.estimator, "vb");
    EXPECT_EQ (c.result.excisedPerTake.size(), 2u);
    EXPECT_EQ (c.result.pairsLanesConsulted, 1);

    // The newest pair went into all three lanes, under the rate, start silence and frame.
    const std::vector<double>* fed[] = { &c.result.laneFeedLf, &c.result.laneFeedMid, &c.result.laneFeedHf };
    // Frame lengths in the lane order LF, MID, HF; the index must agree with fed above.
    const int frames[] = { 2048, 512, 128 };
    for (int lane = 0; lane < 3; ++lane)
    {
        SCOPED_TRACE (lane);
        ASSERT_FALSE (fed[lane]->empty());
        ASSERT_EQ (c.lanes.lanes[static_cast<std::size_t> (lane)].size(), 1u);
        EXPECT_EQ (c.lanes.lanes[static_cast<std::size_t> (lane)].front(), *fed[lane]);
        EXPECT_EQ (c.lanes.keyA[static_cast<std::size_t> (lane)], kRate);
        EXPECT_EQ (c.lanes.keyB[static_cast<std::size_t> (lane)], kStartSilence);
        EXPECT_EQ (c.lanes.keyC[static_cast<std::size_t> (lane)], frames[lane]);
    }
    // 18 Hz .. 400 Hz at 2048 points: bins 1 .. 17.
    EXPECT_EQ (c.result.laneFeedLf.size(), 17u);

    EXPECT_EQ (c.countMatching (R"(MultiTake pair \(0,1\): consistent ncc=\d\.\d{4} prom=\d+\.\d lag=-?\d+\.\d{2} flagged=0 worst=-?\d+\.\ddB silShift=-?\d+\.\ddB)"), 1);
    EXPECT_EQ (c.countMatching (R"(MultiTake: N3 ridge support BUILT tier=\d reason=none anchor=\d+ t0=\d+\.\d{6}s octaves=\d+/\d+ tauBb=(\d+\.\d{4}s|nan))"), 1);
    EXPECT_EQ (c.countMatching ("MultiTake percell: excised .*"), 1);
}

TEST (CombineMultiTakeSet, InconsistentTakesFallBackUncertified)
{
    const auto quiet = roomTake (4, kMinus90Db / 10.0); // -110 dBFS
    const auto loudBurst = withBurst (roomTake (5, kMinus90Db * 3.16)); // -80 dBFS and a burst
    // Noise alone, about 130 dB below full scale, with nothing of the recording in it. It is the
    // quieter take of its pair, but no lag to the other can be found, which sets reanchorFailed.
    const auto unrelated = [] {
        auto x = Fixtures::splitmixUniform (6, kTake);
        for (auto& v : x)
            v *= 1e-6;
        return x;
    }();
    struct Case
    {
        const char* name;
        std::vector<std::vector<double>> takes;
        bool feedLanes;
        const char* mode;
        std::vector<int> combineSet;
        bool reanchorFailed;
        const char* estimator;
        const char* line;
    };
    // With equal floors both takes stay eligible and are combined. With floors far apart the
    // quieter one is used alone: take 0 stays where it is, while take 1 is moved onto take 0's
    // timeline, a step that can fail without changing the mode.
    const Case cases[] = {
        { "floors within 6 dB", { roomTake (7), withBurst (roomTake (8)) }, false, "freqmedian", { 0, 1 }, false, "vb",
          "MultiTake: no consistent pair among 2 takes \xe2\x80\x94 frequency-domain median of 2 silence-eligible takes (not certified, escalating)" },
        { "take 1 quieter, with a lag", { loudBurst, quiet }, true, "fallback_ambient", { 1 }, false, "",
          "MultiTake: only take 1 passes silence-eligibility among 2 takes \xe2\x80\x94 using it (fallback_ambient), escalating for a clean pair" },
        { "take 1 quieter, without a lag", { loudBurst, unrelated }, true, "fallback_ambient", { 1 }, true, "",
          "MultiTake: only take 1 passes silence-eligibility among 2 takes \xe2\x80\x94 using it (fallback_ambient), escalating for a clean pair" },
        { "take 0 quieter", { quiet, loudBurst }, true, "fallback_take0", { 0 }, false, "",
          "MultiTake: only take 0 passes silence-eligibility among 2 takes \xe2\x80\x94 using it (fallback_take0), escalating for a clean pair" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto r = combine (c.takes, c.feedLanes);
        EXPECT_EQ (r.result.mode, c.mode);
        EXPECT_FALSE (r.result.certified);
        EXPECT_EQ (r.result.combineSet, c.combineSet);
        EXPECT_EQ (r.result.reanchorFailed, c.reanchorFailed);
        EXPECT_EQ (r.result.estimator, c.estimator);
        // The expected lines hold an em dash as three UTF-8 bytes, which must be decoded before
        // the comparison.
        EXPECT_TRUE (r.hasLine (juce::String::fromUTF8 (c.line)));
        EXPECT_EQ (r.result.samples.size(), static_cast<std::size_t> (kTake));
        EXPECT_EQ (r.countMatching (R"(MultiTake pair \(0,1\): INCONSISTENT/\w+ ncc=.*)"), 1);
        if (! c.feedLanes)
            EXPECT_TRUE (r.lanes.lanes[1].empty() && r.result.laneFeedMid.empty());
        // Converting to std::string compares the text; two const char pointers would compare by
        // address.
        if (c.mode == std::string ("freqmedian"))
        {
            // The burst's cluster and the ridge split of the pair.
            EXPECT_GE (r.countMatching (R"(MultiTake pair \(0,1\) cluster 1/\d+: band=(LF|MID|HF) W=\d+ f=\[\d+\.\d,\d+\.\d\]Hz t=\[\d+\.\d{3},\d+\.\d{3}\]s cells=\d+ score=\d+\.\d{2} bar=\d+\.\d{2} \(x\d+\.\d{2}\) sig/floor=-?\d+\.\ddB (ON-RIDGE|off-ridge))"), 1);
            EXPECT_EQ (r.countMatching (R"(MultiTake pair \(0,1\): N3 split fires ridge/off=\d+/\d+ h2ridge=(-?\d+\.\d{2}dB|n/a) bars\(pooled/ridge\)( (LF|MID|HF)=\d+\.\d{2}/\d+\.\d{2}(\(minpop\))? on=\d+ comps=\d+/\d+)+)"), 1);
        }
    }

    {
        SCOPED_TRACE ("the fallbacks' samples");
        const auto onTake0 = combine ({ quiet, loudBurst });
        // Exact equality is possible because take 0 is not moved. Take 1 is shifted, so it gets a
        // tolerance instead.
        EXPECT_EQ (onTake0.result.samples, asFloats (quiet));
        // Both takes hold the same recording, so take 1 moves by a rounding-sized lag.
        const auto moved = combine ({ loudBurst, quiet });
        EXPECT_LT (largestDifference (moved.result.samples, asFloats (quiet)), 1e-4);
    }
}

TEST (CombineMultiTakeSet, AQuieterCliqueIsChosenAndLouderTakesStayOut)
{
    // Below -60 dBFS the start-silence shift is not measured, so all four are consistent.
    const auto c = combine ({ roomTake (10), roomTake (11), roomTake (12, kMinus90Db / 10.0), roomTake (13, kMinus90Db / 10.0) });
    EXPECT_EQ (c.result.mode, "percell");
    EXPECT_TRUE (c.result.certified);
    // The four takes would form the larger clique, but takes 2 and 3 at -110 dBFS are 20 dB
    // quieter than the other two, which outweighs size.
    EXPECT_EQ (c.result.combineSet, (std::vector<int> { 2, 3 }));
    EXPECT_EQ (c.countMatching (R"(MultiTake pair \(\d,\d\): consistent .*)"), 6);
    // Four takes: the newest pair (2, 3) fed the lanes.
    EXPECT_EQ (c.lanes.lanes[1].size(), 1u);
}

TEST (CombineMultiTakeSet, ADigitallySilentTakeVetoesTheCertificate)
{
    auto silent = roomTake (16);
    // Only the start silence is cleared. The sweep after it is kept, so what sets this take apart
    // is the zeroed region and its own noise.
    std::fill (silent.begin(), silent.begin() + kStartSilence, 0.0);
    const auto c = combine ({ roomTake (14), roomTake (15), silent });
    // The veto concerns the certificate: the takes are still combined in the usual mode.
    EXPECT_EQ (c.result.mode, "percell");
    EXPECT_FALSE (c.result.certified);
    EXPECT_TRUE (c.result.silenceInvalid);
    EXPECT_EQ (c.result.silenceZeroTakes, std::vector<int> { 2 });
    EXPECT_EQ (c.result.combineSet, (std::vector<int> { 0, 1, 2 })); // its floor of -300 dB makes it eligible
    EXPECT_TRUE (c.hasLine ("MultiTake: DIGITAL SILENCE - take(s) [2] of 3 have an all-zero start-silence region (48000 samples,"
                            " strict exact zeros); this capture's verdict is untrustworthy - check the device/driver routing"));
    // Take 2 is in two of the three pairs, (0,2) and (1,2), and both are rejected for the zero
    // silence, not for a difference in the sweep.
    EXPECT_EQ (c.countMatching (R"(MultiTake pair \(\d,2\): INCONSISTENT/silzero .*)"), 2);
    // Three takes: no lane feed.
    EXPECT_TRUE (c.lanes.lanes[0].empty() && c.lanes.lanes[1].empty() && c.lanes.lanes[2].empty());
    EXPECT_TRUE (c.result.laneFeedLf.empty() && c.result.laneFeedMid.empty() && c.result.laneFeedHf.empty());
}
} // namespace
