#pragma once

#include "platform/audio/audio_property_service.h"

#include <cstdint>
#include <string>
#include <vector>

namespace RezovErizo::Platform::Audio
{
/** One interleaved 32-bit float buffer of an IO cycle: one per device stream. */
struct IoBuffer
{
    std::uint32_t channels = 0;
    std::uint32_t byteSize = 0;
    float* data = nullptr;
};

struct IoBufferList
{
    std::uint32_t count = 0;
    IoBuffer* buffers = nullptr;
};

/** Called once per IO cycle on the device's IO thread with the captured input and the output to
    fill; returns 0. */
using IoProc = std::int32_t (*) (AudioObjectId device, const IoBufferList* input, IoBufferList* output, void* client);
using IoProcId = std::uint64_t;

/** What the streams of a started IO proc tell of themselves: how the tap is read, the output's
    shape, and the breaks in the sound since the start (their lengths in frames at `rate`). */
struct IoReport
{
    enum class TapMode
    {
        none,      // no tap in the aggregate
        copied,    // frame for frame, on the output's clock
        resampled, // through the drift-correcting resampler
    };
    TapMode tapMode = TapMode::none;
    int outputChannels = 0;
    std::vector<std::string> outputPositions; // the output's channel positions, in its order
    std::uint64_t dropouts = 0;
    std::uint64_t droppedFrames = 0; // the breaks' lengths, summed
    std::uint64_t longestFrames = 0;
    double rate = 0.0;
    bool counting = false; // the streams are past their start, and count what breaks from here
    // The frames the streams hold over what they held at their start, grown after dropouts
    // (0 once it all went back).
    int grownFrames = 0;
};

/** IO callbacks on a device. The attach may block until the system has settled whether this
    process may read the device's taps. Any thread; an IoProc runs only between start and stop. */
class IoCallbacks
{
public:
    virtual ~IoCallbacks() = default;
    virtual PropertyStatus createIoProc (AudioObjectId device, IoProc proc, void* client, IoProcId& id) = 0;
    virtual PropertyStatus destroyIoProc (AudioObjectId device, IoProcId id) = 0;
    /** Fails with Status::permissions when another process holds the device exclusively. */
    virtual PropertyStatus startDevice (AudioObjectId device, IoProcId id) = 0;
    /** When it returns, the IoProc is not running and will not run. */
    virtual PropertyStatus stopDevice (AudioObjectId device, IoProcId id) = 0;
    /** Which streams of a scope the IoProc reads or writes (1) or leaves alone (0). */
    virtual PropertyStatus setStreamUsage (AudioObjectId device, IoProcId id, Scope scope, const std::vector<std::uint32_t>& on) = 0;
    virtual PropertyStatus streamUsage (AudioObjectId device, IoProcId id, Scope scope, std::vector<std::uint32_t>& on) = 0;
    /** Why the last attach or start on the device failed, in the system's own words; empty where
        the system gives no reason beyond the status. */
    virtual std::string failureReason (AudioObjectId) const { return {}; }
    /** Any thread but the IO thread: the report of a started IO proc; false when it does not run
        or the system tells nothing of its streams. */
    virtual bool ioReport (AudioObjectId, IoProcId, IoReport&) const { return false; }
};
} // namespace RezovErizo::Platform::Audio
