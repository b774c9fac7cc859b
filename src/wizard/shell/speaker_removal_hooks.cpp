#include "wizard/shell/web_wizard_controller.h"

#include <utility>

namespace RezovErizo::Wizard
{
// The speaker-removal state's rules applied to this controller's speaker table and lists.
// Message thread.

MeasuredSpeakerFacts WebWizardController::measuredSpeakerFacts() const
{
    MeasuredSpeakerFacts facts;
    facts.enabled = wizardState.speakerTable.enabled;
    facts.disabledSpeakerChannels = speakerRemoval.disabledSpeakerChannels;
    facts.unconfirmedSpeakerRemovals = speakerRemoval.unconfirmedSpeakerRemovals;
    return facts;
}

void WebWizardController::flushPendingSidecars()
{
    auto& removal = speakerRemoval;
    // A layout change still outstanding would make the rewrite describe the wrong speakers.
    if (! removal.disabledSpeakerChannels.isEmpty() || removal.inFlight || ! removal.unconfirmedSpeakerRemovals.isEmpty())
        return;
    const bool envelopes = std::exchange (removal.envelopesPending, false);
    const bool geoManifest = std::exchange (removal.geoManifestPending, false);
    const bool arrivals = std::exchange (removal.arrivalsPending, false);

    if (uploadManager != nullptr)
    {
        const auto session = uploadManager->sessionState();
        if (session.active && session.measurementId.isNotEmpty())
        {
            if (envelopes)
                writeEnvelopesSidecar (false);
            if (geoManifest)
                writeGeoManifest();
        }
    }
    if (arrivals)
        writeArrivalsSidecar (true);
}

void WebWizardController::signalAuthRequired()
{
    speakerRemoval.signInRequired = true;
    pushToJS ("onAuthRequired");
}
} // namespace RezovErizo::Wizard
