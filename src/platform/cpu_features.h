#pragma once

namespace RezovErizo::Platform
{
/** Instruction-set extensions that this processor has and the operating system has
    enabled (the vector registers are saved across context switches). */
struct CpuFeatures
{
    bool sse2 = false;
    bool avx = false;
    bool fma = false;
    bool avx2 = false;
    bool avx512f = false;
};

/** Queried once per process; safe from any thread. */
const CpuFeatures& cpuFeatures() noexcept;
} // namespace RezovErizo::Platform
