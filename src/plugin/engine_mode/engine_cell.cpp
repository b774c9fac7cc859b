/*
 * Converts engine kinds to words and back, compares engine settings, and builds and checks host
 * shape keys. Parsing compares against engineKindWord itself, so both directions share one
 * spelling.
 */
#include "plugin/engine_mode/engine_cell.h"

#include <cmath>
#include <limits>

namespace RezovErizo
{
namespace
{
constexpr double targetMsTolerance = 1e-9;

// The exact test comes first so that equal infinities match. NaN matches nothing, so a cell
// holding one differs even from itself.
bool sameTarget (double a, double b) noexcept
{
    if (a == b)
        return true;
    return std::isfinite (a) && std::isfinite (b) && std::abs (a - b) <= targetMsTolerance;
}
} // namespace

const char* engineKindWord (EngineKind kind) noexcept
{
    switch (kind)
    {
        case EngineKind::gpu:    return "gpu";
        case EngineKind::hybrid: return "hybrid";
        case EngineKind::cpu:    break;
    }
    return "cpu";
}

std::optional<EngineKind> engineKindFromWord (const juce::String& word)
{
    // A new kind has to be added to this list as well as to the switch above.
    for (auto kind : { EngineKind::cpu, EngineKind::gpu, EngineKind::hybrid })
        if (word == engineKindWord (kind))
            return kind;
    return std::nullopt;
}

bool EngineCell::operator== (const EngineCell& other) const noexcept
{
    return engine == other.engine && device == other.device && deviceName == other.deviceName
        && deviceLocation == other.deviceLocation && q == other.q && sameTarget (targetMs, other.targetMs)
        && hybridMode == other.hybridMode;
}

bool EngineCellKey::isValid() const noexcept
{
    return sampleRate >= minSampleRate && sampleRate <= maxSampleRate && blockSize >= minBlockSize
        && blockSize <= maxBlockSize;
}

EngineCellKey EngineCellKey::forHostShape (double rate, int block) noexcept
{
    EngineCellKey key;
    // The range check precedes rounding, so the cast cannot overflow: 44099.6 gives 44100, while
    // NaN leaves 0, which isValid rejects.
    if (std::isfinite (rate) && rate > 0.0 && rate < (double) std::numeric_limits<std::int32_t>::max())
        key.sampleRate = (std::int32_t) std::lround (rate);
    key.blockSize = block;
    return key;
}
} // namespace RezovErizo
