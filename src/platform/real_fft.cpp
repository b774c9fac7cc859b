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

    /** Floats from a spectrum's real parts to its imaginary parts. A split-format plan may
        only run on arrays whose parts lie this far apart, as they did when it was made, so
        spectra always pass through a staging block of this layout. */
    std::size_t imaginaryOffset (std::size_t size) noexcept
    {
        const auto bins = size / 2 + 1;
        const auto perLine = RealFft::kAlignment / sizeof (float);
        return (bins + perLine - 1) / perLine * perLine;
    }

    float* allocateAligned (std::size_t count)
    {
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

    PlanPair plansFor (std::size_t size)
    {
        auto& cache = planCache();
        if (const auto found = cache.find (size); found != cache.end())
            return found->second;

        // Measuring overwrites the arrays, so the plans get arrays of their own, laid out and
        // aligned like every array they will later run on.
        float* time = allocateAligned (size);
        float* spectrum = allocateAligned (2 * imaginaryOffset (size));
        float* re = spectrum;
        float* im = spectrum + imaginaryOffset (size);
        fftwf_set_timelimit (RealFft::kPlanningTimeLimitSeconds);
        fftwf_iodim dimension {};
        dimension.n = static_cast<int> (size);
        dimension.is = 1;
        dimension.os = 1;
        PlanPair plans;
        plans.forward = fftwf_plan_guru_split_dft_r2c (1, &dimension, 0, nullptr, time, re, im, FFTW_MEASURE);
        plans.inverse = fftwf_plan_guru_split_dft_c2r (1, &dimension, 0, nullptr, re, im, time, FFTW_MEASURE);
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
        spectrumData = allocateAligned (2 * imaginaryOffset (size));
    }
    catch (...)
    {
        release();
        throw;
    }
    forwardPlan = plans.forward;
    inversePlan = plans.inverse;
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

bool RealFft::alignedForPlan (const void* pointer) noexcept
{
    return reinterpret_cast<std::uintptr_t> (pointer) % kAlignment == 0;
}

void RealFft::forward (const float* input, float* re, float* im) noexcept
{
    if (length == 0)
        return;

    const auto bins = complexSize();
    float* stagedRe = spectrumData;
    float* stagedIm = spectrumData + imaginaryOffset (length);
    // Out of place, a real-to-complex plan leaves its input alone, so aligned input is read
    // where it is.
    const float* source = input;
    if (! alignedForPlan (input))
    {
        std::memcpy (timeData, input, sizeof (float) * length);
        source = timeData;
    }
    fftwf_execute_split_dft_r2c (asPlan (forwardPlan), const_cast<float*> (source), stagedRe, stagedIm);
    std::memcpy (re, stagedRe, sizeof (float) * bins);
    std::memcpy (im, stagedIm, sizeof (float) * bins);
    im[0] = 0.0f;
    im[bins - 1] = 0.0f;
}

void RealFft::inverse (const float* re, const float* im, float* output) noexcept
{
    if (length == 0)
        return;

    const auto bins = complexSize();
    // A complex-to-real plan overwrites its input, so the spectrum is staged in any case.
    float* stagedRe = spectrumData;
    float* stagedIm = spectrumData + imaginaryOffset (length);
    std::memcpy (stagedRe, re, sizeof (float) * bins);
    std::memcpy (stagedIm, im, sizeof (float) * bins);

    float* destination = alignedForPlan (output) ? output : timeData;
    fftwf_execute_split_dft_c2r (asPlan (inversePlan), stagedRe, stagedIm, destination);

    const float scale = 1.0f / static_cast<float> (length);
    for (std::size_t i = 0; i < length; ++i)
        output[i] = destination[i] * scale;
}
} // namespace RezovErizo::Platform
