#include "plugin/processor/processor_cloud_host.h"

#include "plugin/cloud/account_identity.h"
#include "plugin/cloud/calibration_cloud.h"
#include "plugin/cloud/client_identifier.h"
#include "plugin/processor/processor_core.h"

namespace RezovErizo
{
bool ProcessorCloudHost::isStopping() const
{
    return core.workers.isStopping();
}

juce::String ProcessorCloudHost::clientIdentifier() const
{
    return makeClientIdentifier (pluginBuildTag (core.getCanonicalChannels()));
}

juce::String ProcessorCloudHost::buildClientIdentifier() const
{
    return pluginClientIdentifier (pluginBuildTag (core.getCanonicalChannels()));
}

bool ProcessorCloudHost::isSignedIn() const
{
    return core.signIn.isSignedIn();
}

int ProcessorCloudHost::accountUserId() const
{
    if (! core.signIn.isSignedIn())
        return -1;
    return accountUserIdForEmail (core.signIn.authentication().getSignInRecord().userEmail);
}

juce::String ProcessorCloudHost::accessToken (bool forceRenewal)
{
    // The service exists once a session is held; before that there is no token.
    if (! core.signIn.isSignedIn())
        return {};
    auto& service = core.signIn.authentication();
    return service.refreshTokenIfNeeded (nullptr, forceRenewal) ? service.getAccessToken() : juce::String();
}

void ProcessorCloudHost::post (std::function<void()> task)
{
    core.notices.post (std::move (task));
}

bool ProcessorCloudHost::launchWorker (std::function<void()> task)
{
    return core.workers.launch (std::move (task));
}

bool ProcessorCloudHost::hasPage() const
{
    return core.notices.hasPage();
}

void ProcessorCloudHost::evaluatePageScript (const juce::String& script)
{
    if (auto* page = core.notices.getPage())
        page->evaluateJavascript (script);
}

void ProcessorCloudHost::pushToPage (const juce::String& name, const juce::var& value)
{
    core.notices.pushToPage (name, value);
}

void ProcessorCloudHost::pushTransfer (const juce::String& calibrationId, const juce::String& phase, double progress,
                                       bool indeterminate, const juce::String& message)
{
    core.loadFlow.pushCalibrationTransferProgress (calibrationId, {}, phase, progress, indeterminate, message);
}

void ProcessorCloudHost::pushTransferOfFile (const juce::String& calibrationId, const juce::String& filePath,
                                             const juce::String& phase, double progress, bool indeterminate,
                                             const juce::String& message)
{
    core.loadFlow.pushCalibrationTransferProgress (calibrationId, filePath, phase, progress, indeterminate, message);
}

void ProcessorCloudHost::pushWarningDialog (const juce::String& title, const juce::String& message)
{
    core.notices.pushWarningDialog (title, message);
}

void ProcessorCloudHost::pushPageState()
{
    core.notices.pushPageState();
}

void ProcessorCloudHost::refreshLocalCalibrationList()
{
    core.localCalibrations.scanAndPush();
}

void ProcessorCloudHost::showCalibrationGateBlocked (const juce::String& reason)
{
    core.notices.showCalibrationGateBlocked (reason);
}

juce::String ProcessorCloudHost::loadedCalibrationFileName() const
{
    const auto state = core.calibration.configManager.getStateSnapshot();
    return state.loaded ? state.fileName : juce::String();
}

juce::String ProcessorCloudHost::intendedCalibrationId() const
{
    return core.loadFlow.getIntendedCalibrationId();
}

void ProcessorCloudHost::setIntendedCalibrationId (const juce::String& calibrationId)
{
    core.loadFlow.setIntendedCalibrationId (calibrationId);
}

void ProcessorCloudHost::cancelInFlightLoads()
{
    core.loadFlow.cancelInFlightLoads();
}

void ProcessorCloudHost::beginUserLoad (const juce::File& file, const juce::String& calibrationId,
                                        std::function<void (juce::Result)> onComplete)
{
    const LinkedUserEditScope userAction;
    core.loadFlow.beginNpzLoadFromFile (file, calibrationId, file.getFullPathName(), std::move (onComplete), false, true);
}

juce::StringArray ProcessorCloudHost::snapshotCalibrationPaths() const
{
    const std::lock_guard<std::mutex> lock (core.recall.snapshotSetsMutex);
    return core.recall.snapshotCalibrationPaths;
}

void ProcessorCloudHost::pushActiveTransfers()
{
    if (! hasPage())
        return;
    juce::Array<juce::var> records;
    for (const auto& [id, t] : core.loadFlow.getActiveTransfers())
        records.add (CalibrationCloud::transferRecord (t.calibrationId, t.filePath, t.phase, t.progress, t.indeterminate, t.message));
    core.notices.pushToPage (CalibrationCloud::activeTransfersEvent,
                     CalibrationCloud::activeTransfersRecord (records, core.loadFlow.getIntendedCalibrationId()));
}
} // namespace RezovErizo
