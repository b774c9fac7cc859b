#pragma once

#include "common/network/network_helper.h"
#include "plugin/cloud/calibration_cloud_host.h"
#include "plugin/cloud/server_calibration_download.h"
#include "plugin/cloud/server_calibration_list.h"

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** Deletes a calibration of the account on the service, with its local file or keeping
    a local copy. Keeping a copy takes two steps from the page: the copy is made ready
    first (downloaded when there is none; the outcome goes to the page as
    "onKeepLocalPreparation"), then the delete is asked for with that copy's path.

    The delete stops a download of the same calibration and waits for it to end (at most
    downloadWaitMs, and no longer than until the instance stops), refuses to delete on the
    service while the copy to keep is not a usable local file, sends the DELETE once
    (through the network helper, cancelled by the instance's teardown), removes the local
    file when asked to (only a recipe file directly inside the calibrations folder), and
    then refreshes both calibration lists on the page: the DELETE's outcome reaches the
    page only through those lists.

    Threads: the public members on the message thread, except cancelRequests (any
    thread). The delete and the preparation run on workers counted by the instance and
    report through host posts, which run only while the instance exists and reach the
    page only while it is open. The cancel token is the object's own. */
class ServerCalibrationDelete
{
public:
    static constexpr const char* deletePathPrefix = "/api/calibrations/";
    static constexpr int deleteTimeoutMs = 15000;
    static constexpr int downloadWaitMs = 30000;
    static constexpr const char* keepLocalPreparationEvent = "onKeepLocalPreparation";
    static constexpr const char* localFileRequiredText =
        "A local file is required before you can keep a copy. Wait for the download to finish or cancel the dialog.";
    static constexpr const char* preparationFailedText = "Download failed. Check your connection and try again.";

    ServerCalibrationDelete (CalibrationCloudHost& hostToUse, ServerCalibrationDownload& downloadToUse,
                             ServerCalibrationList& listToUse)
        : host (hostToUse), download (downloadToUse), list (listToUse)
    {
    }

    /** "deleteServerCalibration": nothing without a signed-in user, an id and a token;
        otherwise the delete worker starts. localPath is the copy to keep, or, with
        alsoLocal, the file to remove (may be empty). */
    void deleteServerCalibration (const juce::String& calibrationId, bool alsoLocal, const juce::String& localPath);
    /** "prepareLocalCopyForServerDelete": the same checks, then the preparation worker
        makes the calibration local and the page gets "onKeepLocalPreparation". */
    void prepareLocalCopyForServerDelete (const juce::String& calibrationId);
    /** "cancelDeletePreparationDownload": stops the running download of the id (any
        instance's), which ends the preparation waiting for it with its failure record. */
    static void cancelDeletePreparationDownload (const juce::String& calibrationId);

    /** Ends the DELETE in flight, and keeps any later one from being sent (teardown). */
    void cancelRequests() { requests.cancel(); }

    /** The service's address of the calibration: the id as one path segment. */
    static juce::String deleteAddress (const juce::String& calibrationId);
    /** A copy to keep must be an existing file named by a local absolute path (there are
        no network paths on this platform). */
    static bool isUsableLocalCopy (const juce::String& path);
    /** The "onKeepLocalPreparation" record, members in the page's order. */
    static juce::var keepLocalPreparationRecord (const juce::String& calibrationId, bool success, const juce::String& message,
                                                 const juce::String& localPath);

private:
    void runDelete (const juce::String& calibrationId, bool alsoLocal, const juce::String& localPath, const juce::String& token);
    void pushKeepLocalPreparation (const juce::String& calibrationId, bool success, const juce::String& message,
                                   const juce::String& localPath);
    /** The completion step: both lists fetched and pushed again. */
    void refreshLists();

    CalibrationCloudHost& host;
    ServerCalibrationDownload& download;
    ServerCalibrationList& list;
    Wizard::NetworkHelper::CancelToken requests;
};
} // namespace RezovErizo
