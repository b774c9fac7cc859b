// The Bypass switch measured sample by sample: on every channel, covered or not, each
// output sample is the equal-power crossfade of the sound before the switch and the sound
// after it (before, during and after the fade), whatever the rate, the host's block, the
// calibration's bypass delays and the moment a switch turns a running fade back. The sound
// of the correction is a reference engine's that is never switched; the bypass sound is the
// input as late as the bypass delay the channel is due.

#include "routing_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

constexpr int kHostChannels = 18;       // two covered, the rest uncovered (16 and 17 beyond the state's channels)
constexpr float kBypassGain = 0.8f;     // channel 1's level match
const std::vector<float> kTaps { 0.6f, 0.3f, -0.1f }; // the first route's filter after its latency

enum class BypassDelays
{
    budget, // every covered output the budget, as this repository's writer gives them
    none,   // a calibration without bypass delays
    own,    // the budget, and uncovered channel 4 an entry of its own (half the budget)
};

enum class Switches
{
    engage,           // on, after a stretch of correction
    release,          // off, after a stretch of bypass
    releaseMidFade,   // on, then off again one host block into the fade
    engageMidRelease, // off, then on again one host block into that fade
};

enum class Signal
{
    sines,
    noise,
};

struct SwitchCase
{
    double rate;
    BypassDelays delays;
    Switches switches;
    Signal signal;
    int hostBlock = 32;
    int preparedBlock = 64;
};

std::string nameOf (const SwitchCase& c)
{
    static const char* delays[] = { "BypassDelaysOfTheBudget", "NoBypassDelays", "AnUncoveredChannelsOwnDelay" };
    static const char* switches[] = { "Engage", "Release", "ReleaseBeforeTheFadeEnds", "EngageBeforeTheReleaseEnds" };
    return std::string (switches[int (c.switches)]) + "_" + delays[int (c.delays)] + "_" + (c.signal == Signal::sines ? "Sines" : "Noise")
           + "_" + std::to_string (int (c.rate)) + "Hz" + (c.hostBlock > c.preparedBlock ? "_OversizedBlocks" : "");
}

int budgetOf (double rate) { return int (std::lround (rate * 0.01)); }

/** Two covered routes, each holding the 10 ms budget: 0->0 a filter, 1->1 a dry 0 dB route. */
NPZConfigLoader calibration (const SwitchCase& c)
{
    NPZConfigLoader config;
    config.fs = float (c.rate);
    config.pdcMs = 10.0f;
    const auto budget = float (budgetOf (c.rate));
    addRoute (config, 0, 0, { delaySamplesStep (budget), irStep (kTaps) });
    addRoute (config, 1, 1, { delaySamplesStep (budget) });
    config.bypassGainFactors = { 1.0f, kBypassGain };
    if (c.delays == BypassDelays::budget)
        config.bypassDelaysMs = { 10.0f, 10.0f };
    else if (c.delays == BypassDelays::own)
        config.bypassDelaysMs = { 10.0f, 10.0f, 10.0f, 5.0f };
    return config;
}

/** The delay channel k is due in bypass. */
int bypassDelayOf (const SwitchCase& c, std::size_t k)
{
    if (c.delays == BypassDelays::none)
        return 0;
    if (c.delays == BypassDelays::own && k == 3)
        return int (std::lround (c.rate * 0.005)); // 5 ms: 220.5 samples at 44.1 kHz go to 221
    return budgetOf (c.rate);
}

Signals input (const SwitchCase& c, std::size_t length)
{
    Signals in = silence (kHostChannels, length);
    std::mt19937 generator (11);
    std::uniform_real_distribution<float> uniform (-0.5f, 0.5f);
    for (std::size_t k = 0; k < in.size(); ++k)
    {
        if (c.signal == Signal::sines)
            in[k] = sine (length, 220.0 * (1.0 + 0.37 * double (k)), c.rate);
        else
            for (auto& v : in[k])
                v = uniform (generator);
    }
    return in;
}

/** Where the switch stands per host block: a function of the block's first sample. */
std::function<bool (std::size_t)> requests (const SwitchCase& c, std::size_t at)
{
    const auto block = std::size_t (c.hostBlock);
    switch (c.switches)
    {
        case Switches::engage: return [at] (std::size_t start) { return start >= at; };
        case Switches::release: return [at] (std::size_t start) { return start < at; };
        case Switches::releaseMidFade: return [at, block] (std::size_t start) { return start >= at && start < at + block; };
        case Switches::engageMidRelease: return [at, block] (std::size_t start) { return start < at || start >= at + block; };
    }
    return {};
}

/** The crossfade's weights per sample, by the engine's law: a switch starts a fade of the
    fade's length, or turns a running one back from where it stands; the weights are the
    sine and cosine of the remaining quarter turn. {correction, bypass} per sample. */
std::vector<std::pair<double, double>> modelledWeights (const SwitchCase& c, std::size_t length, int fadeLength,
                                                        const std::function<bool (std::size_t)>& bypassAt)
{
    std::vector<std::pair<double, double>> weights (length);
    bool bypassed = false;
    int remaining = 0;
    for (std::size_t start = 0; start < length; start += std::size_t (c.hostBlock))
    {
        const bool wanted = bypassAt (start);
        if (wanted != bypassed)
        {
            remaining = remaining > 0 ? fadeLength - remaining : fadeLength;
            bypassed = wanted;
        }
        for (std::size_t i = start; i < std::min (length, start + std::size_t (c.hostBlock)); ++i)
        {
            double toLeft = 0.0; // the weight of the side being left
            double toNew = 1.0;
            if (remaining > 0)
            {
                const double theta = double (float (remaining) / float (fadeLength) * 1.5707964f);
                toLeft = std::sin (theta);
                toNew = std::cos (theta);
                --remaining;
            }
            weights[i] = bypassed ? std::make_pair (toLeft, toNew) : std::make_pair (toNew, toLeft);
        }
    }
    return weights;
}

double largestStep (const std::vector<double>& samples, std::size_t from)
{
    double step = 0.0;
    for (std::size_t i = from + 1; i < samples.size(); ++i)
        step = std::max (step, std::abs (samples[i] - samples[i - 1]));
    return step;
}

class BypassSwitch : public ::testing::TestWithParam<SwitchCase>
{
protected:
    BypassSwitch()
    {
        switched.reclaimTimer = [] (int, std::function<void()>) {};
        reference.reclaimTimer = [] (int, std::function<void()>) {};
    }

    bool prepare (RoutingEngineThreadSafe& engine)
    {
        const auto& c = GetParam();
        engine.setUncoveredChannelDelay (budgetOf (c.rate), kHostChannels);
        return buildAndPublish (engine, calibration (c), c.preparedBlock, c.rate);
    }

    RoutingEngineThreadSafe switched;
    RoutingEngineThreadSafe reference; // never switched: the sound of the correction
};

TEST_P (BypassSwitch, EverySampleOfEveryChannelIsTheCrossfadeOfTheSoundBeforeAndTheSoundAfter)
{
    const auto& c = GetParam();
    ASSERT_TRUE (prepare (switched));
    ASSERT_TRUE (prepare (reference));
    const int budget = budgetOf (c.rate);
    const int fadeLength = switched.liveState.load()->bypassFadeSamples;
    ASSERT_EQ (fadeLength, int (c.rate * 0.002));

    // The first switch once both sounds have started (the budget's silence is both sounds').
    const auto block = std::size_t (c.hostBlock);
    const std::size_t at = (std::size_t (3 * budget) / block + 1) * block;
    const std::size_t length = at + std::size_t (4 * budget);
    const auto in = input (c, length);
    const auto bypassAt = requests (c, at);
    const auto out = runEngine (switched, in, c.hostBlock, [this, &bypassAt] (std::size_t start) { switched.bypassRequested = bypassAt (start); });
    const auto corrected = runEngine (reference, in, c.hostBlock);
    const auto weights = modelledWeights (c, length, fadeLength, bypassAt);

    // After the filter's first taps have met the input, no sound of either side is silent.
    const std::size_t sounding = std::size_t (budget) + kTaps.size();
    for (std::size_t k = 0; k < std::size_t (kHostChannels); ++k)
    {
        const int delay = bypassDelayOf (c, k);
        const float gain = k == 1 ? kBypassGain : 1.0f;
        // An uncovered channel as late in bypass as in correction has one sound on both sides.
        const bool oneSound = k >= 2 && delay == budget;
        std::vector<double> expected (length);
        for (std::size_t i = 0; i < length; ++i)
        {
            const double bypassed = i >= std::size_t (delay) ? double (gain * in[k][i - std::size_t (delay)]) : 0.0;
            expected[i] = oneSound ? double (corrected[k][i]) : weights[i].first * double (corrected[k][i]) + weights[i].second * bypassed;
            ASSERT_NEAR (double (out[k][i]), expected[i], 2e-5) << "channel " << k + 1 << ", sample " << i << " (the first switch at " << at
                                                               << ")";
        }

        std::vector<double> played (out[k].begin(), out[k].end());
        if (c.signal == Signal::sines)
        {
            EXPECT_LE (largestStep (played, sounding), largestStep (expected, sounding) + 1e-5)
                << "channel " << k + 1 << ": no step beyond the crossfade's own";
        }
        else
        {
            std::size_t zeros = 0, longest = 0;
            for (std::size_t i = sounding; i < length; ++i)
            {
                zeros = out[k][i] == 0.0f ? zeros + 1 : 0;
                longest = std::max (longest, zeros);
            }
            EXPECT_LT (longest, 2u) << "channel " << k + 1 << ": a run of exact zeros";
        }
    }
}

std::vector<SwitchCase> cases()
{
    std::vector<SwitchCase> all;
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
        for (const auto delays : { BypassDelays::budget, BypassDelays::none, BypassDelays::own })
            for (const auto switches : { Switches::engage, Switches::release, Switches::releaseMidFade, Switches::engageMidRelease })
                for (const auto signal : { Signal::sines, Signal::noise })
                    all.push_back ({ rate, delays, switches, signal });
    // Host blocks longer than the prepared block run in chunks.
    for (const auto switches : { Switches::engage, Switches::release })
        all.push_back ({ 48000.0, BypassDelays::budget, switches, Signal::noise, 300, 128 });
    return all;
}

INSTANTIATE_TEST_SUITE_P (Cases, BypassSwitch, ::testing::ValuesIn (cases()), [] (const auto& info) { return nameOf (info.param); });
} // namespace
