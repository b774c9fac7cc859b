/*
 * Puts the grain pipeline behind the batched convolver interface. A device is opened and routes
 * are registered first; prepare then readies the pipeline and, on success, notes the options and
 * sizes it was given for the later reports. For a block, processBatch runs the pipeline and tells
 * the fade whether the batch was complete, and the slot and tap reads pass their samples through
 * that fade, so the batch has to come before the reads.
 */
#include "plugin/gpu/metal_batched_convolver.h"

#include <algorithm>
#include <new>

namespace RezovErizo::Gpu::MetalBackend
{
MetalBatchedConvolver::MetalBatchedConvolver()
    : block (std::make_unique<Block>())
{
}

MetalBatchedConvolver::~MetalBatchedConvolver() = default;

std::unique_ptr<MetalBatchedConvolver> MetalBatchedConvolver::create (const juce::String& deviceId)
{
    try
    {
        auto convolver = std::make_unique<MetalBatchedConvolver>();
        if (! convolver->openDevice (deviceId))
            return nullptr;
        return convolver;
    }
    catch (...)
    {
        return nullptr;
    }
}

bool MetalBatchedConvolver::openDevice (const juce::String& deviceId)
{
    return block->device.openDevice (deviceId);
}

int MetalBatchedConvolver::registerRoute (const std::vector<float>* samples, int conversionMode, const RouteDescriptor& descriptor,
                                          double irSampleRate)
{
    return block->pipeline.addRoute (samples, conversionMode, descriptor, irSampleRate);
}

bool MetalBatchedConvolver::prepare (int maxBlockSize, double sampleRate, const ConvolverOptions* options)
{
    auto& facts = block->facts;
    const ConvolverOptions given = options != nullptr ? *options : ConvolverOptions {};

    // Resetting the facts also withdraws those of an earlier successful call, so getDeviceReport
    // goes back to an empty report.
    const auto fail = [&facts] {
        facts = Facts {};
        return false;
    };

    if (! block->device.hasContext())
        return fail();

    bool prepared = false;
    try
    {
        block->pipeline.setShareOutputRows (true);
        prepared = block->pipeline.prepare (maxBlockSize, given, sampleRate);
    }
    catch (const std::bad_alloc&)
    {
        block->pipeline.markFailed ("engine_out_of_host_memory");
    }
    catch (...)
    {
        block->pipeline.markFailed ("engine_declined");
    }

    if (! prepared)
        return fail();

    facts.engineKind = given.engineKind;
    facts.hybridMode = given.hybridMode;
    facts.allowance = given.latencySamples;
    facts.deviceId = given.deviceId;
    facts.sampleRate = sampleRate;
    facts.blockSize = maxBlockSize;
    facts.prepared = true;
    return true;
}

void MetalBatchedConvolver::readSlot (int slot, float* destination, int count) noexcept
{
    // Two slots whose routes share an output row read the same samples, so adding the slots up
    // would count that row twice. A negative row leaves the destination untouched.
    const int row = block->pipeline.getRowForRoute (slot);
    if (row >= 0)
        readTap (row, destination, count);
}

const char* MetalBatchedConvolver::getStatusText() const
{
    return block->pipeline.getStatusText();
}

bool MetalBatchedConvolver::processBatch (int count, bool nonRealtime) noexcept
{
    const bool complete = block->pipeline.processBlock (count, nonRealtime);
    // The fade must learn the outcome before any tap of this block is read, because readTap
    // applies it to the samples.
    block->fade.startBlock (complete);
    return complete;
}

void MetalBatchedConvolver::readTap (int tap, float* destination, int count) noexcept
{
    // An inactive pipeline (never prepared) leaves the buffer as it is, as its reads do.
    auto& pipeline = block->pipeline;
    if (destination == nullptr || count <= 0 || ! pipeline.isActive())
        return;
    // A longer request is cut to the prepared block: with 256 prepared and 300 asked for, the last
    // 44 samples of the destination stay as they were.
    const int n = std::min (count, pipeline.getBlockSize());
    pipeline.readOutput (tap, destination, n);
    block->fade.apply (destination, n);
}

ConvolverMemoryUsage MetalBatchedConvolver::getPreparedFigures() const
{
    DeviceMemoryFacts residency;
    // The result is ignored because unifiedMemory is filled in even when the call returns false.
    block->device.deviceResidency (residency);
    return { static_cast<std::uint64_t> (block->pipeline.getHostBytes()), static_cast<std::uint64_t> (block->device.getDeviceBytes()),
             residency.unifiedMemory };
}

PreparedConvolverFacts MetalBatchedConvolver::getDeviceReport() const
{
    const auto& facts = block->facts;
    if (! facts.prepared)
        return {};

    PreparedConvolverFacts report;
    report.sampleRate = facts.sampleRate;
    report.blockSize = facts.blockSize;
    report.numChannels = block->pipeline.getNumInputs();
    report.acceleratorKind = facts.engineKind;
    report.hybridMode = facts.hybridMode;
    // Whole blocks, rounded down: an allowance of 1024 samples at 256 per block gives 4, and 1000
    // gives 3.
    report.latencyAllowanceBlocks = facts.blockSize > 0 ? facts.allowance / facts.blockSize : 0;
    report.device = facts.deviceId;
    report.hostBytes = static_cast<std::uint64_t> (block->pipeline.getHostBytes());
    report.deviceBytes = static_cast<std::uint64_t> (block->device.getDeviceBytes());
    report.selfTestMs = block->pipeline.getSelfTestMs();
    return report;
}

bool MetalBatchedConvolver::queryDeviceHealth (DeviceMemoryFacts& facts)
{
    DeviceMemoryFacts residency;
    block->device.deviceResidency (residency);
    facts.deviceBudgetBytes = 0;
    facts.usedBytes = 0;
    facts.unifiedMemory = residency.unifiedMemory;
    facts.budgetExempt = residency.unifiedMemory;
    // The zeros above mean unknown, not an empty device; only the unified memory flags carry
    // information.
    facts.reported = false;
    return false;
}
} // namespace RezovErizo::Gpu::MetalBackend
