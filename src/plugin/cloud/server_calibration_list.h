#pragma once

#include "common/network/network_helper.h"
#include "plugin/cloud/calibration_cloud_host.h"
#include "plugin/cloud/owed_calibration_list.h"
#include "plugin/cloud/server_calibration_download.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <optional>

namespace RezovErizo
{
/** The account's calibration list and quota for the page ("onCalibrationList", or the
    failure text as "onCalibrationError"), kept for the instance between editors, and
    the automatic download that keeps the calibrations folder in step with each list:
    finished calibrations without a local copy are downloaded, first-format copies are
    replaced. The automatic download runs only while the recipe probe record (shared by
    every instance of the user, valid for 24 hours) says the service delivers format 2
    or later; without a fresh record the first finished calibration is probed.

    Threads: the public members on the message thread, where the cached list, quota and
    id lists are kept; the list request, the probe and the download walk run on workers
    counted by the instance and report back through host posts. autoDownloadRunning is
    taken by compare-and-set, so two lists close together start one walk. */
class ServerCalibrationList
{
public:
    static constexpr const char* listPath = "/api/calibrations/";
    static constexpr const char* quotaPath = "/api/measurements/quota";
    static constexpr int listTimeoutMs = 15000;
    static constexpr int quotaTimeoutMs = 4000;
    static constexpr int probeTimeoutMs = 15000;
    static constexpr juce::int64 probeValidityMs = 86399999;
    static constexpr const char* probeFileName = "server_recipe_probe";
    static constexpr const char* listEvent = "onCalibrationList";
    static constexpr const char* errorEvent = "onCalibrationError";
    static constexpr const char* unavailableText = "Server is temporarily unavailable. Please try again in a moment.";

    ServerCalibrationList (CalibrationCloudHost& hostToUse, ServerCalibrationDownload& downloadToUse)
        : host (hostToUse), download (downloadToUse)
    {
    }

    /** Starts the list request when a user is signed in with a token: for the page, a
        server-side delete and a new sign-in. A renewed token starts only the list the page
        is owed (fetchOwedCalibrations), never one after a list that arrived: a download
        refused with 401 renews the token, and a list started by every renewal would walk,
        download and renew again without end. */
    void fetchAndPushCalibrations();
    /** After a change of the session that is no new sign-in, holding heldToken (empty
        when no usable one is held): starts the one list the page is owed when its last
        list failed for a cause a renewal or the service's return mends, and the token
        is not the one that list was refused with. */
    void fetchOwedCalibrations (const juce::String& heldToken);
    /** Pushes the cached list (no network). */
    void pushCalibrationList();
    /** Starts the probe or the download walk, as the probe record says. */
    void autoDownloadMissingCalibrations();

    /** Ends the list and quota requests in flight (teardown). Any thread. */
    void cancelRequests() { requests.cancel(); }

    /** The failure text of a list answer's status. */
    static juce::String failureText (int status);

    /** ~/Library/RezovErizo/server_recipe_probe, in its Linux place. */
    static juce::File recipeProbeFile();
    struct ProbeRecord
    {
        juce::int64 timeMs = 0;
        int version = 0;
    };
    /** The record: exactly two comma-separated integers. */
    static std::optional<ProbeRecord> readProbeRecord (const juce::File& file);
    /** A record younger than 24 hours (a time in the future too). */
    static bool isFresh (const ProbeRecord& record, juce::int64 nowMs);
    /** The version a probe answer gives: the header's on 200, at least 3 on 409, else 0. */
    static int probedVersion (int status, const juce::String& headerValue);

    /** Message thread; the cache as the last list left it. */
    juce::var serverCalibrationList;
    juce::var serverCalibrationQuota;
    juce::StringArray refreshedCalibrationIds;
    juce::StringArray autoDownloadHandledIds;
    std::atomic<bool> autoDownloadRunning { false };

private:
    void runListRequest (juce::String token);
    void runProbe (juce::String token, juce::String calibrationId);
    void runDownloadWalk (juce::var list, juce::String token, juce::StringArray refreshed, juce::StringArray handled);
    void listArrived (const juce::var& list, const juce::var& quota);
    void listFailed (int status, const juce::String& tokenUsed);
    void addHandled (const juce::StringArray& handled, const juce::StringArray& refreshed);

    CalibrationCloudHost& host;
    ServerCalibrationDownload& download;
    Wizard::NetworkHelper::CancelToken requests;
    OwedCalibrationList owed; // message thread
};
} // namespace RezovErizo
