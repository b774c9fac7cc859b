#include "wizard/shell/web_wizard_controller.h"

#include <memory>

namespace RezovErizo::Wizard
{
// Where the processing paths attach to the dispatcher and the capture starts. Until each
// path exists it notes its call in capture.pathCalls and finishes its channel or play, so
// that positions and rows still run to their end: a channel's job copies its recording
// and reports back; a play is passed over; a row ends at its first play.

/** The job holds its own copy of the recording, so the engine may record the next sweep. */
void WebWizardController::finishChannelInAJob (int channel, const juce::AudioBuffer<float>& recording, bool announce)
{
    auto copy = std::make_shared<const juce::AudioBuffer<float>> (recording);
    runDspJob ([copy] (const DspCancelToken&) {}, [this, channel] {
        channelCaptureState (channel).saveFinished = true;
        checkPositionComplete();
    }, announce);
}

void WebWizardController::processMultiTakeCapture (int channel)
{
    capture.pathCalls.add ("processMultiTakeCapture(" + juce::String (channel) + ")");
    auto& state = channelCaptureState (channel);
    const auto& engine = measurementManager->getProcessor();
    // One device: the stream position of the capture's first block; a pair: its input's.
    if (state.captureStreamStart < 0)
        state.captureStreamStart = engine.getFirstBlockStreamPosition() >= 0 ? engine.getFirstBlockStreamPosition()
                                                                            : engine.getCaptureStartFrame();
    finishChannelInAJob (channel, engine.getRecording(), false);
}

/** Until the channel save exists: the job takes the buffer chosen for the save and the
    channel is finished as a save would finish it. */
void WebWizardController::saveCurrentChannelRecordingAsync (int channel, std::function<void()> done)
{
    capture.pathCalls.add ("saveCurrentChannelRecordingAsync(" + juce::String (channel) + ")");
    const auto found = capture.channelCaptureStates.find (channel);
    if (found == capture.channelCaptureStates.end() || found->second == nullptr)
    {
        done();
        return;
    }
    auto buffer = std::move (found->second->exportBuffer);
    runDspJob ([buffer] (const DspCancelToken&) {}, [this, channel, done = std::move (done)] {
        if (const auto state = capture.channelCaptureStates.find (channel); state != capture.channelCaptureStates.end())
            state->second->saveFinished = true;
        done();
    }, false);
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

void WebWizardController::finishPositionRecording()
{
    auto& c = capture;
    c.pathCalls.add ("finishPositionRecording(" + juce::String (c.positionRoundSeq) + ")");
    c.listeningChannelIndex = -1;
    c.listeningChannels.clear();
    ++c.recordedPositionCount;
    disarmInputSilenceWatch();
    if (measurementManager != nullptr)
        measurementManager->switchToMonitoringMode();
    stopTimerIfIdle();
}

void WebWizardController::snapshotGeoRowForRemeasure (int parkedChannel)
{
    capture.pathCalls.add ("snapshotGeoRowForRemeasure(" + juce::String (parkedChannel) + ")");
}
} // namespace RezovErizo::Wizard
