/*
 * Decides whether a prepared convolver may stay resident, as a chain of checks where the first
 * failure writes the verdict and returns. The two resource checks at the end are both evaluated,
 * so their flags can both be set although the verdict names one.
 */
#include "plugin/residency/resident_admission.h"

namespace RezovErizo
{
ResidentAdmission evaluateResidentAdmission (const IBatchedConvolver& convolver,
                                             const PreparedConvolverFacts& facts,
                                             const DeviceMemoryFacts& device,
                                             EngineKind requestedEngineKind,
                                             double referenceSelfTestMs)
{
    ResidentAdmission result;

    const char* statusText = convolver.getStatusText();
    const juce::String status (statusText != nullptr ? statusText : "");
    // An empty status or the zero-allowance one passes on to the facts; other text refuses the
    // convolver and is quoted in the verdict.
    if (status.isNotEmpty() && status != ResidentAdmission::kZeroAllowanceStatus)
    {
        result.verdict = ResidentAdmission::kEngineStatusPrefix + status;
        return result;
    }

    // A convolver that ended up on the CPU is refused even when the CPU was requested.
    if (facts.acceleratorKind == EngineKind::cpu || facts.acceleratorKind != requestedEngineKind)
    {
        result.verdict = ResidentAdmission::kEngineKindPrefix + juce::String (numberOf (facts.acceleratorKind));
        return result;
    }

    // Written as a negated comparison so that a NaN sample rate is refused too.
    if (! (facts.sampleRate > 0.0) || facts.blockSize <= 0 || facts.numChannels <= 0)
    {
        result.verdict = ResidentAdmission::kNoPreparedFacts;
        return result;
    }

    // A device that reported nothing, or is exempt, is never short. With a budget of 8589934592
    // bytes and 7516192768 used, exactly the minimum is left, which still passes; one byte more in
    // use is short.
    result.deviceBudgetShort = device.reported && ! device.budgetExempt
                            && device.deviceBudgetBytes - device.usedBytes < ResidentAdmission::kMinimumDeviceHeadroomBytes;
    // With a reference of 2 ms, a self-test of 6 ms passes and one of 6.1 ms is too slow.
    result.selfTestTooSlow = referenceSelfTestMs > 0.0 && facts.selfTestMs > ResidentAdmission::kSelfTestSlowFactor * referenceSelfTestMs;

    // A short budget takes precedence in the verdict when both flags are set.
    if (result.deviceBudgetShort)
        result.verdict = ResidentAdmission::kDeviceBudgetShort;
    else if (result.selfTestTooSlow)
        result.verdict = ResidentAdmission::kSelfTestTooSlow;
    else
        result.verdict = ResidentAdmission::kAdmitted;
    result.admitted = ! result.deviceBudgetShort && ! result.selfTestTooSlow;
    return result;
}
} // namespace RezovErizo
