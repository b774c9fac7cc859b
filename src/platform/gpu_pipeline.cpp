/*
 * Releases the kernel through the core, which the pipeline's shared pointer keeps alive.
 */
#include "platform/gpu_pipeline.h"

#include "platform/gpu_device_core.h"

namespace RezovErizo::Platform
{
GpuPipeline::~GpuPipeline()
{
    if (kernel != nullptr)
        core->cl.clReleaseKernel (kernel);
}
} // namespace RezovErizo::Platform
