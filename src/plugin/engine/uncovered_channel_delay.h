#pragma once

#include <atomic>
#include <vector>

namespace RezovErizo
{
/** The delay of the host channels a calibration does not cover (a stereo calibration on a
    surround output): they keep their input samples, as late as the corrected path's
    latency budget, so that they sit where a covered channel with no calibration delay sits,
    in correction and in bypass alike.

    A new length does not click: the ring it arrives in carries the old ring's history, and
    the read moves from the old delay to the new one over kGlideSamples (a longer delay than
    that history first waits until the ring holds the sound it reads).

    Threads: setLength runs on the message thread; it makes a new ring there and hands it
    to the audio thread through incoming. process and restart run on the audio thread,
    which takes the ring over at the start of a block and hands the one it replaced back
    through outgoing; the next setLength (or the destructor) frees that one. The audio
    thread takes a new ring only while outgoing is empty, so it never frees or allocates.
    active, the glide and restartPending are the audio thread's own (A). */
class UncoveredChannelDelay
{
public:
    /** Samples over which a change of length moves the read position. */
    static constexpr int kGlideSamples = 256;

    UncoveredChannelDelay() = default;
    ~UncoveredChannelDelay();

    UncoveredChannelDelay (const UncoveredChannelDelay&) = delete;
    UncoveredChannelDelay& operator= (const UncoveredChannelDelay&) = delete;

    /** The delay in samples for up to channels channels (message thread). */
    void setLength (int samples, int channels);

    /** The next block starts from silence: the channels were not run meanwhile (audio thread). */
    void restart() noexcept { restartPending = true; }

    /** Delays count channels in place (audio thread); inputClear says their samples are
        known to be zero. Channels beyond the ring's pass as they are. Returns whether the
        channels were written. */
    bool process (float* const* channels, int count, int numSamples, bool inputClear) noexcept;

private:
    struct Ring
    {
        int length = 0;   // the delay
        int capacity = 0; // history kept: at least length, and the length before it
        int channels = 0;
        int position = 0; // where the next sample is written
        std::vector<float> samples; // channels x capacity
    };

    void takeOver (Ring* ring) noexcept;

    int requestedLength = -1; // message thread: the last setLength's
    int requestedChannels = -1;
    Ring* active = nullptr;        // (A)
    bool restartPending = false;   // (A)
    int glideFrom = 0;             // (A) the delay the read position leaves
    int glideDone = kGlideSamples; // (A) samples of the glide already run (negative: still waiting)
    std::atomic<Ring*> incoming { nullptr };
    std::atomic<Ring*> outgoing { nullptr };
};
} // namespace RezovErizo
