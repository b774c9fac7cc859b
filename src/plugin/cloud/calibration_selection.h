#pragma once

#include "plugin/cloud/calibration_cloud_host.h"
#include "plugin/cloud/server_calibration_download.h"

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The user picked a server calibration on the page: the calibration is made local on
    a worker (downloaded when needed) and then loaded; the page follows the road
    through transfer records for the id. The last selection wins: the intended
    calibration id (the host's) decides whether a file that arrives is loaded and
    whether a failure is reported as the user's.

    Threads: select and every step after the worker on the message thread; the worker
    on a thread counted by the instance. */
class CalibrationSelection
{
public:
    static constexpr const char* signInRequiredText = "Please sign in to download this calibration.";
    /** A failed download's words: downloadFailedText, or the reason the service's answer
        was refused, then what the plugin still plays. */
    static juce::String downloadFailureMessage (ServerCalibrationDownload::Failure why, const juce::String& loadedFileName);
    static constexpr const char* downloadFailedText =
        "Could not download this calibration. Please check your connection and try again.";
    static constexpr const char* downloadFailedTitle = "Download Failed";
    static constexpr const char* supersededFailureText = "Download failed";
    static constexpr const char* invalidGateReason = "invalid";
    /** The failure of a load that a newer selection cancelled. */
    static constexpr const char* loadCancelledText = "Load cancelled";

    CalibrationSelection (CalibrationCloudHost& hostToUse, ServerCalibrationDownload& downloadToUse)
        : host (hostToUse), download (downloadToUse)
    {
    }

    /** downloadAndLoadCalibration: the sign-in check, the intended id, the worker. */
    void select (const juce::String& calibrationId);

private:
    void fileArrived (const juce::String& calibrationId, const juce::File& file, ServerCalibrationDownload::Failure why);
    void loadFinished (const juce::String& calibrationId, const juce::Result& result);
    bool isCurrent (const juce::String& calibrationId) const;
    void pushEnd (const juce::String& calibrationId, const juce::String& phase, const juce::String& message);

    CalibrationCloudHost& host;
    ServerCalibrationDownload& download;
};
} // namespace RezovErizo
