/*
 * Takes a picked calibration through download and load in steps: select starts a worker, its post
 * calls fileArrived, and the host's load ends in loadFinished. The last two compare the id with
 * the host's intended id again, because another pick may have come in between. A late result then
 * closes its own transfer record and touches nothing else.
 */
#include "plugin/cloud/calibration_selection.h"

namespace RezovErizo
{
void CalibrationSelection::select (const juce::String& calibrationId)
{
    if (! host.isSignedIn())
    {
        pushEnd (calibrationId, "error", signInRequiredText);
        return;
    }

    host.cancelInFlightLoads();
    // The intended id is set before the worker starts, since fileArrived compares against it. From
    // here on an earlier pick of another id is no longer current.
    host.setIntendedCalibrationId (calibrationId);

    const auto token = host.accessToken (false);
    if (token.isEmpty())
    {
        pushEnd (calibrationId, "error", signInRequiredText);
        return;
    }

    host.launchWorker ([this, calibrationId, token] {
        auto why = ServerCalibrationDownload::Failure::none;
        const auto file = download.ensureServerCalibrationFileLocal (calibrationId, token, true, false, &why);
        host.post ([this, calibrationId, path = file.getFullPathName(), why] {
            fileArrived (calibrationId, path.isNotEmpty() ? juce::File (path) : juce::File(), why);
        });
    });
}

bool CalibrationSelection::isCurrent (const juce::String& calibrationId) const
{
    // The empty check keeps an empty id from matching an intended id that is empty too.
    return calibrationId.isNotEmpty() && calibrationId == host.intendedCalibrationId();
}

void CalibrationSelection::pushEnd (const juce::String& calibrationId, const juce::String& phase, const juce::String& message)
{
    host.pushTransfer (calibrationId, phase, 0.0, false, message);
}

juce::String CalibrationSelection::downloadFailureMessage (ServerCalibrationDownload::Failure why,
                                                          const juce::String& loadedFileName)
{
    return ServerCalibrationDownload::failureText (why) + " " + ServerCalibrationDownload::stillPlaysText (loadedFileName);
}

void CalibrationSelection::fileArrived (const juce::String& calibrationId, const juce::File& file,
                                        ServerCalibrationDownload::Failure why)
{
    const bool usable = file != juce::File() && file.existsAsFile();
    if (! isCurrent (calibrationId))
    {
        // An outrun pick still needs its record closed. It ends idle if the file became local,
        // else with a short text and no dialog, as the user has moved on to another calibration.
        pushEnd (calibrationId, usable ? "idle" : "error", usable ? juce::String() : juce::String (supersededFailureText));
        return;
    }
    if (! usable)
    {
        const auto message = downloadFailureMessage (why, host.loadedCalibrationFileName());
        pushEnd (calibrationId, "error", message);
        host.pushWarningDialog (downloadFailedTitle, message);
        return;
    }
    host.beginUserLoad (file, calibrationId, [this, calibrationId] (juce::Result result) { loadFinished (calibrationId, result); });
}

void CalibrationSelection::loadFinished (const juce::String& calibrationId, const juce::Result& result)
{
    // The file is local by now, so an outrun load closes as idle whatever its result was.
    if (! isCurrent (calibrationId))
    {
        pushEnd (calibrationId, "idle", {});
        return;
    }
    if (result.wasOk())
    {
        pushEnd (calibrationId, "idle", {});
        if (host.hasPage())
        {
            host.pushPageState();
            host.refreshLocalCalibrationList();
        }
        return;
    }
    // Picking the same id again can lead here: the id is still current although its first load was
    // cancelled. An error pushed now would land on the newer selection's transfer.
    if (result.getErrorMessage() == loadCancelledText)
        return; // the selection that cancelled it reports for itself
    // The record closes the transfer without words; the reason goes to the calibration gate
    // instead.
    pushEnd (calibrationId, "error", {});
    host.showCalibrationGateBlocked (invalidGateReason);
    if (host.hasPage())
        host.refreshLocalCalibrationList();
}
} // namespace RezovErizo
