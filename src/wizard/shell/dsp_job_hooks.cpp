#include "wizard/shell/session_timing.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/shell/geo_row_capture.h"

#include "common/diagnostics/wizard_debug_logger.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
// The controller's side of the DSP job runner: the page's processing notice, the
// maintenance it defers until no job runs, and the sweep-end notices queued meanwhile.

void WebWizardController::installDspJobHooks()
{
    DspJobRunner::Hooks hooks;
    hooks.announce = [this] (bool processing) { pushToJS ("onSweepProcessing", processing); };
    hooks.maintain = [this] (DspJobRunner::Deferred what) {
        switch (what)
        {
            case DspJobRunner::Deferred::discardTakes: discardPendingTakes(); break;
            case DspJobRunner::Deferred::resetTakeAnalysis: resetTakeAnalysisState(); break;
            case DspJobRunner::Deferred::freeScratch: freeCaptureScratchWhenIdle(); break;
            case DspJobRunner::Deferred::trimListeningLanes: trimListeningLanes(); break;
            case DspJobRunner::Deferred::trimGeoLanes: trimGeoLanes(); break;
        }
    };
    hooks.deliverNotice = [this] (const juce::String& reason) { pushSweepProcessingWithReason (reason); };
    dspJobs.setHooks (std::move (hooks));

    // The start-offset measurement reaches the capture core and the session timing reference
    // through its hooks; tests replace them.
    auto& refs = timingReferenceHooks;
    refs.refuseCaptureIfDeviceUnusable = [this] (const juce::String& what) { return refuseCaptureIfDeviceUnusable (what); };
    refs.pushSweepProcessing = [this] (const juce::String& reason) { pushSweepProcessing (reason); };
    refs.queuedSweepNoticeCount = [this] { return dspJobs.queuedNoticeCount(); };
    refs.captureJobsInFlight = [this] { return dspJobs.jobsInFlight(); };
    refs.resetGeoTakeLanesForRow = [this] {
        for (auto& lanes : geoCapture.geoLanes)
            clearTakeLanes (lanes);
    };
    refs.startGeoChannelCapture = [this] { startGeoChannelCapture(); };
    refs.leftTimingReferenceChannel = [this] { return leftTimingReferenceChannel(); };
    refs.findLeftOutputChannel = [this] { return findLeftOutputChannel(); };
    refs.readTimingReference = [this] (double& value, juce::String& mode) { return readTimingReference (value, mode); };
    refs.buildLeftTimingRefState = [this] (juce::var& out) { buildLeftTimingRefState (out); };
}

void WebWizardController::runDspJob (DspJobRunner::Job job, std::function<void()> completion, bool announce)
{
    dspJobs.run (std::move (job), std::move (completion), announce);
}

void WebWizardController::freeCaptureScratchWhenIdle()
{
    if (dspJobs.deferIfBusy (DspJobRunner::Deferred::freeScratch))
        return;
    // Released, not only cleared: the memory goes back until the next capture needs it.
    const auto release = [] (ClusterBarHistory& scratch) {
        std::vector<double>().swap (scratch.fractions);
        std::vector<double>().swap (scratch.runs);
        scratch.savedLength = 0;
    };
    release (capture.listeningScratch);
    for (auto& scratch : geoCapture.geoScratch)
        release (scratch);
    capture.listeningLaneMark = 0;
    clearTakeLanes (capture.listeningLanes);
    for (auto& lanes : geoCapture.geoLanes)
        clearTakeLanes (lanes);
}

void WebWizardController::discardPendingTakes()
{
    if (dspJobs.deferIfBusy (DspJobRunner::Deferred::discardTakes))
        return;
    for (const auto& [channel, state] : capture.channelCaptureStates)
        if (state != nullptr && state->recordingSaved && state->savedRecordingPath.isNotEmpty())
            juce::File (state->savedRecordingPath).deleteFile();
    capture.channelCaptureStates.clear();
    clearTakeLanes (capture.listeningLanes);
    capture.positionChannels.clear();
    capture.positionChannelsStarted = false;
}

void WebWizardController::resetTakeAnalysisState()
{
    if (dspJobs.deferIfBusy (DspJobRunner::Deferred::resetTakeAnalysis))
        return;
    geoCapture.geoTakeSet = {};
    geoCapture.geoCombine = {};
    geoCapture.geoEscalationReasons.clear();
}

namespace
{
void trimScratch (ClusterBarHistory& scratch, std::size_t mark)
{
    if (scratch.fractions.size() > mark)
        scratch.fractions.resize (mark);
    if (scratch.runs.size() > mark)
        scratch.runs.resize (mark);
    scratch.savedLength = std::min (scratch.savedLength, mark);
}
} // namespace

void WebWizardController::trimListeningLanes()
{
    if (dspJobs.deferIfBusy (DspJobRunner::Deferred::trimListeningLanes))
        return;
    trimScratch (capture.listeningScratch, capture.listeningLaneMark);
}

void WebWizardController::trimGeoLanes()
{
    if (dspJobs.deferIfBusy (DspJobRunner::Deferred::trimGeoLanes))
        return;
    for (std::size_t i = 0; i < geoCapture.geoScratch.size(); ++i)
        trimScratch (geoCapture.geoScratch[i], geoCapture.geoLaneMarks[i]);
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
    noteSweepNoticeDelivered();
}
} // namespace RezovErizo::Wizard
