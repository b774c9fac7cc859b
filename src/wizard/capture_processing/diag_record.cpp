/*
 * Carries a capture's diagnostics from the combine to the JSON sidecar. takeResult copies the
 * combine's verdict into the record and turns on its result block; takeFinalDiagRecords later
 * splits the pending list and stamps the records whose fate is known; diagRecordJson turns a
 * record into an object, using diagDispositionWord for the outcome and intVarArray for the lists.
 * The functions keep no state of their own, so a record can be written more than once, before and
 * after its disposition is set.
 */
#include "wizard/capture_processing/diag_record.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
juce::var intVarArray (const std::vector<int>& values)
{
    juce::Array<juce::var> out;
    for (const auto v : values)
        out.add (v);
    return out;
}

// Leaves the drift and high-pass fields alone, so whoever fills the record sets those separately.
// Calling it again replaces the earlier result, lists included.
void DiagRecord::takeResult (const MultiTakeCombineResult& combine)
{
    hasResult = true;
    mode = combine.mode;
    used = combine.combineSet;
    certified = combine.certified;
    reanchorFailed = combine.reanchorFailed;
    silenceInvalid = combine.silenceInvalid;
    silenceZeroTakes = combine.silenceZeroTakes;
    holes = combine.holes;
    excisedCells = combine.excisedCells;
    excisedLf = combine.excisedLf;
    excisedMf = combine.excisedMf;
    excisedHf = combine.excisedHf;
    excisedLargestCluster = combine.excisedLargestCluster;
    excisedPerTake.assign (combine.excisedPerTake.begin(), combine.excisedPerTake.end());
    estimator = combine.estimator;
    escalateSuggested = combine.escalateSuggested;
}

// One pass parts the list in two and keeps the order in both. With dispositions A -1, B 3 and C
// -1, a call with 5 that picks A and B returns A as 5 and B still as 3, and leaves C pending as
// -1.
std::vector<DiagRecord> takeFinalDiagRecords (std::vector<DiagRecord>& pending, int disposition,
                                              const std::function<bool (const DiagRecord&)>& isFinal)
{
    std::vector<DiagRecord> kept, taken;
    for (auto& record : pending)
    {
        if (! isFinal (record))
        {
            kept.push_back (std::move (record));
            continue;
        }
        // Only a negative value counts as unset: a record already marked accepted (0) keeps that,
        // whatever this call passes.
        if (record.disposition < 0)
            record.disposition = disposition;
        taken.push_back (std::move (record));
    }
    // Waits until the loop ends, because the loop walks pending itself; by now its elements are
    // moved-from.
    pending = std::move (kept);
    return taken;
}

const char* diagDispositionWord (int disposition) noexcept
{
    switch (disposition)
    {
        case DiagDisposition::geoLevelGate: return "geo_level_gate";
        case DiagDisposition::geoAutoTrimProbe: return "geo_autotrim_probe";
        case DiagDisposition::geoRetuneDiscard: return "geo_retune_discard";
        case DiagDisposition::geoReanchorReject: return "geo_reanchor_reject";
        case DiagDisposition::geoRefusalStop: return "geo_refusal_stop";
        case DiagDisposition::listeningMalformed: return "listening_malformed";
        case DiagDisposition::listeningPositionAbort: return "listening_position_abort";
        case DiagDisposition::listeningGridExhausted: return "listening_grid_exhausted";
        // Covers 0 and also the unset -1, so a sidecar written while the record is still pending
        // already reads as accepted.
        default: return "accepted";
    }
}

juce::String diagRecordBaseName (const DiagRecord& record)
{
    // Start -1 with sequence 7 gives "0_7", which keeps a minus sign out of the name.
    return juce::String (std::max<juce::int64> (0, record.startMs)) + "_" + juce::String (std::max (0, record.sequence));
}

juce::String diagWallClock (juce::Time time)
{
    // juce::Time::toISO8601 writes the local time with milliseconds and the offset ("Z" at UTC).
    return time.toISO8601 (true);
}

juce::var diagRecordJson (const DiagRecord& r)
{
    namespace K = DiagRecordKeys;
    // The var holds a counted reference to the object, so the raw pointer o stays valid while
    // result lives; the nested objects below work alike.
    juce::var result (new juce::DynamicObject());
    auto* o = result.getDynamicObject();
    o->setProperty (K::schemaVersion, 1);
    o->setProperty (K::kind, r.kind);
    o->setProperty (K::disposition, diagDispositionWord (r.disposition));
    o->setProperty (K::procEpochMs, (juce::int64) r.startMs);
    o->setProperty (K::captureSeq, r.sequence);
    o->setProperty (K::wallClock, r.wallClock);
    // The cast matters where std::int64_t is long: juce::var takes int and juce::int64 (long
    // long), and a plain long would be ambiguous.
    o->setProperty (K::streamStart, (juce::int64) r.streamStart);
    o->setProperty (K::fs, r.fs);
    o->setProperty (K::takeTotal, r.takeTotal);
    o->setProperty (K::startSilence, r.startSilence);
    juce::var profile (new juce::DynamicObject());
    profile.getDynamicObject()->setProperty ("generation", r.generation);
    profile.getDynamicObject()->setProperty ("total", r.takeTotal);
    o->setProperty (K::profile, profile);
    o->setProperty (K::captureSamples, r.captureSamples);
    o->setProperty (K::kTakes, r.kTakes);
    o->setProperty (K::takesBefore, r.takesBefore);
    o->setProperty (K::takesAfter, r.takesAfter);
    o->setProperty (K::roundSeq, r.roundSeq);
    o->setProperty (K::retryRound, r.retryRound);
    o->setProperty (K::geoRowGeneration, r.geoRowGeneration);
    o->setProperty (K::geoRemeasureGeneration, r.geoRemeasureGeneration);
    o->setProperty (K::outputGain, r.outputGain);
    o->setProperty (K::physicalChannel, r.physicalChannel);
    o->setProperty (K::parkedChannel, r.parkedChannel);
    o->setProperty (K::positionStableId, r.positionStableId);
    o->setProperty (K::slot, r.slot);
    o->setProperty (K::serverName, r.serverName);

    // Without a combine result the whole key is missing instead of holding zeros, so a reader can
    // tell "not judged" from "judged with nothing excised". The drift values sit inside this block
    // and go missing with it.
    if (r.hasResult)
    {
        juce::var res (new juce::DynamicObject());
        auto* ro = res.getDynamicObject();
        ro->setProperty ("mode", juce::String (r.mode));
        if (! r.estimator.empty())
            ro->setProperty ("estimator", juce::String (r.estimator));
        ro->setProperty ("used", intVarArray (r.used));
        ro->setProperty ("certified", r.certified);
        ro->setProperty ("reanchor_failed", r.reanchorFailed);
        ro->setProperty ("silence_invalid", r.silenceInvalid);
        ro->setProperty ("silence_zero_takes", intVarArray (r.silenceZeroTakes));
        ro->setProperty ("escalate_suggested", r.escalateSuggested);
        juce::var percell (new juce::DynamicObject());
        auto* p = percell.getDynamicObject();
        p->setProperty ("holes", r.holes);
        p->setProperty ("excised_cells", r.excisedCells);
        p->setProperty ("excised_lf", r.excisedLf);
        p->setProperty ("excised_mf", r.excisedMf);
        p->setProperty ("excised_hf", r.excisedHf);
        p->setProperty ("excised_largest_cluster", r.excisedLargestCluster);
        p->setProperty ("excised_per_take", intVarArray (r.excisedPerTake));
        ro->setProperty ("percell", percell);
        juce::var drift (new juce::DynamicObject());
        drift.getDynamicObject()->setProperty ("mode", r.driftMode);
        drift.getDynamicObject()->setProperty ("valid", r.driftValid);
        drift.getDynamicObject()->setProperty ("ppm", r.driftPpm);
        ro->setProperty ("drift", drift);
        o->setProperty (K::result, res);
    }
    if (r.hasBandHighPass)
    {
        juce::var hpf (new juce::DynamicObject());
        auto* h = hpf.getDynamicObject();
        h->setProperty ("type", "butterworth");
        h->setProperty ("order", r.bandHighPassOrder);
        h->setProperty ("fc_hz", r.bandHighPassHz);
        // The archived audio is the copy taken before the dispatcher filters the capture.
        h->setProperty ("applied", false);
        o->setProperty (K::bandHpf, hpf);
    }
    return result;
}
} // namespace RezovErizo::Wizard
