/*
 * Holds the level of a nearfield row's plays by judging a finished capture's peak, or an engine
 * error, and then either letting the capture stand, starting the same channel again or giving up
 * the row. The probe check, the post-certify check and the error handler share the counters and
 * best trim in geometry->play(), so probes, level retries and clip restarts draw on one budget.
 * Restarts go through startGeoAutoTrimResweep, which stores the trim, derives the gain and starts
 * the engine and the timer. The post-certify check depends on the peak that the probe check stored
 * before it.
 */
#include "wizard/shell/session_timing.h"
#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/geo_level_gate.h"
#include "wizard/shell/diagnostic_captures.h"
#include "wizard/shell/geometry_rows.h"

#include <cmath>

namespace RezovErizo::Wizard
{
// The level of a nearfield row's cross plays and what a capture engine error does: every
// cross play is steered so its peak lands in the green band (a probe decides it in a
// single-take session; after certification in a multi-take one), and a clip sweeps the
// play again or gives the row up. Message thread.

namespace
{
// Log texts with bytes beyond ASCII must pass through here, because juce::String's plain char
// constructor expects ASCII.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

juce::String dB (double value)
{
    return juce::String (value, 1);
}

// Shared limit for probes, post-certify retries and clip restarts through trimSweepCount, and
// separately for the start-offset level steps. Several log texts spell out the 4, so they have to
// change along with it.
constexpr int geoSweepBudget = 4;
constexpr int dispositionRetuneDiscard = 3;
} // namespace

// Reports the trim the play falls back to, with the last measured peak and the band it missed. The
// peak belongs to the sweep just judged, not to the trim being reported, so the two need not
// match.
void WebWizardController::sendGeoAutoTrimCapped (int channel, float trimDb, double peakDbfs)
{
    const auto band = geoLevelGateBand (isTwoDevicePair());
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("out_ch", channel);
    payload->setProperty ("trim_db", (double) trimDb);
    payload->setProperty ("peak_dbfs", peakDbfs);
    // Tells the page which side was missed: with a band minimum of -20, a peak of -26 gives true,
    // while a peak above the band gives false.
    payload->setProperty ("too_low", peakDbfs < band.minDbfs);
    payload->setProperty ("band_min_dbfs", band.minDbfs);
    payload->setProperty ("band_max_dbfs", band.maxDbfs);
    pushToJS ("onGeoAutoTrimCapped", juce::var (payload));
}

// Judges a finished sweep before it is kept. True means the sweep is discarded and a restart was
// attempted; if that restart fails, the row has already been rolled back when this returns. False
// leaves the recording to the caller.
bool WebWizardController::runGeoAutoTrimProbe (int channel)
{
    auto& c = capture;
    auto& g = geometry->play();
    if (! c.geoRowInProgress || measurementManager == nullptr)
        return false;
    // A finished capture ends a run of clips. This comes before the parked-channel exit, so that
    // play's run is cleared as well.
    g.clipRun = 0;
    if (channel == c.geoParkedChannel)
        return false;
    const auto& recording = measurementManager->getProcessor().getRecording();
    if (recording.getNumChannels() < 1 || recording.getNumSamples() < 1)
        return false;
    // The loudest sample over all channels and the whole length counts; a cleared recording keeps
    // the peak at 0.
    float peak = 0.0f;
    if (! recording.hasBeenCleared())
        for (int ch = 0; ch < recording.getNumChannels(); ++ch)
            peak = std::max (peak, recording.getMagnitude (ch, 0, recording.getNumSamples()));
    // Stored before the settled exit, since the post-certify decision needs the peak of the latest
    // capture, not the one from the probe.
    g.playPeak = peak;
    if (g.trimSettled)
        return false;

    const auto band = geoLevelGateBand (isTwoDevicePair());
    const double p = linearPeakDbfs (peak);
    const float t = currentGeoTrimDb (channel);
    const float floorDb = geoTrimFloorDb (c.geoCrossLimitDb);
    const float ceiling = geoTrimCeilingDb (c.headroomGain, c.geoCrossLimitDb);
    const float retuned = geoRetargetTrimDb (p, t, band.targetDbfs, floorDb, ceiling);
    const auto error = (float) std::abs (p - band.targetDbfs);
    const auto prefix = "WebWizard: geo auto-trim out " + juce::String (channel);

    if (c.multiTakeSessionMode)
    {
        // One probe sets the starting trim; its single take is never kept.
        ++g.trimSweepCount;
        // Seeds the best trim and its error, which the post-certify decision later compares
        // against without a first-sweep case of its own.
        g.trimBestDb = t;
        g.trimBestErrorDb = error;
        // From here on this method only records the peak for the play; further level changes come
        // from the post-certify decision or from clipping.
        g.trimSettled = true;
        log (WizardDebugLogger::info, prefix + " probe peaked " + dB (p) + utf8 (" dBFS \xe2\x80\x94 trim +") + dB (t) + " -> +" + dB (retuned)
                                          + " dB, re-sweeping at 2 takes (probe capture discarded; level decision now runs post-certify)");
        startGeoAutoTrimResweep (channel, retuned, 2, false);
        return true;
    }

    // Single-take session: a sweep is kept once an earlier one has been counted and the peak lies
    // in the band, or once the trim was forced, whatever the peak.
    bool settle = false, forcedResweep = false;
    if (g.trimForced)
        settle = true;
    else if (p >= band.minDbfs && p <= band.maxDbfs)
    {
        settle = g.trimSweepCount >= 1;
        // Also switches off the saturation test below, which would otherwise accept this first
        // sweep whenever the retuned trim is nearly the same.
        forcedResweep = ! settle; // the first sweep of a play is always a probe
    }
    if (settle)
    {
        g.trimSettled = true;
        log (WizardDebugLogger::info, prefix + " settled at +" + dB (t) + " dB after " + juce::String (g.trimSweepCount) + utf8 (" probe sweep(s) \xe2\x80\x94 peak ")
                                          + dB (p) + " dBFS" + (g.trimForced ? " (forced: retry cap)" : "")
                                          + utf8 (" \xe2\x80\x94 keeping this sweep as the first gain-valid take"));
        return false;
    }

    const int before = g.trimSweepCount++;
    // Remembers the trim that was actually measured, not the computed next one. The first sweep
    // replaces whatever was stored before; on a tie the earlier trim stays.
    if (before == 0 || error < g.trimBestErrorDb)
    {
        g.trimBestDb = t;
        g.trimBestErrorDb = error;
    }
    float next = retuned;
    // A change below 0.1 dB means the floor or ceiling leaves no room to move, so another sweep
    // would give the same level.
    if (! forcedResweep && std::abs (next - t) < 0.1f)
    {
        g.trimSettled = true;
        log (WizardDebugLogger::warning, prefix + " saturated at +" + dB (t) + " dB (peak " + dB (p) + " dBFS, still "
                                             + (p >= band.minDbfs ? "above" : "below") + utf8 (" the band) \xe2\x80\x94 accepting this sweep, no further retries"));
        return false;
    }
    // With no clips, the probes see counts 0, 1, 2 and 3. The fourth lands here, goes back to the
    // best trim and forces it, so the fifth sweep is kept even outside the band.
    if (before >= geoSweepBudget - 1)
    {
        next = g.trimBestDb;
        g.trimForced = true;
        log (WizardDebugLogger::warning, prefix + " hit the probe cap (4) without a confirmed in-band sweep " + utf8 ("\xe2\x80\x94")
                                             + " falling back to the best trim +" + dB (next) + " dB (last peak " + dB (p) + " dBFS) and keeping the next sweep");
        // No notice when the play is too quiet and the best trim already sits within 0.1 dB of the
        // ceiling.
        if (! (p < band.minDbfs && next >= ceiling - 0.1f))
            sendGeoAutoTrimCapped (channel, next, p);
    }
    log (WizardDebugLogger::info, prefix + " probe " + juce::String (g.trimSweepCount) + " peaked " + dB (p) + utf8 (" dBFS \xe2\x80\x94 trim +") + dB (t)
                                      + " -> +" + dB (next) + " dB, re-sweeping (probe capture discarded)");
    startGeoAutoTrimResweep (channel, next, 1, false);
    return true;
}

// Second level check for multi-take sessions, using the peak stored by runGeoAutoTrimProbe. It
// acts only on a peak below the band; one above it is left alone. True means the capture is
// dropped and a restart was attempted.
bool WebWizardController::runGeoPostCertifyLevelDecision (int channel)
{
    auto& c = capture;
    auto& g = geometry->play();
    const auto band = geoLevelGateBand (isTwoDevicePair());
    const double p = linearPeakDbfs (g.playPeak);
    if (! c.geoRowInProgress || ! c.multiTakeSessionMode || measurementManager == nullptr || channel == c.geoParkedChannel || g.trimForced
        || ! (g.playPeak > 0.0f) || ! (p < band.minDbfs))
        return false;

    const float t = currentGeoTrimDb (channel);
    const float ceiling = geoTrimCeilingDb (c.headroomGain, c.geoCrossLimitDb);
    float next = geoRetargetTrimDb (p, t, band.targetDbfs, geoTrimFloorDb (c.geoCrossLimitDb), ceiling);
    const auto prefix = "WebWizard: geo auto-trim out " + juce::String (channel);
    if (std::abs (next - t) < 0.1f)
    {
        // Forcing the trim makes later calls for this play return false at the first test.
        g.trimForced = true;
        log (WizardDebugLogger::warning, prefix + " saturated at +" + dB (t) + " dB (peak " + dB (p)
                                             + utf8 (" dBFS, still below the band) \xe2\x80\x94 accepting this capture, no further retries"));
        return false;
    }
    // The probe has already used one count. Without clips, this sees 1, 2 and 3 on successive
    // quiet captures, and the third one forces the best trim for the capture after it.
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
        log (WizardDebugLogger::warning, prefix + " hit the sweep cap (4) without the level reaching the band " + utf8 ("\xe2\x80\x94")
                                             + " falling back to the best trim +" + dB (next) + " dB (last peak " + dB (p) + " dBFS) and keeping the next capture");
        if (! (next >= ceiling - 0.1f))
            sendGeoAutoTrimCapped (channel, next, p);
    }
    log (WizardDebugLogger::info, prefix + " sweep " + juce::String (g.trimSweepCount) + " peaked " + dB (p) + " dBFS (certified="
                                      + (c.geoCombine.certified ? "1" : "0") + ", takes=" + juce::String ((int) c.geoTakeSet.takes.size())
                                      + utf8 (") \xe2\x80\x94 trim +") + dB (t) + " -> +" + dB (next) + " dB, resetting the take set and re-sweeping");
    // Starts a new take set, because takes swept at the old trim cannot be combined with takes at
    // the new one.
    startGeoAutoTrimResweep (channel, next, 2, true);
    diagnostics->archiveGeoRecords (dispositionRetuneDiscard);
    return true;
}

// Restarts one channel at the given trim. If the engine is absent or refuses to start, the row is
// rolled back and the sweep-end notice goes out, so callers must not add their own abort.
void WebWizardController::startGeoAutoTrimResweep (int channel, float trimDb, int takes, bool resetTakeSet)
{
    auto& c = capture;
    auto& g = geometry->play();
    if (measurementManager == nullptr)
    {
        rollBackGeoRow();
        pushSweepProcessing ({});
        return;
    }
    if (channel >= 0 && channel < (int) c.geoPlayTrimDb.size())
        c.geoPlayTrimDb[(size_t) channel] = trimDb;
    // The start-offset capture lowers the parked play through this extra term and leaves its
    // stored trim untouched.
    const float extra = channel == c.geoParkedChannel && startOffsetCaptureRunning() ? startOffset.levelOffsetDb : 0.0f;
    // Decibels become a factor on the headroom gain, capped at full scale. With a headroom gain of
    // 0.25, +6 dB gives about 0.5, while +14 dB would give 1.25 and is held at 1.
    g.outputGain = std::min (c.headroomGain * std::pow (10.0f, (currentGeoTrimDb (channel) + extra) / 20.0f), 1.0f);
    measurementManager->getProcessor().setLongBaselineAllowed (true);
    if (! measurementManager->startGeoChannelMeasurement (channel, g.sweepPlan, takes, g.outputGain))
    {
        log (WizardDebugLogger::error, "WebWizard: geo auto-trim re-sweep failed to start for out=" + juce::String (channel));
        rollBackGeoRow();
        pushSweepProcessing ({});
        return;
    }
    // Done only after the engine has accepted the start; single-take sessions have no take set to
    // begin.
    if (resetTakeSet && c.multiTakeSessionMode)
        beginGeoTakeSet();
    startTimer (33);
}

// Decides whether an engine error ends the row or repeats the play. Only clipping can lead to a
// repeat, and it is recognised by the word in the message, so that wording is part of the contract
// with the engine.
void WebWizardController::handleMeasurementError (const juce::String& message)
{
    auto& c = capture;
    auto& g = geometry->play();
    log (WizardDebugLogger::error, utf8 ("WebWizard: measurement error \xe2\x80\x94 ") + message);
    const bool clipping = message.contains ("clipping");
    // Read once up front, so abortRow still knows which capture failed after the rollback or
    // failStartOffsetCapture has run.
    const bool offsetCapture = startOffsetCaptureRunning();

    const auto abortRow = [&] {
        rollBackGeoRow();
        pushSweepProcessing ({});
        if (clipping && ! offsetCapture)
            pushToJS ("onClippingDetected");
    };

    if (! c.geoRowInProgress)
    {
        // Also when no position runs: whatever the engine was doing is stopped.
        stopListeningPosition();
        if (clipping)
            pushToJS ("onClippingDetected");
        return;
    }
    // The index is checked before it is used to look up the channel; any error other than clipping
    // ends the row here.
    if (! clipping || measurementManager == nullptr || c.geoPlayIndex < 0 || c.geoPlayIndex >= c.geoPlays.size())
    {
        abortRow();
        return;
    }
    const int channel = c.geoPlays[c.geoPlayIndex];

    if (offsetCapture)
    {
        // Steps 1 to 4 lower the level to -10, -20, -30 and -40 dB. A fifth clip fails the
        // measurement and aborts the row. These steps do not touch trimSweepCount.
        if (g.startOffsetLevelStep < geoSweepBudget)
        {
            const int step = ++g.startOffsetLevelStep;
            startOffset.levelOffsetDb = -10.0f * (float) step;
            log (WizardDebugLogger::info, "WebWizard: start-offset capture clipped: level now " + juce::String (startOffset.levelOffsetDb) + " dB (step "
                                              + juce::String (step) + " of 4), restarting the Left play with a fresh take set");
            startGeoAutoTrimResweep (channel, currentGeoTrimDb (channel), 2, true);
            return;
        }
        failStartOffsetCapture (7, "it clipped at " + juce::String (startOffset.levelOffsetDb) + " dB with its 4 level steps spent");
        abortRow();
        return;
    }

    const int spent = g.trimSweepCount;
    const int runBefore = g.clipRun++;
    const auto prefix = "WebWizard: geo clip on out " + juce::String (channel);
    // Two probes and two clip restarts already make 4, so the next clip aborts, even if it is the
    // first in its run.
    if (spent >= geoSweepBudget)
    {
        log (WizardDebugLogger::warning, prefix + " (" + juce::String (g.clipRun) + utf8 (" in a row) but the play's sweep budget (4) is spent \xe2\x80\x94 aborting the row"));
        abortRow();
        return;
    }
    const float t = currentGeoTrimDb (channel);
    float next = t;
    if (channel == c.geoParkedChannel)
    {
        // The first clip on this play is repeated at the same level in case it was a transient; a
        // second in a row aborts.
        if (runBefore > 0)
        {
            log (WizardDebugLogger::warning, "WebWizard: geo clip on the PARKED play (out " + juce::String (channel)
                                                 + utf8 (") twice in a row \xe2\x80\x94 its level is the user's mic gain, which we must not touch: aborting the row so the existing clipping hint is shown"));
            abortRow();
            return;
        }
        next = 0.0f;
    }
    else if (runBefore > 0)
    {
        // The clipped capture counts as peaking at full scale.
        const auto band = geoLevelGateBand (isTwoDevicePair());
        // The true peak of a clipped sweep is unknown, so 0 dBFS stands in for it. This happens
        // from the second clip in a row; the first repeats at the old trim.
        next = geoRetargetTrimDb (0.0, t, band.targetDbfs, geoTrimFloorDb (c.geoCrossLimitDb), geoTrimCeilingDb (c.headroomGain, c.geoCrossLimitDb));
        if (std::abs (next - t) < 0.1f)
        {
            log (WizardDebugLogger::warning, prefix + " (" + juce::String (g.clipRun) + " in a row) with the trim already at +" + dB (t)
                                                 + utf8 (" dB \xe2\x80\x94 the BASELINE level clips, which the auto-trim cannot fix: aborting the row"));
            abortRow();
            return;
        }
    }
    const bool changed = std::abs (next - t) >= 0.1f && channel != c.geoParkedChannel;
    g.trimSweepCount = spent + 1;
    int takes = 1;
    if (c.multiTakeSessionMode && g.trimSettled)
    {
        const auto& set = c.geoTakeSet;
        // One take is enough when it only has to join a usable set at the same level. A changed
        // trim, an empty set, a pending clock check or any excluded take asks for two.
        takes = changed || set.takes.empty() || set.clockCheck || set.excludedTotal > 0 ? 2 : 1;
    }
    log (WizardDebugLogger::warning, prefix + " (" + juce::String (g.clipRun) + utf8 (" in a row) \xe2\x80\x94 restarting the capture at ") + juce::String (takes)
                                         + " take(s), trim +" + dB (t)
                                         + (changed ? " -> +" + dB (next) + " dB (level too hot)" : juce::String (" dB unchanged (assuming a transient)")));
    // The take set is restarted only when the trim changed; otherwise takes already gathered at
    // this level stay.
    startGeoAutoTrimResweep (channel, changed ? next : t, takes, changed);
}
} // namespace RezovErizo::Wizard
