// The loopback engine's audio-thread calls: which channel they touch, and when they do
// nothing.

#include "support/realtime_guard.h"
#include "wizard/clock/loopback_controller.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace
{
using RezovErizo::Wizard::LoopbackController;

// The peaking sample sits at index 10, so a full block of 64 contains it and a block of 10 samples
// stops just short of it.
constexpr int frames = 64;

/** Three channels whose peaks tell them apart: 0.1, 0.2 and 0.3 (a negative sample each). */
struct Channels
{
    Channels()
    {
        for (int c = 0; c < 3; ++c)
        {
            // The fill lies below all three peaks, so a block that ends before index 10 measures
            // 0.05 and not zero.
            samples[c].fill (0.05f);
            // Being negative, the sample shows up as a peak only if its magnitude is measured:
            // channel 1 holds -0.2 and must report 0.2.
            samples[c][10] = -0.1f * static_cast<float> (c + 1);
            // The pointers refer to this object's own arrays, so a copied Channels would still
            // point into the one it was copied from; the tests construct a new one where they need
            // a second.
            pointers[c] = samples[c].data();
        }
    }
    std::array<std::array<float, frames>, 3> samples {};
    std::array<float*, 3> pointers {};
};

TEST (LoopbackController, StartsDisabledWithoutChannels)
{
    LoopbackController controller;
    Channels block;
    EXPECT_FALSE (controller.isEnabled());
    controller.renderOutput (block.pointers.data(), 3, frames, 0);
    controller.captureInput (block.pointers.data(), 3, frames, 0);
    controller.setEnabled (true); // enabled, but no channel chosen
    controller.renderOutput (block.pointers.data(), 3, frames, 0);
    controller.captureInput (block.pointers.data(), 3, frames, 0);
    EXPECT_EQ (controller.takeOutputPeak(), 0.0f);
    EXPECT_EQ (controller.takeInputPeak(), 0.0f);
}

TEST (LoopbackController, TouchesOnlyItsChannelWhenTheBlockReachesIt)
{
    struct Case
    {
        const char* name;
        bool enabled;
        int channel, count, samples;
        bool nullChannel, nullArray;
        float peak;
        bool prepared = true;
    };
    // A row that reaches its channel expects that channel's peak, the others exactly 0. With 10
    // samples the indices 0 to 9 are read, which hold only the fill of 0.05.
    const Case cases[] {
        { "its channel", true, 1, 3, frames, false, false, 0.2f },
        { "the last channel", true, 2, 3, frames, false, false, 0.3f },
        { "disabled", false, 1, 3, frames, false, false, 0.0f },
        { "channel outside the count", true, 2, 2, frames, false, false, 0.0f },
        { "no pointer for the channel", true, 1, 3, frames, true, false, 0.0f },
        { "no channel array", true, 1, 3, frames, false, true, 0.0f },
        { "no samples", true, 1, 3, 0, false, false, 0.0f },
        { "negative sample count", true, 1, 3, -1, false, false, 0.0f },
        { "a block before the sample that peaks", true, 1, 3, 10, false, false, 0.05f },
        { "enabled but not prepared for a rate", true, 1, 3, frames, false, false, 0.0f, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoopbackController controller;
        if (c.prepared)
            ASSERT_TRUE (controller.prepareForRate (48000));
        controller.setEnabled (c.enabled);
        controller.setChannels (c.channel, c.channel);
        Channels block;
        // Only the pointer goes; the sample array stays, so the comparison with the untouched
        // block still covers this channel.
        if (c.nullChannel)
            block.pointers[static_cast<std::size_t> (c.channel)] = nullptr;
        const Channels untouched;
        auto* const* outputs = c.nullArray ? nullptr : block.pointers.data();
        controller.renderOutput (outputs, c.count, c.samples, 4096);
        controller.captureInput (outputs, c.count, c.samples, 4096);
        EXPECT_FLOAT_EQ (controller.takeOutputPeak(), c.peak);
        EXPECT_FLOAT_EQ (controller.takeInputPeak(), c.peak);
        EXPECT_EQ (controller.takeOutputPeak(), 0.0f); // taking resets
        EXPECT_EQ (block.samples, untouched.samples);  // no tone, no marker: adds nothing, clears nothing
    }
}

TEST (LoopbackController, PeaksRunAcrossBlocksUntilTakenAndIgnoreNaN)
{
    LoopbackController controller;
    ASSERT_TRUE (controller.prepareForRate (48000));
    controller.setEnabled (true);
    // Output on channel 0 and input on channel 2, so the two peaks come from different samples and
    // a swapped channel would show.
    controller.setChannels (0, 2);
    Channels block;
    // The NaN comes before the 0.6, so the expected 0.6 shows that measuring goes on past it.
    block.samples[0][3] = std::numeric_limits<float>::quiet_NaN();
    block.samples[0][4] = 0.6f;
    controller.renderOutput (block.pointers.data(), 3, frames, 0);
    controller.captureInput (block.pointers.data(), 3, frames, 0);
    // Without its peak, channel 2 reaches only 0.05 in the second block, which must not replace
    // the 0.3 held from the first.
    block.samples[2][10] = 0.0f;
    controller.captureInput (block.pointers.data(), 3, frames, frames); // a smaller peak keeps the larger
    EXPECT_FLOAT_EQ (controller.takeOutputPeak(), 0.6f);
    EXPECT_FLOAT_EQ (controller.takeInputPeak(), 0.3f);

    // Both peaks were taken just above, so a nonzero reading below could only come from these
    // calls; -7 shows that a negative number is treated as no channel.
    controller.setChannels (LoopbackController::noChannel, -7);
    controller.renderOutput (block.pointers.data(), 3, frames, 0);
    controller.captureInput (block.pointers.data(), 3, frames, 0);
    EXPECT_EQ (controller.takeOutputPeak(), 0.0f);
    EXPECT_EQ (controller.takeInputPeak(), 0.0f);
}

TEST (LoopbackController, TheAudioCallsAllocateAndLockNothing)
{
    LoopbackController controller;
    ASSERT_TRUE (controller.prepareForRate (48000));
    controller.setEnabled (true);
    controller.setChannels (1, 2);
    // The marker plays from sample 2400, inside the 4096 samples rendered below, so the counted
    // calls include marker output and not just idle blocks.
    controller.scheduleMarker (0);
    ASSERT_GE (controller.armPing (0), 0);
    Channels block;
    // The pass without the tone comes first because the tone keeps markers from being rendered.
    for (const bool tone : { false, true })
    {
        controller.setTestTone (tone);
        // Only the audio calls run inside the counted section; switching the tone stays outside
        // it.
        const auto counts = RezovErizo::Testing::countRealtimeViolations ([&] {
            for (std::int64_t position = 0; position < 64 * frames; position += frames)
            {
                controller.renderOutput (block.pointers.data(), 3, frames, position);
                controller.captureInput (block.pointers.data(), 3, frames, position);
            }
        });
        EXPECT_EQ (counts.allocations, 0);
        EXPECT_EQ (counts.locks, 0);
    }
}
} // namespace
