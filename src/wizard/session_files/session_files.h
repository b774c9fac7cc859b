#pragma once

#include "wizard/session_files/session_files_host.h"
#include "wizard/session_files/session_files_state.h"
#include "wizard/upload/request_workers.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class AuthenticationService;
class UploadManager;
class WizardDebugLogger;
struct GeoCapture;
struct SessionMetadata;

/** This run's session folder and the files in it that go to the service with the captures:
    the geometry manifest (geo/manifest.json), the envelope and arrival sidecars
    (envelopes.json, arrivals.json), the download of a stored measurement's envelope
    previews, and session_metadata.json. A finished file goes to the upload queue, or in
    offline capture mode becomes an offline capture row. It owns SessionFilesState, which
    the capture, deletion, resume and bundle code read and fill through state().

    Threads: every member runs on the message thread; no lock. The envelope download runs on
    a thread of its own with copies of what it needs, and its answer comes back through the
    message thread, and not once this object is gone. The host, the sign-in service, the
    upload manager and the logger outlive this object. */
class SessionFiles
{
public:
    using Host = SessionFilesHost;

    SessionFiles (Host& host, AuthenticationService& auth, UploadManager* uploads, WizardDebugLogger* logger);
    ~SessionFiles();

    SessionFilesState& state() noexcept { return files; }
    const SessionFilesState& state() const noexcept { return files; }

    /** Session files are written: offline capture mode, or an active server measurement. */
    bool sessionFilesGateOpen() const;

    /** This run's session folder itself, made (0700) with its parents as this user's own
        folders; juce::File() when it cannot be made. Names the session first if it has no id. */
    juce::File getSessionFolder();
    /** The named subfolder of the session folder, made like it; juce::File() when it cannot be made. */
    juce::File getSessionSubfolder (const juce::String& name);

    /** Hands a finished session file to the upload queue, or in offline capture mode makes
        it an offline capture row. */
    void queueSessionFileUpload (const juce::File& file, const juce::String& positionId, const juce::String& channelName,
                                 const juce::String& serverBasename);
    void removeOfflineRows (const juce::String& localPath);
    /** No offline capture rows at all (a new measurement). */
    void clearOfflineRows();
    /** The arrival sidecars' rows and the envelope previews are emptied, and an envelope
        download in flight is superseded: the sidecars are written again with the next capture. */
    void emptySidecarRecords();
    /** The arrivals object of the listening position with this index, in place of any it had. */
    void keepPositionArrivals (int positionIndex, const juce::var& arrivals);
    /** The nearfield capture of its row and output channel, in place of any it had. */
    void keepGeoCapture (const GeoCapture& capture);
    /** The envelope preview of the capture the service stores under this name. */
    void keepEnvelopePreview (const juce::String& serverName, const juce::var& envelope);
    /** Brings the manifest's speaker rows up to date with the speaker table. */
    void refreshSpeakerRoles();

    // The session files, each written whole and handed on; nothing while the gate is shut.
    void writeGeoManifest();
    /** While the previews wait for hydration nothing is written, but the service is asked
        again, within its budget and spacing, for the measurement the flow opened. */
    void writeEnvelopesSidecar (bool force);
    /** Nothing while the arrivals layout waits for its hydration. */
    void writeArrivalsSidecar (bool force);

    /** Asks the service for the measurement's envelope previews on a thread of its own;
        true when the request went out. Without a usable id or a sign-in there is nothing
        to hydrate and the previews are ready. */
    bool hydrateEnvelopeSidecar (const juce::String& measurementId);
    /** A hydrate's answer; one of an older request than the newest is ignored. */
    void handleEnvelopeHydrateResult (const juce::var& answer, bool ok, bool notFound, int generation);

    /** The headroom change of the page or of a resumed or forked measurement reaches
        session_metadata.json: the manager's record is brought up to date from the session's
        facts, takes the headroom and is written whole. Nothing without a manager or a record. */
    void rewriteSessionMetadata (double headroomDb);
    /** The record's facts other than the headroom, from the upload metadata's view of the
        session, the manager's input channel and sweep, and the session folder. */
    void fillSessionMetadata (SessionMetadata& record);

private:
    void logEnvelopeReaskOnce (const juce::String& message);

    Host& host;
    AuthenticationService& authService;
    UploadManager* const uploadManager;
    WizardDebugLogger* const logger;
    SessionFilesState files;

    // The request threads log into the logger, so they end with this object.
    RequestWorkers requests;

    JUCE_DECLARE_WEAK_REFERENCEABLE (SessionFiles)
    JUCE_DECLARE_NON_COPYABLE (SessionFiles)
};
} // namespace RezovErizo::Wizard
