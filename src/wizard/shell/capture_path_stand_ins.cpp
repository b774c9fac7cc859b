#include "wizard/shell/web_wizard_controller.h"

#include <algorithm>
#include <memory>

namespace RezovErizo::Wizard
{
// Where the processing paths still to come attach to the dispatcher, the capture starts
// and the position's completion. Until each exists it notes its call in capture.pathCalls
// and finishes its channel or play, so that positions and rows still run to their end: a
// channel's job copies its recording and reports back; a play is passed over; a row ends
// at its first play.

/** The job holds its own copy of the recording, so the engine may record the next sweep. */
void WebWizardController::finishChannelInAJob (int channel, const juce::AudioBuffer<float>& recording, bool announce)
{
    auto copy = std::make_shared<const juce::AudioBuffer<float>> (recording);
    runDspJob ([copy] (const DspCancelToken&) {}, [this, channel] {
        channelCaptureState (channel).saveFinished = true;
        checkPositionComplete();
    }, announce);
}

void WebWizardController::processLegacySingleTakeCapture (int channel)
{
    capture.pathCalls.add ("processLegacySingleTakeCapture(" + juce::String (channel) + ")");
    finishChannelInAJob (channel, measurementManager->getProcessor().getRecording(), true);
}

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

void WebWizardController::captureOsInputLevel()
{
    capture.pathCalls.add ("captureOsInputLevel");
}

void WebWizardController::snapshotGeoRowForRemeasure (int parkedChannel)
{
    capture.pathCalls.add ("snapshotGeoRowForRemeasure(" + juce::String (parkedChannel) + ")");
}

// Until the position upload queue exists a position is only named on the upload grid:
// each file as "%03d%03d.wav" (its ordinal, then its slot), so that it counts as queued.
void WebWizardController::queuePositionForStreamingUpload (RecordedPosition& position)
{
    capture.pathCalls.add ("queuePositionForStreamingUpload(" + juce::String (position.stableId) + ")");
    position.uploadNames.clear();
    for (int i = 0; i < position.files.size(); ++i)
    {
        const int slot = i < position.fileChannelIndexes.size() ? position.fileChannelIndexes[i] : i;
        position.uploadNames.add (juce::String::formatted ("%03d%03d.wav", std::max (0, position.uploadOrdinal), slot));
    }
}

// The cross-session timeline shift of a committed capture: none until the offset exists.
void WebWizardController::advanceCaptureOntoCanonicalTimeline (juce::AudioBuffer<float>&, const char* kind)
{
    capture.pathCalls.add ("advanceCaptureOntoCanonicalTimeline(" + juce::String (kind) + ")");
}

// The session clock fields and the position's clock alignment verdict of the arrivals object.
void WebWizardController::appendClockRecordFields (juce::DynamicObject&, bool twoStream)
{
    capture.pathCalls.add ("appendClockRecordFields(" + juce::String (twoStream ? 1 : 0) + ")");
}

void WebWizardController::appendPositionAlignmentFields (juce::DynamicObject&, const juce::Array<juce::var>& captureRecords)
{
    capture.pathCalls.add ("appendPositionAlignmentFields(" + juce::String (captureRecords.size()) + ")");
}
} // namespace RezovErizo::Wizard
