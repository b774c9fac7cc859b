#include "wizard/shell/web_wizard_controller.h"

#include <algorithm>
#include <memory>

namespace RezovErizo::Wizard
{
// Where the geometry row's processing paths still to come attach to the dispatcher and the
// row's start. Until each exists it notes its call in capture.pathCalls and lets the row
// run to its end: a play is passed over; a row ends at its first play. The cross-session
// timeline shift of a listening capture is a no-op until the offset exists.

void WebWizardController::processGeoMultiTakeCapture (int channel)
{
    capture.pathCalls.add ("processGeoMultiTakeCapture(" + juce::String (channel) + ")");
    runDspJob ([] (const DspCancelToken&) {}, [this] {
        resetTakeAnalysisState();
        ++capture.geoPlayIndex;
        startGeoChannelCapture();
    }, true);
}

void WebWizardController::saveCurrentGeoRecordingAsync (int channel, std::function<void()> continuation)
{
    capture.pathCalls.add ("saveCurrentGeoRecordingAsync(" + juce::String (channel) + ")");
    runDspJob ([] (const DspCancelToken&) {}, std::move (continuation), true);
}

bool WebWizardController::runGeoAutoTrimProbe (int channel)
{
    capture.pathCalls.add ("runGeoAutoTrimProbe(" + juce::String (channel) + ")");
    return false;
}

void WebWizardController::startGeoChannelCapture()
{
    auto& c = capture;
    c.pathCalls.add ("startGeoChannelCapture(" + juce::String (c.geoPlayIndex) + ")");
    if (! c.geoRowInProgress)
        return;
    // No play can sound before the row's sweep plans exist: the row ends with nothing
    // captured, and the page's sweep with it.
    c.geoPlayIndex = -1;
    c.geoRowInProgress = false;
    stopTimerIfIdle();
    pushSweepProcessing ({});
}

void WebWizardController::snapshotGeoRowForRemeasure (int parkedChannel)
{
    capture.pathCalls.add ("snapshotGeoRowForRemeasure(" + juce::String (parkedChannel) + ")");
}

// The cross-session timeline shift of a committed capture: none until the offset exists.
void WebWizardController::advanceCaptureOntoCanonicalTimeline (juce::AudioBuffer<float>&, const char* kind)
{
    capture.pathCalls.add ("advanceCaptureOntoCanonicalTimeline(" + juce::String (kind) + ")");
}

} // namespace RezovErizo::Wizard
