#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/text/strict_json.h"
#include "wizard/resume/imported_positions.h"
#include "wizard/shell/resume_flow.h"
#include "wizard/shell/session_files.h"
#include "wizard/shell/stored_arrivals_hydration.h"

namespace RezovErizo::Wizard
{
// The positions a resumed measurement already holds, rebuilt from the service's
// upload-wav-manifest so that new positions number after them and nothing is overwritten.
// Message thread, except the manifest worker, which holds copies and a weak reference.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
}

void WebWizardController::nativeRebuildResumeImportedPositions (const juce::Array<juce::var>&, Completion completion)
{
    handleRebuildResumeImportedPositions();
    completion (juce::var());
}

void WebWizardController::handleRebuildResumeImportedPositions()
{
    const auto measurementId = resumeFlow->context().newMeasurementId;
    // An id that would change the address's meaning counts as none.
    if (! resumeFlow->context().isActive() || measurementId.isEmpty() || ! UploadManager::isSafeId (measurementId))
        return;
    const auto push = [this] (const juce::String& event, const juce::var& payload) { pushToJS (event, payload); };
    if (resumeFlow->context().existingFileCount < 1)
    {
        resumeFlow->setServerFileListUnknown (false);
        return pushResumePositions (capture.recordedPositions, push);
    }
    if (resumeFlow->positionRebuildInFlight())
        return;

    juce::Array<int> enabled;
    const auto& table = wizardState.speakerTable;
    for (int output = 0; output < table.rows(); ++output)
        if (table.enabled[static_cast<std::size_t> (output)])
            enabled.add (output);
    if (enabled.isEmpty())
    {
        log (WizardDebugLogger::warning, juce::String::fromUTF8 ("WebWizard: rebuildResumeImportedPositions \xe2\x80\x94 no enabled channels"));
        capture.recordedPositions.clear();
        capture.recordedPositionCount = 0;
        capture.positionSidCounter = 0;
        return pushResumePositions (capture.recordedPositions, push);
    }

    juce::String token;
    if (authService.refreshTokenIfNeeded (logger, false))
        token = authService.getAccessToken();
    const int generation = resumeFlow->beginPositionRebuild();
    ImportedPositionsManifestResult launch;
    launch.generation = generation;
    launch.measurementId = measurementId;
    launch.channelCount = enabled.size();
    launch.enabledChannels = enabled;
    launch.existingFileCount = resumeFlow->context().existingFileCount;
    const bool started = juce::Thread::launch ([self = juce::WeakReference<WebWizardController> (this), debugLog = logger, token,
                                                url = serviceBaseAddress() + "/api/measurements/" + measurementId
                                                      + "/upload-wav-manifest",
                                                launch]() mutable {
        constexpr int manifestTimeoutMs = 30000;
        const auto response = NetworkHelper::getWithAuth (url, token, manifestTimeoutMs, debugLog, nullptr);
        const auto body = parseStrictJsonOrVoid (response.body);
        if (response.statusCode >= 200 && response.statusCode <= 299 && body.isObject() && body["wav_filenames"].isArray())
        {
            launch.ok = true;
            for (const auto& name : *body["wav_filenames"].getArray())
                launch.names.add (name.toString());
        }
        juce::MessageManager::callAsync ([self, launch] {
            if (auto* controller = self.get())
                controller->applyImportedPositionsManifest (launch);
        });
    });
    if (! started)
    {
        resumeFlow->positionRebuildNotStarted();
        log (WizardDebugLogger::error,
             juce::String::fromUTF8 ("WebWizard: rebuildResumeImportedPositions \xe2\x80\x94 could not start the manifest fetch"));
    }
}

void WebWizardController::applyImportedPositionsManifest (const ImportedPositionsManifestResult& result)
{
    if (! resumeFlow->acceptPositionRebuild (result.generation))
        return;
    if (! resumeFlow->context().isActive() || result.measurementId != resumeFlow->context().newMeasurementId)
        return;

    for (const auto& name : result.names)
        if (const int number = parseGeoCaptureIndex (name); number >= 0)
            measurementUploads->keepGridPast (number);
    resumeFlow->setServerFileListUnknown (result.existingFileCount >= 1 && ! result.ok);

    if (const auto rounds = groupImportedRounds (result.names, result.channelCount))
    {
        auto rebuilt = rebuildImportedPositions (capture.recordedPositions, *rounds, result.enabledChannels,
                                                 sessionFiles->state().positionArrivals);
        capture.recordedPositions = std::move (rebuilt.positions);
        sessionFiles->state().positionArrivals = std::move (rebuilt.positionEntries);
        capture.recordedPositionCount = capture.recordedPositions.size();
        capture.positionSidCounter = rebuilt.lastStableId;
    }
    else
    {
        log (WizardDebugLogger::warning,
             juce::String::fromUTF8 ("WebWizard: rebuildResumeImportedPositions \xe2\x80\x94 need an upload-wav-manifest of complete "
                                     "PPPccc rounds, one per position; keeping existing positions (reported_files=")
                 + juce::String (result.existingFileCount) + ", listed=" + juce::String (result.names.size())
                 + ", channels=" + juce::String (result.channelCount) + ")");
    }

    pushResumePositions (capture.recordedPositions, [this] (const juce::String& event, const juce::var& payload) { pushToJS (event, payload); });
    sessionFiles->state().envelopesReady = false;
    sessionFiles->hydrateEnvelopeSidecar (result.measurementId);
    sessionFiles->state().arrivalsReady = false;
    arrivals->hydrate (result.measurementId, true);
    log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: rebuildResumeImportedPositions \xe2\x80\x94 rebuilt ")
                                      + juce::String (capture.recordedPositions.size()) + " position(s)");
}
} // namespace RezovErizo::Wizard
