/*
 * Fetches a measurement's arrivals.json on a worker thread and decides when arrivals uploads may
 * start. A request latches the measurement, and its result comes back on the message thread, where
 * it is dropped if a newer request or a cancel has raised the generation. A usable or missing file
 * opens the gate; otherwise uploads stay gated while the page watches a socket, asks again later
 * or gives up. Re-asks draw on a budget per latched measurement, and both they and the notice that
 * no layout exists must match the latched measurement and the one the flow opened.
 */
#include "wizard/resume/stored_arrivals_hydration.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/resume/resume_context.h"
#include "wizard/upload/upload_manager.h"

namespace RezovErizo::Wizard
{
// The host and the service are held by reference and must outlive this object. The worker also
// holds a plain pointer to the service, which it stops using after endWorker.
StoredArrivalsHydration::StoredArrivalsHydration (Host& hydrationHost, AuthenticationService& service, WizardDebugLogger* debugLog)
    : host (hydrationHost), authService (service), logger (debugLog)
{
}

StoredArrivalsHydration::~StoredArrivalsHydration() = default;

// True means that a worker was started and its result will follow. False means no request was
// made, so callers must not wait for one.
bool StoredArrivalsHydration::hydrate (const juce::String& measurementId, bool reopenPoll)
{
    // An id that would change the address's meaning counts as none.
    if (measurementId.isEmpty() || ! UploadManager::isSafeId (measurementId) || ! authService.isSignedIn())
    {
        host.openArrivalsGate (false); // nothing to hydrate
        return false;
    }
    // A new measurement gets a fresh re-ask budget; asking again for the same one keeps the count
    // already spent.
    if (measurementId != state.measurementId)
    {
        state.measurementId = measurementId;
        state.reaskCount = 0;
        state.reaskDeferred = false;
    }
    if (authService.isShuttingDown())
        return false;

    // The sign-in service waits for this count before it goes; the worker gives it back as
    // soon as it holds its token.
    authService.beginWorker();
    const auto base = host.serviceBaseAddress();
    auto cancelled = std::make_shared<std::atomic<bool>> (false);
    // The new number is stored after the launch succeeds, so a failed launch leaves an older
    // worker's result valid.
    const int generation = state.generation + 1;
    // The worker gets copies and a weak reference. It looks the object up inside the callbacks
    // posted to the message thread, so the object may be deleted while a download runs.
    const bool started = juce::Thread::launch ([self = juce::WeakReference<StoredArrivalsHydration> (this), service = &authService,
                                                debugLog = logger, workerClock = clock, base, measurementId, reopenPoll,
                                                cancelled, generation] {
        juce::String token;
        // If the refresh fails the token stays empty and the download is still attempted.
        if (service->refreshTokenIfNeeded (debugLog, false))
            token = service->getAccessToken();
        service->endWorker();

        const auto url = base + "/api/measurements/" + measurementId + "/files/arrivals.json/download";
        const auto download = [&] {
            return NetworkHelper::getBinaryWithAuth (url, token, ArrivalsHydration::downloadTimeoutMs, nullptr, {}, {});
        };
        const auto computing = [self, generation] {
            juce::MessageManager::callAsync ([self, generation] {
                // The generation check keeps an older worker from telling the page that the
                // current request is computing.
                if (auto* hydration = self.get(); hydration != nullptr && hydration->state.generation == generation)
                    hydration->host.pushToPage ("onGeoComputing", true);
            });
        };
        Result result;
        result.outcome = runArrivalsDownload (download, reopenPoll, *cancelled, *workerClock, computing);
        result.reopenPoll = reopenPoll;
        result.generation = generation;
        result.baseUrl = base;
        result.measurementId = measurementId;
        result.token = token;
        juce::MessageManager::callAsync ([self, result] {
            if (auto* hydration = self.get())
                hydration->applyResult (result);
        });
    });
    if (! started)
    {
        // The worker that would have given the count back does not exist, so it is returned here.
        authService.endWorker();
        return false;
    }
    if (state.cancel != nullptr)
        state.cancel->store (true); // an older worker stops polling
    state.cancel = std::move (cancelled);
    state.generation = generation;
    state.inFlight = true;
    state.startMs = clock->nowMs();
    state.reopenPollInFlight = reopenPoll;
    return true;
}

void StoredArrivalsHydration::applyResult (const Result& result)
{
    // A newer request or a cancel has taken over, and its state must not be overwritten by this
    // late result.
    if (result.generation != state.generation)
        return;
    state.inFlight = false;
    state.reopenPollInFlight = false;

    const auto& outcome = result.outcome;
    // A later retry is asked for after a failed single shot, but not after a failed reopen poll.
    const bool retryLater = ! outcome.ok && ! outcome.notFound && ! outcome.watchSocket && ! result.reopenPoll;
    // The merge comes before the gate opens, so uploads released by it find the stored layout
    // already in place.
    const auto merged = host.mergeStoredLayout (outcome.layout);

    if (outcome.ok || outcome.notFound)
    {
        host.openArrivalsGate (true);
    }
    else if (outcome.watchSocket)
    {
        auto* watch = new juce::DynamicObject();
        watch->setProperty ("wsUrl", geoStatusSocketUrl (result.baseUrl, result.measurementId));
        watch->setProperty ("token", result.token);
        watch->setProperty ("measurementId", result.measurementId);
        host.pushToPage ("onGeoStatusWatch", juce::var (watch));
        host.log (WizardDebugLogger::info, "WebWizard: arrivals.json still regenerating (HTTP 202) -- waiting on the geo-status socket; "
                                           "uploads stay gated until it lands");
    }
    else
    {
        host.log (WizardDebugLogger::warning, "WebWizard: arrivals.json hydrate failed (HTTP " + juce::String (outcome.status)
                                                  + (outcome.status == 202 ? ", still computing at the poll cap" : "")
                                                  + (retryLater ? " -- asking again after a backoff" : "")
                                                  + " -- uploads stay gated to avoid orphaning)");
        if (retryLater)
            host.pushToPage ("onGeoStatusRetryLater", result.measurementId);
    }

    for (const auto& row : merged.geoRows)
        host.pushToPage ("onGeoArrivals", row);
    for (const auto& entry : merged.positionEntries)
        host.pushToPage ("onPositionArrivals", entry);

    // Decided after the gate was handled, so a poll that opened it makes the deferred re-ask
    // needless. The in-flight flags are already cleared, which keeps this re-ask from being
    // deferred a second time.
    const bool reaskNow = state.reaskDeferred && ! host.arrivalsReady() && ! outcome.watchSocket;
    state.reaskDeferred = false;
    if (reaskNow)
        reask (state.measurementId);
    else if (! retryLater && ! outcome.watchSocket)
        notComputing();
}

// Does not wait for the worker. The flag tells it to stop, and the raised generation drops a
// result that is already queued. The latched measurement and its spent budget stay.
void StoredArrivalsHydration::cancel()
{
    if (state.cancel != nullptr)
        state.cancel->store (true);
    ++state.generation;
    state.inFlight = false;
    state.reopenPollInFlight = false;
    state.reaskDeferred = false;
    notComputing();
}

// Runs through the reasons to refuse or defer before it makes a request. An empty id stands for
// the latched measurement, while a different one is ignored without ending the computing state.
void StoredArrivalsHydration::reask (const juce::String& requestedId)
{
    if (host.arrivalsReady() || state.measurementId.isEmpty())
        return notComputing();
    const auto id = requestedId.trim();
    if (id.isNotEmpty() && id != state.measurementId)
    {
        host.log (WizardDebugLogger::warning, "WebWizard: ignoring arrivals.json re-ask for " + pageTextForLog (id)
                                                  + " -- this session is now on " + state.measurementId);
        return;
    }
    const auto flowMeasurementId = host.flowMeasurementId();
    // The latch can still hold a measurement from an earlier flow; loading its layout would mix
    // two rooms.
    if (state.measurementId != flowMeasurementId)
    {
        host.log (WizardDebugLogger::warning,
                  "WebWizard: refusing arrivals.json re-ask -- the latched measurement (" + state.measurementId
                      + ") is not the one this flow opened ("
                      + (flowMeasurementId.isEmpty() ? juce::String ("<fresh>") : flowMeasurementId)
                      + "); uploads stay gated rather than inherit another room's layout");
        return notComputing();
    }
    if (! authService.isSignedIn())
        return notComputing();
    // The unsigned difference survives a wrap of the millisecond counter: a start of 4294967290
    // and a present time of 10 give 16.
    if (state.inFlight && state.reopenPollInFlight
        && static_cast<juce::uint32> (clock->nowMs() - state.startMs) < ArrivalsHydration::reopenWindowMs)
    {
        state.reaskDeferred = true;
        host.log (WizardDebugLogger::info, "WebWizard: arrivals.json re-ask deferred -- the reopen-time poll is still inside its "
                                           "window; it will be re-asked only if that poll does not open the gate");
        return;
    }
    // The count goes up after a request has started, so refused, deferred and failed attempts cost
    // nothing.
    if (state.reaskCount >= ArrivalsHydration::reaskBudget)
    {
        host.log (WizardDebugLogger::warning, "WebWizard: arrivals.json re-ask budget spent ("
                                                  + juce::String (ArrivalsHydration::reaskBudget) + ") -- uploads stay gated");
        return notComputing();
    }
    const auto latched = state.measurementId;
    // The id equals the latched one, so hydrate leaves the count alone. The false asks for a
    // single shot, and a worker still running is told to stop.
    if (hydrate (latched, false))
    {
        ++state.reaskCount;
        host.log (WizardDebugLogger::info, "WebWizard: re-asking for arrivals.json (single shot " + juce::String (state.reaskCount)
                                               + "/" + juce::String (ArrivalsHydration::reaskBudget) + ") for " + latched);
        return;
    }
    host.log (WizardDebugLogger::warning,
              "WebWizard: arrivals.json re-ask could not be issued (no request made, budget not charged) -- uploads stay gated");
    notComputing();
}

// Opens the gate without a layout, so it demands more than a re-ask does: an empty id is refused
// too, and the id must match the latched measurement, which in turn must be the flow's. With the
// gate already open it does nothing.
void StoredArrivalsHydration::layoutUnavailable (const juce::String& measurementId)
{
    const auto& latched = state.measurementId;
    if (host.arrivalsReady())
        return;
    const auto id = measurementId.trim();
    if (id.isEmpty() || id != latched)
    {
        host.log (WizardDebugLogger::warning, "WebWizard: ignoring geo-status `unavailable` for "
                                                  + (id.isEmpty() ? juce::String ("<no measurement id>") : pageTextForLog (id))
                                                  + " -- this session is now on " + latched);
    }
    else if (latched != host.flowMeasurementId())
    {
        host.log (WizardDebugLogger::warning, "WebWizard: refusing geo-status `unavailable` -- the latched measurement (" + latched
                                                  + ") is not the one this flow opened");
    }
    else
    {
        host.openArrivalsGate (true);
        host.log (WizardDebugLogger::info, "WebWizard: no nearfield recordings for " + latched
                                               + " -- no layout can be rebuilt; arrivals uploads re-enabled");
    }
}
} // namespace RezovErizo::Wizard
