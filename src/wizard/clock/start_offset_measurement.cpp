/*
 * Answers the page's start-offset request: guards either report why no capture runs, or a
 * nearfield row with the Left loudspeaker as its one play is set up and handed to the capture
 * hook. Row, capture state and held result live in the session timing and are changed in place.
 * Results reach the page through reportResult, at once or from the held result, which keeps them
 * behind sweep-processing notices already queued.
 */
#include "wizard/clock/start_offset_measurement.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/session_files/session_files_state.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/timing_references.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/shell/wizard_neighbours.h"

#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
// One-based positions in the word table below: kindFailed = 11 picks words[10], "failed".
// StartOffsetState's default outcome is the same 11, so the two have to stay equal.
constexpr int kindNotNeeded = 1, kindBusy = 2, kindLeftUnknown = 3, kindUnsupported = 4, kindDeviceState = 5, kindNoMic = 6,
              kindFailed = 11;

const char* startOffsetReasonWord (int kind)
{
    static constexpr const char* words[] { "notNeeded", "busy",  "leftUnknown", "unsupported", "deviceState", "noMic",
                                           "clipping",  "noSignal", "noSound", "noArrival", "failed", "aborted", "misplaced" };
    if (kind <= 0)
        return "";
    // The bound is the table's length and has to grow with it. Kind 13 reads "misplaced", while 14
    // falls back to "failed" instead of reading past the end.
    return kind <= 13 ? words[kind - 1] : "failed";
}
} // namespace

StartOffsetMeasurement::StartOffsetMeasurement (Host& hostToUse, SessionTiming& timingToUse, const WizardState& state,
                                                GeometryRows& rows, const SessionFilesState& sessionFiles,
                                                const SpeakerRemovalState& speakerRemoval)
    : host (hostToUse),
      timing (timingToUse),
      wizardState (state),
      geometry (rows),
      files (sessionFiles),
      removal (speakerRemoval)
{
}

int StartOffsetMeasurement::leftChannel() const
{
    const int channel = host.leftChannelCandidate();
    const auto& table = wizardState.speakerTable;
    // The range check comes first because the candidate may be -1 or lie beyond the table; such a
    // channel counts as no sub here, and isEnabledSpeaker decides alone.
    const bool sub = channel >= 0 && channel < (int) table.isSub.size() && table.isSub[(size_t) channel];
    return host.isEnabledSpeaker (channel) && ! sub ? channel : -1;
}

juce::String StartOffsetMeasurement::leftUnknownMessage() const
{
    auto& hooks = timing.hooks();
    // The renaming advice is for the case where neither a stored reference nor a channel name
    // yields a Left channel. A Left that was found but is disabled or a sub gets the second text.
    if (hooks.leftTimingReferenceChannel() < 0 && hooks.findLeftOutputChannel() < 0)
        return juce::String::fromUTF8 ("Couldn't identify your Left speaker from the channel names. Rename your front-left channel "
                                       "to \"Left\" or \"L\" in the speaker configuration, then measure it first \xe2\x80\x94 it sets "
                                       "this session's timing reference.");
    return juce::String::fromUTF8 ("Measure your Left speaker first \xe2\x80\x94 it sets this session's timing reference.");
}

double StartOffsetMeasurement::leftStandoffMm (int channel) const
{
    return storedStandoffMm (files, timing.state(), channel);
}

void StartOffsetMeasurement::reportResult (int kind, const juce::String& message, const juce::String& detail)
{
    auto* result = new juce::DynamicObject();
    // Kind 1 is ok as well: the page receives ok = true with the reason "notNeeded", although the
    // log line below reports success for kind 0 alone.
    result->setProperty ("ok", kind == 0 || kind == 1);
    result->setProperty ("reason", startOffsetReasonWord (kind));
    // Only leftUnknown (3), noSound (9) and misplaced (13) carry their message to the page; for
    // other kinds it is dropped here, so a new kind with a text must be added.
    result->setProperty ("text", kind == 3 || kind == 9 || kind == 13 ? message : juce::String());
    host.pushToPage ("onStartOffsetResult", juce::var (result));

    juce::String line = "WebWizard: start-offset capture result - ";
    line << (kind == 0 ? juce::String ("success") : juce::String ("reason \"") + startOffsetReasonWord (kind) + "\"");
    if (detail.isNotEmpty())
        line << " (" << detail << ")";
    host.log (WizardDebugLogger::info, line);
}

void StartOffsetMeasurement::reportOrDefer (int kind, const juce::String& message, const juce::String& detail)
{
    // With three notices queued the countdown is 2, with one it is 0; even then the result is held
    // and goes out through noteSweepNoticeDelivered.
    const int queued = timing.hooks().queuedSweepNoticeCount();
    if (queued > 0)
        completeCapture (kind, message, detail, queued - 1); // after the last queued notice
    else
        reportResult (kind, message, detail);
}

void StartOffsetMeasurement::completeCapture (int kind, const juce::String& message, const juce::String& detail, int countdown)
{
    // No result is lost: the older one reaches the page first.
    if (const auto older = timing.holdStartOffsetResult (kind, message, detail, countdown))
        reportResult (older->code, older->text, older->detail);
    geometry.resetProcessingNotice();
}

void StartOffsetMeasurement::noteSweepNoticeDelivered()
{
    if (const auto due = timing.sweepNoticeDelivered())
        reportResult (due->code, due->text, due->detail);
}

void StartOffsetMeasurement::nativeMeasureStartOffset (const juce::Array<juce::var>&, Completion completion)
{
    measure();
    // Answered after refusals too. A refusal reported at once has already been pushed to the page
    // by now, so the event can precede this answer.
    completion (juce::var()); // the outcome arrives as onStartOffsetResult
}

void StartOffsetMeasurement::measure()
{
    // Runs ahead of the guards, so a refused request ends the test sweep too.
    host.finishGeoTestSweep ("the start-offset capture started");

    auto& hooks = timing.hooks();
    if (host.measurementInProgress())
    {
        // At once, even with notices queued: the running measurement's own notices follow it.
        reportResult (kindBusy, {}, "a measurement is already in progress");
        return;
    }
    juce::String busy;
    if (hooks.captureJobsInFlight() > 0)
        busy = "the previous sweep's processing is still finishing";
    else if (removal.inFlight)
        busy = "a speaker removal is still being saved";
    if (busy.isNotEmpty())
    {
        // The notice goes out before the queue is counted: if it is queued itself, the busy result
        // lands behind it.
        hooks.pushSweepProcessing ({});
        reportOrDefer (kindBusy, {}, busy);
        return;
    }

    const auto& t = timing.state();
    const int channel = leftChannel();
    // Asked before the channel is judged, so a session timed in another way hears "notNeeded" and
    // not "leftUnknown".
    if (! host.leftNearfieldTimingRefInUse())
        return reportResult (kindNotNeeded, {}, "nothing to measure");
    if (channel < 0)
        return reportResult (kindLeftUnknown, leftUnknownMessage(), "not offered here");
    if (! host.multiTakeSession())
        return reportResult (kindUnsupported, {}, "not offered here");
    // An applied offset may be measured again until it has moved a capture: a count of 0 passes, 1
    // is refused. Without an applied offset the count does not matter.
    if (t.crossSessionOffsetApplied && t.capturesSinceOffset > 0)
        return reportResult (kindNotNeeded, {}, "nothing to measure");
    if (hooks.refuseCaptureIfDeviceUnusable ("measureStartOffset"))
        return reportOrDefer (kindDeviceState, {}, "the device is not usable at the session rate");

    // Live localization gives the microphone and the loopback engine up to the capture.
    const bool liveWasRunning = host.releaseLiveLocate();
    // The page gets at most one stop event: with a void argument when the controller ran, without
    // an argument when only live locating did.
    if (host.stopLocalizationController())
        host.pushToPage ("onLocalizationStopped", juce::var());
    else if (liveWasRunning)
        host.pushToPage ("onLocalizationStopped");

    // From here on a refusal comes after live locating has been stopped, and it is not restarted
    // here.
    if (! host.measurementSessionAvailable())
        return reportResult (kindFailed, {}, "MeasurementManager not available");
    const int mic = wizardState.micInputChannel;
    if (mic < 0)
    {
        hooks.pushSweepProcessing ({});
        return reportOrDefer (kindNoMic, {}, "no microphone input channel selected");
    }

    // The row: the Left loudspeaker alone, parked at itself.
    const auto& table = wizardState.speakerTable;
    auto& row = timing.startOffsetRow();
    auto& capture = timing.startOffset();
    row.plays = { channel };
    row.playIsSub = { channel < (int) table.isSub.size() && table.isSub[(size_t) channel] };
    host.setMeasurementInputChannel (mic);
    // The row starts from an empty snapshot: an abort puts back only the timing reference.
    geometry.sweepAbort().geoRowSnapshot.clear();
    // Has to follow the clear, which would wipe it, and precede the capture, so that a roll-back
    // finds the earlier reference.
    host.snapshotTimingReferenceForRow();
    hooks.resetGeoTakeLanesForRow();
    capture.running = true;
    // Set anew for each capture; otherwise the previous capture's outcome would stand until this
    // one sets its own.
    capture.outcomeKind = kindFailed;
    capture.detail.clear();
    capture.levelOffsetDb = 0.0f;
    host.markGeoRowInProgress();
    host.latchSessionRateAtFirstCapture();
    // Counted up, not reset like the fields around it, so that late results of an earlier row can
    // be told from this row's.
    ++row.serial;
    row.parkedChannel = channel;
    row.playIndex = 0;
    geometry.beginStartOffsetRow (channel);
    row.savedFiles.clear();
    row.captureNames.clear();
    row.arrivals.clear();
    row.playEnvelopes.clear();
    // Sized by the speaker table, not by the plays: eight table rows give eight entries for the
    // single play. NaN marks "no suggestion", since 0 dB would be a valid one. Both are filled
    // before loadGeoRowPlays reads the row.
    row.playTrimDb.assign ((size_t) table.rows(), 0.0f);
    row.suggestedTrimDb.assign ((size_t) table.rows(), std::numeric_limits<float>::quiet_NaN());
    row.pingArmed = false;
    // The row's plays as the nearfield row sequence reads them: the Left play alone.
    host.loadGeoRowPlays (row);
    geometry.play().startOffsetLevelStep = 0;

    // Used for the log line only; an unknown standoff (0) does not stop the capture.
    const double standoff = leftStandoffMm (channel);
    host.log (WizardDebugLogger::info, "WebWizard: start-offset capture start - Left ch " + juce::String (channel)
                                           + (t.crossSessionOffsetApplied ? " (re-measure of a valid offset)" : " (offset owed)")
                                           + ", standoff "
                                           + (standoff > 0.0 ? juce::String (standoff, 1) + " mm" : juce::String ("not known"))
                                           + ", level 0 dB");
    // Comes last because the capture works from the row and state set up above.
    hooks.startGeoChannelCapture();
}

void StartOffsetMeasurement::nativeStartOffsetState (const juce::Array<juce::var>&, Completion completion)
{
    juce::var state;
    auto& hooks = timing.hooks();
    // This hook has no default, unlike the others, and calling an empty std::function throws.
    if (hooks.buildLeftTimingRefState != nullptr)
        hooks.buildLeftTimingRefState (state);
    if (! state.isObject())
    {
        // Also used when the hook leaves the state void. It carries the same five fields, so the
        // page reads one shape.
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
