#include "platform/cpu_features.h"

namespace RezovErizo::Platform
{
namespace
{
    CpuFeatures queryCpuFeatures() noexcept
    {
        CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        // The compiler runtime checks the extended control register too, so a feature
        // counts only when the operating system saves its registers.
        features.sse2 = __builtin_cpu_supports ("sse2");
        features.avx = __builtin_cpu_supports ("avx");
        features.fma = __builtin_cpu_supports ("fma");
        features.avx2 = __builtin_cpu_supports ("avx2");
        features.avx512f = __builtin_cpu_supports ("avx512f");
#endif
        return features;
    }
} // namespace

const CpuFeatures& cpuFeatures() noexcept
{
    static const CpuFeatures features = queryCpuFeatures();
    return features;
}
} // namespace RezovErizo::Platform
