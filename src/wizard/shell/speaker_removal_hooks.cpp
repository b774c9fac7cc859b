/*
 * Holds sidecar writes back until speaker changes are settled, and reads stored measurements from
 * the service. A read marks itself in flight, fetches on a background thread and hands its outcome
 * to a callback on the message thread; while it runs, the flush of pending sidecars does nothing.
 * A required sign-in is noted in the same shared removal state and announced to the page.
 */
#include "wizard/shell/web_wizard_controller.h"

#include "common/text/strict_json.h"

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
    // The flags are taken and cleared before the writes begin, so a request raised during a write
    // sets its flag anew and waits for the next flush.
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
    // Arrivals are written without the session check above, which covers the envelopes and the
    // manifest only.
    if (arrivals)
        writeArrivalsSidecar (true);
}

void WebWizardController::signalAuthRequired()
{
    speakerRemoval.signInRequired = true;
    pushToJS ("onAuthRequired");
}

bool WebWizardController::launchStoredMeasurementRead (const juce::String& measurementId, const juce::String& token,
                                                       StoredMeasurementReadCallback callback)
{
    // An id that would change the address's meaning is refused like an empty one.
    if (measurementId.isEmpty() || ! UploadManager::isSafeId (measurementId))
        return false;
    speakerRemoval.inFlight = true;
    // The thread gets the address, token and id as copies plus a weak reference, because the
    // controller may be destroyed during the read.
    const bool started = juce::Thread::launch ([self = juce::WeakReference<WebWizardController> (this), token,
                                                url = serviceBaseAddress() + "/api/measurements/" + measurementId,
                                                measurementId, debugLog = logger, callback = std::move (callback)] {
        constexpr int readTimeoutMs = 30000;
        auto response = NetworkHelper::getWithAuth (url, token, readTimeoutMs, debugLog, nullptr);
        juce::MessageManager::callAsync ([self, response = std::move (response), measurementId, callback] {
            auto* controller = self.get();
            if (controller == nullptr)
                return;
            // Cleared before the callback, so the callback may flush sidecars or start another
            // read.
            controller->speakerRemoval.inFlight = false;
            // Built by copy: assigning an empty memory block over another is undefined.
            const auto parsed = parseStrictJsonOrVoid (response.body);
            StoredMeasurementRead read { response, parsed,
                                         classifyStoredMeasurementRead (response.statusCode, parsed, measurementId), false };
            const auto* uploads = controller->uploadManager;
            // With no upload manager the id is empty and cannot match, because empty ids were
            // refused before the launch.
            read.sameSession = (uploads != nullptr ? uploads->sessionState().measurementId : juce::String()) == measurementId;
            if (read.sameSession && read.outcome == StoredMeasurementRead::Outcome::signInRequired)
                controller->signalAuthRequired();
            callback (*controller, read);
        });
    });
    // No callback follows a failed launch, so the flag has to be lowered here or later flushes
    // would stay blocked.
    if (! started)
        speakerRemoval.inFlight = false;
    return started;
}
} // namespace RezovErizo::Wizard
