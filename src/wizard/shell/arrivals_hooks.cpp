#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/service_settings.h"

namespace RezovErizo::Wizard
{
// The hydration of a stored measurement's arrivals layout. Until the service's layout is
// known, the wizard writes and uploads no arrivals.json of its own: that upload would
// orphan the stored one. Message thread, except the download worker, which holds copies,
// its cancel flag and a weak reference, and posts everything back.

namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

juce::String firstArgument (const juce::Array<juce::var>& args) { return args.isEmpty() ? juce::String() : args[0].toString(); }
} // namespace

juce::String WebWizardController::serviceBaseAddress() const
{
    return uploadManager != nullptr ? uploadManager->getServiceBaseUrl() : serverBaseUrl();
}

bool WebWizardController::hydrateArrivalsSidecar (const juce::String& measurementId, bool reopenPoll)
{
    auto& state = arrivalsHydration;
    // An id that would change the address's meaning counts as none.
    if (measurementId.isEmpty() || ! UploadManager::isSafeId (measurementId) || ! authService.isSignedIn())
    {
        sessionFiles.arrivalsReady = true; // nothing to hydrate
        return false;
    }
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
    const auto base = serviceBaseAddress();
    auto cancel = std::make_shared<std::atomic<bool>> (false);
    const int generation = state.generation + 1;
    const bool started = juce::Thread::launch ([self = juce::WeakReference<WebWizardController> (this), service = &authService,
                                                debugLog = logger, clock = hydrationClock, base, measurementId, reopenPoll,
                                                cancel, generation] {
        juce::String token;
        if (service->refreshTokenIfNeeded (debugLog, false))
            token = service->getAccessToken();
        service->endWorker();

        const auto url = base + "/api/measurements/" + measurementId + "/files/arrivals.json/download";
        const auto download = [&] {
            return NetworkHelper::getBinaryWithAuth (url, token, ArrivalsHydration::downloadTimeoutMs, nullptr, {}, {});
        };
        const auto computing = [self, generation] {
            juce::MessageManager::callAsync ([self, generation] {
                if (auto* controller = self.get(); controller != nullptr && controller->arrivalsHydration.generation == generation)
                    controller->pushToJS ("onGeoComputing", true);
            });
        };
        ArrivalsHydrationResult result;
        result.outcome = runArrivalsDownload (download, reopenPoll, *cancel, *clock, computing);
        result.reopenPoll = reopenPoll;
        result.generation = generation;
        result.baseUrl = base;
        result.measurementId = measurementId;
        result.token = token;
        juce::MessageManager::callAsync ([self, result] {
            if (auto* controller = self.get())
                controller->applyArrivalsHydrationResult (result);
        });
    });
    if (! started)
    {
        authService.endWorker();
        return false;
    }
    if (state.cancel != nullptr)
        state.cancel->store (true); // an older worker stops polling
    state.cancel = std::move (cancel);
    state.generation = generation;
    state.inFlight = true;
    state.startMs = hydrationClock->nowMs();
    state.reopenPollInFlight = reopenPoll;
    return true;
}

void WebWizardController::applyArrivalsHydrationResult (const ArrivalsHydrationResult& result)
{
    auto& state = arrivalsHydration;
    if (result.generation != state.generation)
        return;
    state.inFlight = false;
    state.reopenPollInFlight = false;

    const auto& outcome = result.outcome;
    const bool retryLater = ! outcome.ok && ! outcome.notFound && ! outcome.watchSocket && ! result.reopenPoll;
    const auto merged = mergeArrivalsLayout (outcome.layout, sessionFiles.geoArrivals, sessionFiles.positionArrivals);

    if (outcome.ok || outcome.notFound)
    {
        sessionFiles.arrivalsReady = true;
        writeArrivalsSidecar (false);
    }
    else if (outcome.watchSocket)
    {
        auto* watch = new juce::DynamicObject();
        watch->setProperty ("wsUrl", geoStatusSocketUrl (result.baseUrl, result.measurementId));
        watch->setProperty ("token", result.token);
        watch->setProperty ("measurementId", result.measurementId);
        pushToJS ("onGeoStatusWatch", juce::var (watch));
        log (WizardDebugLogger::info, "WebWizard: arrivals.json still regenerating (HTTP 202) -- waiting on the geo-status socket; "
                                      "uploads stay gated until it lands");
    }
    else
    {
        log (WizardDebugLogger::warning, "WebWizard: arrivals.json hydrate failed (HTTP " + juce::String (outcome.status)
                                             + (outcome.status == 202 ? ", still computing at the poll cap" : "")
                                             + (retryLater ? " -- asking again after a backoff" : "")
                                             + " -- uploads stay gated to avoid orphaning)");
        if (retryLater)
            pushToJS ("onGeoStatusRetryLater", result.measurementId);
    }

    for (const auto& row : merged.geoRows)
        pushToJS ("onGeoArrivals", row);
    for (const auto& entry : merged.positionEntries)
        pushToJS ("onPositionArrivals", entry);

    const bool reaskNow = state.reaskDeferred && ! sessionFiles.arrivalsReady && ! outcome.watchSocket;
    state.reaskDeferred = false;
    if (reaskNow)
        reaskArrivalsHydration (state.measurementId);
    else if (! retryLater && ! outcome.watchSocket)
        pushToJS ("onGeoComputing", false);
}

void WebWizardController::cancelArrivalsHydration()
{
    auto& state = arrivalsHydration;
    if (state.cancel != nullptr)
        state.cancel->store (true);
    ++state.generation;
    state.inFlight = false;
    state.reopenPollInFlight = false;
    state.reaskDeferred = false;
    pushToJS ("onGeoComputing", false);
}

void WebWizardController::reaskArrivalsHydration (const juce::String& requestedId)
{
    auto& state = arrivalsHydration;
    const auto notComputing = [this] { pushToJS ("onGeoComputing", false); };
    if (sessionFiles.arrivalsReady || state.measurementId.isEmpty())
        return notComputing();
    const auto id = requestedId.trim();
    if (id.isNotEmpty() && id != state.measurementId)
    {
        log (WizardDebugLogger::warning, "WebWizard: ignoring arrivals.json re-ask for " + pageTextForLog (id)
                                             + " -- this session is now on " + state.measurementId);
        return;
    }
    if (state.measurementId != resume.newMeasurementId)
    {
        log (WizardDebugLogger::warning,
             "WebWizard: refusing arrivals.json re-ask -- the latched measurement (" + state.measurementId
                 + ") is not the one this flow opened ("
                 + (resume.newMeasurementId.isEmpty() ? juce::String ("<fresh>") : resume.newMeasurementId)
                 + "); uploads stay gated rather than inherit another room's layout");
        return notComputing();
    }
    if (! authService.isSignedIn())
        return notComputing();
    if (state.inFlight && state.reopenPollInFlight
        && static_cast<juce::uint32> (hydrationClock->nowMs() - state.startMs) < ArrivalsHydration::reopenWindowMs)
    {
        state.reaskDeferred = true;
        log (WizardDebugLogger::info, "WebWizard: arrivals.json re-ask deferred -- the reopen-time poll is still inside its "
                                      "window; it will be re-asked only if that poll does not open the gate");
        return;
    }
    if (state.reaskCount >= ArrivalsHydration::reaskBudget)
    {
        log (WizardDebugLogger::warning, "WebWizard: arrivals.json re-ask budget spent (" + juce::String (ArrivalsHydration::reaskBudget)
                                             + ") -- uploads stay gated");
        return notComputing();
    }
    const auto latched = state.measurementId;
    if (hydrateArrivalsSidecar (latched, false))
    {
        ++state.reaskCount;
        log (WizardDebugLogger::info, "WebWizard: re-asking for arrivals.json (single shot " + juce::String (state.reaskCount) + "/"
                                          + juce::String (ArrivalsHydration::reaskBudget) + ") for " + latched);
        return;
    }
    log (WizardDebugLogger::warning,
         "WebWizard: arrivals.json re-ask could not be issued (no request made, budget not charged) -- uploads stay gated");
    notComputing();
}

void WebWizardController::nativeRetryArrivalsHydrate (const juce::Array<juce::var>& args, Completion completion)
{
    const auto& envelopes = sessionFiles.envelopeLatchedMeasurementId;
    if (args.isEmpty() && envelopes.isNotEmpty() && envelopes == resume.newMeasurementId)
        sessionFiles.envelopeReaskSuspended = false;
    reaskArrivalsHydration (firstArgument (args));
    completion (juce::var());
}

void WebWizardController::nativeCancelArrivalsHydrate (const juce::Array<juce::var>&, Completion completion)
{
    cancelArrivalsHydration();
    ++sessionFiles.envelopeHydrateGeneration;
    sessionFiles.envelopeReaskInFlight = false;
    sessionFiles.envelopeReaskSuspended = true;
    completion (juce::var());
}

void WebWizardController::nativeArrivalsLayoutUnavailable (const juce::Array<juce::var>& args, Completion completion)
{
    const auto& latched = arrivalsHydration.measurementId;
    if (! sessionFiles.arrivalsReady)
    {
        const auto id = firstArgument (args).trim();
        if (id.isEmpty() || id != latched)
        {
            log (WizardDebugLogger::warning, "WebWizard: ignoring geo-status `unavailable` for "
                                                 + (id.isEmpty() ? juce::String ("<no measurement id>") : pageTextForLog (id))
                                                 + " -- this session is now on " + latched);
        }
        else if (latched != resume.newMeasurementId)
        {
            log (WizardDebugLogger::warning, "WebWizard: refusing geo-status `unavailable` -- the latched measurement (" + latched
                                                 + ") is not the one this flow opened");
        }
        else
        {
            sessionFiles.arrivalsReady = true;
            writeArrivalsSidecar (false);
            log (WizardDebugLogger::info, "WebWizard: no nearfield recordings for " + latched
                                              + " -- no layout can be rebuilt; arrivals uploads re-enabled");
        }
    }
    completion (juce::var());
}
} // namespace RezovErizo::Wizard
