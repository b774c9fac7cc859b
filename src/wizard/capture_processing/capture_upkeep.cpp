/*
 * Frees, trims and resets capture memory that DSP jobs may be working on. Each piece first calls
 * deferIfBusy with its own tag and returns with the state untouched when that reports busy;
 * maintain maps the same tag back to the method, which then tests again. A new piece therefore
 * needs both the guard at its top and a case in the switch.
 */
#include "wizard/capture_processing/capture_upkeep.h"

#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/listening/listening_capture_state.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
namespace
{
// Only shortens: a vector already below the mark stays as it is, and the capacity is kept for the
// next take. savedLength must not point past the cut.
void trimScratch (ClusterBarHistory& scratch, std::size_t mark)
{
    if (scratch.fractions.size() > mark)
        scratch.fractions.resize (mark);
    if (scratch.runs.size() > mark)
        scratch.runs.resize (mark);
    scratch.savedLength = std::min (scratch.savedLength, mark);
}

// Released, not only cleared: the memory goes back until the next capture needs it.
void releaseScratch (ClusterBarHistory& scratch)
{
    // The temporary takes over the buffer and frees it at the end of the statement; clear() would
    // keep the capacity.
    std::vector<double>().swap (scratch.fractions);
    std::vector<double>().swap (scratch.runs);
    scratch.savedLength = 0;
}
} // namespace

CaptureUpkeep::CaptureUpkeep (DspJobRunner& jobsToUse, ListeningCaptureState& captureToUse, GeoRowCaptureState& geoCaptureToUse)
    : jobs (jobsToUse), capture (captureToUse), geoCapture (geoCaptureToUse)
{
}

void CaptureUpkeep::maintain (DspJobRunner::Deferred what)
{
    switch (what)
    {
        case DspJobRunner::Deferred::discardTakes: discardPendingTakes(); break;
        case DspJobRunner::Deferred::resetTakeAnalysis: resetTakeAnalysisState(); break;
        case DspJobRunner::Deferred::freeScratch: freeCaptureScratchWhenIdle(); break;
        case DspJobRunner::Deferred::trimListeningLanes: trimListeningLanes(); break;
        case DspJobRunner::Deferred::trimGeoLanes: trimGeoLanes(); break;
    }
}

void CaptureUpkeep::freeCaptureScratchWhenIdle()
{
    if (jobs.deferIfBusy (DspJobRunner::Deferred::freeScratch))
        return;
    releaseScratch (capture.listeningScratch);
    for (auto& scratch : geoCapture.geoScratch)
        releaseScratch (scratch);
    // The mark refers to the contents just released; at 0 it matches the empty scratch.
    capture.listeningLaneMark = 0;
    clearTakeLanes (capture.listeningLanes);
    for (auto& lanes : geoCapture.geoLanes)
        clearTakeLanes (lanes);
}

void CaptureUpkeep::discardPendingTakes()
{
    if (jobs.deferIfBusy (DspJobRunner::Deferred::discardTakes))
        return;
    // The files go first, since their paths are known only through the states cleared next.
    for (const auto& [channel, state] : capture.channelCaptureStates)
        if (state != nullptr && state->recordingSaved && state->savedRecordingPath.isNotEmpty())
            juce::File (state->savedRecordingPath).deleteFile();
    capture.channelCaptureStates.clear();
    clearTakeLanes (capture.listeningLanes);
    capture.positionChannels.clear();
    capture.positionChannelsStarted = false;
}

void CaptureUpkeep::resetTakeAnalysisState()
{
    if (jobs.deferIfBusy (DspJobRunner::Deferred::resetTakeAnalysis))
        return;
    geoCapture.geoTakeSet = {};
    geoCapture.geoCombine = {};
    geoCapture.geoEscalationReasons.clear();
}

void CaptureUpkeep::trimListeningLanes()
{
    if (jobs.deferIfBusy (DspJobRunner::Deferred::trimListeningLanes))
        return;
    trimScratch (capture.listeningScratch, capture.listeningLaneMark);
}

void CaptureUpkeep::trimGeoLanes()
{
    if (jobs.deferIfBusy (DspJobRunner::Deferred::trimGeoLanes))
        return;
    // Marks pair with scratches by index, so geoLaneMarks needs at least as many elements as
    // geoScratch.
    for (std::size_t i = 0; i < geoCapture.geoScratch.size(); ++i)
        trimScratch (geoCapture.geoScratch[i], geoCapture.geoLaneMarks[i]);
}
} // namespace RezovErizo::Wizard
