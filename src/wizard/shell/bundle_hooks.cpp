#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/offline_capture_mode.h"
#include "platform/private_folders.h"
#include "platform/volume_space.h"
#include "wizard/bundles/bundle_ingest.h"
#include "wizard/shell/bundle_ingest_folder.h"
#include "wizard/shell/session_housekeeping.h"

namespace RezovErizo::Wizard
{
// Offline capture, the page calls that write, choose and ingest measurement bundles, and
// the ingest's hand-over to the ordinary upload and submit path. Message thread, except
// the ingest worker, which holds copies, the shared shutdown flag and weak references,
// and posts everything it has for the controller or the upload manager.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

constexpr const char* offlineIngestText = "Uploading a bundle needs an internet connection and your account. Carry the bundle to a "
                                          "computer that is online, sign in there, and upload it from that machine.";
constexpr const char* noServiceText = "Upload service not available";
constexpr const char* signInText = "Sign in to upload a measurement bundle.";
constexpr const char* signInTitle = "Sign in to upload";
constexpr const char* chooseAgainText = "Choose the bundle again from Upload a Measurement Bundle, then upload it.";

juce::String argumentText (const juce::Array<juce::var>& args, int index)
{
    return index < args.size() ? args[index].toString() : juce::String();
}

juce::var okReply()
{
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("ok", true);
    return juce::var (reply);
}
} // namespace

void WebWizardController::nativeOfflineSessionArm (const juce::Array<juce::var>&, Completion completion)
{
    sessionFiles.offlineCaptureArmed = true;
    offlineCaptureMode.store (true);
    log (WizardDebugLogger::info,
         juce::String::fromUTF8 ("WebWizard: offline capture armed \xe2\x80\x94 no network request will be issued this run"));
    completion (okReply());
}

void WebWizardController::clearOfflineCaptureRows()
{
    auto& rows = sessionFiles.offlineCaptureRows;
    if (! sessionFiles.offlineCaptureArmed || rows.isEmpty())
        return;
    log (WizardDebugLogger::info, offlineRowsClearedLine (rows.size()));
    rows.clear();
}

void WebWizardController::nativeSaveMeasurementBundle (const juce::Array<juce::var>& args, Completion completion)
{
    bundleDialogs.saveMeasurementBundle (argumentText (args, 0), argumentText (args, 1), std::move (completion));
}

void WebWizardController::nativeChooseMeasurementBundle (const juce::Array<juce::var>&, Completion completion)
{
    bundleDialogs.chooseMeasurementBundle (std::move (completion));
}

void WebWizardController::nativeSaveRecipeCopyAs (const juce::Array<juce::var>& args, Completion completion)
{
    bundleDialogs.saveRecipeCopyAs (argumentText (args, 0), std::move (completion));
}

void WebWizardController::nativeIngestMeasurementBundle (const juce::Array<juce::var>& args, Completion completion)
{
    handleIngestMeasurementBundle (argumentText (args, 0), argumentText (args, 1), argumentText (args, 2), std::move (completion));
}

void WebWizardController::answerIngestRefusal (const Completion& completion, const juce::String& error, bool authRequired,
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

juce::File WebWizardController::getBundleIngestFolder()
{
    if (job.bundleIngestFolderName.isEmpty())
        job.bundleIngestFolderName = juce::Uuid().toDashedString();
    // Every level is this user's own real folder: a link planted at any of them is refused.
    auto folder = sessionTemporaryRoot();
    if (folder == juce::File() || ! Platform::makePrivateFolder (folder))
        return {};
    for (const auto& level : { juce::String ("BundleIngest"), job.bundleIngestFolderName })
    {
        folder = folder.getChildFile (level);
        if (! Platform::makePrivateFolder (folder))
            return {};
    }
    return folder;
}

void WebWizardController::clearStoredSpeakerBookkeeping()
{
    speakerRemoval.storedSpeakerLayout = juce::var();
    speakerRemoval.disabledSpeakerChannels.clearQuick();
    speakerRemoval.unconfirmedSpeakerRemovals.clearQuick();
    speakerRemoval.envelopesPending = false;
    speakerRemoval.geoManifestPending = false;
    speakerRemoval.arrivalsPending = false;
}

void WebWizardController::handleIngestMeasurementBundle (const juce::String& path, const juce::String& measurementName,
                                                         const juce::String& calibrationName, Completion completion)
{
    if (navigation.bundleIngestBusy.load())
    {
        log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: bundle ingest already in flight \xe2\x80\x94 ignoring the re-entry "
                                                              "(the running ingest keeps the page and its server row)"));
        return completion (okReply());
    }
    if (sessionFiles.offlineCaptureArmed)
        return answerIngestRefusal (completion, offlineIngestText, false, {});
    if (uploadManager == nullptr)
        return answerIngestRefusal (completion, noServiceText, false, {});
    if (! authService.isSignedIn())
        return answerIngestRefusal (completion, signInText, true, signInTitle);
    const auto& chosen = bundleDialogs.chosenBundlePath();
    if (chosen.isEmpty() || path.isEmpty() || path != chosen)
    {
        log (WizardDebugLogger::warning, "WebWizard: bundle ingest refused -- the path is not the bundle chosen in this window");
        return answerIngestRefusal (completion, chooseAgainText, false, {});
    }
    const juce::File bundleFolder (path);
    if (! bundleFolder.isDirectory())
        return answerIngestRefusal (completion, bundleUserMessage (BundleStatus::notADirectory, true), false, {});

    if (uploadManager->hasActiveMeasurement())
        uploadManager->abandonSession();
    clearStoredSpeakerBookkeeping();
    bundleIngest.metadata = juce::var();
    bundleIngest.fileCount = 0;

    BundleIngestJob ingestJob;
    ingestJob.bundleFolder = bundleFolder;
    ingestJob.workingFolder = getBundleIngestFolder();
    ingestJob.measurementName = measurementName;
    ingestJob.calibrationName = calibrationName;
    if (ingestJob.workingFolder == juce::File())
        return answerIngestRefusal (completion, bundleUserMessage (BundleStatus::writeFailed, true), false, {});

    navigation.bundleIngestBusy.store (true);
    bundleIngest.workerRunning = true;
    const auto started = juce::Thread::launch ([self = juce::WeakReference<WebWizardController> (this),
                                                uploads = juce::WeakReference<UploadManager> (uploadManager),
                                                shutdown = bundleWorkCancelled, ingestJob, completion] {
        BundleIngestSteps steps;
        steps.verifyProgress = [&] (int done, int total) {
            postBundleIngestProgress (self, "verify", done, total);
            return ! shutdown->load();
        };
        steps.expandProgress = [&] (int done, int total) { postBundleIngestProgress (self, "expand", done, total); };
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
        if (outcome.kind == BundleIngestOutcome::Kind::failed)
            postBundleIngestResult (self, completion, false, outcome.error);
        else if (outcome.kind == BundleIngestOutcome::Kind::queued)
            juce::MessageManager::callAsync ([self, outcome, folder = ingestJob.workingFolder.getFullPathName(), completion] {
                if (auto* controller = self.get())
                    controller->handOverBundleIngest (outcome.submitMetadata, outcome.fileCount, folder, completion);
            });
        // Stopped: the controller is going, and nobody is left to answer.
    });
    if (! started)
    {
        navigation.bundleIngestBusy.store (false);
        bundleIngest.workerRunning = false;
        answerIngestRefusal (completion, bundleUserMessage (BundleStatus::writeFailed, true), false, {});
    }
}

void WebWizardController::postBundleIngestProgress (juce::WeakReference<WebWizardController> controller, const juce::String& phase,
                                                    int done, int total)
{
    juce::MessageManager::callAsync ([controller, phase, done, total] {
        if (auto* target = controller.get())
        {
            auto* payload = new juce::DynamicObject();
            payload->setProperty ("phase", phase);
            payload->setProperty ("done", done);
            payload->setProperty ("total", total);
            target->pushToJS ("onBundleIngestProgress", juce::var (payload));
        }
    });
}

void WebWizardController::postBundleIngestResult (juce::WeakReference<WebWizardController> controller, Completion completion,
                                                  bool ok, const juce::String& error)
{
    juce::MessageManager::callAsync ([controller, completion, ok, error] {
        // With the controller gone, its web view went too: the call stays unanswered.
        auto* target = controller.get();
        if (target == nullptr)
            return;
        target->bundleIngest.workerRunning = false;
        if (! ok)
            target->navigation.bundleIngestBusy.store (false);
        auto* reply = new juce::DynamicObject();
        reply->setProperty ("ok", ok);
        if (! ok)
            reply->setProperty ("error", error);
        if (completion)
            completion (juce::var (reply));
    });
}

void WebWizardController::handOverBundleIngest (const juce::var& metadata, int fileCount, const juce::String& folder,
                                                Completion completion)
{
    bundleIngest.metadata = metadata;
    bundleIngest.fileCount = fileCount;
    bundleIngest.folder = folder;
    job.calibrationName = metadata.getProperty ("calibration_name", {}).toString();
    job.submitAfterUploads = true;
    bundleIngest.workerRunning = false;
    if (completion)
        completion (okReply());
    pushUploadProgress();
}

void WebWizardController::finishIngestedBundleJob (juce::var& completedPayload)
{
    if (! bundleIngest.metadata.isObject())
        return;
    completedPayload.getDynamicObject()->setProperty ("fromBundle", true);
    if (bundleIngest.folder.isNotEmpty())
        removeBundleIngestFolder (sessionTemporaryRoot(), job.bundleIngestFolderName);
    bundleIngest.metadata = juce::var();
    bundleIngest.fileCount = 0;
    bundleIngest.folder = {};
}

// What the bundle dialogs reach of the controller.
void WebWizardController::BundleHost::pushToPage (const juce::String& event, const juce::var& payload)
{
    owner.pushToJS (event, payload);
}

void WebWizardController::BundleHost::log (int level, const juce::String& message)
{
    owner.log (level, message);
}

juce::String WebWizardController::BundleHost::measurementName() const { return owner.wizardState.measurementName; }
void WebWizardController::BundleHost::setMeasurementName (const juce::String& name) { owner.wizardState.setMeasurementName (name); }
juce::String WebWizardController::BundleHost::calibrationName() const { return owner.job.calibrationName; }
void WebWizardController::BundleHost::setCalibrationName (const juce::String& name) { owner.job.calibrationName = name; }

juce::var WebWizardController::BundleHost::buildUploadMetadata()
{
    auto metadata = owner.buildUploadMetadata();
    if (metadata.getDynamicObject() != nullptr && ! metadata.isArray())
        return metadata;
    // Until the measurement library builds the full record, the names are what a bundle
    // can carry of it.
    auto* names = new juce::DynamicObject();
    names->setProperty ("measurement_name", owner.wizardState.measurementName);
    if (owner.job.calibrationName.isNotEmpty())
        names->setProperty ("calibration_name", owner.job.calibrationName);
    return juce::var (names);
}

OfflineCaptureRows& WebWizardController::BundleHost::offlineCaptureRows() { return owner.sessionFiles.offlineCaptureRows; }
void WebWizardController::BundleHost::clearOfflineCaptureRows() { owner.clearOfflineCaptureRows(); }

juce::String WebWizardController::BundleHost::sessionsRoot() const
{
    const auto root = sessionTemporaryRoot();
    return root == juce::File() ? juce::String() : root.getChildFile ("Sessions").getFullPathName();
}

juce::String WebWizardController::BundleHost::lastDeliveredCalibrationPath() const { return owner.job.calibrationPath; }
} // namespace RezovErizo::Wizard
