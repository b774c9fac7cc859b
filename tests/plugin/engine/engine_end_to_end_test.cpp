// A calibration archive written by NumPy, loaded through the configuration manager, built
// into an engine at 48 kHz / 128 samples and run over a test signal: route 0->0 halves the
// signal and delays it by 12 samples, route 1->1 convolves it with a 64-tap response.

#include "routing_test_support.h"

#include "plugin/calibration/configuration_manager.h"
#include "support/message_thread.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;
// This is 6221 samples, 48 whole blocks and 77 over, so the length is not a multiple of the block
// size.
constexpr std::size_t kLength = 48 * kBlock + 77;
constexpr int kDelay = 12;

/** The archive's impulse response, as the fixture script writes it. */
std::vector<float> fixtureIr()
{
    std::vector<float> taps (64);
    // The taps cycle through -0.25, -0.125, 0, 0.125 and 0.25. The remainder is cast to int before
    // 2 is taken off, because an unsigned 0 - 2 would wrap to a huge value.
    for (std::size_t n = 0; n < taps.size(); ++n)
        taps[n] = float (int (n % 5) - 2) / 8.0f;
    return taps;
}

juce::File fixture()
{
    return juce::File (REZOVERIZO_CALIBRATION_FIXTURE_DIR).getChildFile ("engine").getChildFile ("calibration_0a1b2c3d.npz");
}

// The parameter chooses the convolution path: true asks for the batched convolver, false leaves it
// out.
class EngineEndToEnd : public ::testing::TestWithParam<bool>
{
protected:
    // The body runs before the members are destroyed, so messages are flushed while the manager
    // and the home still exist.
    ~EngineEndToEnd() override { flushMessages(); }

    TempHome home;
    ConfigurationManager manager;
};

TEST_P (EngineEndToEnd, ANumPyArchiveBuiltAt48kHzProcessesTheSignalIntoTheExpectedOutput)
{
    ASSERT_TRUE (fixture().existsAsFile()) << fixture().getFullPathName();
    ASSERT_EQ (manager.loadConfigurationFile (fixture(), {}), "");
    const auto identity = manager.getStateSnapshot();
    EXPECT_TRUE (identity.loaded);
    EXPECT_EQ (identity.calibrationId, "0a1b2c3d");
    const auto config = manager.getCurrentConfiguration();
    ASSERT_EQ (config->inputs.size(), 2u);

    RoutingEngineThreadSafe engine;
    // The request is set ahead of the build. After publication the live state must hold a batched
    // convolver exactly when one was requested.
    engine.batchedEngineRequested = GetParam();
    ManualReclaimTimer timer;
    timer.install (engine);
    ASSERT_TRUE (engine.buildProcessingState (*config, kBlock, channelsFor (*config), nullptr, kRate)) << engine.getLastBuildFailure();
    ASSERT_TRUE (engine.publishPendingState());
    EXPECT_EQ (engine.liveState.load()->numChannels, 16);
    EXPECT_EQ (engine.batchedEngineRequested, engine.liveState.load()->batchedConvolver != nullptr);

    Signals in = silence (4, kLength);
    in[0] = sine (kLength, 441.0, kRate, 0.75f);
    in[1] = sine (kLength, 1234.5, kRate, 0.5f);
    // Impulses at 0, 997, 1994 and so on up to 5982 land at differing positions within the
    // 128-sample blocks, since 997 leaves 101 over.
    for (std::size_t i = 0; i < kLength; i += 997)
        in[1][i] += 0.25f;
    in[2] = sine (kLength, 99.0, kRate);
    const auto out = runEngine (engine, in, kBlock);

    const auto taps = fixtureIr();
    double worst = 0.0;
    for (std::size_t n = 0; n < kLength; ++n)
    {
        // Halving a float of this size is exact, so equality can be demanded. Output 12 is half of
        // input 0, and the twelve samples before it are zero.
        const float delayed = n >= std::size_t (kDelay) ? 0.5f * in[0][n - kDelay] : 0.0f;
        ASSERT_EQ (out[0][n], delayed) << n;

        double convolved = 0.0;
        // The bound k <= n keeps the unsigned index n - k from wrapping in the first 63 samples.
        for (std::size_t k = 0; k < taps.size() && k <= n; ++k)
            convolved += double (taps[k]) * double (in[1][n - k]);
        worst = std::max (worst, std::abs (double (out[1][n]) - convolved));

        ASSERT_EQ (out[2][n], in[2][n]) << "channel 3 lies beyond the calibration's outputs: it keeps its input";
        ASSERT_EQ (out[3][n], in[3][n]);
    }
    EXPECT_LT (worst, 1e-5);
}

INSTANTIATE_TEST_SUITE_P (Convolution, EngineEndToEnd, ::testing::Values (false, true),
                          [] (const auto& info) { return info.param ? std::string ("InTheBatchedConvolver") : std::string ("InTheRouteChains"); });
} // namespace
