#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace RezovErizo
{
/** The delay of the host channels a calibration does not cover (a stereo calibration on a
    surround output): they keep their input samples, as late as the corrected path's
    latency budget, so that they sit where a covered channel with no calibration delay sits,
    in correction and in bypass alike.

    In bypass they are as late as the bypass path of the covered channels: the ring keeps
    enough history for a second read, each channel's bypass delay, and a Bypass switch
    crossfades between the two reads with the weights of the covered channels' crossfade.

    A new length does not click: the ring it arrives in carries the old ring's history, and
    the read moves from the old delay to the new one over kGlideSamples (a longer delay than
    that history first waits until the ring holds the sound it reads).

    Threads: setLength runs on the message thread and setBypassReach where a state is
    published (a worker or the message thread); requestMutex serialises the two. Each makes
    a new ring there and hands it to the audio thread through incoming. process and restart
    run on the audio thread, which takes the ring over at the start of a call and hands the
    one it replaced back through outgoing; the next setLength or setBypassReach (or the
    destructor) frees that one. The audio thread takes a new ring only while outgoing is
    empty, so it never frees or allocates. active, the glide and restartPending are the
    audio thread's own (A). */
class UncoveredChannelDelay
{
public:
    /** Samples over which a change of length moves the read position. */
    static constexpr int kGlideSamples = 256;

    UncoveredChannelDelay() = default;
    ~UncoveredChannelDelay();

    UncoveredChannelDelay (const UncoveredChannelDelay&) = delete;
    UncoveredChannelDelay& operator= (const UncoveredChannelDelay&) = delete;

    /** Which of the two reads a call plays. */
    struct Blend
    {
        enum class Mode
        {
            correction, // the delay of setLength
            bypass,     // each channel's bypass delay
            fade,       // correctionWeight x the one + bypassWeight x the other, per sample
        };
        Mode mode = Mode::correction;
        const float* correctionWeight = nullptr; // fade: one weight per sample
        const float* bypassWeight = nullptr;     // fade: one weight per sample
        int firstChannel = 0;                    // host channel of the first channel handed in
        const std::vector<std::int32_t>* bypassDelays = nullptr; // by host channel; beyond its end defaultBypassDelay
        int defaultBypassDelay = 0;
    };

    /** The delay in samples for up to channels channels (message thread). */
    void setLength (int samples, int channels);

    /** The longest bypass delay the ring must keep history for (where a state is published). */
    void setBypassReach (int samples);

    /** The next block starts from silence: the channels were not run meanwhile (audio thread). */
    void restart() noexcept { restartPending = true; }

    /** Delays count channels in place (audio thread); inputClear says their samples are
        known to be zero. Channels beyond the ring's pass as they are. Returns whether the
        channels were written. */
    bool process (float* const* channels, int count, int numSamples, bool inputClear, const Blend& blend) noexcept;
    /** The same in correction. */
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
    /** A ring for the requested figures, handed to the audio thread (requestMutex held). */
    void makeRing (int previousLength);

    std::mutex requestMutex;  // guards the requested figures and the making of rings
    int requestedLength = -1; // the last setLength's
    int requestedChannels = -1;
    int requestedReach = 0;   // the last setBypassReach's
    Ring* active = nullptr;        // (A)
    bool restartPending = false;   // (A)
    int glideFrom = 0;             // (A) the delay the read position leaves
    int glideDone = kGlideSamples; // (A) samples of the glide already run (negative: still waiting)
    std::atomic<Ring*> incoming { nullptr };
    std::atomic<Ring*> outgoing { nullptr };
};
} // namespace RezovErizo
