/*
 * Answers the page's bundle calls: saving and choosing go straight to the dialogs, while an ingest
 * is checked here and then run on a worker thread. handleIngest refuses what cannot start, drops
 * the previous upload session, marks the ingest busy and launches the worker. The worker reports
 * through messages posted to the message thread, ending in postResult on failure or handOver once
 * its uploads are queued. From then on the ingest state holds the metadata for the submit, until
 * finishIngestedBundleJob or a new session clears it.
 */
#include "wizard/bundles/measurement_bundles.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/private_folders.h"
#include "platform/volume_space.h"
#include "wizard/bundles/bundle_ingest.h"
#include "wizard/bundles/bundle_ingest_folder.h"
#include "wizard/session_files/session_housekeeping.h"
#include "wizard/upload/upload_manager.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr const char* offlineIngestText = "Uploading a bundle needs an internet connection and your account. Carry the bundle to a "
                                          "computer that is online, sign in there, and upload it from that machine.";
constexpr const char* noServiceText = "Upload service not available";
constexpr const char* signInText = "Sign in to upload a measurement bundle.";
constexpr const char* signInTitle = "Sign in to upload";
constexpr const char* chooseAgainText = "Choose the bundle again from Upload a Measurement Bundle, then upload it.";

// A missing argument reads as empty text, so a short call from the page needs no check of its own;
// an ingest without a path is then refused in handleIngest.
juce::String argumentText (const juce::Array<juce::var>& args, int index)
{
    return index < args.size() ? args[index].toString() : juce::String();
}

juce::var okReply()
{
    // The var takes shared ownership of the object, so nothing has to delete it.
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("ok", true);
    return juce::var (reply);
}
} // namespace

MeasurementBundles::MeasurementBundles (Host& bundleHost, UploadManager* uploads) : host (bundleHost), uploadManager (uploads) {}

MeasurementBundles::~MeasurementBundles() = default;

void MeasurementBundles::saveMeasurementBundle (const juce::Array<juce::var>& args, Completion completion)
{
    dialogs.saveMeasurementBundle (argumentText (args, 0), argumentText (args, 1), std::move (completion));
}

void MeasurementBundles::chooseMeasurementBundle (Completion completion)
{
    dialogs.chooseMeasurementBundle (std::move (completion));
}

void MeasurementBundles::saveRecipeCopyAs (const juce::Array<juce::var>& args, Completion completion)
{
    dialogs.saveRecipeCopyAs (argumentText (args, 0), std::move (completion));
}

void MeasurementBundles::ingestMeasurementBundle (const juce::Array<juce::var>& args, Completion completion)
{
    handleIngest (argumentText (args, 0), argumentText (args, 1), argumentText (args, 2), std::move (completion));
}

// Sends one failed reply. authRequired and reauthTitle are left out entirely when they do not
// apply, so the page may test for their presence.
void MeasurementBundles::answerRefusal (const Completion& completion, const juce::String& error, bool authRequired,
                                        const juce::String& reauthTitle)
{
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("ok", false);
    reply->setProperty ("error", error);
    if (authRequired)
        reply->setProperty ("authRequired", true);
    if (reauthTitle.isNotEmpty())
        reply->setProperty ("reauthTitle", reauthTitle);
    completion (juce::var (reply));
}

juce::File MeasurementBundles::workingFolder()
{
    // Made once and kept for this object's life. Later ingests use the same folder name, and
    // removeWorkingFolder can find the folder even if the ingest never reached handOver.
    if (ingest.folderName.isEmpty())
        ingest.folderName = juce::Uuid().toDashedString();
    // Every level is this user's own real folder: a link planted at any of them is refused.
    auto folder = sessionTemporaryRoot();
    if (folder == juce::File() || ! Platform::makePrivateFolder (folder))
        return {};
    // Goes from the outside in, since each level has to exist before the next can be made in it:
    // the root, then BundleIngest, then the folder named by the Uuid.
    for (const auto& level : { juce::String ("BundleIngest"), ingest.folderName })
    {
        folder = folder.getChildFile (level);
        if (! Platform::makePrivateFolder (folder))
            return {};
    }
    return folder;
}

// Runs on the message thread. Everything up to the folder check only refuses and leaves the
// current upload session as it was; after that the old session is given up and the new ingest
// begins.
void MeasurementBundles::handleIngest (const juce::String& path, const juce::String& measurementName,
                                       const juce::String& calibrationName, Completion completion)
{
    // Answered as a success, because the page's first call is still being served and an error here
    // would look like that ingest's failure. busy is read and set on the message thread, so two
    // calls cannot both pass.
    if (busy.load())
    {
        host.log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: bundle ingest already in flight \xe2\x80\x94 ignoring the re-entry "
                                                                   "(the running ingest keeps the page and its server row)"));
        return completion (okReply());
    }
    if (host.offlineCaptureArmed())
        return answerRefusal (completion, offlineIngestText, false, {});
    if (uploadManager == nullptr)
        return answerRefusal (completion, noServiceText, false, {});
    if (! host.signedIn())
        return answerRefusal (completion, signInText, true, signInTitle);
    // The page has to hand back exactly the path picked in the dialog. The texts are compared as
    // they are, so the same folder spelled differently, for instance with a trailing slash, is
    // refused too.
    const auto& chosen = dialogs.chosenBundlePath();
    if (chosen.isEmpty() || path.isEmpty() || path != chosen)
    {
        host.log (WizardDebugLogger::warning, "WebWizard: bundle ingest refused -- the path is not the bundle chosen in this window");
        return answerRefusal (completion, chooseAgainText, false, {});
    }
    const juce::File bundleFolder (path);
    if (! bundleFolder.isDirectory())
        return answerRefusal (completion, bundleUserMessage (BundleStatus::notADirectory, true), false, {});

    // Point of no return for the earlier session: its uploads and bookkeeping must not mix with
    // the files of this bundle.
    if (uploadManager->hasActiveMeasurement())
        uploadManager->abandonSession();
    host.clearStoredSpeakerBookkeeping();
    // Without this, holdsIngestedBundle would go on reporting the earlier bundle while the new one
    // is still being verified.
    forgetIngestedBundle();

    BundleIngestJob ingestJob;
    ingestJob.bundleFolder = bundleFolder;
    ingestJob.workingFolder = workingFolder();
    ingestJob.measurementName = measurementName;
    ingestJob.calibrationName = calibrationName;
    if (ingestJob.workingFolder == juce::File())
        return answerRefusal (completion, bundleUserMessage (BundleStatus::writeFailed, true), false, {});

    // Both flags are set before the launch, so they already hold when the worker's first message
    // is handled; a failed launch takes them back below.
    busy.store (true);
    ingest.workerRunning = true;
    // Everything is captured by copy, since this function returns while the worker runs. The
    // completion is copied rather than moved because the failed launch below still needs it.
    const auto started = juce::Thread::launch ([self = juce::WeakReference<MeasurementBundles> (this),
                                                uploads = juce::WeakReference<UploadManager> (uploadManager),
                                                shutdown = cancelled, ingestJob, completion] {
        // The steps may capture by reference because they are called while this lambda's own
        // variables are alive. The lambdas they post to the message thread run later and therefore
        // take copies.
        BundleIngestSteps steps;
        steps.verifyProgress = [&] (int done, int total) {
            postProgress (self, "verify", done, total);
            return ! shutdown->load();
        };
        steps.expandProgress = [&] (int done, int total) { postProgress (self, "expand", done, total); };
        steps.cancelled = [&] { return shutdown->load(); };
        steps.freeBytes = [] (const juce::File& folder) { return Platform::freeBytesOnVolume (folder); };
        steps.createMeasurement = [&]() -> std::optional<juce::String> {
            auto* manager = uploads.get();
            if (manager == nullptr)
                return std::nullopt;
            manager->purgeHeldDiagCaptures();
            return manager->createMeasurement (std::nullopt);
        };
        steps.queueUpload = [&] (const juce::File& file, const BundleFileEntry& entry) {
            // The path and entry are copied into the message, as the references passed in may be
            // gone by the time it runs. The manager is looked up again there and the upload
            // dropped if it no longer exists.
            juce::MessageManager::callAsync ([uploads, path = file.getFullPathName(), entry] {
                if (auto* manager = uploads.get())
                    manager->queueUpload (path, entry.positionId, entry.channelName, entry.serverBasename);
            });
        };
        steps.abandonMeasurement = [&] {
            juce::MessageManager::callAsync ([uploads] {
                if (auto* manager = uploads.get())
                    manager->abandonSession();
            });
        };

        const auto outcome = runBundleIngest (ingestJob, steps);
        // A failure is answered at once. A queued bundle goes to handOver by a message posted
        // behind those of its uploads, so the manager has been given the files before the submit
        // is arranged.
        if (outcome.kind == BundleIngestOutcome::Kind::failed)
            postResult (self, completion, false, outcome.error);
        else if (outcome.kind == BundleIngestOutcome::Kind::queued)
            juce::MessageManager::callAsync ([self, outcome, folder = ingestJob.workingFolder.getFullPathName(), completion] {
                if (auto* bundles = self.get())
                    bundles->handOver (outcome.submitMetadata, outcome.fileCount, folder, completion);
            });
        // Stopped: the window is going, and nobody is left to answer.
    });
    if (! started)
    {
        busy.store (false);
        ingest.workerRunning = false;
        answerRefusal (completion, bundleUserMessage (BundleStatus::writeFailed, true), false, {});
    }
}

void MeasurementBundles::postProgress (juce::WeakReference<MeasurementBundles> bundles, const juce::String& phase, int done,
                                       int total)
{
    juce::MessageManager::callAsync ([bundles, phase, done, total] {
        // The weak reference is tested on the message thread, where this object also lives and
        // dies, so it cannot vanish between the test and the push.
        if (auto* target = bundles.get())
        {
            auto* payload = new juce::DynamicObject();
            payload->setProperty ("phase", phase);
            payload->setProperty ("done", done);
            payload->setProperty ("total", total);
            target->host.pushToPage ("onBundleIngestProgress", juce::var (payload));
        }
    });
}

void MeasurementBundles::postResult (juce::WeakReference<MeasurementBundles> bundles, Completion completion, bool ok,
                                     const juce::String& error)
{
    juce::MessageManager::callAsync ([bundles, completion, ok, error] {
        // With the window gone, its web view went too: the call stays unanswered.
        auto* target = bundles.get();
        if (target == nullptr)
            return;
        // The worker is done either way, but busy is released only on failure; after a success the
        // ingest keeps the page until endIngestBusy is called.
        target->ingest.workerRunning = false;
        if (! ok)
            target->busy.store (false);
        auto* reply = new juce::DynamicObject();
        reply->setProperty ("ok", ok);
        if (! ok)
            reply->setProperty ("error", error);
        if (completion)
            completion (juce::var (reply));
    });
}

void MeasurementBundles::handOver (const juce::var& metadata, int fileCount, const juce::String& folder, Completion completion)
{
    // Stored before submitAfterUploads, so that the host finds the metadata and file count in
    // place if it asks for them during that call. busy stays set: the uploads and the submit are
    // still to come.
    ingest.metadata = metadata;
    ingest.fileCount = fileCount;
    ingest.folder = folder;
    host.submitAfterUploads (metadata.getProperty ("calibration_name", {}).toString());
    ingest.workerRunning = false;
    if (completion)
        completion (okReply());
    host.pushUploadProgress();
}

// Leaves the folder and its name alone, because the files on disk still have to be found and
// removed later.
void MeasurementBundles::forgetIngestedBundle()
{
    ingest.metadata = juce::var();
    ingest.fileCount = 0;
}

void MeasurementBundles::finishIngestedBundleJob (juce::var& completedPayload)
{
    // A job that did not come from a bundle passes through with its payload unchanged.
    if (! ingest.metadata.isObject())
        return;
    // The payload must hold an object whenever a bundle is held, since the property is set on it
    // directly.
    completedPayload.getDynamicObject()->setProperty ("fromBundle", true);
    // The stored path just tells that a hand-over took place; the removal itself goes by
    // folderName, which is kept so the next ingest can make the folder again.
    if (ingest.folder.isNotEmpty())
        removeBundleIngestFolder (sessionTemporaryRoot(), ingest.folderName);
    forgetIngestedBundle();
    ingest.folder = {};
}

void MeasurementBundles::removeWorkingFolder()
{
    // Tests the name and not the folder path, so a folder left by an ingest that failed or was
    // stopped before handOver is removed as well.
    if (ingest.folderName.isNotEmpty())
        removeBundleIngestFolder (sessionTemporaryRoot(), ingest.folderName);
}
} // namespace RezovErizo::Wizard
