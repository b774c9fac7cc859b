/*
 * Takes one nearfield play from its captured takes to a saved recording or an abandoned row.
 * beginTakeSet resets the set and the combination; processCapture adds a capture, combines and
 * analyses in a job; judgeCapture reads the outcome and captures again, gives up or calls
 * commitChannel, which saves and moves on to the next play. A further capture joins the same set,
 * so the loop runs until a decision or the take cap ends it. While a start-offset capture is
 * running, the same path ends in an offset result instead of a saved recording.
 */
#include "wizard/geometry_rows/geo_row_take_commit.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/channel_capture_record.h"
#include "wizard/capture_processing/geo_capture_names.h"
#include "wizard/capture_processing/geo_level_gate.h"
#include "wizard/capture_processing/recording_analysis.h"
#include "wizard/dsp/multi_take_capture_set.h"
#include "wizard/audio/capture/measurement_manager.h"
#include "wizard/geometry_rows/geo_take_job_outcome.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/start_offset_state.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// The multi-take path of a nearfield play: each capture's takes join the play's set, which
// is combined and analysed in a DSP job; the commit then sweeps the play again, gives the
// row up, refuses it or hands the combination to the geo save, after taking the Left
// fiducial from the parked Left play.

namespace
{
juce::String utf8 (const char* text)
{
    // juce::String's plain constructor expects ASCII, so texts with escaped UTF-8 bytes go through
    // here.
    return juce::String::fromUTF8 (text);
}

// Excluded takes count towards the cap as well as admitted ones, so a play whose takes keep being
// dropped also comes to an end.
constexpr int geoTakeCap = 6;
constexpr int dispositionAccepted = 0;
constexpr int dispositionReanchorReject = 4;
constexpr int dispositionRefusalStop = 5;

// One key for the whole combination or none: keys A and A give A, while A and B give an empty
// string, since no single epoch then covers the takes.
juce::String commonEpochKey (const std::vector<MultiTakeProcessor::CaptureIntegrity>& records)
{
    if (records.empty())
        return {};
    for (const auto& record : records)
        if (record.epochKey != records.front().epochKey)
            return {};
    return records.front().epochKey;
}
} // namespace

GeoRowTakeCommit::GeoRowTakeCommit (Host& hostToUse, GeometryRows& geometryToUse, GeoRowCapture& rowCaptureToUse,
                                    SessionFiles& filesToUse, SessionTiming& timingToUse)
    : host (hostToUse),
      geometry (geometryToUse),
      rowCapture (rowCaptureToUse),
      row (rowCaptureToUse.state()),
      sessionFiles (filesToUse),
      timing (timingToUse.state()),
      startOffset (timingToUse.startOffset())
{
}

void GeoRowTakeCommit::failStartOffsetCapture (int code, const juce::String& text)
{
    // Only records the code and text. It does not end the row; the refusing branches call
    // abandonRow right after it.
    startOffset.outcomeKind = code;
    startOffset.detail = text;
}

void GeoRowTakeCommit::abandonRow()
{
    // Ends the whole row, not just the current play.
    host.rollBackRow();
    host.pushSweepProcessing ({});
}

void GeoRowTakeCommit::beginTakeSet()
{
    auto& g = geometry.play();
    // These values hold only when neither the engine's sweep timing nor its frozen profile can be
    // had. At 96000 Hz they mean a period of about 6.96 s with 0.5 s of leading silence.
    int rate = 96000, total = 668288, silence = 48000;
    SweepTiming sweep;
    bool known = false;
    if (auto* engine = host.engine())
    {
        sweep = engine->getSweepTiming();
        // Both the rate and the length must be positive. A timing with only one of them is passed
        // over whole in favour of the frozen profile, so the two sources are never mixed.
        known = sweep.sampleRate > 0 && sweep.totalSamples > 0;
        if (! known)
            if (const auto* frozen = engine->getFrozenProfile())
            {
                rate = frozen->rate;
                total = frozen->totalSamples;
                silence = frozen->startSilence;
            }
    }
    if (known)
    {
        rate = sweep.sampleRate;
        total = (int) sweep.totalSamples;
        silence = sweep.preSilenceSamples;
    }
    multiTakeBeginSet (row.geoTakeSet, rate, total, silence, host.pairOpen(), g.sweepIsSub, g.sweepPlan.fStart, g.sweepTopHz);
    // The old combination and its buffer go together with the old set, so that a previous play's
    // samples cannot be taken for this one's.
    row.geoCombine = {};
    g.combinedTakeBuffer.setSize (0, 0);
}

void GeoRowTakeCommit::processCapture (int channel)
{
    auto& g = geometry.play();
    // The engine must exist by the time a capture is processed; beginTakeSet, by contrast, can do
    // without one.
    const auto& engine = host.engine()->getProcessor();
    // The job and the completion share this buffer of their own, which nobody can change through
    // the const pointer, so neither reads the engine's recording later on.
    const auto recording = std::make_shared<const juce::AudioBuffer<float>> (engine.getRecording());
    std::shared_ptr<const juce::AudioBuffer<float>> twoStream;
    std::shared_ptr<const MultiTakeProcessor::CaptureAlign> align;
    std::shared_ptr<const MultiTakeProcessor::CaptureIntegrity> integrity;
    // The three snapshots belong together: a non-null twoStream selects the aligning path in the
    // job, which dereferences align and integrity as well.
    host.makeCaptureSnapshots (twoStream, align, integrity);
    // Only the play's first capture sets the stream start; later ones find takes or exclusions
    // already in the set. A first-block position of 0 is valid, and only a negative one falls back
    // to the capture's start frame.
    if (row.geoTakeSet.takes.empty() && row.geoTakeSet.excludedTotal == 0)
        g.combinedStreamStart = engine.getFirstBlockStreamPosition() >= 0 ? engine.getFirstBlockStreamPosition() : engine.getCaptureStartFrame();

    if (auto record = host.makeDiagRecord ("geo"))
    {
        record->physicalChannel = channel;
        record->parkedChannel = row.geoParkedChannel;
        record->geoRowGeneration = row.geoRowSerial;
        record->outputGain = g.outputGain;
        record->takesBefore = (int) row.geoTakeSet.takes.size();
        record->captureSamples = recording->getNumSamples();
        // The capture's length per take: 1336576 samples over a takeTotal of 2 give 668288. A
        // takeTotal below 1 gives 0 instead of dividing by zero.
        record->kTakes = record->takeTotal >= 1 ? record->captureSamples / record->takeTotal : 0;
        host.archiveDiagCapture (std::move (*record), *recording);
    }

    // The job writes this outcome and the completion reads it; the shared pointer keeps it alive
    // for both.
    auto outcome = std::make_shared<GeoTakeJobOutcome>();
    // The plan, rate, top frequency and sub flag are copied, so the job works with the values of
    // this capture and does not read the play record.
    const auto plan = g.sweepPlan;
    const int rate = g.sweepRateHz;
    const double top = g.sweepTopHz;
    const bool isSub = g.sweepIsSub;
    auto* set = &row.geoTakeSet;     // not cleared while a job runs (the reset is deferred)
    auto* combine = &row.geoCombine;
    // Lanes and scratch are kept separately for the two kinds of sweep, index 1 for the sub sweep
    // and 0 for the other, so neither play works on the other's.
    const size_t band = isSub ? 1 : 0;
    auto* lanes = &row.geoLanes[band];
    // For a two-device pair the combine is called with a null scratch pointer.
    auto* scratch = host.twoDevicePair() ? nullptr : &row.geoScratch[band];
    auto* jobLogger = host.jobLogger();
    host.runDspJob (
        [set, combine, recording, twoStream, align, integrity, outcome, plan, rate, top, isSub, lanes, scratch, jobLogger] (const DspCancelToken& token) {
            if (token.cancelled())
                return;
            const bool added = twoStream != nullptr ? multiTakeAlignTake (*set, *twoStream, *align, *integrity) : multiTakeAddTake (*set, *recording);
            if (! added)
            {
                outcome->malformed = true;
                return;
            }
            // Adding can succeed and still admit nothing, when the takes were excluded. There is
            // then nothing to combine, so the outcome asks for another capture (1) or, at the cap,
            // for stopping (2): four excluded takes give 1, six give 2.
            if (set->takes.empty())
            {
                outcome->excludedAction = (int) set->takes.size() + set->excludedTotal >= geoTakeCap ? 2 : 1;
                return;
            }
            if (token.cancelled())
                return;
            *combine = multiTakeCombine (*set, jobLogger, scratch, lanes);
            // The arrival analysis is skipped for a sub sweep, an unusable rate or an empty
            // combination. The gate fields then stay as constructed, and the combination is still
            // there to be judged.
            if (isSub || rate <= 0 || combine->samples.empty() || token.cancelled())
                return;
            // The silence is rounded to whole samples, since a plain cast would cut a product just
            // below an integer down by one: 0.5 s at 96000 Hz is 48000.
            const auto analysis = analyzeRecording (combine->samples.data(), (int) combine->samples.size(), plan.sweepSamples,
                                                    (int) std::lround (plan.preSilenceSeconds * rate), false, (double) rate, plan.fStart, top,
                                                    plan.fadeInSeconds, plan.fadeOutSeconds, plan.fStart, false);
            // Two separate facts are passed on: gateValid says that the analysis ran, gateComputed
            // that it came to a refusal class.
            outcome->gateComputed = analysis.hasRefusal;
            outcome->gate = analysis.refusal;
            outcome->gateValid = true;
        },
        [this, channel, recording, outcome, isSub] { judgeCapture (channel, *outcome, recording->getNumSamples(), isSub); },
        true);
}

void GeoRowTakeCommit::judgeCapture (int channel, const GeoTakeJobOutcome& outcome, int captureSamples, bool isSub)
{
    auto& g = geometry.play();
    const auto& set = row.geoTakeSet;
    const int admitted = (int) set.takes.size();
    const int captured = admitted + set.excludedTotal;
    const bool offsetCapture = startOffset.running;
    const auto out = " out " + juce::String (channel);
    // This and the two exclusion cases come first because the job returned before combining, so
    // row.geoCombine holds no result that includes this capture.
    if (outcome.malformed)
    {
        host.log (WizardDebugLogger::error, "WebWizard: geo multi-take capture malformed (" + juce::String (captureSamples)
                                           + utf8 (" samples) \xe2\x80\x94 aborting geo row"));
        abandonRow();
        return;
    }
    if (outcome.excludedAction == 1)
    {
        row.geoEscalationReasons.push_back ("clock_step");
        host.log (WizardDebugLogger::info, "WebWizard: geo multi-take" + out + ": no take admitted of " + juce::String (captured)
                                          + " captured - the capture's span held a settled clock step and its pair was dropped (D-7, R3-A) - escalating");
        // Two new takes replace the dropped pair, with the same plan and gain. Polling starts only
        // if the capture did; otherwise the row ends.
        if (host.startPlayCapture (channel, g.sweepPlan, 2, g.outputGain))
            host.startPoll (33);
        else
            abandonRow();
        return;
    }
    if (outcome.excludedAction == 2)
    {
        host.log (WizardDebugLogger::warning, "WebWizard: geo multi-take" + out
                                             + ": no take admitted - each capture's span held a settled clock step and its pair was dropped (D-7, R3-A) - stopping the row as unreliable");
        // A start-offset capture reports through its own outcome, so it leaves before the records
        // are archived and the page is told of a refusal.
        if (offsetCapture)
        {
            failStartOffsetCapture (9, "no take admitted at the take cap");
            abandonRow();
            return;
        }
        host.archiveGeoRecords (dispositionRefusalStop);
        abandonRow();
        host.pushToPage ("onMeasurementRefused", host.noSoundMessage (channel));
        return;
    }

    const auto& combine = row.geoCombine;
    // Excluded takes alone are enough to mention drift in the log, but a value is known only when
    // the set compared clocks or was aligned and has a ratio. Without one the line says
    // "rejected".
    const bool driftMode = set.clockCheck || set.aligned || set.excludedTotal > 0;
    const bool driftKnown = (set.clockCheck || set.aligned) && set.haveRatio;
    // The ratio's distance from 1 in parts per million: 1.00002 gives 20 ppm.
    const double driftPpm = (set.ratio - 1.0) * 1.0e6;
    juce::String line = "WebWizard: geo multi-take" + out + ": " + juce::String (admitted) + " takes, mode=" + juce::String (combine.mode);
    if (driftMode)
        line << (driftKnown ? " drift=" + juce::String (driftPpm, 2) + "ppm" : juce::String (" drift=rejected"));
    host.log (WizardDebugLogger::info, line);
    if (auto* record = host.pendingGeoRecord (row.geoRowSerial))
    {
        record->takeResult (combine);
        record->takesAfter = admitted;
        record->driftMode = set.clockCheck || set.aligned;
        record->driftValid = driftKnown;
        // An unknown drift is stored as 0, so this field means something only together with
        // driftValid.
        record->driftPpm = driftKnown ? driftPpm : 0.0;
    }

    // When this returns true, the level decision has taken over the play, so no verdict on the
    // present combination may follow.
    if (rowCapture.runPostCertifyLevelDecision (channel))
        return;

    const bool gate = outcome.gateValid;
    // -1 stands for no verdict, whether the analysis did not run or gave no class. It is also why
    // the name is looked up only for values from 0 up.
    const int verdict = gate && outcome.gateComputed ? outcome.gate.refusalClass : -1;
    // 0 commits, 1 captures again, 2 is a dead arrival, 3 an unreliable one and 4 accepts at the
    // cap. The arrival is tested before the certificate, so a certified combination with a dead
    // arrival still gives 2. An uncertified one without such a verdict gives 1 at four captured
    // takes and 4 at six.
    int decision = 1;
    if (gate && ! isSub && outcome.gateComputed && verdict == ArrivalRefusal::dead)
        decision = 2;
    else if (gate && ! isSub && outcome.gateComputed && verdict == ArrivalRefusal::unreliable)
        decision = 3;
    else if (combine.certified && ! combine.escalateSuggested)
        decision = 0;
    else if (captured >= geoTakeCap)
        decision = 4;
    const char* verdictWord = verdict >= 0 ? refusalClassName (verdict) : "none";

    // A start-offset capture is held to more than a geometry play: unless it is to be captured
    // again, it needs a computed verdict. A combination accepted at the cap without one fails with
    // 10, as does a class above 3; dead and unreliable arrivals fail with 9 and are never
    // committed from here.
    if (offsetCapture && decision != 1)
    {
        int failure = 0;
        if (decision == 2 || decision == 3)
            failure = 9;
        else if (! (gate && outcome.gateComputed) || verdict > 3)
            failure = 10;
        else if (verdict == ArrivalRefusal::dead || verdict == ArrivalRefusal::unreliable)
            failure = 9;
        if (failure != 0)
        {
            failStartOffsetCapture (failure, "the Left play was not accepted (decision " + juce::String (decision) + ", verdict "
                                                 + verdictWord + ")");
            abandonRow();
            return;
        }
    }

    const float trim = rowCapture.currentTrimDb (channel);
    const double peak = linearPeakDbfs (g.playPeak);
    // Both refusing cases below end here. The records are archived while the row still stands, and
    // the page is told after the rollback.
    const auto refuse = [&] {
        host.log (WizardDebugLogger::warning, "WebWizard: geo multi-take" + out + " REFUSED before commit (" + verdictWord
                                             + ") - aborting the row; no WAV, no manifest row, no upload");
        host.archiveGeoRecords (dispositionRefusalStop);
        abandonRow();
        host.pushToPage ("onMeasurementRefused", host.noSoundMessage (channel));
    };
    switch (decision)
    {
        case 3:
        {
            const auto band = geoLevelGateBand (host.twoDevicePair());
            // An unreliable arrival is let through only on a cross play that cannot be made louder
            // and is still too quiet: with a ceiling of 20 dB, a trim of 19.95 dB counts as at the
            // limit. A cause of 1, a play on the parked channel, a zero peak or a peak inside the
            // band leads to refusal.
            const bool atLimit = outcome.gate.cause != 1 && channel != row.geoParkedChannel && g.playPeak > 0.0f
                                 && trim >= geoTrimCeilingDb (host.headroomGain(), row.geoCrossLimitDb) - 0.1f && peak < band.minDbfs;
            if (! atLimit)
            {
                refuse();
                return;
            }
            host.log (WizardDebugLogger::warning, "WebWizard: geo multi-take" + out + " refused UNRELIABLE (cause None (TEST B)) at its gain limit (trim +"
                                                 + juce::String (trim, 1) + " dB, limit +" + juce::String (row.geoCrossLimitDb, 1) + " dB, peak "
                                                 + juce::String (peak, 1) + " dBFS, band min " + juce::String (band.minDbfs, 1)
                                                 + " dBFS) - NOT stopping the row (owner: ask instead of stop); committing the combine in hand with its refusal_class");
            commitChannel (channel);
            return;
        }
        case 2:
            // On the parked channel the microphone stands at the very speaker that plays, so a
            // dead arrival there ends the row. On other channels the combination is committed as
            // it is.
            if (channel == row.geoParkedChannel)
            {
                refuse();
                return;
            }
            host.log (WizardDebugLogger::warning, "WebWizard: geo multi-take" + out + " refused DEAD (TEST A: nothing above the noise) at trim +"
                                                 + juce::String (trim, 1) + " dB (limit +" + juce::String (row.geoCrossLimitDb, 1) + " dB, peak "
                                                 + juce::String (peak, 1)
                                                 + " dBFS) - NOT stopping the row (owner 2026-11-05: never stop on silence); committing the combine in hand with its refusal_class");
            commitChannel (channel);
            return;
        case 4:
            host.log (WizardDebugLogger::info, "WebWizard: geo multi-take" + out + " hit the take cap "
                                              + (combine.certified ? utf8 ("with a certified clique the K=2 repair had asked to arbitrate")
                                                                   : utf8 ("without a certified clique"))
                                              + utf8 (" \xe2\x80\x94 accepting best-effort (mode=") + juce::String (combine.mode) + ")");
            commitChannel (channel);
            return;
        case 1:
        {
            // A fresh exclusion is named before the combination's own state: with one take just
            // excluded the reason is "clock_step", even if the combination is uncertified too.
            const char* reason = set.lastExcludedCount > 0 ? "clock_step"
                                 : combine.certified && combine.escalateSuggested ? "k2_patch"
                                 : combine.certified ? "refusal"
                                                     : "uncertified";
            row.geoEscalationReasons.push_back (reason);
            // Two takes are added when the set checks the clock or has lost takes, otherwise one:
            // three captured takes become five or four.
            const int takes = set.clockCheck || set.excludedTotal > 0 ? 2 : 1;
            if (host.startPlayCapture (channel, g.sweepPlan, takes, g.outputGain))
            {
                host.startPoll (33);
                return;
            }
            host.log (WizardDebugLogger::error, "WebWizard: geo multi-take escalation capture failed to start");
            abandonRow();
            return;
        }
        default:
            commitChannel (channel);
            return;
    }
}


void GeoRowTakeCommit::commitChannel (int channel)
{
    auto& g = geometry.play();
    const bool offsetCapture = startOffset.running;
    const auto& combine = row.geoCombine;
    const auto pair = " (parked " + juce::String (row.geoParkedChannel) + ", played " + juce::String (channel) + ")";
    // This test stands before the copy and the fiducial, so a combination that failed to re-anchor
    // is neither used as the timing reference nor saved. A geometry row goes on with its next
    // play; only a start-offset capture ends the row.
    if (combine.reanchorFailed)
    {
        host.log (WizardDebugLogger::warning, utf8 ("WebWizard: geo multi-take re-anchor FAILED (combine off take 0) \xe2\x80\x94 REJECTING pair") + pair
                                             + "; not saving/uploading this capture");
        g.combinedTakeBuffer.setSize (0, 0);
        if (offsetCapture)
        {
            failStartOffsetCapture (11, "the re-anchor failed");
            abandonRow();
            return;
        }
        host.archiveGeoRecords (dispositionReanchorReject);
        ++row.geoPlayIndex;
        rowCapture.startPlay();
        return;
    }

    const auto& samples = combine.samples;
    // The last argument lets JUCE reuse memory that is already large enough. Old contents need no
    // clearing because the copy overwrites the full length; an empty combination skips the copy.
    g.combinedTakeBuffer.setSize (1, (int) samples.size(), false, false, true);
    if (! samples.empty())
        g.combinedTakeBuffer.copyFrom (0, 0, samples.data(), (int) samples.size());

    // Remembered so that the start-offset branch can tell a fiducial taken in this call from one
    // left by an earlier play.
    const int generationBefore = g.leftFiducialGeneration;
    // The reference channel already set wins over a search for the Left output. Channel 0 is
    // valid, so only a negative number means none.
    const int left = host.leftTimingReferenceChannel() >= 0 ? host.leftTimingReferenceChannel() : host.findLeftOutputChannel();
    const bool needsReference = ! timing.useLoopback && host.twoDevicePair();
    // The fiducial is taken only from the Left speaker's play with the microphone parked at it.
    if (host.engine() != nullptr && channel == row.geoParkedChannel && needsReference && left == channel && ! samples.empty() && g.sweepRateHz > 0)
    {
        const auto& plan = g.sweepPlan;
        const int silence = (int) std::lround (plan.preSilenceSeconds * g.sweepRateHz);
        const auto analysis = analyzeRecording (samples.data(), (int) samples.size(), plan.sweepSamples, silence, g.sweepIsSub, (double) g.sweepRateHz,
                                                plan.fStart, g.sweepTopHz, plan.fadeInSeconds, plan.fadeOutSeconds, plan.fStart, false);
        // An invalid analysis changes nothing in the timing state; the two checks further down
        // then deal with a missing offset.
        if (analysis.valid)
        {
            auto& t = timing;
            const auto streamStart = host.engine()->getProcessor().getCaptureStartFrame();
            t.leftReferenceChannel = channel;
            t.leftFiducial = geoLeftFiducialSamples (plan.preSilenceSeconds, g.sweepRateHz, streamStart, analysis.arrivalSamples);
            t.leftFiducialArrival = analysis.arrivalSamples;
            t.leftFiducialSnrDb = analysis.snrDb;
            t.leftFiducialEstablished = true;
            t.timingReferenceSet = true; // the session is timed by it from now on
            t.timingReferenceStreamEpoch = host.streamEpoch();
            t.timingReferenceEpochKey = commonEpochKey (combine.integrities);
            t.timingReferenceMode = "nearfield_left";
            // Called without arguments, so the fiducial and reference fields above have to be in
            // place first. The checks below look at crossSessionOffsetApplied afterwards.
            host.applyCrossSessionOffset();
            ++g.leftFiducialGeneration;
            host.log (WizardDebugLogger::info, "WebWizard: D2 Left nearfield fiducial (pre-shift) from geo self-recording ch " + juce::String (channel) + " = "
                                              + juce::String (t.leftFiducial, 1) + " (arrival " + juce::String (analysis.arrivalSamples, 1) + ", snr "
                                              + juce::String (analysis.snrDb, 1) + " dB)");
            host.pushSessionRateState();
        }
    }

    if (offsetCapture)
    {
        g.combinedTakeBuffer.setSize (0, 0);
        // Both are needed: a fiducial from this very play and an offset that was applied. An
        // offset left from before does not count as success.
        if (g.leftFiducialGeneration != generationBefore && timing.crossSessionOffsetApplied)
        {
            // Success ends the row through clearRow instead of abandonRow, so nothing is rolled
            // back, and the snapshot is dropped with it.
            geometry.sweepAbort().geoRowSnapshot.clear();
            host.endLiveLocatingWithRow();
            rowCapture.clearRow();
            host.resetTakeAnalysisState();
            startOffset.running = false;
            failStartOffsetCapture (11, {});
            host.stopTimerIfIdle();
            host.switchToMonitoringMode();
            host.reportStartOffsetResult (0, {}, "offset " + juce::String (timing.crossSessionOffset, 3) + " samples");
            host.pushSessionRateState();
            return;
        }
        if (timing.crossSessionOffsetRefusal.isNotEmpty())
            failStartOffsetCapture (13, timing.crossSessionOffsetRefusal); // the page shows what to do
        else
            failStartOffsetCapture (10, "the Left arrival could not be estimated");
        abandonRow();
        return;
    }

    double canonical = 0.0;
    juce::String mode;
    // The order of the tests matters: readTimingReference has to run before mode is compared,
    // because it fills it. The play is stopped here because it would otherwise be saved without
    // the shift that ties it to the Left reference.
    if (needsReference && host.readTimingReference (canonical, mode) && mode == "nearfield_left" && ! timing.crossSessionOffsetApplied)
    {
        host.log (WizardDebugLogger::warning, utf8 ("WebWizard: geo commit BLOCKED \xe2\x80\x94 cross-session shift expected but no Left timing reference yet") + pair
                                             + "; refusing to upload unshifted");
        g.combinedTakeBuffer.setSize (0, 0);
        const bool leftKnown = host.leftTimingReferenceChannel() >= 0 || host.findLeftOutputChannel() >= 0;
        // Copied before the rollback, so the text chosen for the page below does not depend on
        // what the rollback does to the timing state.
        const auto refusal = timing.crossSessionOffsetRefusal; // this Left row's own offset was refused
        host.rollBackRow();
        host.pushToPage ("onTimingRefLeftFirstRequired",
                  refusal.isNotEmpty() ? refusal : leftKnown ? utf8 ("Measure your Left speaker first \xe2\x80\x94 it sets this session's timing reference.")
                            : utf8 ("Couldn't identify your Left speaker from the channel names. Rename your front-left channel to \"Left\" or \"L\" in the speaker configuration, then measure it first \xe2\x80\x94 it sets this session's timing reference."));
        host.pushSweepProcessing ({});
        return;
    }

    // Has to come before the save is started, as saveRecordingAsync is given only the channel and
    // a callback, not the samples.
    host.advanceOntoCanonicalTimeline (g.combinedTakeBuffer, "geo");
    if (host.multiTakeSession() && timing.crossSessionOffsetApplied)
    {
        ++timing.capturesSinceOffset;
        host.pushSessionRateState();
    }
    // The play index moves and the next play starts only in the callback. The archiving below
    // follows the call itself and does not wait for it.
    saveRecordingAsync (channel, [this] {
        ++row.geoPlayIndex;
        rowCapture.startPlay();
    });
    host.archiveGeoRecords (dispositionAccepted);
}
} // namespace RezovErizo::Wizard
