#pragma once

#include "platform/real_fft.h"
#include "plugin/gpu/device_error.h"
#include "plugin/gpu/grain_device.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace RezovErizo::Gpu
{
/** The grain device computed on the CPU: the same partitioned overlap-save convolution as
    the GPU device, step for step (window of two grains, history slot sequence mod
    partitions, multiply-accumulate over partitions with the same fused operations, row
    sums in ascending route order, second half of each inverse transform), so its grains
    equal the GPU's to rounding. It refuses the same setups.

    It stands in for a GPU where a caller's behaviour is under test: failures of prepare
    and of chosen grains can be injected, and grains can be held back to make the device
    late on demand, without timing of its own.

    Threads: prepareDevice on the build thread; processGrain on one thread at a time; the
    injection and observation functions from any thread. */
class ReferenceGrainDevice final : public IGrainDevice
{
public:
    /** How long a held grain waits before it fails as "timed-out", as a GPU grain would. */
    static constexpr int kDefaultHoldLimitMs = 2000;

    /** A grain failure to inject: the processGrain call with that index (0 is the first
        call after construction, the self-test's grains included) fails with this report.
        text must outlive the device (a literal). A committed failure returns reset-done
        as asked, like a GPU grain whose wait failed; otherwise neither flag. */
    struct GrainFailure
    {
        std::int64_t call = 0;
        const char* text = "command-failed";
        int code = 0;
        bool committed = true;
    };

    ReferenceGrainDevice();
    ~ReferenceGrainDevice() override;

    ReferenceGrainDevice (const ReferenceGrainDevice&) = delete;
    ReferenceGrainDevice& operator= (const ReferenceGrainDevice&) = delete;

    bool prepareDevice (const GrainDeviceSetup& setup, GrainReport& report) override;
    GrainResult processGrain (std::int64_t sequence, bool reset, const float* inputRows, float* outputRows) override;

    std::int64_t getDeviceBytes() const override;
    juce::String getDeviceName() const override { return "CPU reference"; }
    const char* getLastErrorText() const override;
    bool isAvailable() const override { return true; }
    bool deviceResidency (DeviceMemoryFacts& facts) override;
    void setLive (bool) override {}

    /** The next prepareDevice of a usable setup fails with this error as its last error. */
    void failNextPrepare (MetalBackend::DeviceError error);

    /** Adds a grain failure. */
    void failGrain (const GrainFailure& failure);

    /** While held, every grain waits before it runs until it is released or the hold
        limit passes (then it fails "timed-out"). Releasing lets waiting grains run. */
    void holdGrains (bool hold);
    void setHoldLimitMs (int milliseconds);

    /** Waits at most timeoutMs until a grain is waiting in the hold; true when one is. */
    bool waitUntilGrainHeld (int timeoutMs);

    /** processGrain calls so far, and the sequence numbers and resets of the grains that
        ran (in call order). */
    std::int64_t getGrainCalls() const;
    std::vector<std::int64_t> getSequencesRun() const;
    int getResetsDone() const;

private:
    void transformImpulseResponses (const GrainDeviceSetup& setup);

    // Geometry and history: build thread, then the grain thread.
    int inputRows = 0, routes = 0, outputRows = 0, grainSize = 0, bins = 0, partitions = 0;
    std::vector<int> routeMap;
    GrainRowTable rowTable;
    Platform::RealFft fft;
    std::vector<float> spectraRe, spectraIm; // [partition][route][bin]
    std::vector<float> delayRe, delayIm;     // [slot][input row][bin]
    std::vector<float> previous;             // [input row][sample]
    std::vector<float> accRe, accIm;         // [route][bin]
    std::vector<float> sumRe, sumIm;         // [bin]
    std::vector<float> timeScratch;          // 2G samples
    bool prepared = false;
    GrainReport* report = nullptr;
    MetalBackend::DeviceError lastError = MetalBackend::DeviceError::Ok;

    // Injection and observation, under the lock.
    mutable std::mutex lock;
    std::condition_variable changed;
    std::optional<MetalBackend::DeviceError> pendingPrepareFailure;
    std::vector<GrainFailure> grainFailures;
    bool held = false;
    int holdLimitMs = kDefaultHoldLimitMs;
    int grainsWaitingInHold = 0;
    std::int64_t grainCalls = 0;
    std::vector<std::int64_t> sequencesRun;
    int resetsDone = 0;
};
} // namespace RezovErizo::Gpu
