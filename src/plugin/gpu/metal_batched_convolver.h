#pragma once

#include "plugin/engine/batched_convolver.h"
#include "plugin/gpu/grain_pipeline.h"
#include "plugin/gpu/metal_grain_device.h"
#include "plugin/gpu/miss_fade.h"

#include <memory>

namespace RezovErizo::Gpu::MetalBackend
{
/** The batched convolver on a GPU: every route is convolved on a grain device through a
    grain pipeline, at the price of the latency allowance (whole host blocks). It runs on
    the platform GPU layer (src/platform/gpu_*: OpenCL on Linux).

    The engine's names for the interface map onto the pipeline: feeds are the pipeline's
    inputs after input sharing, taps its output rows (routes into one output channel
    share a row), takeMissCount reports the pipeline's health level (0 good, 1 degraded,
    2 failed) since the last call, and markReused restarts the convolution from silence
    at the next batch. A batch whose grains are late is a miss: the taps then fade the
    routes out (MissFade), and the pipeline declines after repeated misses.

    prepare never throws: an allocation failure becomes "engine_out_of_host_memory", any
    other exception "engine_declined". It succeeds at most once.

    Real-time path (pushFeed, processBatch, readSlot, readTap): as the grain pipeline's,
    no allocation and no lock except inside its wake-up events.

    Threads: construction, opening, registration, preparation and the shape queries on
    the build thread; the per-block operations on the audio thread; takeMissCount,
    markReused, setDormant and the status queries on any thread. Destroy off the audio
    thread: it stops the pipeline thread and then releases the device. */
class MetalBatchedConvolver final : public IBatchedConvolver
{
public:
    /** A convolver without an open device; prepare fails until openDevice succeeds. */
    MetalBatchedConvolver();
    ~MetalBatchedConvolver() override;

    MetalBatchedConvolver (const MetalBatchedConvolver&) = delete;
    MetalBatchedConvolver& operator= (const MetalBatchedConvolver&) = delete;

    /** A convolver on the device with that id, or null when it does not open (or
        anything throws). */
    static std::unique_ptr<MetalBatchedConvolver> create (const juce::String& deviceId);

    /** Opens the device (see MetalGrainDevice::openDevice). */
    bool openDevice (const juce::String& deviceId);

    const MetalGrainDevice& getDevice() const noexcept { return block->device; }
    const GrainPipeline& getPipeline() const noexcept { return block->pipeline; }

    int registerRoute (const std::vector<float>* samples, int conversionMode, const RouteDescriptor& descriptor,
                       double irSampleRate) override;
    bool prepare (int maxBlockSize, double sampleRate, const ConvolverOptions* options) override;
    int getFeedCount() const override { return block->pipeline.getNumInputs(); }
    int getSlotFeed (int slot) const override { return block->pipeline.getInputForRoute (slot); }
    void pushFeed (int feed, const float* samples, int count) noexcept override { block->pipeline.pushInput (feed, samples, count); }
    bool processBatch (int count, bool nonRealtime) noexcept override;
    void readSlot (int slot, float* destination, int count) noexcept override;
    int getTapCount() const override { return block->pipeline.getNumOutputRows(); }
    int getSlotTap (int slot) const override { return block->pipeline.getRowForRoute (slot); }
    int getTapSlot (int tap) const override { return block->pipeline.getRouteForRow (tap); }
    void readTap (int tap, float* destination, int count) noexcept override;
    int getLatencySamples() const override { return block->pipeline.isActive() ? block->pipeline.getLatencySamples() : 0; }
    bool isAccelerated() const override { return block->pipeline.isActive(); }
    double getSlotTailSeconds (int slot) const override { return block->pipeline.getRouteTailSeconds (slot); }
    bool wantsEveryFeed() const noexcept override { return true; }
    int takeMissCount() noexcept override { return block->pipeline.takeHealth(); }
    const char* getStatusText() const override;
    bool fillEngineStatus (EngineStatus&) override { return false; }
    ConvolverMemoryUsage getPreparedFigures() const override;
    PreparedConvolverFacts getDeviceReport() const override;
    bool queryDeviceHealth (DeviceMemoryFacts& facts) override;
    void setDormant (bool dormant) override { block->pipeline.setParked (dormant); }
    bool isDormant() const override { return block->pipeline.isParked(); }
    void setDeviceOption (bool) override {}
    void markReused() noexcept override { block->pipeline.requestReset(); }
    int getSlotCount() const override { return block->pipeline.getNumRoutes(); }
    void adoptPreparedIrSet (std::shared_ptr<const PreparedIrSet>) override {}
    void contributePreparedIr (PreparedIrSet&) const override {}
    void setShareSpectra (bool) override {}

private:
    struct Facts
    {
        EngineKind engineKind = EngineKind::cpu;
        HybridMode hybridMode = HybridMode::twoStageHead;
        int allowance = 0;
        juce::String deviceId { "cpu" };
        double sampleRate = 0.0;
        int blockSize = 0;
        bool prepared = false;
    };

    /** The device, the pipeline bound to it (destroyed first) and the prepared facts, in
        one cache-line aligned block. */
    struct alignas (64) Block
    {
        MetalGrainDevice device;
        GrainPipeline pipeline { device };
        Facts facts;
        MissFade fade; // the routes' level across missed blocks
    };

    std::unique_ptr<Block> block;
};
} // namespace RezovErizo::Gpu::MetalBackend
