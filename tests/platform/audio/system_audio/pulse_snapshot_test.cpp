#include "platform/audio/system_audio/pulse_snapshot.h"

#include <gtest/gtest.h>

#include <string>

using namespace RezovErizo::Platform::Audio;

namespace
{
// Which outputs the tap's null sink may be copied beside frame for frame: only those the server's
// own timer paces. The drivers are as each server names them (`pactl list sinks`).
TEST (PulseSnapshotSinkTest, OnlyASinkTheServersTimerPacesSharesTheTapsClock)
{
    struct Case
    {
        const char* what;
        const char* driver;
        bool hardware, onPipeWire, shares;
    };
    const Case cases[] = {
        { "a null sink", "module-null-sink.c", false, false, true },
        { "a filter sink on a sound card", "module-remap-sink.c", false, false, false },
        { "an equaliser's sink", "module-ladspa-sink.c", false, false, false },
        { "a combined sink", "module-combine-sink.c", false, false, false },
        { "a JACK sink", "module-jack-sink.c", false, false, false },
        { "a sound card", "module-alsa-card.c", true, false, false },
        { "pipewire-pulse's null sink", "PipeWire", false, true, true },
        { "pipewire-pulse's sound card", "PipeWire", true, true, false },
    };
    for (const auto& c : cases)
    {
        PulseSnapshot::Sink sink;
        sink.driver = c.driver;
        sink.hardwareClock = c.hardware;
        EXPECT_EQ (sink.pacedByTheServersTimer (c.onPipeWire), c.shares) << c.what;
    }
}
} // namespace
