#pragma once

#include "plugin/engine/engine_kind.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo
{
/** Status words (IBatchedConvolver::getStatusText) of an accelerated back end that can no
    longer serve: its device failed or stalled, or its grains keep coming too late for the
    host's blocks. The engine then declines the accelerator and runs on the CPU. */
constexpr const char* kDeviceStoppedStatus = "engine_device_stopped";
constexpr const char* kLateGrainsStatus = "engine_late_grains";

/** One route as the engine registers it with a batched convolver. */
struct RouteDescriptor
{
    std::int32_t irInput = -1;     // input of the route whose impulse response the convolver takes over; -1 when none
    std::int32_t irOutput = -1;    // output of that route; -1 when none
    std::int32_t irSpecIndex = -1; // position of that "ir" entry in the route's processor list; -1 when none
    std::int32_t input = -1;       // the route's input channel
    std::int32_t output = -1;      // the route's output channel
    bool irFirst = false;          // nothing runs before the impulse response: routes of one input may share its raw signal
    bool hasPostChain = false;     // the output is negative or stages follow the impulse response: not summed with others
};

/** What a batched convolver's prepare is given by the build; only the accelerated back ends
    read it. */
struct ConvolverOptions
{
    EngineKind engineKind = EngineKind::cpu;
    HybridMode hybridMode = HybridMode::twoStageHead;
    std::int32_t latencySamples = 0; // the latency allowance: a whole number of host blocks
    juce::String deviceId { "cpu" }; // the accelerator device, or "cpu"
};

/** Two figures about a back end's prepared data and whether the second counts toward the
    engine's memory estimate (host bytes, plus device bytes when the device memory is the
    host's). */
struct ConvolverMemoryUsage
{
    std::uint64_t hostBytes = 0;
    std::uint64_t deviceBytes = 0;
    bool unifiedMemory = false;
};

/** A back end's report of its device's memory budget, for the residency of engines. */
struct DeviceMemoryFacts
{
    std::int64_t deviceBudgetBytes = 0;
    std::int64_t usedBytes = 0;
    bool unifiedMemory = false;
    bool budgetExempt = false;
    bool reported = false;
};

/** The shape a batched convolver was prepared for. It travels with a convolver handed to a
    sink, and an offered convolver's facts are compared with a new state's, field by field. */
struct PreparedConvolverFacts
{
    double sampleRate = 0.0;
    std::int32_t blockSize = 0;
    std::int32_t numChannels = 0;
    EngineKind acceleratorKind = EngineKind::cpu;
    HybridMode hybridMode = HybridMode::twoStageHead;
    std::int32_t latencyAllowanceBlocks = 0; // latency allowance / block size; 0 when the block size is below 1
    juce::String device;
    std::uint64_t hostBytes = 0;   // the back end's first figure about its prepared data
    std::uint64_t deviceBytes = 0; // its second figure
    double selfTestMs = 0.0;       // from the back end's EngineStatus, when it fills one
};

/** The diagnostic record a batched convolver fills on request; the page shows it under
    "engineDiagnostics". Every counter, figure and flag starts at zero. */
struct EngineStatus
{
    HybridMode hybridMode = HybridMode::twoStageHead;
    juce::String state { "idle" };
    juce::String workerPriority { "inherited" }; // "time-critical", "mmcss-pro-audio" or "inherited"
    juce::String lastResult { "ok" };
    juce::String selfTestResult { "not-run" };
    std::int64_t renderMisses = 0;
    std::int64_t renderBlocks = 0;
    double deadlineMs = 0.0;
    std::int64_t offlineGrainWaits = 0;
    std::int64_t offlineWaitTimeouts = 0;
    std::int64_t nonRealtimeBlocks = 0;
    bool zeroAllowanceMode = false;
    double watchdogMs = 0.0;
    std::int64_t grainStalls = 0;
    std::int64_t grainStallTimeouts = 0;
    double worstStallMs = 0.0;
    double hostSpeedRatio = 0.0;
    bool hostFasterThanRealtimeWhileReportingRealtime = false;
    bool watchdogTripped = false;
    double selfTestMs = 0.0;
};
} // namespace RezovErizo
