#pragma once

#include "plugin/gpu/grain_device.h"
#include "plugin/gpu/metal_compute.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace RezovErizo::Gpu::MetalBackend
{
/** The grain device on a GPU of this machine, through the platform GPU layer
    (src/platform/gpu_*: OpenCL on Linux); its compute functions are the platform's
    grain kernels (platform/gpu_kernels_opencl.h).

    Every grain is one command buffer on the device's in-order queue: the input rows go
    up, each row's window of two grains is transformed, its spectrum lands in the
    delay-line slot of the grain, every route multiplies and accumulates its partition
    spectra against the delay line, the routes of each output row are summed, and each
    row is transformed back and its second half read out. The impulse-response spectra
    stay on the device from prepareDevice on.

    Threads: openDevice and prepareDevice on the build thread; processGrain on one thread
    at a time, and it waits for its grain (at most kGrainTimeoutMs) before it returns, so
    at most one grain is in flight; the queries from any thread once prepared. */
class MetalGrainDevice final : public IGrainDevice
{
public:
    /** How long a grain may take on the device, and how long destruction waits for one. */
    static constexpr int kGrainTimeoutMs = 2000;
    /** How long the warm-up grain of prepareDevice may take: drivers that build each
        kernel for its launch size on first use do that work there. */
    static constexpr int kWarmUpTimeoutMs = 30000;
    /** Impulse-response partitions transformed per submission while the staging stays
        small, and the staging size above which fewer are. */
    static constexpr int kIrPartitionsPerBatch = 8;
    static constexpr std::size_t kIrSmallSliceBytes = 8u << 20;
    static constexpr std::size_t kIrStagingBytes = 64u << 20;

    MetalGrainDevice();
    ~MetalGrainDevice() override;

    MetalGrainDevice (const MetalGrainDevice&) = delete;
    MetalGrainDevice& operator= (const MetalGrainDevice&) = delete;

    /** Opens the device whose registry id (registryIdToHex) is deviceId, with its queue.
        Last error "no-metal" when the machine lists no device, "device-not-found" when
        none has that id, "device-failed" when it does not open; the new context (or
        none) replaces the old one. True when a context exists. */
    bool openDevice (const juce::String& deviceId);

    /** Takes a context that is already open (a device and its queue) in place of
        openDevice; false, leaving the device without context, when it lacks either. */
    bool openContext (MetalContext openedContext);

    /** True once openDevice or openContext succeeded. */
    bool hasContext() const noexcept { return context != nullptr; }

    bool prepareDevice (const GrainDeviceSetup& setup, GrainReport& report) override;
    GrainResult processGrain (std::int64_t sequence, bool reset, const float* inputRows, float* outputRows) override;

    std::int64_t getDeviceBytes() const override { return deviceBytes; }
    juce::String getDeviceName() const override { return deviceName; }
    const char* getLastErrorText() const override { return deviceErrorText (lastError); }
    bool isAvailable() const override { return true; }
    bool deviceResidency (DeviceMemoryFacts& facts) override;
    void setLive (bool) override {}

    /** Transforms every route's impulse response (each possibly null), partition by
        partition, into the spectra buffer. Runs inside prepareDevice. */
    bool buildIrSpectra (const std::vector<const std::vector<float>*>& impulseResponses);

    /** Whether grains read their input from, and write their output to, buffers the CPU
        shares with the device (no staging copies). */
    bool usesDirectUpload() const noexcept { return directUpload; }
    bool usesDirectReadback() const noexcept { return directReadback; }

private:
    DeviceError allocateBuffers();
    DeviceError makeKernels();
    DeviceError makePlans();
    DeviceError uploadTables (const GrainDeviceSetup& setup);
    DeviceError uploadBytes (const DeviceBuffer& destination, const void* bytes, std::size_t length);
    DeviceError clearState();
    DeviceError runWarmUpGrain();
    GrainResult runGrain (std::int64_t sequence, bool reset, const float* inputRows, float* outputRows, int timeoutMs);
    GrainResult failGrain (DeviceError error);
    void waitForGrainInFlight();
    void releaseResources();

    std::unique_ptr<MetalContext> context;
    DeviceError lastError = DeviceError::Ok;
    DeviceError grainError = DeviceError::Ok; // why the last grain failed
    juce::String deviceName;

    DeviceBuffer uploadStaging, current, previous, window, delayLine, spectra, routeMap, accumulator,
        outputSpectra, output, readbackStaging, rowStarts, rowRoutes;

    std::shared_ptr<Platform::GpuLibrary> library;
    ComputeKernel windowKernel, storeKernel, macKernel, sumRowsKernel, extractKernel;
    std::unique_ptr<FftPlan> inputPlan, irPlan, outputPlan;
    CompletionGate gate;

    int inputRows = 0, routes = 0, outputRows = 0, grainSize = 0, bins = 0, partitions = 0;
    bool directUpload = false;
    bool directReadback = false;
    bool prepared = false;
    std::int64_t deviceBytes = 0;
    GrainReport* report = nullptr;
};
} // namespace RezovErizo::Gpu::MetalBackend
