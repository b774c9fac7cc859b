#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace velko::vasq
{
class MacTapSink;

/** Tells the host log what the system-audio sink's streams report: once per start, and again
    when it changes, how the tap is read (copied on the output's clock, or resampled) and the
    output's channel count and layout; every dropout with its length, as the streams counted
    them; and what the streams hold over their start after dropouts grew them, and when it has
    all gone back. The streams only count (atomics on their IO thread); the lines are written here.

    Threads: the message thread only (the controller's timer). */
class TapStreamLog
{
public:
    /** Reads the running sink's report (null, or a sink that tells nothing: nothing to say) and
        logs what is new since the last call, once the streams are past their start: the line
        on how they run comes when they count dropouts. */
    void poll (const MacTapSink* sink);

private:
    const MacTapSink* lastSink = nullptr;
    juce::String lastShape;
    std::uint64_t seenDropouts = 0, seenFrames = 0;
    int lastGrownFrames = 0;
};
} // namespace velko::vasq
