#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/network_helper.h"
#include "common/text/strict_json.h"
#include "platform/private_folders.h"
#include "wizard/geometry/session_sidecars.h"
#include "wizard/shell/session_housekeeping.h"

namespace RezovErizo::Wizard
{
// This run's session folder and the files in it that go to the service with the captures:
// the geometry manifest and the envelope and arrival sidecars. Message thread, except the
// envelope download, which runs on a thread of its own with copies of what it needs.
namespace
{
constexpr int envelopeReaskBudget = 4;
constexpr juce::uint32 envelopeReaskSpacingMs = 90000;
constexpr int envelopeDownloadTimeoutMs = 60000;
} // namespace

bool WebWizardController::sessionFilesGateOpen() const
{
    return sessionFiles.offlineCaptureArmed || (uploadManager != nullptr && uploadManager->hasActiveMeasurement());
}

juce::File WebWizardController::getSessionFolder()
{
    if (sessionId.isEmpty())
        sessionId = juce::Uuid().toDashedString();
    // Each level is made (or found) as this user's own real folder, so a link planted at
    // any of them sends no session file elsewhere; the root is the private cache folder.
    auto folder = sessionTemporaryRoot();
    if (folder == juce::File() || ! Platform::makePrivateFolder (folder))
        return {};
    for (const auto& level : { juce::String ("Sessions"), sessionId })
    {
        folder = folder.getChildFile (level);
        if (! Platform::makePrivateFolder (folder))
            return {};
    }
    return folder;
}

juce::File WebWizardController::getSessionSubfolder (const juce::String& name)
{
    auto folder = getSessionFolder();
    if (folder == juce::File())
        return {};
    folder = folder.getChildFile (name);
    return Platform::makePrivateFolder (folder) ? folder : juce::File();
}

void WebWizardController::queueSessionFileUpload (const juce::File& file, const juce::String& positionId,
                                                  const juce::String& channelName, const juce::String& serverBasename)
{
    if (! sessionFiles.offlineCaptureArmed)
    {
        if (uploadManager != nullptr)
            uploadManager->queueUpload (file.getFullPathName(), positionId, channelName, serverBasename);
        return;
    }
    // The rows refuse a blank name and anything but a regular file (never a link).
    sessionFiles.offlineCaptureRows.add (file.getFullPathName(), serverBasename, positionId, channelName);
}

void WebWizardController::removeOfflineRows (const juce::String& localPath)
{
    sessionFiles.offlineCaptureRows.removeByPath (localPath);
}

void WebWizardController::refreshSpeakerRoles()
{
    std::vector<GeoSpeakerEntry> table;
    table.reserve (sessionFiles.speakerTable.size());
    for (const auto& speaker : sessionFiles.speakerTable)
        table.push_back ({ speaker.name, speaker.enabled, speaker.isHeight, speaker.isSubwoofer });
    refreshSpeakerRows (sessionFiles.geoSpeakerRows, table);
}

void WebWizardController::writeGeoManifest()
{
    if (! sessionFilesGateOpen())
        return;
    refreshSpeakerRoles();

    const auto deviceName = [this] (bool input) {
        auto name = input ? deviceManager.getCurrentInputDeviceName() : deviceManager.getCurrentOutputDeviceName();
        if (name.isEmpty())
            if (auto* open = deviceManager.getJuceDeviceManager().getCurrentAudioDevice())
                name = open->getName();
        return name;
    };
    GeoManifestInputs inputs;
    inputs.multiTakeSession = capture.multiTakeSessionMode;
    inputs.deviceRateHz = deviceManager.getCurrentSampleRate();
    inputs.playbackDevice = deviceName (false);
    inputs.micDevice = deviceName (true);
    inputs.clockLocked = ! wizardState.deviceSelection.hasTwoClocks();

    const auto text = sessionFileText (buildGeoManifest (inputs, sessionFiles.geoSpeakerRows, sessionFiles.geoCaptures), true);
    const auto folder = getSessionSubfolder ("Geo");
    const auto file = folder.getChildFile ("manifest.json");
    if (folder == juce::File() || ! replaceSessionFile (file, text))
    {
        log (WizardDebugLogger::error, "WebWizard: failed to write geo manifest temp file");
        return;
    }
    queueSessionFileUpload (file, "geo_manifest", "manifest", "geo/manifest.json");
    log (WizardDebugLogger::info, "WebWizard: queued geo/manifest.json (" + juce::String (sessionFiles.geoSpeakerRows.size())
                                      + " speakers, " + juce::String (sessionFiles.geoCaptures.size()) + " recordings)");
}

void WebWizardController::logEnvelopeReaskOnce (const juce::String& message)
{
    if (sessionFiles.envelopeReaskNoticeLogged)
        return;
    log (WizardDebugLogger::warning, message);
    sessionFiles.envelopeReaskNoticeLogged = true;
}

void WebWizardController::writeEnvelopesSidecar (bool force)
{
    auto& files = sessionFiles;
    if (! sessionFilesGateOpen() || (files.envelopePreviews.size() == 0 && ! force))
        return;

    if (files.envelopesReady)
    {
        const auto folder = getSessionSubfolder ("Envelopes");
        const auto file = folder.getChildFile ("envelopes.json");
        if (folder == juce::File() || ! replaceSessionFile (file, sessionFileText (buildEnvelopesSidecar (files.envelopePreviews), false)))
        {
            log (WizardDebugLogger::error, "WebWizard: failed to write envelopes.json temp file");
            return;
        }
        queueSessionFileUpload (file, "envelopes_sidecar", "sidecar", "envelopes.json");
        log (WizardDebugLogger::info, "WebWizard: queued envelopes.json (" + juce::String (files.envelopePreviews.size()) + " previews)");
        return;
    }

    // Hydration pending: nothing is written, but the flush is a chance to ask again.
    const auto latched = files.envelopeLatchedMeasurementId;
    if (latched.isEmpty() || files.envelopeReaskSuspended)
        return;
    if (latched != files.flowMeasurementId)
    {
        logEnvelopeReaskOnce ("WebWizard: refusing envelopes.json re-ask -- the latched measurement (" + latched
                              + ") is not the one this flow opened ("
                              + (files.flowMeasurementId.isEmpty() ? juce::String ("<fresh>") : files.flowMeasurementId)
                              + "); uploads stay gated rather than inherit another measurement's previews");
        return;
    }
    if (! authService.isSignedIn())
        return;
    if (files.envelopeReaskInFlight
        && juce::Time::getMillisecondCounter() - files.envelopeReaskIssuedAtMs < envelopeReaskSpacingMs)
        return;
    if (files.envelopeReaskCount >= envelopeReaskBudget)
    {
        logEnvelopeReaskOnce ("WebWizard: envelopes.json re-ask budget spent (" + juce::String (envelopeReaskBudget)
                              + ") -- uploads stay gated");
        return;
    }
    if (hydrateEnvelopeSidecar (latched))
    {
        ++files.envelopeReaskCount;
        log (WizardDebugLogger::info, "WebWizard: re-asking for envelopes.json (single shot " + juce::String (files.envelopeReaskCount)
                                          + "/" + juce::String (envelopeReaskBudget) + ") for " + latched);
    }
    else
    {
        logEnvelopeReaskOnce ("WebWizard: envelopes.json re-ask could not be issued (no request made, budget not charged) -- uploads stay gated");
    }
}

void WebWizardController::writeArrivalsSidecar (bool force)
{
    auto& files = sessionFiles;
    if (! sessionFilesGateOpen() || ! files.arrivalsReady
        || (files.geoArrivals.isEmpty() && files.positionArrivals.isEmpty() && ! force))
        return;
    const auto folder = getSessionSubfolder ("Arrivals");
    const auto file = folder.getChildFile ("arrivals.json");
    if (folder == juce::File()
        || ! replaceSessionFile (file, sessionFileText (buildArrivalsSidecar (files.geoArrivals, files.positionArrivals), false)))
    {
        log (WizardDebugLogger::error, "WebWizard: failed to write arrivals.json temp file");
        return;
    }
    queueSessionFileUpload (file, "arrivals_sidecar", "sidecar", "arrivals.json");
    log (WizardDebugLogger::info, "WebWizard: queued arrivals.json (geo=" + juce::String (files.geoArrivals.size())
                                      + " positions=" + juce::String (files.positionArrivals.size()) + ")");
}

bool WebWizardController::hydrateEnvelopeSidecar (const juce::String& measurementId)
{
    auto& files = sessionFiles;
    files.envelopeReaskSuspended = false;
    // An id that would change the address's meaning counts as none.
    if (measurementId.isEmpty() || ! UploadManager::isSafeId (measurementId) || ! authService.isSignedIn())
    {
        files.envelopesReady = true; // nothing to hydrate
        return false;
    }
    if (measurementId != files.envelopeLatchedMeasurementId)
    {
        files.envelopeLatchedMeasurementId = measurementId;
        files.envelopeReaskCount = 0;
        files.envelopeReaskNoticeLogged = false;
    }
    if (authService.isShuttingDown())
        return false;

    // The sign-in service waits for this count before it goes; the task gives its count
    // back as soon as it holds a token, before the request.
    authService.beginWorker();
    const int generation = files.envelopeHydrateGeneration + 1;
    const auto url = (uploadManager != nullptr ? uploadManager->getServiceBaseUrl() : juce::String())
                     + "/api/measurements/" + measurementId + "/files/envelopes.json/download";
    const bool started = juce::Thread::launch ([self = juce::WeakReference<WebWizardController> (this), service = &authService,
                                                debugLog = logger, url, generation] {
        juce::String token;
        if (service->refreshTokenIfNeeded (debugLog, false))
            token = service->getAccessToken();
        service->endWorker();

        const auto response = NetworkHelper::getWithAuth (url, token, envelopeDownloadTimeoutMs, debugLog, nullptr,
                                                          NetworkHelper::ClientHeader::omit);
        const bool ok = response.statusCode == 200 && response.body.isNotEmpty();
        const auto answer = ok ? parseStrictJsonOrVoid (response.body) : juce::var();
        juce::MessageManager::callAsync ([self, answer, ok, notFound = response.statusCode == 404, generation] {
            if (auto* controller = self.get())
                controller->handleEnvelopeHydrateResult (answer, ok, notFound, generation);
        });
    });
    if (! started)
    {
        authService.endWorker();
        return false;
    }
    files.envelopeHydrateGeneration = generation;
    files.envelopeReaskInFlight = true;
    files.envelopeReaskIssuedAtMs = juce::Time::getMillisecondCounter();
    return true;
}

void WebWizardController::handleEnvelopeHydrateResult (const juce::var& answer, bool ok, bool notFound, int generation)
{
    auto& files = sessionFiles;
    if (generation != files.envelopeHydrateGeneration)
        return;
    files.envelopeReaskInFlight = false;
    const auto accepted = mergeHydratedEnvelopes (answer, files.envelopePreviews);
    if (ok || notFound)
    {
        files.envelopesReady = true;
        writeEnvelopesSidecar (false);
    }
    else
    {
        log (WizardDebugLogger::warning, "WebWizard: envelopes.json hydrate failed (uploads stay gated to avoid orphaning; "
                                         "will be re-asked at the next preview flush)");
    }
    if (! accepted.isEmpty())
        pushToJS ("onResumeEnvelopes", juce::var (accepted));
}
} // namespace RezovErizo::Wizard
