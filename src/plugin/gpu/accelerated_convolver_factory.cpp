/*
 * Maps an engine kind and a device id to a convolver, with null as the one sign for every case in
 * which none can be made.
 */
#include "plugin/gpu/accelerated_convolver_factory.h"

#include "plugin/gpu/hybrid_batched_convolver.h"
#include "plugin/gpu/metal_batched_convolver.h"

namespace RezovErizo::Gpu
{
namespace
{
constexpr const char* kNoDevice = "cpu";
} // namespace

std::unique_ptr<IBatchedConvolver> createAcceleratedBatchedConvolver (EngineKind engineKind, const juce::String& deviceId)
{
    if (deviceId.isEmpty() || deviceId == kNoDevice)
        return nullptr;

    // The empty handler turns an exception from either create into the null below.
    try
    {
        if (engineKind == EngineKind::gpu)
            return MetalBackend::MetalBatchedConvolver::create (deviceId);
        if (engineKind == EngineKind::hybrid)
            return HybridBatchedConvolver::create (deviceId);
    }
    catch (...)
    {
    }
    return nullptr;
}
} // namespace RezovErizo::Gpu
