// A multi-take capture through a simulated room: a sound card plays four periods of the
// 48 kHz profile into a room path and records them; the set's combine is certified and
// its deconvolved response is the path's.

#include "platform/audio/simulated/simulated_world.h"
#include "wizard/audio/capture/profile_sweep.h"
#include "wizard/dsp/fft.h"
#include "wizard/dsp/multi_take_capture_set.h"
#include "wizard/dsp/sweep_deconvolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Platform::Audio;

constexpr const char* kCardUid = "sim:multi-take-card";
constexpr int kRate = 48000;
constexpr int kPeriods = 4;
constexpr int kDelay = 480;
constexpr int kReflection = 300; // taps after the direct sound
constexpr float kReflectionGain = -0.35f;
constexpr float kGain = 0.5f;
constexpr int kFft = 1 << 19;

RoomPath roomPath()
{
    RoomPath path;
    path.outputUid = path.inputUid = kCardUid;
    path.impulseResponse.assign (kReflection + 1, 0.0f);
    path.impulseResponse.front() = 1.0f;
    path.impulseResponse.back() = kReflectionGain;
    path.delayFrames = kDelay;
    path.gain = kGain;
    return path;
}

std::shared_ptr<SimulatedWorld> roomWorld()
{
    SimulatedDeviceDescription card;
    card.name = "Multi-take Card";
    card.uid = kCardUid;
    card.inputLatency = 0;
    card.outputLatency = 0;
    card.defaultInput = card.defaultOutput = true;
    // Uniform noise of RMS -90 dBFS.
    const InputNoise noise { kCardUid, 0, static_cast<float> (std::pow (10.0, -90.0 / 20.0) * std::sqrt (3.0)), 40 };
    return std::make_shared<SimulatedWorld> (std::vector { card }, RoomDescription { { roomPath() }, { noise } });
}

// Plays the periods back to back from stream frame 0 and records input channel 0 from
// `recordFrom` on, into `periods` periods' worth of samples.
struct PeriodPlayer
{
    std::vector<float> period;
    std::int64_t recordFrom = 0;
    std::vector<float> recorded;

    SimulatedBlockCallback callback()
    {
        return [this] (const float* const* in, int inCount, float* const* out, int outCount, int frames,
                       const SimulatedBlockContext& context) {
            const auto total = static_cast<std::int64_t> (period.size()) * kPeriods;
            for (int i = 0; i < frames; ++i)
            {
                const auto frame = context.streamPosition + i;
                if (outCount > 0)
                    out[0][i] = frame < total ? period[static_cast<std::size_t> (frame % static_cast<std::int64_t> (period.size()))] : 0.0f;
                if (inCount > 0 && frame >= recordFrom && static_cast<std::int64_t> (recorded.size()) < total)
                    recorded.push_back (in[0][i]);
            }
        };
    }
};

TEST (MultiTakeRoomCapture, FourPeriodsThroughARoomCombineIntoThePathsResponse)
{
    const auto* profile = Wizard::multiTakeProfileForRate (nullptr, kRate);
    ASSERT_NE (profile, nullptr);
    const int period = profile->totalSamples;

    auto world = roomWorld();
    PeriodPlayer player;
    player.period = Wizard::generateTakeFromProfile (*profile).samples;
    ASSERT_EQ (world->start (kCardUid, kRate, 256, player.callback()), "");
    // Everything of the round trip but the room's own delay (the running stream's block
    // included): what the capture engine's alignment removes.
    const auto trip = world->roundTrip (roomPath());
    player.recordFrom = trip.totalFrames - kDelay;
    world->advanceBy ((static_cast<double> (kPeriods) * period + trip.totalFrames + 4096) / kRate);
    world->stop (kCardUid);
    ASSERT_EQ (player.recorded.size(), static_cast<std::size_t> (kPeriods * period));

    Wizard::MultiTakeProcessor set;
    Wizard::multiTakeBeginSet (set, kRate, period, profile->startSilence, false, false, 0.0, 0.0);
    juce::AudioBuffer<float> capture (1, kPeriods * period);
    capture.copyFrom (0, 0, player.recorded.data(), kPeriods * period);
    ASSERT_TRUE (Wizard::multiTakeAddTake (set, capture));
    ASSERT_EQ (set.takes.size(), static_cast<std::size_t> (kPeriods));

    Wizard::ClusterBarHistory history;
    Wizard::TakeLaneSet lanes;
    const auto result = Wizard::multiTakeCombine (set, nullptr, &history, &lanes);
    EXPECT_EQ (result.mode, "percell");
    EXPECT_TRUE (result.certified);
    EXPECT_FALSE (result.silenceInvalid);
    EXPECT_EQ (result.combineSet, (std::vector<int> { 0, 1, 2, 3 }));
    ASSERT_EQ (result.samples.size(), static_cast<std::size_t> (period));

    // The combined take deconvolved against the played sweep.
    const auto* spectra = Wizard::cachedInverseSweepSpectrum (kRate, period, kFft, 18.0);
    ASSERT_NE (spectra, nullptr);
    Wizard::ComplexBuffer recorded (kFft);
    for (int i = 0; i < period; ++i)
        recorded[static_cast<std::size_t> (i)] = { static_cast<double> (result.samples[static_cast<std::size_t> (i)]), 0.0 };
    Wizard::fftInPlace (recorded, false);
    Wizard::ComplexBuffer work;
    std::vector<double> response;
    Wizard::deconvolveWithSpectrum (recorded, *spectra, kFft, work, response);
    ASSERT_GE (response.size(), static_cast<std::size_t> (kFft / 2));

    std::size_t peak = 0;
    for (std::size_t i = 0; i < response.size() / 2; ++i)
        if (std::abs (response[i]) > std::abs (response[peak]))
            peak = i;
    EXPECT_EQ (peak, static_cast<std::size_t> (kDelay));

    // Magnitude against the path's response over the whole transform: the deconvolution
    // band-limits (an 18 Hz low cut), and a window cut out of its response would smear
    // that edge's long ringing into the band.
    Wizard::ComplexBuffer measured (kFft), expected (kFft);
    for (int i = 0; i < kFft; ++i)
        measured[static_cast<std::size_t> (i)] = { response[static_cast<std::size_t> (i)], 0.0 };
    expected[kDelay] = { kGain, 0.0 };
    expected[kDelay + kReflection] = { kGain * kReflectionGain, 0.0 };
    Wizard::fftInPlace (measured, false);
    Wizard::fftInPlace (expected, false);
    double worst = 0.0;
    for (int k = static_cast<int> (std::ceil (100.0 * kFft / kRate)); k <= static_cast<int> (20000.0 * kFft / kRate); ++k)
    {
        const auto bin = static_cast<std::size_t> (k);
        worst = std::max (worst, std::abs (20.0 * std::log10 (std::abs (measured[bin]) / std::abs (expected[bin]))));
    }
    EXPECT_LT (worst, 0.1);
}
} // namespace
