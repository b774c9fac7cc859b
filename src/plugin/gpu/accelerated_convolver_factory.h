#pragma once

#include "plugin/engine/batched_convolver.h"
#include "plugin/engine/engine_kind.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace RezovErizo::Gpu
{
/** The batched convolver of an accelerated engine request: the GPU kind gives the GPU
    convolver, the hybrid kind the hybrid convolver, each on the device with that id. Null
    for the CPU kind, for an empty or "cpu" device id, when the device does not open, or when
    anything throws; the engine then falls back to the CPU convolver.

    Threads: the build thread. */
std::unique_ptr<IBatchedConvolver> createAcceleratedBatchedConvolver (EngineKind engineKind, const juce::String& deviceId);
} // namespace RezovErizo::Gpu
