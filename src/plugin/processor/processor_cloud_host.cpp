/*
 * Passes the calibration cloud services' requests on to the parts of the plug-in instance that
 * carry them out: workers start tasks, notices reaches the page, loadFlow runs loads and reports
 * transfers, and signIn answers for the account. Little is decided here beyond checking the
 * sign-in before the authentication service is touched, and gathering the running transfers into
 * one event. No result is kept between calls, so an answer describes the moment of the call and
 * may be outdated once the caller uses it.
 */
#include "plugin/processor/processor_cloud_host.h"

#include "common/diagnostics/diagnostic_line.h"

#include "plugin/cloud/account_identity.h"
#include "plugin/cloud/calibration_cloud.h"
#include "plugin/cloud/client_identifier.h"
#include "plugin/cloud/local_calibration_list.h"
#include "plugin/processor/calibration_core.h"
#include "plugin/processor/calibration_load_flow.h"
#include "plugin/processor/linked_instances.h"
#include "plugin/processor/page_notices.h"
#include "plugin/processor/plugin_sign_in.h"
#include "plugin/processor/snapshot_recall.h"
#include "plugin/processor/worker_accounting.h"

namespace RezovErizo
{
bool ProcessorCloudHost::isStopping() const
{
    return workers.isStopping();
}

void ProcessorCloudHost::logLine (const juce::String& line)
{
    writeDiagnosticLine (line);
}

// Starts from the same build tag as buildClientIdentifier but goes through a different function,
// so the two strings must not be taken as interchangeable.
juce::String ProcessorCloudHost::clientIdentifier() const
{
    return makeClientIdentifier (pluginBuildTag (canonicalChannels));
}

juce::String ProcessorCloudHost::buildClientIdentifier() const
{
    return pluginClientIdentifier (pluginBuildTag (canonicalChannels));
}

bool ProcessorCloudHost::isSignedIn() const
{
    return signIn.isSignedIn();
}

// Returns -1 while nobody is signed in. Otherwise the id is worked out from the session's e-mail
// at each call, so a change of account needs no reset here.
int ProcessorCloudHost::accountUserId() const
{
    if (! signIn.isSignedIn())
        return -1;
    return accountUserIdForEmail (signIn.authentication().getSignInRecord().userEmail);
}

juce::String ProcessorCloudHost::accessToken (bool forceRenewal)
{
    // The service exists once a session is held; before that there is no token.
    if (! signIn.isSignedIn())
        return {};
    auto& service = signIn.authentication();
    // A failed refresh gives an empty string, not the token held before. Callers therefore test
    // for empty, as the calibration file resolver in ProcessorCore does before it downloads.
    return service.refreshTokenIfNeeded (nullptr, forceRenewal) ? service.getAccessToken() : juce::String();
}

void ProcessorCloudHost::post (std::function<void()> task)
{
    notices.post (std::move (task));
}

// Launching through the counted workers is what makes teardown wait for the task, for a bounded
// time. A thread started any other way would escape that wait.
bool ProcessorCloudHost::launchWorker (std::function<void()> task)
{
    return workers.launch (std::move (task));
}

bool ProcessorCloudHost::hasPage() const
{
    return notices.hasPage();
}

void ProcessorCloudHost::evaluatePageScript (const juce::String& script)
{
    // The pointer is fetched once, so the test and the call use the same value. Without a page the
    // script is dropped, not kept for a later one.
    if (auto* page = notices.getPage())
        page->evaluateJavascript (script);
}

void ProcessorCloudHost::pushToPage (const juce::String& name, const juce::var& value)
{
    notices.pushToPage (name, value);
}

void ProcessorCloudHost::pushTransfer (const juce::String& calibrationId, const juce::String& phase, double progress,
                                       bool indeterminate, const juce::String& message)
{
    // The empty second argument is the file path: this transfer is reported by its calibration id
    // alone, while pushTransferOfFile fills the path in.
    loadFlow.pushCalibrationTransferProgress (calibrationId, {}, phase, progress, indeterminate, message);
}

void ProcessorCloudHost::pushTransferOfFile (const juce::String& calibrationId, const juce::String& filePath,
                                             const juce::String& phase, double progress, bool indeterminate,
                                             const juce::String& message)
{
    loadFlow.pushCalibrationTransferProgress (calibrationId, filePath, phase, progress, indeterminate, message);
}

void ProcessorCloudHost::pushWarningDialog (const juce::String& title, const juce::String& message)
{
    notices.pushWarningDialog (title, message);
}

void ProcessorCloudHost::pushPageState()
{
    notices.pushPageState();
}

void ProcessorCloudHost::refreshLocalCalibrationList()
{
    localCalibrations.scanAndPush();
}

void ProcessorCloudHost::showCalibrationGateBlocked (const juce::String& reason)
{
    notices.showCalibrationGateBlocked (reason);
}

juce::String ProcessorCloudHost::loadedCalibrationFileName() const
{
    // The flag and the name come from one snapshot, so a load finishing in between cannot pair the
    // flag of one calibration with the name of another.
    const auto state = calibration.configManager.getStateSnapshot();
    return state.loaded ? state.fileName : juce::String();
}

juce::String ProcessorCloudHost::intendedCalibrationId() const
{
    return loadFlow.getIntendedCalibrationId();
}

void ProcessorCloudHost::setIntendedCalibrationId (const juce::String& calibrationId)
{
    loadFlow.setIntendedCalibrationId (calibrationId);
}

void ProcessorCloudHost::cancelInFlightLoads()
{
    loadFlow.cancelInFlightLoads();
}

void ProcessorCloudHost::beginUserLoad (const juce::File& file, const juce::String& calibrationId,
                                        std::function<void (juce::Result)> onComplete)
{
    // Must be a named object: the scope then stays open until this method returns, whereas a
    // temporary would end before the load begins. Work that finishes after the return lies outside
    // it.
    const LinkedUserEditScope userAction;
    loadFlow.beginNpzLoadFromFile (file, calibrationId, file.getFullPathName(), std::move (onComplete), false, true);
}

juce::StringArray ProcessorCloudHost::snapshotCalibrationPaths() const
{
    // The returned list is copied before the lock is released, so the caller can walk it without
    // holding the mutex.
    const std::lock_guard<std::mutex> lock (recall.snapshotSetsMutex);
    return recall.snapshotCalibrationPaths;
}

void ProcessorCloudHost::pushActiveTransfers()
{
    if (! hasPage())
        return;
    juce::Array<juce::var> records;
    for (const auto& [id, t] : loadFlow.getActiveTransfers())
        records.add (CalibrationCloud::transferRecord (t.calibrationId, t.filePath, t.phase, t.progress, t.indeterminate, t.message));
    // Sent even when nothing is running: with no active transfers the page receives an empty list
    // together with the intended id.
    notices.pushToPage (CalibrationCloud::activeTransfersEvent,
                     CalibrationCloud::activeTransfersRecord (records, loadFlow.getIntendedCalibrationId()));
}
} // namespace RezovErizo
