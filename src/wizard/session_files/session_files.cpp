/*
 * Writes the session's files whole from the shared state and hands each to the upload queue or, in
 * offline capture mode, to the offline rows. The keep methods gather captures, arrivals and
 * previews; the write methods build files from them once the session gate is open. Envelope
 * previews have a gate of their own: hydrateEnvelopeSidecar fetches the stored ones on a worker,
 * and handleEnvelopeHydrateResult merges them on the message thread and opens it. Until then
 * writeEnvelopesSidecar writes nothing but may ask again. A generation number ties each answer to
 * its request.
 */
#include "wizard/session_files/session_files.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/network_helper.h"
#include "common/text/strict_json.h"
#include "platform/private_folders.h"
#include "wizard/geometry/session_sidecars.h"
#include "wizard/session_files/session_housekeeping.h"
#include "wizard/upload/upload_manager.h"

namespace RezovErizo::Wizard
{
// The session folder, the geometry manifest and the sidecars; session_metadata.json is
// session_files_metadata.cpp's.
namespace
{
// Counted per latched measurement; latching another one starts again at 0.
constexpr int envelopeReaskBudget = 4;
// How long an unanswered request holds back the next; after that a new one may go out and
// supersede it.
constexpr juce::uint32 envelopeReaskSpacingMs = 90000;
constexpr int envelopeDownloadTimeoutMs = 60000;
} // namespace

SessionFiles::SessionFiles (Host& hostToUse, AuthenticationService& auth, UploadManager* uploads, WizardDebugLogger* loggerToUse)
    : host (hostToUse), authService (auth), uploadManager (uploads), logger (loggerToUse)
{
}

SessionFiles::~SessionFiles() = default;

bool SessionFiles::sessionFilesGateOpen() const
{
    // Without an upload manager only offline capture mode opens the gate.
    return files.offlineCaptureArmed || (uploadManager != nullptr && uploadManager->hasActiveMeasurement());
}

juce::File SessionFiles::getSessionFolder()
{
    if (files.sessionId.isEmpty())
        files.sessionId = juce::Uuid().toDashedString();
    // Each level is made (or found) as this user's own real folder, so a link planted at
    // any of them sends no session file elsewhere; the root is the private cache folder.
    auto folder = sessionTemporaryRoot();
    if (folder == juce::File() || ! Platform::makePrivateFolder (folder))
        return {};
    for (const auto& level : { juce::String ("Sessions"), files.sessionId })
    {
        folder = folder.getChildFile (level);
        if (! Platform::makePrivateFolder (folder))
            return {};
    }
    return folder;
}

juce::File SessionFiles::getSessionSubfolder (const juce::String& name)
{
    auto folder = getSessionFolder();
    if (folder == juce::File())
        return {};
    folder = folder.getChildFile (name);
    return Platform::makePrivateFolder (folder) ? folder : juce::File();
}

void SessionFiles::queueSessionFileUpload (const juce::File& file, const juce::String& positionId,
                                           const juce::String& channelName, const juce::String& serverBasename)
{
    if (! files.offlineCaptureArmed)
    {
        if (uploadManager != nullptr)
            uploadManager->queueUpload (file.getFullPathName(), positionId, channelName, serverBasename);
        return;
    }
    // The rows refuse a blank name and anything but a regular file (never a link).
    files.offlineCaptureRows.add (file.getFullPathName(), serverBasename, positionId, channelName);
}

void SessionFiles::removeOfflineRows (const juce::String& localPath)
{
    files.offlineCaptureRows.removeByPath (localPath);
}

void SessionFiles::clearOfflineRows()
{
    files.offlineCaptureRows.clear();
}

void SessionFiles::keepPositionArrivals (int positionIndex, const juce::var& arrivals)
{
    auto& rows = files.positionArrivals;
    // Runs backwards because remove shifts the later rows down. A row without an index reads as
    // -1, so it stays when a position of 0 or more is replaced.
    for (int i = rows.size(); --i >= 0;)
    {
        const auto index = rows[i].hasProperty ("index") ? (int) rows[i]["index"] : -1;
        if (index == positionIndex)
            rows.remove (i);
    }
    rows.add (arrivals);
}

void SessionFiles::keepGeoCapture (const GeoCapture& capture)
{
    // Row and output channel together are the key, so a repeated capture replaces the earlier one
    // and moves to the end of the list.
    files.geoCaptures.removeIf ([&] (const GeoCapture& r) { return r.row == capture.row && r.outputChannel == capture.outputChannel; });
    files.geoCaptures.add (capture);
}

void SessionFiles::keepEnvelopePreview (const juce::String& serverName, const juce::var& envelope)
{
    files.envelopePreviews.set (serverName, envelope);
}

void SessionFiles::emptySidecarRecords()
{
    files.geoArrivals.clearQuick();
    files.positionArrivals.clearQuick();
    // A download still running now carries an old generation, so its answer cannot refill the
    // previews emptied here.
    ++files.envelopeHydrateGeneration;
    files.envelopePreviews.clear();
}

void SessionFiles::refreshSpeakerRoles()
{
    std::vector<GeoSpeakerEntry> table;
    table.reserve (files.speakerTable.size());
    for (const auto& speaker : files.speakerTable)
        table.push_back ({ speaker.name, speaker.enabled, speaker.isHeight, speaker.isSubwoofer });
    refreshSpeakerRows (files.geoSpeakerRows, table);
}

void SessionFiles::writeGeoManifest()
{
    if (! sessionFilesGateOpen())
        return;
    // Comes before the manifest is built, so that it carries the speaker table's present names and
    // roles.
    refreshSpeakerRoles();

    const auto inputs = host.geoManifestInputs();
    const auto text = sessionFileText (buildGeoManifest (inputs, files.geoSpeakerRows, files.geoCaptures), true);
    const auto folder = getSessionSubfolder ("Geo");
    const auto file = folder.getChildFile ("manifest.json");
    // The folder is tested first: if it could not be made, replaceSessionFile is not called with a
    // path built from an empty folder.
    if (folder == juce::File() || ! replaceSessionFile (file, text))
    {
        host.log (WizardDebugLogger::error, "WebWizard: failed to write geo manifest temp file");
        return;
    }
    queueSessionFileUpload (file, "geo_manifest", "manifest", "geo/manifest.json");
    host.log (WizardDebugLogger::info, "WebWizard: queued geo/manifest.json (" + juce::String (files.geoSpeakerRows.size())
                                           + " speakers, " + juce::String (files.geoCaptures.size()) + " recordings)");
}

void SessionFiles::logEnvelopeReaskOnce (const juce::String& message)
{
    // One flag serves all the notices: after the first, the others stay silent too, until
    // hydrateEnvelopeSidecar latches another measurement.
    if (files.envelopeReaskNoticeLogged)
        return;
    host.log (WizardDebugLogger::warning, message);
    files.envelopeReaskNoticeLogged = true;
}

void SessionFiles::writeEnvelopesSidecar (bool force)
{
    // force lets an empty preview set be written; it opens neither the session gate nor the
    // hydration gate.
    if (! sessionFilesGateOpen() || (files.envelopePreviews.size() == 0 && ! force))
        return;

    if (files.envelopesReady)
    {
        const auto folder = getSessionSubfolder ("Envelopes");
        const auto file = folder.getChildFile ("envelopes.json");
        if (folder == juce::File() || ! replaceSessionFile (file, sessionFileText (buildEnvelopesSidecar (files.envelopePreviews), false)))
        {
            host.log (WizardDebugLogger::error, "WebWizard: failed to write envelopes.json temp file");
            return;
        }
        queueSessionFileUpload (file, "envelopes_sidecar", "sidecar", "envelopes.json");
        host.log (WizardDebugLogger::info, "WebWizard: queued envelopes.json (" + juce::String (files.envelopePreviews.size()) + " previews)");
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
    // Must be caught before the call below: hydrateEnvelopeSidecar takes a missing sign-in as
    // nothing to hydrate and would open the gate.
    if (! authService.isSignedIn())
        return;
    // The unsigned difference survives the counter's wrap: issued at 4294967000 and read at 704,
    // it gives 1000 ms, so the re-ask waits.
    if (files.envelopeReaskInFlight
        && juce::Time::getMillisecondCounter() - files.envelopeReaskIssuedAtMs < envelopeReaskSpacingMs)
        return;
    // Four started re-asks pass and the fifth stops here. A direct call of hydrateEnvelopeSidecar
    // is not charged.
    if (files.envelopeReaskCount >= envelopeReaskBudget)
    {
        logEnvelopeReaskOnce ("WebWizard: envelopes.json re-ask budget spent (" + juce::String (envelopeReaskBudget)
                              + ") -- uploads stay gated");
        return;
    }
    // The id is already the latched one, so the call resets neither the count nor the notice flag.
    if (hydrateEnvelopeSidecar (latched))
    {
        ++files.envelopeReaskCount;
        host.log (WizardDebugLogger::info, "WebWizard: re-asking for envelopes.json (single shot " + juce::String (files.envelopeReaskCount)
                                               + "/" + juce::String (envelopeReaskBudget) + ") for " + latched);
    }
    else
    {
        logEnvelopeReaskOnce ("WebWizard: envelopes.json re-ask could not be issued (no request made, budget not charged) -- uploads stay gated");
    }
}

void SessionFiles::writeArrivalsSidecar (bool force)
{
    // Rows of either kind are enough. force writes the file with both lists empty, but not before
    // arrivalsReady is set.
    if (! sessionFilesGateOpen() || ! files.arrivalsReady
        || (files.geoArrivals.isEmpty() && files.positionArrivals.isEmpty() && ! force))
        return;
    const auto folder = getSessionSubfolder ("Arrivals");
    const auto file = folder.getChildFile ("arrivals.json");
    if (folder == juce::File()
        || ! replaceSessionFile (file, sessionFileText (buildArrivalsSidecar (files.geoArrivals, files.positionArrivals), false)))
    {
        host.log (WizardDebugLogger::error, "WebWizard: failed to write arrivals.json temp file");
        return;
    }
    queueSessionFileUpload (file, "arrivals_sidecar", "sidecar", "arrivals.json");
    host.log (WizardDebugLogger::info, "WebWizard: queued arrivals.json (geo=" + juce::String (files.geoArrivals.size())
                                           + " positions=" + juce::String (files.positionArrivals.size()) + ")");
}

bool SessionFiles::hydrateEnvelopeSidecar (const juce::String& measurementId)
{
    files.envelopeReaskSuspended = false;
    // An id that would change the address's meaning counts as none.
    if (measurementId.isEmpty() || ! UploadManager::isSafeId (measurementId) || ! authService.isSignedIn())
    {
        files.envelopesReady = true; // nothing to hydrate
        return false;
    }
    // Latched before anything below can fail, so writeEnvelopesSidecar still knows which
    // measurement to ask for after a launch that did not happen.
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
    // The id goes into the path as it is, which is why isSafeId has to pass first.
    const auto url = (uploadManager != nullptr ? uploadManager->getServiceBaseUrl() : juce::String())
                   + "/api/measurements/" + measurementId + "/files/envelopes.json/download";
    auto ticket = requests.start();
    // A null ticket skips the launch and takes the same failure branch as a thread that did not
    // start. The worker only carries self along; it is looked up in the posted call, on the
    // message thread, because on the worker the object could go between test and use.
    const bool started = ticket != nullptr
                      && juce::Thread::launch ([self = juce::WeakReference<SessionFiles> (this), service = &authService,
                                                debugLog = logger, ticket, url, generation] {
        juce::String token;
        // When the refresh fails, token stays empty; getWithAuth is still called and its status
        // decides the outcome.
        if (service->refreshTokenIfNeeded (debugLog, false))
            token = service->getAccessToken();
        service->endWorker();

        const auto response = NetworkHelper::getWithAuth (url, token, envelopeDownloadTimeoutMs, debugLog,
                                                          ticket->cancelToken(), NetworkHelper::ClientHeader::omit);
        // A 200 with an empty body counts as a failure, so the gate stays shut.
        const bool ok = response.statusCode == 200 && response.body.isNotEmpty();
        const auto answer = ok ? parseStrictJsonOrVoid (response.body) : juce::var();
        juce::MessageManager::callAsync ([self, answer, ok, notFound = response.statusCode == 404, generation] {
            if (auto* owner = self.get())
                owner->handleEnvelopeHydrateResult (answer, ok, notFound, generation);
        });
    });
    if (! started)
    {
        // The task never ran, so its count is given back here; otherwise the sign-in service would
        // go on waiting for it.
        authService.endWorker();
        return false;
    }
    // Stored only after a successful launch, so a failed one leaves an earlier request's answer
    // valid. Even a very fast worker cannot get ahead of this line: its answer is handled on the
    // message thread, which is still busy here.
    files.envelopeHydrateGeneration = generation;
    files.envelopeReaskInFlight = true;
    files.envelopeReaskIssuedAtMs = juce::Time::getMillisecondCounter();
    return true;
}

void SessionFiles::handleEnvelopeHydrateResult (const juce::var& answer, bool ok, bool notFound, int generation)
{
    // A superseded answer changes nothing, not even the in-flight flag, which may belong to a
    // newer request.
    if (generation != files.envelopeHydrateGeneration)
        return;
    files.envelopeReaskInFlight = false;
    // The merge comes before the write below, so the first envelopes.json is built from the stored
    // previews as well as those kept during the download.
    const auto accepted = mergeHydratedEnvelopes (answer, files.envelopePreviews);
    // A 404 opens the gate too: the service holds no envelopes.json that an upload could orphan.
    // Other failures leave it shut.
    if (ok || notFound)
    {
        files.envelopesReady = true;
        // Not forced, so nothing is written when there are still no previews after the merge.
        writeEnvelopesSidecar (false);
    }
    else
    {
        host.log (WizardDebugLogger::warning, "WebWizard: envelopes.json hydrate failed (uploads stay gated to avoid orphaning; "
                                              "will be re-asked at the next preview flush)");
    }
    // The page gets what the merge returned, not the whole preview set.
    if (! accepted.isEmpty())
        host.pushToPage ("onResumeEnvelopes", juce::var (accepted));
}
} // namespace RezovErizo::Wizard
