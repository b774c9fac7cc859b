#pragma once

#include "plugin/engine/batched_convolver_records.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo
{
/** What a resident engine was prepared for: the calibration and everything that shapes
    its batched convolver. Two keys are equal only when every field is; the sample rates
    must be exactly equal, and a NaN rate equals nothing (not even itself). */
struct ResidentEngineKey
{
    juce::String uuid;            // calibration uuid
    double sampleRate = 0.0;      // host shape
    std::int32_t blockSize = 0;
    juce::String device { "cpu" }; // requested GPU device id, "cpu" when none is requested
    EngineKind engineKind = EngineKind::cpu; // the engine request's fields
    std::int32_t latencyQ = 0;
    HybridMode hybridMode = HybridMode::twoStageHead;
    std::int32_t channels = 0;    // channel count of the engine

    bool operator== (const ResidentEngineKey& other) const noexcept;
    bool operator!= (const ResidentEngineKey& other) const noexcept { return ! (*this == other); }

    /** For diagnostics and test names: "uuid@rate/block/device/kind/q/mode/channels". */
    juce::String describe() const;
};

/** The key of a convolver prepared with these facts for a calibration. */
ResidentEngineKey residentKeyFromFacts (const juce::String& uuid, const PreparedConvolverFacts& facts);
} // namespace RezovErizo
