// The single-take sweep-noise judge: what it refuses to judge, the sweep's lock and lag,
// PASS on a clean room take and FAIL on one with a burst ahead of the sweep, the order of
// its limits and the score of a failed sweep.

#include "../dsp/dsp_fixture_files.h"

#include "wizard/audio/capture/profile_sweep.h"
#include "wizard/capture_processing/single_take_judge.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace RezovErizo;
namespace Fixtures = Testing::DspFixtures;

// The rate must have a profile row, because the pointer from the lookup is dereferenced at once.
const Wizard::MultiTakeProfile& profileOf (std::int32_t rate)
{
    return *Wizard::singleSweepProfileForRate (rate);
}

const std::vector<double>& reference48k()
{
    // Built on first use and kept for the whole run, so the tests share one sweep and may hold
    // references to it.
    static const auto reference = [] {
        const auto take = Wizard::generateTakeFromProfile (profileOf (48000));
        return std::vector<double> (take.samples.begin(), take.samples.end());
    }();
    return reference;
}

std::vector<float> roomTake()
{
    const auto take = Fixtures::readDoubles ("single_take_room_take_48000.bin");
    return { take.begin(), take.end() };
}

Wizard::SweepNoiseResult judge48k (const std::vector<float>& recording, const Wizard::DspCancelToken& token = {})
{
    return Wizard::judgeSweepNoise (recording.data(), static_cast<std::int64_t> (recording.size()), 48000,
                                    &profileOf (48000), reference48k(), token);
}

TEST (SweepNoiseJudge, RecordingsItCannotJudgePass)
{
    const auto& p48 = profileOf (48000);
    const auto& p176 = profileOf (176400);
    // Silence is enough for these takes: the rows before the last are refused on their inputs, and
    // the last one is about silence itself.
    const std::vector<float> take48 (static_cast<std::size_t> (p48.totalSamples), 0.0f);
    const std::vector<float> take176 (static_cast<std::size_t> (p176.totalSamples), 0.0f);
    const std::vector<double> reference176 (static_cast<std::size_t> (p176.totalSamples), 0.0);
    const std::vector<double> shortReference (1000, 0.0);
    struct Case
    {
        const char* name;
        const float* samples;
        std::int64_t count;
        std::int32_t rate;
        const Wizard::MultiTakeProfile* profile;
        // A reference member, so the vector it names must outlive the table; the locals above and
        // the static reference do.
        const std::vector<double>& reference;
        std::string why;
        bool supported;
    };
    // A missing input gives not-judged, and inputs that do not fit together give unsupported. At
    // 176.4 kHz the profile exists and the lengths match, yet the rate is still not judged.
    // Digital silence passes these checks and reaches the correlation, where it finds no lock.
    const Case cases[] = {
        { "no profile", take48.data(), p48.totalSamples, 48000, nullptr, reference48k(), "not-judged", false },
        { "no channel", nullptr, p48.totalSamples, 48000, &p48, reference48k(), "not-judged", false },
        { "no sample", take48.data(), 0, 48000, &p48, reference48k(), "not-judged", false },
        { "176.4 kHz", take176.data(), p176.totalSamples, 176400, &p176, reference176, "unsupported", false },
        { "one sample short", take48.data(), p48.totalSamples - 1, 48000, &p48, reference48k(), "unsupported", false },
        { "rate not the profile's", take48.data(), p48.totalSamples, 44100, &p48, reference48k(), "unsupported", false },
        { "reference of another length", take48.data(), p48.totalSamples, 48000, &p48, shortReference, "unsupported", false },
        { "digital silence", take48.data(), p48.totalSamples, 48000, &p48, reference48k(), "nolock", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto r = Wizard::judgeSweepNoise (c.samples, c.count, c.rate, c.profile, c.reference, {});
        EXPECT_EQ (std::string (r.why), c.why);
        EXPECT_EQ (r.supported, c.supported);
        // The nolock row is the one that got through the correlation. It counts as computed but
        // neither locked nor failed, so a take without a lock passes.
        EXPECT_EQ (r.computed, c.why == "nolock");
        EXPECT_FALSE (r.locked);
        EXPECT_FALSE (r.failed);
    }
}

TEST (SweepNoiseJudge, AFiredTokenStopsBeforeTheCorrelation)
{
    std::atomic<int> generation { 3 };
    // The counter is at 3 and the token carries 2. The verdict is still marked supported, so the
    // input checks come before the token is looked at.
    const auto r = judge48k (roomTake(), { &generation, 2 });
    EXPECT_EQ (std::string (r.why), "cancelled");
    EXPECT_TRUE (r.supported);
    EXPECT_FALSE (r.computed);
    EXPECT_FALSE (r.failed);
}

TEST (SweepNoiseJudge, ACleanRoomTakeLocksAtItsDelayAndPasses)
{
    const auto take = roomTake();
    // The judge refuses a take of any other length, so an unreadable fixture would otherwise show
    // up as a puzzling unsupported verdict.
    ASSERT_EQ (take.size(), static_cast<std::size_t> (profileOf (48000).totalSamples)) << "fixture missing or unreadable";
    const auto r = judge48k (take);
    EXPECT_TRUE (r.supported);
    EXPECT_TRUE (r.computed);
    EXPECT_TRUE (r.locked);
    // 480 samples at 48 kHz are 10 ms.
    EXPECT_EQ (r.lag, 480);
    EXPECT_FALSE (r.failed);
    EXPECT_EQ (std::string (r.why), "");
    for (std::size_t i = 0; i < r.cmax.size(); ++i)
        EXPECT_LE (r.cmax[i], Wizard::sweepNoiseLimits[i]) << i;
}

TEST (SweepNoiseJudge, ABurstAheadOfTheSweepFailsAtTheFirstScale)
{
    auto take = roomTake();
    ASSERT_FALSE (take.empty()) << "fixture missing or unreadable";
    const auto noise = Fixtures::splitmixUniform (99, 4800);
    // The burst covers samples 12000 to 16799, which is 0.25 s to 0.35 s into the take.
    for (std::size_t i = 0; i < noise.size(); ++i)
        take[12000 + i] += static_cast<float> (0.035 * noise[i]);
    const auto r = judge48k (take);
    EXPECT_TRUE (r.locked);
    EXPECT_EQ (r.lag, 480);
    EXPECT_TRUE (r.failed);
    // Index 6, checked below, is over its limit as well. At one scale the value above the sweep is
    // tested before the head, so the reason names the former.
    EXPECT_EQ (std::string (r.why), "above_x0.25");
    EXPECT_GT (r.cmax[6], Wizard::sweepNoiseLimits[6]); // head at x0.25 too
    // The score is the largest ratio of a value to its limit, so a failed sweep scores above 1.
    EXPECT_GT (Wizard::sweepNoiseScore (r), 1.0);
}

TEST (SweepNoiseJudge, AnEarlySweepGivesANegativeLag)
{
    // The dry reference moved 120 samples earlier, quietly, with nothing else in it.
    const auto& reference = reference48k();
    std::vector<float> take (reference.size(), 0.0f);
    // Sample 120 of the reference lands at index 0; its first 120 samples are dropped and the last
    // 120 of the take stay zero.
    for (std::size_t i = 120; i < reference.size(); ++i)
        take[i - 120] = static_cast<float> (0.1 * reference[i]);
    const auto r = judge48k (take);
    EXPECT_TRUE (r.locked);
    EXPECT_EQ (r.lag, -120);
}

TEST (SweepNoiseLock, ThePeakSearchAndTheLockThreshold)
{
    // A transform of 64 values searched within 10 lags either way.
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::size_t, double>> values; // index, value; the rest 0
        double peak;
        std::int64_t lag;
    };
    // Negative lags sit at the end of the transform: index 59 is 59 - 64 = -5 and 54 is -10, the
    // last lag inside the window, while 53 is -11 and falls outside. On equal values the lag met
    // first is kept, and lag 0 comes first.
    const Case cases[] = {
        { "equal maxima at +5 and -5", { { 5, 2.0 }, { 59, 2.0 } }, 2.0, 5 },
        { "a larger negative lag", { { 5, 2.0 }, { 54, 3.0 } }, 3.0, -10 },
        { "outside the window", { { 11, 9.0 }, { 53, 9.0 }, { 1, 0.5 } }, 0.5, 1 },
        { "all zero: the earliest lag", {}, 0.0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<double> e (64, 0.0);
        for (const auto& [index, value] : c.values)
            e[index] = value;
        const auto peak = Wizard::findCorrelationPeak (e, 10);
        EXPECT_EQ (peak.value, c.peak);
        EXPECT_EQ (peak.lag, c.lag);
    }
    // A window of -1 holds no lag, so the starting value of -1 comes back although every entry is
    // 1.
    EXPECT_EQ (Wizard::findCorrelationPeak (std::vector<double> (64, 1.0), -1).value, -1.0);

    // 10.40 sigma locks a 48 kHz take (t = 2^21), 10.39 does not; 2^22 needs 10.52.
    EXPECT_GT (10.40, Wizard::sweepLockThresholdSigmas (1u << 21));
    EXPECT_LT (10.39, Wizard::sweepLockThresholdSigmas (1u << 21));
    // Twice as many values means more chances of a high peak by accident, hence the higher
    // threshold.
    EXPECT_NEAR (Wizard::sweepLockThresholdSigmas (1u << 22), 10.52, 0.005);
}

TEST (SweepNoiseLimits, TheFirstValueOverItsLimitNamesTheFailure)
{
    struct Case
    {
        const char* name;
        std::array<std::int32_t, 9> cmax;
        const char* why; // null: passes
        double score;
    };
    // A value equal to its limit passes. The values are tested scale by scale, x0.25 first, and
    // the first one over names the failure, while the score takes the worst ratio of all nine. In
    // the third row the name comes from 172 / 171 but the score from 200 / 125 = 1.6.
    const Case cases[] = {
        { "every value at its limit", { 171, 225, 350, 2104, 5208, 251, 34, 74, 125 }, nullptr, 1.0 },
        { "below x0.25 one over", { 172, 0, 0, 0, 0, 0, 0, 0, 0 }, "below_x0.25", 172.0 / 171.0 },
        { "earlier scale first", { 172, 0, 0, 0, 0, 0, 0, 0, 200 }, "below_x0.25", 200.0 / 125.0 },
        { "above x4 alone", { 0, 0, 0, 0, 0, 252, 0, 0, 0 }, "above_x4", 252.0 / 251.0 },
        { "head x1 twice its limit", { 0, 0, 0, 0, 0, 0, 0, 148, 0 }, "head_x1", 2.0 },
        { "head x0.25 before below x1", { 0, 226, 0, 0, 0, 0, 35, 0, 0 }, "head_x0.25", 35.0 / 34.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Wizard::SweepNoiseResult r;
        r.why = "";
        r.cmax = c.cmax;
        Wizard::applySweepNoiseLimits (r);
        EXPECT_EQ (r.failed, c.why != nullptr);
        // The null of a passing row is turned into an empty string first, since a std::string
        // cannot be built from a null pointer.
        EXPECT_EQ (std::string (r.why), c.why != nullptr ? c.why : "");
        EXPECT_DOUBLE_EQ (Wizard::sweepNoiseScore (r), c.score);
    }
}

} // namespace
