/*
 * Answers a declared stream loss and a change in the system's device lists. A loss posted with its
 * generation takes one of three paths: the latch is already cleared, the page does not read the
 * device rate, or the page does. The last path copies the record and dumps first, then stops the
 * dependent work, then tries a silent reopen, and sends a single report holding the outcome. A
 * list change re-examines a loss that is still latched and may post the reopen again. Both entry
 * points go by the device manager's dead-stream latch and the current page.
 */
#include "wizard/clock/session_timing.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/device_selection/lost_device_reopen.h"
#include "wizard/device_selection/device_loss_reports.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/device_selection/device_state_telemetry.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/device_selection/connection_facts.h"
#include "wizard/shell/wizard_pages.h"
#include "wizard/geometry_rows/geo_row_rollback.h"
#include "wizard/device_selection/rate_panel.h"
#include "wizard/device_selection/session_rate_info.h"

namespace RezovErizo::Wizard
{
// What the wizard does about a declared device loss one message-loop turn later: it reports
// the loss, stops what depended on the stream and, on the pages where a device is in use,
// reopens the selection silently. And what a change of the system's device lists means for a
// lost or a missing selection. Message thread.

namespace
{
juce::var newObject()
{
    return juce::var (new juce::DynamicObject());
}

// Longest error text copied into the loss report, in characters; a 300-character error is sent as
// its first 256.
constexpr int reopenErrorChars = 256;
} // namespace

void WebWizardController::recoverFromDeviceLoss (int postedLossGeneration)
{
    // A generation that beginLossStep turns down ends the call here, before anything is reported
    // or stopped.
    if (! deviceRecovery->beginLossStep (postedLossGeneration))
        return;

    deviceRecovery->dropCaptureInterruptionUnless (currentStreamStartCount (deviceManager));

    const auto& record = deviceManager.getLossRecord();
    // The loss was posted, so the latch may have been cleared before this turn ran. Nothing is
    // stopped or reopened then, and a report goes out only for a valid record that was declared by
    // liveness.
    if (! deviceManager.isDeadStreamLatched())
    {
        deviceRecovery->dropCaptureInterruption();
        const bool stopped = record.valid && record.byLiveness;
        if (stopped)
            parts->lossReports->reportDeviceLoss (record, parts->deviceTelemetry->activityDump(), parts->deviceTelemetry->streamDump (record), {});
        // Read before endDeviceRestart, so the test below sees whether a restart was under way on
        // entry. The same order is kept in the next branch.
        const bool restarting = recovery.deviceRestartUnderWay;
        parts->lostDeviceReopen->endDeviceRestart ("the device was reopened before the loss handler ran");
        if (! restarting && stopped)
            parts->sessionRate->pushSessionRateState (true);
        return;
    }

    // A copy, because record refers to the device manager's own record and the steps below stop
    // and reopen devices before the report is sent.
    const auto copy = record;
    if (! Pages::readsDeviceRate (getCurrentPage()))
    {
        if (copy.byLiveness)
            parts->lossReports->reportDeviceLoss (copy, parts->deviceTelemetry->activityDump(), parts->deviceTelemetry->streamDump (copy), {});
        const bool restarting = recovery.deviceRestartUnderWay;
        parts->lostDeviceReopen->endDeviceRestart ("the loss landed off the rate-read pages");
        if (! restarting && copy.byLiveness)
            parts->sessionRate->pushSessionRateState (true);
        return;
    }

    // On a rate-read page. The dumps describe the moment before anything is stopped.
    const bool twoClock = parts->sessionRate->isTwoDevicePair();
    // The page is read once, so the choice between reporting the rules and attempting the reopen
    // does not depend on what the calls in between do.
    const int page = getCurrentPage();
    const auto activity = parts->deviceTelemetry->activityDump();
    const auto stream = parts->deviceTelemetry->streamDump (copy);

    if (deviceManager.isPairTopologyActive())
    {
        parts->clockGate->restartCheck ("device loss");
    }
    // No snapshot is taken while the device is released for the rate panel.
    if (! device.releasedForRatePanel)
        takeDeviceRateSnapshot();
    parts->sessionRate->pushSessionRateState (true);
    parts->geoRowRollback->abortCaptureInFlight ("deviceStopped");

    // The same resolution feeds the rules report and the attempt below, so both judge one view of
    // the devices.
    const auto resolution = parts->lostDeviceReopen->buildResolution (false);
    const auto rules = parts->lostDeviceReopen->report (resolution.get());

    juce::var reopen;
    // On the sample rate check page and with a two-device pair no silent reopen is attempted. The
    // rules still go into the report with attempted false; if they are void, reopen stays void
    // too.
    if (page == Pages::sampleRateCheck || twoClock)
    {
        if (! rules.isVoid())
        {
            reopen = newObject();
            reopen.getDynamicObject()->setProperty ("attempted", false);
            reopen.getDynamicObject()->setProperty ("rebind", rules);
        }
    }
    else
    {
        // Cleared before the attempt, so the fields read below cannot stem from an earlier one.
        deviceRecovery->resetSilentReopenOutcome();
        parts->lostDeviceReopen->attempt (false, resolution.get());

        const auto& outcome = recovery.silentReopenOutcome;
        reopen = newObject();
        auto* o = reopen.getDynamicObject();
        o->setProperty ("attempted", outcome.attempted);
        o->setProperty ("ok", outcome.ok);
        o->setProperty ("error", parts->lostDeviceReopen->pending() ? juce::String ("waiting for the Tessaly Desktop gate")
                                                             : outcome.error.substring (0, reopenErrorChars));
        o->setProperty ("blocked_ms", outcome.blockedMs);
        // The rebind recorded by the attempt wins; the rules computed beforehand stand in only
        // when the attempt left none.
        if (! outcome.rebind.isVoid())
            o->setProperty ("rebind", outcome.rebind);
        else if (! rules.isVoid())
            o->setProperty ("rebind", rules);

        // An endpoint taken over another kind of connection is named per side; taking it clears it.
        auto& identity = deviceManager.endpointIdentity();
        const auto input = identity.kindAdoption (true);
        const auto output = identity.kindAdoption (false);
        identity.clearKindAdoption (true);
        identity.clearKindAdoption (false);
        if (input.adopted || output.adopted)
        {
            auto sides = newObject();
            // A side that adopted nothing is left out, so an adoption on the input alone gives
            // sides with just the key "input".
            const auto side = [&] (const char* name, const EndpointIdentity::ConnectionKindAdoption& s) {
                if (! s.adopted)
                    return;
                auto facts = newObject();
                facts.getDynamicObject()->setProperty ("kind_stored", connectionKindLabel (s.before));
                facts.getDynamicObject()->setProperty ("kind_now", connectionKindLabel (s.after));
                sides.getDynamicObject()->setProperty (name, facts);
            };
            side ("input", input);
            side ("output", output);
            auto adopted = newObject();
            adopted.getDynamicObject()->setProperty ("result", "adopted_other_kind");
            adopted.getDynamicObject()->setProperty ("sides", sides);
            o->setProperty ("adopted", adopted);
        }
    }

    parts->lossReports->reportDeviceLoss (copy, activity, stream, reopen);
    // A reopen that is still pending keeps the restart open; otherwise the restart ends here,
    // after the report.
    if (! parts->lostDeviceReopen->pending())
        parts->lostDeviceReopen->endDeviceRestart ("the loss handler ended with no reopen pending");
}

void WebWizardController::handleDeviceListChanged()
{
    const auto& chosen = wizardState.deviceSelection;
    // The open device renamed under the same identifier: the selection takes its new name.
    const auto listed = deviceManager.identifyListedEndpoints (chosen.inputDeviceName, chosen.outputDeviceName);
    if (listed.nameChanged)
        deviceSelection->followSelection (listed.inputListedName, listed.outputListedName, "the open device was relisted (same device id)", {}, {});

    // Latch and rate are read after followSelection, so the decisions below use the state that it
    // leaves.
    const bool latched = deviceManager.isDeadStreamLatched();
    const int sessionHz = effectiveSessionRate();

    // Posts the reopen only for a single-device selection on a page that reads the rate, other
    // than the sample rate check. The preflight page also needs a session rate: with sessionHz 0
    // it posts nothing. recoveryPostQueued keeps a burst of list changes from queuing a second
    // post.
    if (latched && ! parts->sessionRate->isTwoDevicePair() && getCurrentPage() != Pages::sampleRateCheck && Pages::readsDeviceRate (getCurrentPage())
        && (getCurrentPage() != Pages::preflightChecklist || sessionHz > 0) && ! recovery.recoveryPostQueued)
        postLostDeviceReopen();

    if ((sessionHz > 0 && ! device.rateSnapshotValid) || latched)
        parts->sessionRate->pushSessionRateState (false);

    if (getCurrentPage() == Pages::sampleRateCheck && deviceManager.isPairTopologyActive() && ! deviceManager.isPairRunning())
    {
        // Window and context are taken before restartCheck acts on the same gate; the panel is
        // told "failed" only if a sample rate check window was running at that moment.
        const bool windowRan = parts->clockGate->state().clockGateWindowActive;
        const auto context = parts->clockGate->state().clockGateContext;
        parts->clockGate->restartCheck ("device loss");
        if (windowRan && context == ClockGateContext::SampleRateCheck)
        {
            const auto missing = deviceManager.identifyListedEndpoints (deviceManager.getCurrentInputDeviceName(),
                                                                        deviceManager.getCurrentOutputDeviceName());
            parts->ratePanel->pushDeviceStateFull ("failed", {}, missing.missingText, 0.0, true, false);
        }
    }

    if (getCurrentPage() == Pages::selectDevice)
    {
        // Looked up again instead of reusing listed, because chosen is a reference and may hold
        // new names after followSelection.
        const auto missing = deviceManager.identifyListedEndpoints (chosen.inputDeviceName, chosen.outputDeviceName);
        deviceSelection->refreshDevicesReportingLoss (missing.missingName, missing.missingText);
    }
}
} // namespace RezovErizo::Wizard
