/*
 * Steps a nearfield row through its plays and decides, for each finished capture, whether to keep
 * it, repeat it at another level or give the row up. startPlay sets gain and sweep, starts the
 * capture and the poll; playCaptured then runs the first sweep's level gate, the trim probe, the
 * high-pass filter and the commit or save, in that order. An engine error goes through
 * handleEngineError instead. The repeats share one way back, startAutoTrimResweep, and one
 * counter, trimSweepCount, so probes and clip restarts use up the same budget. Clearing
 * geoRowInProgress is what stops late continuations.
 */
#include "wizard/geometry_rows/geo_row_capture.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/geo_capture_names.h"
#include "wizard/capture_processing/geo_level_gate.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/clock/start_offset_state.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// A nearfield row's plays: each play's start, the first sweep's gate, the cross plays' trims,
// what a capture engine error does, and the row's state back to no row. Message thread.

namespace
{
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

juce::String dB (double value)
{
    // One decimal place, so -12.34 is logged as -12.3.
    return juce::String (value, 1);
}

// Limits the probes, the clip restarts and the start-offset level steps. Several log and detail
// texts spell the 4 out, so they must change with it.
constexpr int geoSweepBudget = 4;
// About 30 polls a second.
constexpr int geoPollIntervalMs = 33;

// Dispositions of pending diagnostic records.
constexpr int dispositionAccepted = 0;
constexpr int dispositionGeoLevelGate = 1;
constexpr int dispositionGeoAutoTrimProbe = 2;
constexpr int dispositionRetuneDiscard = 3;

// Start-offset outcomes written here.
constexpr int startOffsetClockCheck = 5;
// Wherever an outcome is set here, it and its detail are written before the row is rolled back.
constexpr int startOffsetClipped = 7;
constexpr int startOffsetNoSignal = 8;
constexpr int startOffsetFailed = 11;
} // namespace

GeoRowCapture::GeoRowCapture (Host& hostToUse, GeometryRows& geometryToUse, StartOffsetState& startOffsetToUse)
    : host (hostToUse), geometry (geometryToUse), startOffset (startOffsetToUse)
{
}

// The trim table is indexed by output channel, not by play index. The parked channel is fixed at 0
// dB whatever the table holds, and a channel without an entry gets the floor, the lowest trim the
// cross limit allows.
float GeoRowCapture::currentTrimDb (int channel) const
{
    if (channel == row.geoParkedChannel)
        return 0.0f;
    if (channel >= 0 && channel < (int) row.geoPlayTrimDb.size())
        return row.geoPlayTrimDb[(size_t) channel];
    return geoTrimFloorDb (row.geoCrossLimitDb);
}

// Plays the entry at geoPlayIndex, or finishes the row when the index is past the end. Callers
// advance the index first. The play's state must be complete before the capture starts, because
// re-sweeps reuse the plan and playCaptured reads the low edge.
void GeoRowCapture::startPlay()
{
    auto& c = row;
    auto& g = geometry.play();
    // A continuation that arrives after the row was rolled back has nothing to finish.
    if (! c.geoRowInProgress)
        return;
    const bool offsetCapture = startOffset.running;
    if (c.geoPlayIndex < 0 || c.geoPlayIndex >= c.geoPlays.size())
    {
        // A start-offset capture is not a row to be finished and kept, so arriving here counts as
        // its failure.
        if (! offsetCapture)
        {
            host.finishRow();
            return;
        }
        host.log (WizardDebugLogger::error, "WebWizard: start-offset capture reached the row's finish - nothing is written; the capture fails");
        startOffset.outcomeKind = startOffsetFailed;
        startOffset.detail = "the row's finish was reached";
        abandonRow();
        return;
    }

    const int out = c.geoPlays[c.geoPlayIndex];
    // A play without a matching flag counts as not sub.
    const bool isSub = c.geoPlayIndex < c.geoPlayIsSub.size() && c.geoPlayIsSub[c.geoPlayIndex];
    const double rate = host.deviceRateHz();
    // Written as a negation so that a NaN rate is turned away too.
    if (! (rate > 0.0) || ! host.engineAvailable())
    {
        host.log (WizardDebugLogger::error, utf8 ("WebWizard: geo \xe2\x80\x94 no device sample rate"));
        abandonRow();
        return;
    }

    const auto plan = geoPlaySweepPlan (isSub, rate);
    const bool parkedPlay = out == c.geoParkedChannel;
    const float trim = currentTrimDb (out);
    // The start-offset level steps lower the parked play only; cross plays keep their own trim.
    const float extra = parkedPlay && offsetCapture ? startOffset.levelOffsetDb : 0.0f;
    // Headroom gain times trim, held at unity: a headroom gain of 0.1 with 12 dB gives about 0.4,
    // while 24 dB would give about 1.58 and is cut to 1.
    g.outputGain = std::min (host.headroomGain() * std::pow (10.0f, (trim + extra) / 20.0f), 1.0f);

    // Without room between the floor and the ceiling there is nothing for the probes to steer.
    const float floorDb = geoTrimFloorDb (c.geoCrossLimitDb);
    const bool settled = parkedPlay || geoTrimCeilingDb (host.headroomGain(), c.geoCrossLimitDb) - floorDb <= 0.1f;
    // Clears the sweep count, clip run and peak of the previous play, so that each play begins
    // with a full budget.
    g.startPlay (trim, settled);

    host.log (WizardDebugLogger::info, "WebWizard: geo play " + juce::String (c.geoPlayIndex + 1) + "/" + juce::String (c.geoPlays.size())
                                           + " parked=" + juce::String (c.geoParkedChannel) + " out=" + juce::String (out) + (isSub ? " sub" : " hf"));

    g.sweepPlan = plan;
    host.setDecisionHighPass (plan.fStart);
    host.allowLongBaseline(); // every geo play may use the long baseline again
    // Kept for playCaptured, which filters the recording at this edge.
    c.geoPlayLowEdgeHz = plan.fStart;
    g.sweepRateHz = (int) std::lround (rate);
    g.sweepIsSub = isSub;
    // A full-range sweep cannot go above half the sample rate: a plan up to 24000 Hz at 44100 Hz
    // tops out at 22050 Hz.
    g.sweepTopHz = isSub ? plan.fEnd : std::min (rate / 2.0, plan.fEnd);

    // An unsettled trim starts with a single probe even in a multi-take session, since that take
    // is thrown away; the re-sweep after it asks for two.
    const int takes = host.multiTakeSession() && settled ? 2 : 1;
    const auto clockGate = host.refuseIfClockGateMissing();
    if (clockGate.refused)
    {
        if (offsetCapture)
        {
            startOffset.outcomeKind = startOffsetClockCheck;
            startOffset.detail = {};
        }
        // Rolled back directly instead of through abandonRow, because the page has to be told when
        // a clock check is needed.
        host.rollBackRow();
        host.pushSweepProcessing (clockGate.passNeeded ? juce::String ("clockCheckNeeded") : juce::String());
        return;
    }

    host.routeLoopbackThroughPair();

    if (! host.startPlayCapture (out, plan, takes, g.outputGain))
    {
        host.log (WizardDebugLogger::error, "WebWizard: startGeoChannelMeasurement failed for out=" + juce::String (out));
        abandonRow();
        return;
    }
    // The take set is opened only after the capture has really started; a failed start has already
    // abandoned the row.
    if (host.multiTakeSession())
        host.beginTakeSet();
    host.startPoll (geoPollIntervalMs);
}

void GeoRowCapture::markRowInProgress()
{
    // Has to be set before startPlay, which returns at once without it.
    row.geoRowInProgress = true;
}

void GeoRowCapture::loadStartOffsetPlays (const StartOffsetRow& offsetRow)
{
    // plays and playIsSub run in step by play index, whereas the two trim tables go by channel.
    row.geoPlays = juce::Array<int> (offsetRow.plays.data(), (int) offsetRow.plays.size());
    row.geoPlayIsSub.clearQuick();
    for (const bool isSub : offsetRow.playIsSub)
        row.geoPlayIsSub.add (isSub);
    row.geoPlayIndex = 0;
    row.geoParkedChannel = offsetRow.parkedChannel;
    row.geoPlayTrimDb = offsetRow.playTrimDb;
    row.geoSuggestedTrimDb = offsetRow.suggestedTrimDb;
}

void GeoRowCapture::resetTakeLanes()
{
    for (auto& lanes : row.geoLanes)
        clearTakeLanes (lanes);
}

void GeoRowCapture::forgetLastRowSuggestion()
{
    // -1 matches no channel, so the emptied table cannot be taken for a row's suggestion.
    row.geoLastRowParkedChannel = -1;
    row.geoLastRowSuggestedTrimDb.clear();
}

// Brings the row and its play back to the idle state. The start-offset outcome and detail are left
// alone, so they outlive the row they describe.
void GeoRowCapture::clearRow()
{
    auto& c = row;
    c.geoRowInProgress = false;
    host.disarmInputSilenceWatch();
    c.geoPlayIndex = -1;
    c.geoProgressHighWater = 0.0;
    c.geoPlays.clear();
    c.geoPlayIsSub.clear();
    c.geoPlayTrimDb.clear();
    c.geoSuggestedTrimDb.clear();
    geometry.play().startPlay (0.0f, false);
    geometry.play().startOffsetLevelStep = 0;
    // Otherwise the next start-offset capture would begin at the lowered level of this one.
    startOffset.levelOffsetDb = 0.0f;
    c.geoParkedChannel = -1;
}

// The shared way out on failure: the rollback first, then an empty processing state for the page.
void GeoRowCapture::abandonRow()
{
    host.rollBackRow();
    host.pushSweepProcessing ({});
}

// Judges the row's first sweep. False means that the row has already been abandoned, so the caller
// must return without touching the capture.
bool GeoRowCapture::passLevelGate (const juce::AudioBuffer<float>& recording)
{
    const double peak = recordingPeakDbfs (recording);
    if (startOffset.running)
    {
        // A start-offset capture only has to clear a floor; the green zone is not applied to it,
        // and the silence watch is not armed.
        if (startOffsetPeakPasses (peak))
            return true;
        startOffset.outcomeKind = startOffsetNoSignal;
        startOffset.detail = "it peaked at " + dB (peak) + " dBFS (below " + juce::String ((int) startOffsetFloorDbfs) + " dBFS) at "
                             + juce::String (startOffset.levelOffsetDb) + " dB";
        abandonRow();
        return false;
    }

    const auto band = geoLevelGateBand (host.twoDevicePair());
    const auto verdict = judgeGeoFirstSweep (peak, band);
    if (! verdict.pass)
    {
        host.log (WizardDebugLogger::warning, utf8 ("WebWizard: geo level gate \xe2\x80\x94 first sweep peaked at ") + dB (peak)
                                                  + " dBFS (" + (verdict.tooLow ? "below" : "above") + " green zone "
                                                  + juce::String ((int) band.minDbfs) + ".." + juce::String ((int) band.maxDbfs)
                                                  + utf8 (" dBFS) \xe2\x80\x94 cancelling row"));
        // The records are archived with their reason before the row is rolled back.
        host.archiveGeoRecords (dispositionGeoLevelGate);
        abandonRow();
        juce::var payload (new juce::DynamicObject());
        auto* fields = payload.getDynamicObject();
        fields->setProperty ("peak_dbfs", peak);
        fields->setProperty ("too_low", verdict.tooLow);
        fields->setProperty ("gain_delta_db", verdict.gainDeltaDb);
        fields->setProperty ("band_min_dbfs", band.minDbfs);
        fields->setProperty ("band_max_dbfs", band.maxDbfs);
        host.pushToPage ("onGeoLevelOutOfRange", payload);
        return false;
    }
    // Armed once a first sweep has shown that signal arrives; clearRow disarms it.
    host.armInputSilenceWatch();
    return true;
}

void GeoRowCapture::sendAutoTrimCapped (int channel, float trimDb, double peakDbfs)
{
    const auto band = geoLevelGateBand (host.twoDevicePair());
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("out_ch", channel);
    payload->setProperty ("trim_db", (double) trimDb);
    payload->setProperty ("peak_dbfs", peakDbfs);
    // False covers a peak inside the band as well as one above it.
    payload->setProperty ("too_low", peakDbfs < band.minDbfs);
    payload->setProperty ("band_min_dbfs", band.minDbfs);
    payload->setProperty ("band_max_dbfs", band.maxDbfs);
    host.pushToPage ("onGeoAutoTrimCapped", juce::var (payload));
}

// True means that the capture was a probe and is discarded, with a re-sweep requested. False means
// that the caller goes on with this capture, or that the row is no longer running. Single-take
// sessions may probe several times; multi-take sessions probe once and leave the rest to
// runPostCertifyLevelDecision.
bool GeoRowCapture::runAutoTrimProbe (int channel)
{
    auto& c = row;
    auto& g = geometry.play();
    const auto* engineRecording = host.engineRecording();
    if (! c.geoRowInProgress || engineRecording == nullptr)
        return false;
    // A capture that completed ends the run of clips, so handleEngineError again treats the next
    // clip as the first.
    g.clipRun = 0;
    if (channel == c.geoParkedChannel)
        return false;
    const auto& recording = *engineRecording;
    if (recording.getNumChannels() < 1 || recording.getNumSamples() < 1)
        return false;
    float peak = 0.0f;
    // A buffer marked as cleared holds silence, so the peak stays 0 without a scan.
    if (! recording.hasBeenCleared())
        for (int ch = 0; ch < recording.getNumChannels(); ++ch)
            peak = std::max (peak, recording.getMagnitude (ch, 0, recording.getNumSamples()));
    // Stored even when the trim is settled, because the save and the post-certify decision read it
    // later.
    g.playPeak = peak;
    if (g.trimSettled)
        return false;

    const auto band = geoLevelGateBand (host.twoDevicePair());
    const double p = linearPeakDbfs (peak);
    const float t = currentTrimDb (channel);
    const float floorDb = geoTrimFloorDb (c.geoCrossLimitDb);
    const float ceiling = geoTrimCeilingDb (host.headroomGain(), c.geoCrossLimitDb);
    const float retuned = geoRetargetTrimDb (p, t, band.targetDbfs, floorDb, ceiling);
    const auto error = (float) std::abs (p - band.targetDbfs);
    const auto prefix = "WebWizard: geo auto-trim out " + juce::String (channel);

    if (host.multiTakeSession())
    {
        // One probe sets the starting trim; its single take is never kept.
        ++g.trimSweepCount;
        // Stored as the starting best, against which the post-certify decision compares later
        // sweeps.
        g.trimBestDb = t;
        g.trimBestErrorDb = error;
        // Settled now, so the two-take capture that follows is not taken for another probe.
        g.trimSettled = true;
        host.log (WizardDebugLogger::info, prefix + " probe peaked " + dB (p) + utf8 (" dBFS \xe2\x80\x94 trim +") + dB (t) + " -> +" + dB (retuned)
                                          + " dB, re-sweeping at 2 takes (probe capture discarded; level decision now runs post-certify)");
        // The take set need not be reopened: the probe was not committed to it.
        startAutoTrimResweep (channel, retuned, 2, false);
        return true;
    }

    bool settle = false, forcedResweep = false;
    if (g.trimForced)
        settle = true;
    else if (p >= band.minDbfs && p <= band.maxDbfs)
    {
        // In band on the first sweep, the count is 0 and the play is swept again; in band on the
        // next, the count is 1 and that sweep is kept.
        settle = g.trimSweepCount >= 1;
        forcedResweep = ! settle; // the first sweep of a play is always a probe
    }
    if (settle)
    {
        g.trimSettled = true;
        host.log (WizardDebugLogger::info, prefix + " settled at +" + dB (t) + " dB after " + juce::String (g.trimSweepCount) + utf8 (" probe sweep(s) \xe2\x80\x94 peak ")
                                          + dB (p) + " dBFS" + (g.trimForced ? " (forced: retry cap)" : "")
                                          + utf8 (" \xe2\x80\x94 keeping this sweep as the first gain-valid take"));
        return false;
    }

    const int before = g.trimSweepCount++;
    // The first probe is stored whatever its error. startPlay leaves the best error at 0, which no
    // measured error could beat.
    if (before == 0 || error < g.trimBestErrorDb)
    {
        g.trimBestDb = t;
        g.trimBestErrorDb = error;
    }
    float next = retuned;
    // The trim can no longer move, so another sweep would bring the same level. A forced re-sweep
    // passes by this test, since an in-band probe may well need no change.
    if (! forcedResweep && std::abs (next - t) < 0.1f)
    {
        g.trimSettled = true;
        host.log (WizardDebugLogger::warning, prefix + " saturated at +" + dB (t) + " dB (peak " + dB (p) + " dBFS, still "
                                             + (p >= band.minDbfs ? "above" : "below") + utf8 (" the band) \xe2\x80\x94 accepting this sweep, no further retries"));
        return false;
    }
    // Reached on the fourth probe, when before is 3. The best trim so far is used and the sweep
    // after it is kept whatever its level, so a play can take five sweeps.
    if (before >= geoSweepBudget - 1)
    {
        next = g.trimBestDb;
        g.trimForced = true;
        host.log (WizardDebugLogger::warning, prefix + " hit the probe cap (4) without a confirmed in-band sweep " + utf8 ("\xe2\x80\x94")
                                             + " falling back to the best trim +" + dB (next) + " dB (last peak " + dB (p) + " dBFS) and keeping the next sweep");
        // A play too quiet at its ceiling is left out here; its save reports it when it ends more
        // than 10 dB under the band.
        if (! (p < band.minDbfs && next >= ceiling - 0.1f))
            sendAutoTrimCapped (channel, next, p);
    }
    host.log (WizardDebugLogger::info, prefix + " probe " + juce::String (g.trimSweepCount) + " peaked " + dB (p) + utf8 (" dBFS \xe2\x80\x94 trim +") + dB (t)
                                      + " -> +" + dB (next) + " dB, re-sweeping (probe capture discarded)");
    startAutoTrimResweep (channel, next, 1, false);
    return true;
}

// Second look at a cross play's level in a multi-take session, based on the peak that
// runAutoTrimProbe stored. It acts only on a level below the band. True means that the takes are
// dropped and the play is swept again, so the caller must not keep them.
bool GeoRowCapture::runPostCertifyLevelDecision (int channel)
{
    auto& c = row;
    auto& g = geometry.play();
    const auto band = geoLevelGateBand (host.twoDevicePair());
    const double p = linearPeakDbfs (g.playPeak);
    // The negated comparisons also turn away a NaN peak or level.
    if (! c.geoRowInProgress || ! host.multiTakeSession() || ! host.engineAvailable() || channel == c.geoParkedChannel || g.trimForced
        || ! (g.playPeak > 0.0f) || ! (p < band.minDbfs))
        return false;

    const float t = currentTrimDb (channel);
    const float ceiling = geoTrimCeilingDb (host.headroomGain(), c.geoCrossLimitDb);
    float next = geoRetargetTrimDb (p, t, band.targetDbfs, geoTrimFloorDb (c.geoCrossLimitDb), ceiling);
    const auto prefix = "WebWizard: geo auto-trim out " + juce::String (channel);
    if (std::abs (next - t) < 0.1f)
    {
        // Makes later calls for this play return at once.
        g.trimForced = true;
        host.log (WizardDebugLogger::warning, prefix + " saturated at +" + dB (t) + " dB (peak " + dB (p)
                                             + utf8 (" dBFS, still below the band) \xe2\x80\x94 accepting this capture, no further retries"));
        return false;
    }
    // The probe has already counted as one sweep, so the fallback comes on the third decision:
    // before is 1, then 2, then 3.
    const int before = g.trimSweepCount++;
    const auto error = (float) std::abs (p - band.targetDbfs);
    if (error < g.trimBestErrorDb)
    {
        g.trimBestDb = t;
        g.trimBestErrorDb = error;
    }
    if (before >= geoSweepBudget - 1)
    {
        next = g.trimBestDb;
        g.trimForced = true;
        host.log (WizardDebugLogger::warning, prefix + " hit the sweep cap (4) without the level reaching the band " + utf8 ("\xe2\x80\x94")
                                             + " falling back to the best trim +" + dB (next) + " dB (last peak " + dB (p) + " dBFS) and keeping the next capture");
        if (! (next >= ceiling - 0.1f))
            sendAutoTrimCapped (channel, next, p);
    }
    host.log (WizardDebugLogger::info, prefix + " sweep " + juce::String (g.trimSweepCount) + " peaked " + dB (p) + " dBFS (certified="
                                      + (c.geoCombine.certified ? "1" : "0") + ", takes=" + juce::String ((int) c.geoTakeSet.takes.size())
                                      + utf8 (") \xe2\x80\x94 trim +") + dB (t) + " -> +" + dB (next) + " dB, resetting the take set and re-sweeping");
    // A new take set is opened, because takes made at the old trim must not be combined with those
    // at the new one.
    startAutoTrimResweep (channel, next, 2, true);
    host.archiveGeoRecords (dispositionRetuneDiscard);
    return true;
}

// Repeats the current play with the plan that startPlay stored. It either gets the capture and
// poll going or abandons the row, so callers have nothing to check.
void GeoRowCapture::startAutoTrimResweep (int channel, float trimDb, int takes, bool resetTakeSet)
{
    auto& c = row;
    auto& g = geometry.play();
    if (! host.engineAvailable())
    {
        abandonRow();
        return;
    }
    // Written before the gain is worked out, since currentTrimDb reads it back from the table, as
    // does the save. For the parked channel the stored value has no effect.
    if (channel >= 0 && channel < (int) c.geoPlayTrimDb.size())
        c.geoPlayTrimDb[(size_t) channel] = trimDb;
    const float extra = channel == c.geoParkedChannel && startOffset.running ? startOffset.levelOffsetDb : 0.0f;
    g.outputGain = std::min (host.headroomGain() * std::pow (10.0f, (currentTrimDb (channel) + extra) / 20.0f), 1.0f);
    host.allowLongBaseline();
    if (! host.startPlayCapture (channel, g.sweepPlan, takes, g.outputGain))
    {
        host.log (WizardDebugLogger::error, "WebWizard: geo auto-trim re-sweep failed to start for out=" + juce::String (channel));
        abandonRow();
        return;
    }
    if (resetTakeSet && host.multiTakeSession())
        host.beginTakeSet();
    host.startPoll (geoPollIntervalMs);
}

// Clipping is the one error that can be retried, and it is recognised by the word in the message,
// in lower case. Other errors abandon the row.
void GeoRowCapture::handleEngineError (const juce::String& message)
{
    auto& c = row;
    auto& g = geometry.play();
    const bool clipping = message.contains ("clipping");
    const bool offsetCapture = startOffset.running;

    const auto abortRow = [&] {
        abandonRow();
        // A clipped start-offset capture reports through its outcome, so the page gets no clipping
        // hint for it.
        if (clipping && ! offsetCapture)
            host.pushToPage ("onClippingDetected");
    };

    if (! c.geoRowInProgress)
        return;
    if (! clipping || ! host.engineAvailable() || c.geoPlayIndex < 0 || c.geoPlayIndex >= c.geoPlays.size())
    {
        abortRow();
        return;
    }
    const int channel = c.geoPlays[c.geoPlayIndex];

    if (offsetCapture)
    {
        if (g.startOffsetLevelStep < geoSweepBudget)
        {
            const int step = ++g.startOffsetLevelStep;
            // Counted from the full level, not added up: the four steps are -10, -20, -30 and -40
            // dB, and a fifth clip ends the capture.
            startOffset.levelOffsetDb = -10.0f * (float) step;
            host.log (WizardDebugLogger::info, "WebWizard: start-offset capture clipped: level now " + juce::String (startOffset.levelOffsetDb) + " dB (step "
                                              + juce::String (step) + " of 4), restarting the Left play with a fresh take set");
            // The trim is passed through unchanged; the lower level comes from levelOffsetDb,
            // which the re-sweep applies to the parked channel.
            startAutoTrimResweep (channel, currentTrimDb (channel), 2, true);
            return;
        }
        startOffset.outcomeKind = startOffsetClipped;
        startOffset.detail = "it clipped at " + juce::String (startOffset.levelOffsetDb) + " dB with its 4 level steps spent";
        abortRow();
        return;
    }

    const int spent = g.trimSweepCount;
    // 0 on the first clip in a row. A first clip is repeated at the same level, and a second one
    // calls for a lower trim or the end of the row.
    const int runBefore = g.clipRun++;
    const auto prefix = "WebWizard: geo clip on out " + juce::String (channel);
    // spent includes the probes, so a play that needed several of them has fewer clip restarts
    // left.
    if (spent >= geoSweepBudget)
    {
        host.log (WizardDebugLogger::warning, prefix + " (" + juce::String (g.clipRun) + utf8 (" in a row) but the play's sweep budget (4) is spent \xe2\x80\x94 aborting the row"));
        abortRow();
        return;
    }
    const float t = currentTrimDb (channel);
    float next = t;
    if (channel == c.geoParkedChannel)
    {
        if (runBefore > 0)
        {
            host.log (WizardDebugLogger::warning, "WebWizard: geo clip on the PARKED play (out " + juce::String (channel)
                                                 + utf8 (") twice in a row \xe2\x80\x94 its level is the user's mic gain, which we must not touch: aborting the row so the existing clipping hint is shown"));
            abortRow();
            return;
        }
        next = 0.0f;
    }
    else if (runBefore > 0)
    {
        // The clipped capture counts as peaking at full scale.
        const auto band = geoLevelGateBand (host.twoDevicePair());
        next = geoRetargetTrimDb (0.0, t, band.targetDbfs, geoTrimFloorDb (c.geoCrossLimitDb), geoTrimCeilingDb (host.headroomGain(), c.geoCrossLimitDb));
        // With the trim already at its floor, a repeat would clip again.
        if (std::abs (next - t) < 0.1f)
        {
            host.log (WizardDebugLogger::warning, prefix + " (" + juce::String (g.clipRun) + " in a row) with the trim already at +" + dB (t)
                                                 + utf8 (" dB \xe2\x80\x94 the BASELINE level clips, which the auto-trim cannot fix: aborting the row"));
            abortRow();
            return;
        }
    }
    // False for the parked play, whose level is not steered here.
    const bool changed = std::abs (next - t) >= 0.1f && channel != c.geoParkedChannel;
    g.trimSweepCount = spent + 1;
    int takes = 1;
    if (host.multiTakeSession() && g.trimSettled)
    {
        const auto& set = c.geoTakeSet;
        // One take is enough only when the level is unchanged and the set already holds a take,
        // with no exclusions and no clock check. Otherwise the restart needs a fresh pair.
        takes = changed || set.takes.empty() || set.clockCheck || set.excludedTotal > 0 ? 2 : 1;
    }
    host.log (WizardDebugLogger::warning, prefix + " (" + juce::String (g.clipRun) + utf8 (" in a row) \xe2\x80\x94 restarting the capture at ") + juce::String (takes)
                                         + " take(s), trim +" + dB (t)
                                         + (changed ? " -> +" + dB (next) + " dB (level too hot)" : juce::String (" dB unchanged (assuming a transient)")));
    // Reopens the take set only if the trim moved; at an unchanged level the takes already held
    // still match.
    startAutoTrimResweep (channel, changed ? next : t, takes, changed);
}
// Handles a completed capture. The gate and the probe come before the filter because the levels
// must be judged on the unfiltered recording; both may end the handling here.
void GeoRowCapture::playCaptured (int channel)
{
    const bool engine = host.engineAvailable();
    const auto* recording = host.engineRecording();
    const bool recorded = recording != nullptr && recording->getNumChannels() > 0 && recording->getNumSamples() > 0;

    // Only the first capture of the row is gated: with a take in the set or a later play index,
    // the level has already passed.
    if (row.geoPlayIndex == 0 && engine && row.geoTakeSet.takes.empty() && recorded)
    {
        // A copy: the gate must not read the buffer the filter below works on.
        const juce::AudioBuffer<float> firstSweep (*recording);
        if (! passLevelGate (firstSweep))
            return;
    }

    if (runAutoTrimProbe (channel))
    {
        host.archiveGeoRecords (dispositionGeoAutoTrimProbe);
        return;
    }

    // Changes the engine's recording in place, so the commit or save below works on the filtered
    // signal.
    if (recorded)
        host.applyRecordingBandHighPass (row.geoPlayLowEdgeHz);

    if (host.multiTakeSession())
    {
        // The gate, the probe or a failed re-sweep may have ended the row by now.
        if (! engine || ! row.geoRowInProgress)
            return;
        if (recorded)
        {
            // The commit decides how the play goes on, so the index is not advanced here.
            host.commitMultiTakeCapture (channel);
            return;
        }
        host.log (WizardDebugLogger::warning, juce::String::fromUTF8 ("WebWizard: geo multi-take out ") + juce::String (channel)
                                                  + juce::String::fromUTF8 (" completed with no recording \xe2\x80\x94 advancing past this play (mirrors single-take)"));
        if (startOffset.running)
        {
            startOffset.outcomeKind = startOffsetFailed;
            startOffset.detail = "the capture completed with no recording";
            host.rollBackRow();
            host.pushSweepProcessing ({});
            return;
        }
        // Drops what the skipped play left in the take analysis before the next play begins.
        host.resetTakeAnalysisState();
        ++row.geoPlayIndex;
        startPlay();
        return;
    }

    // The index moves on inside the continuation, so the next play waits until the save is done
    // with this one.
    host.saveRecording (channel, [this] {
        ++row.geoPlayIndex;
        startPlay();
    });
    host.archiveGeoRecords (dispositionAccepted);
}
} // namespace RezovErizo::Wizard
