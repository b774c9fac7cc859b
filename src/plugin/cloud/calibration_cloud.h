#pragma once

#include "plugin/cloud/calibration_cloud_host.h"
#include "plugin/cloud/calibration_download_only.h"
#include "plugin/cloud/calibration_selection.h"
#include "plugin/cloud/calibration_update.h"
#include "plugin/cloud/headphone_profiles.h"
#include "plugin/cloud/job_status_query.h"
#include "plugin/cloud/server_calibration_delete.h"
#include "plugin/cloud/server_calibration_download.h"
#include "plugin/cloud/server_calibration_list.h"

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** One plug-in instance's calibration cloud services: the download of server
    calibrations, the server list with its automatic download, the selection of a
    server calibration, the download without loading, the calibration update
    (re-optimisation and the shared pending record), job status, the headphone
    catalogue and profiles, server-side deletes, and the page functions that reach them.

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

    /** Teardown: this instance's requests end (the downloads are cancelled by owner). */
    void cancelRequests()
    {
        list.cancelRequests();
        update.cancelRequests();
        jobStatus.cancelRequests();
        headphones.cancelStreams();
        serverDelete.cancelRequests();
    }

    CalibrationCloudHost& host;
    ServerCalibrationDownload download { host };
    ServerCalibrationList list { host, download };
    CalibrationSelection selection { host, download };
    CalibrationDownloadOnly downloadOnly { host, download };
    CalibrationUpdate update { host };
    JobStatusQuery jobStatus { host };
    HeadphoneProfiles headphones { host };
    ServerCalibrationDelete serverDelete { host, download, list };
};
} // namespace RezovErizo
