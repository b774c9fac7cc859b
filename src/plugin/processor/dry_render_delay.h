#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <vector>

namespace RezovErizo
{
/** The delay of the sound that auto-bypass passes through while the host renders offline:
    as long as the latency the plug-in reports, so that a host that compensates that
    latency (every DAW does) puts the dry sound where it was, not that much early.

    Threads: setLength runs on the message thread, where the latency is reported; it makes
    a new ring there and hands it to the audio thread through incoming. process and restart
    run on the audio thread, which takes the ring over at the start of a block and hands
    the one it replaced back through outgoing; the next setLength (or the destructor)
    frees that one. The audio thread takes a new ring only while outgoing is empty, so it
    never frees or allocates. active is the audio thread's own (A). */
class DryRenderDelay
{
public:
    DryRenderDelay() = default;
    ~DryRenderDelay();

    DryRenderDelay (const DryRenderDelay&) = delete;
    DryRenderDelay& operator= (const DryRenderDelay&) = delete;

    /** The delay in samples for up to channels channels (message thread). */
    void setLength (int samples, int channels);

    /** The next block starts from silence (audio thread). */
    void restart() noexcept { restartPending = true; }

    /** Delays the block's channels in place (audio thread); channels beyond the ring's
        pass as they are. */
    void process (juce::AudioBuffer<float>& buffer) noexcept;

private:
    struct Ring
    {
        int length = 0;
        int channels = 0;
        int position = 0;
        std::vector<float> samples; // channels x length
    };

    int requestedLength = -1;          // message thread: the last setLength's
    int requestedChannels = -1;
    Ring* active = nullptr;            // (A)
    bool restartPending = true;        // (A)
    std::atomic<Ring*> incoming { nullptr };
    std::atomic<Ring*> outgoing { nullptr };
};
} // namespace RezovErizo
