// The loopback engine's markers, tone, capture windows and detection, with a cable stand-in:
// the output channel reaches the input channel a (fractional) delay later, on one device or
// on a pair whose input clock runs fast.

#include "clock_series_archive.h"
#include "wizard/clock/loopback_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace
{
using RezovErizo::Wizard::LoopbackController;

constexpr int block = 256;
constexpr double twoPi = 6.283185307179586476925286766559;

/** Feeds the input stream over [from, to) in blocks, channel 0 being the loopback input. */
void feedInput (LoopbackController& engine, std::int64_t from, std::int64_t to, const std::function<float (std::int64_t)>& sample)
{
    std::vector<float> samples (block);
    const float* channels[] { samples.data() };
    // Whole blocks are fed, so the last one can run past `to`: a range ending at 40000 is fed up
    // to 40192. The sample function must accept those positions as well.
    for (auto position = from; position < to; position += block)
    {
        for (int i = 0; i < block; ++i)
            samples[static_cast<std::size_t> (i)] = sample (position + i);
        engine.captureInput (channels, 1, block, position);
    }
}

/** The output channel 0 over [0, length) as the engine renders it, in blocks of blockSize. */
std::vector<float> renderTimeline (LoopbackController& engine, std::int64_t length, int blockSize = block)
{
    // Starts silent, so whatever the timeline holds afterwards was put there by the engine.
    std::vector<float> timeline (static_cast<std::size_t> (length), 0.0f);
    for (std::int64_t position = 0; position < length; position += blockSize)
    {
        // The last block is cut to what is left, which keeps the engine inside the timeline: 8192
        // samples in blocks of 37 end with a block of 15.
        const auto n = static_cast<int> (std::min<std::int64_t> (blockSize, length - position));
        float* channels[] { timeline.data() + position };
        engine.renderOutput (channels, 1, n, position);
    }
    return timeline;
}

/** The marker as a continuous signal (u samples after its first), for fractional delays:
    the same chirp and tapers evaluated between the samples, 0 outside the marker. */
double markerAt (double u, int rate)
{
    // At 48 kHz this is 1920 samples, the length buildMarker gives for that rate.
    const auto count = static_cast<int> (std::nearbyint (0.04 * rate));
    if (u < 0.0 || u > count - 1)
        return 0.0;
    // Half the chirp rate, because the phase 200 t + sweep t² has the frequency 200 + 2 sweep t.
    // At 48 kHz sweep is 237500, so the frequency climbs from 200 Hz to 19200 Hz over the 0.04 s.
    const double sweep = (0.4 * rate - 200.0) / (static_cast<double> (count) / rate) * 0.5;
    const double t = u / rate;
    double value = std::sin (twoPi * (200.0 * t + sweep * t * t));
    // Each taper covers 288 of the 1920 samples at 48 kHz.
    const double taper = std::nearbyint (0.15 * count);
    // j is the distance from either end, so one formula shapes both the fade-in and the fade-out:
    // the factor is 0 at the end itself and 0.5 halfway through the taper.
    for (const double j : { u, count - 1 - u })
        if (j < taper)
            value *= (1.0 - std::cos (M_PI * j / taper)) * 0.5;
    return value;
}

/** A cable from output to input: the markers played at `markerOutputs` arrive `delay`
    output samples later; the input clock runs (1 + drift) times the output's. */
struct Cable
{
    std::vector<std::int64_t> markerOutputs;
    double delay = 0.0;
    double drift = 0.0;
    // Matches the level a new engine plays at, -3 dBFS, or about 0.708.
    double gain = std::pow (10.0, -3.0 / 20.0);
    double noiseRms = 0.0;
    int rate = 48000;
    // The fixed seed repeats the same noise in each run; mutable because the const call operator
    // draws from it.
    mutable std::mt19937 noise { 4711 };

    float operator() (std::int64_t inputPosition) const
    {
        // Turns an input position back into the output time heard there. Without drift and with a
        // delay of 1234.5, input 13635 hears output 12400.5, half a sample into a marker played at
        // 12400.
        const double outputTime = static_cast<double> (inputPosition) / (1.0 + drift) - delay;
        double value = 0.0;
        for (const auto at : markerOutputs)
            value += gain * markerAt (outputTime - static_cast<double> (at), rate);
        if (noiseRms > 0.0)
            value += std::normal_distribution<double> (0.0, noiseRms) (noise);
        return static_cast<float> (value);
    }
};

/** Input positions of a pair whose input runs (1 + drift) times the output. */
struct DriftingPair final : LoopbackController::OutToIn
{
    // Uses the same factor as the cable's drift but no delay, so the engine's expected input is
    // where a marker would arrive through a cable without latency.
    explicit DriftingPair (double d) : drift (d) {}
    bool isPaired() const override { return true; }
    bool mapOutputToInput (std::int64_t out, double& in) const override
    {
        in = static_cast<double> (out) * (1.0 + drift);
        return true;
    }
    double drift;
};

/** Enabled at 48 kHz on channel 0 both ways. */
void prepare (LoopbackController& engine)
{
    ASSERT_TRUE (engine.prepareForRate (48000));
    engine.setEnabled (true);
    engine.setChannels (0, 0);
}
} // namespace

TEST (LoopbackMarker, EqualsSciPysTaperedChirpAtEveryRate)
{
    // The reference markers come from an archive, one series per rate, so the engine's generator
    // is not checked against itself.
    const RezovErizo::Testing::ClockSeriesArchive archive;
    struct Case
    {
        int rate;
        std::size_t samples;
    };
    for (const auto c : { Case { 44100, 1764 }, Case { 48000, 1920 }, Case { 96000, 3840 } })
    {
        SCOPED_TRACE (c.rate);
        const auto marker = LoopbackController::buildMarker (c.rate);
        const auto reference = archive.doubles ("marker_" + std::to_string (c.rate));
        // Both lengths are asserted before the loop, which indexes the two series together.
        ASSERT_EQ (marker.size(), c.samples);
        ASSERT_EQ (reference.size(), c.samples);
        for (std::size_t i = 0; i < marker.size(); ++i)
            ASSERT_NEAR (marker[i], reference[i], 1e-12) << i;
    }
    EXPECT_TRUE (LoopbackController::buildMarker (12).empty()); // rint(0.48) = 0 samples
}

TEST (LoopbackEngine, PreparesTheMarkerAndLengthsForTheRoundedRate)
{
    struct Case
    {
        double asked;
        int adopted, marker, window;
        double pingSeconds;
    };
    // The ping time is the window's length in seconds plus 0.05: 28800 / 48000 + 0.05 = 0.65.
    // Rates are rounded and then kept between 1 and 192000, so 250000 adopts the upper limit and
    // 0.4 is raised to 1, where the marker is empty but preparing still succeeds.
    const Case cases[] {
        { 48000.0, 48000, 1920, 28800, 0.65 },
        { 44100.0, 44100, 1764, 26460, 26460.0 / 44100 + 0.05 },
        { 192000.0, 192000, 7680, 115200, 0.65 },
        { 250000.0, 192000, 7680, 115200, 0.65 },
        { 47999.6, 48000, 1920, 28800, 0.65 },
        { 0.4, 1, 0, 1 + 2 * 1 + 0, 3.05 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.asked);
        LoopbackController engine;
        EXPECT_FALSE (engine.isPrepared());
        EXPECT_EQ (engine.pingWindowSeconds(), 0.0);
        ASSERT_TRUE (engine.prepareForRate (c.asked));
        EXPECT_TRUE (engine.isPrepared());
        EXPECT_EQ (engine.adoptedRate(), c.adopted);
        EXPECT_EQ (engine.markerSamples(), c.marker);
        EXPECT_EQ (engine.captureWindowLength(), c.window);
        EXPECT_NEAR (engine.pingWindowSeconds(), c.pingSeconds, 1e-12);
    }

    // Once a latency is known the next ping searches the narrow window: 5760 samples at 48 kHz.
    LoopbackController engine;
    prepare (engine);
    engine.addLatencySample (100.0);
    // 0.12 s of window plus the same 0.05 s gives 0.17 s, against 0.65 s for the wide search.
    EXPECT_NEAR (engine.pingWindowSeconds(), 5760.0 / 48000 + 0.05, 1e-12);
}

TEST (LoopbackEngine, RefusesANewRateWhileAnythingIsArmedAndKeepsStatisticsAtTheSameRate)
{
    struct Case
    {
        const char* name;
        std::function<void (LoopbackController&)> arm;
        std::function<void (LoopbackController&)> disarm;
    };
    // Each way of arming is paired with the call that undoes it, so the second attempt at the new
    // rate shows that this one item caused the refusal.
    const Case cases[] {
        { "test tone", [] (auto& e) { e.setTestTone (true); }, [] (auto& e) { e.setTestTone (false); } },
        { "start marker", [] (auto& e) { e.scheduleMarker (1000); }, [] (auto& e) { e.clearStartStopMarkers(); } },
        { "stop marker", [] (auto& e) { e.scheduleStopMarker (1000); }, [] (auto& e) { e.clearStartStopMarkers(); } },
        { "ping", [] (auto& e) { EXPECT_GE (e.armPing (1000), 0); }, [] (auto& e) { e.cancelPing(); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoopbackController engine;
        prepare (engine);
        c.arm (engine);
        // A refusal has to leave the engine usable as it was: still prepared, at the old rate.
        EXPECT_FALSE (engine.prepareForRate (44100));
        EXPECT_EQ (engine.adoptedRate(), 48000);
        EXPECT_TRUE (engine.isPrepared());
        c.disarm (engine);
        EXPECT_TRUE (engine.prepareForRate (44100));
        EXPECT_EQ (engine.adoptedRate(), 44100);
    }

    LoopbackController engine;
    prepare (engine);
    for (const double latency : { 1.0, 2.0, 3.0, 4.0 })
        engine.addLatencySample (latency);
    // The deviation divides by one less than the count: the squares 2.25, 0.25, 0.25 and 2.25 sum
    // to 5, over 3.
    EXPECT_DOUBLE_EQ (engine.latencyMean, 2.5);
    EXPECT_NEAR (engine.latencyStdDev, std::sqrt (5.0 / 3.0), 1e-12);
    ASSERT_TRUE (engine.prepareForRate (48000.2)); // the same rate
    EXPECT_TRUE (engine.latencyKnown);
    EXPECT_EQ (engine.latencySamples().size(), 4u);
    // Latencies are counted in samples, so those measured at 48 kHz mean a different time at 96
    // kHz and are dropped with their statistics.
    ASSERT_TRUE (engine.prepareForRate (96000));
    EXPECT_FALSE (engine.latencyKnown);
    EXPECT_EQ (engine.latencyMean, 0.0);
    EXPECT_EQ (engine.latencyStdDev, 0.0);
    EXPECT_TRUE (engine.latencySamples().empty());
    engine.addLatencySample (7.0);
    EXPECT_EQ (engine.latencyStdDev, 0.0); // one sample
}

TEST (LoopbackEngine, TheToneIsPhaseLockedToThePositionAndRampsOverFiveMilliseconds)
{
    LoopbackController engine;
    prepare (engine);
    const double gain = std::pow (10.0, -3.0 / 20.0);
    engine.setTestTone (true);
    // Blocks of 100 do not divide the 240-sample ramp, so the ramp has to carry on from block to
    // block. The length runs past 48000 to cover the point where the expected phase wraps, which
    // is seamless because 1000 Hz completes whole cycles there.
    const auto on = renderTimeline (engine, 48000 + 1000, 100);
    for (std::int64_t p = 0; p < static_cast<std::int64_t> (on.size()); ++p)
    {
        // The ramp counts the current sample in: the first is at 1/240 and the 240th already at
        // full level.
        const double level = std::min (1.0, static_cast<double> (p + 1) / 240.0);
        const double expected = level * gain * std::sin (twoPi * 1000.0 * static_cast<double> (p % 48000) / 48000.0);
        ASSERT_NEAR (on[static_cast<std::size_t> (p)], expected, 1e-5) << p;
    }

    // Off: down to silence in 240 samples, continuing the phase of the block's position.
    engine.setTestTone (false);
    std::vector<float> off (480, 0.0f);
    float* channels[] { off.data() };
    // This position jumps ahead of the last rendered one and lies 12 samples into a 48-sample
    // cycle, so the tone must resume at its crest. A phase carried over from the previous block
    // would miss it.
    const std::int64_t position = 96000 + 12;
    engine.renderOutput (channels, 1, 480, position);
    for (int i = 0; i < 480; ++i)
    {
        // The first sample is already one step down, at 239/240, and the 240th is at 0.
        const double level = std::max (0.0, 1.0 - (i + 1) / 240.0);
        const double expected = level * gain * std::sin (twoPi * 1000.0 * static_cast<double> ((position + i) % 48000) / 48000.0);
        ASSERT_NEAR (off[static_cast<std::size_t> (i)], expected, 1e-5) << i;
    }
    // Past the ramp the output must be exactly zero, not merely within the tolerance used above.
    EXPECT_EQ (off[300], 0.0f);
}

TEST (LoopbackEngine, MarkersRenderSeamlesslyAcrossBlocksAndNotUnderTheTone)
{
    const double gain = std::pow (10.0, -3.0 / 20.0);
    const auto reference = LoopbackController::buildMarker (48000);
    // The marker covers 3400 to 5319, so even blocks of 4096 split it, into 696 and 1224 samples;
    // blocks of 37 cut it dozens of times and at uneven places.
    for (const int blockSize : { 4096, 256, 37 })
    {
        SCOPED_TRACE (blockSize);
        LoopbackController engine;
        prepare (engine);
        engine.scheduleMarker (1000); // played 50 ms (2400 samples) later
        EXPECT_EQ (engine.startMarkerOutput(), 3400);
        const auto timeline = renderTimeline (engine, 8192, blockSize);
        for (std::int64_t p = 0; p < 8192; ++p)
        {
            const auto j = p - 3400;
            // The product is taken in float because the tolerance of 1e-7 is close to the rounding
            // step of a float near 0.7.
            const double expected = j >= 0 && j < 1920 ? static_cast<float> (reference[static_cast<std::size_t> (j)]) * static_cast<float> (gain) : 0.0;
            ASSERT_NEAR (timeline[static_cast<std::size_t> (p)], expected, 1e-7) << p;
        }
    }

    // With the tone on, the marker's position passes unrendered and its window stays empty.
    LoopbackController engine;
    prepare (engine);
    engine.setLevel (0);
    engine.scheduleMarker (0);
    engine.setTestTone (true);
    renderTimeline (engine, 8192);
    // The window would run from 2400 to 31200, well inside what is fed here, so an empty window is
    // due to the tone and not to too little input.
    feedInput (engine, 0, 40000, [] (std::int64_t) { return 0.5f; });
    EXPECT_EQ (engine.startCaptureWindow().filled.load(), 0);
    engine.setTestTone (false);
    // The same positions are fed again with only the tone changed; the window is still scheduled
    // and now fills completely.
    feedInput (engine, 0, 40000, [] (std::int64_t) { return 0.5f; });
    EXPECT_EQ (engine.startCaptureWindow().filled.load(), engine.captureWindowLength());
}

TEST (LoopbackEngine, APingThroughTheCableReportsItsDelay)
{
    struct Case
    {
        const char* name;
        double delay;
        bool rendered;       // the engine's own output through an integer delay, else the continuous cable
        double knownLatency; // < 0: none, a wide search
        double noiseRms;
        double tolerance, minimumScore;
    };
    // The rows cover both searches. A wide one has to place a fractional delay within 0.1 sample,
    // a narrow one within 0.001, even with noise or when the known latency is 200 samples off.
    // 23000.25 samples are about 0.48 s.
    const Case cases[] {
        { "wide, rendered output, 1234 samples", 1234.0, true, -1.0, 0.0, 0.01, 0.99 },
        { "wide, fractional 1234.5 samples", 1234.5, false, -1.0, 0.0, 0.1, 0.7 },
        { "wide, at the far edge of half a second", 23000.25, false, -1.0, 0.0, 0.1, 0.7 },
        { "narrow once the latency is known, noise at -60 dBFS", 1234.5, false, 1234.5, 0.001, 0.001, 0.99 },
        { "narrow, the known latency off by 200 samples", 1434.25, false, 1234.5, 0.0, 0.001, 0.99 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoopbackController engine;
        prepare (engine);
        // One latency sample is enough to switch the next ping to the narrow search, so it must be
        // added before arming.
        if (c.knownLatency >= 0.0)
            engine.addLatencySample (c.knownLatency);
        // Arming returns the output position at which the marker starts, 50 ms after the position
        // given.
        const auto markerOut = engine.armPing (10000);
        ASSERT_EQ (markerOut, 10000 + 2400);
        EXPECT_TRUE (engine.isPingArmed());
        EXPECT_EQ (engine.armPing (20000), -1); // one ping at a time

        if (c.rendered)
        {
            const auto timeline = renderTimeline (engine, 80000);
            const auto delay = static_cast<std::int64_t> (c.delay);
            feedInput (engine, 0, 80000, [&] (std::int64_t p) {
                // Positions before the delay are silent, since nothing has come through yet. The
                // feed runs up to 80127, past the timeline's 80000 samples, and the delay of 1234
                // keeps the index in range.
                return p >= delay ? timeline[static_cast<std::size_t> (p - delay)] : 0.0f;
            });
        }
        else
        {
            // The engine renders nothing on this path. The cable computes the marker itself at the
            // position armPing returned, which allows delays between samples.
            Cable cable;
            cable.markerOutputs = { markerOut };
            cable.delay = c.delay;
            cable.noiseRms = c.noiseRms;
            feedInput (engine, 0, 80000, cable);
        }
        ASSERT_TRUE (engine.isPingWindowComplete());
        double latency = 0.0, score = 0.0;
        // A detection also disarms the ping, so a result can be read once per arming.
        ASSERT_TRUE (engine.consumeDetection (latency, score));
        EXPECT_NEAR (latency, c.delay, c.tolerance);
        EXPECT_GE (score, c.minimumScore);
        EXPECT_FALSE (engine.isPingArmed());
    }
}

TEST (LoopbackEngine, APingThatDidNotReturnOrIsIncompleteIsDisarmed)
{
    LoopbackController engine;
    prepare (engine);
    ASSERT_GE (engine.armPing (0), 0);
    double latency = -1.0, score = -1.0;
    // 4096 samples end soon after the marker's position at 2400, long before the window is full.
    feedInput (engine, 0, 4096, [] (std::int64_t) { return 0.0f; });
    EXPECT_FALSE (engine.consumeDetection (latency, score)); // incomplete
    EXPECT_FALSE (engine.isPingArmed());

    // Arming succeeds again at once, so a failed detection leaves nothing behind that blocks the
    // next ping.
    ASSERT_GE (engine.armPing (0), 0);
    feedInput (engine, 0, 80000, [] (std::int64_t) { return 0.0f; }); // no cable
    // The window fills by position, whatever the input holds; silence fails only at the detection,
    // and the caller's variables keep their values.
    EXPECT_TRUE (engine.isPingWindowComplete());
    EXPECT_FALSE (engine.consumeDetection (latency, score));
    EXPECT_EQ (latency, -1.0); // nothing written
    EXPECT_EQ (score, -1.0);
    EXPECT_FALSE (engine.isPingArmed());

    LoopbackController unprepared;
    EXPECT_EQ (unprepared.armPing (0), -1);
    ASSERT_GE (engine.armPing (0), 0);
    // Cancelling frees the engine for a new ping without a detection in between.
    engine.cancelPing();
    EXPECT_GE (engine.armPing (0), 0);
}

namespace
{
/** The latency measurement of a listening capture: coarse, then fine detection of both
    windows; the start marker's latency and the drift between the streams in ppm. */
bool measureCapture (const LoopbackController& engine, double& latency, double& driftPpm)
{
    const int rate = engine.adoptedRate();
    // At 48 kHz these are 12000 samples for the coarse pass and 480 for the fine one.
    const int wide = static_cast<int> (std::ceil (0.25 * rate)), fine = static_cast<int> (std::ceil (0.01 * rate));
    double arrivals[2] {};
    const LoopbackController::CaptureWindow* windows[] { &engine.startCaptureWindow(), &engine.stopCaptureWindow() };
    for (int w = 0; w < 2; ++w)
    {
        double coarse = 0.0, score = 0.0;
        if (! engine.detectMarker (*windows[w], engine.captureWindowLength(), wide, 1, wide, coarse, score))
            return false;
        // detectMarker reports a position on the input stream but takes its centre relative to the
        // window's start, so the start is subtracted before the fine pass.
        const double centre = coarse - static_cast<double> (windows[w]->start.load());
        if (! engine.detectMarker (*windows[w], engine.captureWindowLength(), fine, 16, centre, arrivals[w], score))
            return false;
    }
    // The expected input is where the marker would arrive without delay, so the remainder is the
    // latency in input samples.
    latency = arrivals[0] - engine.startExpectedInput();
    // Compares the markers' distance on the input with that on the output; the latency is in both
    // arrivals and cancels. 480048 input samples for 480000 output samples give a ratio of 1.0001,
    // or 100 ppm.
    driftPpm = ((arrivals[1] - arrivals[0]) / static_cast<double> (engine.stopMarkerOutput() - engine.startMarkerOutput()) - 1.0) * 1e6;
    return true;
}
} // namespace

TEST (LoopbackEngine, StartAndStopMarkersTenSecondsApartGiveTheLatencyAndTheDrift)
{
    struct Case
    {
        const char* name;
        double drift;
        double expectedLatency, latencyTolerance;
    };
    // On the pair the marker also arrives stretched by the input's faster clock, which moves
    // the correlation peak by a fraction of a sample: only the drift is exact there.
    const Case cases[] {
        { "one device", 0.0, 1234.5, 0.01 },
        { "a pair whose input runs 100 ppm fast", 100e-6, 1234.5 * (1.0 + 100e-6), 0.25 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoopbackController engine;
        prepare (engine);
        DriftingPair pair (c.drift);
        // Set before scheduling, so that the markers' expected inputs go through the pair's map.
        if (c.drift != 0.0)
            engine.setOutToIn (&pair);
        // The start marker has to be scheduled first, because scheduleMarker clears a stop marker
        // that is already set.
        engine.scheduleMarker (0);
        engine.scheduleStopMarker (480000);
        // With 100 ppm of drift output 2400 maps to input 2400.24, so the expected position keeps
        // its fraction.
        EXPECT_NEAR (engine.startExpectedInput(), 2400.0 * (1.0 + c.drift), 1e-9);

        Cable cable;
        cable.markerOutputs = { engine.startMarkerOutput(), engine.stopMarkerOutput() };
        cable.delay = 1234.5;
        cable.drift = c.drift;
        // The stop marker plays at 482400 and its window needs another 28800 samples, up to about
        // 511250 on the drifting pair; the feed ends well after that.
        feedInput (engine, 0, 560000, cable);
        ASSERT_TRUE (engine.startCaptureWindow().isComplete (engine.captureWindowLength()));
        ASSERT_TRUE (engine.stopCaptureWindow().isComplete (engine.captureWindowLength()));

        double latency = 0.0, drift = 0.0;
        ASSERT_TRUE (measureCapture (engine, latency, drift));
        EXPECT_NEAR (latency, c.expectedLatency, c.latencyTolerance);
        // Over 480000 samples 0.1 ppm is 0.048 sample, so both arrivals have to be found to a
        // small fraction of a sample.
        EXPECT_NEAR (drift, c.drift * 1e6, 0.1);

        engine.clearStartStopMarkers();
        EXPECT_EQ (engine.startMarkerOutput(), -1);
        EXPECT_EQ (engine.startCaptureWindow().start.load(), -1);
    }
}

TEST (LoopbackEngine, ScheduleMarkerClearsTheStopMarkerAndAnUnmappedPairFallsBack)
{
    struct NoMap final : LoopbackController::OutToIn
    {
        bool isPaired() const override { return true; }
        bool mapOutputToInput (std::int64_t, double& in) const override
        {
            in = std::nan ("");
            return true; // "ok" but not finite
        }
    } noMap;
    LoopbackController engine;
    prepare (engine);
    engine.setOutToIn (&noMap);
    engine.scheduleStopMarker (100);
    EXPECT_EQ (engine.stopMarkerOutput(), 2500);
    // The fallback is the output position itself, as on a single device: 100 plus the 2400 samples
    // of lead.
    EXPECT_EQ (engine.stopExpectedInput(), 2500.0);
    // A new start marker begins a new capture, so the stop marker and its window both go back to
    // -1.
    engine.scheduleMarker (200);
    EXPECT_EQ (engine.stopMarkerOutput(), -1);
    EXPECT_EQ (engine.stopCaptureWindow().start.load(), -1);
    EXPECT_EQ (engine.startCaptureWindow().start.load(), 2600);
}

TEST (LoopbackEngine, CoherentPeriodCountIsCappedAtFourSecondsOfPeriods)
{
    struct Case
    {
        double ppm, rate, period, tolerance;
        int expected;
    };
    // The count is how many periods fit before the drift reaches the tolerance in samples. 100 ppm
    // at 48 kHz moves 2.4 samples per half second, so 10 / 2.4 gives 4, and the sign of the drift
    // does not matter. Zero drift, zero tolerance and NaN all give 1, so the result is at least
    // one period.
    const Case cases[] {
        { 20.0, 48000.0, 0.5, 10.0, 8 }, // floor(10 / 0.48) = 20, capped at ceil(4 / 0.5)
        { 100.0, 48000.0, 0.5, 10.0, 4 },
        { -100.0, 48000.0, 0.5, 10.0, 4 },
        { 0.0, 48000.0, 0.5, 10.0, 1 },
        { 20.0, 48000.0, 0.0, 10.0, 1 }, // no drift per period, and no cap
        { 20.0, 48000.0, 0.5, 0.0, 1 },
        { 1e6, 48000.0, 0.5, 10.0, 1 }, // floor below 1
        { std::nan (""), 48000.0, 0.5, 10.0, 1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (RezovErizo::Wizard::coherentPeriodCount (c.ppm, c.rate, c.period, c.tolerance), c.expected)
            << c.ppm << " ppm, period " << c.period;
}
