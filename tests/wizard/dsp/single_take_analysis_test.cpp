// The single-take noise analysis: its grid at the three scales, silence, a burst ahead of
// the sweep in a room take, cancellation, refused inputs and concurrent runs sharing the
// reference table.

#include "dsp_fixture_files.h"

#include "wizard/audio/capture/profile_sweep.h"
#include "wizard/dsp/single_take_analysis.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using namespace RezovErizo;
namespace Fixtures = Testing::DspFixtures;

// Runs the single-take noise analysis at 48 kHz and checks its grid, its lag rounding and its flag
// counts. A test derives the grid for a scale from the profile, then hands recording, reference
// sweep, lag and cancel token to the run, which fills a stats record. That record tells three
// outcomes apart: done, cancelled, or refused with both flags false. Runs made through the helper
// share one reference sweep.
const Wizard::MultiTakeProfile& profile48k()
{
    return *Wizard::singleSweepProfileForRate (48000);
}

std::vector<double> referenceSweep (const Wizard::MultiTakeProfile& profile)
{
    // Both iterators must come from the same container, so the take is held in a local; the copy
    // widens its samples to double.
    const auto take = Wizard::generateTakeFromProfile (profile);
    return { take.samples.begin(), take.samples.end() };
}

// The NumPy room take: direct sound at 480 samples.
constexpr std::int32_t roomLag = 480;

std::vector<double> roomTake()
{
    return Fixtures::readDoubles ("single_take_room_take_48000.bin");
}

Wizard::SingleTakeNoiseStats analyse (const std::vector<double>& recording, double scale, std::int32_t lag,
                                      const Wizard::DspCancelToken& token = {})
{
    Wizard::SingleTakeNoiseStats stats;
    stats.below = -1; // the run clears the record first
    // Built on the first call and reused later; a function-local static is initialised once even
    // when several threads arrive together, as in the concurrent test.
    static const auto reference = referenceSweep (profile48k());
    Wizard::processLegacySingleTake (stats, recording, reference, profile48k(), lag,
                                     Wizard::singleTakeAnalysisParams (profile48k(), scale), token);
    return stats;
}

constexpr double scales[] = { 0.25, 1.0, 4.0 };

TEST (SingleTakeAnalysisParams, GridsOfTheThreeScalesAt48k)
{
    struct Case
    {
        double scale;
        Wizard::SingleTakeAnalysisParams expected;
    };
    // At scale 1, bin 853 of a 2048-sample window lies at 853 * 48000 / 2048, about 19992 Hz, the
    // last bin below 20 kHz. Scale 4 starts at bin 4, so its count is 3413 - 4 + 1 = 3410. The
    // harmonic offsets are in hops, so they shrink as the hop grows.
    const Case cases[] = {
        { 0.25, { 512, 25, 1, 213, 213, 28652, 20, { 0, 1633, 2588, 3265 } } },
        { 1.0, { 2048, 102, 1, 853, 853, 7008, 20, { 0, 400, 634, 800 } } },
        { 4.0, { 8192, 409, 4, 3413, 3410, 1733, 20, { 0, 100, 158, 200 } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.scale);
        const auto p = Wizard::singleTakeAnalysisParams (profile48k(), c.scale);
        EXPECT_EQ (p.window, c.expected.window);
        EXPECT_EQ (p.hop, c.expected.hop);
        EXPECT_EQ (p.firstBin, c.expected.firstBin);
        EXPECT_EQ (p.lastBin, c.expected.lastBin);
        EXPECT_EQ (p.binCount, c.expected.binCount);
        EXPECT_EQ (p.frameCount, c.expected.frameCount);
        EXPECT_EQ (p.windowHops, c.expected.windowHops);
        EXPECT_EQ (p.harmonicOffsets, c.expected.harmonicOffsets);
    }
}

TEST (SingleTakeAnalysisParams, ARecordingShorterThanTheWindowHasNoFrame)
{
    auto shortProfile = profile48k();
    // One sample short of the window must give 0 frames, yet truncating division alone would give
    // (2047 - 2048) / 102 + 1 = 1.
    shortProfile.totalSamples = 2047;
    EXPECT_EQ (Wizard::singleTakeAnalysisParams (shortProfile, 1.0).frameCount, 0);
    shortProfile.totalSamples = 2048;
    EXPECT_EQ (Wizard::singleTakeAnalysisParams (shortProfile, 1.0).frameCount, 1);
}

TEST (SingleTakeLagInHops, RoundsHalvesToEven)
{
    struct Case
    {
        std::int32_t lag, hop, hops;
    };
    // 2.5 and 1.5 hops both give 2, which neither truncation nor rounding halves away from zero
    // would do; 63 / 25 = 2.52 goes to the nearest, 3.
    const Case cases[] = {
        { -255, 102, -2 }, // -2.5 hops
        { -357, 102, -4 }, // -3.5
        { 255, 102, 2 },
        { 153, 102, 2 }, // 1.5
        { 51, 102, 0 },  // 0.5
        { -62, 25, -2 },
        { 63, 25, 3 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (Wizard::lagInHops (c.lag, c.hop), c.hops) << c.lag << " / " << c.hop;
}

TEST (SingleTakeAnalysis, DigitalSilenceFlagsNothingAtEveryScale)
{
    const std::vector<double> silence (static_cast<std::size_t> (profile48k().totalSamples), 0.0);
    for (const double scale : scales)
    {
        SCOPED_TRACE (scale);
        const auto stats = analyse (silence, scale, 0);
        // A refused run also leaves head at zero, so the counts mean something only together with
        // done.
        EXPECT_TRUE (stats.done);
        EXPECT_FALSE (stats.cancelled);
        EXPECT_EQ (stats.below, 0);
        EXPECT_EQ (stats.above, 0);
        EXPECT_EQ (stats.head, 0);
        EXPECT_EQ (stats.flaggedFraction, 0.0);
    }
}

TEST (SingleTakeAnalysis, ABurstInTheStartSilenceRaisesHeadAndAboveAtEveryScale)
{
    const auto clean = roomTake();
    ASSERT_EQ (clean.size(), static_cast<std::size_t> (profile48k().totalSamples)) << "fixture missing or unreadable";
    // 0.1 s of noise at about -40 dBFS, half a second before the sweep.
    auto burst = clean;
    // 4800 samples are 0.1 s and land at indices 12000 to 16799, which the length check above
    // keeps inside the take.
    const auto noise = Fixtures::splitmixUniform (99, 4800);
    for (std::size_t i = 0; i < noise.size(); ++i)
        burst[12000 + i] += 0.035 * noise[i];

    for (const double scale : scales)
    {
        SCOPED_TRACE (scale);
        const auto quiet = analyse (clean, scale, roomLag);
        const auto noisy = analyse (burst, scale, roomLag);
        ASSERT_TRUE (quiet.done);
        ASSERT_TRUE (noisy.done);
        EXPECT_GT (noisy.head, quiet.head);
        EXPECT_GT (noisy.above, quiet.above);
        EXPECT_GT (noisy.flaggedFraction, quiet.flaggedFraction);
    }
}

TEST (SingleTakeAnalysis, AFiredTokenCancelsTheRun)
{
    // The token carries 1 while the counter already stands at 2, and that mismatch means fired
    // before the run starts. The counter must outlive the call because the token points to it.
    std::atomic<int> generation { 2 };
    const auto stats = analyse (roomTake(), 1.0, roomLag, { &generation, 1 });
    EXPECT_TRUE (stats.cancelled);
    EXPECT_FALSE (stats.done);
}

TEST (SingleTakeAnalysis, InputsThatDoNotFitAreNotAnalysed)
{
    const auto& profile = profile48k();
    const auto reference = referenceSweep (profile);
    const auto good = Wizard::singleTakeAnalysisParams (profile, 1.0);
    const std::vector<double> recording (static_cast<std::size_t> (profile.totalSamples), 0.0);
    struct Case
    {
        const char* name;
        Wizard::SingleTakeAnalysisParams params;
        std::size_t recordingLength;
        std::int32_t lag;
    };
    auto noFrames = good;
    noFrames.frameCount = 0;
    auto noBins = good;
    noBins.lastBin = noBins.firstBin - 1;
    noBins.binCount = 0;
    // The 7008 frames end at sample 2048 + 7007 * 102 = 716762 and one more needs 716864, past the
    // reference. That case also lengthens the recording by 1000, so that the reference alone falls
    // short.
    auto tooManyFrames = good;
    tooManyFrames.frameCount += 1;
    const Case cases[] = {
        { "no frame", noFrames, recording.size(), 0 },
        { "no bin", noBins, recording.size(), 0 },
        { "recording shorter than the grid", good, recording.size() - 1000, 0 },
        { "grid longer than the reference", tooManyFrames, recording.size() + 1000, 0 },
        { "lag beyond the start silence", good, recording.size(), profile.startSilence + 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const std::vector<double> x (c.recordingLength, 0.0);
        Wizard::SingleTakeNoiseStats stats;
        // A leftover value shows that a refused run still clears the record.
        stats.head = 5;
        Wizard::processLegacySingleTake (stats, x, reference, profile, c.lag, c.params, {});
        EXPECT_FALSE (stats.done);
        EXPECT_FALSE (stats.cancelled);
        EXPECT_EQ (stats.head, 0);
    }
}

TEST (SingleTakeAnalysis, ConcurrentRunsShareOneReferenceAndAgree)
{
    const auto take = roomTake();
    ASSERT_FALSE (take.empty()) << "fixture missing or unreadable";
    // A scale no other test uses, so that its reference is computed here.
    constexpr double scale = 0.5;
    // Earlier tests in the same process may have added tables, so only the increase is checked.
    const auto before = Wizard::singleTakeReferenceSpectrogramCount();
    std::vector<Wizard::SingleTakeNoiseStats> results (3);
    {
        // The inner scope matters: jthread joins in its destructor, so the results are complete
        // before they are read below.
        std::vector<std::jthread> runs;
        // The vector already has its full size and each thread writes its own element, so no lock
        // is needed and no element moves.
        for (auto& r : results)
            runs.emplace_back ([&take, &r] { r = analyse (take, scale, roomLag); });
    }
    EXPECT_EQ (Wizard::singleTakeReferenceSpectrogramCount(), before + 1);
    for (const auto& r : results)
    {
        EXPECT_TRUE (r.done);
        EXPECT_EQ (r.below, results[0].below);
        EXPECT_EQ (r.above, results[0].above);
        EXPECT_EQ (r.head, results[0].head);
        EXPECT_EQ (r.flaggedFraction, results[0].flaggedFraction);
    }
}

} // namespace
