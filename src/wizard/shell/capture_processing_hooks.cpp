#include "wizard/shell/controller_parts.h"

#include "wizard/resume/resume_flow.h"
#include "wizard/resume/speaker_removal.h"

namespace RezovErizo::Wizard
{
// The metadata autosaver's sync. A nearfield play's finished capture is GeoRowCapture's
// (playCaptured), the posted status itself CaptureStatusDispatch's.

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
} // namespace RezovErizo::Wizard
