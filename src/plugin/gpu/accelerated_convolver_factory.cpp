#include "plugin/gpu/accelerated_convolver_factory.h"

#include "plugin/gpu/hybrid_batched_convolver.h"
#include "plugin/gpu/metal_batched_convolver.h"

namespace RezovErizo::Gpu
{
namespace
{
constexpr int kEngineKindGpu = 1;
constexpr int kEngineKindHybrid = 2;
constexpr const char* kNoDevice = "cpu";
} // namespace

std::unique_ptr<IBatchedConvolver> createAcceleratedBatchedConvolver (int engineKind, const juce::String& deviceId)
{
    if (deviceId.isEmpty() || deviceId == kNoDevice)
        return nullptr;

    try
    {
        if (engineKind == kEngineKindGpu)
            return MetalBackend::MetalBatchedConvolver::create (deviceId);
        if (engineKind == kEngineKindHybrid)
            return HybridBatchedConvolver::create (deviceId);
    }
    catch (...)
    {
    }
    return nullptr;
}
} // namespace RezovErizo::Gpu
