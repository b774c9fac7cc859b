#pragma once

#include <cstdint>

namespace RezovErizo
{
/** Where the convolution runs. The routing engine, the back ends and the resident keys
    carry it; files, logs and the page write it as "cpu", "gpu" and "hybrid"
    (engineKindWord), key texts and notices as its number. */
enum class EngineKind : std::int32_t
{
    cpu = 0,
    gpu = 1,
    hybrid = 2,
};

/** How a hybrid engine splits each impulse response's head between its zero-latency
    convolvers: an early and a late head, or one head. The engine preferences, the page
    and key texts write it as its number. */
enum class HybridMode : std::int32_t
{
    twoStageHead = 1,
    singleHead = 2,
};

/** The number written for a kind or a mode. */
constexpr std::int32_t numberOf (EngineKind kind) noexcept { return static_cast<std::int32_t> (kind); }
constexpr std::int32_t numberOf (HybridMode mode) noexcept { return static_cast<std::int32_t> (mode); }

/** The mode a stored or given number names: 2 is the single head, anything else the
    two-stage head. */
constexpr HybridMode hybridModeOf (std::int32_t number) noexcept
{
    return number == numberOf (HybridMode::singleHead) ? HybridMode::singleHead : HybridMode::twoStageHead;
}
} // namespace RezovErizo
