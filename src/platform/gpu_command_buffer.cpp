/*
 * Encodes copies, fills, dispatches and waits straight onto the device's in-order queue and
 * reports how they ended. Each command passes beginCommand, unmaps the shared buffers it uses
 * through prepareForDevice, and leaves an event in State. commit() maps those buffers back and
 * enqueues a marker, whose callback works out the result, runs the handlers and wakes the waiters.
 * State is reference-counted apart from the command buffer, so the callback can outlive the object
 * that committed it. Queue use and the buffers' mappedOnHost flags are guarded by the core's
 * encodeLock.
 */
#include "platform/gpu_command_buffer.h"

#include "platform/gpu_buffer.h"
#include "platform/gpu_device_core.h"
#include "platform/gpu_host_event.h"
#include "platform/gpu_pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace RezovErizo::Platform
{
namespace
{
// Codes not listed fall to Internal. A buffer of another device, noted as CL_INVALID_CONTEXT, thus
// reads InvalidResource, while a foreign pipeline, noted as CL_INVALID_KERNEL, reads Internal.
GpuCommandError errorForOpenCl (int openClError) noexcept
{
    switch (openClError)
    {
        case CL_SUCCESS:
            return GpuCommandError::None;
        case CL_MEM_OBJECT_ALLOCATION_FAILURE:
        case CL_OUT_OF_RESOURCES:
        case CL_OUT_OF_HOST_MEMORY:
            return GpuCommandError::OutOfMemory;
        case CL_INVALID_VALUE:
        case CL_INVALID_MEM_OBJECT:
        case CL_INVALID_BUFFER_SIZE:
        case CL_MEM_COPY_OVERLAP:
        case CL_INVALID_KERNEL_ARGS:
        case CL_INVALID_ARG_INDEX:
        case CL_INVALID_ARG_VALUE:
        case CL_INVALID_ARG_SIZE:
        case CL_INVALID_WORK_GROUP_SIZE:
        case CL_INVALID_CONTEXT:
            return GpuCommandError::InvalidResource;
        default:
            return GpuCommandError::Internal;
    }
}

bool rangeInside (std::size_t offset, std::size_t size, std::size_t length) noexcept
{
    // Subtracts instead of adding so that huge values cannot wrap. With offset 8, size SIZE_MAX
    // and length 16, the sum would wrap to 7 and pass; here SIZE_MAX <= 8 fails.
    return offset <= length && size <= length - offset;
}
} // namespace

/** What the committing thread and the driver's completion callback share. */
struct GpuCommandBuffer::State
{
    // The runtime member is declared before cl, so it is already set when cl's initialiser reads
    // it. Keep that order.
    explicit State (std::shared_ptr<const GpuRuntime> runtimeToUse)
        : runtime (std::move (runtimeToUse)), cl (runtime->entryPoints())
    {
    }

    ~State()
    {
        // Releases what onMarkerReached did not: it empties the list, so events remain here when
        // no callback was registered.
        for (auto* event : events)
            cl.clReleaseEvent (event);
    }

    /** Records the outcome, runs the handlers, then wakes waiters. */
    void finish (int failure)
    {
        // The two error codes are stored before the status, so a thread that sees Completed or
        // Error reads the matching error.
        platformError.store (failure);
        errorCode.store (static_cast<int> (errorForOpenCl (failure)));
        statusCode.store (static_cast<int> (failure == CL_SUCCESS ? GpuCommandStatus::Completed : GpuCommandStatus::Error));

        const auto finalStatus = static_cast<GpuCommandStatus> (statusCode.load());
        const auto finalError = static_cast<GpuCommandError> (errorCode.load());

        for (auto& handler : handlers)
        {
            try
            {
                if (handler)
                    handler (finalStatus, finalError);
            }
            catch (...)
            {
                // A handler's failure must not end the driver's thread.
            }
        }

        // Set after the handlers, so a waiter returns once they have run. A handler that waits on
        // its own command buffer would sit out its whole timeout, although status() is already
        // final.
        const std::lock_guard<std::mutex> lock (mutex);
        completed = true;
        completedCondition.notify_all();
    }

    /** Driver thread: the marker behind the last command was reached. */
    static void CL_CALLBACK onMarkerReached (cl_event marker, cl_int executionStatus, void* userData)
    {
        // Takes over the heap-allocated pointer made in commit(): it is deleted on return, and
        // until then keeps State alive even if the command buffer is gone.
        const std::unique_ptr<std::shared_ptr<State>> holder (static_cast<std::shared_ptr<State>*> (userData));
        State& self = **holder;

        const int encodeFailure = self.encodeFailure.load();
        // The earliest cause wins: an encoding failure, then the marker's own negative status,
        // then the first failed event in encoding order. If a copy was refused with -30 and a
        // kernel later failed with -5, -30 is reported.
        int failure = encodeFailure != CL_SUCCESS ? encodeFailure : (executionStatus < 0 ? executionStatus : CL_SUCCESS);

        for (auto* event : self.events)
        {
            cl_int commandStatus = CL_COMPLETE;
            // Once a failure is known the query is skipped, but the event is still released below.
            if (failure == CL_SUCCESS
                && self.cl.clGetEventInfo (event, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof (commandStatus), &commandStatus, nullptr) == CL_SUCCESS
                && commandStatus < 0)
                failure = commandStatus;
            self.cl.clReleaseEvent (event);
        }

        self.events.clear();
        self.cl.clReleaseEvent (marker);
        self.finish (failure);
    }

    std::shared_ptr<const GpuRuntime> runtime; // keeps the entry points; never the device (see GpuDeviceCore)
    const detail::OpenClApi& cl;
    std::vector<cl_event> events;              // one per enqueued command, checked at completion
    std::vector<CompletedHandler> handlers;    // frozen at commit
    std::atomic<int> encodeFailure { CL_SUCCESS }; // first command that could not be enqueued

    std::atomic<int> statusCode { static_cast<int> (GpuCommandStatus::NotEnqueued) };
    std::atomic<int> errorCode { 0 };
    std::atomic<int> platformError { 0 };

    mutable std::mutex mutex;
    mutable std::condition_variable completedCondition;
    bool completed = false; // under mutex
};

GpuCommandBuffer::GpuCommandBuffer (std::shared_ptr<detail::GpuDeviceCore> deviceCore)
    : core (std::move (deviceCore)), state (std::make_shared<State> (core->runtime))
{
}

GpuCommandBuffer::~GpuCommandBuffer()
{
    commit();
}

void GpuCommandBuffer::noteEncodeFailure (int openClError)
{
    // Keeps the first failure, since later ones are often its consequences. A CL_SUCCESS passed in
    // by mistake becomes CL_INVALID_OPERATION, so a noted failure always shows. Load and store are
    // separate steps, which relies on one thread encoding at a time.
    if (state->encodeFailure.load() == CL_SUCCESS)
        state->encodeFailure.store (openClError != CL_SUCCESS ? openClError : CL_INVALID_OPERATION);
}

bool GpuCommandBuffer::beginCommand (const GpuBuffer* const* buffers, std::size_t count)
{
    // A call after commit is refused without noting a failure, as the callback may already have
    // read encodeFailure.
    if (committed)
        return false;

    for (std::size_t i = 0; i < count; ++i)
    {
        // Null entries pass, because dispatchThreadgroups accepts them as unbound slots.
        if (buffers[i] != nullptr && buffers[i]->core != core)
        {
            noteEncodeFailure (CL_INVALID_CONTEXT);
            return false;
        }
    }

    return true;
}

// Under the core's encodeLock.
void GpuCommandBuffer::prepareForDevice (const GpuBuffer& buffer)
{
    // Private buffers have no host mapping to give up, and they do not enter the touched list.
    if (buffer.storageMode != GpuStorageMode::Shared)
        return;

    // The flag may already be clear because an earlier command, perhaps of another open command
    // buffer, did the unmapping. The buffer must still enter touched below, so that this commit
    // sees to its mapping.
    if (buffer.mappedOnHost)
    {
        cl_event event = nullptr;
        const cl_int unmapped = core->cl.clEnqueueUnmapMemObject (core->queue, buffer.memory, buffer.hostMemory, 0, nullptr, &event);

        if (unmapped != CL_SUCCESS)
        {
            noteEncodeFailure (unmapped);
            return;
        }

        buffer.mappedOnHost = false;
        state->events.push_back (event);
    }

    // Compares addresses so that a buffer used by several commands is listed once.
    // shared_from_this keeps it alive until commit() clears the list.
    const bool known = std::any_of (touched.begin(), touched.end(), [&buffer] (const auto& b) { return b.get() == &buffer; });
    if (! known)
        touched.push_back (buffer.shared_from_this());
}

bool GpuCommandBuffer::copyBuffer (const GpuBuffer& source, std::size_t sourceOffset,
                                   const GpuBuffer& destination, std::size_t destinationOffset, std::size_t size)
{
    const GpuBuffer* buffers[] { &source, &destination };

    if (! beginCommand (buffers, 2))
        return false;

    if (! rangeInside (sourceOffset, size, source.length) || ! rangeInside (destinationOffset, size, destination.length))
    {
        noteEncodeFailure (CL_INVALID_VALUE);
        return false;
    }

    // Checked after the ranges, so an empty copy with a bad offset still fails: in a buffer of 16
    // bytes, offset 16 succeeds and 17 does not.
    if (size == 0)
        return true;

    // Held from the unmapping to the enqueue; otherwise another thread's commit could map a buffer
    // back to the host in between.
    const std::lock_guard<std::recursive_mutex> lock (core->encodeLock);
    prepareForDevice (source);
    prepareForDevice (destination);

    cl_event event = nullptr;
    const cl_int result = core->cl.clEnqueueCopyBuffer (core->queue, source.memory, destination.memory,
                                                        sourceOffset, destinationOffset, size, 0, nullptr, &event);
    if (result != CL_SUCCESS)
    {
        noteEncodeFailure (result);
        return false;
    }

    state->events.push_back (event);
    return true;
}

bool GpuCommandBuffer::fillBuffer (const GpuBuffer& buffer, std::size_t offset, std::size_t size, std::uint8_t value)
{
    const GpuBuffer* buffers[] { &buffer };

    if (! beginCommand (buffers, 1))
        return false;

    if (! rangeInside (offset, size, buffer.length))
    {
        noteEncodeFailure (CL_INVALID_VALUE);
        return false;
    }

    if (size == 0)
        return true;

    const std::lock_guard<std::recursive_mutex> lock (core->encodeLock);
    prepareForDevice (buffer);

    cl_event event = nullptr;
    // A one-byte pattern leaves offset and size free, since OpenCL wants both to be multiples of
    // the pattern size.
    const cl_uchar pattern = value;
    const cl_int result = core->cl.clEnqueueFillBuffer (core->queue, buffer.memory, &pattern, sizeof (pattern),
                                                        offset, size, 0, nullptr, &event);
    if (result != CL_SUCCESS)
    {
        noteEncodeFailure (result);
        return false;
    }

    state->events.push_back (event);
    return true;
}

bool GpuCommandBuffer::dispatchThreadgroups (const GpuPipeline& pipeline, std::span<const GpuBuffer* const> buffers,
                                             const void* constants, std::size_t constantSize,
                                             std::size_t threadgroups, std::size_t threadsPerThreadgroup)
{
    if (! beginCommand (buffers.data(), buffers.size()))
        return false;

    if (pipeline.core != core || pipeline.kernel == nullptr)
    {
        noteEncodeFailure (CL_INVALID_KERNEL);
        return false;
    }

    if (threadgroups == 0)
        return true;

    // The zero test must come first, as the last test divides by the same value. That division
    // keeps the product computed below from overflowing.
    if (threadsPerThreadgroup == 0 || threadsPerThreadgroup > pipeline.maxThreadsPerThreadgroup
        || threadgroups > SIZE_MAX / threadsPerThreadgroup)
    {
        noteEncodeFailure (CL_INVALID_WORK_GROUP_SIZE);
        return false;
    }

    // A kernel object holds one set of arguments. The lock spans setting them and enqueuing, so
    // that two dispatches of one pipeline on different threads cannot mix theirs.
    const std::lock_guard<std::recursive_mutex> lock (core->encodeLock);
    cl_uint index = 0;

    for (const auto* buffer : buffers)
    {
        cl_int bound = CL_SUCCESS;

        if (buffer != nullptr)
        {
            prepareForDevice (*buffer);
            cl_mem memory = buffer->memory;
            bound = core->cl.clSetKernelArg (pipeline.kernel, index, sizeof (cl_mem), &memory);
        }
        else
        {
            bound = core->cl.clSetKernelArg (pipeline.kernel, index, sizeof (cl_mem), nullptr);
        }

        if (bound != CL_SUCCESS)
        {
            noteEncodeFailure (bound);
            return false;
        }

        // Null entries use up an index too, so with three entries the constants land at index 3
        // whichever are null.
        ++index;
    }

    if (constantSize > 0)
    {
        // OpenCL copies the constant bytes during this call, so the caller may reuse its memory
        // once the dispatch returns.
        const cl_int bound = core->cl.clSetKernelArg (pipeline.kernel, index, constantSize, constants);
        if (bound != CL_SUCCESS)
        {
            noteEncodeFailure (bound);
            return false;
        }
    }

    // OpenCL counts work items here, not groups: 10 threadgroups of 64 give a global size of 640
    // and a local size of 64.
    const std::size_t global = threadgroups * threadsPerThreadgroup;
    const std::size_t local = threadsPerThreadgroup;
    cl_event event = nullptr;
    const cl_int result = core->cl.clEnqueueNDRangeKernel (core->queue, pipeline.kernel, 1, nullptr, &global, &local,
                                                           0, nullptr, &event);
    if (result != CL_SUCCESS)
    {
        noteEncodeFailure (result);
        return false;
    }

    state->events.push_back (event);
    return true;
}

bool GpuCommandBuffer::waitForHostEvent (const GpuHostEvent& hostEvent)
{
    if (! beginCommand (nullptr, 0))
        return false;

    if (hostEvent.core != core || hostEvent.event == nullptr)
    {
        noteEncodeFailure (CL_INVALID_EVENT);
        return false;
    }

    const std::lock_guard<std::recursive_mutex> lock (core->encodeLock);
    cl_event waitFor = hostEvent.event;
    cl_event event = nullptr;
    // The queue is in-order, so a marker waiting on the host event holds back what is encoded
    // after it, including work of other command buffers. Its event is recorded like a command's,
    // so a host event that ends in an error makes this command buffer end in Error.
    const cl_int result = core->cl.clEnqueueMarkerWithWaitList (core->queue, 1, &waitFor, &event);

    if (result != CL_SUCCESS)
    {
        noteEncodeFailure (result);
        return false;
    }

    state->events.push_back (event);
    return true;
}

bool GpuCommandBuffer::addCompletedHandler (CompletedHandler handler)
{
    // The driver's thread walks the handler list without a lock, so the list must not change after
    // commit.
    if (committed)
        return false;

    state->handlers.push_back (std::move (handler));
    return true;
}

void GpuCommandBuffer::commit()
{
    if (committed)
        return;

    committed = true;
    // Stored before the marker exists; any later and it could overwrite the final status set by
    // finish().
    state->statusCode.store (static_cast<int> (GpuCommandStatus::Committed));

    cl_event marker = nullptr;
    cl_int result = CL_SUCCESS;
    {
        const std::lock_guard<std::recursive_mutex> lock (core->encodeLock);

        // Hand the shared buffers back to the host behind the last command.
        for (const auto& buffer : touched)
        {
            // Another command buffer that uses the same buffer may have mapped it back in its own
            // commit.
            if (buffer->mappedOnHost)
                continue;

            cl_int mapped = CL_SUCCESS;
            cl_event event = nullptr;
            // Non-blocking, so commit() does not wait for the device. The map runs in queue order
            // ahead of the marker, so at completion the CPU can read the results.
            void* pointer = core->cl.clEnqueueMapBuffer (core->queue, buffer->memory, CL_FALSE, CL_MAP_READ | CL_MAP_WRITE,
                                                         0, buffer->length, 0, nullptr, &event, &mapped);
            // A mapping at a different address counts as a failure, because getContents() keeps
            // handing out hostMemory.
            if (mapped != CL_SUCCESS || pointer != buffer->hostMemory)
            {
                noteEncodeFailure (mapped != CL_SUCCESS ? mapped : CL_MAP_FAILURE);
                if (event != nullptr)
                    state->events.push_back (event);
                continue;
            }

            buffer->mappedOnHost = true;
            state->events.push_back (event);
        }

        // With an empty wait list the marker waits for everything enqueued before it, the maps
        // above included.
        result = core->cl.clEnqueueMarkerWithWaitList (core->queue, 0, nullptr, &marker);
    }

    // Outside the lock: a driver may run the callback at once on this thread when the
    // marker has already been reached.
    if (result == CL_SUCCESS)
    {
        // The callback receives its own reference to State and deletes the holder. If registration
        // fails no callback comes, so it is deleted here.
        auto* holder = new std::shared_ptr<State> (state);
        result = core->cl.clSetEventCallback (marker, CL_COMPLETE, &State::onMarkerReached, holder);

        if (result != CL_SUCCESS)
            delete holder;
    }

    // Without a flush the driver may hold the commands back, and the marker might never be
    // reached.
    core->cl.clFlush (core->queue);
    touched.clear();

    if (result != CL_SUCCESS)
    {
        // Nothing will call back: end it here, on the committing thread.
        if (marker != nullptr)
            core->cl.clReleaseEvent (marker);
        // An earlier encoding failure keeps its place, so finish() gets the first cause and not
        // necessarily this one.
        noteEncodeFailure (result);
        state->finish (state->encodeFailure.load());
    }
}

bool GpuCommandBuffer::waitUntilCompleted (int timeoutMs) const
{
    if (! committed)
        return false;

    std::unique_lock<std::mutex> lock (state->mutex);
    // The predicate is tested under the mutex before sleeping, so a completion that came first is
    // not missed. A negative timeout becomes 0, which just polls.
    return state->completedCondition.wait_for (lock, std::chrono::milliseconds (std::max (0, timeoutMs)),
                                               [this] { return state->completed; });
}

GpuCommandStatus GpuCommandBuffer::status() const noexcept
{
    return static_cast<GpuCommandStatus> (state->statusCode.load());
}

GpuCommandError GpuCommandBuffer::error() const noexcept
{
    return static_cast<GpuCommandError> (state->errorCode.load());
}

int GpuCommandBuffer::platformErrorCode() const noexcept
{
    return state->platformError.load();
}

juce::String GpuCommandBuffer::errorText() const
{
    const int code = platformErrorCode();
    return code == 0 ? juce::String() : juce::String (detail::openClErrorName (code));
}
} // namespace RezovErizo::Platform
