/*
 * Completes an OpenCL user event at most once, guarded by an atomic exchange, and releases it only
 * after the destructor's own signal.
 */
#include "platform/gpu_host_event.h"

#include "platform/gpu_device_core.h"

namespace RezovErizo::Platform
{
GpuHostEvent::~GpuHostEvent()
{
    signal();
    if (event != nullptr)
        core->cl.clReleaseEvent (event);
}

void GpuHostEvent::signal()
{
    if (event != nullptr && ! signalled.exchange (true))
        core->cl.clSetUserEventStatus (event, CL_COMPLETE);
}
} // namespace RezovErizo::Platform
