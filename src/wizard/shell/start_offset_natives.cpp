/*
 * Decides whether the Left loudspeaker's start offset can be measured now and, if so, sets up a
 * nearfield row with one play and starts its capture. measureStartOffset makes its checks in a
 * fixed order, and a refusal ends it with a kind, a text and a detail. Live localization is
 * stopped only after the eligibility and device checks, and the row state is touched only after
 * the manager and microphone checks. Results that must not overtake queued sweep notices are held
 * in sessionTiming until noteSweepNoticeDelivered finds them due.
 */
#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/live_localization.h"
#include "wizard/shell/session_files.h"
#include "wizard/shell/session_timing.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/web_wizard_controller.h"

#include "wizard/shell/geometry_rows.h"
#include "wizard/shell/speaker_removal.h"

#include <cmath>
#include <limits>
#include <utility>

namespace RezovErizo::Wizard
{
// The start offset: a one-channel nearfield capture of the Left loudspeaker that re-establishes
// this session's Left fiducial, its guards, its row set-up and the delivery of its result after
// the sweep-processing notices queued before it.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

// kindFailed equals the initial outcomeKind and Pending::code of StartOffsetState, both 11, so the
// three have to change together.
constexpr int kindNotNeeded = 1, kindBusy = 2, kindLeftUnknown = 3, kindUnsupported = 4, kindDeviceState = 5, kindNoMic = 6,
              kindFailed = 11;
} // namespace

// The Left candidate if it is enabled and not a sub, else -1. A channel beyond the end of isSub
// counts as a main speaker, so a short table does not rule it out by itself.
int WebWizardController::leftStartOffsetChannel() const
{
    const int channel = leftChannelCandidate();
    const auto& table = wizardState.speakerTable;
    const bool sub = channel >= 0 && channel < (int) table.isSub.size() && table.isSub[(size_t) channel];
    return isEnabledSpeaker (channel) && ! sub ? channel : -1;
}

juce::String WebWizardController::leftUnknownMessage() const
{
    // The advice to rename is given only when neither the stored reference nor the channel names
    // yield a Left channel. If either does, renaming would not help and the shorter text is used.
    // Both texts hold a dash as UTF-8 bytes, hence fromUTF8.
    if (timingReferenceHooks.leftTimingReferenceChannel() < 0 && timingReferenceHooks.findLeftOutputChannel() < 0)
        return juce::String::fromUTF8 ("Couldn't identify your Left speaker from the channel names. Rename your front-left channel "
                                       "to \"Left\" or \"L\" in the speaker configuration, then measure it first \xe2\x80\x94 it sets "
                                       "this session's timing reference.");
    return juce::String::fromUTF8 ("Measure your Left speaker first \xe2\x80\x94 it sets this session's timing reference.");
}

// The standoff of the first measured row for the channel that has a finite, positive value. Rows
// that fail a condition are skipped rather than ending the search, and 0.0 stands for "not known".
double WebWizardController::leftStandoffMm (int channel) const
{
    if (channel < 0)
        return 0.0;
    for (const auto& row : sessionFiles->state().geoSpeakerRows)
        if (row.channel == channel && row.measured && std::isfinite (row.standoffMm) && row.standoffMm > 0.0)
            return row.standoffMm;
    return 0.0;
}

void WebWizardController::reportOrDeferStartOffsetResult (int kind, const juce::String& message, const juce::String& detail)
{
    const int queued = timingReferenceHooks.queuedSweepNoticeCount();
    // The countdown is one less than the queue length: with three notices queued it is 2, with a
    // single one it is 0. An empty queue needs no waiting, so the result is reported directly.
    if (queued > 0)
        completeStartOffsetCapture (kind, message, detail, queued - 1); // after the last queued notice
    else
        reportStartOffsetResult (kind, message, detail);
}

void WebWizardController::completeStartOffsetCapture (int kind, const juce::String& message, const juce::String& detail,
                                                      int countdown)
{
    // No result is lost: the older one reaches the page first.
    if (const auto older = sessionTiming->holdStartOffsetResult (kind, message, detail, countdown))
        reportStartOffsetResult (older->code, older->text, older->detail);
    geometry->resetProcessingNotice();
}

// Has to be called once for each sweep notice that reaches the page, since this is what releases a
// held result; until one is due, the call reports nothing.
void WebWizardController::noteSweepNoticeDelivered()
{
    if (const auto due = sessionTiming->sweepNoticeDelivered())
        reportStartOffsetResult (due->code, due->text, due->detail);
}

void WebWizardController::nativeMeasureStartOffset (const juce::Array<juce::var>&, Completion completion)
{
    measureStartOffset();
    completion (juce::var()); // the outcome arrives as onStartOffsetResult
}

void WebWizardController::measureStartOffset()
{
    finishGeoTestSweep ("the start-offset capture started", true, true);

    if (capture.geoRowInProgress || capture.listeningChannelIndex >= 0)
    {
        // At once, even with notices queued: the running measurement's own notices follow it.
        reportStartOffsetResult (kindBusy, {}, "a measurement is already in progress");
        return;
    }
    // Processing still in flight takes precedence over a speaker removal, so one reason is given
    // even when both apply.
    juce::String busy;
    if (timingReferenceHooks.captureJobsInFlight() > 0)
        busy = "the previous sweep's processing is still finishing";
    else if (speakerRemoval->state().inFlight)
        busy = "a speaker removal is still being saved";
    if (busy.isNotEmpty())
    {
        // Pushed before the result is handed over, because reportOrDeferStartOffsetResult reads
        // the queue length afterwards: if this notice is queued, the result waits for it too.
        timingReferenceHooks.pushSweepProcessing ({});
        reportOrDeferStartOffsetResult (kindBusy, {}, busy);
        return;
    }

    const int channel = leftStartOffsetChannel();
    // Tested before the channel, so a session that does not use the Left nearfield reference hears
    // "not needed" and is not asked to identify its Left speaker.
    if (! leftNearfieldTimingRefInUse())
        return reportStartOffsetResult (kindNotNeeded, {}, "nothing to measure");
    if (channel < 0)
        return reportStartOffsetResult (kindLeftUnknown, leftUnknownMessage(), "not offered here");
    if (! capture.multiTakeSessionMode)
        return reportStartOffsetResult (kindUnsupported, {}, "not offered here");
    // An applied offset is final once a capture has followed it. With capturesSinceOffset still 0
    // the measurement may be repeated, which the log line below calls a re-measure.
    if (timing.crossSessionOffsetApplied && timing.capturesSinceOffset > 0)
        return reportStartOffsetResult (kindNotNeeded, {}, "nothing to measure");
    if (timingReferenceHooks.refuseCaptureIfDeviceUnusable ("measureStartOffset"))
        return reportOrDeferStartOffsetResult (kindDeviceState, {}, "the device is not usable at the session rate");

    // Live localization gives the microphone and the loopback engine up to the capture.
    auto& live = liveLocate->run();
    // Remembered before the flag is cleared below. It matters when the localization controller is
    // not running but live localization or marker tracking was on: the page is then still told
    // that it stopped.
    const bool liveWasRunning = live.liveLocalizationActive || live.markerTrackingEnabled;
    if (loopbackController != nullptr)
        loopbackController->cancelPing();
    liveLocate->reset();
    live.liveLocalizationActive = false;
    if (localizationController != nullptr && localizationController->isRunning())
    {
        localizationController->stop();
        pushToJS ("onLocalizationStopped", juce::var());
    }
    else if (liveWasRunning)
    {
        pushToJS ("onLocalizationStopped");
    }

    // From here on a refusal leaves live localization stopped, as it was given up above.
    if (measurementManager == nullptr)
        return reportStartOffsetResult (kindFailed, {}, "MeasurementManager not available");
    const int mic = wizardState.micInputChannel;
    if (mic < 0)
    {
        timingReferenceHooks.pushSweepProcessing ({});
        return reportOrDeferStartOffsetResult (kindNoMic, {}, "no microphone input channel selected");
    }

    // The row: the Left loudspeaker alone, parked at itself.
    const auto& table = wizardState.speakerTable;
    geoRow.plays = { channel };
    // leftStartOffsetChannel has already turned subs away, so the flag comes out false; the bounds
    // test covers an isSub list shorter than the channel number.
    geoRow.playIsSub = { channel < (int) table.isSub.size() && table.isSub[(size_t) channel] };
    measurementManager->setInputChannel (mic);
    // The row starts from an empty snapshot: an abort puts back only the timing reference.
    geometry->sweepAbort().geoRowSnapshot.clear();
    snapshotTimingReferenceForRow();
    timingReferenceHooks.resetGeoTakeLanesForRow();
    startOffset.running = true;
    // Starts as failed, so a row that ends before anything sets another outcome is not taken for a
    // success.
    startOffset.outcomeKind = kindFailed;
    startOffset.detail.clear();
    startOffset.levelOffsetDb = 0.0f;
    capture.geoRowInProgress = true;
    recovery.noMicSignalPending = false;
    latchSessionRateAtFirstCapture();
    ++geoRow.serial;
    geoRow.parkedChannel = channel;
    geoRow.playIndex = 0;
    geometry->beginStartOffsetRow (channel);
    geoRow.savedFiles.clear();
    geoRow.captureNames.clear();
    geoRow.arrivals.clear();
    geoRow.playEnvelopes.clear();
    // Both lists have one entry per table row, not per play: with 8 rows they hold 8 zeros and 8
    // NaNs although a single channel plays. NaN keeps "nothing suggested" apart from a suggestion
    // of 0 dB.
    geoRow.playTrimDb.assign ((size_t) table.rows(), 0.0f);
    geoRow.suggestedTrimDb.assign ((size_t) table.rows(), std::numeric_limits<float>::quiet_NaN());
    geoRow.pingArmed = false;
    // The row's plays as the nearfield row sequence reads them: the Left play alone.
    auto& c = capture;
    c.geoPlays = juce::Array<int> (geoRow.plays.data(), (int) geoRow.plays.size());
    c.geoPlayIsSub.clearQuick();
    // Copied one by one because std::vector<bool> packs its values and has no data() pointer to
    // copy from, unlike the plays above.
    for (const bool isSub : geoRow.playIsSub)
        c.geoPlayIsSub.add (isSub);
    c.geoPlayIndex = 0;
    c.geoParkedChannel = channel;
    c.geoPlayTrimDb = geoRow.playTrimDb;
    c.geoSuggestedTrimDb = geoRow.suggestedTrimDb;
    geometry->play().startOffsetLevelStep = 0;

    // Used for the log line alone; an unknown standoff does not hold back the capture.
    const double standoff = leftStandoffMm (channel);
    log (WizardDebugLogger::info, "WebWizard: start-offset capture start - Left ch " + juce::String (channel)
                                      + (timing.crossSessionOffsetApplied ? " (re-measure of a valid offset)" : " (offset owed)")
                                      + ", standoff "
                                      + (standoff > 0.0 ? juce::String (standoff, 1) + " mm" : juce::String ("not known"))
                                      + ", level 0 dB");
    // Comes last because the capture plays the row's next channel, so the plays, the cursor and
    // the trims must be in place.
    timingReferenceHooks.startGeoChannelCapture();
}

void WebWizardController::nativeStartOffsetState (const juce::Array<juce::var>&, Completion completion)
{
    juce::var state;
    // This hook has no default function, so it is tested before the call. If it is not installed,
    // or leaves something other than an object, the page gets the "none" object and can read the
    // same properties in either case.
    if (timingReferenceHooks.buildLeftTimingRefState != nullptr)
        timingReferenceHooks.buildLeftTimingRefState (state);
    if (! state.isObject())
    {
        auto* none = new juce::DynamicObject();
        none->setProperty ("state", "none");
        none->setProperty ("channel", -1);
        none->setProperty ("label", juce::String());
        none->setProperty ("standoffMm", 0.0);
        none->setProperty ("canRemeasure", false);
        state = juce::var (none);
    }
    completion (state);
}
} // namespace RezovErizo::Wizard
