/*
 * Runs real FFTs on FFTW plans shared by the whole process, while each instance owns just its two
 * work arrays. init finds or measures the plans under the planning mutex and then allocates; the
 * transforms take no lock, because FFTW allows a finished plan to be executed on given arrays from
 * several threads. Both directions pass through the instance's staging spectrum, so two calls on
 * one instance must not overlap.
 */
#include "platform/real_fft.h"

#include <fftw3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

namespace RezovErizo::Platform
{
namespace
{
    fftwf_plan asPlan (void* plan) noexcept { return static_cast<fftwf_plan> (plan); }
    fftwf_complex* asComplex (float* data) noexcept { return reinterpret_cast<fftwf_complex*> (data); }

    float* allocateAligned (std::size_t count)
    {
        // aligned_alloc wants a size that is a multiple of the alignment, so the byte count is
        // rounded up: 1026 floats are 4104 bytes and become 4160.
        const auto bytes = (count * sizeof (float) + RealFft::kAlignment - 1) / RealFft::kAlignment * RealFft::kAlignment;
        auto* p = static_cast<float*> (std::aligned_alloc (RealFft::kAlignment, bytes));
        if (p == nullptr)
            throw std::bad_alloc();
        std::memset (p, 0, bytes);
        return p;
    }

    struct PlanPair
    {
        fftwf_plan forward = nullptr;
        fftwf_plan inverse = nullptr;
    };

    /** The plans of each length, made once and kept for the life of the process. Only
        touched under the planning mutex. */
    std::map<std::size_t, PlanPair>& planCache()
    {
        static auto* cache = new std::map<std::size_t, PlanPair>(); // never destroyed: plans outlive static teardown
        return *cache;
    }

    // Call with the planning mutex held: it guards both the cache and FFTW's planner. Returns an
    // empty pair when planning fails, and does not cache that, so a later init tries again.
    PlanPair plansFor (std::size_t size)
    {
        auto& cache = planCache();
        if (const auto found = cache.find (size); found != cache.end())
            return found->second;

        // Measuring overwrites the arrays, so the plans get arrays of their own, aligned
        // like every array they will later run on.
        float* time = allocateAligned (size);
        // A spectrum has size / 2 + 1 complex bins of two floats each: length 1024 gives 513 bins,
        // 1026 floats.
        float* spectrum = allocateAligned (2 * (size / 2 + 1));
        fftwf_set_timelimit (RealFft::kPlanningTimeLimitSeconds);
        // The cast cannot overflow, since init has already refused lengths above kMaxSize.
        const int n = static_cast<int> (size);
        PlanPair plans;
        plans.forward = fftwf_plan_dft_r2c_1d (n, time, asComplex (spectrum), FFTW_MEASURE);
        plans.inverse = fftwf_plan_dft_c2r_1d (n, asComplex (spectrum), time, FFTW_MEASURE);
        std::free (time);
        std::free (spectrum);

        if (plans.forward == nullptr || plans.inverse == nullptr)
        {
            if (plans.forward != nullptr)
                fftwf_destroy_plan (plans.forward);
            if (plans.inverse != nullptr)
                fftwf_destroy_plan (plans.inverse);
            return {};
        }
        cache.emplace (size, plans);
        return plans;
    }

    void splitSpectrum (const float* interleaved, float* re, float* im, std::size_t bins) noexcept
    {
        for (std::size_t k = 0; k < bins; ++k)
        {
            re[k] = interleaved[2 * k];
            im[k] = interleaved[2 * k + 1];
        }
    }

    void interleaveSpectrum (const float* re, const float* im, float* interleaved, std::size_t bins) noexcept
    {
        for (std::size_t k = 0; k < bins; ++k)
        {
            interleaved[2 * k] = re[k];
            interleaved[2 * k + 1] = im[k];
        }
    }
} // namespace

std::mutex& RealFft::planningMutex() noexcept
{
    static std::mutex mutex;
    return mutex;
}

RealFft::~RealFft()
{
    release();
}

bool RealFft::init (std::size_t size)
{
    // Releasing first means that each later failure leaves the object empty, with length 0.
    release();
    if (size == 0)
        return true;
    if (size < 2 || size % 2 != 0 || size > kMaxSize)
        return false;

    PlanPair plans;
    {
        const std::lock_guard<std::mutex> lock (planningMutex());
        plans = plansFor (size);
    }
    if (plans.forward == nullptr)
        return false;

    try
    {
        timeData = allocateAligned (size);
        spectrumData = allocateAligned (2 * (size / 2 + 1));
    }
    catch (...)
    {
        // Frees the first array when the second allocation fails; freeing a null pointer does
        // nothing.
        release();
        throw;
    }
    forwardPlan = plans.forward;
    inversePlan = plans.inverse;
    // Set last, because a non-zero length is what tells the transforms that plans and arrays are
    // ready.
    length = size;
    return true;
}

void RealFft::release()
{
    std::free (timeData);
    std::free (spectrumData);
    timeData = spectrumData = nullptr;
    forwardPlan = inversePlan = nullptr;
    length = 0;
}

bool RealFft::isAligned (const void* pointer) noexcept
{
    return reinterpret_cast<std::uintptr_t> (pointer) % kAlignment == 0;
}

void RealFft::forward (const float* input, float* re, float* im) noexcept
{
    if (length == 0)
        return;

    // Out of place, a real-to-complex plan leaves its input alone, so aligned input is
    // read where it is.
    const float* source = input;
    // FFTW requires arrays passed at execution to be aligned like those used in planning, so other
    // input is copied first.
    if (! isAligned (input))
    {
        std::memcpy (timeData, input, sizeof (float) * length);
        source = timeData;
    }
    fftwf_execute_dft_r2c (asPlan (forwardPlan), const_cast<float*> (source), asComplex (spectrumData));

    const auto bins = complexSize();
    splitSpectrum (spectrumData, re, im, bins);
    // For real input, bin 0 and the last bin have no imaginary part; writing zero makes that
    // exact.
    im[0] = 0.0f;
    im[bins - 1] = 0.0f;
}

void RealFft::inverseUnscaled (const float* re, const float* im, float* output) noexcept
{
    if (length == 0)
        return;

    // The complex-to-real plan overwrites its input: that is the staging spectrum, never
    // the caller's.
    interleaveSpectrum (re, im, spectrumData, complexSize());
    if (isAligned (output))
    {
        fftwf_execute_dft_c2r (asPlan (inversePlan), asComplex (spectrumData), output);
        return;
    }
    // The plan cannot write to an output of other alignment, so the result goes to timeData and is
    // copied out.
    fftwf_execute_dft_c2r (asPlan (inversePlan), asComplex (spectrumData), timeData);
    std::memcpy (output, timeData, sizeof (float) * length);
}

void RealFft::inverse (const float* re, const float* im, float* output) noexcept
{
    if (length == 0)
        return;
    // output holds N times the signal after this call: with N = 1024, a sample of 0.5 stands as
    // 512 until the loop scales it back.
    inverseUnscaled (re, im, output);
    const float scale = inverseScale();
    for (std::size_t i = 0; i < length; ++i)
        output[i] *= scale;
}
} // namespace RezovErizo::Platform
