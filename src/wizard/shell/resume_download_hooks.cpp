/*
 * Serves the recording download with controller access and plays a recorded position through a
 * chosen output channel. The host's playback call leads back into the controller's
 * playbackPosition, so downloaded and local recordings share one path. That path finds the
 * position, maps the channel to a file and checks the file before it disturbs a running
 * measurement or playback.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/listening/listening_capture.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/resume/resume_files.h"
#include "wizard/resume/resume_recording_download.h"

namespace RezovErizo::Wizard
{
// What the download of a resumed measurement's stored recording reaches of the controller,
// and the playback of any position's local recording. Message thread.

struct WebWizardController::Parts::ResumeDownloadHost final : ResumeRecordingDownloadHost
{
    explicit ResumeDownloadHost (WebWizardController& controller) : owner (controller) {}

    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    bool isSignedIn() const override { return owner.authService.isSignedIn(); }
    juce::String signInToken() override { return owner.signInTokenOrEmpty(); }
    juce::String serviceBaseAddress() const override { return owner.serviceBaseAddress(); }
    // Handed out as a mutable reference, so changes the download makes land in the listening
    // capture's own list.
    juce::Array<RecordedPosition>& recordedPositions() override { return owner.listeningCapture->recordedPositions(); }
    void playbackPosition (int positionIndex, int outputChannel) override { owner.playbackPosition (positionIndex, outputChannel); }

    WebWizardController& owner;
};

std::unique_ptr<ResumeRecordingDownloadHost> WebWizardController::Parts::makeResumeDownloadHost (WebWizardController& owner)
{
    return std::make_unique<ResumeDownloadHost> (owner);
}

void WebWizardController::playbackPosition (int positionIndex, int outputChannel)
{
    const auto* position = ResumeRecordingDownload::positionWithIndex (capture.recordedPositions, positionIndex);
    // This case ends with a log entry alone, whereas the failures further down send the page
    // onPlaybackError.
    if (position == nullptr || playbackManager == nullptr)
        return log (WizardDebugLogger::error, juce::String::fromUTF8 ("WebWizard: playbackPosition \xe2\x80\x94 position ")
                                                  + juce::String (positionIndex) + " not found");
    const int ordinal = position->channels.indexOf (outputChannel);
    // files may hold fewer entries than channels; fileChannelIndexes then names the channel
    // ordinal behind each file. With channels {1, 2, 5} and indexes {0, 2}, channel 5 has ordinal
    // 2 and slot 1, while channel 2 has ordinal 1, which isn't listed, so slot is -1. An empty
    // index list means that files follow the channel order.
    const int slot = position->fileChannelIndexes.isEmpty() ? ordinal : position->fileChannelIndexes.indexOf (ordinal);
    if (ordinal < 0 || slot < 0 || slot >= position->files.size())
    {
        log (WizardDebugLogger::error, juce::String::fromUTF8 ("WebWizard: playbackPosition \xe2\x80\x94 no recording for channel ")
                                           + juce::String (outputChannel) + " at position " + juce::String (positionIndex));
        return pushToJS ("onPlaybackError", "No recording for this speaker");
    }
    const auto path = position->files[slot];
    if (! ResumeRecordingDownload::namesExistingFile (path))
    {
        log (WizardDebugLogger::error, juce::String::fromUTF8 ("WebWizard: playbackPosition \xe2\x80\x94 recording file not found"));
        return pushToJS ("onPlaybackError", "Recording file not found");
    }
    // Reached only once a file is known to exist, so a request for a missing recording leaves a
    // running measurement alone.
    if (measurementManager != nullptr && measurementManager->getProcessor().isMeasuring())
        measurementManager->stopMeasurement();
    playbackManager->stopPlayback();
    if (! playbackManager->loadRecording (juce::File (path), outputChannel))
        return pushToJS ("onPlaybackError", "Failed to load recording");
    // The gain is worked out after loading because it needs the RMS and peak of this recording,
    // and it is set before playback starts so that no sound plays at the previous gain.
    const float gain = playbackManager->isFileLoaded()
                           ? resumePlaybackGain (playbackManager->getRecordingRms(), playbackManager->getRecordingPeak(), capture.headroomGain)
                           : 1.0f;
    playbackManager->setGain (gain);
    playbackManager->startPlayback();
    pushToJS ("onPlaybackStarted", positionIndex);
}
} // namespace RezovErizo::Wizard
