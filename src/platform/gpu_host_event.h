#pragma once

#include <atomic>
#include <memory>

struct _cl_event;

namespace RezovErizo::Platform
{
namespace detail
{
struct GpuDeviceCore;
}

/** An event signalled by the host that queued work can wait for
    (GpuCommandBuffer::waitForHostEvent): commands after the wait hold until signal().
    Destroying an unsignalled event signals it, so no queue is left blocked.

    Thread safety: any thread. */
class GpuHostEvent
{
public:
    ~GpuHostEvent();

    GpuHostEvent (const GpuHostEvent&) = delete;
    GpuHostEvent& operator= (const GpuHostEvent&) = delete;

    /** Lets the waiting work go on; later calls do nothing. */
    void signal();

    bool isSignalled() const noexcept { return signalled.load(); }

private:
    friend class GpuComputeDevice;
    friend class GpuCommandBuffer;

    GpuHostEvent() = default;

    std::shared_ptr<detail::GpuDeviceCore> core;
    _cl_event* event = nullptr;             // an OpenCL user event
    std::atomic<bool> signalled { false };
};
} // namespace RezovErizo::Platform
