#include "wizard/localization/localization_run_budgets.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double twoTo62 = 4611686018427387904.0;

bool positiveFinite (double v) { return std::isfinite (v) && v > 0.0; }

void deriveReferenceLevels (const RunBudgetInputs& in, RunBudgets& out)
{
    const auto slots = static_cast<std::size_t> (std::max (in.slotCount, 0));
    const double headroom = static_cast<double> (RunBudgets::liveAmpPerUnitHeadroom);
    for (std::size_t k = 0; k < slots; ++k)
    {
        // One power for every slot (the shared cyclic code), else one per slot's code.
        const double power = in.codeBandPower.size() == 1 ? in.codeBandPower[0]
                           : k < in.codeBandPower.size()  ? in.codeBandPower[k]
                                                          : nan;
        const double peak = k < in.refPeaks.size() ? in.refPeaks[k] : nan;
        out.codeBandPower.push_back (power);
        const bool havePower = positiveFinite (power);
        out.codeBandPowerDb.push_back (havePower ? 20.0 * std::log10 (power) : nan);
        out.referenceDb.push_back (havePower && positiveFinite (peak) ? 20.0 * std::log10 (power * headroom * peak) : nan);
        if (std::isfinite (out.referenceDb.back()))
            ++out.referenceCount;
    }
}

double largestTau (const std::vector<double>& taus)
{
    if (taus.empty() || ! std::all_of (taus.begin(), taus.end(), [] (double t) { return std::isfinite (t); }))
        return nan;
    return *std::max_element (taus.begin(), taus.end());
}

void deriveSampleBudgets (const RunBudgetInputs& in, RunBudgets& out)
{
    const double fs = in.sampleRate;
    out.unwrapSlackSamples = std::llround (0.0015 * fs) + in.deviceBlockSamples;
    out.clipRampSamples = std::llround (0.05 * fs) + in.deviceBlockSamples;

    const double floorSamples = 2.0 * std::ceil (0.25 * fs) + 3.0 * std::ceil (0.01 * fs);
    out.anchorLatencyFloorSamples = std::isfinite (floorSamples) && floorSamples < twoTo62
                                      ? static_cast<std::int64_t> (floorSamples) : 0;

    int largestShift = 0;
    for (int shift : in.emitShiftSamples)
        largestShift = std::max (largestShift, shift);
    out.dMaxSamples = largestShift + in.periodSamples;
    const double reach = out.tauMaxSec + in.tofBoundSec + 0.0015;
    if (std::isfinite (reach) && std::abs (reach * fs) < twoTo62)
        out.dMaxSamples = std::max (out.dMaxSamples, in.deviceBlockSamples + static_cast<std::int64_t> (std::llround (reach * fs)));
}

GainLawGate gateFor (const RunBudgetInputs& in, const RunBudgets& out)
{
    if (! in.gainLawRequested)
        return GainLawGate::notRequested;
    if (in.slotCount < 1)
        return GainLawGate::noSlots;
    if (out.referenceCount == 0)
        return GainLawGate::noReference;
    // The law needs a delay basis it can trust: compensated taus, a complete tau vector
    // of the current epoch (zc), or a verified chain delay (cyclic).
    if (in.compensationArmed
        || (in.zadoffChu && ! in.staleTauEpoch && std::isfinite (out.tauMaxSec))
        || (! in.zadoffChu && ! in.staleTauEpoch && in.delayVerified))
        return GainLawGate::enabled;
    return GainLawGate::delayUnverified;
}

void setUpGainLaw (const RunBudgetInputs& in, RunBudgets& out)
{
    const double fs = in.sampleRate;
    const long long hop = std::llround (0.04 * fs);
    out.rampHopSamples = hop;

    LocalizationGainLaw::Config config;
    config.windowLengthSamples = in.periodSamples;
    out.gainLaw = std::make_unique<LocalizationGainLaw> (config);
    out.gainLaw->reset (in.slotCount, static_cast<int> (hop));

    out.rampBudgetValid = std::isfinite (out.tauMaxSec) && positiveFinite (in.tofBoundSec) && fs > 0.0 && in.periodSamples > 0;
    const double latencySamples = out.rampBudgetValid
                                      ? (out.tauMaxSec + in.tofBoundSec) * fs + static_cast<double> (out.unwrapSlackSamples)
                                      : static_cast<double> (out.dMaxSamples);
    out.rampLatencyHops = latencySamples / static_cast<double> (hop);
    out.rampBandHops = out.rampLatencyHops;
    out.rampWidthDb = deriveRampWidthDb (in.periodSamples, fs, out.rampLatencyHops);
}

juce::String delayUnverifiedDetail (const RunBudgetInputs& in, const RunBudgets& budgets)
{
    if (std::isfinite (budgets.tauMaxSec) && in.staleTauEpoch)
        return "two devices with a stale tau epoch - the nearfield taus were measured against a different I/O offset "
               "and one re-park cannot re-anchor them (re-park every speaker; rows that were parked with the loopback "
               "wired are re-anchored from their own ping without a re-park)";
    if (in.zadoffChu && ! std::isfinite (budgets.tauMaxSec))
        return "no complete tau vector (re-park one speaker)";
    return "uncompensated cyclic, no delay-budget check";
}

juce::String rampText (const RunBudgets& budgets)
{
    if (! budgets.gainLawEnabled)
        return "off";
    const auto latency = "@lat=" + juce::String (budgets.rampLatencyHops, 3) + "hops";
    if (! std::isfinite (budgets.rampWidthDb))
        return "INERT(+inf)" + latency;
    return juce::String (budgets.rampWidthDb, 4) + "dB" + latency;
}

juce::String guardText (const RunBudgets& budgets)
{
    if (! budgets.oobUsable)
        return "COLLAPSED for this band - the ratio records null";
    const auto& e = budgets.oobEdgesHz;
    return juce::String (e[0], 1) + "-" + juce::String (e[1], 1) + " Hz and " + juce::String (e[2], 1) + "-"
         + juce::String (e[3], 1) + " Hz around a " + juce::String (budgets.bandEffectiveLowHz, 1) + "-"
         + juce::String (budgets.bandEffectiveHighHz, 1) + " Hz band";
}
} // namespace

RunBudgets deriveRunBudgets (const RunBudgetInputs& in)
{
    RunBudgets out;
    deriveReferenceLevels (in, out);
    out.delayVerified = in.delayVerified;
    out.tauMaxSec = largestTau (in.taus);
    deriveSampleBudgets (in, out);

    out.staleTauEpoch = in.staleTauEpoch;
    out.loopbackAnchorArmedAtStart = in.loopbackAnchorArmed;
    out.loopbackRowPingsAtStart = in.loopbackRowPings;
    out.clockSyncArmedAtStart = in.clockSyncAnchorArmed;
    out.anchored = in.loopbackAnchorArmed || in.clockSyncAnchorArmed;
    out.zcGateArmed = in.zadoffChu && ! in.staleTauEpoch && std::isfinite (out.tauMaxSec) && positiveFinite (in.tofBoundSec);

    out.gate = gateFor (in, out);
    out.gainLawEnabled = out.gate == GainLawGate::enabled;
    if (out.gainLawEnabled)
        setUpGainLaw (in, out);

    const double lo = in.effectiveBand.lowHz, hi = in.effectiveBand.highHz;
    out.bandEffectiveLowHz = lo;
    out.bandEffectiveHighHz = hi;
    out.oobEdgesHz = { 20.0, 0.8 * lo, 1.0625 * hi, 0.45 * in.sampleRate };
    out.oobUsable = 20.0 < 0.8 * lo && 1.0625 * hi < 0.45 * in.sampleRate && hi > lo;
    return out;
}

juce::String gainLawGateText (GainLawGate gate)
{
    switch (gate)
    {
        case GainLawGate::enabled: return "enabled";
        case GainLawGate::notRequested: return "payload gain_law=false";
        case GainLawGate::noSlots: return "analyzer reports no slots";
        case GainLawGate::noReference: return "no MLP reference for any speaker - the law is inert (the clip backoff still runs)";
        case GainLawGate::delayUnverified: return "d-hat unverified";
    }
    return {};
}

juce::String runStartReportLine (const RunBudgetInputs& in, const RunBudgets& budgets)
{
    juce::String line = "LocalizationController: gain law ";
    line << (budgets.gainLawEnabled ? "ENABLED" : "disabled") << " (" << gainLawGateText (budgets.gate);
    if (budgets.gate == GainLawGate::delayUnverified)
        line << ": " << delayUnverifiedDetail (in, budgets);

    juce::StringArray references;
    for (double db : budgets.referenceDb)
        references.add (std::isfinite (db) ? juce::String (db, 2) : juce::String ("none"));
    line << ", slots=" << in.slotCount << ", ramp_w=" << rampText (budgets) << ", scheme=" << (in.zadoffChu ? "zc" : "cyclic")
         << ", comp=" << (in.compensationArmed ? "armed" : "unarmed") << ", delay_verified=" << (in.delayVerified ? "1" : "0")
         << ", reference dB [" << references.joinIntoString (", ") << "]";

    line << "); clip backoff ARMED (kick " << juce::String (RunBudgets::clipKickDb, 1) << " dB, floor "
         << juce::String (RunBudgets::clipFloorDb, 1) << " dB, return " << juce::String (RunBudgets::clipReturnDbPerPass, 2)
         << " dB/pass, ramp " << juce::String (budgets.clipRampSamples) << " samples); out-of-band guards " << guardText (budgets);
    return line;
}
} // namespace RezovErizo::Wizard
