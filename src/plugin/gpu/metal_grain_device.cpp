/*
 * Runs partitioned convolution in the frequency domain on a GPU, one grain of samples per input
 * row at a time. Preparation allocates the buffers, builds kernels and FFT plans on them, uploads
 * the routing tables, transforms the impulse responses and runs a silent grain before the history
 * is cleared. A real grain is then uploaded, windowed, transformed, stored in a ring of past
 * spectra, combined with the impulse spectra, summed into output rows, transformed back and read
 * out. Grains reuse the same buffers, so one must have ended before the next touches them; the
 * gate's in-flight flag and event keep that order.
 */
#include "plugin/gpu/metal_grain_device.h"

#include "common/crash/crash_handler.h"

#include "platform/gpu_kernels_opencl.h"
#include "plugin/engine/batched_convolver_records.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace RezovErizo::Gpu::MetalBackend
{
using namespace Platform::GrainKernels;

namespace
{
constexpr std::uint64_t kFloatBytes = 4;
constexpr std::uint64_t kComplexBytes = 8;
constexpr std::uint64_t kIndexBytes = 4;

/** a × b, or false when it does not fit 64 bits. */
bool multiply (std::uint64_t a, std::uint64_t b, std::uint64_t& product)
{
    // Dividing the maximum by a finds an overflow before it can wrap. An a of zero skips the
    // division and gives a product of zero.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return false;
    product = a * b;
    return true;
}

// Launch sizes are handed to the kernels as 32-bit values, so 4294967295 is the largest count that
// passes.
bool fitsThreadCount (std::uint64_t count)
{
    return count <= std::numeric_limits<std::uint32_t>::max();
}

// Host code copies straight through contents, so the storage mode alone is not enough: the buffer
// must also have a host address.
bool isHostVisible (const DeviceBuffer& record)
{
    return record.buffer != nullptr && record.contents != nullptr
        && record.storageMode == static_cast<int> (Platform::GpuStorageMode::Shared);
}

/** A buffer the CPU shares with the device when it can be had, else a private one. */
DeviceError allocateSharedOrPrivate (DeviceBuffer& record, const MetalContext& context, std::size_t length,
                                     bool wantShared, int sharedKind, bool& shared)
{
    shared = false;

    // A shared buffer that was allocated but has no host address counts as not had, and the
    // private allocation below is tried on the same record. The caller picks its copy path by the
    // shared flag, not by the error.
    if (wantShared && allocateBuffer (record, context, length, sharedKind) == DeviceError::Ok && isHostVisible (record))
    {
        shared = true;
        return DeviceError::Ok;
    }

    return allocateBuffer (record, context, length, StoragePrivate);
}
} // namespace

MetalGrainDevice::MetalGrainDevice() = default;

MetalGrainDevice::~MetalGrainDevice()
{
    // The grain may still be using the buffers, and the buffers were made on the context's device,
    // so the wait comes first and the context goes last.
    waitForGrainInFlight();
    releaseResources();
    context.reset();
}

// The new device is found and opened into a local while the old one is still held. The old one is
// given up even when that fails, so after a false return there is no context and lastError holds
// the reason.
bool MetalGrainDevice::openDevice (const juce::String& deviceId)
{
    std::unique_ptr<MetalContext> opened;
    DeviceError error = DeviceError::Ok;
    const auto listed = Platform::enumerateGpuDevices();

    if (! listed.listAvailable || listed.devices.empty())
    {
        error = DeviceError::NoMetal;
    }
    else
    {
        const auto match = std::find_if (listed.devices.begin(), listed.devices.end(), [&] (const Platform::GpuDevice& device)
        {
            // The id is matched as text, so the caller has to pass it exactly as registryIdToHex
            // writes it.
            return registryIdToHex (device.getProperties().identifier) == deviceId;
        });

        if (match == listed.devices.end())
        {
            error = DeviceError::DeviceNotFound;
        }
        else
        {
            juce::String failure;
            auto device = Platform::GpuComputeDevice::open (*match, failure);
            auto queue = device != nullptr ? device->newCommandQueue() : nullptr;

            if (queue == nullptr)
            {
                error = DeviceError::DeviceFailed;
            }
            else
            {
                opened = std::make_unique<MetalContext>();
                // Name and memory flag are read before the device pointer is moved into the
                // context, after which it is null.
                opened->name = device->getName();
                opened->unifiedMemory = device->hasUnifiedMemory();
                opened->device = std::move (device);
                opened->queue = std::move (queue);
            }
        }
    }

    // Everything made on the old device goes with it.
    waitForGrainInFlight();
    releaseResources();
    context = std::move (opened);
    deviceName = context != nullptr ? context->name : juce::String();
    lastError = error;
    return context != nullptr;
}

// Takes over a device and queue that are already open. What was held before is released first, so
// a refused context also leaves this object without one.
bool MetalGrainDevice::openContext (MetalContext openedContext)
{
    waitForGrainInFlight();
    releaseResources();
    context.reset();
    deviceName = {};

    if (openedContext.device == nullptr || openedContext.queue == nullptr)
    {
        lastError = DeviceError::DeviceFailed;
        return false;
    }

    context = std::make_unique<MetalContext> (std::move (openedContext));
    deviceName = context->name;
    lastError = DeviceError::Ok;
    return true;
}

// Neither a budget nor the usage is measured, so the result is false and the two zeros mean
// unknown. The unified memory flag is still filled in, as false when there is no context.
bool MetalGrainDevice::deviceResidency (DeviceMemoryFacts& facts)
{
    const bool unified = context != nullptr && context->unifiedMemory;
    facts.deviceBudgetBytes = 0;
    facts.usedBytes = 0;
    facts.unifiedMemory = unified;
    facts.budgetExempt = unified;
    facts.reported = false;
    return false;
}

bool MetalGrainDevice::prepareDevice (const GrainDeviceSetup& setup, GrainReport& reportToFill)
{
    // The report is kept by address and written by later failing grains, so it has to outlive
    // them. This happens ahead of the checks: a refused setup leaves the earlier preparation in
    // place but redirects its reports here.
    report = &reportToFill;
    // The driver's compiler may have put signal handlers of its own over the crash reporter's
    // while it built and first ran the kernels: the program that asked for it gets them back.
    struct ReclaimSignalsAfter
    {
        // As a destructor this runs on every way out of prepareDevice, the early refusals and
        // exceptions included.
        ~ReclaimSignalsAfter() { RezovErizo::CrashHandler::reclaimSignals(); }
    } reclaimSignalsAfter;

    // A refused setup leaves an earlier preparation as it was: its geometry still fits its buffers.
    if (! isUsableGrainSetup (setup) || context == nullptr)
        return false;

    // From here on the earlier preparation is gone, and a failure leaves nothing prepared.
    waitForGrainInFlight();
    releaseResources();
    inputRows = setup.inputRows;
    routes = setup.routes;
    outputRows = setup.outputRows;
    grainSize = setup.grainSize;
    bins = setup.bins;
    partitions = setup.partitions;

    // Releasing also clears the prepared flag, so processGrain refuses grains until a later
    // preparation succeeds.
    const auto fail = [this] (DeviceError error)
    {
        lastError = error;
        releaseResources();
        return false;
    };

    try
    {
        // The order of the steps is fixed: kernels and plans are built on the allocated buffers,
        // the tables are copied into them, and the impulse responses are transformed with irPlan.
        // The warm-up needs all of these.
        if (auto error = allocateBuffers(); error != DeviceError::Ok)
            return fail (error);

        juce::String compileLog;
        library = context->device->newLibraryWithSource (juce::String::fromUTF8 (grainKernelSource()), compileLog);
        if (library == nullptr)
            return fail (DeviceError::LibraryFailed);

        if (auto error = makeKernels(); error != DeviceError::Ok)
            return fail (error);

        if (auto error = makePlans(); error != DeviceError::Ok)
            return fail (error);

        if (auto error = uploadTables (setup); error != DeviceError::Ok)
            return fail (error);

        std::vector<const std::vector<float>*> impulseResponses (static_cast<std::size_t> (routes), nullptr);
        for (int r = 0; r < routes; ++r)
            impulseResponses[static_cast<std::size_t> (r)] = grainRouteImpulseResponse (setup, r);

        if (! buildIrSpectra (impulseResponses))
        {
            const auto error = lastError;
            return fail (error);
        }

        if (auto error = runWarmUpGrain(); error != DeviceError::Ok)
        {
            // A warm-up that timed out may still be running on the device, so it is given more
            // time before its buffers are released.
            waitForGrainInFlight();
            return fail (error);
        }

        if (auto error = clearState(); error != DeviceError::Ok)
            return fail (error);
    }
    catch (const std::bad_alloc&)
    {
        return fail (DeviceError::OutOfMemory);
    }

    lastError = DeviceError::Ok;
    // Set last, so that processGrain accepts nothing while a step is still outstanding.
    prepared = true;
    return true;
}

DeviceError MetalGrainDevice::allocateBuffers()
{
    const std::uint64_t r = static_cast<std::uint64_t> (inputRows), c = static_cast<std::uint64_t> (routes),
                        o = static_cast<std::uint64_t> (outputRows), g = static_cast<std::uint64_t> (grainSize),
                        b = static_cast<std::uint64_t> (bins), p = static_cast<std::uint64_t> (partitions);

    // Sizes and thread counts a device can be asked for; anything larger cannot be had.
    std::uint64_t rowBytes = 0, windowBytes = 0, delayBytes = 0, routeBins = 0, routeSpectrumBytes = 0,
                  spectraBytes = 0, outputBins = 0, outputBytes = 0, windowThreads = 0, inputBins = 0, outputThreads = 0;

    // Sizes are worked out in 64 bits and refused on overflow. For 2 input rows, 256 samples, 257
    // bins and 4 partitions: rowBytes is 2 × 4 × 256 = 2048, windowBytes 2 × 257 × 8 = 4112,
    // delayBytes 4 × 4112 = 16448 and windowThreads 2 × 512 = 1024. runGrain multiplies the same
    // thread counts in 32 bits without checking, so the limits here are what keeps them from
    // wrapping.
    if (! multiply (r * kFloatBytes, g, rowBytes) || ! multiply (r, b, inputBins) || ! multiply (inputBins, kComplexBytes, windowBytes)
        || ! multiply (windowBytes, p, delayBytes) || ! multiply (c, b, routeBins)
        || ! multiply (routeBins, kComplexBytes, routeSpectrumBytes) || ! multiply (routeSpectrumBytes, p, spectraBytes)
        || ! multiply (o, b, outputBins) || ! multiply (o * kFloatBytes, g, outputBytes)
        || ! multiply (r, 2 * g, windowThreads) || ! multiply (o, g, outputThreads)
        || ! fitsThreadCount (windowThreads) || ! fitsThreadCount (inputBins) || ! fitsThreadCount (routeBins)
        || ! fitsThreadCount (outputBins) || ! fitsThreadCount (outputThreads) || ! fitsThreadCount (2 * b)
        || delayBytes > std::numeric_limits<std::size_t>::max() || spectraBytes > std::numeric_limits<std::size_t>::max())
        return DeviceError::OutOfMemory;

    // Buffers the CPU does not touch directly; they are filled by copies and kernels. rowStarts
    // holds one entry more than there are output rows, so 3 rows take 16 bytes. The outputSpectra
    // size needs no check of its own, because o × b is already known to fit 32 bits.
    const struct
    {
        DeviceBuffer* record;
        std::uint64_t bytes;
    } privateBuffers[] {
        { &previous, rowBytes },
        { &window, windowBytes },
        { &delayLine, delayBytes },
        { &spectra, spectraBytes },
        { &routeMap, c * kIndexBytes },
        { &accumulator, routeSpectrumBytes },
        { &rowStarts, o * kIndexBytes + kIndexBytes },
        { &rowRoutes, c * kIndexBytes },
        { &outputSpectra, o * b * kComplexBytes },
    };

    for (const auto& entry : privateBuffers)
        if (auto error = allocateBuffer (*entry.record, *context, static_cast<std::size_t> (entry.bytes), StoragePrivate);
            error != DeviceError::Ok)
            return error;

    // Sharing is asked for only when the device works in host memory. If it is granted, runGrain
    // writes the input straight into current; otherwise it writes to uploadStaging and has the
    // device copy it over.
    if (auto error = allocateSharedOrPrivate (current, *context, rowBytes, context->unifiedMemory, StorageSharedWriteCombined, directUpload);
        error != DeviceError::Ok)
        return error;

    if (! directUpload)
    {
        if (auto error = allocateBuffer (uploadStaging, *context, rowBytes, StorageSharedWriteCombined); error != DeviceError::Ok)
            return error;
        if (! isHostVisible (uploadStaging))
            return DeviceError::WrongStorageMode;
    }

    // The same choice for the way back. The CPU reads this memory, hence the default cache mode
    // instead of the write-combined one, which is slow to read.
    if (auto error = allocateSharedOrPrivate (output, *context, outputBytes, context->unifiedMemory, StorageSharedDefaultCache, directReadback);
        error != DeviceError::Ok)
        return error;

    if (! directReadback)
    {
        if (auto error = allocateBuffer (readbackStaging, *context, outputBytes, StorageSharedDefaultCache); error != DeviceError::Ok)
            return error;
        if (! isHostVisible (readbackStaging))
            return DeviceError::WrongStorageMode;
    }

    // Staging buffers count as well. On the direct paths they were not allocated and add nothing.
    deviceBytes = 0;
    for (const auto* record : { &uploadStaging, &current, &previous, &window, &delayLine, &spectra, &routeMap, &accumulator,
                                &outputSpectra, &output, &readbackStaging, &rowStarts, &rowRoutes })
        deviceBytes += static_cast<std::int64_t> (record->buffer != nullptr ? record->length : 0);

    return DeviceError::Ok;
}

// The buffers are tied to each kernel here and dispatchKernel is not given them again. Buffers
// that are allocated anew therefore need new kernels, which is why releaseResources drops both
// together.
DeviceError MetalGrainDevice::makeKernels()
{
    const struct
    {
        ComputeKernel* kernel;
        const char* name;
        std::vector<std::shared_ptr<Platform::GpuBuffer>> buffers;
    } kernels[] {
        { &windowKernel, kWindowKernel, { previous.buffer, current.buffer, window.buffer } },
        { &storeKernel, kStoreKernel, { window.buffer, delayLine.buffer } },
        { &macKernel, kMacKernel, { spectra.buffer, delayLine.buffer, accumulator.buffer, routeMap.buffer } },
        { &sumRowsKernel, kSumRowsKernel, { accumulator.buffer, outputSpectra.buffer, rowStarts.buffer, rowRoutes.buffer } },
        { &extractKernel, kExtractKernel, { outputSpectra.buffer, output.buffer } },
    };

    for (const auto& entry : kernels)
        if (auto error = makeKernel (*entry.kernel, *context, library, entry.name, entry.buffers); error != DeviceError::Ok)
            return error;

    return DeviceError::Ok;
}

DeviceError MetalGrainDevice::makePlans()
{
    // A transform spans the previous and the current grain: a grain size of 256 gives 512 samples,
    // whose real spectrum has 257 bins.
    const auto size = 2u * static_cast<std::uint32_t> (grainSize);
    // Each plan is built on a single buffer, with one transform per row. irPlan borrows the
    // accumulator, which has one row per route and is not needed for grains until preparation is
    // done.
    const struct
    {
        std::unique_ptr<FftPlan>* plan;
        const DeviceBuffer* buffer;
        int batches;
        int direction;
    } plans[] {
        { &inputPlan, &window, inputRows, FftForward },
        { &irPlan, &accumulator, routes, FftForward },
        { &outputPlan, &outputSpectra, outputRows, FftInverse },
    };

    for (const auto& entry : plans)
    {
        DeviceError error = DeviceError::FftFailed;
        *entry.plan = createRealFftPlan (*context, { size, static_cast<std::uint32_t> (entry.batches) }, entry.buffer->buffer,
                                         entry.buffer->length, entry.direction, error);
        if (*entry.plan == nullptr)
            return error != DeviceError::Ok ? error : DeviceError::FftFailed;
    }

    return DeviceError::Ok;
}

DeviceError MetalGrainDevice::uploadBytes (const DeviceBuffer& destination, const void* bytes, std::size_t length)
{
    DeviceBuffer temporary;
    if (auto error = allocateBuffer (temporary, *context, length, StorageSharedWriteCombined); error != DeviceError::Ok)
        return error;
    if (! isHostVisible (temporary))
        return DeviceError::WrongStorageMode;

    std::memcpy (temporary.contents, bytes, length);
    // The temporary buffer lives only until this method returns, so the copy is run to its end
    // here instead of being left in a queue.
    return runCommandBufferSync (*context, [&] (Platform::GpuCommandBuffer& encoder)
    {
        encoder.copyBuffer (*temporary.buffer, 0, *destination.buffer, 0, length);
    });
}

DeviceError MetalGrainDevice::uploadTables (const GrainDeviceSetup& setup)
{
    // Tables go up as 32-bit indices, matching the 4 bytes per entry that allocateBuffers
    // reserved.
    const std::vector<std::uint32_t> map (setup.routeInputs.begin(), setup.routeInputs.end());
    const auto table = makeGrainRowTable (setup);

    for (const auto& [record, values] : { std::pair { &routeMap, &map }, std::pair { &rowStarts, &table.starts },
                                          std::pair { &rowRoutes, &table.routes } })
        if (auto error = uploadBytes (*record, values->data(), values->size() * sizeof (std::uint32_t)); error != DeviceError::Ok)
            return error;

    return DeviceError::Ok;
}

// Cuts each impulse response into partitions of grainSize samples and stores their spectra one
// partition after another, with all routes side by side inside a partition. Several partitions
// share one staging upload, but they pass through the accumulator one at a time because irPlan
// works there.
bool MetalGrainDevice::buildIrSpectra (const std::vector<const std::vector<float>*>& impulseResponses)
{
    if (context == nullptr || spectra.buffer == nullptr || accumulator.buffer == nullptr || irPlan == nullptr)
    {
        lastError = DeviceError::FftFailed;
        return false;
    }

    const auto g = static_cast<std::size_t> (grainSize);
    const auto rowFloats = 2 * static_cast<std::size_t> (bins);
    // One slice is one partition of every route, at two floats per bin: 2 routes with 257 bins
    // take 2 × 514 × 4 = 4112 bytes.
    const auto slice = static_cast<std::size_t> (routes) * rowFloats * sizeof (float);
    // Small slices go in a fixed number per batch, larger ones in as many as fit the staging
    // limit. At least one is taken even if it alone exceeds that limit, which keeps the loop below
    // advancing, and no more than there are partitions.
    const auto perBatch = static_cast<int> (std::min<std::size_t> (
        static_cast<std::size_t> (partitions),
        slice <= kIrSmallSliceBytes ? static_cast<std::size_t> (kIrPartitionsPerBatch) : std::max<std::size_t> (1, kIrStagingBytes / slice)));

    DeviceBuffer staging;
    if (allocateBuffer (staging, *context, slice * static_cast<std::size_t> (perBatch), StorageSharedWriteCombined) != DeviceError::Ok
        || ! isHostVisible (staging))
    {
        lastError = DeviceError::OutOfMemory;
        return false;
    }

    for (int p0 = 0; p0 < partitions; p0 += perBatch)
    {
        const int count = std::min (perBatch, partitions - p0);
        auto* stagingFloats = static_cast<float*> (staging.contents);
        // The zeros pad each partition to the transform length, stand in for routes with a missing
        // or shorter response, and wipe what the previous batch left behind.
        std::memset (stagingFloats, 0, slice * static_cast<std::size_t> (count));

        for (int q = 0; q < count; ++q)
        {
            const auto first = static_cast<std::size_t> (p0 + q) * g;

            for (int r = 0; r < routes; ++r)
            {
                const auto* ir = r < static_cast<int> (impulseResponses.size()) ? impulseResponses[static_cast<std::size_t> (r)] : nullptr;
                if (ir == nullptr || first >= ir->size())
                    continue;

                // The last partition of a response may be partly filled. With 256 samples per
                // grain and a response of 900, partition 3 starts at 768 and copies 132 samples,
                // and partition 4 starts at 1024 and is skipped.
                const auto n = std::min (g, ir->size() - first);
                std::memcpy (stagingFloats + (static_cast<std::size_t> (q) * static_cast<std::size_t> (routes) + static_cast<std::size_t> (r)) * rowFloats,
                             ir->data() + first, n * sizeof (float));
            }
        }

        DeviceError appendError = DeviceError::Ok;
        const auto result = runCommandBufferSync (*context, [&] (Platform::GpuCommandBuffer& encoder)
        {
            // The three commands must stay in this order for each partition, since the next one
            // overwrites the accumulator. The spectrum lands at its overall index p0 + q, not at
            // its place in the batch.
            for (int q = 0; q < count && appendError == DeviceError::Ok; ++q)
            {
                encoder.copyBuffer (*staging.buffer, static_cast<std::size_t> (q) * slice, *accumulator.buffer, 0, slice);
                appendError = appendFftPlan (irPlan.get(), encoder, FftForward);
                if (appendError == DeviceError::Ok)
                    encoder.copyBuffer (*accumulator.buffer, 0, *spectra.buffer, static_cast<std::size_t> (p0 + q) * slice, slice);
            }
        });

        // An encoding error is checked as well as the run's result, because a batch cut short
        // while encoding may still run without an error.
        if (appendError != DeviceError::Ok || result != DeviceError::Ok)
        {
            lastError = appendError != DeviceError::Ok ? appendError : result;
            return false;
        }
    }

    return true;
}

// Clears what the warm-up and the impulse transforms left in the working buffers. The impulse
// spectra and routing tables are spared, as nothing refills them before the next preparation, and
// current is overwritten by each grain.
DeviceError MetalGrainDevice::clearState()
{
    return runCommandBufferSync (*context, [&] (Platform::GpuCommandBuffer& encoder)
    {
        for (const auto* record : { &delayLine, &previous, &window, &accumulator, &outputSpectra, &output })
            encoder.fillBuffer (*record->buffer, 0, record->length, 0);
    });
}

// The error is kept in grainError even without a report. The warm-up depends on that, since it
// detaches the report and reads the error from here.
GrainResult MetalGrainDevice::failGrain (DeviceError error)
{
    grainError = error;
    if (report != nullptr)
        report->text = deviceErrorText (error);
    return {};
}

// One silent grain through every kernel and plan before the first real one: some drivers
// (PoCL among them) build a kernel for its launch size only when it is first enqueued,
// which can take longer than a grain may. Its history is cleared afterwards.
DeviceError MetalGrainDevice::runWarmUpGrain()
{
    std::vector<float> silence (static_cast<std::size_t> (inputRows) * static_cast<std::size_t> (grainSize), 0.0f);
    std::vector<float> discarded (static_cast<std::size_t> (outputRows) * static_cast<std::size_t> (grainSize), 0.0f);

    // The caller's report describes real grains only.
    auto* const callerReport = std::exchange (report, nullptr);
    // This goes to runGrain directly because processGrain would refuse while prepared is still
    // false, and because the warm-up has a time limit of its own. With reset set, the two fill
    // commands are exercised too.
    const auto grain = runGrain (0, true, silence.data(), discarded.data(), kWarmUpTimeoutMs);
    report = callerReport;
    return grain.ok ? DeviceError::Ok : grainError;
}

GrainResult MetalGrainDevice::processGrain (std::int64_t sequence, bool reset, const float* inputRowsData, float* outputRowsData)
{
    if (! prepared)
        return failGrain (DeviceError::EncoderFailed);
    return runGrain (sequence, reset, inputRowsData, outputRowsData, kGrainTimeoutMs);
}

// Encodes a whole grain into one command buffer, commits it and waits. Input and output are packed
// row after row, grainSize floats each. The time limit applies separately to an earlier grain
// still in flight and to this one, so a call can block for about twice timeoutMs. The output rows
// are written only on success.
GrainResult MetalGrainDevice::runGrain (std::int64_t sequence, bool reset, const float* inputRowsData, float* outputRowsData, int timeoutMs)
{
    if (inputRowsData == nullptr || outputRowsData == nullptr)
        return failGrain (DeviceError::EncoderFailed);

    auto& gateState = *gate.state;

    // A grain given up on may still be running: its buffers are not ours to touch.
    if (gateState.inFlight.load() && ! gateState.event.wait (timeoutMs) && gateState.inFlight.load())
        return failGrain (DeviceError::TimedOut);

    const auto g = static_cast<std::uint32_t> (grainSize);
    const auto b = static_cast<std::uint32_t> (bins);
    const auto r = static_cast<std::uint32_t> (inputRows);
    const auto c = static_cast<std::uint32_t> (routes);
    const auto o = static_cast<std::uint32_t> (outputRows);
    const auto inputBytes = static_cast<std::size_t> (r) * g * sizeof (float);
    const auto outputBytes = static_cast<std::size_t> (o) * g * sizeof (float);

    std::memcpy (directUpload ? current.contents : uploadStaging.contents, inputRowsData, inputBytes);

    // The delay line is a ring with one slot per partition. The second modulo keeps the slot in
    // range for negative sequence numbers: with 4 partitions, sequence 9 gives slot 1 and sequence
    // -1 gives slot 3.
    const auto slot = static_cast<std::uint32_t> (((sequence % partitions) + partitions) % partitions);

    auto commandBuffer = context->queue->commandBuffer();
    if (commandBuffer == nullptr)
        return failGrain (DeviceError::EncoderFailed);

    const auto commitAndWait = [&]
    {
        const auto ticket = gateState.ticket.load() + 1;
        // The event and the gate's fields are set up before the commit, because the completion may
        // arrive at once and a later reset would wipe it out. Each commit takes a new ticket,
        // given both to the gate state and to the attached command buffer.
        gateState.event.reset();
        gateState.status.store (0);
        gateState.errorCode.store (0);
        gateState.inFlight.store (true);
        gateState.ticket.store (ticket);
        gate.attach (*commandBuffer, ticket);
        commandBuffer->commit();
        return gateState.event.wait (timeoutMs);
    };

    // Commands are queued as they are encoded, so a grain that fails while encoding is
    // still run to its end before its buffers may be used again.
    const auto abandon = [&] (DeviceError error)
    {
        // The outcome of the wait is not needed here; if the grain is still in flight, the check
        // at the top of runGrain deals with it on the next call.
        commitAndWait();
        return failGrain (error);
    };

    if (reset)
    {
        // Past spectra and the previous grain's samples are all the history there is, so clearing
        // both restarts the convolution from silence. The fills are encoded ahead of the window
        // kernel, so this same grain already sees them.
        commandBuffer->fillBuffer (*delayLine.buffer, 0, delayLine.length, 0);
        commandBuffer->fillBuffer (*previous.buffer, 0, previous.length, 0);
    }
    if (! directUpload)
        commandBuffer->copyBuffer (*uploadStaging.buffer, 0, *current.buffer, 0, inputBytes);

    const WindowPush windowPush { r, g, 2 * b };
    dispatchKernel (windowKernel, *commandBuffer, r * 2 * g, &windowPush, sizeof (windowPush));
    // The current grain becomes the previous one for the next call. The copy has to follow the
    // window kernel, which still needs the old samples.
    commandBuffer->copyBuffer (*current.buffer, 0, *previous.buffer, 0, inputBytes);

    if (auto error = appendFftPlan (inputPlan.get(), *commandBuffer, FftForward); error != DeviceError::Ok)
        return abandon (error);

    // The new spectrum is stored before the multiply step reads the delay line, and both get the
    // same slot. Going backwards from it, the ring runs from newest to oldest: slot 1 of 4 gives
    // 1, 0, 3, 2.
    const StorePush storePush { r * b, slot };
    dispatchKernel (storeKernel, *commandBuffer, r * b, &storePush, sizeof (storePush));
    const MacPush macPush { c * b, static_cast<std::uint32_t> (partitions), slot, b, r };
    dispatchKernel (macKernel, *commandBuffer, c * b, &macPush, sizeof (macPush));
    // Routes are summed while still spectra, so the inverse transform runs once per output row
    // instead of once per route.
    const SumRowsPush sumPush { o * b, b };
    dispatchKernel (sumRowsKernel, *commandBuffer, o * b, &sumPush, sizeof (sumPush));

    if (auto error = appendFftPlan (outputPlan.get(), *commandBuffer, FftInverse); error != DeviceError::Ok)
        return abandon (error);

    // The last value is one over the transform length, 1/512 for a grain of 256, the usual scale
    // after an unnormalised forward and inverse pair. The launch covers grainSize samples per row,
    // half of what the transform yields.
    const ExtractPush extractPush { o, g, 2 * b, 1.0f / static_cast<float> (2 * g) };
    dispatchKernel (extractKernel, *commandBuffer, o * g, &extractPush, sizeof (extractPush));

    if (! directReadback)
        commandBuffer->copyBuffer (*output.buffer, 0, *readbackStaging.buffer, 0, outputBytes);

    // From here the reset has been handed to the device, whatever the wait then says.
    if (! commitAndWait())
    {
        failGrain (DeviceError::TimedOut);
        return { false, reset };
    }

    // A finished wait only says that the command buffer ended; whether it ended in an error is
    // read from the gate's status.
    if (gateState.status.load() == static_cast<int> (Platform::GpuCommandStatus::Error))
    {
        const int code = gateState.errorCode.load();
        // Running out of memory is kept apart from other command errors, and the report also gets
        // the raw code.
        grainError = code == static_cast<int> (Platform::GpuCommandError::OutOfMemory) ? DeviceError::OutOfMemory
                                                                                      : DeviceError::CommandFailed;
        if (report != nullptr)
        {
            report->code = code;
            report->text = deviceErrorText (grainError);
        }
        return { false, reset };
    }

    std::memcpy (outputRowsData, directReadback ? output.contents : readbackStaging.contents, outputBytes);
    return { true, reset };
}

void MetalGrainDevice::waitForGrainInFlight()
{
    auto& gateState = *gate.state;
    if (gateState.inFlight.load())
        gateState.event.wait (kGrainTimeoutMs);
}

// Plans and kernels are dropped before the buffers they were built on. It also serves
// half-finished preparations, and it leaves the context and the geometry fields alone. Clearing
// the two direct flags lets the next allocation choose its copy paths afresh.
void MetalGrainDevice::releaseResources()
{
    releaseFftPlan (inputPlan);
    releaseFftPlan (irPlan);
    releaseFftPlan (outputPlan);

    for (auto* kernel : { &windowKernel, &storeKernel, &macKernel, &sumRowsKernel, &extractKernel })
        *kernel = ComputeKernel {};

    library.reset();

    for (auto* record : { &uploadStaging, &current, &previous, &window, &delayLine, &spectra, &routeMap, &accumulator,
                          &outputSpectra, &output, &readbackStaging, &rowStarts, &rowRoutes })
        releaseBuffer (*record);

    deviceBytes = 0;
    directUpload = false;
    directReadback = false;
    prepared = false;
}
} // namespace RezovErizo::Gpu::MetalBackend
