#pragma once

#include "plugin/cloud/calibration_cloud_host.h"
#include "plugin/cloud/server_calibration_download.h"

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** "downloadServerCalibration": makes a server calibration a local file without
    loading it (a finished re-optimisation the user did not ask to load). The
    download's own transfer records come first; the call ends with one record for
    the id, "idle" with the file's path or "error" with a message.

    Threads: downloadServerCalibrationOnly on the message thread; the download on a
    worker counted by the instance, its end through a host post. */
class CalibrationDownloadOnly
{
public:
    static constexpr const char* threadFailedText = "Couldn't start the download. Please try again.";

    CalibrationDownloadOnly (CalibrationCloudHost& hostToUse, ServerCalibrationDownload& downloadToUse)
        : host (hostToUse), download (downloadToUse)
    {
    }

    /** Nothing for an empty id or while signed out. */
    void downloadServerCalibrationOnly (const juce::String& calibrationId);

private:
    void pushError (const juce::String& calibrationId, const juce::String& message);

    CalibrationCloudHost& host;
    ServerCalibrationDownload& download;
};
} // namespace RezovErizo
