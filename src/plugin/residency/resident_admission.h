#pragma once

#include "plugin/engine/batched_convolver.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo
{
/** Whether a prepared convolver may stay resident, and why not. */
struct ResidentAdmission
{
    static constexpr const char* kAdmitted = "admitted";
    static constexpr const char* kDeviceBudgetShort = "device_budget_short";
    static constexpr const char* kSelfTestTooSlow = "self_test_too_slow";
    static constexpr const char* kNoPreparedFacts = "no_prepared_facts";
    static constexpr const char* kEngineStatusPrefix = "engine status ";
    static constexpr const char* kEngineKindPrefix = "engine kind ";
    /** A status that does not keep a convolver out: it is judged on its facts. */
    static constexpr const char* kZeroAllowanceStatus = "engine_zero_allowance";
    /** Less than this left of the device's budget is too little to keep another engine. */
    static constexpr std::int64_t kMinimumDeviceHeadroomBytes = 1073741824;
    /** A self-test slower than this many times the live engine's is too slow. */
    static constexpr double kSelfTestSlowFactor = 3.0;

    bool admitted = false;
    juce::String verdict;
    bool deviceBudgetShort = false;
    bool selfTestTooSlow = false;
};

/** Judges a prepared convolver for residency: its status first, then its engine kind
    against the requested one, then its facts, the device's budget and the speed of its
    self-test against referenceSelfTestMs (0 or less: no speed test). Any thread but the
    audio thread (it asks the convolver for its status). */
ResidentAdmission evaluateResidentAdmission (const IBatchedConvolver& convolver,
                                             const PreparedConvolverFacts& facts,
                                             const DeviceMemoryFacts& device,
                                             EngineKind requestedEngineKind,
                                             double referenceSelfTestMs);
} // namespace RezovErizo
