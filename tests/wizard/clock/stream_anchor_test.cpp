/*
 * Checks the arithmetic that relates an input stream to an output stream: the offset between one
 * device's two streams in samples, and overflow and pad counts as differences from the previous
 * anchor. The offset comes from a free function run over a table. The counts need a memory and,
 * for a single device, an order of calls: beginSingle tells whether the generation is fresh, and
 * commitSingle is given that answer.
 */
#include "wizard/clock/stream_anchor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
TEST (StreamAnchor, ASingleDevicesOffsetSpansItsHostTimesAndSampleTimes)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* what;
        std::int32_t kind;
        double inHost, inSample, outHost, outSample, rate;
        std::optional<double> offset;
    };
    // The offset is the host time difference in samples, plus the input's sample time, minus the
    // output's: 10 ms at 48 kHz is 480, and 480 + 1000 - 400 gives 1080. A gap of 0.25 s is still
    // accepted, 0.3 s is not.
    const Case cases[] = {
        { "output 10 ms after the input", 2, 1.0e9, 0, 1.01e9, 0, 48000, 480.0 },
        { "with sample times", 2, 1.0e9, 1000, 1.01e9, 400, 48000, 1080.0 },
        { "a quarter second exactly", 2, 1.0e9, 0, 1.25e9, 0, 48000, 12000.0 },
        { "0.3 s apart", 2, 1.0e9, 0, 1.3e9, 0, 48000, std::nullopt },
        { "another kind", 1, 1.0e9, 0, 1.01e9, 0, 48000, std::nullopt },
        { "no input host time", 2, 0, 0, 1.01e9, 0, 48000, std::nullopt },
        { "a sample time that is not finite", 2, 1.0e9, nan, 1.01e9, 0, 48000, std::nullopt },
        { "no rate", 2, 1.0e9, 0, 1.01e9, 0, 0, std::nullopt },
    };
    for (const auto& c : cases)
    {
        const auto offset = singleDeviceStreamOffset (c.kind, c.inHost, c.inSample, c.outHost, c.outSample, c.rate);
        ASSERT_EQ (offset.has_value(), c.offset.has_value()) << c.what;
        if (offset)
            EXPECT_NEAR (*offset, *c.offset, 1e-6) << c.what;
    }
}

TEST (StreamAnchor, OverflowsCountFromThePreviousAnchorOfTheSameGeneration)
{
    StreamAnchorMemory pair;
    EXPECT_EQ (pair.pairOverflowDelta (4, 10), 0) << "the first anchor";
    EXPECT_EQ (pair.pairOverflowDelta (4, 13), 3) << "3 xruns between anchors";
    EXPECT_EQ (pair.pairOverflowDelta (5, 20), 0) << "after a restart";
    EXPECT_EQ (pair.pairOverflowDelta (5, 20), 0);

    StreamAnchorMemory single;
    ASSERT_TRUE (single.beginSingle (2));
    auto deltas = single.commitSingle (2, true, 7, 5);
    EXPECT_EQ (deltas.overflows, 0);
    EXPECT_EQ (deltas.frontPads, 0);
    const bool fresh = single.beginSingle (2);
    EXPECT_FALSE (fresh);
    // The counts passed in are running totals, so the deltas are 8 - 5 = 3 overflows and 9 - 7 = 2
    // front pads.
    deltas = single.commitSingle (2, fresh, 9, 8);
    EXPECT_EQ (deltas.overflows, 3);
    EXPECT_EQ (deltas.frontPads, 2);

    EXPECT_TRUE (single.beginSingle (3)) << "a new generation, and this attempt fails";
    EXPECT_TRUE (single.beginSingle (3)) << "a failed attempt after the change leaves the next one fresh";
    EXPECT_EQ (single.commitSingle (3, true, 20, 20).overflows, 0);
}
} // namespace
} // namespace RezovErizo::Wizard
