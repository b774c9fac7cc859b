#include "wizard/shell/session_timing.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/geo_row_capture.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/dsp/fourth_order_high_pass.h"
#include "wizard/shell/diagnostic_captures.h"
#include "wizard/shell/resume_flow.h"
#include "wizard/shell/speaker_removal.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
// What the capture engine's posted status does on the message thread: the page's channel
// and progress events, the stop of a position or row, and the sweep dispatcher, which
// hands every finished capture to its processing path and keeps the listening loop and
// the geo row moving.

namespace
{
constexpr double progressCap = 99.0; // 100 comes with the position's completion

// Dispositions of pending diagnostic records.
constexpr int dispositionAccepted = 0;
constexpr int dispositionGeoAutoTrimProbe = 2;
constexpr int dispositionListeningPositionAbort = 7;

// Start-offset outcomes this dispatcher writes.
constexpr int startOffsetFailed = 11;

bool hasSamples (const juce::AudioBuffer<float>& buffer)
{
    return buffer.getNumChannels() > 0 && buffer.getNumSamples() > 0;
}
} // namespace

void WebWizardController::syncMetadataAutosaver()
{
    if (metadataAutosaver == nullptr)
        return;
    UploadManager::SessionState session;
    if (uploadManager != nullptr)
        session = uploadManager->sessionState();
    // A new measurement forgets the old one's saved metadata, so its first save is whole;
    // without one the autosaver idles.
    metadataAutosaver->setMeasurementId (session.measurementId);
    if (session.measurementId.isEmpty())
        return;
    // The flows whose ends the saved metadata must not race save it when they end.
    const bool blocked = session.submitted || resumeFlow->context().mode.isNotEmpty() || ! speakerRemoval->state().disabledSpeakerChannels.isEmpty()
                         || speakerRemoval->state().inFlight || ! speakerRemoval->reenabledUnconfirmedChannels().isEmpty();
    if (! blocked)
        metadataAutosaver->markDirty();
}

void WebWizardController::handleMeasurementStarted (int channel, bool geoRow)
{
    if (! geoRow)
        pushToJS ("onMeasurementChannelStarted", channel);
}

void WebWizardController::handleMeasurementProgress (double fraction)
{
    auto& c = capture;
    const bool geoRow = geoCapture.geoRowInProgress;
    const int cursor = geoRow ? geoCapture.geoPlayIndex : c.listeningChannelIndex;
    const int count = geoRow ? geoCapture.geoPlays.size() : c.listeningChannels.size();
    if (cursor < 0 || count <= 0)
        return;
    auto& highWater = geoRow ? geoCapture.geoProgressHighWater : c.listeningProgressHighWater;
    highWater = std::max (std::min (progressCap, (cursor + fraction) / count * 100.0), highWater);
    pushToJS ("onMeasurementProgress", highWater);
}

void WebWizardController::handleMeasurementStopped()
{
    auto& c = capture;
    if (geoCapture.geoRowInProgress)
    {
        rollBackGeoRow();
        pushSweepProcessing ({});
        return;
    }
    if (c.listeningChannelIndex >= 0)
        stopListeningPosition();
}

void WebWizardController::stopListeningPosition()
{
    auto& c = capture;
    c.listeningChannelIndex = -1;
    disarmInputSilenceWatch();
    c.listeningChannels.clear();
    if (measurementManager != nullptr)
        measurementManager->stopMeasurement();
    discardPendingTakes();
    diagnostics->archiveListeningRecords (dispositionListeningPositionAbort);
    for (const auto& path : c.positionRecordingFiles)
        if (juce::File::isAbsolutePath (path))
            juce::File (path).deleteFile();
    c.positionRecordingFiles.clear();
    stopTimerIfIdle();
    if (measurementManager != nullptr)
        measurementManager->switchToMonitoringMode();
    pushSweepProcessing ({});
}

void WebWizardController::handleMeasurementCompleted (int channel)
{
    auto& c = capture;
    // A take that lost samples on the way, or came out of the wrong shape, would pass for a
    // measurement of the room: it is refused here, before any analysis sees it.
    if (measurementManager != nullptr)
        if (const auto reason = captureRefusalReason (measurementManager->lastChecks()); reason.isNotEmpty())
        {
            log (WizardDebugLogger::error, "WebWizard: capture of out " + juce::String (channel) + " refused before analysis: " + reason);
            handleMeasurementError ("capture checks failed: " + reason);
            pushToJS ("onMeasurementRefused", "This recording could not be used: " + reason
                                                  + ". Please check the audio interface and record this position again.");
            return;
        }
    if (geoCapture.geoRowInProgress)
    {
        dispatchGeoCapture (channel);
        return;
    }

    const bool engine = measurementManager != nullptr;
    const bool recorded = engine && hasSamples (measurementManager->getProcessor().getRecording());
    const bool cursorInside = c.listeningChannelIndex >= 0 && c.listeningChannelIndex < c.listeningChannels.size();

    if (c.multiTakeSessionMode)
    {
        if (c.listeningChannelIndex < 0)
            return;
        if (recorded && cursorInside)
            processMultiTakeCapture (channel);
        else
            // Nothing to process: the position moves on rather than waiting for a channel
            // that will never report back.
            log (WizardDebugLogger::warning, juce::String::fromUTF8 ("WebWizard: multi-take listening out ") + juce::String (channel)
                                                 + juce::String::fromUTF8 (" completed with no recording \xe2\x80\x94 advancing past this channel"));
        ++c.listeningChannelIndex;
        startListeningChannelCapture();
        return;
    }

    if (c.listeningChannelIndex < 0)
        return;
    if (cursorInside && recorded)
        processLegacySingleTakeCapture (channel);
    ++c.listeningChannelIndex;
    startListeningChannelCapture();
}

void WebWizardController::applyRecordingBandHighPass()
{
    auto& engine = measurementManager->getProcessor();
    const double fc = geoCapture.geoPlayLowEdgeHz;
    const double fs = engine.getSampleRate();
    if (! (fs > 0.0 && fc > 0.0 && fc < fs / 2.0))
        return;
    const auto filter = [fc, fs] (juce::AudioBuffer<float>& buffer) {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            highPassFourthOrder (buffer.getWritePointer (ch), (std::size_t) buffer.getNumSamples(), fc, fs);
    };
    filter (engine.editRecording());
    if (engine.wasCut() && hasSamples (engine.getRawCapture()))
        filter (engine.editRawCapture());
    if (logger != nullptr)
        log (WizardDebugLogger::info, "Recording band HPF applied at " + juce::String (fc) + " Hz");
}

void WebWizardController::dispatchGeoCapture (int channel)
{
    auto& c = capture;
    const bool engine = measurementManager != nullptr;
    const bool recorded = engine && hasSamples (measurementManager->getProcessor().getRecording());

    if (geoCapture.geoPlayIndex == 0 && engine && geoCapture.geoTakeSet.takes.empty() && recorded)
    {
        // A copy: the gate must not read the buffer the filter below works on.
        const juce::AudioBuffer<float> firstSweep (measurementManager->getProcessor().getRecording());
        if (! geoRowCapture->passLevelGate (firstSweep))
            return;
    }

    if (geoRowCapture->runAutoTrimProbe (channel))
    {
        diagnostics->archiveGeoRecords (dispositionGeoAutoTrimProbe);
        return;
    }

    if (recorded)
        applyRecordingBandHighPass();

    if (c.multiTakeSessionMode)
    {
        if (! engine || ! geoCapture.geoRowInProgress)
            return;
        if (recorded)
        {
            processGeoMultiTakeCapture (channel);
            return;
        }
        log (WizardDebugLogger::warning, juce::String::fromUTF8 ("WebWizard: geo multi-take out ") + juce::String (channel)
                                             + juce::String::fromUTF8 (" completed with no recording \xe2\x80\x94 advancing past this play (mirrors single-take)"));
        if (startOffset.running)
        {
            failStartOffsetCapture (startOffsetFailed, "the capture completed with no recording");
            rollBackGeoRow();
            pushSweepProcessing ({});
            return;
        }
        resetTakeAnalysisState();
        ++geoCapture.geoPlayIndex;
        startGeoChannelCapture();
        return;
    }

    saveCurrentGeoRecordingAsync (channel, [this] {
        ++geoCapture.geoPlayIndex;
        startGeoChannelCapture();
    });
    diagnostics->archiveGeoRecords (dispositionAccepted);
}

} // namespace RezovErizo::Wizard
