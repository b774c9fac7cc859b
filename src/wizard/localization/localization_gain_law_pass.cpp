// The analysis thread's step that drives the gain law from one pass's detections, and the
// keys the law adds to the pass record.

#include "wizard/localization/localization_controller.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr std::int64_t farFuture = std::numeric_limits<std::int64_t>::max() / 2; // 2^62 - 1
// With Config's defaults a trim at -30 dB can rise to (-30 + 0.25) * 0.99 = -29.45 dB in one pass,
// just inside this step, so the slew does not hold the law back.
constexpr float upStep = 1.0653689f;   // +0.55 dB
constexpr float downStep = 0.8912509f; // -1 dB
constexpr float gainFloor = 0.0316228f; // -30 dB

juce::String widthText (double db, int decimals) { return std::isfinite (db) ? juce::String (db, decimals) : juce::String ("inf"); }
} // namespace

// Turns detections into the law's inputs, updates the law, slews the source toward the new trims,
// and hands the gains really set back to the law before pruning. Null or wrongly sized detections
// still go through: all weights are then 0, so no slot steps and nothing leaks, but the history
// gets its row and the source keeps slewing.
void LocalizationController::runGainLawPass (const std::vector<SlotDetection>* detections, std::int64_t nowSamples)
{
    // Cleared before the early returns, so the pass record cannot repeat an earlier pass's
    // re-derivation.
    rampRederivedThisPass = false;
    auto* law = budgets.gainLaw.get();
    if (! budgets.gainLawEnabled || law == nullptr)
        return;
    if (gainLawInert)
    {
        std::fill (lawDelayKnown.begin(), lawDelayKnown.end(), 0);
        return;
    }
    const int K = law->numSlots();
    const auto slots = static_cast<std::size_t> (K);
    std::fill (lawWraps.begin(), lawWraps.end(), 0);
    std::fill (lawDisqualified.begin(), lawDisqualified.end(), 0);
    const bool valid = detections != nullptr && detections->size() == slots;
    const double fs = sampleRate;
    const auto L = periodSamples;
    const double slack = static_cast<double> (budgets.unwrapSlackSamples);
    const bool noAnchor = anchorSamples == 0 && ! hasAnchor;

    // The ramp width follows the delay band the gate admits now.
    if (valid && budgets.rampHopSamples > 0)
    {
        // With tauMaxSec 0.02, tofBoundSec 0.03, 48000 Hz and a slack of 100, the band tops out at
        // 2400 + 100 = 2500 samples, about 1.3 hops of 1920. An anchor adds its own samples.
        double bandTop = static_cast<double> (budgets.dMaxSamples);
        if (budgets.rampBudgetValid)
            bandTop = noAnchor ? (budgets.tauMaxSec + tofBoundSec) * fs + slack
                               : static_cast<double> (anchorSamples) + fs * (budgets.tauMaxSec + tofBoundSec) + slack;
        const double hop = static_cast<double> (budgets.rampHopSamples);
        const double bandHops = bandTop / hop;
        double latHops = bandHops;
        for (std::size_t s = 0; s < slots; ++s)
            if (lawDelayKnown[s] != 0)
                latHops = std::max (latHops, static_cast<double> (lawDelaySamples[s]) / hop);
        // Derives again when the band moves either way or the latency grows. A shorter latency
        // within the same band keeps the width, which was derived for the longer one; this also
        // spares a costly scan on most passes with a steady band.
        if (bandHops != budgets.rampBandHops || std::isnan (budgets.rampBandHops) || latHops > budgets.rampLatencyHops)
        {
            const double oldWidth = budgets.rampWidthDb, oldLatency = budgets.rampLatencyHops;
            budgets.rampBandHops = bandHops;
            budgets.rampLatencyHops = latHops;
            budgets.rampWidthDb = deriveRampWidthDb (L, fs, latHops);
            ++rampRederiveCount;
            rampRederivedThisPass = true;
            if (! rampRederiveLogged)
            {
                rampRederiveLogged = true;
                const bool bothFinite = std::isfinite (oldWidth) && std::isfinite (budgets.rampWidthDb);
                log (2, 0, "LocalizationController: gain law ramp width re-derived - " + widthText (oldWidth, 6) + " dB at lat "
                               + juce::String (oldLatency, 6) + " hops -> " + widthText (budgets.rampWidthDb, 6) + " dB at lat "
                               + juce::String (latHops, 6) + " hops (d_lat " + juce::String (latHops - oldLatency, 9) + " hops, d_W "
                               + (bothFinite ? juce::String (budgets.rampWidthDb - oldWidth, 9) : juce::String ("n/a"))
                               + " dB). The delay band this run's gate admits has moved, so the contraction condition the width "
                                 "IS was re-derived for the band in force. A wider band means more feedback latency, and a "
                                 "narrower ramp is what keeps the trim loop contracting. Logged once per run");
            }
            // Kept apart from the first log's guard, so a width that turns infinite on a later
            // re-derivation is still reported.
            if (! std::isfinite (budgets.rampWidthDb) && ! rampInertLogged)
            {
                rampInertLogged = true;
                log (2, 0, "LocalizationController: gain law ramp width is INERT (+inf) - the delay band now tops out at "
                               + juce::String (latHops, 3) + " hops, past the derivation's capacity of " + "64"
                               + " hops. Every membership weight is 0 from this pass on, so the trim LEAKS back toward unity "
                                 "rather than holding where it is. Logged once per run");
            }
        }
    }

    // The law's inputs, with its own unwrapping of each slot's delay.
    for (std::size_t s = 0; s < slots; ++s)
    {
        // Starts from neutral values, so a slot skipped below still meets update's rule that live
        // needs a positive weight.
        auto& in = lawInputs[s];
        in.referenceDb = s < budgets.referenceDb.size() ? budgets.referenceDb[s] : std::numeric_limits<double>::quiet_NaN();
        in.codePowerDb = s < budgets.codeBandPowerDb.size() ? budgets.codeBandPowerDb[s] : std::numeric_limits<double>::quiet_NaN();
        in.level = 0.0;
        in.weight = 0.0;
        in.live = false;
        if (! valid)
            continue;
        const auto& D = (*detections)[s];
        in.level = D.peak;
        const bool isLate = s < lateFlags.size() && lateFlags[s] != 0;
        if (! isLate && D.peak > 0.0f && std::isfinite (D.snrDb))
        {
            // The same curve as LocalizationGainLaw::membershipWeight, so a change belongs in
            // both. A width of 4 dB and an SNR 1 dB above the threshold give u = 0.25 and a weight
            // of about 0.104.
            const double u = (static_cast<double> (D.snrDb) - LocalizationGainLaw::detectionThresholdDb) / budgets.rampWidthDb;
            in.weight = ! (u > 0.0) ? 0.0 : u >= 1.0 ? 1.0 : u * u * u * (u * (6.0 * u - 15.0) + 10.0);
        }
        if (in.weight > 0.0)
        {
            // The lag is ambiguous by whole periods, so the wraps found below are added: base 700,
            // L 4800 and one wrap give 5500. Without a finite tau the base is used as it is.
            std::int64_t base = std::llround (D.edgeLag) + (s < emitShiftSamples.size() ? emitShiftSamples[s] : 0);
            const double tau = std::isfinite (budgets.tauMaxSec) && s < taus.size() ? taus[s] : std::numeric_limits<double>::quiet_NaN();
            bool disqualified = false;
            if (std::isfinite (tau) && L > 0 && fs > 0.0 && std::isfinite (tofBoundSec) && tofBoundSec > 0.0)
            {
                const auto window = arrivalUnwrapWindow (tau, fs, tofBoundSec, slack, ! noAnchor, anchorSamples);
                std::int64_t wraps = 0;
                if (! uniquePeriodCount (window, static_cast<double> (base), static_cast<double> (L), wraps))
                {
                    disqualified = true;
                    in.weight = 0.0;
                    lawDisqualified[s] = 1;
                    if (D.strong && ! lawDropLogged)
                    {
                        lawDropLogged = true;
                        log (2, 0, "LocalizationController: gain law dropped slot " + juce::String (static_cast<int> (s)) + " - "
                                       + "chain inconsistent with the nearfield taus"
                                       + ", so the trim is off for that slot until one speaker is re-parked on the nearfield "
                                         "page. A buffer-size change since that page will do this. Logged once per run");
                    }
                }
                else
                {
                    lawWraps[s] = static_cast<int> (wraps);
                    base += wraps * L;
                }
            }
            // Only a strong detection refreshes the stored delay. A weaker one may still carry
            // weight, using the delay kept from an earlier pass.
            if (! disqualified && D.strong)
            {
                lawDelaySamples[s] = base;
                lawDelayKnown[s] = 1;
            }
        }
        // Without a delay the law cannot tell which gains the measurement saw, so the slot sits
        // out. live is set last because update aborts on a live slot of weight 0.
        if (lawDelayKnown[s] == 0)
            in.weight = 0.0;
        in.live = in.weight > 0.0;
    }

    law->update (lawInputs, lawDelaySamples, nowSamples, valid);

    // The trims to the source, slewed: at most -1 dB or +0.55 dB per pass.
    const auto& trims = law->trimDb();
    for (std::size_t s = 0; s < std::min<std::size_t> (slots, LocalizationSignalSource::maxSlots); ++s)
    {
        desiredGains[s] = static_cast<float> (std::pow (10.0, trims[s] / 20.0));
        const float desired = desiredGains[s] > 0.0f ? desiredGains[s] : gainFloor;
        const float current = signalSource.getSlotGain (static_cast<int> (s));
        // From 0.5, a desired 0.3 is held at 0.446 and a desired 0.9 at 0.533. The final clamp
        // also lifts a current gain of 0 to the floor, from where it can climb again.
        const float next = std::clamp (std::min (current * upStep, std::max (current * downStep, desired)), gainFloor, 1.0f);
        signalSource.setSlotGain (static_cast<int> (s), next);
        appliedGains[s] = next;
        // When the target is reached, the trim itself is passed back, so float rounding does not
        // creep into the law's state.
        appliedGainsDb[s] = next == desiredGains[s] ? trims[s] : 20.0 * std::log10 (std::max (static_cast<double> (next), 1e-12));
    }
    // Read after the gains are set and moved one device block on; this stamp replaces the
    // nowSamples that update gave the row.
    const auto eventTime = (micRing != nullptr ? micRing->writePos.load (std::memory_order_acquire) : nowSamples) + deviceBlockSamples;
    law->adoptAppliedGainsDb (appliedGainsDb, eventTime, backoffDb);

    // History no later window can reach is dropped.
    std::int64_t extra = anchorSamples;
    if (budgets.anchored)
        extra = std::max (extra, budgets.anchorLatencyFloorSamples);
    // An extra that is not positive or is huge counts as none, and a huge dMaxSamples drops it
    // too, so two such values are not added together.
    if (extra <= 0 || extra >= farFuture || budgets.dMaxSamples >= farFuture)
        extra = 0;
    std::int64_t known = 0;
    for (std::size_t s = 0; s < slots; ++s)
        if (lawDelayKnown[s] != 0)
            known = std::max (known, lawDelaySamples[s]);
    // A window starts one period before its delay, hence + L. With extra 4000, dMaxSamples 3000, a
    // known delay of 5500 and L 4800, the horizon is 7000 + 4800 = 11800 samples.
    const auto horizon = std::max ({ extra + budgets.dMaxSamples, known, std::int64_t { 0 } }) + L;
    law->prune (nowSamples - horizon);
}

void LocalizationController::writeGainLawFields (juce::DynamicObject& record)
{
    juce::Array<juce::var> gains;
    for (double db : appliedGainsDb)
        gains.add (db);
    record.setProperty ("g", gains);
    // An inert pass returns before refreshing delays, wraps and weights, so only the gains and
    // this mark are written.
    if (gainLawInert)
    {
        record.setProperty ("li", 1);
        return;
    }
    if (! lawDelaySamples.empty())
    {
        juce::Array<juce::var> delays;
        for (auto d : lawDelaySamples)
            delays.add (static_cast<juce::int64> (d));
        record.setProperty ("d", delays);
    }
    // Written for all slots once one wrap is nonzero; a missing key means that all were 0.
    if (std::any_of (lawWraps.begin(), lawWraps.end(), [] (int w) { return w != 0; }))
    {
        juce::Array<juce::var> wraps;
        for (int w : lawWraps)
            wraps.add (w);
        record.setProperty ("nw", wraps);
    }
    // Both lists are sparse: dq holds slot indices, lw holds pairs of slot and weight for partial
    // members only. Weights 1, 0.104 and 0 leave just the pair for slot 1.
    juce::Array<juce::var> dq, lw;
    for (std::size_t s = 0; s < lawDisqualified.size(); ++s)
        if (lawDisqualified[s] != 0)
            dq.add (static_cast<int> (s));
    for (std::size_t s = 0; s < lawInputs.size(); ++s)
        if (lawInputs[s].weight > 0.0 && lawInputs[s].weight < 1.0)
            lw.add (juce::Array<juce::var> { static_cast<int> (s), lawInputs[s].weight });
    if (! dq.isEmpty())
        record.setProperty ("dq", dq);
    if (! lw.isEmpty())
        record.setProperty ("lw", lw);
    if (rampRederivedThisPass)
        record.setProperty ("rw", juce::Array<juce::var> { budgets.rampWidthDb, budgets.rampLatencyHops });
}
} // namespace RezovErizo::Wizard
