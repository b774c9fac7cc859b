/*
 * Removes a calibration from the account, and first prepares the local copy a user may want to
 * keep. Both entry points check the sign-in, the id and the token on the caller's thread, then
 * hand copies of their arguments to a worker, where the waits, the requests and the file work
 * happen. Results travel back through host.post, so the page is reached from posted steps and not
 * from the worker itself. The delete worker tests host.isStopping() after the wait and again after
 * the request, and leaves early when the instance is going away.
 */
#include "plugin/cloud/server_calibration_delete.h"

#include "common/network/service_settings.h"
#include "plugin/calibration/calibration_download_registry.h"
#include "plugin/calibration/calibration_paths.h"
#include "plugin/calibration/configuration_manager.h"
#include "plugin/cloud/calibration_download_gate.h"
#include "plugin/cloud/local_recipe_paths.h"

namespace RezovErizo
{
using Wizard::NetworkHelper;

juce::String ServerCalibrationDelete::deleteAddress (const juce::String& calibrationId)
{
    // The id is escaped as a parameter, which also turns a slash into %2F: "a/b" becomes the
    // single segment "a%2Fb".
    return Wizard::serverBaseUrl() + deletePathPrefix + juce::URL::addEscapeChars (calibrationId, true);
}

bool ServerCalibrationDelete::isUsableLocalCopy (const juce::String& path)
{
    // The form is tested first because juce::File resolves a relative path against the current
    // working directory, where a file of that name could exist by chance.
    return classifyPathForm (path) == PathForm::localAbsolute && juce::File (path).existsAsFile();
}

juce::var ServerCalibrationDelete::keepLocalPreparationRecord (const juce::String& calibrationId, bool success,
                                                               const juce::String& message, const juce::String& localPath)
{
    // The var returned below shares ownership of this reference-counted object, so nothing here
    // deletes it.
    auto* record = new juce::DynamicObject();
    record->setProperty ("calibrationId", calibrationId);
    record->setProperty ("success", success);
    record->setProperty ("message", message);
    record->setProperty ("localPath", localPath);
    return juce::var (record);
}

void ServerCalibrationDelete::cancelDeletePreparationDownload (const juce::String& calibrationId)
{
    if (calibrationId.isNotEmpty())
        cancelCalibrationDownload (calibrationId);
}

//==============================================================================
void ServerCalibrationDelete::deleteServerCalibration (const juce::String& calibrationId, bool alsoLocal,
                                                       const juce::String& localPath)
{
    if (! host.isSignedIn() || calibrationId.isEmpty())
        return;
    const auto token = host.accessToken (false);
    if (token.isEmpty())
        return;
    host.launchWorker ([this, calibrationId, alsoLocal, localPath, token] { runDelete (calibrationId, alsoLocal, localPath, token); });
}

void ServerCalibrationDelete::runDelete (const juce::String& calibrationId, bool alsoLocal, const juce::String& localPath,
                                         const juce::String& token)
{
    // A download of the calibration would bring back the file that is being deleted: it
    // is stopped and waited out, but never past the instance's teardown, which waits for
    // this worker only a bounded time.
    cancelCalibrationDownload (calibrationId);
    CalibrationDownloadGate::instance().waitWhileInFlight (calibrationId, downloadWaitMs, [this] { return host.isStopping(); });
    if (host.isStopping())
        return;

    // Tested on the worker, after the wait and right before the request, because the path may be
    // out of date by then: the file can have been moved or deleted since it was prepared.
    if (! alsoLocal && ! isUsableLocalCopy (localPath))
    {
        // Without the copy the user wants to keep, the service's copy stays.
        host.post ([this, calibrationId] { pushKeepLocalPreparation (calibrationId, false, localFileRequiredText, {}); });
        return;
    }

    // Sent once, whatever the answer: the refreshed server list shows what the service did.
    NetworkHelper::deleteOnce (deleteAddress (calibrationId), token, deleteTimeoutMs, nullptr, &requests);
    // At teardown the local file stays, even with alsoLocal: the request may have been cancelled
    // before the service acted on it.
    if (host.isStopping())
        return;

    if (alsoLocal && localPath.isNotEmpty())
    {
        // A refusal (outside the calibrations folder, not a recipe file) keeps the file;
        // the server-side delete stands.
        juce::String reason;
        deleteLocalRecipeFile (localPath, ConfigurationManager::getCalibrationsFolder(), reason);
    }
    // Posted last, so that the local list is read again after the file was removed.
    host.post ([this] { refreshLists(); });
}

void ServerCalibrationDelete::refreshLists()
{
    if (! host.hasPage())
        return;
    list.fetchAndPushCalibrations();
    host.refreshLocalCalibrationList();
}

//==============================================================================
void ServerCalibrationDelete::prepareLocalCopyForServerDelete (const juce::String& calibrationId)
{
    if (! host.isSignedIn() || calibrationId.isEmpty())
        return;
    const auto token = host.accessToken (false);
    if (token.isEmpty())
        return;
    host.launchWorker ([this, calibrationId, token] {
        // The page is told of the transfer, and the format is not insisted on: a usable copy older
        // than format 2 is also worth keeping.
        const auto file = download.ensureServerCalibrationFileLocal (calibrationId, token, true, false);
        host.post ([this, calibrationId, path = file.getFullPathName()] {
            // A failed download gives an empty path, and a file can vanish before this posted step
            // runs; both are reported as a failure.
            if (path.isNotEmpty() && juce::File (path).existsAsFile())
                pushKeepLocalPreparation (calibrationId, true, {}, path);
            else
                pushKeepLocalPreparation (calibrationId, false, preparationFailedText, {});
        });
    });
}

void ServerCalibrationDelete::pushKeepLocalPreparation (const juce::String& calibrationId, bool success,
                                                        const juce::String& message, const juce::String& localPath)
{
    if (host.hasPage())
        host.pushToPage (keepLocalPreparationEvent, keepLocalPreparationRecord (calibrationId, success, message, localPath));
}
} // namespace RezovErizo
