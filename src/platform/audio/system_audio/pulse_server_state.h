#pragma once

// The server facts and stream state that the PulseAudio back end's files share; not for its users.

#include "desktop/audio/capture_rate_meter.h"
#include "desktop/audio/off_clock_capture_reader.h"
#include "platform/audio/system_audio/pulse_system_audio.h"

#include <pulse/pulseaudio.h>

#include <memory>
#include <string>
#include <vector>

namespace RezovErizo::Platform::Audio
{
struct PulseSystemAudio::Snapshot
{
    struct Sink
    {
        std::uint32_t index = PA_INVALID_INDEX;
        std::string name, description, monitor, previousDefault;
        std::uint32_t module = PA_INVALID_INDEX;
        std::uint32_t ownerClient = PA_INVALID_INDEX; // a tap sink's: the client that made it
        double rate = 0.0;
        int channels = 0;
        std::vector<std::string> positions; // the channel map, by position name
        bool isTapSink = false;
        bool hardwareClock = false; // a device's own clock paces it, not the server's timer
    };
    struct Source
    {
        std::uint32_t index = PA_INVALID_INDEX;
        std::string name, description;
        double rate = 0.0;
        int channels = 0;
        std::vector<std::string> positions;
        bool isMonitor = false;
    };
    struct SinkInput
    {
        std::uint32_t index = PA_INVALID_INDEX;
        std::uint32_t client = PA_INVALID_INDEX;
        std::uint32_t sink = PA_INVALID_INDEX;
        bool corked = false;
    };
    struct Client
    {
        std::uint32_t index = PA_INVALID_INDEX;
        std::int32_t pid = 0;
    };

    std::string defaultSink, defaultSource;
    bool pipeWire = false; // pipewire-pulse, not PulseAudio itself
    std::vector<Sink> sinks;
    std::vector<Source> sources;
    std::vector<SinkInput> sinkInputs;
    std::vector<Client> clients;

    const Sink* sink (const std::string& name) const;
    const Sink* sinkByIndex (std::uint32_t index) const;
    const Source* source (const std::string& name) const;
    const Client* client (std::uint32_t index) const;
};

/** A refresh in flight: five list requests filling one snapshot. Main loop thread only. */
struct PulseSystemAudio::Refresh
{
    PulseSystemAudio* owner = nullptr;
    std::uint64_t sequence = 0;
    int outstanding = 0;
    Snapshot snapshot;
};

/** One record stream of a started aggregate and the reader that takes it at the playback pace:
    a plain copy when the stream and the playback share a clock (direct), else the resampler,
    steered by the rate the writer's meter measures. A direct capture that has run dry or piled
    up `directSlipsBeforeCheck` times, and whose measured pace leaves the playback's by more than
    `directTolerancePpm`, was on another clock after all: it turns to the resampler for good. (A
    slip alone may be a busy machine; a difference of the fits alone may be the jitter of a
    timer-driven sink.) */
struct PulseCapture
{
    static constexpr double directTolerancePpm = 25.0;
    static constexpr double directCheckSeconds = 40.0; // the span both fits need before they are compared
    static constexpr int directSlipsBeforeCheck = 2;

    pa_stream* stream = nullptr;
    int channels = 0;
    velko::vasq::CaptureFifo fifo;
    std::unique_ptr<velko::vasq::OffClockCaptureReader> reader;
    velko::vasq::CaptureRateMeter meter;
    std::vector<std::vector<float>> planar;
    std::vector<float*> pointers;
    std::vector<float> silence; // a hole in the stream becomes this
    std::uint64_t framesWritten = 0;
};

/** The streams of one started IO proc. The callbacks run on the main loop thread with its lock
    held; stop takes that lock, so none runs while the streams go. */
struct PulseSystemAudio::Streams
{
    PulseSystemAudio* owner = nullptr;
    AudioObjectId device = noObject;
    IoProc proc = nullptr;
    void* client = nullptr;
    int frames = 0;
    int outputChannels = 0;
    pa_stream* playback = nullptr;
    PulseCapture input, tap; // channels 0: none
    velko::vasq::CaptureRateMeter playbackPace; // the frames the playback asked for, against the steady clock
    std::uint64_t framesPlayed = 0;
    bool readInput = true, readTap = true;
    std::vector<float> output;
    int piece = 0;             // frames per write to the server (serverPiece)
    std::vector<float> staged; // cycles made but not yet written, interleaved; piece + frames frames
    int stagedFrames = 0;
    std::vector<float> inputData, tapData; // interleaved, one cycle
    std::vector<IoBuffer> inputBuffers, outputBuffers;
    IoBufferList inputList {}, outputList {};
    bool failed = false;
};
} // namespace RezovErizo::Platform::Audio
