/*
 * Convolves input rows with impulse responses in the frequency domain, one grain per call, in host
 * memory. prepareDevice cuts the responses into grain-long partitions and keeps their spectra;
 * processGrain needs that done first, then puts the newest input spectrum into a ring of slots,
 * accumulates products over the partitions, sums routes into output rows and transforms back. The
 * other functions script failures and holds or read counters. They share a mutex with
 * processGrain, which does not hold it during the arithmetic, so it does not protect the geometry
 * or the history.
 */
#include "plugin/gpu/reference_grain_device.h"

#include "plugin/engine/batched_convolver_records.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

namespace RezovErizo::Gpu
{
using MetalBackend::DeviceError;

namespace
{
std::size_t toSize (int value)
{
    return static_cast<std::size_t> (value);
}
} // namespace

ReferenceGrainDevice::ReferenceGrainDevice() = default;

ReferenceGrainDevice::~ReferenceGrainDevice() = default;

bool ReferenceGrainDevice::prepareDevice (const GrainDeviceSetup& setup, GrainReport& reportToFill)
{
    // The pointer is kept and written by later processGrain calls, so the caller's report has to
    // outlive them.
    report = &reportToFill;

    if (! isUsableGrainSetup (setup))
        return false;

    // Cleared only after the setup check: a refused setup leaves an earlier preparation in force,
    // while a failure from here on makes processGrain refuse.
    prepared = false;

    {
        const std::lock_guard<std::mutex> guard (lock);
        if (pendingPrepareFailure)
        {
            lastError = *pendingPrepareFailure;
            // Taking the failure out makes it fire once; the next prepare goes ahead.
            pendingPrepareFailure.reset();
            return false;
        }
    }

    try
    {
        inputRows = setup.inputRows;
        routes = setup.routes;
        outputRows = setup.outputRows;
        grainSize = setup.grainSize;
        bins = setup.bins;
        partitions = setup.partitions;

        const auto r = toSize (inputRows), c = toSize (routes), b = toSize (bins), p = toSize (partitions), g = toSize (grainSize);

        if (! fft.init (2 * g))
        {
            lastError = DeviceError::FftFailed;
            return false;
        }

        routeMap = setup.routeInputs;
        rowTable = makeGrainRowTable (setup);
        spectraRe.assign (p * c * b, 0.0f);
        spectraIm.assign (p * c * b, 0.0f);
        // One spectrum per partition and input row, zeroed so that the first grains meet silence.
        // With 4 partitions, 2 rows and 257 bins that is 2056 floats each for the real and
        // imaginary parts.
        delayRe.assign (p * r * b, 0.0f);
        delayIm.assign (p * r * b, 0.0f);
        previous.assign (r * g, 0.0f);
        accRe.assign (c * b, 0.0f);
        accIm.assign (c * b, 0.0f);
        sumRe.assign (b, 0.0f);
        sumIm.assign (b, 0.0f);
        timeScratch.assign (2 * g, 0.0f);
        // Comes last because it uses the transform, the scratch and the spectra sized above.
        transformImpulseResponses (setup);
    }
    catch (const std::bad_alloc&)
    {
        lastError = DeviceError::OutOfMemory;
        return false;
    }

    lastError = DeviceError::Ok;
    prepared = true;
    return true;
}

void ReferenceGrainDevice::transformImpulseResponses (const GrainDeviceSetup& setup)
{
    const auto g = toSize (grainSize), b = toSize (bins), c = toSize (routes);

    for (std::size_t p = 0; p < toSize (partitions); ++p)
    {
        for (std::size_t r = 0; r < c; ++r)
        {
            // The second half stays zero for every partition. That padding confines the circular
            // wrap-around to the first half of the inverse transform, which processGrain discards.
            std::fill (timeScratch.begin(), timeScratch.end(), 0.0f);
            const auto* ir = grainRouteImpulseResponse (setup, static_cast<int> (r));
            const auto first = p * g;

            // A null response or a partition past its end becomes a zero spectrum, and a short
            // tail is zero-padded. With g = 256 and 600 samples, partition 2 starts at 512 and
            // copies 88; partition 3 starts at 768 and copies none.
            if (ir != nullptr && first < ir->size())
                std::copy_n (ir->begin() + static_cast<std::ptrdiff_t> (first), std::min (g, ir->size() - first), timeScratch.begin());

            const auto offset = (p * c + r) * b;
            fft.forward (timeScratch.data(), spectraRe.data() + offset, spectraIm.data() + offset);
        }
    }
}

GrainResult ReferenceGrainDevice::processGrain (std::int64_t sequence, bool reset, const float* inputRowsData, float* outputRowsData)
{
    std::optional<GrainFailure> failure;

    {
        std::unique_lock<std::mutex> guard (lock);
        // Counted before the hold and every check, so failed and refused calls use up an index
        // too.
        const auto call = grainCalls++;

        if (held)
        {
            ++grainsWaitingInHold;
            changed.notify_all();
            // The wait gives up the lock, which lets holdGrains get in to release it; the
            // predicate absorbs wake-ups meant for others.
            const bool released = changed.wait_for (guard, std::chrono::milliseconds (holdLimitMs), [this] { return ! held; });
            --grainsWaitingInHold;

            if (! released)
            {
                if (report != nullptr)
                    report->text = MetalBackend::deviceErrorText (DeviceError::TimedOut);
                return { false, reset };
            }
        }

        const auto match = std::find_if (grainFailures.begin(), grainFailures.end(), [call] (const GrainFailure& f) { return f.call == call; });
        if (match != grainFailures.end())
        {
            failure = *match;
            grainFailures.erase (match);
        }
    }

    // An injected failure leaves before the history changes and before the sequence is recorded.
    if (failure)
    {
        if (report != nullptr)
        {
            report->text = failure->text;
            report->code = failure->code;
        }
        return { false, failure->committed && reset };
    }

    if (! prepared || inputRowsData == nullptr || outputRowsData == nullptr)
    {
        if (report != nullptr)
            report->text = MetalBackend::deviceErrorText (DeviceError::EncoderFailed);
        return {};
    }

    const auto g = toSize (grainSize), b = toSize (bins), r = toSize (inputRows), c = toSize (routes), p = toSize (partitions);
    // The remainder of a negative number is negative in C++, hence the second step: sequence -1
    // with 4 partitions gives -1, then 3.
    const auto slot = static_cast<std::size_t> (((sequence % partitions) + partitions) % partitions);

    if (reset)
    {
        std::fill (delayRe.begin(), delayRe.end(), 0.0f);
        std::fill (delayIm.begin(), delayIm.end(), 0.0f);
        std::fill (previous.begin(), previous.end(), 0.0f);
    }

    // Each input row's window: the previous grain, then this one.
    for (std::size_t row = 0; row < r; ++row)
    {
        const float* input = inputRowsData + row * g;
        float* history = previous.data() + row * g;
        // The old grain must be copied out before the last line of this loop overwrites it with
        // the new one.
        std::copy_n (history, g, timeScratch.begin());
        std::copy_n (input, g, timeScratch.begin() + static_cast<std::ptrdiff_t> (g));
        const auto offset = (slot * r + row) * b;
        fft.forward (timeScratch.data(), delayRe.data() + offset, delayIm.data() + offset);
        std::copy_n (input, g, history);
    }

    // Partition q meets the input spectrum of q grains ago, in the order the kernel sums.
    for (std::size_t route = 0; route < c; ++route)
    {
        const auto input = toSize (routeMap[route]);

        for (std::size_t bin = 0; bin < b; ++bin)
        {
            float re = 0.0f, im = 0.0f;
            std::size_t s = slot;

            for (std::size_t q = 0; q < p; ++q)
            {
                const auto h = (q * c + route) * b + bin;
                const auto x = (s * r + input) * b + bin;
                re = std::fma (spectraRe[h], delayRe[x], re);
                re = std::fma (-spectraIm[h], delayIm[x], re);
                im = std::fma (spectraRe[h], delayIm[x], im);
                im = std::fma (spectraIm[h], delayRe[x], im);
                // Steps one grain back in time and wraps at the start: from slot 1 with 4
                // partitions the order is 1, 0, 3, 2.
                s = s == 0 ? p - 1 : s - 1;
            }

            accRe[route * b + bin] = re;
            accIm[route * b + bin] = im;
        }
    }

    for (std::size_t row = 0; row < toSize (outputRows); ++row)
    {
        std::fill (sumRe.begin(), sumRe.end(), 0.0f);
        std::fill (sumIm.begin(), sumIm.end(), 0.0f);

        // The routes of a row lie between two neighbouring starts, so equal starts mean a row
        // without routes, which comes out silent.
        for (auto k = rowTable.starts[row]; k < rowTable.starts[row + 1]; ++k)
        {
            const auto offset = static_cast<std::size_t> (rowTable.routes[k]) * b;
            for (std::size_t bin = 0; bin < b; ++bin)
            {
                sumRe[bin] += accRe[offset + bin];
                sumIm[bin] += accIm[offset + bin];
            }
        }

        // The scratch is free again here, since every input window has already been transformed.
        fft.inverse (sumRe.data(), sumIm.data(), timeScratch.data());
        std::copy_n (timeScratch.begin() + static_cast<std::ptrdiff_t> (g), g, outputRowsData + row * g);
    }

    {
        const std::lock_guard<std::mutex> guard (lock);
        sequencesRun.push_back (sequence);
        if (reset)
            ++resetsDone;
    }

    return { true, reset };
}

std::int64_t ReferenceGrainDevice::getDeviceBytes() const
{
    std::size_t floats = 0;
    // Counts elements in use, not vector capacity, and leaves out whatever the transform object
    // holds.
    for (const auto* values : { &spectraRe, &spectraIm, &delayRe, &delayIm, &previous, &accRe, &accIm, &sumRe, &sumIm, &timeScratch })
        floats += values->size();
    return static_cast<std::int64_t> (floats * sizeof (float) + routeMap.size() * sizeof (int)
                                      + (rowTable.starts.size() + rowTable.routes.size()) * sizeof (std::uint32_t));
}

const char* ReferenceGrainDevice::getLastErrorText() const
{
    return MetalBackend::deviceErrorText (lastError);
}

bool ReferenceGrainDevice::deviceResidency (DeviceMemoryFacts& facts)
{
    // It works in host memory, which the host's own budget already counts.
    facts.deviceBudgetBytes = 0;
    facts.usedBytes = 0;
    facts.unifiedMemory = true;
    facts.budgetExempt = true;
    facts.reported = false;
    return false;
}

void ReferenceGrainDevice::failNextPrepare (DeviceError error)
{
    const std::lock_guard<std::mutex> guard (lock);
    // A second call before the next prepare replaces the first error rather than queueing behind
    // it.
    pendingPrepareFailure = error;
}

void ReferenceGrainDevice::failGrain (const GrainFailure& failure)
{
    const std::lock_guard<std::mutex> guard (lock);
    grainFailures.push_back (failure);
}

void ReferenceGrainDevice::holdGrains (bool hold)
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        held = hold;
    }
    // Grains and waitUntilGrainHeld wait on the same condition variable, so waking just one thread
    // could pick the wrong one.
    changed.notify_all();
}

void ReferenceGrainDevice::setHoldLimitMs (int milliseconds)
{
    const std::lock_guard<std::mutex> guard (lock);
    // Negative limits become 0, which fails a held grain at once. A grain already waiting keeps
    // the limit it started with.
    holdLimitMs = std::max (0, milliseconds);
}

bool ReferenceGrainDevice::waitUntilGrainHeld (int timeoutMs)
{
    std::unique_lock<std::mutex> guard (lock);
    return changed.wait_for (guard, std::chrono::milliseconds (std::max (0, timeoutMs)), [this] { return grainsWaitingInHold > 0; });
}

std::int64_t ReferenceGrainDevice::getGrainCalls() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return grainCalls;
}

std::vector<std::int64_t> ReferenceGrainDevice::getSequencesRun() const
{
    const std::lock_guard<std::mutex> guard (lock);
    // Returns a copy made under the lock, so the caller can read it while further grains append.
    return sequencesRun;
}

int ReferenceGrainDevice::getResetsDone() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return resetsDone;
}
} // namespace RezovErizo::Gpu
