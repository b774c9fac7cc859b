#pragma once

#include "plugin/engine/engine_kind.h"

#include <juce_core/juce_core.h>

#include <compare>
#include <cstdint>
#include <optional>

namespace RezovErizo
{
/** The word of a kind; "cpu" for a value that is no kind. */
const char* engineKindWord (EngineKind kind) noexcept;

/** The kind a word names exactly; none for any other text. */
std::optional<EngineKind> engineKindFromWord (const juce::String& word);

/** Engine settings: a remembered choice for one host shape, or an instance's
    current request. */
struct EngineCell
{
    EngineKind engine = EngineKind::cpu;
    /** The GPU's identifier as the capability probe reports it; "cpu" for the CPU. */
    juce::String device { "cpu" };
    /** The GPU's name and location text when it was chosen, to find it again under
        a new identifier. */
    juce::String deviceName;
    juce::String deviceLocation;
    /** Latency allowance in host blocks (one of the latency options); 0 adds none. */
    std::int32_t q = 0;
    /** The allowance in milliseconds that q was derived from; 0 when none. */
    double targetMs = 0.0;
    std::int32_t hybridMode = 1;  // 1 or 2

    /** Every field equal; targetMs exactly, or within 1e-9 when both are finite. */
    bool operator== (const EngineCell& other) const noexcept;
};

/** A host shape: sample rate and block size. */
struct EngineCellKey
{
    static constexpr std::int32_t minSampleRate = 8000;
    static constexpr std::int32_t maxSampleRate = 768000;
    static constexpr std::int32_t minBlockSize = 1;
    static constexpr std::int32_t maxBlockSize = 65536;

    std::int32_t sampleRate = 0;  // whole Hz
    std::int32_t blockSize = 0;

    /** Both values within their ranges. */
    bool isValid() const noexcept;

    /** The key of a host shape: the rate rounded when it is a positive finite number
        (else 0), and the block size. */
    static EngineCellKey forHostShape (double sampleRate, int blockSize) noexcept;

    auto operator<=> (const EngineCellKey&) const = default;
};
} // namespace RezovErizo
