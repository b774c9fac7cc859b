/*
 * Rebuilds the imported positions in a round trip between the message thread and a worker. start()
 * checks the resume context, gathers the enabled outputs and launches the manifest request with
 * copies of what the answer will need. The worker parses the names and posts a ManifestResult,
 * which applyManifest() checks for staleness before it replaces the host's positions and arrivals
 * entries. The page is sent the resulting list, whether it was rebuilt or kept.
 */
#include "wizard/resume/imported_positions_rebuild.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/network_helper.h"
#include "common/text/strict_json.h"
#include "wizard/resume/imported_positions.h"
#include "wizard/resume/resume_context.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/shell/wizard_neighbours.h"

namespace RezovErizo::Wizard
{
ImportedPositionsRebuild::ImportedPositionsRebuild (Host& hostToUse, ResumeFlow& resume, const WizardState& state,
                                                    WizardDebugLogger* logger)
    : host (hostToUse), resumeFlow (resume), wizardState (state), requestLog (logger)
{
}

void ImportedPositionsRebuild::nativeRebuildResumeImportedPositions (const juce::Array<juce::var>&,
                                                                     juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    start();
    completion (juce::var());
}

void ImportedPositionsRebuild::pushPositions()
{
    pushResumePositions (host.recordedPositions(), [this] (const juce::String& event, const juce::var& payload) {
        host.pushToPage (event, payload);
    });
}

void ImportedPositionsRebuild::start()
{
    const auto measurementId = resumeFlow.context().newMeasurementId;
    // An id that would change the address's meaning counts as none.
    if (! resumeFlow.context().isActive() || measurementId.isEmpty() || ! UploadManager::isSafeId (measurementId))
        return;
    // With nothing stored there is no list to miss, so the unknown mark is cleared and no request
    // is made.
    if (resumeFlow.context().existingFileCount < 1)
    {
        resumeFlow.setServerFileListUnknown (false);
        return pushPositions();
    }
    // A second call during a fetch is dropped, not queued.
    if (resumeFlow.positionRebuildInFlight())
        return;

    juce::Array<int> enabled;
    const auto& table = wizardState.speakerTable;
    // Channels are zero-based table rows: with rows 0, 1 and 3 enabled the list is 0, 1, 3 and a
    // whole round has three names.
    for (int output = 0; output < table.rows(); ++output)
        if (table.enabled[static_cast<std::size_t> (output)])
            enabled.add (output);
    if (enabled.isEmpty())
    {
        host.log (WizardDebugLogger::warning, juce::String::fromUTF8 ("WebWizard: rebuildResumeImportedPositions \xe2\x80\x94 no enabled channels"));
        // This clears the positions recorded in this run as well as the imported ones, and the
        // numbering restarts from zero with them.
        host.recordedPositions().clear();
        host.setPositionNumbering (0, 0);
        return pushPositions();
    }

    const auto token = host.signInToken();
    const int generation = resumeFlow.beginPositionRebuild();
    // The speakers and file count of this moment travel with the request, so the answer is judged
    // by them even if the table changes meanwhile.
    ManifestResult launch;
    launch.generation = generation;
    launch.measurementId = measurementId;
    launch.channelCount = enabled.size();
    launch.enabledChannels = enabled;
    launch.existingFileCount = resumeFlow.context().existingFileCount;
    auto ticket = requests.start();
    // A null ticket means no thread is launched. The token and address are fetched from the host
    // beforehand, because the host may be called on the message thread only.
    const bool started = ticket != nullptr
                      && juce::Thread::launch ([self = juce::WeakReference<ImportedPositionsRebuild> (this), debugLog = requestLog, ticket, token,
                                                url = host.serviceBaseAddress() + "/api/measurements/" + measurementId
                                                      + "/upload-wav-manifest",
                                                launch]() mutable {
        constexpr int manifestTimeoutMs = 30000;
        const auto response = NetworkHelper::getWithAuth (url, token, manifestTimeoutMs, debugLog, ticket->cancelToken());
        const auto body = parseStrictJsonOrVoid (response.body);
        // A body that does not parse is void and fails the object test, leaving ok false and the
        // names empty.
        if (response.statusCode >= 200 && response.statusCode <= 299 && body.isObject() && body["wav_filenames"].isArray())
        {
            launch.ok = true;
            for (const auto& name : *body["wav_filenames"].getArray())
                launch.names.add (name.toString());
        }
        // Failures are posted too, so applyManifest() can mark the list unknown. The weak
        // reference is resolved on the message thread, and the answer is dropped if this object is
        // gone.
        juce::MessageManager::callAsync ([self, launch] {
            if (auto* rebuild = self.get())
                rebuild->applyManifest (launch);
        });
    });
    if (! started)
    {
        // No worker will post an answer in this case, so the flow has to be told here that the
        // rebuild has ended.
        resumeFlow.positionRebuildNotStarted();
        host.log (WizardDebugLogger::error,
                  juce::String::fromUTF8 ("WebWizard: rebuildResumeImportedPositions \xe2\x80\x94 could not start the manifest fetch"));
    }
}

void ImportedPositionsRebuild::applyManifest (const ManifestResult& result)
{
    if (! resumeFlow.acceptPositionRebuild (result.generation))
        return;
    if (! resumeFlow.context().isActive() || result.measurementId != resumeFlow.context().newMeasurementId)
        return;

    // Done before the grouping, so that even an incomplete round moves new captures past its
    // number: a lone 007000.wav counts as 7.
    for (const auto& name : result.names)
        if (const int number = parseGeoCaptureIndex (name); number >= 0)
            host.keepUploadGridPast (number);
    // A list that arrived but holds no whole rounds is still a known list; only a failed fetch
    // with files reported makes it unknown.
    resumeFlow.setServerFileListUnknown (result.existingFileCount >= 1 && ! result.ok);

    auto& positions = host.recordedPositions();
    if (const auto rounds = groupImportedRounds (result.names, result.channelCount))
    {
        auto& arrivals = host.positionArrivals();
        // Both old lists are read before either is overwritten, as the kept entries are matched by
        // the old display indices.
        auto rebuilt = rebuildImportedPositions (positions, *rounds, result.enabledChannels, arrivals);
        positions = std::move (rebuilt.positions);
        arrivals = std::move (rebuilt.positionEntries);
        host.setPositionNumbering (positions.size(), rebuilt.lastStableId);
    }
    else
    {
        // A failed fetch ends here as well, since its empty name list forms no rounds.
        host.log (WizardDebugLogger::warning,
                  juce::String::fromUTF8 ("WebWizard: rebuildResumeImportedPositions \xe2\x80\x94 need an upload-wav-manifest of complete "
                                          "PPPccc rounds, one per position; keeping existing positions (reported_files=")
                      + juce::String (result.existingFileCount) + ", listed=" + juce::String (result.names.size())
                      + ", channels=" + juce::String (result.channelCount) + ")");
    }

    pushPositions();
    host.hydrateStoredSidecars (result.measurementId);
    host.log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: rebuildResumeImportedPositions \xe2\x80\x94 rebuilt ")
                                           + juce::String (positions.size()) + " position(s)");
}
} // namespace RezovErizo::Wizard
