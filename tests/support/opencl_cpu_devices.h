#pragma once

#include "platform/gpu_devices.h"

#include <cstdlib>

namespace RezovErizo::Testing
{
/** Admits CPU-type OpenCL devices (PoCL here) for the rest of the test program: the code
    under test looks devices up the way the engine does, and a test machine's only OpenCL
    device may be its CPU. Call it before the first device lookup, from a namespace-scope
    initialiser: const bool cpuDevicesAdmitted = admitCpuOpenClDevices(); */
inline bool admitCpuOpenClDevices()
{
    ::setenv (Platform::kAllowCpuDevicesVariable, "1", 1);
    return true;
}
} // namespace RezovErizo::Testing
