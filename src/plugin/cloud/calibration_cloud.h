#pragma once

#include "plugin/cloud/calibration_cloud_host.h"
#include "plugin/cloud/calibration_selection.h"
#include "plugin/cloud/server_calibration_delete.h"
#include "plugin/cloud/server_calibration_download.h"
#include "plugin/cloud/server_calibration_list.h"

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** One plug-in instance's calibration cloud services: the download of server
    calibrations, the server list with its automatic download, the selection of a
    server calibration, server-side deletes, and the page functions that reach them
    ("getCalibrations", "getActiveTransfers", "selectCalibration" and the three of the
    server-side delete).

    Threads: as each part says; the page functions on the message thread. */
class CalibrationCloud
{
public:
    static constexpr const char* activeTransfersEvent = "onActiveTransfers";

    explicit CalibrationCloud (CalibrationCloudHost& hostToUse) : host (hostToUse) {}

    /** The page record of a transfer ("message" only when not empty). */
    static juce::var transferRecord (const juce::String& calibrationId, const juce::String& filePath, const juce::String& phase,
                                     double progress, bool indeterminate, const juce::String& message);
    /** The "onActiveTransfers" record: the transfers' records (in id order) and the
        intended calibration id. */
    static juce::var activeTransfersRecord (const juce::Array<juce::var>& transfers, const juce::String& intendedCalibrationId);

    /** Teardown: the list's and the delete's requests end (the downloads are cancelled
        by owner). */
    void cancelRequests()
    {
        list.cancelRequests();
        serverDelete.cancelRequests();
    }

    CalibrationCloudHost& host;
    ServerCalibrationDownload download { host };
    ServerCalibrationList list { host, download };
    CalibrationSelection selection { host, download };
    ServerCalibrationDelete serverDelete { host, download, list };
};
} // namespace RezovErizo
