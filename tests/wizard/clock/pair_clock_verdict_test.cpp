/*
 * Builds synthetic histories of device clock stamps and checks what the pair fit makes of a time
 * window in them: a rate ratio, an optional latency, a list of steps, or a named refusal. Each
 * side is a stream with exact host times per block, and the builder turns these into arrival
 * stamps by adding lateness and a repeatable jitter. Host times on both sides let the fit report a
 * latency; with one side lacking them it leaves the latency out. The last test covers the helpers
 * that pick stamps for a window, derive the position step and judge trust in a device clock.
 */
#include "wizard/clock/pair_clock_verdict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace RezovErizo::Wizard
{
namespace
{
using Side = DeviceClockSeries::Side;
constexpr std::int64_t second = 1'000'000'000;
constexpr std::int64_t origin = 1000 * second;

/** One side's blocks: block k starts at frame k * block and reaches the device at its clock's time
    (rate Hz, from `startNs`), the callback arriving `latencyNs` later with a few microseconds of jitter. */
struct SideStream
{
    double rate = 48000;
    int block = 512;
    std::int64_t startNs = origin;
    std::int64_t latencyNs = 1'000'000;
    // When false, the stamps are added with a host time of 0, and the series then reports no
    // device clock for that side.
    bool hostTimes = true;
    std::function<std::int64_t (int)> positionOf; // default: k * block

    // This is the device's time, before any callback lateness: with the defaults, block 10 is 5120
    // / 48000 s, or 106,666,667 ns, after the start. Each block is rounded from k directly, so no
    // error builds up along the stream.
    std::int64_t hostTime (int k) const { return startNs + std::llround (double (k) * block / rate * 1e9); }
};

// 7919 and 41 share no factor, so any 41 blocks in a row take each value from -20 to 20
// microseconds once. The jitter averages to zero over them and is the same in each run.
std::int64_t jitter (int k) { return ((k * 7919) % 41 - 20) * 1000; }

/** Both sides' series over `seconds`, their stamps interleaved in time as the poller would drain them. */
DeviceClockSeries pairSeries (const SideStream& input, const SideStream& output, double seconds)
{
    DeviceClockSeries series;
    series.reset ({ 1, 2, 1, 1 }, 0, 0);
    // The limit applies to a block's device time, so a side with late callbacks still gets its
    // last blocks, with arrival stamps that can lie past the end.
    const auto end = origin + std::llround (seconds * 1e9);
    // The input's stamps are added in full before the output's; each side is in time order by
    // itself, since the jitter is far smaller than a block.
    for (const auto& [side, stream] : { std::pair { Side::input, &input }, std::pair { Side::output, &output } })
        for (int k = 0; stream->hostTime (k) < end; ++k)
        {
            const auto host = stream->hostTime (k);
            const auto position = stream->positionOf ? stream->positionOf (k) : std::int64_t (k) * stream->block;
            series.addStamp (side, position, host + stream->latencyNs + jitter (k), stream->hostTimes ? host : 0);
        }
    // Trimming keeps the ten seconds before the given time, so these histories of at most four
    // seconds lose nothing.
    series.trim (end);
    return series;
}

std::optional<PairClockFit> fit (const DeviceClockSeries& series, std::int64_t start, std::int64_t end, const char*& refusal)
{
    return fitSeriesPairClock (series, start, end, 0, 0, refusal);
}

TEST (PairClockVerdict, HostTimesOnBothSidesGiveTheRateRatioAndTheLatency)
{
    SideStream input, output;
    input.rate = 48000 * 1.0001;
    input.block = 256;
    input.startNs = origin + 3'000'000;
    const auto series = pairSeries (input, output, 3.0);
    ASSERT_TRUE (series.side (Side::input).hasDeviceClock);

    // A marker that the call has to overwrite, so the empty reason on success is seen to come from
    // the fit.
    const char* refusal = "unset";
    const auto result = fit (series, origin, origin + 3 * second, refusal);
    ASSERT_TRUE (result.has_value()) << refusal;
    EXPECT_STREQ (refusal, "");
    // Over three seconds 1e-7 is 0.3 microseconds, far below the 20 microseconds of arrival
    // jitter, so the ratio has to come from the host times.
    EXPECT_NEAR (result->rateRatio, 1.0001, 1e-7);
    EXPECT_TRUE (result->latencyFrames.has_value()) << "both sides are trusted";
    EXPECT_TRUE (result->inputAllHardware);
    EXPECT_TRUE (result->outputAllHardware);
    EXPECT_EQ (result->stepCount, 0u);
    EXPECT_GT (result->inputZeroFrameTimeNs, 0);
}

// The fit's line moved by its latency is the devices' own: an output frame maps onto the input
// frame recorded at the same device time, however late either side's callbacks arrive, on clocks
// that run apart. (Offsets taken at one host time placed it (1 - r) times the callbacks' lateness
// off: 24 frames for an output whose callbacks ran half a second late on clocks 1000 ppm apart.)
TEST (PairClockVerdict, TheLineMovedByItsLatencyIsTheDevicesLine)
{
    const struct
    {
        const char* name;
        double inputPpm;
        std::int64_t inputLateNs, outputLateNs;
    } cases[] = { { "in step, callbacks a millisecond late", 0.0, 1'000'000, 1'000'000 },
                  { "1000 ppm fast, the output's callbacks half a second late", 1000.0, 2'000'000, 500'000'000 },
                  { "1000 ppm slow, the input's callbacks 300 ms late", -1000.0, 300'000'000, 3'000'000 },
                  { "20 ppm fast, both late", 20.0, 200'000'000, 400'000'000 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SideStream input, output;
        input.rate = 48000 * (1.0 + c.inputPpm * 1e-6);
        input.startNs = origin + 7'000'000;
        input.latencyNs = c.inputLateNs;
        output.latencyNs = c.outputLateNs;
        const auto series = pairSeries (input, output, 4.0);
        const char* refusal = "unset";
        const auto result = fit (series, origin, origin + 4 * second, refusal);
        ASSERT_TRUE (result.has_value()) << refusal;
        ASSERT_TRUE (result->latencyFrames.has_value());
        for (const double frame : { 24000.0, 96000.0, 180000.0 })
        {
            // The device time output frame `frame` is played at, and the input frame recorded then.
            const double seconds = frame / output.rate;
            // The input began 7 ms after the output, so in the first case output frame 24000,
            // played at 0.5 s, meets input frame 0.493 * 48000 = 23664.
            const double truth = (seconds - double (input.startNs - output.startNs) * 1e-9) * input.rate;
            // The output frame is taken relative to the reference, scaled to input frames and set
            // on the input's line; the latency then moves it from arrival times to device times.
            const double mapped = (frame - result->outputFramesAtReference) * result->rateRatio + result->inputFramesAtReference
                                  + *result->latencyFrames;
            // The tolerance is about a microsecond at 48 kHz. In the second case the two sides'
            // lateness differs by 498 ms, so leaving it out would miss by some 23,900 frames.
            EXPECT_NEAR (mapped, truth, 0.05) << frame;
        }
    }
}

TEST (PairClockVerdict, HostTimesOnOneSideLeaveTheLatencyOutAndCarryTheArrivalSteps)
{
    SideStream input, output;
    input.hostTimes = false;
    // The input loses 1000 frames after 1.5 s: its arrival stamps show the step.
    input.positionOf = [] (int k) { return std::int64_t (k) * 512 + (k >= 141 ? 1000 : 0); };
    // Block 141 starts at 141 * 512 / 48000 = 1.504 s, and from there on each input position is
    // 1000 frames further ahead.
    const auto series = pairSeries (input, output, 3.0);
    ASSERT_FALSE (series.side (Side::input).hasDeviceClock);
    ASSERT_TRUE (series.side (Side::output).hasDeviceClock);

    const char* refusal = "unset";
    const auto result = fit (series, origin, origin + 3 * second, refusal);
    ASSERT_TRUE (result.has_value()) << refusal;
    EXPECT_FALSE (result->latencyFrames.has_value()) << "only one side is trusted";
    ASSERT_FALSE (result->steps.empty());
    for (const auto& step : result->steps)
        EXPECT_EQ (step.side, StepEvent::inputSide) << "the output's host times run straight";
    EXPECT_EQ (result->stepCount, result->steps.size());
}

TEST (PairClockVerdict, RefusalsNameTheirReasonInOrder)
{
    SideStream input, output;
    const auto healthy = pairSeries (input, output, 3.0);

    auto trimmed = pairSeries (input, output, 3.0);
    trimmed.trim (origin + 11 * second); // drops the stamps before 1 s

    // Host times that stop after 1 s on the input: its latch stays set, its window has no device stamps.
    const auto hostTimesStop = [] {
        SideStream in, out;
        auto series = pairSeries (in, out, 1.0);
        // One second of history holds blocks 0 to 93, block 94 being due at 1.0027 s, so both
        // loops carry on without a gap to almost 3 s.
        for (int k = 94; k < 282; ++k)
            series.addStamp (Side::input, std::int64_t (k) * 512, in.hostTime (k) + in.latencyNs, 0);
        for (int k = 94; k < 282; ++k)
            series.addStamp (Side::output, std::int64_t (k) * 512, out.hostTime (k) + out.latencyNs, out.hostTime (k));
        return series;
    }();
    SideStream early, late;
    late.startNs = origin + 2 * second;
    const auto apart = [&] {
        // Fifty blocks last just over half a second and the output starts two seconds in, so the
        // sides share no time however many stamps each has.
        DeviceClockSeries series;
        series.reset ({ 1, 2, 1, 1 }, 0, 0);
        for (int k = 0; k < 50; ++k)
            series.addStamp (Side::input, std::int64_t (k) * 512, early.hostTime (k), 0);
        for (int k = 0; k < 50; ++k)
            series.addStamp (Side::output, std::int64_t (k) * 512, late.hostTime (k), 0);
        return series;
    }();
    const auto standing = [&] {
        DeviceClockSeries series;
        series.reset ({ 1, 2, 1, 1 }, 0, 0);
        for (int k = 0; k < 50; ++k)
        {
            // The position stays at 0 while the times advance with the output's, so the sides
            // overlap and only the missing slope is left to refuse.
            series.addStamp (Side::input, 0, early.hostTime (k), 0);
            series.addStamp (Side::output, std::int64_t (k) * 512, early.hostTime (k), 0);
        }
        return series;
    }();

    struct Case
    {
        const char* reason;
        const DeviceClockSeries* series;
        std::int64_t start, end;
    };
    const auto tenthBlockTime = input.hostTime (10); // 10 input stamps in [origin, here)
    const Case cases[] = {
        { "window_older_than_history", &trimmed, origin + second / 2, origin + 3 * second },
        { "empty_window", &healthy, origin + second, origin + second },
        { "too_few_arrival_stamps_input", &healthy, origin, tenthBlockTime + input.latencyNs - 30'000 },
        { "too_few_chosen_stamps_input", &hostTimesStop, origin + 2 * second - 200'000'000, origin + 3 * second },
        { "chosen_series_no_time_overlap", &apart, origin, origin + 4 * second },
        { "chosen_series_input_not_increasing", &standing, origin, origin + 4 * second },
    };
    for (const auto& c : cases)
    {
        const char* refusal = "unset";
        EXPECT_FALSE (fit (*c.series, c.start, c.end, refusal).has_value()) << c.reason;
        EXPECT_STREQ (refusal, c.reason);
    }
    // The same healthy series fits over its full length, so its refusals above came from the
    // windows. The trimmed one fits as soon as the window starts one nanosecond after the cut.
    const char* refusal = "unset";
    EXPECT_TRUE (fit (healthy, origin, origin + 3 * second, refusal).has_value());
    EXPECT_TRUE (fit (trimmed, origin + second + 1, origin + 3 * second, refusal).has_value()) << refusal;
}

TEST (PairClockVerdict, WindowsAndTheFrameStepOfHostTimeStamps)
{
    std::deque<ClockStamp> stamps;
    for (int k = 0; k < 20; ++k)
        stamps.push_back ({ k * 256, k * 100, true });
    std::vector<ClockStamp> in, before;
    collectStampsInWindow (300, 700, stamps, in);
    ASSERT_EQ (in.size(), 5u);
    EXPECT_EQ (in.front().hostTimeNs, 300);
    EXPECT_EQ (in.back().hostTimeNs, 700) << "both ends are inside";
    // The stamp times run from 0 to 1900 in hundreds. The window's own start is left out, and of
    // the 18 stamps before 1800 the newest 14 come back, 400 to 1700; before 300 there are just
    // three, and each is returned.
    collectStampsBeforeWindow (1800, stamps, before);
    ASSERT_EQ (before.size(), 14u);
    EXPECT_EQ (before.front().hostTimeNs, 400);
    EXPECT_EQ (before.back().hostTimeNs, 1700);
    before.clear();
    collectStampsBeforeWindow (300, stamps, before);
    EXPECT_EQ (before.size(), 3u);

    const std::vector<ClockStamp> blocks { { 0, 0, true }, { 512, 1, true }, { 512, 2, true }, { 1536, 3, true } };
    // The increments are 512, 0 and 1024: the repeated position does not turn the step into zero.
    EXPECT_EQ (stampPositionStep ("coreaudio_hosttime", true, blocks), 512.0);
    EXPECT_EQ (stampPositionStep ("coreaudio_hosttime", false, blocks), 1.0);
    EXPECT_EQ (stampPositionStep ("", true, blocks), 1.0);
    // A single stamp has no increment to measure, so the step falls back to one frame.
    EXPECT_EQ (stampPositionStep ("coreaudio_hosttime", true, { { 5, 0, true } }), 1.0);
    EXPECT_EQ (stampPositionQuantum ("coreaudio_hosttime", true, blocks), 0.0);
    // Clearing the first flag ends the trust in coreaudio_hosttime, which holds here with the last
    // flag set. For iaudioclock the set last flag withdraws it.
    EXPECT_TRUE (isDeviceClockTrusted ("coreaudio_hosttime", true, true));
    EXPECT_FALSE (isDeviceClockTrusted ("coreaudio_hosttime", false, true));
    EXPECT_FALSE (isDeviceClockTrusted ("iaudioclock", true, true));
    EXPECT_TRUE (isDeviceClockTrusted ("iaudioclock", true, false));
}
} // namespace
} // namespace RezovErizo::Wizard
