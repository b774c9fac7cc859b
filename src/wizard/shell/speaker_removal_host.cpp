/*
 * Lets speaker removal read and change the controller's measurement state through one adapter.
 * Calls go on to the session files, the timing references, the listening capture and other parts,
 * while the recorded lists are handed out as references so that removal can edit them in place.
 * The adapter owns none of this, so the controller must outlive it and the parts must exist when a
 * call comes in.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/listening/listening_capture.h"
#include "wizard/geometry_rows/geo_row_capture.h"

#include "wizard/resume/resume_flow.h"
#include "wizard/session_files/session_files.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/clock/timing_references.h"

namespace RezovErizo::Wizard
{
// What speaker removal reaches of the controller, and the sign-in token every service
// request of the controller asks for. Message thread.

juce::String WebWizardController::signInTokenOrEmpty()
{
    // The refresh has to run before the token is read. If it fails the result is empty, which
    // callers must take as having no token to send.
    return authService.refreshTokenIfNeeded (logger, false) ? authService.getAccessToken() : juce::String();
}

struct WebWizardController::Parts::RemovalHost final : SpeakerRemovalHost
{
    explicit RemovalHost (WebWizardController& controller) : owner (controller) {}

    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    void pushToPage (const juce::String& event) override { owner.pushToJS (event); }
    void log (int level, const juce::String& message) override { owner.log (level, message); }

    juce::String serviceBaseAddress() const override { return owner.serviceBaseAddress(); }
    juce::String signInToken() override { return owner.signInTokenOrEmpty(); }
    MetadataAutosaver* metadataAutosaver() override { return owner.metadataAutosaver.get(); }
    bool resumeFlowActive() const override { return owner.parts->resumeFlow->context().isActive(); }
    bool measurementActive() const override
    {
        // One kind of capture or job under way is enough. A listening index of 0 is a real channel
        // and counts as active, while a negative one means none. A missing measurement manager
        // only drops its own test; the others still apply.
        const auto& capture = owner.capture;
        return (owner.measurementManager != nullptr && owner.measurementManager->getProcessor().isMeasuring())
               || capture.listeningChannelIndex >= 0 || capture.positionChannelsStarted || owner.geoCapture.geoRowInProgress
               || owner.dspJobs.busy();
    }

    // The flags these writers take are fixed here, so removal cannot choose them.
    void writeEnvelopesSidecar() override { owner.parts->sessionFiles->writeEnvelopesSidecar (false); }
    void writeGeoManifest() override { owner.parts->sessionFiles->writeGeoManifest(); }
    void writeArrivalsSidecar() override { owner.parts->sessionFiles->writeArrivalsSidecar (true); }
    void syncMetadataAutosaver() override { owner.syncMetadataAutosaver(); }
    void syncSpeakerConfigWithDevice() override { owner.syncSpeakerConfigWithDevice(); }
    void markKeptMeasurementChanged() override { owner.parts->job->noteCapturesChanged(); }
    void pushSpeakerGroups() override { owner.pushSpeakerGroups(); }
    void pushSessionRateState() override { owner.parts->sessionRate->pushSessionRateState (false); }
    void stopPlayback() override
    {
        // There may be no playback manager, and then there is nothing to stop.
        if (owner.playbackManager != nullptr)
            owner.playbackManager->stopPlayback();
    }

    int leftTimingReferenceChannel() const override { return owner.parts->timingReferences->leftTimingReferenceChannel(); }
    int leftOutputChannel() const override { return owner.parts->timingReferences->findLeftOutputChannel(); }
    void applyCrossSessionOffset() override { owner.parts->timingReferences->applyCrossSessionOffset(); }

    // This list and the ones below are the live containers, so a change made through them is at
    // once what the rest of the controller sees. A reference must not be kept beyond the life of
    // the part that holds the list.
    juce::Array<RecordedPosition>& recordedPositions() override { return owner.listeningCapture->recordedPositions(); }
    // The two counts come from the capture state, not from the size of the lists, so shrinking a
    // list leaves them as they were.
    int recordedPositionCount() const override { return owner.capture.recordedPositionCount; }
    int recordedGeoCaptureCount() const override { return owner.capture.recordedGeoCaptureCount; }
    juce::Array<int>& listeningChannels() override { return owner.listeningCapture->listeningChannels(); }
    juce::Array<int>& positionChannels() override { return owner.listeningCapture->positionChannels(); }
    juce::HashMap<juce::String, juce::var>& envelopePreviews() override { return owner.parts->sessionFiles->state().envelopePreviews; }
    juce::Array<juce::var>& positionArrivals() override { return owner.parts->sessionFiles->state().positionArrivals; }
    juce::Array<juce::var>& geoArrivals() override { return owner.parts->sessionFiles->state().geoArrivals; }
    juce::Array<GeoCaptureFile>& geoCaptureFiles() override { return owner.parts->sessionFiles->state().geoCaptureFiles; }
    juce::Array<GeoCapture>& geoCaptures() override { return owner.parts->sessionFiles->state().geoCaptures; }

    WebWizardController& owner;
};

std::unique_ptr<SpeakerRemovalHost> WebWizardController::Parts::makeRemovalHost (WebWizardController& owner)
{
    return std::make_unique<RemovalHost> (owner);
}
} // namespace RezovErizo::Wizard
