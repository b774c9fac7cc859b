#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Platform::Audio
{
/** One acoustic path from an output channel of one device to an input channel of another (or the same). */
struct RoomPath
{
    std::string outputUid;
    int outputChannel = 0;
    std::string inputUid;
    int inputChannel = 0;
    std::vector<float> impulseResponse { 1.0f };  // taps at the input's sample spacing
    int delayFrames = 0;                          // acoustic delay, in frames of the input device
    float gain = 1.0f;
};

/** Noise added to one input channel: uniform in [-level, level], reproducible from its seed. */
struct InputNoise
{
    std::string inputUid;
    int inputChannel = 0;
    float level = 0.0f;
    std::uint64_t seed = 1;
};

/** One place the microphone may stand: the paths it hears there. */
struct MicrophonePlacement
{
    std::string name;
    std::vector<RoomPath> paths;
};

/** A room: paths and noise. An input channel without a path hears only its noise. A room may also name
    several placements of the microphone (at the seat, in front of each loudspeaker…): then an input hears
    the room's paths, which every placement shares (a loopback cable, say), and the paths of the placement
    the microphone stands at. Without placements the room's paths are all there is. */
struct RoomDescription
{
    RoomDescription() = default;
    /** A room of one placement. */
    RoomDescription (std::vector<RoomPath> pathsIn, std::vector<InputNoise> noiseIn = {})
        : paths (std::move (pathsIn)), noise (std::move (noiseIn))
    {
    }

    std::vector<RoomPath> paths;
    std::vector<InputNoise> noise;
    std::vector<MicrophonePlacement> placements;
    std::size_t firstPlacement = 0;  // where the microphone stands at the start: an index into placements
};

/** Where an output stream sits in world time, for the room's mapping of input frames onto output frames. */
struct StreamTimeline
{
    double startSeconds = 0.0;  // world time of frame 0
    double frameRate = 0.0;     // nominal rate with the device's drift
    int blockSize = 0;          // an output block is heard one block after it was rendered
    int outputLatency = 0;
    int inputLatency = 0;
};

/** The rendered output of one device's channels, kept by output frame, and the mapping of input frames onto
    it. Not thread-safe: the simulated world calls it under its lock. */
class OutputHistory
{
public:
    void reset (int channels);
    /** Appends one rendered block; frames must follow on from the last block (gaps are zeros). */
    void append (std::int64_t firstFrame, const float* const* channels, int channelCount, int frames);
    /** The output at a fractional frame, by a band-limited interpolation whose response is the same at
        every fraction (flat to about 0.65 of Nyquist, rolling off to nothing at Nyquist); a whole frame
        is the frame itself; 0 outside what was rendered. */
    float at (int channel, double frame) const;
    /** The sum over k of ir[k] times the output at whole frame - k, in k's order: the sums that at() gives
        on whole frames, without interpolating each tap (one clock, the common room, is played this way). */
    double convolvedAt (int channel, std::int64_t frame, const std::vector<float>& ir) const;

    /** The sums of convolvedAt for frames first, first + 1, … first + count - 1, interpolated at the
        fraction t (0 <= t < 1) past each of them as at() interpolates: by linearity, the sum over k of
        ir[k] times at (frame + t - k), from count + 23 whole-frame sums instead of an
        interpolation per tap. Two streams on equal clocks started apart map input frames onto output
        frames one apart with one fraction, so that a block's heard output takes this form. */
    void convolveInterpolated (int channel, std::int64_t first, double t, int count, const std::vector<float>& ir,
                               std::vector<double>& out) const;

    /** The sums over k of ir[k] times at (heardAt (j - k)) for the input frames j = first, first + 1, …
        first + count - 1, in k's order, exactly as a sum of one interpolation per tap gives them: two
        streams on clocks of different rates hear each input frame at an output frame of its own
        fraction, so that the block's frames are first interpolated, each input frame the taps reach
        once, and then convolved. (One interpolation per tap made a sound of many taps, a band-limited
        arrival between two samples, some thirty times dearer, bench/simulated_room_bench: slower
        than real time, so that the input stream fell further and further behind the output and,
        past the output kept, heard only its noise.) heardAt maps an input frame onto the output
        frame it hears. */
    void convolveResampled (int channel, std::int64_t first, int count, const std::vector<float>& ir,
                            const std::function<double (std::int64_t)>& heardAt, std::vector<double>& out) const;

    /** Output frames older than this are dropped (a long-running room keeps a bounded history). */
    void dropBefore (std::int64_t frame);

private:
    /** A tap of an impulse response that is not zero: its lag in frames and its weight. */
    struct Tap
    {
        std::int64_t lag = 0;
        double weight = 0.0;
    };
    static std::vector<Tap> nonzeroTaps (const std::vector<float>& ir);
    double convolvedAt (int channel, std::int64_t frame, const std::vector<Tap>& taps) const;
    float sample (int channel, std::int64_t frame) const;

    std::vector<std::vector<float>> samples;  // per channel, from storedFrom
    std::int64_t firstKept = 0;               // the first frame heard: those before it were dropped
    std::int64_t storedFrom = 0;              // the frame samples[c][0] holds (at most firstKept)
};

/** The output frame that the input frame n of an input stream hears through a path's delay: both streams'
    clocks, latencies and the output's one-block lag placed on world time. */
double outputFrameHeardAt (std::int64_t inputFrame, int delayFrames, const StreamTimeline& input,
                           const StreamTimeline& output);

/** A path's round trip in frames on one clock (delay, both latencies and the block an input lags). */
int roundTripFrames (int delayFrames, int outputLatency, int inputLatency, int outputBlockSize);
} // namespace RezovErizo::Platform::Audio
