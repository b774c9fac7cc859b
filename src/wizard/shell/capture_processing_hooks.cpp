#include "wizard/shell/session_timing.h"
#include "wizard/shell/controller_parts.h"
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
// The metadata autosaver's sync, and the nearfield row's part of the capture dispatch: a
// finished geo capture goes to its level gate, its level probe and its processing path,
// which keeps the row moving (the posted status itself is CaptureStatusDispatch's).

namespace
{
// Dispositions of pending diagnostic records.
constexpr int dispositionAccepted = 0;
constexpr int dispositionGeoAutoTrimProbe = 2;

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
    const bool blocked = session.submitted || parts->resumeFlow->context().mode.isNotEmpty() || ! parts->speakerRemoval->state().disabledSpeakerChannels.isEmpty()
                         || parts->speakerRemoval->state().inFlight || ! parts->speakerRemoval->reenabledUnconfirmedChannels().isEmpty();
    if (! blocked)
        metadataAutosaver->markDirty();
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
