#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace RezovErizo::Platform
{
namespace detail
{
struct GpuDeviceCore;
}
class GpuBuffer;
class GpuHostEvent;
class GpuPipeline;

/** Where a command buffer is in its life, numbered as the engine records it. */
enum class GpuCommandStatus : int
{
    NotEnqueued = 0,
    Enqueued = 1,
    Committed = 2,
    Scheduled = 3,
    Completed = 4,
    Error = 5
};

/** Why a command buffer ended in error, numbered as the engine records it. */
enum class GpuCommandError : int
{
    None = 0,
    Internal = 1,
    Timeout = 2,
    PageFault = 3,
    NotPermitted = 7,
    OutOfMemory = 8,
    InvalidResource = 9
};

/** A run of commands on the device's queue: buffer copies and fills, compute dispatches,
    waits for host events and FFT plans (GpuRealFftPlan::append), in encoding order.

    Commands go to the in-order queue as they are encoded; commit() closes the buffer:
    it puts a marker behind the last command and flushes the queue. When the marker is
    reached the status becomes Completed, or Error when a command could not be encoded
    or failed on the device, and then every completed handler runs, in the order added,
    on a thread of the driver. A handler must be quick and must not wait for GPU work.

    A command buffer destroyed before commit() is committed then, since its commands are
    already queued. The buffers and pipelines it uses must outlive its completion.

    Thread safety: encode, add handlers and commit from one thread at a time; status(),
    error() and waitUntilCompleted() from any thread. */
class GpuCommandBuffer
{
public:
    using CompletedHandler = std::function<void (GpuCommandStatus status, GpuCommandError error)>;

    ~GpuCommandBuffer();

    GpuCommandBuffer (const GpuCommandBuffer&) = delete;
    GpuCommandBuffer& operator= (const GpuCommandBuffer&) = delete;

    /** Copies size bytes. False (and the buffer will end in Error) when a range is outside
        its buffer, a buffer belongs to another device, the buffer was committed, or the
        driver refuses. */
    bool copyBuffer (const GpuBuffer& source, std::size_t sourceOffset,
                     const GpuBuffer& destination, std::size_t destinationOffset, std::size_t size);

    /** Sets size bytes from offset to value. Failures as for copyBuffer. */
    bool fillBuffer (const GpuBuffer& buffer, std::size_t offset, std::size_t size, std::uint8_t value);

    /** Runs the pipeline over threadgroups × threadsPerThreadgroup threads (one
        dimension), with buffers bound at indices 0, 1, ... (a null entry binds no buffer)
        and, when constantSize > 0, the constant bytes by value at the next index. No
        threadgroups is nothing to do (true). Failures as for copyBuffer, also when
        threadsPerThreadgroup exceeds what the pipeline allows. */
    bool dispatchThreadgroups (const GpuPipeline& pipeline, std::span<const GpuBuffer* const> buffers,
                               const void* constants, std::size_t constantSize,
                               std::size_t threadgroups, std::size_t threadsPerThreadgroup);

    /** Later commands of the queue hold until the event is signalled. */
    bool waitForHostEvent (const GpuHostEvent& event);

    /** Adds a handler that runs when the command buffer has completed; false (not added)
        once committed. */
    bool addCompletedHandler (CompletedHandler handler);

    /** Closes the command buffer (see above). Later calls do nothing. */
    void commit();

    /** Waits at most timeoutMs for completion (and its handlers); true once completed,
        false on timeout or when not committed. */
    bool waitUntilCompleted (int timeoutMs) const;

    GpuCommandStatus status() const noexcept;
    GpuCommandError error() const noexcept;

    /** The OpenCL error behind error() (0 when none), and its text, for messages. */
    int platformErrorCode() const noexcept;
    juce::String errorText() const;

    /** True while more commands may be encoded. */
    bool isEncoding() const noexcept { return ! committed; }

private:
    friend class GpuCommandQueue;
    friend class GpuRealFftPlan;
    struct State;

    explicit GpuCommandBuffer (std::shared_ptr<detail::GpuDeviceCore> deviceCore);

    bool beginCommand (const GpuBuffer* const* buffers, std::size_t count);
    void noteEncodeFailure (int openClError);
    void prepareForDevice (const GpuBuffer& buffer);

    std::shared_ptr<detail::GpuDeviceCore> core;
    std::shared_ptr<State> state;                          // shared with the completion callback
    std::vector<std::shared_ptr<const GpuBuffer>> touched; // shared buffers to map back at commit
    bool committed = false;
};
} // namespace RezovErizo::Platform
