// The records a saved capture leaves: the peak thumbnail, the analysis object with its
// refusal keys, the channel capture record with its clock map, and the diagnostic record's
// JSON sidecar (read back by Python, as the service reads it).

#include "wizard/capture_processing/channel_capture_record.h"
#include "wizard/capture_processing/diag_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace RezovErizo::Testing
{
namespace
{
using namespace Wizard;
using ::testing::ElementsAreArray;

std::vector<std::string> keysOf (const juce::var& object)
{
    std::vector<std::string> keys;
    if (auto* o = object.getDynamicObject())
        for (const auto& property : o->getProperties())
            keys.push_back (property.name.toString().toStdString());
    return keys;
}

juce::AudioBuffer<float> monoBuffer (int samples, float value = 0.0f)
{
    juce::AudioBuffer<float> buffer (1, samples);
    buffer.clear();
    if (value != 0.0f)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (0, i, value);
    return buffer;
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST (PeakThumbnail, OneEntryPerSliceUpToTheBinCountEachTheSlicePeakInThousandths)
{
    const struct
    {
        int samples, bins;
        int entries;
    } sizes[] = { { 100, 360, 100 }, { 10'000'000, 360, 360 }, { 361, 360, 360 }, { 1, 360, 1 } };
    for (const auto& c : sizes)
    {
        SCOPED_TRACE (c.samples);
        EXPECT_EQ (makePeakThumbnail (monoBuffer (c.samples), c.bins).size(), c.entries);
    }

    EXPECT_EQ (makePeakThumbnail (monoBuffer (0), 360).size(), 0);
    EXPECT_EQ (makePeakThumbnail (juce::AudioBuffer<float> (0, 0), 360).size(), 0);

    // 720 samples in 360 slices of two: the larger magnitude, negative ones too, capped at 1000.
    auto buffer = monoBuffer (720);
    buffer.setSample (0, 0, 0.25f);
    buffer.setSample (0, 1, -0.5f);
    buffer.setSample (0, 3, 1.75f);
    buffer.setSample (0, 719, -0.0004f);
    const auto peaks = makePeakThumbnail (buffer, 360);
    ASSERT_EQ (peaks.size(), 360);
    EXPECT_EQ ((int) peaks[0], 500);
    EXPECT_EQ ((int) peaks[1], 1000);
    EXPECT_EQ ((int) peaks[2], 0);
    EXPECT_EQ ((int) peaks[359], 0); // 0.4 rounds to 0
}

TEST (RecordingAnalysisObject, KeysInOrderWithTheBandPeakOnlyWhenFiniteAndTheRefusalOnlyWhenEvaluated)
{
    RecordingAnalysis analysis;
    analysis.valid = true;
    analysis.arrivalSamples = 176.25;
    analysis.snrDb = 61.5;
    EXPECT_THAT (keysOf (buildRecordingAnalysisObject (1, analysis, 48000)),
                 ElementsAreArray ({ "out_ch", "arrival_samples", "snr_db", "clipped", "fs" }));

    analysis.mlpPeakLinear = 0.125;
    analysis.hasRefusal = true;
    analysis.refusal.refusalClass = ArrivalRefusal::unreliable;
    analysis.refusal.refused = true;
    analysis.refusal.hasRule1 = true;
    analysis.refusal.nseg = 1024;
    analysis.refusal.mN = 42;
    analysis.refusal.mR = 260;
    analysis.refusal.hasRule2 = true;
    analysis.refusal.cause = 1;
    analysis.refusal.peakOverSigmaEvent = 30.0;
    analysis.refusal.peakOverSigma = 20.0;
    analysis.refusal.eventOverDelta = 1.5;
    const auto object = buildRecordingAnalysisObject (1, analysis, 48000);
    EXPECT_THAT (keysOf (object), ElementsAreArray ({ "out_ch", "arrival_samples", "snr_db", "clipped", "fs", "mlp_peak_linear", "refused",
                                                      "refusal_class", "refusal_rule_version", "n_up", "lam_v1", "x_crit_v1",
                                                      "peak_over_sigma_v1", "nseg", "m_n", "m_r", "lam_rice", "x_crit",
                                                      "peak_over_sigma", "c_split", "peak_over_sigma_event", "refusal_cause",
                                                      "event_over_delta" }));
    EXPECT_EQ (object["refusal_class"].toString(), "UNRELIABLE");
    EXPECT_EQ (object["refusal_cause"].toString(), "event");
    EXPECT_EQ ((int) object["fs"], 48000);
    EXPECT_EQ ((int) object["m_r"], 260);
}

TEST (RefusalFields, ClassWordsRuleKeysAndANullObject)
{
    const struct
    {
        int refusalClass;
        const char* word;
    } classes[] = { { 0, "OK" }, { 1, "DEAD" }, { 2, "UNRELIABLE" }, { 3, "UNTESTABLE" }, { 7, "UNTESTABLE" }, { -1, "UNTESTABLE" } };
    for (const auto& c : classes)
        EXPECT_STREQ (refusalClassName (c.refusalClass), c.word) << c.refusalClass;

    ArrivalRefusal refusal; // nothing evaluated: the four keys every refusal has
    juce::var object (new juce::DynamicObject());
    appendRefusalFields (object.getDynamicObject(), refusal);
    EXPECT_THAT (keysOf (object), ElementsAreArray ({ "refused", "refusal_class", "refusal_rule_version", "n_up" }));
    EXPECT_EQ ((int) object["refusal_rule_version"], 3);

    refusal.hasRule2 = true; // rule 2 without the event cause
    juce::var second (new juce::DynamicObject());
    appendRefusalFields (second.getDynamicObject(), refusal);
    EXPECT_FALSE (second.hasProperty ("refusal_cause"));
    EXPECT_TRUE (second.hasProperty ("c_split"));
    EXPECT_FALSE (second.hasProperty ("nseg"));

    appendRefusalFields (nullptr, refusal); // nothing to write into
}

CaptureClockRecord clockRecord()
{
    CaptureClockRecord clock;
    clock.epochKey = "3#1#2";
    clock.method = "clock";
    clock.r = 1.00005;
    clock.aFrames = 12.5;
    clock.residualFrames = nan;
    clock.n = 40;
    clock.qualityIn = 1;
    clock.qualityOut = 0;
    clock.takes = 2;
    clock.droppedStepEvents = 1;
    for (int i = 0; i < 5; ++i)
        clock.stepEvents.push_back ({ i == 0 ? 1 : 2, 1000 + i, i == 1 ? nan : 2.0, i, i == 2 });
    clock.excludedTakes = { 1 };
    clock.ratio.acousticSlope = 1.00004;
    clock.ratio.acousticOk = true;
    clock.ratio.clockSlope = 1.00005;
    clock.ratio.decidedSlope = 1.00005;
    clock.ratio.label = "clock";
    clock.sigmaAFrames = 0.3;
    clock.fitSpreads = { 0.4, 1.0e5, nan };
    clock.cutSlopeSource = "clock";
    clock.cutGeometry = { 2.0, 1.0e5, 2.0e5, 1.00004, 0.5, nan };
    return clock;
}

TEST (ClockMapEntry, StepEventsBeyondTheListAreCountedAndNonFiniteValuesAreNull)
{
    const auto entry = buildClockMapEntry (clockRecord());
    EXPECT_THAT (keysOf (entry),
                 ElementsAreArray ({ "epoch_key", "method", "r", "a_frames", "residual_frames", "n", "quality_in", "quality_out", "steps",
                                     "xruns_in", "xruns_out", "period_in", "period_out", "discontinuities_in", "frames_discarded_in", "takes",
                                     "step_events", "excluded_takes", "step_events_dropped", "provisional_events", "ratio_acoustic",
                                     "acoustic_valid", "ratio_clock", "ratio_used", "ratio_method", "clock_r_source", "sigma_a_frames",
                                     "sigma_row_frames", "step_test_ran", "cut_source", "cut_slope_source", "cut_disagree_frames",
                                     "cut_disagree_sigma" }));
    // takes 2: three events listed; the record's own dropped one and the two not listed.
    ASSERT_EQ (entry["step_events"].size(), 3);
    EXPECT_EQ ((int) entry["step_events_dropped"], 3);
    EXPECT_EQ ((int) entry["provisional_events"], 1);
    EXPECT_EQ (entry["step_events"][0]["side"].toString(), "output");
    EXPECT_EQ (entry["step_events"][1]["side"].toString(), "input");
    EXPECT_TRUE (entry["step_events"][1]["size_est"].isVoid());
    EXPECT_TRUE (entry["residual_frames"].isVoid());
    EXPECT_TRUE (entry["xruns_out"].isVoid());
    EXPECT_EQ (entry["quality_in"].toString(), "hardware");
    EXPECT_EQ (entry["quality_out"].toString(), "arrival");

    // Cut slope from the clock: Y = ratio used, D = |acoustic - used| = 1e-5, S = 1e5.
    EXPECT_NEAR ((double) entry["sigma_row_frames"], std::sqrt (0.16 + 1.0), 1e-6);
    // (used - r) k1 + c0 - (used - r2) k2 = 0 + 2 - 1e-5 * 2e5 = 0.
    EXPECT_NEAR ((double) entry["cut_disagree_frames"], 0.0, 1e-6);
    EXPECT_NEAR ((double) entry["cut_disagree_sigma"], 0.0, 1e-6);

    auto known = clockRecord();
    known.xrunsOut = 4;
    known.truncatedFrames = 7;
    known.cutGeometry[ClockRecordSlots::disagreeSigma] = 2.5; // the record's own value wins
    known.stepEvents.resize (2);
    known.droppedStepEvents = 0;
    const auto second = buildClockMapEntry (known);
    EXPECT_EQ ((int) second["xruns_out"], 4);
    EXPECT_EQ ((int) second["truncated_frames"], 7);
    EXPECT_FALSE (second.hasProperty ("head_truncated_frames"));
    EXPECT_FALSE (second.hasProperty ("step_events_dropped"));
    EXPECT_DOUBLE_EQ ((double) second["cut_disagree_sigma"], 2.5);
}

TEST (ClockMapEntry, RowSigmaOfAnAcousticCutSlopeCountsOnlyTheRatioExcessOverItsFloor)
{
    auto clock = clockRecord();
    clock.cutSlopeSource = "acoustic";
    clock.r = 1.0 + 2.0e-6;
    clock.ratio.decidedSlope = 1.0;
    clock.fitSpreads = { 0.4, 1.0e5, 1.0e-6 };
    // E = (2e-6)^2 - (4.9e-13 + 1e-12) = 2.51e-12; sqrt((S sqrt E)^2 + 0.3^2 + (7e-7 S)^2).
    const double expected = std::sqrt (1.0e10 * 2.51e-12 + 0.09 + 0.0049);
    EXPECT_NEAR ((double) buildClockMapEntry (clock)["sigma_row_frames"], expected, 1e-9);

    clock.r = 1.0 + 5.0e-7; // within the floor: only the offset and floor terms
    EXPECT_NEAR ((double) buildClockMapEntry (clock)["sigma_row_frames"], std::sqrt (0.09 + 0.0049), 1e-9);
}

TEST (ChannelCaptureRecord, KeysInOrderAndWhatTheHeaderDecides)
{
    MultiTakeCombineResult combine;
    combine.mode = "percell";
    combine.certified = true;
    combine.combineSet = { 0, 1 };
    combine.excisedPerTake = { 3, 4 };
    combine.holes = 2;
    CaptureRecordHeader header;
    header.slot = 1;
    header.out_ch = 3;
    header.takes_captured = 2;
    header.escalationReasons = { "refusal", nullptr };
    const auto record = buildChannelCaptureRecord (combine, header);
    EXPECT_THAT (keysOf (record),
                 ElementsAreArray ({ "position_stable_id", "parked_channel", "slot", "out_ch", "is_sub", "mode", "certified", "reanchor_failed",
                                     "silence_invalid", "used", "silence_zero_takes", "takes_captured", "takes_used", "escalated",
                                     "contaminated", "drift_ppm", "escalate_suggested", "escalation_reason", "refusal_class",
                                     "pos_floor_pairs_pooled", "pos_floor_pairs_total", "proj_skip_unsupported", "proj_skip_gap",
                                     "proj_skip_lundeby", "proj_skip_anchorwindow", "percell" }));
    EXPECT_EQ ((int) record["takes_used"], 2);
    EXPECT_FALSE ((bool) record["escalated"]);
    EXPECT_FALSE ((bool) record["contaminated"]);
    EXPECT_TRUE (record["drift_ppm"].isVoid());
    EXPECT_TRUE (record["refusal_class"].isVoid());
    ASSERT_EQ (record["escalation_reason"].size(), 1);
    EXPECT_EQ (record["percell"]["holes"].toString(), "2");
    EXPECT_EQ (record["percell"]["excised_per_take"].size(), 2);

    combine.estimator = "va";
    combine.certified = false;
    combine.integrities.push_back (clockRecord());
    header.takes_captured = 4;
    header.driftPresent = true;
    header.driftPpm = 50.1;
    header.refusalClassText = "OK";
    const auto second = buildChannelCaptureRecord (combine, header);
    EXPECT_EQ (second["estimator"].toString(), "va");
    EXPECT_TRUE ((bool) second["escalated"]);
    EXPECT_TRUE ((bool) second["contaminated"]);
    EXPECT_DOUBLE_EQ ((double) second["drift_ppm"], 50.1);
    EXPECT_EQ (second["refusal_class"].toString(), "OK");
    ASSERT_EQ (second["clock_map"].size(), 1);
    EXPECT_EQ (second["clock_map"][0]["epoch_key"].toString(), "3#1#2");
}

TEST (DiagRecordSidecar, DispositionWordsAndBaseName)
{
    const struct
    {
        int disposition;
        const char* word;
    } words[] = { { -1, "accepted" }, { 0, "accepted" }, { 1, "geo_level_gate" }, { 2, "geo_autotrim_probe" }, { 3, "geo_retune_discard" },
                  { 4, "geo_reanchor_reject" }, { 5, "geo_refusal_stop" }, { 6, "listening_malformed" }, { 7, "listening_position_abort" },
                  { 8, "listening_grid_exhausted" }, { 9, "accepted" } };
    for (const auto& c : words)
        EXPECT_STREQ (diagDispositionWord (c.disposition), c.word) << c.disposition;

    DiagRecord record;
    record.startMs = -5;
    record.sequence = 12;
    EXPECT_EQ (diagRecordBaseName (record), "0_12");
}

TEST (DiagRecordSidecar, PythonReadsTheKeysInOrderAndTheWallClockAsAnIsoTime)
{
    DiagRecord record;
    record.kind = "listening";
    record.startMs = 1767000000123;
    record.sequence = 4;
    record.disposition = 6;
    record.wallClock = diagWallClock (juce::Time::getCurrentTime());
    record.generation = "v2";
    record.takeTotal = 358400;
    record.takeResult ([] {
        MultiTakeCombineResult combine;
        combine.mode = "percell";
        combine.estimator = "vb";
        return combine;
    }());
    record.hasBandHighPass = true;
    record.bandHighPassHz = 200.0;

    const auto folder = juce::File::createTempFile ("diag_record");
    ASSERT_TRUE (folder.createDirectory());
    const auto sidecar = folder.getChildFile ("record.json");
    ASSERT_TRUE (sidecar.replaceWithText (juce::JSON::toString (diagRecordJson (record))));
    const auto script = folder.getChildFile ("read.py");
    ASSERT_TRUE (script.replaceWithText (
        "import json, sys, datetime\n"
        "r = json.load(open(sys.argv[1]))\n"
        "datetime.datetime.fromisoformat(r['wall_clock'])\n"
        "print(','.join(r.keys()))\n"
        "print(','.join(r['result'].keys()))\n"
        "print(r['disposition'], r['profile']['generation'], r['profile']['total'], r['band_hpf']['applied'])\n"));

    juce::ChildProcess python;
    ASSERT_TRUE (python.start (juce::StringArray { "/usr/bin/python3", script.getFullPathName(), sidecar.getFullPathName() }));
    const auto output = python.readAllProcessOutput();
    EXPECT_EQ (python.getExitCode(), 0u) << output;
    const auto lines = juce::StringArray::fromLines (output.trim());
    ASSERT_EQ (lines.size(), 3) << output;
    EXPECT_EQ (lines[0], "schema_version,kind,disposition,proc_epoch_ms,capture_seq,wall_clock,stream_start,fs,take_total,start_silence,"
                         "profile,capture_samples,k_takes,takes_before,takes_after,round_seq,retry_round,geo_row_generation,"
                         "geo_remeasure_generation,output_gain,physical_channel,parked_channel,position_stable_id,slot,server_name,"
                         "result,band_hpf");
    EXPECT_EQ (lines[1], "mode,estimator,used,certified,reanchor_failed,silence_invalid,silence_zero_takes,escalate_suggested,percell,drift");
    EXPECT_EQ (lines[2], "listening_malformed v2 358400 False");
    folder.deleteRecursively();

    DiagRecord plain; // no result and no band high-pass: neither key
    const auto json = diagRecordJson (plain);
    EXPECT_FALSE (json.hasProperty ("result"));
    EXPECT_FALSE (json.hasProperty ("band_hpf"));
}
} // namespace
} // namespace RezovErizo::Testing
