/*
 * Ties the measurement flow's single hold request to the many device opens that depend on it.
 * enterFlow raises the flow serial and asks the handshake session for the hold; the answer comes
 * back through settleFlowHold, which runs deferred work, updates the release-failure note and
 * tells the page. begin stands in front of an open: it raises a separate gate serial and, going by
 * the session's hold state, proceeds at once, queues the open on the pending answer or refuses it.
 * Queued opens and refusals end in settleGate. Both serials live in the session devices' state and
 * decide which late answers still count.
 */
#include "wizard/handshake/desktop_host_gate.h"

#include "wizard/device_selection/session_devices.h"
#include "wizard/device_selection/device_recovery.h"

#include "common/crash/crash_folders.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/signin/auth_file.h"
#include "platform/os_version.h"
#include "wizard/handshake/vasq_handshake_session.h"
#include "wizard/handshake/vasq_event_note.h"
#include "wizard/handshake/owed_restore_record.h"

#include <ctime>

namespace RezovErizo::Wizard
{
// The measurement flow's hold of the desktop host and the gate in front of every device open
// (DesktopHostGate).
// The handshake session is process-wide and message-thread only; every answer it hands back
// carries the serial it was asked under, so leaving the flow, cancelling the hold or a newer open
// drops what the older one waited for.

namespace
{
using HoldState = VasqHandshakeSession::HoldState;

/** Whole seconds since the machine booted (the clock that counts sleep too); -1 when unreadable. */
std::int64_t uptimeSeconds()
{
    timespec now {};
    // A reading of zero or less counts as unreadable too, so callers get either a positive number
    // of seconds or -1.
    if (::clock_gettime (CLOCK_BOOTTIME, &now) != 0 || now.tv_sec <= 0)
        return -1;
    return (std::int64_t) now.tv_sec;
}

juce::String platformText()
{
    return "Mac OSX " + Platform::operatingSystemVersion();
}

// The note sits beside the owed Restore record, so both share one folder. When that record has no
// path, the note has none either, rather than a name resolved against an empty path.
juce::File releaseFailureNoteFile()
{
    const auto owed = owedRestoreRecordFile();
    return owed == juce::File() ? juce::File() : owed.getSiblingFile (VasqReleaseFailureMarker::fileName);
}
} // namespace

// Stands in when a failed answer carries no text, both on the page and in the refusal callback,
// and is used directly when an open finds the hold already failed.
const char* const DesktopHostGate::defaultRefusalText =
    "Your audio devices cannot be released, please restart the computer and try again. If the problem persists, please contact support";

DesktopHostGate::DesktopHostGate (Host& hostToUse, SessionDevices& sessionDevices, RecoveryState& recoveryState,
                                  const char* appVersion)
    : host (hostToUse), devices (sessionDevices), recovery (recoveryState), applicationVersion (appVersion)
{
}

void DesktopHostGate::enterFlow (int entryPage)
{
    auto& session = host.handshakeSession();
    auto& device = devices.state();
    // begin() reads this flag and the entry page to ask for the hold again when the session has
    // fallen back to idle.
    device.vasqFlowEntered = true;
    device.flowEntryPage = entryPage;
    ++device.flowEntryCount;
    // Makes answers to earlier requests stale. If entry 1 is still waiting when entry 2 raises the
    // serial to 2, the first answer arrives with serial 1 and settleFlowHold drops it.
    const int serial = ++device.flowGeneration;
    host.log (WizardDebugLogger::info, "WebWizard: measurement flow entered at page " + juce::String (entryPage) + " - holding Tessaly Desktop (silent)");
    // Pushed ahead of the request, so that even an answer delivered from inside requestHold would
    // reach the page after "pending" and not be overwritten by it.
    pushHoldState ("pending", {});

    juce::WeakReference<DesktopHostGate> weak (this);
    auto answer = [weak, serial] (VasqHandshakeSession::Outcome outcome) {
        if (auto* gate = weak.get())
            gate->settleFlowHold (serial, outcome.ok, outcome.message, outcome.reason, outcome.answered, outcome.mode);
    };

    // The lease is tried before the hold is requested because its lock is what tells the desktop
    // host that the wizard still needs the devices.
    session.takeLease (sharedAppSupportFolder());
    session.requestHold (std::move (answer));
}

void DesktopHostGate::begin (VasqGateSurface surface, std::function<void()> proceed,
                             std::function<void (const juce::String& message)> refused)
{
    auto& session = host.handshakeSession();
    auto& device = devices.state();
    host.stopClockGateWindow ("a new device open");
    // The flow is on but no hold is outstanding, so it is asked for again with the same entry
    // page. The switch below reads holdState afterwards, so a request made here already makes this
    // very open wait if it is pending.
    if (device.vasqFlowEntered && session.holdState == HoldState::idle)
        enterFlow (device.flowEntryPage);

    // Each open takes its own serial, which retires the ones still waiting. With open A at 4 and
    // open B at 5, the settled hold calls both callbacks, but A compares 4 with 5 and runs neither
    // proceed nor refused.
    const int gateSerial = ++device.holdGeneration;
    // A recorded serial of 0 means the reopen waits under no gate, and one equal to the new serial
    // is kept. Any other belongs to an older gate whose callback will now be dropped, so the
    // reopen has to be ended here or it would stay pending.
    if (recovery.reopenPending && recovery.reopenHoldGeneration != 0 && recovery.reopenHoldGeneration != gateSerial)
        host.endLostDeviceReopenUnopened ("a lost-device reopen waiting on Tessaly Desktop was superseded");

    switch (session.holdState)
    {
        case HoldState::pending:
        {
            juce::WeakReference<DesktopHostGate> weak (this);
            // Everything is captured by value because the callback runs after begin() has returned
            // and its parameters are gone.
            session.waitingCallbacks.push_back ([weak, surface, gateSerial, proceed, refused] (VasqHandshakeSession::Outcome outcome) {
                if (auto* gate = weak.get())
                    gate->settleGate (surface, gateSerial, outcome.ok, outcome.message, proceed, refused);
            });
            host.log (WizardDebugLogger::info, "WebWizard: the open waits for Tessaly Desktop's answer to the flow's hold");
            return;
        }
        case HoldState::failed:
            // A past failure is not final: the host is probed again on each open. Only notRunning
            // lets the open through; unknown is refused like running, since the host may still
            // hold the devices.
            if (session.probeDesktopHost() == HostPresence::notRunning)
                proceed(); // it has quit since: nothing holds the devices
            else
                settleGate (surface, gateSerial, false, defaultRefusalText, proceed, refused);
            return;
        // None of these states leaves an answer to wait for, so the open goes ahead within this
        // call.
        case HoldState::idle:
        case HoldState::held:
        case HoldState::notNeeded:
        case HoldState::shutDown: proceed(); return;
    }
}

void DesktopHostGate::settleGate (VasqGateSurface surface, int gateSerial, bool ok, const juce::String& message,
                                  const std::function<void()>& proceed,
                                  const std::function<void (const juce::String&)>& refused)
{
    if (gateSerial != devices.state().holdGeneration)
        return; // a newer open passed the gate meanwhile
    if (ok)
    {
        if (proceed)
            proceed();
        return;
    }
    host.log (WizardDebugLogger::warning, "WebWizard: Tessaly Desktop did not release the audio device - the open is refused");
    const auto text = message.isNotEmpty() ? message : juce::String (defaultRefusalText);
    // The automatic recovery's refusal stays off the page's hold state, but its refused callback
    // below still runs and gets the text.
    if (surface != VasqGateSurface::lostDeviceRecovery)
        pushHoldState ("failed", text);
    if (refused)
        refused (text);
}

void DesktopHostGate::settleFlowHold (int flowSerial, bool ok, const juce::String& message, const juce::String& reason,
                                      bool answered, const juce::String& mode)
{
    const auto& device = devices.state();
    if (flowSerial != device.flowGeneration)
        return;

    // Runs before the outcome is looked at, so postponed work goes ahead after a failed hold as
    // well. The list is taken into a local first, which keeps the loop apart from anything a
    // waiter defers anew.
    auto waiters = devices.takeDeferredActions();
    for (auto& waiter : waiters)
        if (waiter)
            waiter();

    const auto now = juce::Time::currentTimeMillis();
    const auto uptime = uptimeSeconds();
    const auto platform = platformText();
    const auto logsFolder = crashLogsFolder();
    const auto noteFile = releaseFailureNoteFile();

    VasqEventNote::Event event;
    if (ok)
    {
        event.kind = VasqEventNote::Event::Kind::recovered;
        // An ok outcome can come without the desktop host having replied; the note then records
        // the recovery with vasq_released false.
        event.vasq_released = answered;
        const auto recorded = VasqEventNote::recordEvent (logsFolder, noteFile, event, now, uptime, applicationVersion, platform);
        // Without an episode in the result there is nothing to report, so the log stays quiet
        // while the page still gets "complete".
        if (recorded.episode.has_value())
            host.log (WizardDebugLogger::info,
                      juce::String ("WebWizard: vasq_release_recovered vasq_released=") + (answered ? "true" : "false")
                          + " rebooted=" + (recorded.episode->rebooted ? "true" : "false") + " note="
                          + recorded.notePath.getFullPathName() + (recorded.noteWritten ? "" : " (NOT written)"));
        pushHoldState ("complete", {});
        return;
    }

    const auto text = message.isNotEmpty() ? message : juce::String (defaultRefusalText);
    // The reason word goes to the log and the note, while the page gets only the user text.
    const auto reasonWord = reason.isNotEmpty() ? reason : juce::String ("unknown");
    host.log (WizardDebugLogger::warning,
              "WebWizard: vasq_release_failed reason=" + reasonWord + " platform=" + platform + " vasq_mode="
                  + (mode.isNotEmpty() ? mode : juce::String ("unreported")) + " vasq_answered=" + (answered ? "true" : "false")
                  + " uptime_s=" + juce::String (uptime) + " entry_page=" + juce::String (device.flowEntryPage));
    event.kind = VasqEventNote::Event::Kind::failed;
    event.failure.reason = reasonWord;
    event.failure.vasq_answered = answered;
    // Stored as received: an empty mode stays empty in the note, whereas the log line above prints
    // "unreported" for it.
    event.failure.vasq_mode = mode;
    event.failure.entry_page = device.flowEntryPage;
    const auto recorded = VasqEventNote::recordEvent (logsFolder, noteFile, event, now, uptime, applicationVersion, platform);
    // A note that cannot be written is only logged; the page hears about the failed hold either
    // way.
    if (! recorded.noteWritten)
        host.log (WizardDebugLogger::warning, "WebWizard: vasq_release_failed note NOT written (" + recorded.notePath.getFullPathName() + ")");
    pushHoldState ("failed", text);
}

void DesktopHostGate::pushHoldState (const char* state, const juce::String& message)
{
    // The juce::var built below takes a counted reference to the object and frees it with the last
    // one. Without a message the key is left out, so the payload is just {"state":"pending"}, for
    // example.
    auto* object = new juce::DynamicObject();
    object->setProperty ("state", juce::String (state));
    if (message.isNotEmpty())
        object->setProperty ("message", message);
    host.pushToPage ("onVasqHoldState", juce::var (object));
}
} // namespace RezovErizo::Wizard
