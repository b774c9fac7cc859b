/*
 * Arms, disarms and answers the device layer's watch for a silent input. Arming and disarming
 * switch the recovery state and the device layer together, and the handler accepts a verdict only
 * if its generation matches the armed watch and a capture is running. It then records the device
 * state, aborts the capture, informs the page and assembles a report that is trimmed just before
 * sending.
 */
#include "wizard/device_selection/device_recovery.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/device_selection/device_loss_reports.h"
#include "wizard/device_selection/device_state_telemetry.h"

#include "wizard/device_selection/stream_diag_budget.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/microphone_permission_service.h"
#include "wizard/audio/devices/os_event_ring.h"
#include "wizard/device_selection/os_events_diag.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/device_selection/session_rate_info.h"

namespace RezovErizo::Wizard
{
// The input-silence verdict: a capture whose microphone input stayed exactly silent
// while its stimulus played is stopped, the page is told why (with a permission-aware
// text), and a device report goes to telemetry. Message thread.

namespace
{

juce::var newObject()
{
    return juce::var (new juce::DynamicObject());
}

// A status outside the three named cases reads as not_determined. The words go unchanged into the
// page event and the report, and noSignalText compares against them, so the two functions must
// change together.
const char* permissionWord (std::int32_t status)
{
    namespace Status = Platform::Audio::MicrophoneStatus;
    switch (status)
    {
        case Status::restricted: return "restricted";
        case Status::denied: return "denied";
        case Status::authorized: return "authorized";
        default: return "not_determined";
    }
}

// Takes a word from permissionWord. With authorized or not_determined the permission does not
// explain the silence, so the text falls back to checking the connection and the mute state.
juce::String noSignalText (const juce::String& permission)
{
    if (permission == "restricted")
        return "Microphone access is restricted on this computer (for example by parental controls or device management).";
    if (permission == "denied")
        return juce::String::fromUTF8 ("Microphone access is off for Ondrel. Allow Ondrel to use the microphone in your system's "
                                       "sound settings (its input device may be muted or blocked there).");
    return "No signal is coming from the microphone. Please check that it is connected and not muted, then try again.";
}
} // namespace

// The recovery state is armed before the device layer starts watching, so that a quick verdict
// does not meet an unarmed state and get ignored.
void WebWizardController::armInputSilenceWatch()
{
    deviceRecovery->armSilenceWatch();
    deviceManager.setInputSilenceWatch (true);
}

// Recovery goes first here too: a verdict already on its way is then refused by the handler's
// armed check.
void WebWizardController::disarmInputSilenceWatch()
{
    deviceRecovery->disarmSilenceWatch();
    deviceManager.setInputSilenceWatch (false);
}

void WebWizardController::handleInputSilenceVerdict (int generation, const WizardAudioDeviceManager::InputSilentFacts& facts)
{
    const bool captureInFlight = capture.listeningChannelIndex >= 0 || geoCapture.geoRowInProgress;
    // A verdict can arrive after its capture ended or after the watch was armed anew. With
    // generation 4 against a current 5 it belongs to an earlier watch, and acting on it would stop
    // the wrong capture.
    if (generation != recovery.silenceWatchGeneration || ! recovery.silenceWatchArmed || ! captureInFlight)
    {
        log (WizardDebugLogger::info, "WebWizard: an input-silence verdict arrived with no armed capture in flight - ignored");
        return;
    }

    const bool twoClock = parts->sessionRate->isTwoDevicePair();
    const bool split = wizardState.deviceSelection.split;
    // A re-park needs the session's timing reference, which the clock gate reads; none is offered here.
    const bool repark = false;
    const juce::String permission = permissionWord (Platform::Audio::microphonePermissionService()->authorizationStatus());
    const auto text = noSignalText (permission);

    log (WizardDebugLogger::warning, "WebWizard: no input signal for " + juce::String (facts.silentMs)
                                         + " ms of stimulus - the capture is stopped (no microphone signal)");

    // The device and activity records are taken before the abort below, because stopping the
    // capture would change the state they are meant to show.
    DeviceLossRecord dump;
    dump.pair = deviceManager.isPairTopologyActive();
    auto* open = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    if (open != nullptr && open->isOpen())
        dump.mainDeviceRate = std::max (0.0, open->getCurrentSampleRate());
    if (dump.pair)
    {
        // In a pair without a separate input device the open main device stands in for it; if
        // neither exists, the second-device fields keep their defaults.
        auto* input = deviceManager.getPairInputDevice() != nullptr ? deviceManager.getPairInputDevice() : open;
        if (input != nullptr)
        {
            dump.secondPlaying = input->isPlaying();
            dump.secondError = input->getLastError();
        }
    }
    const auto activity = parts->deviceTelemetry->activityDump();
    auto stream = parts->deviceTelemetry->streamDump (dump);

    // The capture is aborted before the page event goes out, so the page's reaction does not meet
    // a capture still in flight.
    parts->geoRowRollback->abortCaptureInFlight ("noMicSignal");
    deviceRecovery->noteNoMicSignal();

    auto event = newObject();
    event.getDynamicObject()->setProperty ("text", text);
    event.getDynamicObject()->setProperty ("twoClock", twoClock);
    event.getDynamicObject()->setProperty ("repark", repark);
    event.getDynamicObject()->setProperty ("split", split);
    event.getDynamicObject()->setProperty ("micPermission", permission);
    pushToJS ("onNoMicSignal", event);

    // A juce::var shares its DynamicObject by reference, so removing keys through these pointers
    // also changes the stream value that goes into the report later.
    if (auto* s = stream.getDynamicObject())
    {
        s->removeProperty ("xruns");
        s->removeProperty ("close_blocked_ms");
        if (auto* c = s->getProperty ("capture").getDynamicObject())
        {
            c->removeProperty ("key_is_current");
            c->removeProperty ("listed");
        }
    }

    auto report = newObject();
    auto* o = report.getDynamicObject();
    o->setProperty ("path", "input_silent");
    o->setProperty ("reason", "input_silent");
    o->setProperty ("rig", dump.pair ? "pair" : "single");
    o->setProperty ("two_clock", twoClock);
    o->setProperty ("repark", repark);
    // The five other causes are written out as false beside the one true term, so a cause that did
    // not apply is stated rather than left to a missing key.
    auto terms = newObject();
    for (const char* term : { "output_moved", "input_moved", "pair_input_gone", "selected_output_gone", "stream_stopped" })
        terms.getDynamicObject()->setProperty (term, false);
    terms.getDynamicObject()->setProperty ("input_silent", true);
    o->setProperty ("terms", terms);
    auto deviceFacts = newObject();
    auto* d = deviceFacts.getDynamicObject();
    d->setProperty ("side", facts.side.substring (0, 16));
    d->setProperty ("silent_stimulus_ms", facts.silentMs);
    d->setProperty ("input_channels", facts.channels);
    d->setProperty ("nonzero_seen", facts.nonZeroSeen);
    d->setProperty ("sample_rate_hz", facts.sampleRate);
    d->setProperty ("mic_permission", permission);
    o->setProperty ("device", deviceFacts);
    o->setProperty ("stream", stream);
    o->setProperty ("activity", activity);
    o->setProperty ("timer", parts->lossReports->timerGapDiag());
    o->setProperty ("os_events", osEventsToJson());
    o->setProperty ("power", parts->lossReports->powerEventsDiag());
    o->setProperty ("slept_during_stream", parts->streamWatch->sleptDuringStream());
    // Trimming comes after the last property is set, since a field added later would not count
    // against the budget.
    trimDiagRecordToBudget (report, report["os_events"], report["power"]);

    parts->deviceTelemetry->send ("device_lost", "recovery_reopen",
                              "no input signal while the stimulus played, page " + juce::String (getCurrentPage()), report, true);
}
} // namespace RezovErizo::Wizard
