#pragma once

#include "wizard/localization/localization_gain_law.h"
#include "wizard/localization/probe_codes.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace RezovErizo::Wizard
{
/** What a run's start has settled before it bounds the run: the device, the probes and
    the request's flags. codeBandPower is the probe source's per-code list as read under
    its lock (one entry shared by every slot, or one per slot). */
struct RunBudgetInputs
{
    double sampleRate = 0.0;
    std::int64_t periodSamples = 0;      // L
    int slotCount = 0;                   // the correlator's slots
    bool zadoffChu = false;              // scheme "zc"; else "cyclic"
    std::vector<double> taus;            // seconds; empty unless one per slot
    double tofBoundSec = 0.0;
    bool compensationArmed = false;
    std::vector<int> emitShiftSamples;
    std::int64_t deviceBlockSamples = 0;
    std::vector<double> codeBandPower;
    std::vector<double> refPeaks;        // linear; not finite or not positive: none
    bool gainLawRequested = false;
    bool delayVerified = false;
    bool staleTauEpoch = false;
    bool loopbackAnchorArmed = false;
    bool clockSyncAnchorArmed = false;
    int loopbackRowPings = 0;
    ProbeBandHz effectiveBand;           // the probe source's band in force
};

/** Why the gain law does or does not run for a run. */
enum class GainLawGate
{
    enabled = 0,
    notRequested = 1,
    noSlots = 2,
    noReference = 3,
    delayUnverified = 4,
};

/** The quantities that bound one localization run: per-slot reference levels, the largest
    tau, the sample budgets of the unwrap gate, clip backoff and gain law, the gain-law
    gate with the law itself and its ramp, and the out-of-band guards around the probe
    band. Built once by a run's start on the message thread, before the analysis thread
    runs; afterwards read by the analysis thread, which alone drives the law. */
struct RunBudgets
{
    static constexpr float liveAmpPerUnitHeadroom = 0.354f;
    static constexpr double clipKickDb = 10.0;        // the clip backoff's first step down
    static constexpr double clipFloorDb = -30.0;      // its lowest level
    static constexpr double clipReturnDbPerPass = 0.25;

    std::vector<double> codeBandPower;   // per slot
    std::vector<double> codeBandPowerDb; // NaN where the power is not positive and finite
    std::vector<double> referenceDb;     // 20 log10(power x 0.354 x reference peak); NaN without one
    int referenceCount = 0;              // finite entries of referenceDb

    double tauMaxSec = std::numeric_limits<double>::quiet_NaN(); // NaN unless every slot has a finite tau
    std::int64_t unwrapSlackSamples = 0;
    std::int64_t clipRampSamples = 0;
    std::int64_t dMaxSamples = 0;        // largest arrival lag the run accepts
    std::int64_t anchorLatencyFloorSamples = 0;
    bool anchored = false;
    bool zcGateArmed = false;
    bool loopbackAnchorArmedAtStart = false;
    bool clockSyncArmedAtStart = false;
    int loopbackRowPingsAtStart = 0;
    bool delayVerified = false;
    bool staleTauEpoch = false;

    GainLawGate gate = GainLawGate::notRequested;
    bool gainLawEnabled = false;
    std::unique_ptr<LocalizationGainLaw> gainLaw; // only while enabled
    std::int64_t rampHopSamples = 0;
    bool rampBudgetValid = false;        // the ramp latency came from the delay budget, not dMaxSamples
    double rampLatencyHops = 0.0;
    double rampBandHops = 0.0;
    double rampWidthDb = std::numeric_limits<double>::quiet_NaN(); // +inf: inert

    double bandEffectiveLowHz = 0.0;
    double bandEffectiveHighHz = 0.0;
    std::array<double, 4> oobEdgesHz {};
    bool oobUsable = false;
};

/** Derives a run's budgets, gate and gain law from what its start has settled. */
RunBudgets deriveRunBudgets (const RunBudgetInputs& inputs);

/** The gate's reason as the start line states it. */
juce::String gainLawGateText (GainLawGate gate);

/** The one line that states a run's budget decisions at its start. */
juce::String runStartReportLine (const RunBudgetInputs& inputs, const RunBudgets& budgets);
} // namespace RezovErizo::Wizard
