/*
 * Keeps the bookkeeping of loudspeaker removals and reads a stored measurement from the service
 * for them. Sidecar rewrites are marked as pending and written by flushPendingSidecars once no
 * removal is outstanding. A read runs on a background thread, while its result is handled on the
 * message thread, where the shared removal state is changed. The inFlight flag ties the two
 * together: it is set before a read starts and holds back the flush until the result arrives.
 */
#include "wizard/resume/speaker_removal.h"

#include "common/text/strict_json.h"
#include "wizard/clock/session_timing.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/upload/upload_manager.h"

#include <utility>

namespace RezovErizo::Wizard
{
// The speaker-removal state's rules applied to the wizard's speaker table and lists.
// Message thread.

SpeakerRemoval::SpeakerRemoval (Host& hostToUse, WizardState& wizardStateToUse, SessionTiming& timingToUse,
                                UploadManager* uploadsToUse, WizardDebugLogger* loggerToUse)
    : host (hostToUse), wizardState (wizardStateToUse), sessionTiming (timingToUse), timing (std::as_const (timingToUse).state()), uploadManager (uploadsToUse), logger (loggerToUse)
{
}

SpeakerRemoval::~SpeakerRemoval() = default;

// Also drops the pending marks, so a later flush writes nothing on behalf of the cleared session.
// inFlight is not reset here; a running read clears it on completion.
void SpeakerRemoval::clearBookkeeping()
{
    removal.storedSpeakerLayout = juce::var();
    removal.disabledSpeakerChannels.clearQuick();
    removal.unconfirmedSpeakerRemovals.clearQuick();
    removal.envelopesPending = false;
    removal.geoManifestPending = false;
    removal.arrivalsPending = false;
}

MeasuredSpeakerFacts SpeakerRemoval::measuredSpeakerFacts() const
{
    MeasuredSpeakerFacts facts;
    facts.enabled = wizardState.speakerTable.enabled;
    facts.disabledSpeakerChannels = removal.disabledSpeakerChannels;
    facts.unconfirmedSpeakerRemovals = removal.unconfirmedSpeakerRemovals;
    return facts;
}

// Returning early keeps the marks, so a later call can still do the writes.
void SpeakerRemoval::flushPendingSidecars()
{
    // A layout change still outstanding would make the rewrite describe the wrong speakers.
    if (! removal.disabledSpeakerChannels.isEmpty() || removal.inFlight || ! removal.unconfirmedSpeakerRemovals.isEmpty())
        return;
    // Each mark is cleared before the host is called, so a repeated flush does not write the same
    // sidecar twice.
    const bool envelopes = std::exchange (removal.envelopesPending, false);
    const bool geoManifest = std::exchange (removal.geoManifestPending, false);
    const bool arrivals = std::exchange (removal.arrivalsPending, false);

    if (uploadManager != nullptr)
    {
        const auto session = uploadManager->sessionState();
        // Envelopes and the nearfield manifest need an active upload session with an id. The
        // arrivals below do not depend on it.
        if (session.active && session.measurementId.isNotEmpty())
        {
            if (envelopes)
                host.writeEnvelopesSidecar();
            if (geoManifest)
                host.writeGeoManifest();
        }
    }
    if (arrivals)
        host.writeArrivalsSidecar();
}

void SpeakerRemoval::signalAuthRequired()
{
    removal.signInRequired = true;
    host.pushToPage ("onAuthRequired");
}

// Empty without an upload manager, which can never equal the non-empty id of a launched read.
juce::String SpeakerRemoval::uploadSessionMeasurementId() const
{
    return uploadManager != nullptr ? uploadManager->sessionState().measurementId : juce::String();
}

// Returns false when nothing was started, and the callback is then not called. After true it runs
// on the message thread, provided this object still exists by then.
bool SpeakerRemoval::launchStoredMeasurementRead (const juce::String& measurementId, const juce::String& token,
                                                  StoredMeasurementReadCallback callback)
{
    // An id that would change the address's meaning is refused like an empty one.
    if (measurementId.isEmpty() || ! UploadManager::isSafeId (measurementId))
        return false;
    removal.inFlight = true;
    auto ticket = requests.start();
    // A null ticket means no thread is launched. The address is built here, on the calling thread,
    // so the background part needs neither the host nor this object.
    const bool started = ticket != nullptr
                      && juce::Thread::launch ([self = juce::WeakReference<SpeakerRemoval> (this), token,
                                                url = host.serviceBaseAddress() + "/api/measurements/" + measurementId,
                                                measurementId, debugLog = logger, ticket, callback = std::move (callback)] {
        constexpr int readTimeoutMs = 30000;
        auto response = NetworkHelper::getWithAuth (url, token, readTimeoutMs, debugLog, ticket->cancelToken());
        juce::MessageManager::callAsync ([self, response = std::move (response), measurementId, callback] {
            // The weak reference is looked up only on the message thread; the request may outlast
            // its owner.
            auto* owner = self.get();
            if (owner == nullptr)
                return;
            // Cleared before the callback, which therefore sees the read as finished and may
            // launch another.
            owner->removal.inFlight = false;
            // Built by copy: assigning an empty memory block over another is undefined.
            const auto parsed = parseStrictJsonOrVoid (response.body);
            StoredMeasurementRead read { response, parsed,
                                         classifyStoredMeasurementRead (response.statusCode, parsed, measurementId), false };
            // Compared on arrival, not at launch, because the upload session may have changed
            // during the request. Only a sign-in failure for the current session is signalled, and
            // that happens before the callback.
            read.sameSession = owner->uploadSessionMeasurementId() == measurementId;
            if (read.sameSession && read.outcome == StoredMeasurementRead::Outcome::signInRequired)
                owner->signalAuthRequired();
            callback (*owner, read);
        });
    });
    if (! started)
        removal.inFlight = false;
    return started;
}
} // namespace RezovErizo::Wizard
