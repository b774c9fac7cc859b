#pragma once

#include "desktop/audio/audio_interfaces.h"
#include "desktop/audio/routing_matrix.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace velko::vasq
{
/** The processing graph: the sink's callback that pulls every source, meters it, mixes it
    through the input matrix into the hosted engine's channels, runs the engine, and sends its
    channels through the output matrix to the sink, cross-fading over 5 ms when the engine is
    enabled or bypassed (turning it on from fully dry first runs it silently for its latency).

    Threads: prepare and destruction run on the message thread while no sink runs; renderBlock
    runs on the sink's device thread only and never allocates, locks or makes a system call
    (every buffer is sized by prepare); the thread cannot be cancelled inside it. Shared while rendering: enabled and loaderLatency
    (relaxed atomics the message thread writes), callbackCount, the meters (raised by
    compare-and-swap here, read with an exchange to 0 by readMeter), and the matrices'
    snapshots (lock-free). rampPos and warmupLeft belong to the device thread while it runs.
    The graph owns no source, matrix or loader. */
class Graph : public ISink::Callback
{
public:
    /** One source to pull, with its kind ("sys" for the captured system audio, "hw", ...). */
    struct ActiveSource
    {
        ISource* source = nullptr;
        juce::String kind;
    };

    struct SourceSlot
    {
        ISource* source = nullptr;
        int firstInput = 0;
        int numChannels = 0;
        std::vector<std::vector<float>> storage;
        std::vector<float*> channels;
    };

    Graph() = default;

    /** Message thread, no sink running. columnOrder is the device channel layout's order (matrix
        column -> work-buffer channel). False, leaving the graph unprepared (it then renders
        silence and reads nothing), when the format has more than 128 or negative channels. */
    bool prepare (const ISink::Format& sinkFormat, const std::vector<int>& columnOrder,
                  const std::vector<ActiveSource>& activeSources);

    /** The same with the device's channel layout, whose order maps columns to buffer channels. */
    bool prepare (const ISink::Format& sinkFormat, const ChannelLayout& layout, const std::vector<ActiveSource>& activeSources)
    {
        return prepare (sinkFormat, std::vector<int> (layout.order.begin(), layout.order.end()), activeSources);
    }

    bool isPrepared() const noexcept { return prepared; }

    void renderBlock (float* const* outputs, int numFrames) override;

    /** Any thread: the peak of input row index since the last reading, then reset to 0. */
    float readMeter (int index) noexcept;
    int numMeters() const noexcept { return (int) meters.size(); }

    /** The cross-fade length for a rate: 5 ms, halves to even, at least 1; 240 for rate 0. */
    static int rampLengthFor (double sampleRate) noexcept;
    /** For each device channel, the channel of the dry source that feeds it when bypassed. */
    static std::vector<int> dryMapFor (const ISink::Format& sinkFormat, const std::vector<std::uint8_t>& sourceCodes,
                                       int sourceChannels);

    RoutingMatrix* inputMatrix = nullptr;  // rows: every source channel; columns: the engine's
    RoutingMatrix* outputMatrix = nullptr; // rows: the engine's channels; columns: the sink's
    ILoaderProcess* loader = nullptr;

    ISink::Format format;
    std::vector<int> columnToBufferChannel;
    int blockSize = 0;
    std::vector<SourceSlot> slots;
    std::vector<float*> inputs;
    juce::AudioBuffer<float> workBuffer;
    std::vector<float*> bufferChannelsByColumn;
    std::atomic<std::uint64_t> callbackCount { 0 };
    std::atomic<bool> enabled { true };
    int drySlot = -1;
    std::atomic<std::int32_t> loaderLatency { 0 };
    int warmupLeft = -1;
    std::vector<std::vector<float>> scratch;
    std::vector<float*> scratchChannels;
    std::vector<int> dryChannelMap;
    int rampLength = 1;
    int rampPos = 1;
    std::vector<std::atomic<float>> meters;

private:
    int channelCount() const noexcept { return format.channels; }
    int bufferChannelFor (int column) const noexcept;
    void pullSources (int numFrames) noexcept;
    void processChunk (float* const* destinations, int offset, int numFrames) noexcept;
    void dryCopy (float* const* outputs, int offset, int numFrames) noexcept;
    void crossFade (float* const* outputs, int offset, int numFrames, bool on) noexcept;

    bool prepared = false;
};
} // namespace velko::vasq
