/*
 * Writes clock fits into an arrivals object, reads stored "clock_map" entries back and judges
 * whether they share one clock. appendClockRecordFields puts the current stream state into the
 * object; collectUsedClockMapEntries picks entries from the capture records through
 * clockRecordFromEntry; appendAlignmentVerdict judges those. The verdict adds its cut fields to
 * the "clock_map" object that appendClockRecordFields sets, so it has to run afterwards on the
 * same object. Nothing is kept between calls.
 */
#include "wizard/capture_processing/capture_clock_records.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
// Doubles are cut toward zero, so 2.9 reads as 2. Strings, booleans and missing keys read as 0.
int intOr0 (const juce::var& value)
{
    return value.isInt() || value.isInt64() || value.isDouble() ? static_cast<int> (value) : 0;
}

// NaN rather than 0 for a missing number: a sigma of 0 would pass the finite tests and look like a
// perfect fit.
double numberOrNaN (const juce::var& value)
{
    return value.isInt() || value.isInt64() || value.isDouble() ? static_cast<double> (value) : CaptureClockRecord::unknown;
}

// Any text but the two known ones gives -1, which entryFailure refuses as "quality"; "arrival"
// gives 0 and passes there.
int qualityCode (const juce::var& value)
{
    if (! value.isString())
        return -1;
    if (value.toString() == "hardware")
        return 1;
    if (value.toString() == "arrival")
        return 0;
    return -1;
}

// Items that are not numbers are dropped instead of read as 0, because 0 is a real take index. A
// value that is no array gives an empty list.
std::vector<int> intList (const juce::var& value)
{
    std::vector<int> list;
    if (const auto* array = value.getArray())
        for (const auto& item : *array)
            if (item.isInt() || item.isInt64() || item.isDouble())
                list.push_back (static_cast<int> (item));
    return list;
}

// JSON has no NaN or infinity; the void var is written as null, which numberOrNaN turns back into
// NaN.
juce::var finiteOrNull (double value)
{
    return std::isfinite (value) ? juce::var (value) : juce::var();
}

/** The reason one entry fails the alignment, or null when it passes. */
const char* entryFailure (const CaptureClockRecord& e)
{
    // The order of the tests decides which reason is reported: a clock entry with n = 5, a finite
    // row sigma and one step gives "few_stamps", not "steps".
    if (e.method != "clock")
        return "counters";
    if (e.n <= 0 || ! std::isfinite (e.sigmaRowFrames))
        return "no_fit";
    if (e.n <= 10)
        return "few_stamps";
    if (e.steps != 0)
        return "steps";
    if (! e.stepTestRan)
        return "step_test";
    if (e.qualityIn < 0 || e.qualityOut < 0)
        return "quality";
    // A long-baseline cut passes without a disagreement figure. With any other source the figure
    // must be there, so NaN ends in "disagree"; a value equal to the limit still passes.
    if (e.cutSource == "long_baseline")
        return nullptr;
    if (std::isfinite (e.cutDisagreeSigma) && e.cutDisagreeSigma <= cutDisagreeLimitSigma)
        return nullptr;
    return "disagree";
}
} // namespace

void appendClockRecordFields (juce::DynamicObject& object, const ClockRecordInputs& in, bool twoStream)
{
    // Generation 0 means no anchor, so it must not match even a current generation of 0. An anchor
    // of generation 3 with streams now at 4 leaves both the class and the offset null.
    const bool current = in.anchorGeneration != 0 && in.currentGeneration.has_value() && *in.currentGeneration == in.anchorGeneration;

    object.setProperty ("offset_class", current && in.anchorOffsetClass.isNotEmpty() ? juce::var (in.anchorOffsetClass) : juce::var());

    juce::var offset;
    if (current)
    {
        // With two streams only the live clock offset of the same generation counts. The stored
        // anchor offset is no fallback there; the value stays null instead.
        if (twoStream)
        {
            if (in.liveOk && in.liveGeneration == in.anchorGeneration && in.liveMethod == "clock" && std::isfinite (in.liveOffsetFrames))
                offset = in.liveOffsetFrames;
        }
        else if (in.anchorOffsetValid)
        {
            offset = in.anchorOffsetFrames;
        }
    }
    object.setProperty ("stream_offset_frames", offset);

    // Without a pair the "clock_map" key is not set at all; a pair without a usable fit gets an
    // explicit null. appendAlignmentVerdict adds no cut fields in either case.
    if (! in.pair)
        return;
    if (! in.clockFit.has_value() || in.clockFit->pointCount == 0)
    {
        object.setProperty ("clock_map", juce::var());
        return;
    }
    const auto& fit = *in.clockFit;
    const auto& counters = in.counters;
    // The object is reference counted and has no owner until the var at the end takes it, so an
    // early return in between would leak it.
    auto* map = new juce::DynamicObject();
    map->setProperty ("r", fit.rateRatio);
    map->setProperty ("a_frames", fit.offsetFrames);
    map->setProperty ("method", "clock");
    map->setProperty ("residual_frames", fit.residualFrames);
    map->setProperty ("n", static_cast<int> (fit.pointCount));
    map->setProperty ("quality_in", fit.inputAllHardware ? "hardware" : "arrival");
    map->setProperty ("quality_out", fit.outputAllHardware ? "hardware" : "arrival");
    map->setProperty ("steps", in.clockSteps);
    map->setProperty ("xruns_in", static_cast<juce::int64> (counters.xrunsIn));
    // Null keeps an unknown count apart from a measured zero.
    map->setProperty ("xruns_out", counters.xrunsOutKnown ? juce::var (static_cast<juce::int64> (counters.xrunsOut)) : juce::var());
    map->setProperty ("period_in", counters.periodIn);
    map->setProperty ("period_out", counters.periodOut);
    map->setProperty ("discontinuities_in", static_cast<juce::int64> (counters.discontinuitiesIn));
    map->setProperty ("frames_discarded_in", static_cast<juce::int64> (counters.framesDiscardedIn));
    map->setProperty ("latency_frames", fit.latencyFrames.has_value() ? finiteOrNull (*fit.latencyFrames) : juce::var());
    map->setProperty ("offset_basis", "physical_minus_arrival");
    map->setProperty ("ref_ns", static_cast<juce::int64> (fit.referenceTimeNs));
    object.setProperty ("clock_map", juce::var (map));
}

CaptureClockRecord clockRecordFromEntry (const juce::var& entry)
{
    CaptureClockRecord record;
    // Set for whatever entry comes in, even an empty one, so it does not say that the fit is
    // usable. Only the keys read below are restored; ratios, offsets, periods and xrun counts keep
    // their defaults.
    record.valid = true;
    record.epochKey = entry["epoch_key"].toString();
    record.method = entry["method"].toString();
    record.n = intOr0 (entry["n"]);
    record.steps = intOr0 (entry["steps"]);
    record.qualityIn = qualityCode (entry["quality_in"]);
    record.qualityOut = qualityCode (entry["quality_out"]);
    const auto stepTest = entry["step_test_ran"];
    // Only a real boolean true counts; a number 1 reads as a test that did not run.
    record.stepTestRan = stepTest.isBool() && static_cast<bool> (stepTest);
    record.sigmaAFrames = numberOrNaN (entry["sigma_a_frames"]);
    record.sigmaRowFrames = numberOrNaN (entry["sigma_row_frames"]);
    record.cutDisagreeSigma = numberOrNaN (entry["cut_disagree_sigma"]);
    record.cutSource = entry["cut_source"].toString();
    record.takes = intOr0 (entry["takes"]);
    record.excludedTakes = intList (entry["excluded_takes"]);
    return record;
}

// The "used" indices count admitted takes across all entries of a capture. If the first entry has
// 3 takes with take 1 excluded, it covers 0 and 1, and a second with 2 takes covers 2 and 3. A
// used list of [0, 2] keeps both, [0, 1] only the first.
std::vector<CaptureClockRecord> collectUsedClockMapEntries (const juce::var* captureRecords, int count)
{
    std::vector<CaptureClockRecord> kept;
    for (int i = 0; captureRecords != nullptr && i < count; ++i)
    {
        const auto& record = captureRecords[i];
        const auto* map = record["clock_map"].getArray();
        if (map == nullptr)
            continue;
        const auto used = intList (record["used"]);
        int base = 0;
        for (const auto& entry : *map)
        {
            auto clock = clockRecordFromEntry (entry);
            // Excluded indices outside the entry's own takes are ignored, so they cannot lower the
            // admitted count.
            const auto excluded = std::count_if (clock.excludedTakes.begin(), clock.excludedTakes.end(),
                                                 [&clock] (int x) { return x >= 0 && x < clock.takes; });
            const int admitted = clock.takes - static_cast<int> (excluded);
            const bool carriesUsed = std::any_of (used.begin(), used.end(), [base, admitted] (int u) { return u >= base && u < base + admitted; });
            // base stays 0 until an entry admits a take, so the first one that does is kept even
            // when "used" names none of its takes.
            if ((base == 0 && admitted > 0) || carriesUsed)
                kept.push_back (std::move (clock));
            // Advances for skipped entries too, or later ranges would shift; the floor of 0 keeps
            // base from moving backwards.
            base += std::max (admitted, 0);
        }
    }
    return kept;
}

void appendAlignmentVerdict (AlignmentVerdict& out, juce::DynamicObject& object, const std::vector<CaptureClockRecord>& entries)
{
    out = {};
    if (entries.empty())
    {
        out.aligned = false;
        out.reason = "no_fit";
    }
    else
    {
        out.aligned = true;
        out.reason = "ok";
        bool allFinite = true;
        double largest = 0.0;
        for (const auto& entry : entries)
        {
            // The first failure sets the reason, but the loop goes on because the row sigma needs
            // every entry.
            if (const auto* failure = entryFailure (entry); failure != nullptr && out.aligned)
            {
                out.aligned = false;
                out.reason = failure;
            }
            if (std::isfinite (entry.sigmaRowFrames))
                largest = std::max (largest, entry.sigmaRowFrames);
            else
                allFinite = false;
        }
        out.rowSigma = allFinite ? largest : CaptureClockRecord::unknown;

        // Entries fitted on other streams than the position's say nothing about its clock.
        const auto positionEpoch = object.getProperty ("epoch_key").toString();
        // Runs last and replaces any earlier reason, so "epoch" wins over "steps". A position
        // without a key skips this test.
        if (positionEpoch.isNotEmpty())
            for (const auto& entry : entries)
                if (entry.epochKey != positionEpoch)
                {
                    out.aligned = false;
                    out.reason = "epoch";
                    break;
                }
    }

    object.setProperty ("aligned_clock", out.aligned);
    object.setProperty ("aligned_reason", out.reason);

    // Points into the object's own property, so the fields set below need no write back.
    auto* map = object.getProperty ("clock_map").getDynamicObject();
    if (map == nullptr || entries.empty())
        return;

    // The cut fields give the worst case over the entries: smallest n, most steps, largest sigma.
    bool allClock = true, allStepTests = true, sigmaAFinite = true;
    int smallestN = entries.front().n, largestSteps = entries.front().steps;
    // The minus infinity never reaches the output: each entry either raises it or clears
    // sigmaAFinite, which writes null.
    double largestSigmaA = -std::numeric_limits<double>::infinity();
    juce::String cutSource;
    bool anyShortBaseline = false, disagreeFinite = true;
    double largestDisagree = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < entries.size(); ++i)
    {
        const auto& e = entries[i];
        allClock = allClock && e.method == "clock";
        allStepTests = allStepTests && e.stepTestRan;
        smallestN = std::min (smallestN, e.n);
        largestSteps = std::max (largestSteps, e.steps);
        if (std::isfinite (e.sigmaAFrames))
            largestSigmaA = std::max (largestSigmaA, e.sigmaAFrames);
        else
            sigmaAFinite = false;
        // Starts with the first entry's source and gives way once to the first that is not
        // "long_baseline", so one short cut among long ones shows.
        if (i == 0 || (cutSource == "long_baseline" && e.cutSource != "long_baseline"))
            cutSource = e.cutSource;
        if (e.cutSource != "long_baseline")
        {
            anyShortBaseline = true;
            if (std::isfinite (e.cutDisagreeSigma))
                largestDisagree = std::max (largestDisagree, e.cutDisagreeSigma);
            else
                disagreeFinite = false;
        }
    }
    map->setProperty ("cut_method", allClock ? "clock" : "counters");
    map->setProperty ("cut_n", smallestN);
    map->setProperty ("cut_steps", largestSteps);
    map->setProperty ("cut_sigma_a_frames", sigmaAFinite ? juce::var (largestSigmaA) : juce::var());
    map->setProperty ("cut_sigma_row_frames", finiteOrNull (out.rowSigma));
    map->setProperty ("cut_step_test_ran", allStepTests);
    map->setProperty ("cut_source", cutSource);
    // The key is left out when every cut is long-baseline, and null when a short one lacks its
    // figure.
    if (anyShortBaseline)
        map->setProperty ("cut_disagree_sigma", disagreeFinite ? juce::var (largestDisagree) : juce::var());
}
} // namespace RezovErizo::Wizard
