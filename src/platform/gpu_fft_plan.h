#pragma once

#include <cstdint>
#include <memory>

namespace RezovErizo::Platform
{
class GpuBuffer;
class GpuCommandBuffer;
class GpuComputeDevice;

/** Which transform a plan makes, or which way an append runs. */
enum class GpuFftDirection
{
    Forward, // real to complex
    Inverse  // complex to real, not normalised
};

/** A one-dimensional, batched, in-place real-to-complex FFT plan made by VkFFT (its
    OpenCL back end) over one buffer of a device: each batch holds N + 2 floats, the N
    real samples first and the N / 2 + 1 complex bins after the forward transform. A plan
    is made for one direction only.

    Results are VkFFT's own codes (0 is success), so callers can tell its out-of-memory
    and compile failures apart.

    Thread safety: create and destroy on one thread at a time; append from the thread
    that encodes the command buffer. */
class GpuRealFftPlan
{
public:
    /** VkFFT's "could not allocate" code, also given when the plan's own memory cannot be had. */
    static constexpr int kMallocFailed = 1;
    /** VkFFT's code for a queue that is not the plan's device's. */
    static constexpr int kInvalidQueue = 1003;
    /** VkFFT's code for a plan that was not initialised. */
    static constexpr int kNotInitialized = 4;

    /** Makes the plan for transforms of size samples, batches of them, over buffer (which
        the plan keeps). Returns VkFFT's result; plan is set only on 0. */
    static int create (std::unique_ptr<GpuRealFftPlan>& plan, GpuComputeDevice& device,
                       const std::shared_ptr<GpuBuffer>& buffer, std::uint64_t size, std::uint64_t batches,
                       GpuFftDirection direction);

    ~GpuRealFftPlan();

    GpuRealFftPlan (const GpuRealFftPlan&) = delete;
    GpuRealFftPlan& operator= (const GpuRealFftPlan&) = delete;

    /** Appends the transform to the command buffer; VkFFT's result (a direction the plan
        was not made for is one of its errors). */
    int append (GpuCommandBuffer& commandBuffer, GpuFftDirection direction);

    std::uint64_t getSize() const noexcept { return size; }
    std::uint64_t getBatches() const noexcept { return batches; }

private:
    struct Application;

    GpuRealFftPlan();

    std::unique_ptr<Application> application; // VkFFT's, with the handles it points to
    std::shared_ptr<GpuBuffer> buffer;
    std::uint64_t size = 0;
    std::uint64_t batches = 0;
    bool initialised = false;
};
} // namespace RezovErizo::Platform
