/*
 * Carries an id from the message thread to a worker, which needs an access token before it asks
 * the download for a local file, and back through a host post that pushes the closing record. Past
 * the opening check, each path ends in that idle record or in pushError.
 */
#include "plugin/cloud/calibration_download_only.h"

#include "plugin/cloud/calibration_selection.h"

namespace RezovErizo
{
void CalibrationDownloadOnly::downloadServerCalibrationOnly (const juce::String& calibrationId)
{
    if (calibrationId.isEmpty() || ! host.isSignedIn())
        return;

    const bool started = host.launchWorker ([this, calibrationId] {
        const auto token = host.accessToken (false);
        if (token.isEmpty())
        {
            host.post ([this, calibrationId] { pushError (calibrationId, CalibrationSelection::signInRequiredText); });
            return;
        }
        auto why = ServerCalibrationDownload::Failure::none;
        const auto file = download.ensureServerCalibrationFileLocal (calibrationId, token, true, false, &why);
        // A failed download gives an empty path. The file is looked up again on the message
        // thread, because it may have gone since the worker returned it.
        host.post ([this, calibrationId, path = file.getFullPathName(), why] {
            if (path.isNotEmpty() && juce::File (path).existsAsFile())
                host.pushTransferOfFile (calibrationId, path, "idle", 0.0, false, {});
            else
                pushError (calibrationId, CalibrationSelection::downloadFailureMessage (why, host.loadedCalibrationFileName()));
        });
    });
    if (! started)
        pushError (calibrationId, threadFailedText);
}

void CalibrationDownloadOnly::pushError (const juce::String& calibrationId, const juce::String& message)
{
    host.pushTransfer (calibrationId, "error", 0.0, false, message);
}
} // namespace RezovErizo
