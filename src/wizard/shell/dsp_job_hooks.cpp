#include "wizard/clock/session_timing.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/capture_processing/capture_upkeep.h"
#include "wizard/geometry_rows/geo_row_capture.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_flow/capture_guards.h"
#include "wizard/clock/start_offset_measurement.h"
#include "wizard/clock/timing_references.h"

namespace RezovErizo::Wizard
{
// The controller's side of the DSP job runner: the page's processing notice, the
// maintenance it defers until no job runs (captureUpkeep's), and the sweep-end notices
// queued meanwhile.

void WebWizardController::installDspJobHooks()
{
    DspJobRunner::Hooks hooks;
    hooks.announce = [this] (bool processing) { pushToJS ("onSweepProcessing", processing); };
    hooks.maintain = [this] (DspJobRunner::Deferred what) { parts->captureUpkeep->maintain (what); };
    hooks.deliverNotice = [this] (const juce::String& reason) { pushSweepProcessingWithReason (reason); };
    dspJobs.setHooks (std::move (hooks));

    // The start-offset measurement reaches the capture core and the session timing reference
    // through its hooks; tests replace them.
    auto& refs = sessionTiming->hooks();
    refs.refuseCaptureIfDeviceUnusable = [this] (const juce::String& what) { return parts->captureGuards->refuseIfDeviceUnusable (what); };
    refs.pushSweepProcessing = [this] (const juce::String& reason) { pushSweepProcessing (reason); };
    refs.queuedSweepNoticeCount = [this] { return dspJobs.queuedNoticeCount(); };
    refs.captureJobsInFlight = [this] { return dspJobs.jobsInFlight(); };
    refs.resetGeoTakeLanesForRow = [this] { geoRowCapture->resetTakeLanes(); };
    refs.startGeoChannelCapture = [this] { geoRowCapture->startPlay(); };
    refs.leftTimingReferenceChannel = [this] { return parts->timingReferences->leftTimingReferenceChannel(); };
    refs.findLeftOutputChannel = [this] { return parts->timingReferences->findLeftOutputChannel(); };
    refs.readTimingReference = [this] (double& value, juce::String& mode) { return sessionTiming->readTimingReference (value, mode); };
    refs.buildLeftTimingRefState = [this] (juce::var& out) { parts->timingReferences->buildLeftTimingRefState (out); };
}

void WebWizardController::runDspJob (DspJobRunner::Job job, std::function<void()> completion, bool announce)
{
    dspJobs.run (std::move (job), std::move (completion), announce);
}

void WebWizardController::pushSweepProcessing (const juce::String& reason)
{
    if (dspJobs.busy() || dspJobs.hasQueuedNotices())
    {
        dspJobs.queueNotice (reason);
        pushToJS ("onSweepProcessing", true);
        return;
    }
    pushSweepProcessingWithReason (reason);
}

void WebWizardController::pushSweepProcessingWithReason (const juce::String& reason)
{
    if (reason.isEmpty())
        pushToJS ("onSweepAborted");
    else
    {
        juce::var payload (new juce::DynamicObject());
        payload.getDynamicObject()->setProperty ("reason", reason);
        pushToJS ("onSweepAborted", payload);
    }
    // A start-offset result held back for this notice goes out after it.
    parts->startOffsetMeasurement->noteSweepNoticeDelivered();
}
} // namespace RezovErizo::Wizard
