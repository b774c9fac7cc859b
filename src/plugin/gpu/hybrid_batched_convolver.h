#pragma once

#include "plugin/engine/batched_convolver.h"
#include "plugin/engine/fft_convolver.h"
#include "plugin/gpu/grain_device.h"
#include "plugin/gpu/grain_pipeline.h"
#include "plugin/gpu/miss_fade.h"

#include <atomic>
#include <memory>
#include <vector>

namespace RezovErizo::Gpu
{
/** The batched convolver that splits every impulse response between the CPU and a GPU
    (the GPU through the platform GPU layer, src/platform/gpu_*: OpenCL on Linux):
    the head, the first two grains of samples, is convolved inside the audio callback by
    one or two zero-latency FFT convolvers per route; the tail, everything after it, goes
    to a grain pipeline on the device. The input is written once into a ring per input
    and read by three delayed readers, so that the sum of heads and tail equals the full
    convolution delayed by the latency allowance A (whole host blocks; a remainder below
    one block is dropped so that heads and tail stay aligned):

    - early head, samples [0, E), reads the input delayed by A;
    - late head (hybrid mode 1, when the head has room for it), samples [E, H), reads it
      delayed by E + A;
    - tail, samples [H, end), is fed to the pipeline delayed by H; the pipeline adds A.

    Names of the engine's interface as for the GPU convolver: feeds are the pipeline's
    inputs, taps its output rows, takeMissCount the pipeline's health level since the last
    call, markReused a restart from silence at the next block.

    Per block the heads run before the pipeline looks at the grain, so the CPU's share
    counts against the block's wait budget (see GrainPipeline). A block whose tail grain is
    late is a miss: the taps fade the routes out (MissFade), heads included.

    Real-time path (pushFeed, processBatch, readSlot, readTap): no allocation; no lock
    except inside the pipeline's wake-up events. The ring position advances once per
    block, at the first push or batch of the next block, so that all inputs of a block
    are written at one position.

    Threads: construction, registration, preparation and the shape queries on the build
    thread; the per-block operations on one audio thread; takeMissCount, markReused,
    setDormant and the status queries on any thread. Destroy off the audio thread: it
    releases the heads, stops the pipeline thread, then releases the device. */
class alignas (64) HybridBatchedConvolver final : public IBatchedConvolver
{
public:
    /** Smallest partition of the late head split, and the largest. */
    static constexpr int kMinSplitPartition = 128;
    static constexpr int kMaxSplitPartition = 1 << 30;

    struct Geometry
    {
        bool ok = false;
        const char* verdict = ""; // "" when ok
        int earlyLength = 0;      // E samples
        int headLength = 0;       // H samples
        bool twoStage = false;
    };

    /** Runs on device, which must be open already. */
    explicit HybridBatchedConvolver (std::unique_ptr<IGrainDevice> openedDevice);
    ~HybridBatchedConvolver() override;

    HybridBatchedConvolver (const HybridBatchedConvolver&) = delete;
    HybridBatchedConvolver& operator= (const HybridBatchedConvolver&) = delete;

    /** A hybrid convolver on the GPU with that id, or null when it does not open (or
        anything throws). */
    static std::unique_ptr<HybridBatchedConvolver> create (const juce::String& deviceId);

    const Geometry& getGeometry() const noexcept { return geometry; }
    const GrainPipeline& getPipeline() const noexcept { return *pipeline; }

    int registerRoute (const std::vector<float>* samples, int conversionMode, const RouteDescriptor& descriptor,
                       double irSampleRate) override;
    bool prepare (int maxBlockSize, double sampleRate, const ConvolverOptions* options) override;
    int getFeedCount() const override { return pipeline->getNumInputs(); }
    int getSlotFeed (int slot) const override { return pipeline->getInputForRoute (slot); }
    void pushFeed (int feed, const float* samples, int count) noexcept override;
    bool processBatch (int count, bool nonRealtime) noexcept override;
    void readSlot (int slot, float* destination, int count) noexcept override;
    int getTapCount() const override { return pipeline->getNumOutputRows(); }
    int getSlotTap (int slot) const override { return pipeline->getRowForRoute (slot); }
    int getTapSlot (int tap) const override { return pipeline->getRouteForRow (tap); }
    void readTap (int tap, float* destination, int count) noexcept override;
    int getLatencySamples() const override { return prepared ? latency : 0; }
    bool isAccelerated() const override { return prepared && pipeline->isActive(); }
    double getSlotTailSeconds (int slot) const override { return pipeline->getRouteTailSeconds (slot); }
    bool wantsEveryFeed() const noexcept override { return true; }
    int takeMissCount() noexcept override { return pipeline->takeHealth(); }
    const char* getStatusText() const override;
    bool fillEngineStatus (EngineStatus&) override { return false; }
    ConvolverMemoryUsage getPreparedFigures() const override;
    PreparedConvolverFacts getDeviceReport() const override;
    bool queryDeviceHealth (DeviceMemoryFacts& facts) override { return device->deviceResidency (facts); }
    void setDormant (bool dormant) override { pipeline->setParked (dormant); }
    bool isDormant() const override { return pipeline->isParked(); }
    void setDeviceOption (bool flag) override { device->setLive (flag); }
    void markReused() noexcept override;
    int getSlotCount() const override { return static_cast<int> (requests.size()); }
    void adoptPreparedIrSet (std::shared_ptr<const PreparedIrSet>) override {}
    void contributePreparedIr (PreparedIrSet&) const override {}
    void setShareSpectra (bool) override {}

private:
    struct RouteRequest
    {
        const std::vector<float>* impulseResponse = nullptr; // the caller's, until prepare returns
        double sampleRate = 0.0;
        int tag = 0;
        RouteDescriptor info;
    };

    struct RouteState
    {
        std::vector<float> resampled;
        std::vector<float> tail;
        std::unique_ptr<fftconvolver::FFTConvolver> earlyHead;
        std::unique_ptr<fftconvolver::FFTConvolver> lateHead;
        bool hasEarlyHead = false;
        bool hasLateHead = false;
        int input = -1;
    };

    struct Facts
    {
        double sampleRate = 0.0;
        int blockSize = 0;
        EngineKind engineKind = EngineKind::cpu;
        HybridMode hybridMode = HybridMode::twoStageHead;
        int allowance = 0;
        juce::String deviceId { "cpu" };
    };

    bool prepareInside (int blockSize, double sampleRate, const ConvolverOptions& options);
    void beginBlock() noexcept;
    void applyReset() noexcept;
    float* ringOf (int input) noexcept { return rings.data() + static_cast<std::size_t> (input) * static_cast<std::size_t> (ringLength); }
    void readRing (int input, int delay, float* destination, int count) noexcept;
    void zeroRing (int input, int from, int count) noexcept;
    void runHeads (int count) noexcept;

    // Destroyed in reverse: heads, then the pipeline (its thread), then the device.
    std::unique_ptr<IGrainDevice> device;
    std::unique_ptr<GrainPipeline> pipeline;
    std::vector<RouteRequest> requests;
    std::vector<RouteState> routeStates;
    Geometry geometry;

    int earlyDelay = 0, lateDelay = 0, gpuDelay = 0;
    int ringLength = 0;
    std::vector<float> rings;          // ringLength × max (1, inputs)
    int writePosition = 0;
    int preparedBlockSize = 0;
    int lastBlockLength = 0;
    bool advancePending = false;
    bool blockStarted = false;
    std::vector<int> pushedCounts;     // per input: samples pushed into this block
    std::vector<float> scratch;        // block samples
    std::vector<float> earlyRows;      // inputs × block
    std::vector<float> lateRows;       // inputs × block, only with a late head
    std::vector<float> accumulators;   // routes × stride
    int accumulatorStride = 0;
    bool anyLateHead = false;
    std::vector<std::uint32_t> rowStarts; // GPU output rows + 1
    std::vector<std::uint32_t> rowRoutes; // routes, in ascending order per row

    int latency = 0;
    bool prepareAttempted = false;
    bool prepared = false;
    bool active = false;
    MissFade fade; // the routes' level across missed blocks
    std::atomic<std::int64_t> resetRequested { 0 };
    std::int64_t resetApplied = 0;
    Facts facts;
};
} // namespace RezovErizo::Gpu
