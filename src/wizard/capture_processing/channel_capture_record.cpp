/*
 * Builds the records of a channel's capture as juce::var trees: the combine result with its clock
 * entries, the analysis of one recording with its refusal fields, and a peak thumbnail.
 * buildChannelCaptureRecord calls buildClockMapEntry once per integrity, which derives the row
 * sigma and the cut disagreement on the way. The key names are a contract: clockRecordFromEntry
 * and collectUsedClockMapEntries look them up by text, and a renamed key would read there as
 * missing. The functions share no state.
 */
#include "wizard/capture_processing/channel_capture_record.h"

#include "wizard/capture_processing/diag_record.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// The clock ratio is trusted to 0.7 ppm at best; its square is the variance floor.
constexpr double ratioFloor = 7e-7;
// Has to stay the square of ratioFloor; change both together.
constexpr double ratioFloorSquared = 4.9e-13;

juce::var finiteOrNull (double value)
{
    return std::isfinite (value) ? juce::var (value) : juce::var();
}

// The var owns the object, so the raw pointers the builders take from it hold only as long as the
// var lives.
juce::var newObject()
{
    return juce::var (new juce::DynamicObject());
}

const char* qualityName (int code)
{
    return code == 1 ? "hardware" : "arrival";
}

// The uncertainty of a row, in frames: a fixed part and a slope error multiplied by the row's
// span, added as squares. Outside the acoustic case, sigma0 = 0.3, d = 1e-6 and span = 400000 give
// a slope part of 0.4 and a result of 0.5.
double sigmaRowFrames (const CaptureClockRecord& clock)
{
    using namespace ClockRecordSlots;
    const double sigma0 = clock.fitSpreads[rowFloor];
    const double span = clock.fitSpreads[rowSpan];
    const double sigmaR = clock.fitSpreads[ratioSigma];
    const double used = clock.ratio.decidedSlope;
    const double acoustic = clock.ratio.acousticSlope;
    if (clock.cutSlopeSource != "acoustic")
    {
        // y is the slope to compare against. For "clock" it equals the decided slope, so only the
        // acoustic one can open a gap; for other sources it is the fit's r.
        const double y = clock.cutSlopeSource == "clock" ? used : clock.r;
        // The larger of the two gaps counts; an acoustic slope that was not measured adds none.
        const double d = std::max (std::abs (used - y), std::isfinite (acoustic) ? std::abs (acoustic - y) : 0.0);
        return std::sqrt (sigma0 * sigma0 + (d * span) * (d * span));
    }
    // The part of the slope difference that uncertainty alone explains. Only what exceeds it
    // counts as a real mismatch.
    const double floor = ratioFloorSquared + (std::isfinite (sigmaR) ? sigmaR * sigmaR : 0.0);
    const double excess = (clock.r - used) * (clock.r - used) - floor;
    // A difference within the floor, or a NaN, gives 0 here, which also keeps the root off
    // negative values. For r - used = 1e-6 and no sigmaR, 1e-12 - 4.9e-13 leaves 5.1e-13, a root
    // of about 7.14e-7.
    const double rootExcess = excess > 0.0 ? std::sqrt (excess) : 0.0;
    const double a = clock.sigmaAFrames;
    // The ratio floor is added back, so a perfect slope match still grows with the span. With the
    // numbers above, a = 0 and a span of 1000000, 0.51 + 0.49 gives 1 frame. A NaN offset sigma
    // makes the whole result NaN.
    return std::sqrt ((span * rootExcess) * (span * rootExcess) + a * a + (ratioFloor * span) * (ratioFloor * span));
}
} // namespace

// Unlisted codes fall to "UNTESTABLE", so the result is never null.
const char* refusalClassName (int refusalClass) noexcept
{
    switch (refusalClass)
    {
        case ArrivalRefusal::ok: return "OK";
        case ArrivalRefusal::dead: return "DEAD";
        case ArrivalRefusal::unreliable: return "UNRELIABLE";
        default: return "UNTESTABLE";
    }
}

void appendRefusalFields (juce::DynamicObject* object, const ArrivalRefusal& refusal)
{
    if (object == nullptr)
        return;
    object->setProperty ("refused", refusal.refused);
    object->setProperty ("refusal_class", refusalClassName (refusal.refusalClass));
    object->setProperty ("refusal_rule_version", 3);
    object->setProperty ("n_up", refusal.nUp);
    // Each group of figures is written only when its flag or count says it exists; a missing key
    // means there is no figure, not a zero.
    if (refusal.hasRule1)
    {
        object->setProperty ("lam_v1", refusal.lamV1);
        object->setProperty ("x_crit_v1", refusal.xCritV1);
        object->setProperty ("peak_over_sigma_v1", refusal.peakOverSigmaV1);
    }
    if (refusal.nseg > 0)
    {
        object->setProperty ("nseg", refusal.nseg);
        object->setProperty ("m_n", refusal.mN);
        object->setProperty ("m_r", refusal.mR);
    }
    if (refusal.hasRule2)
    {
        object->setProperty ("lam_rice", refusal.lamRice);
        object->setProperty ("x_crit", refusal.xCrit);
        object->setProperty ("peak_over_sigma", refusal.peakOverSigma);
        object->setProperty ("c_split", refusal.cSplit);
        object->setProperty ("peak_over_sigma_event", refusal.peakOverSigmaEvent);
        // The cause is written only together with the rule 2 figures, and only for code 1.
        if (refusal.cause == 1)
        {
            object->setProperty ("refusal_cause", "event");
            object->setProperty ("event_over_delta", refusal.eventOverDelta);
        }
    }
}

juce::var buildRecordingAnalysisObject (int channel, const RecordingAnalysis& analysis, int roundedRate)
{
    auto result = newObject();
    auto* o = result.getDynamicObject();
    o->setProperty ("out_ch", channel);
    o->setProperty ("arrival_samples", analysis.arrivalSamples);
    o->setProperty ("snr_db", analysis.snrDb);
    o->setProperty ("clipped", analysis.clipped);
    o->setProperty ("fs", roundedRate);
    // An unmeasured peak leaves the key out, where the clock entries write null.
    if (std::isfinite (analysis.mlpPeakLinear))
        o->setProperty ("mlp_peak_linear", analysis.mlpPeakLinear);
    if (analysis.hasRefusal)
        appendRefusalFields (o, analysis.refusal);
    return result;
}

juce::var buildClockMapEntry (const CaptureClockRecord& clock)
{
    using namespace ClockRecordSlots;
    auto result = newObject();
    auto* o = result.getDynamicObject();
    o->setProperty ("epoch_key", clock.epochKey);
    o->setProperty ("method", clock.method);
    o->setProperty ("r", finiteOrNull (clock.r));
    o->setProperty ("a_frames", finiteOrNull (clock.aFrames));
    o->setProperty ("residual_frames", finiteOrNull (clock.residualFrames));
    o->setProperty ("n", clock.n);
    o->setProperty ("quality_in", qualityName (clock.qualityIn));
    o->setProperty ("quality_out", qualityName (clock.qualityOut));
    o->setProperty ("steps", clock.steps);
    o->setProperty ("xruns_in", (juce::int64) clock.xrunsIn);
    o->setProperty ("xruns_out", clock.xrunsOut.has_value() ? juce::var ((juce::int64) *clock.xrunsOut) : juce::var());
    o->setProperty ("period_in", clock.periodIn);
    o->setProperty ("period_out", clock.periodOut);
    o->setProperty ("discontinuities_in", (juce::int64) clock.discontinuitiesIn);
    o->setProperty ("frames_discarded_in", (juce::int64) clock.framesDiscardedIn);
    o->setProperty ("takes", clock.takes);

    // A capture lists a few step events; the rest are only counted.
    const auto listLimit = (std::size_t) std::max (1, clock.takes) + 1;
    const auto listed = std::min (clock.stepEvents.size(), listLimit);
    juce::Array<juce::var> events;
    int provisional = 0;
    for (std::size_t i = 0; i < listed; ++i)
    {
        const auto& e = clock.stepEvents[i];
        auto event = newObject();
        auto* eo = event.getDynamicObject();
        eo->setProperty ("side", e.side == 1 ? "output" : "input");
        eo->setProperty ("host_time", (juce::int64) e.hostTimeNs);
        eo->setProperty ("size_est", finiteOrNull (e.sizeEstimate));
        eo->setProperty ("take", e.take);
        events.add (event);
        // Counts listed events only; a provisional event beyond the limit shows up just in the
        // dropped count.
        provisional += e.provisional ? 1 : 0;
    }
    o->setProperty ("step_events", events);
    o->setProperty ("excluded_takes", intVarArray (clock.excludedTakes));
    // Adds events dropped before this point to those cut by the limit: 6 events with 3 takes list
    // 4 and add 2.
    const auto dropped = (juce::int64) clock.droppedStepEvents + (juce::int64) (clock.stepEvents.size() - listed);
    if (dropped > 0)
        o->setProperty ("step_events_dropped", dropped);
    if (provisional > 0)
        o->setProperty ("provisional_events", provisional);

    o->setProperty ("ratio_acoustic", finiteOrNull (clock.ratio.acousticSlope));
    o->setProperty ("acoustic_valid", clock.ratio.acousticOk);
    o->setProperty ("ratio_clock", finiteOrNull (clock.ratio.clockSlope));
    o->setProperty ("ratio_used", finiteOrNull (clock.ratio.decidedSlope));
    o->setProperty ("ratio_method", clock.ratio.label);
    o->setProperty ("clock_r_source", clock.clockRSource);
    o->setProperty ("sigma_a_frames", finiteOrNull (clock.sigmaAFrames));
    // Computed here from the fit's parts. When a part it needs is NaN the key becomes null, and
    // entryFailure later reports such an entry as "no_fit".
    o->setProperty ("sigma_row_frames", finiteOrNull (sigmaRowFrames (clock)));
    o->setProperty ("step_test_ran", clock.stepTestRan);
    o->setProperty ("cut_source", clock.cutSource);
    o->setProperty ("cut_slope_source", clock.cutSlopeSource);

    const auto& cut = clock.cutGeometry;
    const double used = clock.ratio.decidedSlope;
    // The distance in frames between two lines, each corrected to the decided slope. If that slope
    // equals both r and cut[r2], only cut[c0] remains. With used - r = 1e-6, k1 = 100000, c0 = 0.5
    // and used equal to r2, it is 0.1 + 0.5 = 0.6.
    const double disagreeFrames = (used - clock.r) * cut[k1] + cut[c0] - (used - cut[r2]) * cut[k2];
    o->setProperty ("cut_disagree_frames", finiteOrNull (disagreeFrames));
    double sigma = cut[disagreeSigma];
    // A finite stored sigma wins. Otherwise the distance is divided by the combined uncertainty:
    // 0.6 frames with sigmas 0.3 and 0.4 and k1 = k2 gives 0.6 / 0.5 = 1.2. A zero divisor gives
    // infinity or NaN, so null is written. entryFailure holds this figure against
    // cutDisagreeLimitSigma.
    if (! std::isfinite (sigma))
    {
        const double slopeGap = (cut[k2] - cut[k1]) * ratioFloor;
        sigma = std::abs (disagreeFrames)
                        / std::sqrt (clock.sigmaAFrames * clock.sigmaAFrames + cut[sigmaC] * cut[sigmaC] + slopeGap * slopeGap);
    }
    o->setProperty ("cut_disagree_sigma", finiteOrNull (sigma));
    if (clock.truncatedFrames != 0)
        o->setProperty ("truncated_frames", (juce::int64) clock.truncatedFrames);
    if (clock.headTruncatedFrames != 0)
        o->setProperty ("head_truncated_frames", (juce::int64) clock.headTruncatedFrames);
    return result;
}

juce::var buildChannelCaptureRecord (const MultiTakeCombineResult& combine, const CaptureRecordHeader& header)
{
    auto result = newObject();
    auto* o = result.getDynamicObject();
    o->setProperty ("position_stable_id", header.position_stable_id);
    o->setProperty ("parked_channel", header.parked_channel);
    o->setProperty ("slot", header.slot);
    o->setProperty ("out_ch", header.out_ch);
    o->setProperty ("is_sub", header.is_sub);
    o->setProperty ("mode", juce::String (combine.mode));
    if (! combine.estimator.empty())
        o->setProperty ("estimator", juce::String (combine.estimator));
    o->setProperty ("certified", combine.certified);
    o->setProperty ("reanchor_failed", combine.reanchorFailed);
    o->setProperty ("silence_invalid", combine.silenceInvalid);
    o->setProperty ("used", intVarArray (combine.combineSet));
    o->setProperty ("silence_zero_takes", intVarArray (combine.silenceZeroTakes));
    o->setProperty ("takes_captured", header.takes_captured);
    o->setProperty ("takes_used", (int) combine.combineSet.size());
    // Derived from the number of takes alone: the third take makes a capture escalated, whatever
    // the reasons list holds.
    o->setProperty ("escalated", header.takes_captured >= 3);
    o->setProperty ("contaminated", ! combine.certified);
    o->setProperty ("drift_ppm", header.driftPresent ? juce::var (header.driftPpm) : juce::var());
    o->setProperty ("escalate_suggested", combine.escalateSuggested);
    // Empty reason slots are skipped; the key is written even when no reason remains.
    juce::Array<juce::var> reasons;
    for (const auto* reason : header.escalationReasons)
        if (reason != nullptr)
            reasons.add (juce::String (reason));
    o->setProperty ("escalation_reason", reasons);
    o->setProperty ("refusal_class", header.refusalClassText != nullptr ? juce::var (header.refusalClassText) : juce::var());
    o->setProperty ("pos_floor_pairs_pooled", combine.pairsLanesPooled);
    o->setProperty ("pos_floor_pairs_total", combine.pairsLanesConsulted);
    o->setProperty ("proj_skip_unsupported", combine.projSkipUnsupported);
    o->setProperty ("proj_skip_gap", combine.projSkipGap);
    o->setProperty ("proj_skip_lundeby", combine.projSkipLundeby);
    o->setProperty ("proj_skip_anchorwindow", combine.projSkipAnchorWindow);

    auto percell = newObject();
    auto* p = percell.getDynamicObject();
    p->setProperty ("holes", combine.holes);
    p->setProperty ("excised_cells", combine.excisedCells);
    p->setProperty ("excised_lf", combine.excisedLf);
    p->setProperty ("excised_mf", combine.excisedMf);
    p->setProperty ("excised_hf", combine.excisedHf);
    p->setProperty ("excised_largest_cluster", combine.excisedLargestCluster);
    p->setProperty ("excised_per_take", intVarArray (combine.excisedPerTake));
    o->setProperty ("percell", percell);

    // Without integrities the key is absent, and collectUsedClockMapEntries passes over the
    // record. The entries keep their order because that function counts take indices across them.
    if (! combine.integrities.empty())
    {
        juce::Array<juce::var> clockMap;
        for (const auto& clock : combine.integrities)
            clockMap.add (buildClockMapEntry (clock));
        o->setProperty ("clock_map", clockMap);
    }
    return result;
}

// Each bin holds the largest magnitude of the first channel in thousandths, from 0 to 1000. An
// empty buffer or a bin count below 1 gives an empty array.
juce::var makePeakThumbnail (const juce::AudioBuffer<float>& buffer, int bins)
{
    const int n = buffer.getNumSamples();
    juce::Array<juce::var> peaks;
    if (buffer.getNumChannels() < 1 || n < 1 || bins < 1)
        return peaks;
    // Never more bins than samples, so a short buffer returns fewer peaks than asked for.
    const int count = std::min (n, bins);
    const float* x = buffer.getReadPointer (0);
    peaks.ensureStorageAllocated (count);
    for (int i = 0; i < count; ++i)
    {
        // The product is taken in 64 bits, as i * n can exceed an int in a long recording. 10
        // samples in 4 bins split at 0, 2, 5, 7 and 10, without gaps or overlaps.
        const auto start = (int) ((std::int64_t) i * n / count);
        auto end = (int) ((std::int64_t) (i + 1) * n / count);
        if (end <= start)
            end = start + 1;
        end = std::min (end, n);
        // A NaN sample loses the comparison in std::max and leaves the peak unchanged.
        float m = 0.0f;
        for (int k = start; k < end; ++k)
            m = std::max (m, std::abs (x[k]));
        // Under the default rounding mode a peak of 0.0625 scales to 62.5 and becomes 62. Peaks
        // above full scale are held at 1000 by the clamp.
        const double scaled = std::nearbyint ((double) m * 1000.0); // ties to even
        peaks.add ((int) std::clamp (scaled, 0.0, 1000.0));
    }
    return peaks;
}
} // namespace RezovErizo::Wizard
