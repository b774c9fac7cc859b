#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <vector>

namespace velko::vasq
{
/** The format a sink opened (and, as a request to ISink::open, the preferred rate and period;
    zero fields mean no preference).

    Speaker codes are the bit positions of the WAVEFORMATEXTENSIBLE channel mask: 0 front left,
    1 front right, 2 front centre, 3 LFE, 4 back left, 5 back right, 6/7 front left/right of
    centre, 8 back centre, 9 side left, 10 side right, 11 top centre, 12-14 top front left,
    centre, right, 15-17 top back left, centre, right. */
struct SinkFormat
{
    double sampleRate = 0.0;
    std::int32_t channels = 0; // at most 128
    std::uint64_t speakerMask = 0;
    std::int32_t periodFrames = 0;
    std::vector<std::uint8_t> speakerCodes; // per output channel in device order; may be empty
};

/** A source of audio channels pulled by the graph on the sink's device thread.

    read fills every non-null buffer with numFrames samples (silence for what it lacks) and must
    not block, lock or allocate. Everything else runs on the message thread. */
class ISource
{
public:
    virtual ~ISource() = default;
    virtual bool prepare (const SinkFormat& format) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    /** Returns how many frames carried real input. */
    virtual int read (float* const* channels, int numFrames) = 0;
    virtual int numChannels() const = 0;
    virtual juce::String label() const = 0;
    virtual bool isOnSinkClock() const = 0;
    virtual juce::String lastError() const = 0;
    virtual int underruns() const = 0;
    virtual int overruns() const = 0;
    virtual bool hasFailed() const = 0;
    virtual double clockRatio() const = 0;
    virtual std::vector<std::uint8_t> speakerCodes() const = 0;
    /** Message thread: the frames the audio system adds below the device layer before this
        source's frames reach read (a capture stream and its FIFO, where the system runs them);
        0 where it adds none that the graph does not count itself. */
    virtual double addedLatencyFrames() const { return 0.0; }
};

/** The clock master: its device thread calls the callback once per device block. open, start
    and stop run on the message thread; when stop returns no renderBlock runs or will run. */
class ISink
{
public:
    using Format = SinkFormat;

    class Callback
    {
    public:
        virtual ~Callback() = default;
        /** Device thread: outputs has at least format().channels entries; null entries are
            channels nobody uses. */
        virtual void renderBlock (float* const* outputs, int numFrames) = 0;
    };

    virtual ~ISink() = default;
    virtual bool open (const Format& requested) = 0;
    virtual bool start (Callback* callback) = 0;
    virtual void stop() = 0;
    virtual Format format() const = 0;
    virtual juce::String lastError() const = 0;
    virtual juce::String label() const = 0;
    virtual std::vector<int> bufferSizes() const = 0;
    virtual int defaultBufferSize() const = 0;
    virtual int xrunCount() const = 0;
    virtual bool hasFailed() const = 0;
    /** Message thread: the user's output (the device they chose, or their default) is there,
        and this sink plays on another one that stood in for it meanwhile. */
    virtual bool playsBesideTheUsersOutput() const { return false; }
    /** Message thread: the frames between a rendered block and the device's output as the audio
        system measures them (its playback stream, where it runs one); negative where it reports
        none, and the sink's period stands for it. */
    virtual double outputLatencyFrames() const { return -1.0; }
};

/** The hosted correction engine as the graph sees it. process runs on the device thread. */
class ILoaderProcess
{
public:
    virtual ~ILoaderProcess() = default;
    /** Processes the block in place: input channels in, corrected output channels out. */
    virtual void process (juce::AudioBuffer<float>& buffer) = 0;
    virtual int latencySamples() const { return 0; }
};
} // namespace velko::vasq
